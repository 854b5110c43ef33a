/*
 * Carries one approval from checking the file to handing over the consumed approval. A start
 * settles the content hash, a share code where one is needed and the work unlock, then opens a
 * session at the service. A one-second timer polls that session; once it is approved, the
 * completion fetches and verifies the evidence, consumes the token and either closes the page with
 * the reply or passes it to a branch. The coroutines share the members, so after a wait they
 * compare the generation they began with against m_pageGeneration. m_starting, m_pollBusy and
 * m_processing keep a second start, poll or completion from running beside the first.
 */
#include "qela/app/approval/approval_page_state.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/evidence/verify_evidence_or_pin.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/files/local_path_registry.h"
#include "qela/app/services/text_form.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"
#include "qela/secret_bytes.h"

Q_LOGGING_CATEGORY(lcApproval, "qela.app.approval", QtWarningMsg)

namespace qela::app {
namespace {

// Upper bound of the countdown in seconds. A reply that gives 45 remaining seconds is cut to 30
// before the deadline is set, and the figure shown is cut again.
constexpr int kWindowSeconds = 30;
constexpr int kShownFailures = 3;  // the disconnection notice from this many failed polls on

const char* const kFileIdDiffers = "선택한 파일의 파일 ID가 다릅니다. 파일을 다시 선택해 주세요.";
const char* const kHashMissing =
    "승인할 파일의 내용 해시를 확인할 수 없습니다. 파일을 다시 가져와 주세요.";
const char* const kShareCodeInvalid = "공유 코드를 확인하지 못했습니다.";
const char* const kShareTypeDiffers =
    "공유 승인 요청을 확인하지 못했습니다. 앱과 서버 버전을 확인해 주세요.";
const char* const kFileUnreadable =
    "보호파일을 읽지 못했어요. 파일 가져오기에서 .qela 파일 위치를 다시 지정해 주세요.";
const char* const kStartFailed = "인증을 시작하지 못했습니다. 서버 연결을 확인해 주세요.";
const char* const kDisconnected =
    "서버와 연결이 끊겼습니다. 남은 시간 안에 연결되면 자동으로 이어집니다.";
const char* const kVaultReplyInvalid = "보관함 열기 응답을 확인하지 못했습니다.";
const char* const kShareReplyInvalid = "공유 완료 응답을 확인하지 못했습니다.";
const char* const kWrongPassphrase =
    "보호 암호가 올바르지 않아 파일 키를 풀지 못했습니다. 다시 시도하면 보호 암호를 다시 "
    "묻습니다.";
const char* const kWrongShareCode =
    "공유 코드가 올바르지 않습니다. 이번 승인으로 열람 횟수 1회가 사용되었습니다. 보낸 사람에게 "
    "코드와 남은 횟수를 확인해 주세요.";
const char* const kShareUnconfirmed =
    "공유 완료 여부를 확인하지 못했습니다. 공유 내역을 확인한 뒤 다시 시도해 주세요.";
const char* const kSpentElsewhere = "이미 사용한 승인입니다. 새 QR로 다시 승인해 주세요.";
const char* const kOpenFailed =
    "보호파일을 읽거나 여는 데 실패했습니다. 파일이 그대로 있는지 확인해 주세요.";

struct StatusName {
  ApprovalStatus status;
  const char* text;
};
// The words are compared exactly, upper case included, so an entry has to match the service's
// spelling letter for letter.
constexpr StatusName kStatusNames[] = {
    {ApprovalStatus::starting, "STARTING"},
    {ApprovalStatus::waitingQr, "WAITING_QR"},
    {ApprovalStatus::pendingA1, "PENDING_A1"},
    {ApprovalStatus::verifyingPhone, "VERIFYING_PHONE"},
    {ApprovalStatus::approved, "APPROVED"},
    {ApprovalStatus::consumed, "CONSUMED"},
    {ApprovalStatus::denied, "DENIED"},
    {ApprovalStatus::expired, "EXPIRED"},
    {ApprovalStatus::cancelled, "CANCELLED"},
    {ApprovalStatus::failed, "FAILED"},
    {ApprovalStatus::startFailed, "START_FAILED"},
    {ApprovalStatus::unsupported, "UNSUPPORTED"},
};

// Never throws on the shape of the reply: a value that is no object, an absent key and a member
// that is no string all give an empty text, so callers have one case to test.
QString textMember(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// A number of seconds or milliseconds from the service, kept inside what an int64 holds.
std::int64_t boundedMs(double value) {
  // Converting a double outside the int64 range is undefined, so the clamp has to come before the
  // cast. The bound also lies just under 2 to the power 53, where whole milliseconds are still
  // exact in a double.
  return static_cast<std::int64_t>(std::clamp(value, -9.0e15, 9.0e15));
}

// Decides whether a failed poll is tried again on the next tick. False comes back solely for an
// ApiError with some other code, and pollOnce relies on that when it rethrows and catches nothing
// but ApiError.
bool isTransientPollError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    const QString code = e.code();
    return code == QLatin1String("NETWORK_ERROR") || code == QLatin1String("TIMEOUT") ||
           code == QLatin1String("SERVER_ERROR");
  } catch (...) {
    return true;
  }
}

}  // namespace

ApprovalStatus approvalStatusFromText(const QString& text) {
  for (const StatusName& name : kStatusNames) {
    if (text == QLatin1String(name.text)) return name.status;
  }
  // An unknown word is not an error here, but it ends the polling, since pollOnce keeps the timer
  // only for waitingQr and pendingA1.
  return ApprovalStatus::other;
}

// What the verification sees of the page. It lives in the completion's frame and reaches the
// state through a guarded pointer, so a page torn down during one of the verification's waits
// reads as no longer mounted instead of as freed memory.
class ApprovalPageContext final : public ApprovalContext {
 public:
  // The user id is taken once and kept, so the verification goes on seeing the account that began
  // the completion even if another one signs in during a wait.
  ApprovalPageContext(ApprovalPageState& state, QString userId)
      : m_state(&state), m_api(state.m_env.api), m_userId(std::move(userId)) {}

  QString sessionId() const override { return m_state ? m_state->sessionId() : QString(); }
  QString relyingNonce() const override { return m_state ? m_state->m_relyingNonce : QString(); }
  QString userId() const override { return m_userId; }
  QString fileId() const override {
    return m_state ? m_state->m_request.recordText("file_id") : QString();
  }
  QString actionType() const override {
    return m_state ? actionTypeText(m_state->m_action) : QString();
  }
  QString approvedSha256() const override {
    return m_state ? m_state->m_approvedSha256 : QString();
  }
  std::optional<ShareRequest> shareRequest() const override {
    return m_state ? m_state->m_request.share : std::nullopt;
  }
  bool isMounted() const override {
    // Stricter than the state's own mounted(): a page that is closing or disposed counts as gone
    // although its widget may still be shown. A newer start is not noticed here; that shows in
    // pageGeneration.
    return m_state && m_state->mounted() && !m_state->m_closing && !m_state->m_disposed;
  }
  std::uint64_t pageGeneration() const override { return m_state ? m_state->m_pageGeneration : 0; }
  ui::Navigator& dialogParent() override {
    ui::Navigator* navigator = m_state ? ui::Navigator::of(m_state->m_page) : nullptr;
    // Asked only while the page is mounted, which means it lies inside a navigator.
    if (navigator == nullptr) throw std::logic_error("approval page outside a navigator");
    return *navigator;
  }
  QCoro::Task<> cancelSession() override {
    // Unlike cancelApprovalSession, this waits for the service's answer and lets a failure reach
    // the verification.
    const QString id = sessionId();
    co_await postSessionCancel(m_api, id);
  }
  void showVerifyingPhone() override {
    if (!m_state) return;
    // Without a session a tick returns at once, and a start that follows has nothing to cancel.
    m_state->m_session.reset();
    m_state->m_deadlineMs.reset();
    m_state->setStatus(ApprovalStatus::verifyingPhone);
  }
  // The confirmed phone approves the same opening again: the code typed for it stays.
  QCoro::Task<> restartApproval() override {
    if (!m_state) co_return;
    // A start that goes through raises the page generation. The completion waiting on this restart
    // then finds itself outdated and leaves without touching the new session.
    co_await m_state->start(/*keepShareCode=*/true);
  }

 private:
  QPointer<ApprovalPageState> m_state;
  ApiClient& m_api;
  QString m_userId;
};

namespace {

// A session made for a state that went away meanwhile is cancelled at once: nobody else knows
// its id. Nothing of the state is touched here.
QCoro::Task<Json> createSessionFor(QPointer<QObject> owner, ApiClient& api, QString fileId,
                                   QString nonce, std::optional<ShareRequest> share) {
  Json reply =
      co_await createApprovalSession(api, std::move(fileId), std::move(nonce), std::move(share));
  // The guarded pointer turns null when the state is destroyed, so it has to be tested after the
  // wait and not before it.
  if (!owner) {
    cancelApprovalSession(api, textMember(reply, "session_id"));
    throw ObjectGone();
  }
  co_return reply;
}

}  // namespace

// m_action is worked out from m_request because the request parameter has been moved from by then.
// Members are initialised in the order of their declaration, so m_request must stay declared ahead
// of m_action.
ApprovalPageState::ApprovalPageState(ApprovalEnvironment environment, ApprovalRequest request,
                                     QWidget* page, AskShareCode askShareCode)
    : m_env(std::move(environment)),
      m_request(std::move(request)),
      m_action(approvalActionType(m_request)),
      m_page(page),
      m_askShareCode(std::move(askShareCode)),
      m_pollTimer(m_env.timers.makeTimer()) {}

// Cancels an unfinished session and wipes the typed code even if no one disposed of the state
// before. A second dispose does no further harm, as m_disposed ends it early.
ApprovalPageState::~ApprovalPageState() { dispose(); }

QString ApprovalPageState::sessionId() const {
  return m_session ? textMember(*m_session, "session_id") : QString();
}

bool ApprovalPageState::mounted() const { return ui::StillShown(m_page)(); }

bool ApprovalPageState::stillCurrent(std::uint64_t generation) const {
  // The test to make after a wait. start, closeApprovalPage and dispose raise the generation, so a
  // coroutine that began at 4 is outdated once a new start has made it 5, even though the same
  // page is still on screen.
  return mounted() && !m_closing && !m_disposed && m_pageGeneration == generation;
}

void ApprovalPageState::clearMessage() {
  m_message.reset();
  Q_EMIT changed();
}

void ApprovalPageState::setStatus(ApprovalStatus status) {
  // Signals even when the status stays the same. Whatever is shown along with it, above all
  // m_message, has to be set before this call so that listeners see both together.
  m_status = status;
  Q_EMIT changed();
}

void ApprovalPageState::stopPolling() { m_pollTimer->stop(); }

int ApprovalPageState::remainingSeconds() const {
  if (!m_deadlineMs) return 0;
  // Rounds up, so zero means the time is really over: 400 ms left shows 1, while 200 ms past the
  // deadline gives 0. A missing deadline also reads as 0.
  const double left = static_cast<double>(*m_deadlineMs - nowMs()) / 1000.0;
  return static_cast<int>(std::clamp(std::ceil(left), 0.0, double{kWindowSeconds}));
}

// A start asked for by the page forgets a code typed earlier, so a received file prompts for it
// again.
ui::ScreenTask<> ApprovalPageState::startApproval() { co_await start(/*keepShareCode=*/false); }

ui::ScreenTask<> ApprovalPageState::start(bool keepShareCode) {
  // The flag is set before the first wait, so a second call made while the prompt, the unlock or
  // the request is pending returns here without effect.
  if (m_starting || m_closing || m_disposed) co_return;
  m_starting = true;
  // Outdates the coroutines of the previous round before their session and message are cleared
  // below.
  const std::uint64_t generation = ++m_pageGeneration;
  stopPolling();
  // A consumed session is spent, so there is nothing left to cancel at the service.
  if (m_session && m_status != ApprovalStatus::consumed) {
    cancelApprovalSession(m_env.api, sessionId());
  }
  m_session.reset();
  m_deadlineMs.reset();
  m_message.reset();
  m_resultPath.reset();
  // A completion that was overtaken leaves without clearing this flag, so the new round has to do
  // it; otherwise the ticks would return early and the page could not be closed.
  m_processing = false;
  m_transientFailures = 0;
  setStatus(ApprovalStatus::starting);
  co_await runStart(generation, keepShareCode);
}

// Settles the hash that the verification compares as the approved one. It starts from the record's
// value and takes the container header's instead when a local path is known. For a share that path
// comes from the registry and not from the request. Trouble is thrown, and runStart turns it into
// a message.
void ApprovalPageState::readApprovedHash() {
  m_approvedSha256 = m_request.recordText("sha256");
  const std::string fileId = m_request.recordText("file_id").toStdString();
  std::string path = m_request.localPath.toStdString();
  if (m_action == ApprovalAction::shareGrant) {
    const LocalPaths paths = LocalPathRegistry(m_env.api).loadLocalPaths();
    const auto it = paths.find(fileId);
    path = it == paths.end() ? std::string() : it->second;
  }
  if (!path.empty()) {
    const ContainerHeader header = readContainerHeaderFile(path, /*acceptLegacy=*/true);
    // The file at the path may be a different one from the record's. Without this test the hash of
    // one file would be approved under the id of another.
    if (textMember(header, "file_id").toStdString() != fileId) throw FormatError(kFileIdDiffers);
    m_approvedSha256 = textMember(header, "sha256");
  }
  static const TextForm kHash(QStringLiteral("[a-fA-F0-9]{64}"));
  // Checked for both sources, so a record without a hash and without a local file stops here.
  // Either letter case is accepted, then one spelling is kept for later comparisons.
  if (!kHash.matches(m_approvedSha256)) throw FormatError(kHashMissing);
  m_approvedSha256 = m_approvedSha256.toLower();
  // The code wraps the file key only after the approval was consumed; one that cannot be used
  // must stop the start, before a session exists and an approval is spent on it.
  if (m_action == ApprovalAction::shareGrant && m_request.shareCode.size() < kMinShareCodeLength) {
    throw FormatError(kShareCodeInvalid);
  }
}

// Does the local checks and prompts first and creates the session last, so giving up early leaves
// nothing at the service. Every way out has to clear m_starting, because start refuses to run
// while it is set.
ui::ScreenTask<> ApprovalPageState::runStart(std::uint64_t generation, bool keepShareCode) {
  ApiClient& api = m_env.api;
  std::exception_ptr failure;
  try {
    if (m_env.flushPendingCommits) {
      // A lambda coroutine reads its captures from the function object, so a copy in this frame
      // has to live as long as the wait does.
      const std::function<QCoro::Task<>()> flush = m_env.flushPendingCommits;
      co_await flush();
    }
    readApprovedHash();
    // The prompt is skipped only when a restart asked to keep the code and there is one. In other
    // cases an older input is wiped before the new question.
    if (m_request.isReceivedFile() && !(keepShareCode && m_shareCodeInput)) {
      wipeShareCodeInput();
      const AskShareCode ask = m_askShareCode;
      QWidget* page = m_page;
      const std::optional<QString> code = co_await ask(page);
      if (!code) {
        // A dismissed prompt is the user's choice and no failure, so the page shows cancelled
        // without a message.
        m_starting = false;
        if (stillCurrent(generation)) setStatus(ApprovalStatus::cancelled);
        co_return;
      }
      m_shareCodeInput = code;
    }
    // Covers the flush and the prompt together. While m_starting is set no other start can run, so
    // an outdated generation means the page was closed or disposed of, and clearing the flag
    // cannot release a newer start.
    if (!stillCurrent(generation)) {
      m_starting = false;
      co_return;
    }
    // Made anew for each start, sent with the session and later offered to the verification
    // through the context, so the evidence can be tied to this round.
    m_relyingNonce = newRelyingNonce();
    m_confirmationCode.reset();

    const ShowWorkUnlock show = m_env.showWorkUnlock;
    QWidget* page = m_page;
    const bool unlocked = co_await ensureWorkUnlocked(page, api, show);
    if (!unlocked || !stillCurrent(generation)) {
      m_starting = false;
      // A refused gate leaves the page with its retry rather than a spinner without end.
      if (stillCurrent(generation)) setStatus(ApprovalStatus::cancelled);
      co_return;
    }

    const QString fileId = m_request.recordText("file_id");
    const QString nonce = m_relyingNonce;
    const std::optional<ShareRequest> share = m_request.share;
    const Json reply = co_await createSessionFor(this, api, fileId, nonce, share);
    const QString newId = textMember(reply, "session_id");
    // The session exists at the service but m_session does not hold it yet, so dispose could not
    // cancel it; it has to be done here.
    if (!stillCurrent(generation)) {
      cancelApprovalSession(api, newId);
      m_starting = false;
      co_return;
    }
    // The id goes into every later request path.
    if (!isIdentifier(newId)) {
      throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
    }
    // A share must come back as a share session. Otherwise the phone would be asked to approve
    // something else, so the session is cancelled before polling begins.
    if (m_action == ApprovalAction::shareGrant &&
        textMember(reply, "action_type") != QLatin1String(kShareGrant)) {
      cancelApprovalSession(api, newId);
      throw ApiError(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(kShareTypeDiffers));
    }
    // Has to come before the timer: a tick without a session does nothing, and one without a
    // deadline would end the session as expired.
    applySessionStatus(reply);
    m_pollTimer->start(std::chrono::seconds(1), [this] { pollApprovalSession(); });
    m_starting = false;
    Q_EMIT changed();
    co_return;
  } catch (...) {
    // C++ allows no co_await inside a handler, so the exception is kept and dealt with after the
    // block.
    failure = std::current_exception();
  }
  m_starting = false;
  // A failure of an outdated start is dropped, since its message would land on a page that has
  // moved on.
  if (!stillCurrent(generation)) co_return;
  co_await approvalStartFailed(failure);
}

// Turns the failure of a start into a status and a text. The service's and the format errors carry
// wording meant for the user; other exceptions are logged where they have a text and shown with a
// general sentence. Two service codes give unsupported instead of startFailed.
ui::ScreenTask<> ApprovalPageState::approvalStartFailed(std::exception_ptr error) {
  ApprovalStatus status = ApprovalStatus::startFailed;
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    if (e.code() == QLatin1String("FEATURE_DISABLED") ||
        e.code() == QLatin1String("SERVER_UPDATE_REQUIRED")) {
      status = ApprovalStatus::unsupported;
    }
    message = e.message();
  } catch (const FormatError& e) {
    message = QString::fromStdString(e.message());
  } catch (const FileSystemError&) {
    message = QString::fromUtf8(kFileUnreadable);
  } catch (const std::exception& e) {
    qCWarning(lcApproval) << "approval start failed:" << e.what();
    message = QString::fromUtf8(kStartFailed);
  } catch (...) {
    message = QString::fromUtf8(kStartFailed);
  }
  m_message = message;
  setStatus(status);
  // The failure is already on the page when the unlock opens. Unlocking does not start the
  // approval again; that is left to retry.
  if (isWorkLockedError(error)) {
    const ShowWorkUnlock show = m_env.showWorkUnlock;
    QWidget* page = m_page;
    co_await show(page, m_env.api);
  }
}

// Takes the first reply of a session and sets its deadline. Later polls do not come through here,
// so they cannot push the deadline back.
void ApprovalPageState::applySessionStatus(const Json& reply) {
  m_session = reply;
  const auto remaining = reply.find("remaining_seconds");
  if (remaining != reply.end() && remaining->is_number()) {
    // The relative figure is preferred because it does not depend on both clocks agreeing: 12.5
    // seconds become a deadline 12500 ms from now.
    const double seconds = std::clamp(remaining->get<double>(), 0.0, double{kWindowSeconds});
    m_deadlineMs = nowMs() + static_cast<std::int64_t>(seconds * 1000.0);
  } else {
    const auto expires = reply.find("expires_at");
    // The fallback is an absolute time in seconds, so 1700000000.5 becomes 1700000000500 ms. If it
    // is absent too the deadline is 0, which reads as already past.
    const double at = expires != reply.end() && expires->is_number() ? expires->get<double>() : 0;
    m_deadlineMs = boundedMs(at * 1000.0);
  }
  takeServiceStatus(reply);
}

void ApprovalPageState::takeServiceStatus(const Json& reply) {
  const ApprovalStatus status = approvalStatusFromText(textMember(reply, "status"));
  // This page consumes only in its own completion, never through the service's word: a session
  // the service calls consumed was spent elsewhere, and nothing was opened here.
  if (status == ApprovalStatus::consumed) {
    stopPolling();
    m_message = QString::fromUtf8(kSpentElsewhere);
    setStatus(ApprovalStatus::failed);
    return;
  }
  setStatus(status);
}

// Runs on each tick. The local deadline is looked at before m_pollBusy, so the countdown moves and
// the session expires on time even while a request hangs.
void ApprovalPageState::pollApprovalSession() {
  if (!mounted() || m_processing || m_closing || !m_session) return;
  Q_EMIT changed();  // the countdown moves
  if (remainingSeconds() == 0) {
    stopPolling();
    setStatus(ApprovalStatus::expired);
    cancelApprovalSession(m_env.api, sessionId());
    return;
  }
  if (m_pollBusy) return;
  // Set before the coroutine is launched and cleared on its ways out, so at most one request is
  // under way however slow the answers are.
  m_pollBusy = true;
  detach(pollOnce(), "approval poll");
}

ui::ScreenTask<> ApprovalPageState::pollOnce() {
  const std::uint64_t generation = m_pageGeneration;
  ApiClient& api = m_env.api;
  const QString id = sessionId();
  Json reply;
  std::exception_ptr error;
  try {
    reply = co_await getApprovalSession(api, id);
  } catch (...) {
    error = std::current_exception();
  }
  // Expiry does not raise the generation, so it is tested by name; without that a late reply would
  // bring an expired session back to life.
  if (!mounted() || m_closing || m_pageGeneration != generation ||
      m_status == ApprovalStatus::expired) {
    m_pollBusy = false;
    co_return;
  }
  if (!error && !(reply.contains("status") && reply.at("status").is_string())) {
    // Being no ApiError, this counts as a transient failure: a malformed reply is polled again
    // instead of ending the approval.
    error = std::make_exception_ptr(std::runtime_error("session reply without a status"));
  }
  if (error) {
    if (isTransientPollError(error)) {
      ++m_transientFailures;
      // The first two failures in a row pass silently and the third shows the notice. One good
      // reply sets the count back to zero.
      if (m_transientFailures >= kShownFailures) m_message = QString::fromUtf8(kDisconnected);
      Q_EMIT changed();
    } else {
      stopPolling();
      try {
        std::rethrow_exception(error);
      } catch (const ApiError& e) {
        m_message = e.message();
      }
      setStatus(ApprovalStatus::failed);
    }
    m_pollBusy = false;
    co_return;
  }

  // Read before the counter is cleared. The message is removed below only if it was the
  // disconnection notice.
  const bool wasDisconnected = m_transientFailures >= kShownFailures;
  m_transientFailures = 0;
  if (!m_session) m_session = Json::object();
  // Merged rather than replaced, so members that a poll reply leaves out, such as session_id,
  // survive from the first reply.
  for (const auto& [key, value] : reply.items()) (*m_session)[key] = value;
  if (wasDisconnected) m_message.reset();
  takeServiceStatus(reply);
  if (m_status == ApprovalStatus::approved) {
    co_await completeApprovedOpen();
  }
  // Reads the status after the completion has ended. If that completion restarted the approval,
  // the status may be waitingQr again, and the timer that now serves the new session must keep
  // running.
  if (m_status != ApprovalStatus::waitingQr && m_status != ApprovalStatus::pendingA1) {
    stopPolling();
  }
  m_pollBusy = false;
}

// Verifies first and consumes last, so evidence that is refused does not cost the approval.
// m_processing stays set meanwhile, which holds off ticks and keeps the page from being closed.
ui::ScreenTask<> ApprovalPageState::completeApprovedOpen() {
  if (!mounted() || m_processing || m_closing) co_return;
  ApiClient& api = m_env.api;
  m_processing = true;
  const std::uint64_t generation = m_pageGeneration;
  // Taken before the first wait, so the user, token and address belong to one moment. The branch
  // receives this copy even if the account changes during the verification.
  const ApprovalAccount account{api.currentUserId(), api.accessToken(), api.baseUrl(),
                                api.sessionTick()};
  stopPolling();
  Q_EMIT changed();
  const QString id = sessionId();
  std::exception_ptr failure;
  try {
    const Json reply = co_await getApprovalEvidence(api, id);
    if (!stillCurrent(generation)) co_return;
    const Json evidence = reply.contains("evidence") ? reply.at("evidence") : Json();
    ApprovalPageContext context(*this, account.userId);
    std::optional<QString> code;
    try {
      code = co_await verifyEvidenceOrPin(context, api, evidence);
    } catch (const ApprovalError&) {
      // Refused evidence ends the session at the service too. Other exceptions leave it alone and
      // go straight to completionFailed.
      cancelApprovalSession(api, id);
      throw;
    }
    if (!stillCurrent(generation)) co_return;
    if (!code) {
      // The phone was not confirmed into a new session (the account changed meanwhile): its
      // session is cancelled already, so the page says so and offers a new start.
      m_processing = false;
      wipeShareCodeInput();
      setStatus(ApprovalStatus::cancelled);
      co_return;
    }
    m_confirmationCode = code;
    const QString token = textMember(reply, "approval_token");
    co_await dispatch(id, token, account, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !stillCurrent(generation)) co_return;
  co_await completionFailed(failure);
}

ui::ScreenTask<> ApprovalPageState::dispatch(const QString& sessionId, QString approvalToken,
                                             ApprovalAccount account, std::uint64_t generation) {
  // The branch is found before the consume: an approval is never spent on an action this
  // build cannot complete.
  ApprovalBranch branch;
  switch (m_action) {
    case ApprovalAction::vaultUnlock:
      break;
    case ApprovalAction::shareGrant:
      branch = m_env.branches.shareGrant;
      if (!branch) throw std::runtime_error("no share branch");
      break;
    case ApprovalAction::fileDecrypt:
      branch = m_env.branches.fileDecrypt;
      if (!branch) throw std::runtime_error("no file branch");
      break;
  }
  // Without a token there is nothing to consume, so this ends as an invalid reply before a request
  // is sent.
  if (approvalToken.isEmpty()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  ApiClient& api = m_env.api;
  const QString id = sessionId;
  // From here the approval is spent and cannot be given back, so checks that need no reply belong
  // above this line.
  Json consumed = co_await consumeApproval(api, id, approvalToken);
  if (!stillCurrent(generation)) co_return;
  // The generation travels along so that the branch can test stillCurrent after its own waits.
  ApprovalHandOver handOver{std::move(consumed), std::move(account), generation};
  switch (m_action) {
    case ApprovalAction::vaultUnlock: {
      // The items member must be an array, but an empty one is accepted: a vault without entries
      // still opens.
      const auto items = handOver.consumeReply.find("items");
      if (items == handOver.consumeReply.end() || !items->is_array()) {
        throw FormatError(kVaultReplyInvalid);
      }
      // Comes before the page closes: dispose looks at the consumed status and would otherwise
      // send a cancel for a spent session.
      markConsumed();
      closeWithResult(QVariant::fromValue(handOver.consumeReply));
      co_return;
    }
    case ApprovalAction::shareGrant: {
      // The reference points into handOver, so these checks have to be finished before handOver is
      // moved into the branch.
      const Json& r = handOver.consumeReply;
      if (!r.contains("share_request") || !r.at("share_request").is_object() ||
          !r.contains("dek") || !r.at("dek").is_string()) {
        throw FormatError(kShareReplyInvalid);
      }
      co_await branch(*this, std::move(handOver));
      co_return;
    }
    case ApprovalAction::fileDecrypt:
      // Nothing is marked consumed here for a branch. It gets the state itself and has to report
      // the outcome through it.
      co_await branch(*this, std::move(handOver));
      co_return;
  }
}

ui::ScreenTask<> ApprovalPageState::completionFailed(std::exception_ptr error) {
  // After an unexplained failure a share may still have gone through, so its text sends the user
  // to the share history before another try.
  const QString generic =
      QString::fromUtf8(m_action == ApprovalAction::shareGrant ? kShareUnconfirmed : kOpenFailed);
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    message = e.message();
  } catch (const ApprovalError& e) {
    message = QString::fromStdString(e.message());
  } catch (const DecryptError&) {
    // The same decryption error has two meanings: a received file was locked with the share code,
    // any other with the protection passphrase.
    if (m_request.isReceivedFile()) {
      message = QString::fromUtf8(kWrongShareCode);
    } else {
      message = QString::fromUtf8(kWrongPassphrase);
      // The kept key did not fit. Unless it is forgotten, the next try would use it again without
      // asking.
      if (m_env.protectionKeys != nullptr) m_env.protectionKeys->forgetKey();
    }
  } catch (const FormatError& e) {
    message = QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    qCWarning(lcApproval) << "open failed:" << e.what();
    message = generic;
  } catch (...) {
    message = generic;
  }
  m_processing = false;
  // This opening is over; a retry asks for the code again.
  wipeShareCodeInput();
  m_message = message;
  setStatus(ApprovalStatus::failed);
  if (isWorkLockedError(error)) {
    const ShowWorkUnlock show = m_env.showWorkUnlock;
    QWidget* page = m_page;
    co_await show(page, m_env.api);
  }
}

void ApprovalPageState::retry() {
  // A set m_retryOpen takes the place of a whole new start; without it a fresh session is opened.
  if (m_retryOpen) {
    m_retryOpen();
    return;
  }
  detach(startApproval(), "approval start");
}

void ApprovalPageState::closeApprovalPage() {
  // Refused while a completion runs, so an approval being consumed is not left without its page.
  // The session is not cancelled here; dispose does that.
  if (m_closing || m_processing) return;
  m_closing = true;
  ++m_pageGeneration;
  stopPolling();
  closeWithResult({});
}

void ApprovalPageState::dispose() {
  // Stands before the early return, so a code is wiped even when the state was disposed of
  // already.
  wipeShareCodeInput();
  if (m_disposed) return;
  m_disposed = true;
  ++m_pageGeneration;
  stopPolling();
  if (m_session && m_status != ApprovalStatus::consumed) {
    cancelApprovalSession(m_env.api, sessionId());
  }
}

void ApprovalPageState::setResultPath(std::optional<QString> path) {
  m_resultPath = std::move(path);
  Q_EMIT changed();
}

// Ends the processing first so that the page can be closed again. The status then tells start and
// dispose to leave the session alone.
void ApprovalPageState::markConsumed() {
  m_processing = false;
  wipeShareCodeInput();
  setStatus(ApprovalStatus::consumed);
}

void ApprovalPageState::wipeShareCodeInput() {
  // A copy still shared elsewhere (a branch's argument) is only let go; its last holder frees it.
  if (m_shareCodeInput && !m_shareCodeInput->isEmpty() && m_shareCodeInput->isDetached()) {
    secureWipe(m_shareCodeInput->data(),
               static_cast<std::size_t>(m_shareCodeInput->size()) * sizeof(QChar));
  }
  m_shareCodeInput.reset();
}

void ApprovalPageState::showHandingOver() {
  // While this is set, ticks do nothing and the page cannot be closed, until markConsumed or
  // markFailed clears it.
  m_processing = true;
  m_message.reset();
  setStatus(ApprovalStatus::approved);
}

void ApprovalPageState::markFailed(QString message) {
  m_processing = false;
  wipeShareCodeInput();
  m_message = std::move(message);
  setStatus(ApprovalStatus::failed);
}

// Takes charge of the next page: it is pushed, or deleted when there is no navigator to show it.
// The navigator is looked up before the pop, while the old page still lies inside it.
void ApprovalPageState::replaceWith(QWidget* next) {
  ui::Navigator* navigator = ui::Navigator::of(m_page);
  if (navigator == nullptr) {
    delete next;
    return;
  }
  navigator->pop(m_page);
  navigator->push(next);
}

void ApprovalPageState::closeWithResult(QVariant result) {
  if (ui::Navigator* navigator = ui::Navigator::of(m_page)) {
    navigator->pop(m_page, std::move(result));
  }
}

}  // namespace qela::app
