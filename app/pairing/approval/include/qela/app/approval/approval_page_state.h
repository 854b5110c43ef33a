#pragma once
// ApprovalPageState: the controller of the approval page. It starts a session at the service,
// polls it once a second within its window of at most 30 seconds, and once the phone approved
// fetches and verifies the evidence, consumes the approval and hands the key material to the
// branch of the action type. Everything runs on the UI thread; the flags starting, processing,
// closing and pollBusy keep the start, the poll and the completion apart, and every step after a
// wait drops its result unless the page is still shown with the generation it began under.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "qela/app/approval/approval_session.h"
#include "qela/app/services/api_client.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/worklock/work_lock.h"

namespace qela::app {

class ApprovalPageState;

// The page statuses; a status of the service outside the twelve is `other`, which stops the
// polling and is shown like an expiry.
enum class ApprovalStatus {
  starting,
  waitingQr,
  pendingA1,
  verifyingPhone,
  approved,
  consumed,
  denied,
  expired,
  cancelled,
  failed,
  startFailed,
  unsupported,
  other,
};

ApprovalStatus approvalStatusFromText(const QString& text);

// What the completion kept of the signed-in account when it began; a branch that waits
// compares it with the account then.
struct ApprovalAccount {
  QString userId;
  std::optional<std::string> accessToken;
  QString baseUrl;
  int sessionTick = 0;
};

// What the file and share branches take over once the approval was consumed.
struct ApprovalHandOver {
  Json consumeReply;
  ApprovalAccount account;
  std::uint64_t pageGeneration = 0;
};
using ApprovalBranch = std::function<QCoro::Task<>(ApprovalPageState&, ApprovalHandOver)>;

// The branches of the action types that other modules complete. An action type without its
// branch fails before the approval is consumed.
struct ApprovalBranches {
  ApprovalBranch fileDecrypt{};
  ApprovalBranch shareGrant{};
};

// The services the page is handed by whoever pushes it.
struct ApprovalEnvironment {
  ApiClient& api;
  ui::TimerSource& timers;
  // Opens the work-unlock screen over the page; also the gate's screen.
  ShowWorkUnlock showWorkUnlock;
  // Forgets the protection-passphrase key after it failed to open a file key; none: nothing held.
  ProtectionKeys* protectionKeys = nullptr;
  // Retries the pending revision commits before a start; none while nothing can be pending.
  std::function<QCoro::Task<>()> flushPendingCommits{};
  ApprovalBranches branches{};
};

// The share-code prompt of a received file: the code, or none when the user cancelled.
using AskShareCode = std::function<QCoro::Task<std::optional<QString>>(QWidget* page)>;

class ApprovalPageState final : public QObject {
  Q_OBJECT

 public:
  // `page` is the widget whose being shown counts as mounted; the state does not own it.
  ApprovalPageState(ApprovalEnvironment environment, ApprovalRequest request, QWidget* page,
                    AskShareCode askShareCode);
  ~ApprovalPageState() override;

  // --- What the view shows -------------------------------------------------------------------
  ApprovalStatus status() const { return m_status; }
  const std::optional<QString>& message() const { return m_message; }
  void clearMessage();
  const std::optional<Json>& session() const { return m_session; }
  std::optional<std::int64_t> deadlineMs() const { return m_deadlineMs; }
  const QString& currentRelyingNonce() const { return m_relyingNonce; }
  const QString& currentApprovedSha256() const { return m_approvedSha256; }
  // The code a recipient typed for this opening; kept for the new approval that follows a
  // phone's device-code confirmation, wiped once the opening ended.
  const std::optional<QString>& shareCodeInput() const { return m_shareCodeInput; }
  const std::optional<QString>& confirmationCode() const { return m_confirmationCode; }
  const std::optional<QString>& resultPath() const { return m_resultPath; }
  int transientFailures() const { return m_transientFailures; }
  bool isStarting() const { return m_starting; }
  bool isProcessing() const { return m_processing; }
  bool isPollBusy() const { return m_pollBusy; }
  bool isPolling() const { return m_pollTimer->isActive(); }
  const ApprovalRequest& request() const { return m_request; }
  ApprovalAction action() const { return m_action; }
  // The session's id, "" when none is known.
  QString sessionId() const;
  // Whole seconds left in the window, 0..30; 0 without a deadline.
  int remainingSeconds() const;
  bool mounted() const;

  // --- The controller's operations -----------------------------------------------------------
  // Starts or restarts; does nothing while a start runs or after the page was closed.
  ui::ScreenTask<> startApproval();
  // One tick of the poll timer.
  void pollApprovalSession();
  // Takes the create reply: the session record, the window and the status.
  void applySessionStatus(const Json& reply);
  // The completion once the service reports APPROVED; run and waited for by the poll.
  ui::ScreenTask<> completeApprovedOpen();
  // The retry button: the branch's retry when one is registered, else a new start.
  void retry();
  // The close button: closes the page without a result unless it is processing.
  void closeApprovalPage();
  // The page goes away: a session still open at the service is cancelled.
  void dispose();

  // --- For the branches ----------------------------------------------------------------------
  // Bumped by every start, close and dispose; a branch that waited compares it with the value
  // it was handed.
  std::uint64_t generation() const { return m_pageGeneration; }
  bool isClosing() const { return m_closing; }
  // The page widget, for screens a branch asks over (none once it is gone).
  QWidget* page() const { return m_page; }
  // Mounted, neither closing nor disposed, and still of `generation`.
  bool isCurrent(std::uint64_t generation) const { return stillCurrent(generation); }
  void setRetryOpen(std::function<void()> action) { m_retryOpen = std::move(action); }
  // APPROVED with processing set and no message, while a branch hands the result on.
  void showHandingOver();
  // FAILED with the message, processing cleared.
  void markFailed(QString message);
  // The page leaves its navigator without a result and `next` takes its place.
  void replaceWith(QWidget* next);
  void setResultPath(std::optional<QString> path);
  // CONSUMED, processing cleared; the page stays until closeWithResult.
  void markConsumed();
  void closeWithResult(QVariant result);

 Q_SIGNALS:
  // The view shows something else now (also every tick, as the countdown moves).
  void changed();

 private:
  friend class ApprovalPageContext;

  // keepShareCode: the code typed before goes on into the new session instead of being asked
  // for again (the restart after a phone's device code was confirmed).
  ui::ScreenTask<> start(bool keepShareCode);
  ui::ScreenTask<> runStart(std::uint64_t generation, bool keepShareCode);
  void wipeShareCodeInput();
  ui::ScreenTask<> pollOnce();
  ui::ScreenTask<> approvalStartFailed(std::exception_ptr error);
  ui::ScreenTask<> completionFailed(std::exception_ptr error);
  ui::ScreenTask<> dispatch(const QString& sessionId, QString approvalToken,
                            ApprovalAccount account, std::uint64_t generation);
  void readApprovedHash();
  // The status the service reports for the session, as this page may take it over.
  void takeServiceStatus(const Json& reply);
  void setStatus(ApprovalStatus status);
  void stopPolling();
  bool stillCurrent(std::uint64_t generation) const;
  std::int64_t nowMs() const { return m_env.api.clock().nowUnixMs(); }

  ApprovalEnvironment m_env;
  ApprovalRequest m_request;
  ApprovalAction m_action;
  QPointer<QWidget> m_page;
  AskShareCode m_askShareCode;
  std::unique_ptr<ui::RepeatingTimer> m_pollTimer;

  ApprovalStatus m_status = ApprovalStatus::starting;
  std::optional<QString> m_message;
  std::optional<Json> m_session;
  std::optional<std::int64_t> m_deadlineMs;
  QString m_relyingNonce;
  QString m_approvedSha256;
  std::optional<QString> m_shareCodeInput;
  std::optional<QString> m_confirmationCode;
  std::optional<QString> m_resultPath;
  std::function<void()> m_retryOpen;
  std::uint64_t m_pageGeneration = 0;
  int m_transientFailures = 0;
  bool m_starting = false;
  bool m_processing = false;
  bool m_closing = false;
  bool m_pollBusy = false;
  bool m_disposed = false;
};

}  // namespace qela::app
