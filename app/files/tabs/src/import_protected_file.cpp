/*
 * Goes from a container's path to an opened file: the header gives the id, the id gives a request
 * record, and the record goes to the opening action together with the path. Failures on the way
 * are caught in one place and handled after the try block. A locked work state leads to the unlock
 * screen, and other errors become a short notice.
 */
#include "qela/app/tabs/import_protected_file.h"

#include <QLoggingCategory>
#include <memory>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/services/api_error.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/worklock/work_lock.h"
#include "tab_look.h"

Q_DECLARE_LOGGING_CATEGORY(lcFileTabs)

namespace qela::app {
namespace {

// A missing member and one that is not a string both give nothing. An empty optional never equals
// a value, so the comparisons below simply pass over such records.
std::optional<Json> stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return *it;
}

// The request record of the file the header names: the account's own (the last record of that
// id) before a share it received (the first one).
QCoro::Task<FileRow> requestRecordFor(FilesTabServices& services, std::string fileId) {
  // The id is taken by value, so it stays alive in the coroutine while the requests are awaited.
  const Json files = co_await services.paths.listFiles();
  std::optional<FileRow> own;
  for (const Json& record : files) {
    // No break here: a later match replaces an earlier one, so of two records with the same id the
    // second is used.
    if (record.is_object() && stringMember(record, "file_id") == Json(fileId)) own = record;
  }
  if (own) co_return *own;
  // Reached only when no own record matched, so an own file costs no request for shares.
  const FileRows shares = co_await listReceivedShares(services.api);
  for (const FileRow& share : shares) {
    if (!share.is_object() || stringMember(share, "file_id") != Json(fileId)) continue;
    // Renames the share's fields to those of an opening request. A missing name or owner becomes
    // JSON null.
    co_return FileRow{{"file_id", fileId},
                      {"name", share.value("file_name", Json())},
                      {"shared_by", share.value("owner_email", Json())}};
  }
  throw FormatError(kNoPermissionText);
}

}  // namespace

QCoro::Task<FileRows> listReceivedShares(ApiClient& api) {
  const Json reply =
      co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/shares/received"));
  if (!reply.is_array()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return FileRows(reply.begin(), reply.end());
}

ui::ScreenTask<> importProtectedFile(QWidget* screen, FilesTabServices& services,
                                     std::optional<QString> path) {
  std::exception_ptr failure;
  try {
    if (!path) {
      // The chooser is a window of its own: the main window losing the focus to it is not the
      // user leaving the app.
      std::unique_ptr<AppLockSuppression::Scope> suppressed;
      // The scope lasts to the end of the enclosing block, also on a cancel or an exception, so it
      // is gone before the file is read and opened.
      if (services.appLockSuppression != nullptr) {
        suppressed = std::make_unique<AppLockSuppression::Scope>(*services.appLockSuppression);
      }
      const QStringList extensions{QStringLiteral("qela")};
      QCoro::Task<std::optional<ui::PickedFile>> picking = services.protect.files.pickFile(
          screen, QStringLiteral("보호파일(.qela) 선택"), extensions, QString());
      const std::optional<ui::PickedFile> picked = co_await std::move(picking);
      if (!picked || picked->path.isEmpty()) co_return;
      path = picked->path;
    }
    const ContainerHeader header = readContainerHeaderFile(path->toStdString(), true);
    const std::optional<Json> fileId = stringMember(header, "file_id");
    if (!fileId) throw FormatError(kNoPermissionText);
    FileRow record = co_await requestRecordFor(services, fileId->get<std::string>());
    // Calling an empty std::function would throw, so without the action the import ends after the
    // lookup.
    if (services.actions.openProtectedFile) {
      OpenRequest request{.record = std::move(record), .path = path};
      co_await services.actions.openProtectedFile(screen, std::move(request));
    }
  } catch (...) {
    // C++ allows no co_await inside a handler, and the unlock screen below needs one, so the
    // exception is kept for later.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The import is not resumed after unlocking; the user starts it again.
  if (isWorkLockedError(failure)) {
    (void)co_await services.protect.showWorkUnlock(screen, services.api);
    co_return;
  }
  QString message = QStringLiteral("보호파일을 가져오지 못했습니다. 파일을 다시 선택해 주세요.");
  try {
    // Thrown again only to sort it by type. The first matching handler wins, so std::exception
    // stays last; its text goes to the log while the user sees the general message.
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    message = e.message();
  } catch (const FormatError& e) {
    message = QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    qCWarning(lcFileTabs) << "import failed:" << e.what();
  }
  // Without a navigator for the screen the notice is dropped.
  if (ui::Navigator* nav = ui::Navigator::of(screen)) nav->showSnackBar(message, kNoticeTime);
}

}  // namespace qela::app
