/*
 * Ties file operations to the account and session they began in, and holds the state the page
 * draws. An operation takes a scope from beginScrOperation and has it checked later, so a result
 * or error from an earlier session is not shown. A session tick change that invalidates the
 * remembered scope clears the state, and dispose ends everything once. The changed signal tells
 * the page to redraw. pickScrPath stands apart and turns a file or folder dialog into a path.
 */
#include "qela/app/scr/scr_file_controller.h"

#include <QLoggingCategory>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_errors.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/app_lock_suppression.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/file_picker.h"

Q_LOGGING_CATEGORY(lcScrFiles, "qela.app.scr", QtWarningMsg)

namespace qela::app {

namespace {
QString accountChangedText() {
  return QStringLiteral("계정이 바뀌었습니다. 현재 계정에서 다시 시작해 주세요.");
}
}  // namespace

ScrFileController::ScrFileController(ApiClient& api, ScrFileChannel& channel,
                                     WitnessClient& witness, ui::TimerSource* timers,
                                     QObject* parent)
    : QObject(parent),
      m_api(api),
      m_channel(channel),
      m_witness(witness),
      m_ownTimers(timers != nullptr ? nullptr : std::make_unique<ui::QtTimerSource>()),
      m_timers(timers != nullptr ? *timers : *m_ownTimers) {
  m_tickConnection =
      connect(&m_api, &ApiClient::sessionTickChanged, this, [this] { onScopeChanged(); });
}

// The page may have disposed of the controller already; a second call returns at once.
ScrFileController::~ScrFileController() { dispose(); }

bool ScrFileController::scrReady() const {
  return m_api.isAccessValid() && m_api.currentAccountRef().has_value();
}

// The scope is a snapshot of account and session tick. It throws instead of returning an empty
// scope, so an operation cannot start without a valid login or on a closed page.
ScrOperationScope ScrFileController::beginScrOperation() const {
  if (m_disposed) throw ScrPageClosedError();
  const std::optional<QString> account = m_api.currentAccountRef();
  if (!m_api.isAccessValid() || !account) {
    throw ApiError(QStringLiteral("SCR_AUTH_REQUIRED"),
                   QStringLiteral("기기 키로 인증한 뒤 다시 시도해 주세요."));
  }
  return ScrOperationScope{*account, m_api.sessionTick()};
}

// The tick counts as well as the account: a scope taken at tick 4 is invalid at tick 5 even if the
// same account is signed in.
bool ScrFileController::scopeStillValid(const ScrOperationScope& scope) const {
  return !m_disposed && m_api.isAccessValid() && m_api.currentAccountRef() == scope.accountRef &&
         m_api.sessionTick() == scope.sessionGeneration;
}

void ScrFileController::requireSameScope(const ScrOperationScope& scope) const {
  if (!scopeStillValid(scope))
    throw ApiError(QStringLiteral("SESSION_CHANGED"), accountChangedText());
}

// Unlike scopeStillValid this ignores m_disposed, so it can still be true after the page has
// closed.
bool ScrFileController::flowStillCurrent(const ScrOperationScope& captured) const {
  return m_api.isAccessValid() && m_api.currentAccountRef() == captured.accountRef &&
         m_api.sessionTick() == captured.sessionGeneration;
}

// An error of an outdated scope is dropped, so it cannot replace what the current session shows.
// ApiError text is used as it is; channel and format errors replace the default only when they
// carry text.
void ScrFileController::reportScrError(std::exception_ptr error, const ScrOperationScope& scope,
                                       const QString& defaultText) {
  if (!scopeStillValid(scope)) return;
  QString message = defaultText;
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    message = e.message();
  } catch (const ScrChannelError& e) {
    if (!e.message().empty()) message = QString::fromStdString(e.message());
  } catch (const FormatError& e) {
    if (!e.message().empty()) message = QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    // A reply member of the wrong kind and the like: the operation's own text.
    qCWarning(lcScrFiles) << "file operation failed:" << e.what();
  }
  m_errorText = message;
  // Error and info lines exclude each other, so an older success note goes.
  m_infoText.reset();
  notify();
}

void ScrFileController::stopPollTimer() {
  if (m_pollTimer) m_pollTimer->stop();
}

void ScrFileController::onScopeChanged() {
  // Without a remembered scope nothing here belongs to a session, so a tick change leaves the
  // state alone.
  const std::optional<ScrOperationScope> scope = m_lastScope ? m_lastScope : m_requestScope;
  if (!scope || scopeStillValid(*scope)) return;
  // The host is not called: the old scope's operation finds its scope gone at its next check
  // and ends without showing anything.
  ++m_operationGeneration;
  stopPollTimer();
  m_requestScope.reset();
  m_lastScope.reset();
  m_beginReply.reset();
  m_approvalQr.reset();
  m_activeRequestHash.reset();
  m_activeRequestId.reset();
  m_activeExpiresMs.reset();
  m_openedEdit.reset();
  m_keptSave.reset();
  m_pendingRegistration.reset();
  m_edits.clear();
  // Released here, or the buttons that wait for busy to end could stay disabled in the new
  // session.
  m_busy = false;
  m_errorText = accountChangedText();
  m_infoText.reset();
  notify();
}

void ScrFileController::dispose() {
  if (m_disposed) return;
  // Must be read before m_disposed is set, since scopeStillValid is false from then on and the
  // request would not be withdrawn. A request from another session is not cancelled.
  const bool requestHeld = m_requestScope && scopeStillValid(*m_requestScope);
  m_disposed = true;
  ++m_operationGeneration;
  stopPollTimer();
  disconnect(m_tickConnection);
  if (requestHeld) {
    // Not awaited: the page is going; a failure is only logged.
    detach(m_channel.scrCancel(), "cancel of a closed page's file request");
  }
  disconnect(this, &ScrFileController::changed, nullptr, nullptr);
}

// Gives nullopt when the dialog is dismissed or returns an empty path. In folder mode the result
// is the folder plus the suggested name.
QCoro::Task<std::optional<QString>> pickScrPath(ScrPickers pickers, bool folderMode,
                                                QString suggestedName, QString initialFolder) {
  if (folderMode) {
    // The lambda refers to `pickers` in this coroutine's frame, which stays alive until the
    // awaited dialog ends.
    auto choose = [&pickers, initialFolder]() -> QCoro::Task<std::optional<QString>> {
      return pickers.picker.pickFolder(pickers.over, QStringLiteral("보호파일을 저장할 폴더 선택"),
                                       initialFolder);
    };
    QCoro::Task<std::optional<QString>> asking =
        withAppLockSuppressed(pickers.suppression, std::move(choose));
    const std::optional<QString> folder = co_await std::move(asking);
    if (!folder || folder->isEmpty()) co_return std::nullopt;
    QString joined = *folder;
    // "/data" needs the slash added, while "/" already ends in one and would otherwise be doubled.
    if (!joined.endsWith(QLatin1Char('/'))) joined += QLatin1Char('/');
    co_return joined + suggestedName;
  }
  auto choose = [&pickers]() -> QCoro::Task<std::optional<ui::PickedFile>> {
    return pickers.picker.pickFile(pickers.over, QStringLiteral("파일 선택"), {}, QString());
  };
  QCoro::Task<std::optional<ui::PickedFile>> asking =
      withAppLockSuppressed(pickers.suppression, std::move(choose));
  const std::optional<ui::PickedFile> file = co_await std::move(asking);
  if (!file || file->path.isEmpty()) co_return std::nullopt;
  co_return file->path;
}

}  // namespace qela::app
