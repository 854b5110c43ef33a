#include "qela/app/open/open_protected_file.h"

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QVariant>
#include <chrono>
#include <filesystem>

#include "open_flow.h"
#include "qela/app/approval/approval_page.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/legacy_migration_dialog.h"
#include "qela/app/open/unreadable_file_dialog.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/home_router.h"
#include "qela/app/ui/navigator.h"

Q_LOGGING_CATEGORY(lcOpen, "qela.app.open", QtWarningMsg)

namespace qela::app {
namespace {

// xdg-open without a desktop of its own may run the document's program in the foreground; one
// still running after this long has found a program, and is then left to end on its own.
constexpr std::chrono::milliseconds kLaunchWait{30000};
constexpr std::chrono::milliseconds kLaunchPoll{100};
constexpr std::chrono::milliseconds kSnackBar{4000};

// What the unreadable-file dialog says about a failure: a text meant for the user, or the
// generic one.
QString unreadableText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return QString::fromStdString(e.message());
  } catch (const ProcessError& e) {
    return QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    qCWarning(lcOpen) << "open failed:" << e.what();
  } catch (...) {
  }
  return QString::fromUtf8(kUnreadableFile.data(), kUnreadableFile.size());
}

// The end of a started program as a signal of our own: QSocketNotifier's is private, which
// QCoro's signal awaiter cannot bind cleanly.
class ExitWatch final : public QObject {
  Q_OBJECT
 public:
  explicit ExitWatch(int fd) : m_notifier(fd, QSocketNotifier::Read) {
    connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
      m_notifier.setEnabled(false);
      Q_EMIT ended();
    });
  }
 Q_SIGNALS:
  void ended();

 private:
  QSocketNotifier m_notifier;
};

// The exit code of a started program, or none when it still runs after kLaunchWait.
QCoro::Task<std::optional<int>> awaitExit(platform::LaunchedProgram program) {
  const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
  if (const std::optional<int> code = program.exitCode()) co_return code;
  if (program.readyFd() >= 0) {
    ExitWatch watch(program.readyFd());
    (void)co_await qCoro(&watch, &ExitWatch::ended, kLaunchWait);
  }
  // Reaped at once after the pidfd turned readable; looked at again shortly without one.
  while (true) {
    if (const std::optional<int> code = program.exitCode()) co_return code;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await QCoro::sleepFor(kLaunchPoll);
  }
}

// Once this PC's device is no longer active, its copies close and the protection key goes,
// whether or not the screen that asked is still there.
QCoro::Task<> closeEverythingOpened(OpenedFileManager& openedFiles, ProtectionKeys& keys) {
  co_await openedFiles.closeAllOpenedFiles();
  keys.forgetKey();
}

}  // namespace

FileOpener::FileOpener(FileOpenEnvironment environment)
    : m_impl(std::make_shared<Impl>(std::move(environment))) {}

ApprovalEnvironment FileOpener::approvalEnvironment(std::optional<RecoverableCopy> recovery) {
  Impl* impl = m_impl.get();
  ApprovalEnvironment environment{impl->env.api, impl->env.timers, impl->env.showWorkUnlock};
  environment.protectionKeys = &impl->env.protectionKeys;
  environment.flushPendingCommits = [impl]() {
    return impl->env.openedFiles.flushPendingCommits();
  };
  environment.branches.fileDecrypt = [impl, recovery = std::move(recovery)](
                                         ApprovalPageState& state, ApprovalHandOver handOver) {
    return impl->completeFileOpen(state, std::move(handOver), recovery);
  };
  return environment;
}

QCoro::Task<> FileOpener::openWithDefaultApp(std::string path) {
  co_await m_impl->openWithDefaultApp(std::move(path));
}

QCoro::Task<> FileOpener::Impl::openWithDefaultApp(std::string path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || path.empty()) throw ProcessError("xdg-open");
  auto launched = env.launcher.open(absolute);
  if (!launched.ok()) throw ProcessError("xdg-open");
  const std::optional<int> code = co_await awaitExit(std::move(launched).value());
  if (code && *code != 0) throw ProcessError("xdg-open");
}

ui::ScreenTask<> FileOpener::openProtectedFile(QWidget* screen, Json record,
                                              OpenOptions options) {
  Impl& d = *m_impl;
  std::exception_ptr failure;
  try {
    ApiClient& api = d.env.api;
    // 1. Only an ACTIVE device of this account opens files.
    bool active = false;
    if (api.accessToken().has_value()) {
      const QString status = co_await api.refreshDeviceStatus();
      active = status == QLatin1String("ACTIVE");
    }
    if (!active) {
      co_await closeEverythingOpened(d.env.openedFiles, d.env.protectionKeys);
      recheckHomeRouter(screen);
      throw FormatError(std::string(kDeviceNotActive));
    }

    // 2. A file open already is shown again without a new approval.
    const std::string fileId = textMember(record, "file_id");
    if (const auto opened = d.env.openedFiles.openedFile(fileId)) {
      co_await d.openWithDefaultApp(opened->copyPath);
      co_return;
    }

    // 3, 4.
    const ShowWorkUnlock show = d.env.showWorkUnlock;
    const bool unlocked = co_await ensureWorkUnlocked(screen, api, show);
    if (!unlocked) co_return;
    co_await d.env.localPaths.syncLocalPaths();

    // 5, 6. Where the container is; the user is asked when that is not known.
    std::string path;
    if (!options.forcePicker) {
      if (options.givenPath) {
        path = *options.givenPath;
      } else if (options.recovery && !options.recovery->vaultPath.empty()) {
        path = options.recovery->vaultPath;
      } else {
        const LocalPaths known = d.env.localPaths.loadLocalPaths();
        const auto it = known.find(fileId);
        if (it != known.end()) path = it->second;
      }
    }
    if (path.empty() || !LocalPathRegistry::fileExists(path)) {
      const QString title = QString::fromStdString(textMember(record, "name")) +
                            QStringLiteral(".qela 위치를 알려주세요");
      ui::FilePicker& picker = d.env.picker;
      auto choose = [&picker, screen, title]() -> QCoro::Task<std::optional<ui::PickedFile>> {
        return picker.pickFile(screen, title, {QStringLiteral("qela")}, QString());
      };
      QCoro::Task<std::optional<ui::PickedFile>> asking =
          withAppLockSuppressed(d.env.appLockSuppression, std::move(choose));
      const std::optional<ui::PickedFile> picked = co_await std::move(asking);
      if (!picked || picked->path.isEmpty()) co_return;
      path = picked->path.toStdString();
      if (!LocalPathRegistry::fileExists(path)) co_return;
    }

    // 7, 8. The container must be this record's; an old one is converted after the approval.
    const ContainerHeader header = readContainerHeaderFile(path, /*acceptLegacy=*/true);
    if (textMember(header, "file_id") != fileId) throw FormatError(std::string(kOtherFilePicked));
    const auto version = header.find("version");
    const bool current = version != header.end() && version->is_number_integer() &&
                         version->get<std::int64_t>() == 2;
    if (!current || textMember(record, "key_format") == "legacy_plain") {
      ui::Navigator* navigator = ui::Navigator::of(screen);
      if (navigator == nullptr) co_return;
      const bool migrate = co_await askLegacyMigration(*navigator);
      if (!migrate) co_return;
    }

    // 9, 10.
    d.env.localPaths.recordLocalPath(fileId, path);
    const bool received =
        record.is_object() && record.contains("shared_by") && !record.at("shared_by").is_null();
    if (!received) {
      const std::optional<SecretBytes> key = co_await d.env.protectionKeys.obtainKey(screen);
      if (!key) co_return;
    }

    // 11.
    ApprovalRequest request;
    request.record = record;
    request.localPath = QString::fromStdString(path);
    if (options.recovery)
      request.recovery = OpenedFileRecovery{QString::fromStdString(options.recovery->name)};
    ApprovalEnvironment environment = approvalEnvironment(options.recovery);
    QCoro::Task<QVariant> page =
        showApprovalPage(screen, std::move(environment), std::move(request));
    const QVariant result = co_await std::move(page);
    if (result.metaType() == QMetaType::fromType<QString>() && !result.toString().isEmpty()) {
      if (ui::Navigator* navigator = ui::Navigator::of(screen)) {
        navigator->showSnackBar(result.toString(), kSnackBar);
      }
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isWorkLockedError(failure)) {
    const ShowWorkUnlock show = d.env.showWorkUnlock;
    co_await show(screen, d.env.api);
    co_return;
  }
  ui::Navigator* navigator = ui::Navigator::of(screen);
  if (navigator == nullptr) co_return;
  const QString text = unreadableText(failure);
  const bool again = co_await askAfterUnreadableFile(*navigator, text);
  if (!again) co_return;
  OpenOptions retry;
  retry.forcePicker = true;
  retry.recovery = options.recovery;
  ui::ScreenTask<> reopening = openProtectedFile(screen, std::move(record), std::move(retry));
  co_await std::move(reopening);
}

}  // namespace qela::app

#include "open_protected_file.moc"
