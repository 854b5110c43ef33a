/*
 * Shows the SCR file screen with three tabs: opening a protected file, protecting a file, and
 * recovering edits. The controller holds the operation state; its changed signal leads to render,
 * which updates the fixed top part and builds the current tab's content anew. Buttons start
 * controller tasks with detach and wait for nothing, so what they achieve comes back through that
 * same signal. The page itself keeps little more than the chosen tab, the size of the drawn QR and
 * whether it was shown. It also decides whether the user may go back, and stops the controller
 * when it leaves its navigator.
 */
#include "qela/app/scr/scr_file_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "qela/app/scr/scr_replies.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/qr_widget.h"
#include "qela/app/ui/tone.h"

namespace qela::app {

using channels::ChannelMap;
using channels::ChannelValue;

namespace {

constexpr int kContentMargin = 20;

// Buttons side by side, going on to a new line where the width ends.
class WrapRow final : public QLayout {
 public:
  // Used both between buttons in a line and between lines.
  static constexpr int kGap = 8;

  explicit WrapRow(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
  // A layout owns its items and Qt leaves their deletion to the subclass. The buttons belong to
  // their parent widget and are not deleted here. The qualified takeAt makes it plain that no
  // override is reached from a destructor.
  ~WrapRow() override {
    while (QLayoutItem* item = WrapRow::takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { m_items.append(item); }
  int count() const override { return static_cast<int>(m_items.size()); }
  // value() gives nullptr for an index out of range, which Qt relies on when it walks a layout
  // until no item is left.
  QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // Measures with the same code that places the items, so the height reported and the height used
  // cannot drift apart.
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  // The preferred size is everything on one line: widths 100 and 60 give 100 + 8 + 60 = 168.
  QSize sizeHint() const override {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
      width += item->sizeHint().width() + (width > 0 ? kGap : 0);
      height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
  }
  // As narrow as the widest item allows, because each item can take a line of its own.
  QSize minimumSize() const override {
    QSize size;
    for (const QLayoutItem* item : m_items) size = size.expandedTo(item->minimumSize());
    return size;
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    (void)arrange(rect, true);
  }

 private:
  // The height the items take in `rect`'s width; placed there when `apply`.
  int arrange(const QRect& rect, bool apply) const {
    // With items 100, 60 and 80 wide, each 30 high, in a width of 180: the first starts at 0, the
    // second at 108 and ends at 168, and the third would run from 176 to 256, so it moves to x 0,
    // y 38. The height is 38 + 30 = 68.
    int x = rect.x();
    int y = rect.y();
    int line = 0;
    for (QLayoutItem* item : m_items) {
      const QSize hint = item->sizeHint();
      // The first item of a line is never moved, so one wider than the whole row stays where it is
      // and leaves no blank line above it.
      if (x > rect.x() && x + hint.width() > rect.x() + rect.width()) {
        x = rect.x();
        y += line + kGap;
        line = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
      x += hint.width() + kGap;
      line = std::max(line, hint.height());
    }
    // The last line has no gap below it; without items the result is 0.
    return y + line - rect.y();
  }

  QList<QLayoutItem*> m_items;
};

QLabel* textLine(const QString& text, QWidget* parent, const QString& name = {}) {
  auto* label = new QLabel(text, parent);
  // Names and messages come from files and replies, so markup in them is shown literally instead
  // of being interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

QLabel* heading(const QString& text, QWidget* parent) {
  QLabel* label = textLine(text, parent, QStringLiteral("heading"));
  label->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
  return label;
}

QString withGlyph(ui::Icon icon, const QString& label) {
  return ui::iconGlyph(icon) + QStringLiteral(" ") + label;
}

// A missing member and one that is not text both give nullopt, so callers need a single fallback.
// An empty string still counts as a value.
std::optional<QString> textMember(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = memberOf(map, key);
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return QString::fromStdString(*value->asString());
}

// False when the state is missing or not text, so an entry without one matches no state.
bool isState(const ChannelMap& map, std::string_view state) {
  const ChannelValue* value = memberOf(map, "saveRecoveryState");
  return value != nullptr && value->asString() != nullptr && *value->asString() == state;
}

}  // namespace

// The controller is built with *m_channel, so the channel has to be declared before it. Members
// are destroyed in reverse, which keeps the channel alive for as long as the controller exists.
ScrFilePage::ScrFilePage(ScrFilePageServices services, QWidget* parent)
    : ui::AppBarPage(QStringLiteral("SCR 파일"), parent),
      m_services(services),
      m_channel(std::make_unique<ScrFileChannel>(services.host)),
      m_controller(std::make_unique<ScrFileController>(services.api, *m_channel, services.witness,
                                                       services.timers)) {
  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  m_progress = new QProgressBar(body);
  m_progress->setObjectName(QStringLiteral("busyProgress"));
  // Equal limits make Qt show a moving bar without a percentage.
  m_progress->setRange(0, 0);
  m_progress->setTextVisible(false);
  m_progress->setFixedHeight(4);
  column->addWidget(m_progress);

  auto* lines = new QWidget(body);
  auto* lineColumn = new QVBoxLayout(lines);
  lineColumn->setContentsMargins(kContentMargin, 4, kContentMargin, 0);
  m_error = textLine(QString(), lines, QStringLiteral("errorText"));
  m_error->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
  lineColumn->addWidget(m_error);
  m_info = textLine(QString(), lines, QStringLiteral("infoText"));
  lineColumn->addWidget(m_info);

  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  const QString labels[3] = {QStringLiteral("파일 열기"), QStringLiteral("파일 보호"),
                             QStringLiteral("수정본")};
  // The index is cast to Tab, so the labels must stay in the order of that enum.
  for (int i = 0; i < 3; ++i) {
    m_chips[i] = new QPushButton(labels[i], lines);
    m_chips[i]->setObjectName(QStringLiteral("tabChip"));
    m_chips[i]->setCheckable(true);
    m_chips[i]->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #C9C7C0; border-radius: 14px; "
                       "padding: 5px 14px; background: #FFFFFF; }"
                       "QPushButton:checked { background: #FCE9A8; border-color: #F5B700; "
                       "font-weight: bold; }"));
    connect(m_chips[i], &QPushButton::clicked, this, [this, i] { selectTab(static_cast<Tab>(i)); });
    chips->addWidget(m_chips[i]);
  }
  chips->addStretch(1);
  lineColumn->addLayout(chips);
  column->addWidget(lines);

  // Only the tab's content scrolls.
  m_scroll = new QScrollArea(body);
  m_scroll->setObjectName(QStringLiteral("tabContent"));
  // The content follows the viewport's width, which lets its labels wrap; the horizontal bar is
  // off, so anything wider would be out of reach.
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The tab lies on the page's own background, not on a panel of its own.
  m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  m_scroll->viewport()->setAutoFillBackground(false);
  column->addWidget(m_scroll, 1);
  setBody(body);

  // Connected before the first render, so from here on no change of the controller is missed.
  connect(m_controller.get(), &ScrFileController::changed, this, [this] { render(); });
  render();
}

ScrFilePage::~ScrFilePage() {
  // Stops listening first: disposal must not rebuild a page that is going.
  disconnect(m_controller.get(), nullptr, this, nullptr);
  // Runs while the channel still exists, since disposal may send a cancel through it. If the page
  // was already taken out of its navigator, this does nothing more.
  m_controller->dispose();
}

// Renders even when the tab is the same: clicking the active chip has just unchecked it, and
// render checks it again.
void ScrFilePage::selectTab(Tab tab) {
  m_tab = tab;
  render();
}

// The square that fits between both margins, kept within the fixed limits: a viewport of 400
// leaves 400 - 2 * 20 = 360 before clamping.
int ScrFilePage::qrSide() const {
  const int available = m_scroll->viewport()->width() - 2 * kContentMargin;
  return std::clamp(available, kMinQrSide, kMaxQrSide);
}

// The page itself is handed over as the widget the dialogs open over.
ScrPickers ScrFilePage::pickers() {
  return ScrPickers{m_services.picker, m_services.suppression, this};
}

bool ScrFilePage::event(QEvent* event) {
  // A closed page is taken out of its navigator at once but deleted later: its controller stops
  // now, so that no poll completes an opening for a page nobody sees.
  if (event->type() == QEvent::ParentChange && m_shownOnce && parentWidget() == nullptr) {
    // Qt sends ParentChange after the change, so a null parent here means the page was removed.
    // m_shownOnce keeps this from acting on a page that was never shown in a navigator.
    // Disconnecting first avoids rebuilding a page that is leaving.
    disconnect(m_controller.get(), nullptr, this, nullptr);
    m_controller->dispose();
  }
  return ui::AppBarPage::event(event);
}

void ScrFilePage::showEvent(QShowEvent* event) {
  ui::AppBarPage::showEvent(event);
  // The set-up below runs once. If the page is shown without a navigator, the flag stays false and
  // a later show tries again.
  if (m_shownOnce) return;
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) return;
  m_shownOnce = true;
  // The navigator may keep the guard longer than the page lives, so it holds a QPointer and lets
  // navigation go on when the page is gone.
  navigator->setBackGuard(
      this, [guard = QPointer<ScrFilePage>(this)] { return !guard || guard->mayLeave(); });
  // Without a valid login the first read is skipped; the user can start it later from the edits
  // tab.
  if (m_controller->scrReady()) detach(m_controller->reloadScrEdits(), "first read of the edits");
}

void ScrFilePage::resizeEvent(QResizeEvent* event) {
  ui::AppBarPage::resizeEvent(event);
  // Only a drawn QR depends on the size in a way the layout cannot follow. Zero means none is
  // drawn, and a resize that clamps to the same side needs no rebuild.
  if (m_renderedQrSide != 0 && m_renderedQrSide != qrSide()) render();
}

// Answers the back action. A running operation is checked first and keeps the page open with a
// notice; a waiting approval refuses now but starts a cancel that leaves by itself when done.
bool ScrFilePage::mayLeave() {
  if (m_controller->busy()) {
    if (ui::Navigator* navigator = ui::Navigator::of(this)) {
      navigator->showSnackBar(QStringLiteral("작업이 끝나면 다시 뒤로 가 주세요."),
                              std::chrono::seconds(4));
    }
    return false;
  }
  if (m_controller->approvalActive()) {
    detach(cancelAndLeave(), "cancel of a file request on leaving");
    return false;
  }
  return true;
}

ui::ScreenTask<> ScrFilePage::cancelAndLeave() {
  co_await m_controller->cancelScrApprovalAction();
  const ScrFileController& c = *m_controller;
  // The page stays if the cancel did not settle the matter, so that an error remains readable.
  // Once past this check, mayLeave would not hold the page back either.
  if (c.busy() || c.approvalActive() || c.errorText()) co_return;
  if (ui::Navigator* navigator = ui::Navigator::of(this)) navigator->pop(this);
}

// Rebuilds the tab from the controller's state instead of patching widgets. Nothing that must
// survive a change may therefore be kept in the tab's widgets; the scroll position is the one
// thing carried over.
void ScrFilePage::render() {
  const ScrFileController& c = *m_controller;
  m_progress->setVisible(c.busy());
  m_error->setText(c.errorText().value_or(QString()));
  m_error->setVisible(c.errorText().has_value());
  m_info->setText(c.infoText().value_or(QString()));
  m_info->setVisible(c.infoText().has_value());
  for (int i = 0; i < 3; ++i) m_chips[i]->setChecked(i == m_tab);

  // Reset before the content is built, because openTabContent sets it again when it draws a QR. A
  // value left over would make later resizes of another tab rebuild it for nothing.
  m_renderedQrSide = 0;
  QWidget* content = nullptr;
  switch (m_tab) {
    case openTab:
      content = openTabContent();
      break;
    case protectTab:
      content = protectTabContent();
      break;
    case editsTab:
      content = editsTabContent();
      break;
  }
  // Read before the old content is taken out, since the bar's range changes with the content.
  const int scrolled = m_scroll->verticalScrollBar()->value();
  // The old content may hold the button whose click is running now: it goes later.
  if (QWidget* old = m_scroll->takeWidget()) old->deleteLater();
  m_scroll->setWidget(content);
  // setWidget switches the background fill on, so this has to follow it.
  content->setAutoFillBackground(false);
  // Qt limits the value to the new range, so shorter content simply ends up at its bottom.
  m_scroll->verticalScrollBar()->setValue(scrolled);
}

// The approval, the opened file and the kept save are separate sections and can appear together,
// each depending on its own controller state.
QWidget* ScrFilePage::openTabContent() {
  const ScrFileController& c = *m_controller;
  const bool ready = c.scrReady();
  const bool active = c.approvalActive();
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kContentMargin, 8, kContentMargin, kContentMargin);
  column->setSpacing(10);
  column->addWidget(heading(QStringLiteral("보호파일 열기"), content));

  QPushButton* pick =
      ui::cardButton(withGlyph(ui::Icon::folder, QStringLiteral("보호파일 선택")), true, content);
  // A second file cannot be chosen while an approval waits, so the request on screen stays the
  // only one.
  pick->setEnabled(!c.busy() && !active && ready);
  connect(pick, &QPushButton::clicked, this,
          [this] { detach(m_controller->scrOpenFlow(pickers()), "file opening"); });
  column->addWidget(pick, 0, Qt::AlignLeft);

  if (active) {
    column->addWidget(
        textLine(QStringLiteral("휴대폰에서 QR을 스캔하고 파일 열기를 승인해 주세요."), content));
    // Remembered so that resizeEvent can tell whether the QR still has the right size.
    m_renderedQrSide = qrSide();
    auto* qr = new ui::QrWidget(*c.approvalQr(), m_renderedQrSide, 10,
                                ui::QrErrorCorrection::medium, content);
    qr->setObjectName(QStringLiteral("approvalQr"));
    qr->setAccessibleName(QStringLiteral("휴대폰에서 스캔할 파일 승인 QR"));
    column->addWidget(qr, 0, Qt::AlignLeft);
    column->addWidget(textLine(QStringLiteral("승인 요청은 30초 안에 완료해야 합니다."), content));
    auto* row = new QHBoxLayout;
    QPushButton* poll = ui::outlinedButton(QStringLiteral("승인 상태 확인"), content);
    connect(poll, &QPushButton::clicked, this,
            [this] { detach(m_controller->pollScrApproval(), "poll of a file approval"); });
    row->addWidget(poll);
    QPushButton* cancel = ui::cardButton(QStringLiteral("승인 취소"), false, content);
    connect(cancel, &QPushButton::clicked, this, [this] {
      detach(m_controller->cancelScrApprovalAction(), "cancel of a file approval");
    });
    row->addWidget(cancel);
    row->addStretch(1);
    column->addLayout(row);
  }

  // Nothing stops this section from showing beside an approval that is waiting for another file.
  if (const std::optional<ChannelMap>& opened = c.openedEdit()) {
    // The handlers below hold their own copy of the id, because the controller may clear the
    // opened edit while the buttons still exist.
    const QString editId = textMember(*opened, "editId").value_or(QString());
    column->addWidget(textLine(textMember(*opened, "name").value_or(QStringLiteral("파일")) +
                                   QStringLiteral("을 열었어요."),
                               content, QStringLiteral("openedName")));
    auto* row = new QHBoxLayout;
    // A file opened without edit rights gets only the close button.
    if (isTrueMember(*opened, "editable")) {
      QPushButton* save = ui::outlinedButton(QStringLiteral("수정본 저장"), content);
      save->setEnabled(!c.busy() && ready);
      connect(save, &QPushButton::clicked, this,
              [this, editId] { detach(m_controller->saveScrEdit(editId), "save of an edit"); });
      row->addWidget(save);
    }
    QPushButton* close = ui::cardButton(QStringLiteral("파일 닫기"), false, content);
    close->setEnabled(!c.busy() && ready);
    connect(close, &QPushButton::clicked, this,
            [this, editId] { detach(m_controller->closeScrEdit(editId), "close of an edit"); });
    row->addWidget(close);
    row->addStretch(1);
    column->addLayout(row);
  }

  // Offered for as long as the controller keeps a save whose registration did not finish.
  if (c.keptSave()) {
    column->addWidget(textLine(
        QStringLiteral("서버 등록을 마치지 못했습니다. 수정본과 이전 보호파일은 보존됩니다."),
        content, QStringLiteral("keptSaveNotice")));
    QPushButton* retry = ui::outlinedButton(QStringLiteral("등록 다시 시도"), content);
    retry->setEnabled(!c.busy() && ready);
    connect(retry, &QPushButton::clicked, this, [this] {
      detach(m_controller->retryScrSaveRegistration(), "retry of a save registration");
    });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  column->addStretch(1);
  return content;
}

QWidget* ScrFilePage::protectTabContent() {
  const ScrFileController& c = *m_controller;
  const bool ready = c.scrReady();
  // An unfinished registration blocks both protecting and rechecking until it is settled, so the
  // retry below is the way forward.
  const bool pending = c.pendingRegistration().has_value();
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kContentMargin, 8, kContentMargin, kContentMargin);
  column->setSpacing(10);
  column->addWidget(heading(QStringLiteral("파일 보호"), content));
  column->addWidget(textLine(
      QStringLiteral(
          "원본을 고르고 보호파일을 저장할 위치를 선택하세요. 원본 파일은 그대로 남습니다."),
      content));

  QPushButton* protect =
      ui::cardButton(withGlyph(ui::Icon::lock, QStringLiteral("파일 보호하기")), true, content);
  protect->setEnabled(!c.busy() && ready && !pending);
  connect(protect, &QPushButton::clicked, this,
          [this] { detach(m_controller->scrProtectFlow(pickers()), "file protection"); });
  column->addWidget(protect, 0, Qt::AlignLeft);

  QPushButton* recheck = ui::outlinedButton(QStringLiteral("보호파일 등록 다시 확인"), content);
  // Stricter than the button above: rechecking also waits for a running approval to end, while
  // protecting does not.
  recheck->setEnabled(!c.busy() && !c.approvalActive() && ready && !pending);
  connect(recheck, &QPushButton::clicked, this,
          [this] { detach(m_controller->scrRecheckFlow(pickers()), "registration recheck"); });
  column->addWidget(recheck, 0, Qt::AlignLeft);

  if (pending) {
    column->addWidget(textLine(QStringLiteral("보호파일을 만들었지만 서버 등록을 마치지 "
                                              "못했습니다. 파일을 보존하고 다시 등록하세요."),
                               content, QStringLiteral("pendingRegistrationNotice")));
    QPushButton* retry = ui::outlinedButton(QStringLiteral("등록 다시 시도"), content);
    retry->setEnabled(!c.busy() && ready);
    connect(retry, &QPushButton::clicked, this,
            [this] { detach(m_controller->retryScrRegistration(), "retry of a registration"); });
    column->addWidget(retry, 0, Qt::AlignLeft);
  }
  column->addStretch(1);
  return content;
}

// Lists what the controller last read; the reload button refreshes it, and each entry becomes a
// card.
QWidget* ScrFilePage::editsTabContent() {
  const ScrFileController& c = *m_controller;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kContentMargin, 8, kContentMargin, kContentMargin);
  column->setSpacing(10);
  column->addWidget(heading(QStringLiteral("수정본 복구"), content));
  column->addWidget(
      textLine(QStringLiteral("목록은 파일 위치만 보여줍니다. 다시 열려면 휴대폰 승인이 필요해요."),
               content));
  QPushButton* reload = ui::cardButton(
      withGlyph(ui::Icon::refresh, QStringLiteral("목록 다시 확인")), false, content);
  reload->setEnabled(!c.busy() && c.scrReady());
  connect(reload, &QPushButton::clicked, this,
          [this] { detach(m_controller->reloadScrEdits(), "read of the edits"); });
  column->addWidget(reload, 0, Qt::AlignLeft);
  if (c.edits().empty()) {
    column->addWidget(
        textLine(QStringLiteral("복구할 수정본이 없습니다."), content, QStringLiteral("noEdits")));
  }
  // Cards are made without a parent; adding them to the column gives them to the content widget,
  // so they go with it at the next render.
  for (const ChannelMap& entry : c.edits()) column->addWidget(editCard(entry));
  column->addStretch(1);
  return content;
}

// Shows one edit and the ways to continue with it. The flags are read once from the entry, and the
// handlers copy the id and path because the list can be replaced while the card still exists.
QWidget* ScrFilePage::editCard(const ChannelMap& entry) {
  const ScrFileController& c = *m_controller;
  const bool ready = c.scrReady();
  // Common condition for the card's buttons: no operation running, no approval waiting, and a
  // valid login.
  const bool idle = !c.busy() && !c.approvalActive() && ready;
  const bool savePending = isTrueMember(entry, "savePending");
  const bool preApply = isState(entry, "PRE_APPLY");
  const bool applied = isState(entry, "APPLIED");
  const bool blocked = isTrueMember(entry, "recoveryBlocked");
  const QString editId = textMember(entry, "editId").value_or(QString());
  const QString path = textMember(entry, "protectedPath").value_or(QString());

  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("editCard"));
  // The selector names this frame only. A plain rule would also put the border around the labels
  // inside, which are frames in Qt too.
  card->setStyleSheet(QStringLiteral(
      "#editCard { background: #FFFFFF; border: 1px solid #E0DED8; border-radius: 12px; }"));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(6);
  QLabel* name = textLine(textMember(entry, "name").value_or(QStringLiteral("보호파일")), card,
                          QStringLiteral("editName"));
  name->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(name);
  if (isTrueMember(entry, "changed")) {
    column->addWidget(textLine(QStringLiteral("저장되지 않은 수정본이 있습니다."), card));
  }
  if (isTrueMember(entry, "authorizationExpired")) {
    column->addWidget(textLine(QStringLiteral("열기 권한이 만료되었습니다."), card));
  }
  // Shown for the state alone, whether or not the entry also says a save is pending.
  if (preApply) {
    column->addWidget(textLine(
        QStringLiteral("파일 교체가 끝나지 않았습니다. 다시 승인하고 수정본을 저장해 주세요."),
        card));
  }
  if (blocked) {
    QLabel* note = textLine(QStringLiteral("원래 보호파일이 없거나 바뀌었습니다. 원본을 복원한 "
                                           "뒤 목록을 다시 확인해 주세요. 수정본은 보존됩니다."),
                            card);
    note->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
    column->addWidget(note);
  }

  auto* buttons = new QWidget(card);
  // The buttons can be wider than the card, so they wrap instead of being cut off, as there is no
  // horizontal scrolling.
  auto* row = new WrapRow(buttons);
  QPushButton* reopen = ui::outlinedButton(QStringLiteral("다시 승인하고 열기"), buttons);
  // A pending save bars reopening unless it is still in PRE_APPLY. Pending with APPLIED is
  // therefore disabled, pending with PRE_APPLY is enabled, and no pending save is enabled;
  // recoveryBlocked disables it in each case.
  reopen->setEnabled(idle && !(savePending && !preApply) && !blocked);
  connect(reopen, &QPushButton::clicked, this, [this, path, editId] {
    detach(m_controller->startScrApproval(path, editId), "reopening of an edit");
  });
  row->addWidget(reopen);
  // Both conditions are needed: these buttons deal with a save that was applied but is still
  // pending, which is a case where reopening is disabled.
  if (savePending && applied) {
    QPushButton* registerKept =
        ui::outlinedButton(QStringLiteral("보관한 저장 결과 등록"), buttons);
    // Disabled while the controller already holds a kept save, which has its own retry on the open
    // tab.
    registerKept->setEnabled(idle && !c.keptSave());
    connect(registerKept, &QPushButton::clicked, this, [this, editId] {
      detach(m_controller->registerKeptScrSave(editId), "registration of a kept save");
    });
    row->addWidget(registerKept);
    QPushButton* reapprove =
        ui::outlinedButton(QStringLiteral("원래 저장 대상 다시 승인"), buttons);
    reapprove->setEnabled(idle);
    connect(reapprove, &QPushButton::clicked, this, [this, editId] {
      detach(m_controller->reapproveScrSaveTarget(editId), "approval of a save target");
    });
    row->addWidget(reapprove);
  }
  column->addWidget(buttons);
  return card;
}

}  // namespace qela::app
