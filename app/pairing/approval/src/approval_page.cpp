/*
 * Builds the approval page's widgets from the state object and runs the page as an awaitable call.
 * showApprovalPage pushes the page and then calls begin, which starts the approval; from there
 * each changed signal of the state makes render throw away the content column and build it anew
 * from the state's current values. statusView picks the main panel: ended sessions go through
 * outcomeOf and outcomeView, the rest through its own switch. The buttons call operations of the
 * state and alter no widget themselves, so the screen follows from the state and the window
 * height. m_renderedQrSide links render with resizeEvent, which redraws when the QR code's size no
 * longer fits the window.
 */
#include "qela/app/approval/approval_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "qela/app/approval/approval_widgets.h"
#include "qela/app/approval/share_code_dialog.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"

namespace qela::app {
namespace {

constexpr int kTallWindow = 600;

// Plain text format keeps markup in a file name or a reply from being interpreted. The label has
// no parent yet; the layout it is added to gives it one. A name is set where the widget has to be
// found later.
QLabel* paragraph(const QString& text, const QString& name = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

// Changes the label in place and returns it, so the call can wrap paragraph inside an addWidget.
// The scale multiplies the current point size: 1.2 turns 10 pt into 12 pt.
QLabel* bold(QLabel* label, double scale = 1.0) {
  QFont font = label->font();
  font.setBold(true);
  if (scale != 1.0) font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  return label;
}

// Given to the state as its way to ask for the share code, so the state needs no knowledge of
// dialogs. A page outside a navigator answers none, which the state cannot tell from a cancelled
// prompt. The page pointer is used before the wait and not after it, so the dialog may outlast the
// page without this function touching it.
QCoro::Task<std::optional<QString>> askShareCodeOver(QWidget* page) {
  ui::Navigator* navigator = ui::Navigator::of(page);
  if (navigator == nullptr) co_return std::nullopt;
  co_return co_await ShareCodeDialog::ask(*navigator);
}

// What the page says of its action: its title, the label of the last step and the line shown
// once the phone approved.
struct ActionTexts {
  QString title;
  QString lastStep;
  QString approved;
};

// The title is read once, in the constructor, while the other two texts are looked up again at
// each render. The switch has no default, so a compiler can warn when an action is added without
// texts; the return after it covers values outside the enum.
ActionTexts textsOf(ApprovalAction action) {
  switch (action) {
    case ApprovalAction::shareGrant:
      return {QStringLiteral("공유 승인"), QStringLiteral("공유 완료"),
              QStringLiteral("승인 완료 · 공유를 설정하고 있습니다")};
    case ApprovalAction::vaultUnlock:
      return {QStringLiteral("보관함 열기 승인"), QStringLiteral("보관함 열기"),
              QStringLiteral("승인 완료 · 보관함을 여는 중입니다")};
    case ApprovalAction::fileDecrypt:
      return {QStringLiteral("파일 열기 승인"), QStringLiteral("파일 열기"),
              QStringLiteral("승인 완료 · 파일을 여는 중입니다")};
  }
  return {};
}

// Yields an empty string when there is no session, when the key is absent or when its value is not
// a string, so a malformed reply cannot throw from inside a render.
QString sessionText(const std::optional<Json>& session, const char* key) {
  if (!session) return {};
  const auto it = session->find(key);
  return it != session->end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

// The title, the line under it and whether "다시 시도" or "새 QR" is offered, for the statuses
// in which the session has ended; none while it runs.
struct Outcome {
  QString title;
  QString line;
  bool offersRetry = true;
};

// An empty result tells statusView to build the panel itself. That includes consumed, which has
// its own success view. A new status must be placed here and in the switches of outcomeView,
// approvalStepIndex and statusView, since each of them lists the statuses by name.
std::optional<Outcome> outcomeOf(const ApprovalPageState& s) {
  const bool share = s.action() == ApprovalAction::shareGrant;
  const QString checkAndRetry = QStringLiteral("위 내용을 확인한 뒤 다시 시도해 주세요.");
  switch (s.status()) {
    case ApprovalStatus::denied:
      return Outcome{QStringLiteral("휴대폰에서 승인을 거부했습니다"),
                     QStringLiteral("본인이 요청한 것이 맞다면 다시 시도해 주세요.")};
    case ApprovalStatus::startFailed:
      return Outcome{share ? QStringLiteral("공유할 수 없습니다")
                           : QStringLiteral("인증을 시작하지 못했습니다"),
                     checkAndRetry};
    // The one outcome without a retry: a new start would meet the same server setup, so the user
    // is left with the close button.
    case ApprovalStatus::unsupported:
      return Outcome{share ? QStringLiteral("공유 설정이 필요합니다")
                           : QStringLiteral("서버 업데이트가 필요합니다"),
                     QStringLiteral("관리자가 서버 설정을 완료한 뒤 다시 이용해 주세요."), false};
    case ApprovalStatus::cancelled:
      return Outcome{QStringLiteral("인증이 취소되었습니다"),
                     QStringLiteral("다시 시도하면 새 인증을 시작합니다.")};
    case ApprovalStatus::failed:
      return Outcome{share ? QStringLiteral("공유를 완료하지 못했습니다")
                     : s.action() == ApprovalAction::vaultUnlock
                         ? QStringLiteral("보관함을 열지 못했습니다")
                         : QStringLiteral("파일을 열지 못했습니다"),
                     checkAndRetry};
    case ApprovalStatus::expired:
    // An unknown service status borrows the text of an expiry, but its button reads "다시 시도",
    // because outcomeView keeps "새 QR" for expired alone.
    case ApprovalStatus::other:
      return Outcome{QStringLiteral("30초가 지났습니다"),
                     QStringLiteral("다시 시도하면 새 QR과 새 인증이 만들어집니다.")};
    case ApprovalStatus::starting:
    case ApprovalStatus::waitingQr:
    case ApprovalStatus::pendingA1:
    case ApprovalStatus::verifyingPhone:
    case ApprovalStatus::approved:
    case ApprovalStatus::consumed:
      return std::nullopt;
  }
  return std::nullopt;
}

// A view with a column of parts, top to bottom.
struct Column {
  // Declaration order matters: the layout is constructed with view as its parent, so view has to
  // be initialised first. Column owns neither of them; whoever takes view must put it under a
  // parent, or it leaks.
  QWidget* view = new QWidget;
  QVBoxLayout* layout = new QVBoxLayout(view);
  Column() {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
  }
};

QWidget* busyIndicator() {
  auto* progress = new QProgressBar;
  progress->setObjectName(QStringLiteral("approvalProgress"));
  // A minimum and maximum of 0 put the bar into Qt's busy mode, which shows activity without a
  // percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedHeight(6);
  return progress;
}

// The view of an ended session: icon, title, line, "닫기" and the retry where there is one.
QWidget* outcomeView(ApprovalPageState& state, const Outcome& outcome) {
  const ApprovalStatus status = state.status();
  ui::Icon icon = ui::Icon::information;
  ui::QelaTone tone = ui::QelaTone::neutral;
  switch (status) {
    case ApprovalStatus::denied:
    case ApprovalStatus::failed:
      icon = ui::Icon::error;
      tone = ui::QelaTone::danger;
      break;
    case ApprovalStatus::startFailed:
    case ApprovalStatus::unsupported:
      icon = ui::Icon::warning;
      tone = ui::QelaTone::warning;
      break;
    case ApprovalStatus::expired:
    case ApprovalStatus::other:
      icon = ui::Icon::history;
      break;
    // A cancelled session keeps the neutral information look set above. The running statuses are
    // listed to keep the switch complete; statusView does not come here with them.
    case ApprovalStatus::cancelled:
    case ApprovalStatus::starting:
    case ApprovalStatus::waitingQr:
    case ApprovalStatus::pendingA1:
    case ApprovalStatus::verifyingPhone:
    case ApprovalStatus::approved:
    case ApprovalStatus::consumed:
      break;
  }
  Column c;
  QWidget* view = c.view;
  QVBoxLayout* column = c.layout;
  column->addWidget(new ui::ToneBadge(icon, tone, 48), 0, Qt::AlignHCenter);
  column->addWidget(bold(paragraph(outcome.title, QStringLiteral("outcomeTitle")), 1.2));
  column->addWidget(paragraph(outcome.line, QStringLiteral("outcomeLine")));
  auto* buttons = new QWidget(view);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 8, 0, 0);
  row->addStretch(1);
  QPushButton* dismiss = ui::cardButton(QStringLiteral("닫기"), false, buttons);
  dismiss->setObjectName(QStringLiteral("approvalDismiss"));
  // The state is the context object of both button connections, so they end with the state that
  // their lambdas refer to. A click can make the state emit changed and so have render discard
  // this very button, which is why render defers the deletion.
  QObject::connect(dismiss, &QPushButton::clicked, &state, [&state] { state.closeApprovalPage(); });
  row->addWidget(dismiss);
  if (outcome.offersRetry) {
    const QString label =
        status == ApprovalStatus::expired ? QStringLiteral("새 QR") : QStringLiteral("다시 시도");
    QPushButton* retry = ui::cardButton(label, true, buttons);
    retry->setObjectName(QStringLiteral("approvalRetry"));
    QObject::connect(retry, &QPushButton::clicked, &state, [&state] { state.retry(); });
    row->addWidget(retry);
  }
  row->addStretch(1);
  column->addWidget(buttons);
  return view;
}

}  // namespace

// render shows the indicator for waitingQr, pendingA1, approved and consumed, which give 0, 1, 2
// and 2. The values of the other statuses keep the function total but do not reach the screen
// through this page.
int approvalStepIndex(ApprovalStatus status) {
  switch (status) {
    case ApprovalStatus::waitingQr:
    case ApprovalStatus::starting:
    case ApprovalStatus::startFailed:
    case ApprovalStatus::unsupported:
      return 0;
    case ApprovalStatus::pendingA1:
      return 1;
    case ApprovalStatus::verifyingPhone:
    case ApprovalStatus::approved:
    case ApprovalStatus::consumed:
    case ApprovalStatus::denied:
    case ApprovalStatus::expired:
    case ApprovalStatus::cancelled:
    case ApprovalStatus::failed:
    case ApprovalStatus::other:
      return 2;
  }
  return 2;
}

// m_state is declared before m_title and so initialised first, which the title needs because it is
// chosen by the state's action. Only the frame that lasts for the page's lifetime is built here,
// the app bar and the scroll area; everything inside m_content belongs to render.
ApprovalPage::ApprovalPage(ApprovalEnvironment environment, ApprovalRequest request,
                           QWidget* parent)
    : QWidget(parent),
      m_state(std::make_unique<ApprovalPageState>(std::move(environment), std::move(request), this,
                                                  askShareCodeOver)),
      m_title(textsOf(m_state->action()).title) {
  setObjectName(QStringLiteral("approvalPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("qelaAppBar"));
  bar->setMinimumHeight(52);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 4, 16, 4);
  m_close = new QToolButton(bar);
  m_close->setObjectName(QStringLiteral("approvalClose"));
  m_close->setText(ui::iconGlyph(ui::Icon::close));
  m_close->setToolTip(QStringLiteral("취소"));
  m_close->setAccessibleName(QStringLiteral("취소"));
  m_close->setAutoRaise(true);
  connect(m_close, &QToolButton::clicked, this, [this] { m_state->closeApprovalPage(); });
  barRow->addWidget(m_close);
  auto* titleLabel = new QLabel(m_title, bar);
  titleLabel->setObjectName(QStringLiteral("approvalTitle"));
  titleLabel->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  barRow->addWidget(titleLabel, 1);
  column->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  centre->addStretch(1);
  // The stretches share the width 1:4:1, so a body 600 wide gives the content about 400, less
  // margins and spacing. From there the maximum of 420 soon holds and the side stretches take the
  // rest, keeping the column centred.
  m_content = new QWidget(body);
  m_content->setMaximumWidth(420);
  m_content->setMinimumWidth(320);
  m_layout = new QVBoxLayout(m_content);
  m_layout->setContentsMargins(0, 16, 0, 24);
  m_layout->setSpacing(14);
  centre->addWidget(m_content, 4);
  centre->addStretch(1);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  // Connected after m_close and m_layout exist, as render uses both. The direct call draws the
  // initial status, for which no signal has reached the page.
  connect(m_state.get(), &ApprovalPageState::changed, this, [this] { render(); });
  render();
}

// Runs while the state and the child widgets still exist. The state is destroyed next, as a
// member, and the children last, in the QWidget destructor, so no button outlives its connection
// to a living state.
ApprovalPage::~ApprovalPage() { m_state->dispose(); }

// The page must already be in its navigator, otherwise Navigator::of finds none and begin sets no
// guard. The guard goes in before the start, so it is in place whenever processing is set.
void ApprovalPage::begin() {
  if (ui::Navigator* navigator = ui::Navigator::of(this)) {
    // Back navigation waits while the approval is being completed, as the close button does.
    navigator->setBackGuard(this, [guard = QPointer<ApprovalPage>(this)] {
      return !guard || !guard->m_state->isProcessing();
    });
  }
  // The start runs on without being awaited, so begin returns while the session is still being
  // created; its outcome reaches the page through changed.
  detach(m_state->startApproval(), "approval start");
}

// Measures the top-level window, not the page, so the app bar and other surroundings count towards
// the height. A height of 601 gives 200, a height of 600 gives 180.
int ApprovalPage::qrSide() const {
  const QWidget* w = window();
  return w != nullptr && w->height() > kTallWindow ? 200 : 180;
}

void ApprovalPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The work below is done for the first show inside a navigator. m_shownOnce is set after the
  // navigator was found, so a show without one leaves the work to a later show.
  if (m_shownOnce) return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) return;
  m_shownOnce = true;
  // Back navigation waits while the approval is being completed, as the close button does.
  navigator->setBackGuard(this, [guard = QPointer<ApprovalPage>(this)] {
    return !guard || !guard->m_state->isProcessing();
  });
  // A message left by the screen beneath goes once this page has been drawn.
  QTimer::singleShot(0, this, [this] {
    ui::Navigator* nav = ui::Navigator::of(this);
    if (nav != nullptr && nav->currentPage() == this) nav->hideSnackBar();
  });
}

void ApprovalPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Redraws when a QR code is on screen and the window crossed the height limit, for instance from
  // 700 to 580, where 200 becomes 180. A value of 0 means no QR code is shown, so other views are
  // not rebuilt while the user drags the window edge.
  if (m_renderedQrSide != 0 && m_renderedQrSide != qrSide()) render();
}

void ApprovalPage::render() {
  // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
  // The stretch added at the end of the last render is an item without a widget and needs only the
  // delete.
  while (QLayoutItem* item = m_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the page at once (a button may be running its own click), deleted later.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  // Cleared before the rebuild and set again only by the waitingQr view, so it cannot keep the
  // size of a QR code that has left the screen.
  m_renderedQrSide = 0;
  const ApprovalPageState& s = *m_state;
  // The close button lies outside m_content and survives each render, so its enabled state has to
  // be brought up to date here. It matches the back guard: both refuse to leave while processing.
  m_close->setEnabled(!s.isProcessing());

  auto* banner =
      new ui::ErrorBanner(s.message().value_or(QString()), [this] { m_state->clearMessage(); });
  banner->setObjectName(QStringLiteral("approvalMessage"));
  m_layout->addWidget(banner);

  m_layout->addWidget(
      bold(paragraph(s.request().recordText("name"), QStringLiteral("approvalName"))));

  // The hours are rounded to the nearest whole number for display, so 23.6 reads as 24. Without
  // maxOpens the text says that openings are unlimited. Plain text format again keeps the address
  // from being read as markup.
  if (const std::optional<ShareRequest>& share = s.request().share) {
    const QString opens = share->maxOpens
                              ? QStringLiteral("최대 ") + QString::number(*share->maxOpens) +
                                    QStringLiteral("회 열람")
                              : QStringLiteral("열람 횟수 제한 없음");
    auto* box =
        new QLabel(QStringLiteral("받는 사람 · ") + QString::fromStdString(share->email) +
                   QStringLiteral("\n승인 후 ") + QString::number(std::llround(share->hours)) +
                   QStringLiteral("시간 · ") + opens);
    box->setObjectName(QStringLiteral("approvalShare"));
    box->setTextFormat(Qt::PlainText);
    box->setWordWrap(true);
    box->setStyleSheet(
        QStringLiteral("background: #F4F3EF; border-radius: 10px; padding: 10px 14px;"));
    m_layout->addWidget(box);
  }

  const ApprovalStatus status = s.status();
  // Steps are shown while the flow moves forward and once it is done. Approved and consumed both
  // stand at index 2; the second argument tells them apart by ticking every step for consumed.
  if (status == ApprovalStatus::waitingQr || status == ApprovalStatus::pendingA1 ||
      status == ApprovalStatus::approved || status == ApprovalStatus::consumed) {
    m_layout->addWidget(new ApprovalStepIndicator(approvalStepIndex(status),
                                                  status == ApprovalStatus::consumed,
                                                  textsOf(s.action()).lastStep));
  }
  m_layout->addWidget(new ui::Panel(statusView(), QMargins(20, 20, 20, 20)));
  m_layout->addStretch(1);
}

// Returns null when there is no usable code, and the callers then leave the figure out. Signed and
// unsigned integers are accepted; a string such as "42" or a fraction counts as no code.
QWidget* ApprovalPage::matchCode() {
  const std::optional<Json>& session = m_state->session();
  if (!session) return nullptr;
  const auto it = session->find("match_code");
  if (it == session->end() || !it->is_number_integer()) return nullptr;
  // Written as the service wrote it; an unsigned value beyond int64 must not wrap to a sign.
  const QString digits = it->is_number_unsigned() ? QString::number(it->get<std::uint64_t>())
                                                  : QString::number(it->get<std::int64_t>());
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* figure = new QLabel(digits, box);
  figure->setObjectName(QStringLiteral("matchCode"));
  figure->setAccessibleName(QStringLiteral("확인 숫자 ") + digits);
  QFont font = figure->font();
  font.setPointSize(44);
  font.setWeight(QFont::Black);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
  figure->setFont(font);
  figure->setAlignment(Qt::AlignCenter);
  column->addWidget(figure);
  column->addWidget(paragraph(QStringLiteral("휴대폰에서 이 숫자를 고르세요")));
  return box;
}

QWidget* ApprovalPage::statusView() {
  const ApprovalPageState& s = *m_state;
  const bool share = s.action() == ApprovalAction::shareGrant;
  // Ended sessions are answered before Column creates its widgets, so this return leaves no
  // parentless view behind.
  if (const std::optional<Outcome> outcome = outcomeOf(s)) return outcomeView(*m_state, *outcome);
  Column c;
  QWidget* view = c.view;
  QVBoxLayout* column = c.layout;
  switch (s.status()) {
    case ApprovalStatus::verifyingPhone:
      column->addWidget(paragraph(
          QStringLiteral("휴대폰의 기기 확인 코드를 비교해 주세요. 확인 후 새 QR로 승인합니다."),
          QStringLiteral("verifyingPhone")));
      return view;
    case ApprovalStatus::starting:
      column->addWidget(busyIndicator());
      return view;
    case ApprovalStatus::waitingQr: {
      // The countdown widget holds a fixed number. It appears to run because the state emits
      // changed on each tick and render creates a new one with the seconds then left.
      column->addWidget(new ApprovalCountdown(s.remainingSeconds()));
      column->addWidget(
          paragraph(QStringLiteral("휴대폰 QELA의 [QR 스캔]으로 아래 QR을 비춰 주세요.")));
      const QString payload = sessionText(s.session(), "qr_payload");
      // Remembers the size drawn, for resizeEvent to compare with what the window calls for later.
      m_renderedQrSide = qrSide();
      auto* qr = new ui::QrWidget(payload, m_renderedQrSide, 10, ui::QrErrorCorrection::medium);
      qr->setObjectName(QStringLiteral("approvalQr"));
      column->addWidget(qr, 0, Qt::AlignHCenter);
      if (QWidget* code = matchCode()) column->addWidget(code);
      column->addWidget(paragraph(QStringLiteral("QR과 승인은 30초 안에 함께 끝나야 합니다.")));
      return view;
    }
    case ApprovalStatus::pendingA1: {
      column->addWidget(new ApprovalCountdown(s.remainingSeconds()));
      column->addWidget(bold(paragraph(QStringLiteral("휴대폰에서 승인해 주세요")), 1.2));
      column->addWidget(new ui::ToneBadge(ui::Icon::devices, ui::QelaTone::brand, 56), 0,
                        Qt::AlignHCenter);
      if (QWidget* code = matchCode()) column->addWidget(code);
      column->addWidget(paragraph(
          share ? QStringLiteral("휴대폰에서 받는 사람과 열람 조건을 확인하고 승인해 주세요.")
                : QStringLiteral("휴대폰에 뜬 요청 내용을 확인하고 승인하면 파일이 열립니다.")));
      return view;
    }
    case ApprovalStatus::approved:
      column->addWidget(busyIndicator());
      column->addWidget(paragraph(textsOf(s.action()).approved, QStringLiteral("approvedLine")));
      return view;
    case ApprovalStatus::consumed: {
      column->addWidget(new ui::ToneBadge(ui::Icon::check, ui::QelaTone::success, 48), 0,
                        Qt::AlignHCenter);
      // A recovery is tested before a received file, in the title as in the closing advice,
      // because its working copy is already gone and needs no closing by the user.
      const bool recovery = s.request().recovery.has_value();
      column->addWidget(bold(paragraph(recovery ? QStringLiteral("수정본을 보호파일에 저장했습니다")
                                                : QStringLiteral("파일을 열었습니다"),
                                       QStringLiteral("consumedTitle")),
                             1.2));
      column->addWidget(
          paragraph(s.resultPath().value_or(QString()), QStringLiteral("resultPath")));
      // The line appears only when the state holds a confirmation code; the result path above it
      // is added even when empty.
      if (s.confirmationCode()) {
        column->addWidget(paragraph(
            QStringLiteral("휴대폰 서명을 이 기기가 직접 확인 · ") + *s.confirmationCode(),
            QStringLiteral("confirmationLine")));
      }
      column->addWidget(paragraph(
          recovery ? QStringLiteral("저장되지 않았던 임시 복사본을 지웠습니다.")
          : s.request().isReceivedFile()
              ? QStringLiteral(
                    "다 쓴 뒤 목록에서 \"잠그고 닫기\"를 눌러 임시 복사본을 지워 주세요.")
              : QStringLiteral(
                    "편집한 내용은 보호 파일에 반영됩니다. 다 쓴 뒤 목록에서 [보호 파일에 "
                    "저장하고 닫기]를 눌러 주세요.")));
      QPushButton* back = ui::cardButton(QStringLiteral("파일 목록으로"), true, view);
      back->setObjectName(QStringLiteral("approvalToList"));
      connect(back, &QPushButton::clicked, this, [this] { m_state->closeApprovalPage(); });
      column->addWidget(back, 0, Qt::AlignHCenter);
      return view;
    }
    case ApprovalStatus::denied:
    case ApprovalStatus::startFailed:
    case ApprovalStatus::unsupported:
    case ApprovalStatus::cancelled:
    case ApprovalStatus::failed:
    case ApprovalStatus::expired:
    case ApprovalStatus::other:
      break;  // the outcomes, answered above
  }
  return view;
}

// Environment and request are taken by value and moved into the page, but the environment's api
// and timers are references, so both must outlive the page.
QCoro::Task<QVariant> showApprovalPage(QWidget* caller, ApprovalEnvironment environment,
                                       ApprovalRequest request) {
  ui::Navigator* navigator = ui::Navigator::of(caller);
  // Checked before the page is created: without a navigator no page is built and no session
  // starts, and the caller gets the same invalid QVariant as for a page closed without a result.
  if (navigator == nullptr) co_return QVariant();
  auto* page = new ApprovalPage(std::move(environment), std::move(request));
  // The push has to come before begin, which looks up the navigator through the page. The result
  // is awaited last, so the approval is already under way when this coroutine suspends.
  auto result = navigator->pushForResult(page);
  page->begin();
  co_return co_await std::move(result);
}

}  // namespace qela::app
