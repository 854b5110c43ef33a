// The approval page's FILE_DECRYPT branch: from the consumed approval to the plaintext on the
// screen (the secure viewer, the left copy's save, or a new registered copy in its program).

#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <filesystem>

#include "open_flow.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_tasks.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/legacy_migration.h"
#include "qela/app/files/opened_copy_folders.h"
#include "qela/app/open/file_key_release.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/detach.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "qela/app/viewer/viewer_document.h"
#include "qela/app/worker/worker_task.h"
#include "qela/fs/guarded_file.h"

// Runs on the UI loop once an approval is consumed. completeFileOpen obtains the file key,
// converts an own version-1 container, holds the container header and the reply's file record to
// the approved hash, then leaves through the recovery, viewer or new-copy path. Reading,
// decrypting and writing are awaited from workers, so after a wait it asks again whether the page
// still runs the same approval generation. The new-copy path bundles its state in a HandOff, which
// afterOpen uses now and retryHandOff keeps for later presses. Until startOpenedFile has
// registered a new copy, this code has to delete it on failure; afterwards the copy is ended
// through the opened-file manager.
Q_LOGGING_CATEGORY(lcOpenBranch, "qela.app.open.branch", QtWarningMsg)

namespace qela::app {
namespace {

// Limit for the whole-file read: 2^30 = 1,073,741,824 bytes plus twice the header limit, so the
// header's bytes do not eat into the 1 GiB.
constexpr std::size_t kMaxProtectedFileBytes =
    (std::size_t{1} << 30) + 2 * kMaxContainerHeaderBytes;
// How long the page keeps showing the saved file's path after a recovered copy was saved, before
// it closes itself.
constexpr std::chrono::milliseconds kResumeCloseDelay{1200};

constexpr std::string_view kLegacyRefused =
    "구형 보호파일은 보안 강화로 더 이상 열 수 없습니다. 원본 파일을 다시 보호해 주세요.";
constexpr std::string_view kShareCodeCancelled =
    "공유 코드 입력이 취소됐습니다. 다시 열려면 휴대폰에서 새로 승인해 주세요.";
constexpr std::string_view kPassphraseCancelled =
    "보호 암호 입력이 취소됐습니다. 다시 열려면 휴대폰에서 새로 승인해 주세요.";
constexpr std::string_view kMigrationUnconfirmed = "구형 파일 이전 권한을 확인하지 못했습니다.";
constexpr std::string_view kRecordDiffers = "승인한 파일과 서버 기록이 다릅니다.";
// Ends in a space because the text of an ApiError may be appended; for other failures it stands
// alone.
constexpr std::string_view kMigrationFailed =
    "구형 파일 이전을 완료하지 못했습니다. 기존 파일과 생성된 복구본을 보존했습니다. 새 QR로 다시 "
    "승인해 주세요. ";
constexpr std::string_view kVersionDiffers =
    "승인한 파일과 현재 파일 버전이 다릅니다. 최신 파일로 다시 승인해 주세요.";
constexpr std::string_view kSessionChanged =
    "편집 세션이 바뀌었습니다. 이 창을 닫고 파일 목록에서 다시 열어 주세요.";
constexpr std::string_view kHandOffFailed =
    "보호파일을 읽거나 여는 데 실패했습니다. 이 파일을 열 수 있는 앱을 확인해 주세요.\n파일 위치: ";
constexpr std::string_view kResumeFailed = "수정본을 저장하지 못했습니다.";
constexpr std::string_view kMigratedNote = "구형 파일을 이전했습니다. 기존 암호화 복구본: ";

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A missing version, the text "2" or the float 2.0 all count as not version 2, which sends an own
// file to the migration step.
bool isVersion2(const ContainerHeader& header) {
  const auto version = header.find("version");
  return version != header.end() && version->is_number_integer() &&
         version->get<std::int64_t>() == 2;
}

// The session the completion began under is still the signed-in one.
bool sameAccount(const ApiClient& api, const ApprovalAccount& account) {
  // All four values must match: a new token for the same user on the same server already makes
  // this false.
  return api.currentUserId() == account.userId && api.accessToken() == account.accessToken &&
         api.baseUrl() == account.baseUrl && api.sessionTick() == account.sessionTick;
}

// The whole container file read on a worker.
QCoro::Task<std::vector<std::uint8_t>> readContainer(std::string path) {
  FileContent content = co_await readFileOnWorker(std::move(path), kMaxProtectedFileBytes, false);
  // Copies the still encrypted bytes into the vector type that validation and decryption take.
  // Both buffers exist for a moment, so a 1 GiB container needs about 2 GiB here.
  co_return std::vector<std::uint8_t>(content.bytes.span().begin(), content.bytes.span().end());
}

// The container's header validated strictly and held to the approval.
ContainerHeader approvedHeader(const std::vector<std::uint8_t>& container,
                               const std::optional<std::string>& fileId,
                               const std::optional<std::string>& sha256) {
  ContainerHeader header = validateHeaderV2(container);
  // An expected value that is none skips its comparison. The header comes from the same bytes that
  // are decrypted next, so a file exchanged on disk after the earlier header check is still
  // caught.
  if ((fileId && textMember(header, "file_id") != *fileId) ||
      (sha256 && textMember(header, "sha256") != *sha256)) {
    throw FormatError(std::string(kContentDiffers));
  }
  return header;
}

// What one hand-off of a registered copy needs; kept by the page's retry.
struct HandOff {
  // Not owned: the Impl has to outlive the retry closure the page keeps, which holds a copy of
  // this struct.
  FileOpener::Impl* impl = nullptr;
  QPointer<ApprovalPageState> state;
  ApprovalAccount account;
  // The approval that produced the copy; a page that has moved on to another generation no longer
  // belongs to this hand-off.
  std::uint64_t generation = 0;
  std::string fileId;
  // Compared by pointer, not by content, so a later registration of the same file id is recognised
  // as a different opening.
  std::shared_ptr<const OpenedFile> opened;
  // Path of the encrypted backup, set when this opening converted a version-1 container; it ends
  // up in the page's closing text.
  std::optional<std::string> migrationBackup;
};

// The copy still belongs to this opening of this session.
void checkCurrent(const HandOff& h) {
  const auto now = h.impl->env.openedFiles.openedFile(h.fileId);
  // If the file is no longer registered, `now` is null and differs from h.opened, so the condition
  // is decided before now->closing is read.
  if (!sameAccount(h.impl->env.api, h.account) || now != h.opened || now->closing) {
    throw FormatError(std::string(kSessionChanged));
  }
}

// Stricter than the `current` test in completeFileOpen: a page that is already closing must not
// receive another result or failure text.
bool pageCurrent(const HandOff& h) {
  return h.state && h.state->isCurrent(h.generation) && !h.state->isClosing();
}

// Takes the HandOff by value so that the coroutine owns it across the wait, even if the retry
// closure it came from is replaced. Failures derived from std::exception end as text on the page,
// not at the caller.
QCoro::Task<> afterOpen(HandOff h) {
  const std::string copyPath = h.opened->copyPath;
  try {
    // Checked before the program starts, so a retry pressed after a change of account or a closed
    // session opens nothing. Both callers have tested the page without a wait in between, which is
    // why the next line can use it directly.
    checkCurrent(h);
    h.state->showHandingOver();
    co_await h.impl->openWithDefaultApp(copyPath);
    // The page went away or began another approval during the wait: end quietly and leave the copy
    // registered.
    if (!pageCurrent(h)) co_return;
    // The account or the registration may also have changed while the program was starting.
    checkCurrent(h);
    h.state->setResultPath(QString::fromStdString(copyPath));
    h.state->markConsumed();
    // Stays an empty QVariant unless a migration left a backup to tell the user about.
    QVariant result;
    if (h.migrationBackup)
      result = qtext(kMigratedNote) + QString::fromStdString(*h.migrationBackup);
    h.state->closeWithResult(std::move(result));
    if (h.impl->env.minimizeWindow) h.impl->env.minimizeWindow();
    co_return;
  } catch (const FormatError& e) {
    // FormatError and ApiError carry texts meant for the user and are shown as they are. Other
    // exceptions are logged and replaced by a fixed text with the copy's path, so the user can
    // still find the document.
    if (pageCurrent(h)) h.state->markFailed(QString::fromStdString(e.message()));
  } catch (const ApiError& e) {
    if (pageCurrent(h)) h.state->markFailed(e.message());
  } catch (const std::exception& e) {
    qCWarning(lcOpenBranch) << "hand-off failed:" << e.what();
    if (pageCurrent(h))
      h.state->markFailed(qtext(kHandOffFailed) + QString::fromStdString(copyPath));
  }
}

// The page's "다시 시도" once a copy is registered: the program again, no new approval.
std::function<void()> retryHandOff(HandOff h) {
  return [h]() {
    if (!h.state) return;
    if (h.state->generation() != h.generation) {
      // An approval started since: this copy's retry is no longer the page's.
      h.state->setRetryOpen({});
      detach(h.state->startApproval(), "approval start");
      return;
    }
    // Ignores a press while the page is unmounted, processing or closing, so a second hand-off is
    // not started beside running work.
    if (!h.state->mounted() || h.state->isProcessing() || h.state->isClosing()) return;
    detach(afterOpen(h), "open hand-off");
  };
}

}  // namespace

QCoro::Task<> reportOpened(ApiClient& api, QString sessionId) {
  // The id becomes a segment of the request path, so anything that is not an identifier is refused
  // before a request is built.
  if (!isIdentifier(sessionId)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  const std::optional<QString> device = api.currentDeviceId();
  RequestOptions options;
  // Without a device id the member is still sent, as JSON null.
  options.body = Json{{"terminal_id", device ? Json(device->toStdString()) : Json(nullptr)}};
  (void)co_await api.request(
      QStringLiteral("POST"),
      QStringLiteral("/v1/sessions/") + sessionId + QStringLiteral("/opened"), std::move(options));
}

// The header is checked before the key is used, and the folder is made after decryption succeeded,
// so a refused container or a wrong key leaves nothing on disk.
QCoro::Task<std::string> writeDecryptedCopy(OpenedFileManager& opened, platform::FileSystem& fs,
                                            std::string protectedPath, SecretBytes fileKey,
                                            std::optional<std::string> expectedFileId,
                                            std::optional<std::string> expectedSha256) {
  std::vector<std::uint8_t> container = co_await readContainer(std::move(protectedPath));
  const ContainerHeader header = approvedHeader(container, expectedFileId, expectedSha256);
  // Shared with the worker's function, which keeps the plaintext alive by itself if the waiting
  // coroutine is destroyed first.
  auto plaintext = std::make_shared<SecretBytes>(
      co_await decryptContainerV2OnWorker(std::move(container), std::move(fileKey)));
  // The name comes from the container and is about to be joined to a folder path, so it is
  // sanitised first.
  const std::string name = sanitizeFileName(textMember(header, "name"));
  const std::string folder = co_await opened.makeCopyFolder();
  const std::string copy = folder + "/" + name;
  auto future = startOnWorker([&fs, copy, plaintext] {
    // An unnamed 0600 file in the 0700 folder, fsynced, then linked: the document's name never
    // holds a part of it.
    const auto written = platform::writeNewFile(fs, copy, plaintext->span(), /*userOnly=*/true);
    // Wiped on the worker as soon as the write returns, whether it succeeded or not, instead of
    // when the last owner lets go of the buffer.
    plaintext->wipe();
    return written.ok();
  });
  const auto outcome = co_await future;
  bool written = false;
  try {
    // An exception from the worker is treated like a failed write, so both reach the same folder
    // removal and the same error.
    written = takeOutcome(outcome);
  } catch (...) {
  }
  if (!written) {
    (void)removeTree(folder);
    throw FileSystemError("Cannot write the decrypted copy", "");
  }
  co_return copy;
}

// Keeps QCoro::Task and checks of its own: the approval page hands this branch over as one, and
// every check after a wait also asks whether the page still runs the approval this opening
// began (its generation), not only whether the page is there.
QCoro::Task<> FileOpener::Impl::completeFileOpen(ApprovalPageState& page, ApprovalHandOver handOver,
                                                 std::optional<RecoverableCopy> recovery) {
  // The page can be destroyed during any wait. `page` is therefore used before the first wait of a
  // path, and `state`, which turns null with the page, after it.
  const QPointer<ApprovalPageState> state(&page);
  const std::uint64_t generation = handOver.pageGeneration;
  const auto current = [&] { return state && state->isCurrent(generation); };
  const Json& reply = handOver.consumeReply;
  // The request's values are copied out now because later steps need them after waits, when the
  // page may be gone.
  const Json record = page.request().record;
  const std::string fileId = textMember(record, "file_id");
  const std::string localPath = page.request().localPath.toStdString();
  const std::string approved = page.currentApprovedSha256().toStdString();
  const QString sessionId = page.sessionId();
  const bool received = page.request().isReceivedFile();

  // F1.
  const auto legacy = reply.find("legacy");
  // Only a boolean true refuses the file; a missing member or one of another type does not.
  if (legacy != reply.end() && legacy->is_boolean() && legacy->get<bool>()) {
    throw FormatError(std::string(kLegacyRefused));
  }

  // F2, F3. The file key.
  SecretBytes fileKey;
  if (received) {
    // Read in place, not copied: the page wipes the code once the opening ended.
    const std::optional<QString>& code = page.shareCodeInput();
    if (!code || code->isEmpty()) {
      page.markFailed(qtext(kShareCodeCancelled));
      co_return;
    }
    fileKey = co_await releaseReceivedFileKey(env.kdf, reply, *code);
    if (!current()) co_return;
  } else {
    QWidget* over = page.page();
    const std::optional<SecretBytes> protectionKey = co_await env.protectionKeys.obtainKey(over);
    if (!current()) co_return;
    // No key means the passphrase entry was cancelled, which is shown as a failure of the page and
    // not thrown.
    if (!protectionKey) {
      state->markFailed(qtext(kPassphraseCancelled));
      co_return;
    }
    fileKey = releaseOwnFileKey(reply, protectionKey->span(), handOver.account.userId);
  }

  // F4, F5. A version-1 container is converted in place first.
  std::optional<std::string> backup;
  // Reads with legacy headers accepted, since a version-1 file has to get past this point to be
  // converted.
  const ContainerHeader first = readContainerHeaderFile(localPath, /*acceptLegacy=*/true);
  // A received version-1 container is not converted; it goes on to the F6 read, which does not ask
  // for legacy headers.
  if (!received && !isVersion2(first)) {
    const auto fileMap = reply.find("file");
    const auto shared = reply.find("shared");
    if (fileMap == reply.end() || !fileMap->is_object() ||
        (shared != reply.end() && shared->is_boolean() && shared->get<bool>())) {
      throw FormatError(std::string(kMigrationUnconfirmed));
    }
    // Has to come before the migration, which rewrites the container on disk.
    if (textMember(*fileMap, "file_id") != fileId) throw FormatError(std::string(kRecordDiffers));
    try {
      // The migration gets a clone because the original key is still needed to decrypt or register
      // the file below.
      QCoro::Task<std::optional<std::string>> migrating = migrateLegacyFile(
          env.fs, localPath, fileKey.clone(), *fileMap, handOver.account.userId.toStdString());
      backup = co_await std::move(migrating);
    } catch (const ApiError& e) {
      throw ApiError(QStringLiteral("MIGRATION_FAILED"), qtext(kMigrationFailed) + e.message());
    } catch (...) {
      throw ApiError(QStringLiteral("MIGRATION_FAILED"), qtext(kMigrationFailed));
    }
  }

  // F6. The container and the service's record both hold the approved content.
  if (!current()) co_return;
  // Read again because a migration has replaced the file that `first` describes.
  const ContainerHeader header = readContainerHeaderFile(localPath);
  const auto fileMap = reply.find("file");
  // Both sides must agree with the approval. With approved hash A and a header of A, a service
  // record already at B still fails: a newer revision exists.
  if (textMember(header, "sha256") != approved || fileMap == reply.end() || !fileMap->is_object() ||
      textMember(*fileMap, "sha256") != approved) {
    throw FormatError(std::string(kVersionDiffers));
  }

  // F7. The copy left by an earlier run is saved as the next revision.
  if (recovery) {
    // This block ends in a return or a throw on every route, so moving the file key into `start`
    // takes nothing from the steps below.
    OpenedFileStart start;
    start.fileKey = std::move(fileKey);
    start.expectedHeaderSha256 = approved;
    start.fileId = fileId;
    start.displayName = recovery->name;
    start.protectedPath = localPath;
    start.copyPath = recovery->documentPath;
    start.sessionId = sessionId.toStdString();
    // Empty when the record held no fingerprint of the protected file.
    start.expectedProtectedSha256 = recovery->vaultFingerprint.value_or(std::string());
    // J1: the protected file must still be a valid version-2 container.
    (void)readContainerHeaderFile(localPath);
    QCoro::Task<std::shared_ptr<const OpenedFile>> starting =
        env.openedFiles.startOpenedFile(std::move(start));
    const std::shared_ptr<const OpenedFile> opened = co_await std::move(starting);
    const OpenedFileSession session{QString::fromStdString(fileId),
                                    QString::fromStdString(recovery->name)};
    // Registering the left copy and closing it at once is what saves it: the close writes its
    // content back to the protected file.
    const bool closed = co_await env.openedFiles.closeOpenedFileOnce(session);
    if (closed) {
      // Dropped only after a successful close; after a failed one the record stays, so the copy
      // can be found again.
      env.openedFiles.dropRecoveryRecord(recovery->documentPath);
      // Asks for a mounted page and not for the same generation, because the save has already
      // happened and its result holds either way.
      if (!state || !state->mounted()) co_return;
      state->setResultPath(QString::fromStdString(localPath));
      state->markConsumed();
      co_await QCoro::sleepFor(kResumeCloseDelay);
      if (state && state->mounted()) state->closeWithResult({});
      co_return;
    }
    // The message is taken before closeAllOpenedFiles, after which the entry may be gone.
    const auto still = env.openedFiles.openedFile(fileId);
    const std::string message =
        still && still->message ? still->message->toStdString() : std::string(kResumeFailed);
    co_await env.openedFiles.closeAllOpenedFiles();
    throw FormatError(message);
  }

  // F8. A received PDF or image is shown in memory only.
  if (received) {
    // Received files of other kinds fall through to the decrypted copy below.
    if (viewerKindForName(textMember(record, "name"))) {
      std::vector<std::uint8_t> container = co_await readContainer(localPath);
      if (!current()) co_return;
      const ContainerHeader shownHeader = approvedHeader(container, fileId, approved);
      // Decrypts with a clone: if no viewer document can be made, the copy path below still needs
      // the key.
      SecretBytes plaintext =
          co_await decryptContainerV2OnWorker(std::move(container), fileKey.clone());
      std::string name = textMember(shownHeader, "name");
      if (name.empty()) name = textMember(record, "name");
      platform::Preferences& prefs = env.api.prefs();
      const std::optional<std::string> email = prefs.getString("email");
      const QString identity = viewerIdentityOf(email ? QString::fromStdString(*email) : QString(),
                                                env.api.currentUserId());
      std::optional<ViewerDocument> document = viewerDocumentFor(
          sanitizeFileName(name), std::move(plaintext), identity, QDateTime::currentDateTime());
      if (document) {
        // Reported before anything is shown, so a failed report leaves the plaintext undisplayed.
        co_await reportOpened(env.api, sessionId);
        // The document wipes its plaintext when it goes out of scope unshown.
        if (!current()) co_return;
        state->markConsumed();
        state->replaceWith(new SecureViewerPage(std::move(*document)));
        co_return;
      }
    }
  }

  // F9 to F12. A new copy, registered and watched.
  QCoro::Task<std::string> writing =
      writeDecryptedCopy(env.openedFiles, env.fs, localPath, fileKey.clone(), fileId, approved);
  // From here an unregistered plaintext file is on disk, and each exit before registration has to
  // delete it.
  const std::string copy = co_await std::move(writing);
  if (received) {
    try {
      co_await reportOpened(env.api, sessionId);
    } catch (...) {
      (void)env.openedFiles.deleteDecryptedCopy(copy);
      throw;
    }
  }
  if (!current()) {
    (void)env.openedFiles.deleteDecryptedCopy(copy);
    co_return;
  }
  OpenedFileStart start;
  start.fileKey = std::move(fileKey);
  start.expectedHeaderSha256 = approved;
  start.fileId = fileId;
  // Uses the name actually written, which sanitising may have made different from the one in the
  // file list.
  start.displayName = std::filesystem::path(copy).filename().string();
  start.readOnly = received;
  start.shared = received;
  start.protectedPath = localPath;
  start.copyPath = copy;
  start.sessionId = sessionId.toStdString();
  std::shared_ptr<const OpenedFile> opened;
  try {
    QCoro::Task<std::shared_ptr<const OpenedFile>> starting =
        env.openedFiles.startOpenedFile(std::move(start));
    opened = co_await std::move(starting);
  } catch (...) {
    (void)env.openedFiles.deleteDecryptedCopy(copy);
    throw;
  }

  // F13.
  if (!current()) {
    // The copy is registered now, so it is ended through the manager and not by deleting the file
    // directly.
    const OpenedFileSession session{QString::fromStdString(fileId),
                                    QString::fromStdString(opened->displayName)};
    (void)co_await env.openedFiles.closeOpenedFileOnce(session);
    co_return;
  }
  HandOff handOff{this, state, handOver.account, generation, fileId, opened, backup};
  // Set before the first hand-off, so that if the program fails to start, the page's retry reuses
  // this copy without a new approval.
  state->setRetryOpen(retryHandOff(handOff));
  co_await afterOpen(std::move(handOff));
}

}  // namespace qela::app
