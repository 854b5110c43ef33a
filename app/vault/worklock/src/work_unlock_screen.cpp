/*
 * Runs the page that lifts the work lock, by approval on a phone or by a QR code sent by mail, and
 * gives its opener a bool. showWorkUnlockScreen pushes the page, then calls begin(), which fetches
 * the policy; a lock that is already open closes the page at once. Calls started by a button go
 * through runBusy, which lets one run at a time, while a one-second timer redraws the countdowns
 * and polls the phone request. Each handler changes members and then render() rebuilds the whole
 * page from them. Every route to success ends in announceUnlock, which pops the page with true.
 */
#include "qela/app/worklock/work_unlock_screen.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/service_numbers.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/progress_circle.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/ui/tone.h"
#include "qela/app/worklock/qr_image.h"
#include "screen_parts.h"

namespace qela::app {
namespace {

// The text for failures that carry no message meant for the user; setError falls back to it.
const QString kConnection = QStringLiteral("연결을 확인하고 다시 시도해 주세요.");
// Thrown inside a FormatError by verifyImage, so setError shows this text and not the connection
// one.
constexpr std::string_view kStillLocked = "아직 잠겨 있어요. 다시 시도해 주세요.";

using work_lock_parts::button;
using work_lock_parts::label;
using work_lock_parts::Look;

// The app's turning circle where the screen waits for the service.
QWidget* busyCircle() {
  auto* circle = new ui::ProgressCircle(28);
  circle->setObjectName(QStringLiteral("busy"));
  return circle;
}

// Whole seconds left, rounded down and held between 0 and `bound`. With bound 60, 59,999 ms ahead
// gives 59, 90,000 ms gives 60, and a time already past gives 0, so no countdown shows a negative
// number.
int secondsUntil(qint64 atMs, qint64 nowMs, int bound) {
  const qint64 s = (atMs - nowMs) / 1000;
  return static_cast<int>(std::clamp<qint64>(s, 0, bound));
}

// A reply member out of its form; shown as the connection text, as a member of the wrong type.
class MalformedReply final : public AppError {
 public:
  // `what` names the bad member for whoever reads the exception; setError does not show it.
  explicit MalformedReply(std::string what) : AppError("INVALID_RESPONSE", std::move(what)) {}
};

// A number of seconds from the service, held to a day before it becomes a time.
std::optional<qint64> secondsOf(const Json& o, const char* key) {
  // A missing member is not an error here. The callers decide: startPhoneRequest rejects the
  // reply, requestMail falls back to 60 seconds.
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return wholeNumberWithin(*it, 0, kMaxServiceWaitSeconds);
}

// Throws when the member is missing or is not a string. An empty string passes, so a caller that
// needs more must check it, as startPhoneRequest does for the id.
QString requiredText(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) {
    throw MalformedReply(std::string("the work-unlock reply has no text ") + key);
  }
  return QString::fromStdString(it->get<std::string>());
}

// The heading's mark: a padlock with a clock over its corner.
class LockClockIcon final : public QWidget {
 public:
  LockClockIcon() {
    setObjectName(QStringLiteral("headingIcon"));
    setFixedSize(56, 56);
  }

 protected:
  // Paints from back to front on a fixed 56 by 56 field: tile, padlock, then clock. The order
  // matters, since the clock's ring has to cover part of the lock's body.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x6B, 0x4D, 0x00);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xF0, 0xC2));
    p.drawRoundedRect(QRectF(0, 0, 56, 56), 16, 16);
    // The padlock: its shackle, then its body.
    p.setPen(QPen(ink, 3.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the circle.
    // It ends at y = 20 (11 plus half of 18), where the two straight legs take over and run to 25,
    // one unit inside the body that starts at 24.
    p.drawArc(QRectF(16, 11, 17, 18), 0, 180 * 16);
    p.drawLine(QPointF(16, 20), QPointF(16, 25));
    p.drawLine(QPointF(33, 20), QPointF(33, 25));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(12, 24, 25, 19), 4, 4);
    // The clock, ringed in the background colour so it stands off the lock.
    const QPointF centre(38, 38);
    p.setBrush(QColor(0xFF, 0xF0, 0xC2));
    p.drawEllipse(centre, 12, 12);
    p.setBrush(Qt::white);
    p.setPen(QPen(ink, 2.4));
    p.drawEllipse(centre, 9, 9);
    p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
    // The hands point straight up and to the right, which reads as three o'clock.
    p.drawLine(centre, centre + QPointF(0, -5.5));
    p.drawLine(centre, centre + QPointF(4, 0));
  }
};

}  // namespace

// m_layout is built on m_content, so the class must declare m_content before it: members are
// initialised in declaration order. The constructor only draws the waiting state; no call goes out
// until begin().
WorkUnlockScreen::WorkUnlockScreen(ApiClient& api, ui::TimerSource& timers, ui::FilePicker& files,
                                   QWidget* parent)
    : AppBarPage(QStringLiteral("작업 잠금 풀기"), parent),
      m_api(api),
      m_files(files),
      m_timer(timers.makeTimer()),
      m_content(new QWidget),
      m_layout(new QVBoxLayout(m_content)) {
  // The column stops growing at 480 pixels, and the equal stretches on both sides keep it in the
  // middle of a wider window.
  m_content->setMaximumWidth(480);
  m_layout->setContentsMargins(16, 16, 16, 32);
  m_layout->setSpacing(10);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  centre->addStretch();
  centre->addWidget(m_content);
  centre->addStretch();
  setBody(body);
  m_timer->start(std::chrono::seconds(1), [this] { tick(); });
  render();
}

// The timer's callback holds a bare `this`, so it must not fire once the screen is going away.
WorkUnlockScreen::~WorkUnlockScreen() { m_timer->stop(); }

// Call this after the page has been pushed: if the lock is already open, announceUnlock needs to
// find the navigator around this widget in order to close it.
void WorkUnlockScreen::begin() { detach(startScreen(), "work unlock start"); }

// False until a policy has arrived, so nothing asks for a phone approval or polls for one before
// then.
bool WorkUnlockScreen::phonePathActive() const {
  return !m_useMailInstead && m_policy && m_policy->offersPhone();
}

// Shown as at most 120, even if the service grants longer. Reaching 0 changes only the number on
// the page; the request ends when a poll says so.
int WorkUnlockScreen::phoneCountdown() const {
  return secondsUntil(m_phoneExpiresAtMs, nowMs(), 120);
}

// Also decides when the mail button can be pressed again. With a wait of 90 seconds it stays at 60
// for the first 30 and then counts down, so the cap never shortens the real wait.
int WorkUnlockScreen::mailCountdown() const {
  return m_resendAllowedAtMs ? secondsUntil(*m_resendAllowedAtMs, nowMs(), 60) : 0;
}

// A client without a device id sends an explicit null, so the member is present in each body built
// here.
Json WorkUnlockScreen::deviceBody() const {
  const auto id = m_api.currentDeviceId();
  return Json{{"device_id", id ? Json(id->toStdString()) : Json(nullptr)}};
}

// Turns a caught exception into the page's error text and redraws. ApiError and FormatError carry
// text for the user; anything else, a MalformedReply included, becomes kConnection.
void WorkUnlockScreen::setError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    m_errorText = e.message();
  } catch (const FormatError& e) {
    m_errorText = QString::fromStdString(e.message());
  } catch (...) {
    m_errorText = kConnection;
  }
  render();
}

ui::ScreenTask<> WorkUnlockScreen::startScreen() {
  WorkLockPolicy policy;
  try {
    policy = co_await fetchWorkLockPolicy(m_api);
  } catch (...) {
    // m_policy is left as it was. On the first fetch that means empty, and render() then offers
    // the retry button in place of the circle.
    setError(std::current_exception());
    co_return;
  }
  // Must be stored before phonePathActive() is asked below, since that reads the member and not
  // the local.
  m_policy = policy;
  m_errorText.clear();
  if (!policy.isClosed()) {
    announceUnlock(policy);
    co_return;
  }
  render();
  if (phonePathActive()) startPhoneRequest();
}

// Runs one action with the circle showing and its errors put on the page. A call made while
// another is running is dropped, not queued. The flag is set before the first suspension, so two
// quick clicks cannot both get through.
ui::ScreenTask<> WorkUnlockScreen::runBusy(Action action) {
  if (m_busy) co_return;
  m_busy = true;
  m_errorText.clear();
  render();
  try {
    // A coroutine lambda reads its captures through the closure object. `action` is a by-value
    // parameter, so this frame keeps that object alive until the await is over.
    co_await action(*this);
  } catch (...) {
    setError(std::current_exception());
  }
  m_busy = false;
  // setError has drawn the page with m_busy still true; this second pass removes the circle and
  // lets the mail button be enabled again.
  render();
}

// Asks for a new approval request and stores its QR text, id and end time. From then on tick()
// does the polling.
void WorkUnlockScreen::startPhoneRequest() {
  detach(runBusy([](WorkUnlockScreen& self) -> ui::ScreenTask<> {
           RequestOptions options;
           options.body = self.deviceBody();
           const Json reply = co_await self.m_api.requestJson(
               QStringLiteral("POST"), QStringLiteral("/v1/work-unlock/phone/start"), options);
           const QString payload = requiredText(reply, "qr_payload");
           // The id goes into every poll's path: one of the service's identifiers or none.
           const QString requestId = requiredText(reply, "request_id");
           if (!isIdentifier(requestId)) {
             throw MalformedReply("the work-unlock request id is not an identifier");
           }
           const std::optional<qint64> expiresIn = secondsOf(reply, "expires_in");
           if (!expiresIn) throw MalformedReply("the work-unlock reply has no expires_in");
           // Members change only after the whole reply has been checked, so a malformed one cannot
           // leave a QR on the page with no id to poll for.
           self.m_qrPayload = payload;
           self.m_requestId = requestId;
           // Counted from the reply's arrival on this device's clock: expires_in 120 puts the end
           // 120,000 ms from now.
           self.m_phoneExpiresAtMs = self.nowMs() + *expiresIn * 1000;
         }),
         "phone unlock request");
}

// Redraws each second for the countdowns, then polls if a phone request is open. m_polling keeps a
// slow poll from overlapping the next one, and m_busy holds polls back while another action runs.
void WorkUnlockScreen::tick() {
  render();
  if (phonePathActive() && !m_requestId.isEmpty() && !m_polling && !m_busy) {
    detach(poll(), "phone unlock poll");
  }
}

ui::ScreenTask<> WorkUnlockScreen::poll() {
  m_polling = true;
  // The member can be cleared or replaced while the call is out, so the id this poll asked about
  // is kept for comparison.
  const QString requestId = m_requestId;
  try {
    RequestOptions options;
    options.query[QStringLiteral("device_id")] = m_api.currentDeviceId().value_or(QString());
    const QString path = QStringLiteral("/v1/work-unlock/phone/") +
                         QString::fromUtf8(QUrl::toPercentEncoding(requestId));
    const Json reply = co_await m_api.requestJson(QStringLiteral("GET"), path, options);
    // Cleared before the early returns below; otherwise one stale or pending answer would stop all
    // later polls.
    m_polling = false;
    // An answer for a request the user has since left, for instance through useMail(), is dropped
    // without touching the page.
    if (m_requestId != requestId || !phonePathActive()) co_return;
    const auto status = reply.find("status");
    const QString s = status != reply.end() && status->is_string()
                          ? QString::fromStdString(status->get<std::string>())
                          : QString();
    // The id stays set, so the next tick asks again.
    if (s == QStringLiteral("PENDING")) co_return;
    // Any other status is final. Clearing the id stops the polling and makes render() offer a new
    // QR.
    m_requestId.clear();
    if (s == QStringLiteral("APPROVED")) {
      // A reply without `work` is parsed as an empty object, as at() would throw on the missing
      // key.
      const WorkLockPolicy policy =
          WorkLockPolicy::fromJson(reply.contains("work") ? reply.at("work") : Json::object());
      // Approved, but the window had already closed by the time of this answer, so the user has to
      // start over.
      if (policy.isClosed()) {
        m_qrPayload.clear();
        m_errorText = QStringLiteral("풀린 시간이 지났어요. 다시 만들어 주세요.");
        render();
      } else {
        announceUnlock(policy);
      }
      co_return;
    }
    m_qrPayload.clear();
    // A missing, non-string or unknown status lands here too and is shown as a request that has
    // ended.
    m_errorText = s == QStringLiteral("DENIED")
                      ? QStringLiteral("휴대폰에서 거절했어요.")
                      : QStringLiteral("요청이 끝났어요. 다시 만들어 주세요.");
    render();
  } catch (...) {
    m_polling = false;
    // m_requestId is kept when the call itself fails, so the next tick tries the same request
    // again.
    setError(std::current_exception());
  }
}

void WorkUnlockScreen::requestMail() {
  detach(runBusy([](WorkUnlockScreen& self) -> ui::ScreenTask<> {
           RequestOptions options;
           options.body = self.deviceBody();
           options.timeout = std::chrono::seconds(20);
           Json reply;
           try {
             reply = co_await self.m_api.requestJson(
                 QStringLiteral("POST"), QStringLiteral("/v1/work-unlock/email"), options);
           } catch (const ApiError& e) {
             // A refusal for asking too early still says how long to wait. The countdown takes
             // that over, with 60 seconds as the default, and the rethrow lets runBusy show the
             // message.
             if (e.code() == QStringLiteral("CODE_TOO_SOON")) {
               self.m_resendAllowedAtMs = self.nowMs() + e.retryAfter().value_or(60) * 1000;
             }
             throw;
           }
           const auto email = reply.find("email");
           const QString address = email != reply.end() && email->is_string()
                                       ? QString::fromStdString(email->get<std::string>()).trimmed()
                                       : QString();
           self.m_mailSent = true;
           // A missing or blank address is stored as none, and render() then uses its general
           // wording.
           self.m_mailSentTo = address.isEmpty() ? std::nullopt : std::optional<QString>(address);
           self.m_resendAllowedAtMs =
               self.nowMs() + secondsOf(reply, "resend_after").value_or(60) * 1000;
         }),
         "mail unlock request");
}

void WorkUnlockScreen::chooseImage() { detach(verifyImage(), "unlock image"); }

ui::ScreenTask<> WorkUnlockScreen::verifyImage() {
  const QStringList images = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                              QStringLiteral("bmp"), QStringLiteral("gif"), QStringLiteral("webp")};
  const QString title = QStringLiteral("QR 이미지 선택");
  // Picking and decoding happen before runBusy, so an open file dialog does not hold m_busy.
  // Cancelling changes nothing.
  const auto picked = co_await m_files.pickFile(this, title, images, ui::userHomeFolder());
  if (!picked) co_return;
  QString payload;
  try {
    // The image is read on this device and only the text decoded from it is sent.
    payload = decodeQrImage(readQrImageFile(picked->path));
  } catch (...) {
    setError(std::current_exception());
    co_return;
  }
  // Named, not a temporary of the co_await: GCC 12 destroys such a temporary twice.
  Action verify = [payload](WorkUnlockScreen& self) -> ui::ScreenTask<> {
    RequestOptions options;
    Json body = self.deviceBody();
    body["payload"] = payload.toStdString();
    options.body = body;
    const Json reply = co_await self.m_api.requestJson(
        QStringLiteral("POST"), QStringLiteral("/v1/work-unlock/verify"), options);
    const WorkLockPolicy policy = WorkLockPolicy::fromJson(reply);
    // A successful reply may still describe a closed lock. Throwing keeps the page open and sends
    // the text through runBusy's error path.
    if (policy.isClosed()) throw FormatError(std::string(kStillLocked));
    self.announceUnlock(policy);
  };
  co_await runBusy(std::move(verify));
}

// Clearing the id stops the polling and makes the answer of a poll already out count as stale. No
// cancel goes to the service.
void WorkUnlockScreen::useMail() {
  m_useMailInstead = true;
  m_requestId.clear();
  m_qrPayload.clear();
  m_errorText.clear();
  render();
}

// Starts a fresh request, since useMail() threw the earlier QR and id away.
void WorkUnlockScreen::usePhone() {
  m_useMailInstead = false;
  m_errorText.clear();
  render();
  startPhoneRequest();
}

// Shared by the first fetch, the phone poll and the image check. Outside a navigator it does
// nothing, neither message nor close.
void WorkUnlockScreen::announceUnlock(const WorkLockPolicy& policy) {
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) return;
  const QString minutes = QString::number(policy.minutes);
  navigator->showSnackBar(minutes +
                              QStringLiteral("분 동안 보호 작업이 풀렸어요. 작업할 때마다 다시 ") +
                              minutes + QStringLiteral("분으로 늘어나요."),
                          std::chrono::seconds(4));
  // The value that showWorkUnlockScreen is waiting for.
  navigator->pop(this, true);
}

// Discards every widget and builds the page again from the members, so it can be called after any
// change. Nothing may be kept in a widget between calls, because the timer replaces them each
// second.
void WorkUnlockScreen::render() {
  while (QLayoutItem* item = m_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the screen at once (a button may be running its own click), deleted later.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() hands over the layout item, which is separate from the widget it held and must be
    // freed here. Stretches are items with no widget.
    delete item;
  }
  m_layout->addWidget(new LockClockIcon, 0, Qt::AlignHCenter);
  auto* heading =
      label(QStringLiteral("파일 보호·열기·공유가 잠겨 있어요"), QStringLiteral("heading"));
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  heading->setFont(bold);
  heading->setAlignment(Qt::AlignHCenter);
  m_layout->addWidget(heading);
  if (!m_errorText.isEmpty()) {
    auto* error = label(m_errorText, QStringLiteral("error"));
    error->setStyleSheet(QStringLiteral("color: #c62828;"));
    m_layout->addWidget(error);
  }
  // No policy yet: either the fetch is still out, or it failed and a retry is offered. Neither
  // path's controls make sense before the policy is known.
  if (!m_policy) {
    if (m_errorText.isEmpty()) {
      m_layout->addWidget(busyCircle(), 0, Qt::AlignHCenter);
    } else {
      m_layout->addWidget(button(QStringLiteral("다시 확인"), QStringLiteral("retry"), Look::filled,
                                 [this] { detach(startScreen(), "work unlock start"); }));
    }
    m_layout->addStretch();
    return;
  }
  if (phonePathActive()) {
    m_layout->addWidget(
        label(QStringLiteral("등록된 휴대폰의 QELA에서 [QR 스캔]으로 아래 QR을 찍고 "
                             "[풀기]를 눌러 주세요."),
              QStringLiteral("phoneSteps")));
    if (!m_qrPayload.isEmpty()) {
      auto* qr = new ui::QrWidget(m_qrPayload, 240, 16, ui::QrErrorCorrection::medium);
      qr->setObjectName(QStringLiteral("qr"));
      qr->setFixedSize(240, 240);
      m_layout->addWidget(qr, 0, Qt::AlignHCenter);
      m_layout->addWidget(label(
          QStringLiteral("남은 시간 ") + QString::number(phoneCountdown()) + QStringLiteral("초"),
          QStringLiteral("phoneCountdown")));
    }
    // Shown after a refusal, an ended request or a failed start. It is also there while a start is
    // running, when runBusy ignores the click.
    if (m_requestId.isEmpty()) {
      m_layout->addWidget(button(QStringLiteral("QR 다시 만들기"), QStringLiteral("newQr"),
                                 Look::filled, [this] { startPhoneRequest(); }));
    }
    m_layout->addWidget(button(QStringLiteral("대신 메일 QR로 풀기"), QStringLiteral("useMail"),
                               Look::text, [this] { useMail(); }));
  } else {
    m_layout->addWidget(label(
        QStringLiteral("① 가입 이메일로 QR 받기\n② 메일의 QR 이미지를 저장하거나 캡처하기\n③ [QR "
                       "이미지 선택]에서 저장한 이미지 고르기\n\n확인되면 작업 잠금이 ") +
            QString::number(m_policy->minutes) + QStringLiteral("분 동안 풀립니다."),
        QStringLiteral("mailSteps")));
    if (m_mailSent) {
      // A reply that names no address still went to the account's own one.
      const QString to =
          m_mailSentTo ? *m_mailSentTo + QStringLiteral(" 로") : QStringLiteral("가입 이메일로");
      m_layout->addWidget(
          label(to + QStringLiteral(" 보냈어요. QR은 10분 안에 이 기기에서 한 번만 쓸 수 있어요."),
                QStringLiteral("mailSent")));
    }
    const int wait = mailCountdown();
    // The wait takes precedence: with 42 seconds left the button shows the countdown whether or
    // not a mail has gone out.
    const QString text = wait > 0 ? QString::number(wait) + QStringLiteral("초 후 다시 받기")
                         : m_mailSent ? QStringLiteral("QR 다시 받기")
                                      : QStringLiteral("가입 메일로 QR 받기");
    auto* mail = button(text, QStringLiteral("mail"), Look::filled, [this] { requestMail(); });
    mail->setEnabled(!m_busy && wait == 0);
    m_layout->addWidget(mail);
    m_layout->addWidget(button(ui::iconGlyph(ui::Icon::image) + QStringLiteral("  QR 이미지 선택"),
                               QStringLiteral("image"), Look::outlined, [this] { chooseImage(); }));
    // The way back to the phone exists only if the policy offers it; otherwise mail is the only
    // path.
    if (m_policy->offersPhone()) {
      m_layout->addWidget(button(QStringLiteral("휴대폰 승인으로 풀기"), QStringLiteral("usePhone"),
                                 Look::text, [this] { usePhone(); }));
    }
  }
  if (m_busy) {
    m_layout->addWidget(busyCircle(), 0, Qt::AlignHCenter);
  }
  m_layout->addStretch();
}

// Resolves to true only when the page was popped with a true value. Without a navigator around
// `caller` it gives false and shows nothing. The references are held across the wait, so what they
// refer to must outlive the page.
QCoro::Task<bool> showWorkUnlockScreen(QWidget* caller, ApiClient& api, ui::TimerSource& timers,
                                       ui::FilePicker& files) {
  ui::Navigator* navigator = ui::Navigator::of(caller);
  if (navigator == nullptr) co_return false;
  auto* screen = new WorkUnlockScreen(api, timers, files);
  auto result = navigator->pushForResult(screen);
  // Only after the push, as begin() may lead to a pop of this same page.
  screen->begin();
  const QVariant value = co_await std::move(result);
  // A page closed without a value yields an invalid QVariant, which counts as not unlocked.
  co_return value.isValid() && value.toBool();
}

}  // namespace qela::app
