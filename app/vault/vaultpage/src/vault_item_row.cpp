/*
 * Shows vault items as a scrolling list of tappable rows and as a page for a single item.
 * VaultItemList asks its callback for row options by index, a batch at a time, and asks for more
 * as the scroll bar nears its end. A row builds its icon and title from an optional meta; without
 * one it shows a lock and a fixed title. Taps and key presses end in the row's callback, while the
 * page's edit and delete choices leave through the navigator as the strings "edit" and "delete".
 */
#include "qela/app/vaultpage/vault_item_row.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

constexpr int kMaxBodyWidth = 560;
constexpr qreal kEndRadius = 20;
// Rows made at a time: most of a screen.
constexpr std::size_t kRowsAtOnce = 12;

// An item without meta gets the lock. The return after the switch covers a value outside the
// enumerators and yields an empty string.
QString typeGlyph(const std::optional<VaultItemMeta>& meta) {
  if (!meta) return ui::iconGlyph(ui::Icon::lock);
  switch (meta->type) {
    case VaultItemType::login:
      return ui::iconGlyph(ui::Icon::key);
    case VaultItemType::card:
      return QStringLiteral("💳");
    case VaultItemType::note:
      return QStringLiteral("🗒");
  }
  return {};
}

// A rectangle whose top corners are rounded by `top` and bottom corners by `bottom`.
QPainterPath roundedEnds(const QRectF& r, qreal top, qreal bottom) {
  // The outline runs clockwise from the top left. arcTo measures angles counter-clockwise from
  // three o'clock, hence the sweeps of -90. With width 400 and top 20, the top edge runs from x 20
  // to 380 and the arc's box starts at 360. A radius of 0 makes that box null, so arcTo adds
  // nothing and the corner stays square.
  QPainterPath path;
  path.moveTo(r.left() + top, r.top());
  path.lineTo(r.right() - top, r.top());
  path.arcTo(QRectF(r.right() - 2 * top, r.top(), 2 * top, 2 * top), 90, -90);
  path.lineTo(r.right(), r.bottom() - bottom);
  path.arcTo(QRectF(r.right() - 2 * bottom, r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 0,
             -90);
  path.lineTo(r.left() + bottom, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 270, -90);
  path.lineTo(r.left(), r.top() + top);
  path.arcTo(QRectF(r.left(), r.top(), 2 * top, 2 * top), 180, -90);
  path.closeSubpath();
  return path;
}

// The first user-perceived character, so a letter with a combining mark stays whole.
QString firstGrapheme(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // toNextBoundary() gives -1 when there is no further boundary, as with empty text; the whole
  // text is returned then.
  const qsizetype end = finder.toNextBoundary();
  return text.left(end < 0 ? text.size() : end);
}

}  // namespace

VaultItemIcon::VaultItemIcon(const std::optional<VaultItemMeta>& meta, int size, QWidget* parent)
    : QLabel(parent) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  // Trimmed so that a title of spaces alone counts as empty and falls through to the type's glyph.
  const QString trimmed = meta ? meta->title.trimmed() : QString();
  const ui::ToneColors neutral = ui::toneColors(ui::QelaTone::neutral);
  m_background = neutral.background;
  m_foreground = neutral.foreground;
  QFont glyphFont = font();
  if (meta && meta->type == VaultItemType::login && !trimmed.isEmpty()) {
    setText(firstGrapheme(trimmed).toUpper());
    // At size 40 a login's letter gets a corner radius of 12 and a 17 pixel font (16.8 rounded).
    m_radius = qRound(size * 0.3);
    glyphFont.setPixelSize(qRound(size * 0.42));
    glyphFont.setWeight(QFont::DemiBold);
  } else {
    setText(typeGlyph(meta));
    // Half the size as radius turns the square into a circle: 20 at size 40, with an 18 pixel
    // glyph.
    m_radius = size / 2;
    glyphFont.setPixelSize(qRound(size * 0.45));
  }
  setFont(glyphFont);
}

// Paints background and text by itself and does not call QLabel's version, which would draw the
// text a second time. The label still holds the text and font that are read here.
void VaultItemIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_background);
  painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
  // Drawn in its own colour: the app's style sheet gives every label the text colour.
  painter.setPen(m_foreground);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// Only onTap is moved out of the options; the body still reads the other fields, so nothing else
// may be moved in the initializer list.
VaultItemRow::VaultItemRow(VaultItemRowOptions options, QWidget* parent)
    : QFrame(parent),
      m_selected(options.selected),
      m_onTap(std::move(options.onTap)),
      m_first(options.first),
      m_last(options.last) {
  setObjectName(QStringLiteral("vaultItemRow"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(14);
  row->addWidget(new VaultItemIcon(options.meta, 40, this));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title =
      new QLabel(options.meta ? options.meta->title : QStringLiteral("열 수 없는 항목"), this);
  // QLabel guesses the format by default, so a title containing tags would be rendered as rich
  // text.
  m_title->setTextFormat(Qt::PlainText);
  QFont titleFont = m_title->font();
  titleFont.setPixelSize(16);
  titleFont.setWeight(QFont::DemiBold);
  m_title->setFont(titleFont);
  // A label's minimum width normally follows its text. Setting 1 lets a long title be cut off
  // instead of forcing the row wider than the list.
  m_title->setMinimumWidth(1);
  m_subtitle = new QLabel(options.subtitle, this);
  m_subtitle->setObjectName(QStringLiteral("vaultRowSubtitle"));
  m_subtitle->setTextFormat(Qt::PlainText);
  m_subtitle->setMinimumWidth(1);
  texts->addWidget(m_title);
  texts->addWidget(m_subtitle);
  row->addLayout(texts, 1);
  // A selected row gets a chevron even when none was asked for. The object name is what the list's
  // style sheet matches to colour it.
  if (options.chevron || options.selected) {
    m_chevron = new QLabel(ui::iconGlyph(ui::Icon::chevron), this);
    m_chevron->setObjectName(options.selected ? QStringLiteral("vaultRowSelectedChevron")
                                              : QStringLiteral("vaultRowChevron"));
    row->addWidget(m_chevron);
  }
}

// Rows touch each other without spacing, so rounding just the first row's top and the last row's
// bottom makes the list look like one card. A sole row has both flags and is rounded at both ends.
void VaultItemRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_selected ? QColor(0xFF, 0xF3, 0xE6) : QColor(Qt::white));
  painter.drawPath(roundedEnds(QRectF(rect()), m_first ? kEndRadius : 0, m_last ? kEndRadius : 0));
  if (!m_last) {
    // Smoothing is switched off so the one-pixel divider is not blended into its neighbours. The
    // last row has no row below to be divided from.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRect(0, height() - 1, width(), 1), QColor(0xEC, 0xEA, 0xE4));
  }
}

QString VaultItemRow::title() const { return m_title->text(); }
QString VaultItemRow::subtitle() const { return m_subtitle->text(); }

void VaultItemRow::tap() {
  if (m_onTap) m_onTap();
}

// Acts on release, and only inside the row, so dragging off before letting go cancels the tap.
// Other buttons go on to the base class.
void VaultItemRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

// Handled keys skip the base class, which would mark the event as ignored and pass it on to the
// parent widget.
void VaultItemRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    tap();
    return;
  }
  QFrame::keyPressEvent(event);
}

// The first batch is made right here. Without a scroll bar fillView() adds nothing, so such a list
// stays at 12 rows or fewer.
VaultItemList::VaultItemList(std::size_t count, RowOptions makeRow, QScrollBar* scrollBar,
                             QWidget* parent)
    : QWidget(parent), m_count(count), m_makeRow(std::move(makeRow)), m_scrollBar(scrollBar) {
  setObjectName(QStringLiteral("vaultItemList"));
  // One sheet for all rows: a sheet of a row's own would be parsed again for every row.
  setStyleSheet(QStringLiteral("QLabel#vaultRowSubtitle { color: #6B6B73; }"
                               " QLabel#vaultRowSelectedChevron { color: %1; }")
                    .arg(ui::primaryColor().name()));
  m_column = new QVBoxLayout(this);
  m_column->setContentsMargins(0, 0, 0, 0);
  m_column->setSpacing(0);
  addRows(kRowsAtOnce);
  if (scrollBar != nullptr) {
    // A new value means the user scrolled; a new range means rows were added or the view was
    // resized. Both can bring the end of the made rows closer.
    connect(scrollBar, &QScrollBar::valueChanged, this, [this] { fillView(); });
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this] { fillView(); });
  }
}

void VaultItemList::addRows(std::size_t n) {
  // The number of rows made is also the next index, so makeRow gets indexes in order without
  // repeats. A count of 30 gives 0 to 11, then 12 to 23, then 24 to 29.
  const std::size_t end = std::min(m_count, static_cast<std::size_t>(m_rows.size()) + n);
  for (auto i = static_cast<std::size_t>(m_rows.size()); i < end; ++i) {
    auto* row = new VaultItemRow(m_makeRow(i), this);
    m_column->addWidget(row);
    // A widget made later joins the end of the window's tab order: the row goes after the last.
    if (!m_rows.isEmpty()) QWidget::setTabOrder(m_rows.back(), row);
    m_rows << row;
  }
}

// Does nothing while a batch is already queued or once there is a row for each item, so bursts of
// scroll signals queue one batch at most.
void VaultItemList::fillView() {
  if (m_fillPending || !m_scrollBar || static_cast<std::size_t>(m_rows.size()) >= m_count) {
    return;
  }
  // A screen of made rows stays below the one shown, so scrolling does not run into the end;
  // the range the new rows add calls this again until it does. Each batch waits for a pass of
  // the event loop of its own, so filling never holds the loop for more than one batch.
  if (m_scrollBar->value() + 2 * m_scrollBar->pageStep() >= m_scrollBar->maximum()) {
    // With a page step of 600 and a maximum of 900, value 0 reaches 1200 and queues a batch. If
    // that raises the maximum to 1800, filling rests until the value gets to 600.
    m_fillPending = true;
    QTimer::singleShot(0, this, [this] {
      // Cleared before the rows are added; a range change arriving during addRows() would
      // otherwise be dropped and filling could stop early.
      m_fillPending = false;
      addRows(kRowsAtOnce);
    });
  }
}

// Relies on the AppBarPage constructor having made a child named qelaAppBar that has a layout, as
// both buttons are added to it.
VaultItemPage::VaultItemPage(const VaultItemMeta& meta, const VaultFields& fields,
                             VaultCopyAction copy, ui::UrlLauncher& launcher,
                             VaultContentsCheck contentsOpen, QWidget* parent)
    : ui::AppBarPage(vaultTypeLabel(meta.type) + QStringLiteral(" 항목"), parent) {
  auto* bar = findChild<QWidget*>(QStringLiteral("qelaAppBar"));
  m_edit = new QPushButton(QStringLiteral("수정"), bar);
  ui::styleAsTextButton(m_edit);
  connect(m_edit, &QPushButton::clicked, this, [this] {
    // Outside a navigator, of() gives null and the click has no effect.
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this, QStringLiteral("edit"));
  });
  bar->layout()->addWidget(m_edit);
  m_more = new QToolButton(bar);
  m_more->setText(QStringLiteral("⋮"));
  m_more->setToolTip(QStringLiteral("항목 더보기"));
  m_more->setAutoRaise(true);
  // The button has no action of its own, so a single press opens the menu.
  m_more->setPopupMode(QToolButton::InstantPopup);
  ui::styleAsTextButton(m_more);
  // setMenu() does not take ownership; the parent given here is what deletes the menu along with
  // the button.
  auto* menu = new QMenu(m_more);
  QAction* remove = menu->addAction(QStringLiteral("지우기"));
  connect(remove, &QAction::triggered, this, [this] { chooseDelete(); });
  m_more->setMenu(menu);
  bar->layout()->addWidget(m_more);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  ui::styleScrollBars(scroll);
  auto* holder = new QWidget(scroll);
  auto* outer = new QHBoxLayout(holder);
  outer->setContentsMargins(16, 16, 16, 32);
  m_view =
      new VaultItemView(meta, fields, std::move(copy), launcher, std::move(contentsOpen), holder);
  m_view->setMaximumWidth(kMaxBodyWidth);
  // Stretches of 1, 100 and 1 give the view nearly the full width until it hits its maximum of
  // 560; the side stretches then share the rest and centre it. In a 1000 wide holder, 968 remain
  // inside the margins, leaving about 204 on each side.
  outer->addStretch(1);
  outer->addWidget(m_view, 100);
  outer->addStretch(1);
  scroll->setWidget(holder);
  holder->setAutoFillBackground(false);  // setWidget turned it on
  setBody(scroll);
}

// Deletes nothing itself: it closes the page with "delete" as the result.
void VaultItemPage::chooseDelete() {
  if (ui::Navigator* nav = ui::Navigator::of(this)) nav->pop(this, QStringLiteral("delete"));
}

}  // namespace qela::app
