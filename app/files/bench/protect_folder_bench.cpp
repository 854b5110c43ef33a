// Protecting a folder of 10,000 small files (1 KiB each) in server mode as the protected-files
// tab's "폴더 보호하기" does it, from the press of "보호하기" in the confirmation to the end of
// the batch: file after file from the folder's listing, hash on a worker, register with the
// (fake, scripted) service, seal, write exclusively with its fsyncs, keep the originals, record
// the path. The preferences are the app's own file, in the run's folder on disk, so the paths
// recorded pay their writes of that file as they do in the app. Beside the floor measured in the
// same run: the same files read, hashed (SHA-256), sealed (AES-256-GCM) and written with an fsync
// each, straight on OpenSSL. And how late a 16 ms timer on the event loop fired at worst while the
// folder was protected (bound 100 ms), and how many bytes the protect wrote beside those of its
// containers: the rest is the preferences rewritten whole. Last, the service's part: as many
// registrations alone, one after another through the same client. The batch sends them one at a
// time and writes the files beside them, so the protect is never quicker than they are. Not a
// test: times depend on the machine and its load.
//   protect_folder_bench [FILES]

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <type_traits>
#include <vector>

#include "protect_bench_kit.h"
#include "qela/app/files/protect_dialogs.h"
#include "qela/app/services/wall_clock.h"
#include "qela/hex.h"
#include "qela/preferences/preferences.h"

namespace {

using namespace qela;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 1024;

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return toHex(digest);
}

std::vector<std::uint8_t> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out(fs::file_size(path));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// The floor's seal: AES-256-GCM of the bytes under a fresh nonce, written and fsynced.
bool sealAndWrite(const std::vector<std::uint8_t>& plain, const std::uint8_t* key,
                  const fs::path& path) {
  std::vector<std::uint8_t> out(12 + plain.size() + 16);
  RAND_bytes(out.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  const bool sealed =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), static_cast<int>(plain.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!sealed) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok =
      ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<platform::FilePreferences> openPreferences(const fs::path& file) {
  auto opened = platform::FilePreferences::open(file);
  if (!opened.ok()) {
    std::fprintf(stderr, "the preferences at %s do not open\n", file.c_str());
    std::exit(1);
  }
  return std::move(opened).value();
}

// The app's preferences, with the time their changes take on the event loop counted: a change
// that waits for its write rewrites the whole file there; one handed to the store's writer
// costs the event loop only the change in memory.
class TimedPreferences final : public platform::Preferences {
 public:
  explicit TimedPreferences(std::unique_ptr<platform::FilePreferences> inner)
      : m_inner(std::move(inner)) {}

  std::optional<platform::PreferenceValue> get(std::string_view key) const override {
    return m_inner->get(key);
  }
  Status<platform::PreferencesError> set(std::string_view key,
                                         platform::PreferenceValue value) override {
    return timed([&] { return m_inner->set(key, std::move(value)); });
  }
  Status<platform::PreferencesError> setValues(platform::PreferenceChanges changes) override {
    return timed([&] { return m_inner->setValues(std::move(changes)); });
  }
  Result<platform::PreferencesWrite, platform::PreferencesError> setValuesInBackground(
      platform::PreferenceChanges changes) override {
    return timed([&] { return m_inner->setValuesInBackground(std::move(changes)); });
  }
  Status<platform::PreferencesError> waitWritten(platform::PreferencesWrite write) const override {
    return m_inner->waitWritten(write);
  }
  Status<platform::PreferencesError> remove(std::string_view key) override {
    return timed([&] { return m_inner->remove(key); });
  }
  std::vector<std::string> keys() const override { return m_inner->keys(); }
  std::uint64_t changeCount() const override { return m_inner->changeCount(); }

  int writes = 0;
  double totalMs = 0;
  double longestMs = 0;

 private:
  template <typename Write>
  std::invoke_result_t<Write&> timed(Write write) {
    QElapsedTimer timer;
    timer.start();
    auto result = write();
    const double ms = timer.nsecsElapsed() / 1e6;
    ++writes;
    totalMs += ms;
    longestMs = std::max(longestMs, ms);
    return result;
  }

  std::unique_ptr<platform::FilePreferences> m_inner;
};

// The chooser of "보호할 폴더 선택", answered with the bench's folder.
class FolderPicker final : public app::ui::FilePicker {
 public:
  explicit FolderPicker(QString folder) : m_folder(std::move(folder)) {}
  QCoro::Task<std::optional<app::ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                           QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<app::ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                          QString) override {
    co_return std::vector<app::ui::PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return m_folder;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> pickSavePath(QWidget*, QString, QString, QString) override {
    co_return std::nullopt;
  }

 private:
  QString m_folder;
};

// The protection key, as the key holder gives it once the passphrase was entered.
class GivenKey final : public app::ProtectionKeys {
 public:
  explicit GivenKey(const SecretBytes& key) : m_key(key) {}
  void forgetKey() override {}
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget*) override { co_return m_key.clone(); }
  QCoro::Task<> offerProtectionPassphrase(QWidget*) override { co_return; }

 private:
  const SecretBytes& m_key;
};

// The protect bench's parts over the file-backed preferences of the app.
struct FolderBench {
  FolderBench(app::HostChannel& fileChannel, const fs::path& preferencesFile,
              const fs::path& folder)
      : prefs(openPreferences(preferencesFile)),
        api(app::bench::configFor(service), prefs, store, apiChannel, clock),
        paths(api),
        tab(app::bench::blankFirstRoute(navigator)),
        key(32),
        keys(key),
        picker(QString::fromStdString(folder.string())),
        protector(app::ProtectServices{api, fileChannel, paths, keys, picker, app::bench::unlocked},
                  tab) {
    if (!prefs.set("user_id", "u1").ok()) std::exit(1);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
  }

  testing::FakeService service;
  testing::FakeHost apiHost;
  TimedPreferences prefs;
  platform::MemoryProtectedStore store;
  app::SystemWallClock clock;  // the batch groups its paths by the time they waited
  app::HostChannel apiChannel{apiHost};
  app::ApiClient api;
  app::LocalPathRegistry paths;
  app::ui::Navigator navigator;
  QWidget* tab;
  SecretBytes key;
  GivenKey keys;
  FolderPicker picker;
  app::FileProtector protector;
};

// The confirmation answered with "보호하기" as soon as it shows: the time from there is the
// batch's.
void confirmWhenShown(app::ui::Navigator& navigator, QElapsedTimer& elapsed) {
  auto* poll = new QTimer(&navigator);
  QObject::connect(poll, &QTimer::timeout, poll, [&navigator, &elapsed, poll] {
    auto* dialog = dynamic_cast<app::ProtectConfirmDialog*>(navigator.topDialog());
    if (dialog == nullptr) return;
    for (auto* button : dialog->findChildren<QAbstractButton*>()) {
      if (button->text() != QStringLiteral("보호하기")) continue;
      poll->deleteLater();
      elapsed.start();
      button->click();
      return;
    }
  });
  poll->start(1);
}

// The bytes this process has handed to write() so far (the kernel's count): what the protect
// wrote, containers and preferences rewrites together.
unsigned long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

// The same registrations alone, one after another, as the batch makes them.
QCoro::Task<> registerAlone(app::ApiClient& api, int count, double& ms) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < count; ++i) {
    (void)co_await app::registerFile(api, QStringLiteral("f.txt"), QString(64, QLatin1Char('0')),
                                     kFileBytes, QStringLiteral("v3:sealed"));
  }
  ms = timer.nsecsElapsed() / 1e6;
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  char pattern[] = "/var/tmp/qela-folder-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path folder = root / "folder";
  const fs::path floorOut = root / "floor";
  fs::create_directories(folder / "sub");
  fs::create_directories(floorOut);

  testing::FakeHost fileHost;
  app::HostChannel fileChannel(fileHost);
  FolderBench bench(fileChannel, root / "config" / "QELA" / "preferences.json", folder);
  testing::FakeService& service = bench.service;
  app::FileProtector& protector = bench.protector;
  const SecretBytes& key = bench.key;
  bench.navigator.resize(800, 600);
  bench.navigator.show();

  // The folder: half the files at its top, half one level down; each reply scripted with the
  // file's own hash, in the order the listing gives them.
  std::vector<std::uint8_t> bytes(kFileBytes);
  for (int i = 0; i < files; ++i) {
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      bytes[b] = static_cast<std::uint8_t>((i * 7 + b) * 131);
    }
    const fs::path path = folder / (i % 2 == 0 ? "" : "sub") / ("f" + std::to_string(i) + ".txt");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const QStringList sources = app::listFolderSources(QString::fromStdString(folder.string()));
  if (sources.size() != files) {
    std::fprintf(stderr, "the folder lists %lld files, not %d\n",
                 static_cast<long long>(sources.size()), files);
    return 1;
  }
  std::vector<testing::ScriptedReply> replies;
  for (qsizetype i = 0; i < sources.size(); ++i) {
    const fs::path source = sources[i].toStdString();
    const app::Json reply = {{"file_id", "f" + std::to_string(i)},
                             {"name", source.filename().string()},
                             {"sha256", sha256Hex(readWhole(source))}};
    replies.push_back(testing::ScriptedReply::json(200, reply.dump()));
  }
  service.script("POST", "/v1/files", std::move(replies));
  service.script("GET", "/v1/work-unlock",
                 testing::ScriptedReply::json(200, R"({"enforced":false})"));
  ::sync();

  QElapsedTimer sinceTick;
  double worstLateMs = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(16);
  QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
    worstLateMs = std::max(worstLateMs, sinceTick.nsecsElapsed() / 1e6 - 16.0);
    sinceTick.restart();
  });
  ticker.start();
  sinceTick.start();
  QElapsedTimer elapsed;
  confirmWhenShown(bench.navigator, elapsed);
  QObject::connect(&protector, &app::FileProtector::changed, &protector, [&protector] {
    if (!protector.isProtecting()) QCoreApplication::quit();
  });
  const int writesBefore = bench.prefs.writes;
  const unsigned long long writtenBefore = bytesWritten();
  bench.prefs.totalMs = 0;
  bench.prefs.longestMs = 0;
  // Driven by the event loop itself: a polling driver would add its own sleeps to every step.
  auto batch = protector.protectSelectedFiles(true);
  QApplication::exec();
  if (const auto recorded = bench.paths.loadLocalPaths().size();
      recorded != static_cast<std::size_t>(files)) {
    std::fprintf(stderr, "%zu of %d files were protected\n", recorded, files);
    return 1;
  }
  const double protectMs = elapsed.nsecsElapsed() / 1e6;
  const unsigned long long written = bytesWritten() - writtenBefore;
  ticker.stop();
  std::uintmax_t containerBytes = 0;
  for (const QString& source : sources) {
    containerBytes += fs::file_size((source + QStringLiteral(".qela")).toStdString());
  }

  ::sync();
  QElapsedTimer floorTimer;
  floorTimer.start();
  for (qsizetype i = 0; i < sources.size(); ++i) {
    const std::vector<std::uint8_t> plain = readWhole(sources[i].toStdString());
    (void)sha256Hex(plain);
    if (!sealAndWrite(plain, key.data(), floorOut / (std::to_string(i) + ".bin"))) return 1;
  }
  const double floorMs = floorTimer.nsecsElapsed() / 1e6;

  std::vector<testing::ScriptedReply> alone;
  for (int i = 0; i < files; ++i) {
    const app::Json reply = {{"file_id", "r" + std::to_string(i)},
                             {"name", "f.txt"},
                             {"sha256", std::string(64, '0')}};
    alone.push_back(testing::ScriptedReply::json(200, reply.dump()));
  }
  service.script("POST", "/v1/files", std::move(alone));
  double requestsMs = 0;
  auto registering = registerAlone(bench.api, files, requestsMs);
  QApplication::exec();
  const auto preferencesBytes =
      static_cast<unsigned long long>(fs::file_size(root / "config" / "QELA" / "preferences.json"));
  fs::remove_all(root);

  std::printf("protecting a folder of %d files of %zu bytes (app, fake service):\n", files,
              kFileBytes);
  std::printf("  protect          %9.1f ms (%.2f ms a file)\n", protectMs, protectMs / files);
  std::printf("  floor            %9.1f ms (read, SHA-256, AES-256-GCM, fsynced write each)\n",
              floorMs);
  std::printf("  protect / floor = %.2f\n", protectMs / floorMs);
  std::printf("  service requests alone %9.1f ms (%.2f ms each): %.0f%% of the protect\n",
              requestsMs, requestsMs / files, 100.0 * requestsMs / protectMs);
  std::printf(
      "  preferences: %d changes, %.1f ms on the event loop (%.2f ms a file), longest %.1f ms; file at the "
      "end %llu bytes\n",
      bench.prefs.writes - writesBefore, bench.prefs.totalMs, bench.prefs.totalMs / files,
      bench.prefs.longestMs, preferencesBytes);
  std::printf("  written while protecting: %.1f MB (the containers %.1f MB)\n", written / 1e6,
              static_cast<double>(containerBytes) / 1e6);
  std::printf("  16 ms UI timer at worst %.1f ms late (bound 100): %s\n", worstLateMs,
              worstLateMs < 100.0 ? "within" : "OVER");
  return 0;
}
