// Verifying an audit log of 1,000,000 records beside the work it cannot avoid, in the same run:
// reading the file in one piece and one SHA-256 per record over the record's hash input,
// straight on OpenSSL with one context and the digest fetched once (the inputs made
// beforehand, so the floor leaves out building them). Then the stall of the UI
// while the page's export reads the log (on the audit queue) as a 16 ms timer ticks: the
// largest lateness of a tick (bound 100 ms), and the same with the check on the UI thread.
// Not a test: times depend on the machine and its load.

#include <fcntl.h>
#include <openssl/evp.h>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"

namespace {

using qela::app::AuditRecord;

constexpr std::int64_t kRecords = 1'000'000;
constexpr int kRuns = 3;

class MemoryHead final : public qela::app::AuditHeadStore {
 public:
  std::optional<std::string> head;
  std::optional<std::string> loadHead() override { return head; }
  void storeHead(const std::string& headJson) override { head = headJson; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timedMs(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The record's hash input as the log defines it: [prev, seq, at, user, host, event, file,
// detail] in the log's JSON text (these values need no escapes).
std::string hashInput(const AuditRecord& r) {
  return "[\"" + r.prev + "\"," + std::to_string(r.seq) + ",\"" + r.at + "\",\"" + r.user +
         "\",\"" + r.host + "\",\"" + r.event + "\",\"" + r.file + "\",\"" + r.detail + "\"]";
}

// The file's bytes, read as the log reads them: its size from fstat, then read() into one buffer.
std::string readWhole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n <= 0) std::abort();
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return text;
}

// The chain check as the page's export awaits it: on the audit queue.
QCoro::Task<void> readOnQueue(qela::app::AuditQueue& queue, bool& intact) {
  QCoro::Task<qela::app::AuditQueue::AuditReading> reading = queue.readAuditLog();
  const auto read = co_await std::move(reading);
  intact = intact && read.chain.intact;
}

// The largest lateness of a 16 ms timer's ticks from 100 ms before `work` starts until 200 ms
// after it ends.
double stallWhile(QCoreApplication& app, const std::function<QCoro::Task<void>()>& work) {
  double worstLateMs = 0;
  QElapsedTimer clock;
  clock.start();
  qint64 expected = 16;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
    const qint64 now = clock.elapsed();
    worstLateMs = std::max(worstLateMs, static_cast<double>(now - expected));
    expected = now + 16;
  });
  ticker.start(16);
  std::optional<QCoro::Task<void>> running;
  QTimer::singleShot(100, &app, [&] {
    running.emplace(work());
    running->then([&app] { QTimer::singleShot(200, &app, &QCoreApplication::quit); });
  });
  QCoreApplication::exec();
  return worstLateMs;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::filesystem::path folder =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::filesystem::path file =
      folder / ("qela-audit-bench-" + std::to_string(::getpid()) + ".jsonl");

  std::vector<std::string> inputs;
  inputs.reserve(kRecords);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    AuditRecord r;
    r.user = "kim";
    r.host = "pc";
    for (std::int64_t seq = 1; seq <= kRecords; ++seq) {
      r.seq = seq;
      r.at = qela::app::auditTimestamp(1'765'000'000'000'000 + seq * 1'000);
      r.event = "FILE_OPENED";
      // No names: the log is read only up to 256 MiB, and a million records of real use pass
      // it (279 bytes a record with a five-letter name, 288 with "보고서-<n>.hwp"); records
      // without file or detail, 266 bytes on average, still fit.
      inputs.push_back(hashInput(r));
      out << qela::app::auditRecordLine(r) << '\n';
      r.prev = qela::app::auditRecordHash(r);
    }
  }
  MemoryHead head;  // no head stored: the chain alone is checked
  qela::app::AuditLog log(
      file, head, [] { return std::int64_t{0}; },
      [] {
        return qela::app::AuditIdentity{"kim", "pc-01"};
      });

  std::vector<double> verifyMs, floorMs;
  bool intact = true;
  for (int run = 0; run < kRuns; ++run) {
    verifyMs.push_back(timedMs([&] {
      const auto result = log.verifyAuditChain();
      intact = intact && result.intact && result.count == kRecords;
    }));
    floorMs.push_back(timedMs([&] {
      const std::string text = readWhole(file);
      const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
          EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
      const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      for (const std::string& input : inputs) {
        EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), input.data(), input.size());
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
      }
      intact = intact && !text.empty() && length == 32;
    }));
  }

  // The stall: a 16 ms timer's ticks while the page's export reads the log on the audit queue
  // and, for comparison, while the check runs on the UI thread itself.
  qela::app::AuditQueue queue(log);
  const double pageStallMs = stallWhile(app, [&] { return readOnQueue(queue, intact); });
  const double onUiThreadMs = stallWhile(app, [&]() -> QCoro::Task<void> {
    intact = intact && log.verifyAuditChain().intact;
    co_return;
  });
  const auto bytes = std::filesystem::file_size(file);
  std::filesystem::remove(file);

  const double v = median(verifyMs);
  const double f = median(floorMs);
  std::printf("audit log of %lld records, %.0f MiB (%s), medians of %d runs:\n",
              static_cast<long long>(kRecords), static_cast<double>(bytes) / (1 << 20),
              intact ? "intact" : "NOT INTACT", kRuns);
  std::printf("  verifyAuditChain             %9.1f ms\n", v);
  std::printf("  floor: read + SHA-256 each   %9.1f ms (OpenSSL, inputs made beforehand)\n", f);
  std::printf("  verify / floor = %.2f (bound 2.00): %s\n", v / f, v <= 2 * f ? "within" : "OVER");
  std::printf(
      "  UI stall (16 ms timer's largest lateness), the page's export: %.0f ms (bound 100): "
      "%s\n",
      pageStallMs, pageStallMs <= 100 ? "within" : "OVER");
  std::printf("  UI stall with the check on the UI thread instead: %.0f ms\n", onUiThreadMs);
  return intact ? 0 : 1;
}
