/*
 * Runs the steps behind the panels' buttons as coroutines: saving an unprotected copy, closing an
 * open file, and discarding a leftover copy after a confirmation. Each public flow function takes
 * the screen widget out of the tab and hands the rest to a coroutine in the anonymous namespace. A
 * snack bar announces a finished copy or close, while failures go to the tab's message line.
 * plainCopyTarget decides where a plain copy may go and throws before anything is written.
 */
#include "qela/app/panels/panel_flows.h"

#include <sys/stat.h>

#include <QLoggingCategory>
#include <chrono>
#include <memory>
#include <system_error>

#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/protect_files.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/worker/worker_task.h"

Q_LOGGING_CATEGORY(lcPanels, "qela.app.panels", QtWarningMsg)

namespace qela::app::ui {
namespace {

constexpr std::chrono::seconds kSnackTime{4};

// Compares whole path components as text, since the prefix ends in a slash: with root /a/b, /a/b/c
// is inside, while /a/bc and /a/b itself are not. Symbolic links are not resolved here, so callers
// pass resolved paths when links matter.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string prefix = root.lexically_normal().string() + "/";
  const std::string given = path.lexically_normal().string();
  return given.size() > prefix.size() && given.compare(0, prefix.size(), prefix) == 0;
}

bool endsWithProtectedExtension(const std::string& name) {
  return QString::fromStdString(name).toLower().endsWith(QStringLiteral(".qela"));
}

void tell(const PanelTab& tab, const QString& text) {
  if (auto* nav = Navigator::of(tab.widget)) nav->showSnackBar(text, kSnackTime);
}

void setMessage(const PanelTab& tab, const QString& text) {
  if (tab.setMessage) tab.setMessage(text);
}

}  // namespace

std::string plainCopyTarget(const std::string& folder, const std::string& name,
                            const std::filesystem::path& openRoot) {
  const std::filesystem::path target =
      std::filesystem::absolute(std::filesystem::path(folder) / sanitizeFileName(name));
  bool refused = endsWithProtectedExtension(target.filename().string());
  if (!refused && !openRoot.empty()) {
    refused = liesInside(target, std::filesystem::absolute(openRoot));
    // The chosen folder may be a link into the root, or lie under one.
    std::error_code ec;
    const auto realRoot = std::filesystem::canonical(openRoot, ec);
    if (!refused && !ec) {
      // Only the folder is resolved, because the target file need not exist yet. With a link /out
      // pointing at the root, the text check passes /out/a.txt, but the resolved folder equals the
      // root and is refused.
      const auto realFolder = std::filesystem::weakly_canonical(target.parent_path(), ec);
      refused = !ec && (realFolder == realRoot || liesInside(realFolder, realRoot));
    }
  }
  if (refused) throw FileSystemError(kPlainTargetRefused, target.string());
  return target.string();
}

namespace {

// The flows' work belongs to the tab that shows the panels.
ScreenTask<> plainCopyOn(QWidget* screen, PanelTab tab, std::string copyPath, std::string name) {
  try {
    struct stat st {};
    // lstat does not follow a link, so a link standing at the copy's path is refused like a
    // missing file. This runs before the chooser so the user is not asked for a folder in vain.
    if (::lstat(copyPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw FileSystemError(kCopyMissing, copyPath);
    }
    if (tab.picker == nullptr) throw std::logic_error("no folder chooser");
    const std::optional<QString> folder =
        co_await tab.picker->pickFolder(screen, QString::fromUtf8(kPlainFolderTitle), QString());
    // Cancelling is not a failure: the message line keeps whatever it showed.
    if (!folder) co_return;
    std::string target = plainCopyTarget(folder->toStdString(), name, tab.openRoot);
    // The copy's bytes go from the worker's read straight to the exclusive write and are wiped
    // there, so a plaintext never lingers on the UI thread.
    auto future = startOnWorker([copyPath, target]() mutable {
      const SecretBytes bytes = readFileLimited(copyPath, kMaxProtectBytes);
      // The exclusive write fails when the name is taken, so an existing file is left as it was.
      return writeFileExclusive(target, bytes.span());
    });
    const auto outcome = co_await future;
    (void)takeOutcome(outcome);
    setMessage(tab, QString());
    tell(tab, QString::fromUtf8(kPlainCopySaved));
  } catch (const AppError& e) {
    // The failures' own texts are not shown: the line says what the user can do instead.
    qCWarning(lcPanels) << "plain copy failed:" << e.code().c_str();
    setMessage(tab, QString::fromUtf8(kPlainCopyFailed));
  } catch (const std::exception&) {
    // What a library error says may name the protected file's place: not logged.
    qCWarning(lcPanels) << "plain copy failed";
    setMessage(tab, QString::fromUtf8(kPlainCopyFailed));
  }
}

// `owner` holds the work only; the flow reaches the tab through `tab`.
ScreenTask<bool> closeOn(QWidget* /*owner*/, PanelTab tab, OpenedFileManager& files,
                         OpenedFileEntry file) {
  setMessage(tab, QString());
  OpenedFileSession session{QString::fromStdString(file.fileId), file.displayName};
  const bool closed = co_await files.closeOpenedFileOnce(std::move(session));
  if (closed) {
    tell(tab, file.displayName +
                  (file.readOnly ? QStringLiteral(" 파일을 잠그고 임시 복사본을 지웠습니다.")
                                 : QStringLiteral(" 파일을 저장하고 임시 복사본을 지웠습니다.")));
  } else if (const auto still = files.openedFile(file.fileId); still && still->message) {
    // A file that is still listed may carry a message; without one the line stays empty, as
    // cleared above.
    setMessage(tab, *still->message);
  }
  co_return closed;
}

ScreenTask<> discardOn(QWidget* screen, PanelTab tab, OpenedFileManager& files,
                       RecoverableCopy record) {
  Navigator* nav = Navigator::of(screen);
  if (nav == nullptr) co_return;
  auto* card = new DialogCard(
      QStringLiteral("수정본을 버릴까요?"),
      QString::fromStdString(record.name) +
          QStringLiteral("의 저장되지 않은 수정 내용이 사라집니다. 보호파일은 마지막 저장 상태로 "
                         "남습니다."));
  card->addTextButton(QStringLiteral("유지"), false);
  card->addFilledButton(QStringLiteral("버리기"), true);
  const QVariant answer = co_await nav->showDialog(card);
  // Only a true answer goes on; an empty variant also converts to false and keeps the copy.
  if (!answer.toBool()) co_return;
  try {
    files.discardLeftCopy(record);
  } catch (const AppError& e) {
    qCWarning(lcPanels) << "discard failed:" << e.code().c_str();
    setMessage(tab, QString::fromUtf8(kDiscardFailedLine));
  }
}

}  // namespace

ScreenTask<> saveAsPlainFile(PanelTab tab, std::string copyPath, std::string name) {
  // Read before the call, because the order in which arguments are evaluated is unspecified: tab
  // could already be moved from when its widget is read.
  QWidget* screen = tab.widget.data();
  return plainCopyOn(screen, std::move(tab), std::move(copyPath), std::move(name));
}

ScreenTask<bool> closeFromPanel(PanelTab tab, OpenedFileManager& files, OpenedFileEntry file) {
  QWidget* screen = tab.widget.data();
  return closeOn(screen, std::move(tab), files, std::move(file));
}

ScreenTask<> discardLeftCopyFlow(PanelTab tab, OpenedFileManager& files, RecoverableCopy record) {
  QWidget* screen = tab.widget.data();
  return discardOn(screen, std::move(tab), files, std::move(record));
}

}  // namespace qela::app::ui
