/*
 * Runs the worker-backed operations and the audit queue against real files and real sealing. Each
 * awaited task goes through await(), which drives an event loop until the task ends and rethrows
 * its exception, so failures can be tested like those of a plain call. Checks that throw before a
 * task exists are tested by calling the function without await(). The queue tests enqueue several
 * jobs before awaiting any, to show that order comes from the queue and not from the waiting.
 */
#include "qela/app/standalone_tasks/standalone_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"

namespace qela::app {
namespace {

// Only a view: the text must live until the called function has copied it, which the functions
// under test do before they return.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 20 characters with its 5 spaces, and 50 bytes in UTF-8, as each of the 15 Hangul syllables takes
// 3 bytes. It has to pass the input check of protectStandalone.
constexpr std::string_view kPassphrase = "이 파일의 보호 암호는 스무 자입니다";

// QCoro::waitFor loses an exception thrown by the task (its loop never quits), so the task's
// outcome is caught in a coroutine of our own and rethrown here.
struct Caught {
  std::exception_ptr error;
};

// Takes the task by reference; it stays owned by await(), whose parameter lives until waitFor has
// returned.
QCoro::Task<Caught> outcomeOf(QCoro::Task<void>& task) {
  try {
    co_await task;
  } catch (...) {
    co_return Caught{std::current_exception()};
  }
  co_return Caught{};
}

// The value leaves through the optional, so T needs no default constructor and Caught can stay the
// same for each type.
template <typename T>
QCoro::Task<Caught> outcomeOf(QCoro::Task<T>& task, std::optional<T>& value) {
  try {
    value.emplace(co_await task);
  } catch (...) {
    co_return Caught{std::current_exception()};
  }
  co_return Caught{};
}

void await(QCoro::Task<void> task) {
  if (auto caught = QCoro::waitFor(outcomeOf(task)); caught.error) {
    std::rethrow_exception(caught.error);
  }
}

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> value;
  if (auto caught = QCoro::waitFor(outcomeOf(task, value)); caught.error) {
    std::rethrow_exception(caught.error);
  }
  // Filled whenever no error was caught, so the dereference holds here.
  return std::move(*value);
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in this buffer, so pattern holds the real folder name
    // afterwards.
    std::string pattern = std::filesystem::temp_directory_path() / "qela-tasks-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    m_path = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(m_path); }
  std::filesystem::path m_path;
};

TEST(StandaloneTasks, ProtectedFileRestoresAndRecoversOnWorkers) {
  const RecoveryKey key = createRecoveryKey();
  // The master is rebuilt from the two shares and the public key derived from it, so the test also
  // covers that the shares belong to the key the file is sealed for.
  const SecretBytes master = combineRecoveryShares(key.shareA.span(), key.shareB.span());
  const auto publicKey = deriveRecoveryKeys(master.span()).publicKey;
  const std::string_view plain = "worker round trip";
  const auto file = await(protectStandalone(bytesOf(plain), bytesOf(kPassphrase),
                                            std::span<const std::uint8_t>(publicKey)));
  const SecretBytes restored = await(restoreStandalone(file, bytesOf(kPassphrase)));
  EXPECT_EQ(std::string(restored.span().begin(), restored.span().end()), plain);
  const SecretBytes recovered = await(recoverStandaloneInBackground(file, master.span()));
  EXPECT_EQ(std::string(recovered.span().begin(), recovered.span().end()), plain);
}

TEST(StandaloneTasks, WorkerFailuresAndCallerChecksArriveAsTheirOwnTypes) {
  // Sealed without a recovery key, so the same file serves the wrong passphrase, the cut header
  // and the missing envelope below.
  const auto file = await(protectStandalone(bytesOf("x"), bytesOf(kPassphrase), std::nullopt));
  // Differs from kPassphrase in the last syllable alone. It has the same length, so the failure
  // comes from opening the file on the worker and needs await().
  EXPECT_THROW(await(restoreStandalone(file, bytesOf("이 파일의 보호 암호는 스무 자입니까"))),
               AuthenticationError);
  // 5 characters are too few, and the check throws at the call itself.
  EXPECT_THROW(protectStandalone(bytesOf("x"), bytesOf("짧은 암호"), std::nullopt),
               std::invalid_argument);
  EXPECT_THROW(restoreStandalone(std::span(file).first(10), bytesOf(kPassphrase)), FormatError);
  const std::array<std::uint8_t, 32> master{};
  // The missing envelope is noticed before the master is used, so its content doesn't matter.
  EXPECT_THROW(recoverStandaloneInBackground(file, master), FormatError);
}

TEST(StandaloneTasks, BackgroundWriteRefusesAnExistingFile) {
  TempFolder dir;
  const std::string path = (dir.m_path / "out.qelao").string();
  await(writeNewFileInBackground(path, bytesOf("first")));
  EXPECT_THROW(await(writeNewFileInBackground(path, bytesOf("second"))), FileSystemError);
  std::ifstream in(path);
  // The first content must still be there: the refused write may not have emptied the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
}

class FlakyHead : public AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return m_head; }
  void storeHead(const std::string& head) override {
    // Throws before m_head changes, so the head of the second append stays. The count has already
    // moved on, so the fourth store works again.
    if (++m_stores == 3) throw std::runtime_error("preferences unavailable");
    m_head = head;
  }
  std::optional<std::string> m_head;
  int m_stores = 0;
};

// Appends enqueued together are written in their order; the one whose head could not be stored
// fails alone with the user's message and the queue goes on.
TEST(AuditQueue, AppendsRunInOrderAndOneFailureStopsOnlyItsCaller) {
  TempFolder dir;
  FlakyHead head;
  std::int64_t now = 1'765'000'000'000'000;
  // The clock steps 1000 microseconds at each call and is used by the queue's worker. now, head
  // and log are declared before the queue, so they outlive its jobs.
  AuditLog log(
      dir.m_path / "audit.jsonl", head, [&now] { return now += 1000; },
      [] {
        return AuditIdentity{"kim", "pc"};
      });
  AuditQueue queue(log);
  std::vector<QCoro::Task<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    // All six appends are enqueued before the first await. The detail carries the index, which
    // shows the written order later.
    tasks.push_back(queue.recordAuditEvent(AuditEvent::kFileOpened, "f", std::to_string(i)));
  }
  int failures = 0;
  for (int i = 0; i < 6; ++i) {
    try {
      await(std::move(tasks[static_cast<std::size_t>(i)]));
    } catch (const StandaloneError& e) {
      ++failures;
      // Index 2 is the third append, the one that meets the failing third store.
      EXPECT_EQ(i, 2);
      EXPECT_EQ(e.message(),
                "감사 기록을 남기지 못해 작업을 멈췄습니다. 이 PC의 저장 공간과 앱 폴더 권한을 "
                "확인해 주세요.");
    }
  }
  EXPECT_EQ(failures, 1);
  const auto lines = log.readAuditLines();
  // Six lines and not five: the failed append's line is already in the file when storing its head
  // throws. Index 2 thus still appears, with seq 3 and detail "2".
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(record["seq"], i + 1);
    EXPECT_EQ(record["detail"], std::to_string(i));
  }
}

// The export's reading waits on the queue behind the appends enqueued before it, so it sees
// them, and reads the chain and the bytes off the caller's thread.
TEST(AuditQueue, ReadingTheLogSeesEveryAppendEnqueuedBeforeIt) {
  class Head : public AuditHeadStore {
   public:
    std::optional<std::string> loadHead() override { return m_head; }
    void storeHead(const std::string& stored) override { m_head = stored; }
    std::optional<std::string> m_head;
  };
  TempFolder dir;
  Head head;
  std::int64_t now = 1'765'000'000'000'000;
  AuditLog log(
      dir.m_path / "audit.jsonl", head, [&now] { return now += 1000; },
      [] {
        return AuditIdentity{"kim", "pc"};
      });
  AuditQueue queue(log);
  std::vector<QCoro::Task<void>> appends;
  for (int i = 0; i < 3; ++i)
    appends.push_back(queue.enqueueAuditAppend(AuditEvent::kFileOpened, "", "f"));
  // The appends have not been awaited yet, so a count of 3 shows that the reading waited behind
  // them on the queue.
  const AuditQueue::AuditReading read = await(queue.readAuditLog());
  EXPECT_TRUE(read.chain.intact);
  EXPECT_EQ(read.chain.count, 3);
  // The export is expected to be the log's lines in order, each closed by a newline, the last one
  // too.
  std::string joined;
  for (const std::string& line : log.readAuditLines()) joined += line + "\n";
  EXPECT_EQ(std::string(read.exported.begin(), read.exported.end()), joined);
  // Awaited at the end so that an append's own failure would surface in the test.
  for (auto& task : appends) await(std::move(task));
}

}  // namespace
}  // namespace qela::app
