/*
 * Implements the shared widgets that screens are put together from: cards, rows, notices, choice
 * cards, empty and status views, a search field and an action button that adapts to the window.
 * Colours come from a tone or a fixed value, pass through one helper that turns them into text,
 * and end up in style sheets set on the single widget. Framed containers select themselves by
 * object name, so their background and border do not spread to their children. Tappable rows and
 * cards share one path: a mouse release or an activation key leads to tap(), which runs the stored
 * callback.
 */
#include "qela/app/ui/components.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "qela/app/ui/form_controls.h"

namespace qela::app::ui {
namespace {

// Gives #RRGGBB and drops the alpha part, so a translucent colour comes out opaque.
QString cssColor(const QColor& c) { return c.name(QColor::HexRgb); }

// Icons are characters here, so the icon's size is a font size in pixels and its colour is the
// text colour. The sheet is a bare list of declarations, which lets fillEmptyView() append more to
// it.
QLabel* glyphLabel(Icon icon, const QColor& color, int pixelSize, QWidget* parent) {
  auto* label = new QLabel(iconGlyph(icon), parent);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; background: transparent;")
                           .arg(cssColor(color))
                           .arg(pixelSize));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Qt's labels cannot cut a wrapped text after two lines, so the text is cut here and the whole
// text stays in the tooltip.
void setTwoLineText(QLabel* label, const QString& text) {
  // The label may hold only the shortened form, so the whole text is kept as a property;
  // StatusRow's title() and subtitle() read it from there.
  label->setProperty("fullText", text);
  // The limit counts UTF-16 units, not measured lines. A text of 80 units stays whole and gets no
  // tooltip; one of 81 becomes its first 79 plus the ellipsis, 80 in all.
  label->setToolTip(text.size() > 80 ? text : QString());
  label->setText(text.size() > 80 ? text.left(79) + QStringLiteral("…") : text);
}

// Return is the main key and Enter the one on the keypad; Qt reports them as different keys, so
// both are tested.
bool isActivationKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
         event->key() == Qt::Key_Enter;
}

}  // namespace

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent), m_size(size) {
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("QELA"));
}

// Every measure derives from m_size. At 64 the corner radius is 15.36 and the letter 39 pixels,
// from 39.68 cut to a whole number.
void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const qreal radius = m_size * 0.24;
  path.addRoundedRect(QRectF(0, 0, m_size, m_size), radius, radius);
  p.fillPath(path, QColor(0xF5, 0xB7, 0x00));
  QFont f = font();
  f.setBold(true);
  // The floor takes over below a size of 10: 9 gives 5.58, cut to 5, and is raised to 6. Qt needs
  // a pixel size above zero, which a tiny mark would otherwise miss.
  f.setPixelSize(qMax(6, static_cast<int>(m_size * 0.62)));
  p.setFont(f);
  p.setPen(QColor(0x1F, 0x1A, 0x10));
  p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Q"));
}

// An explicit icon size is used as given; otherwise it is 52 percent of the badge. A badge of 32
// gets a glyph of 16 pixels (16.64 cut) and a corner radius of 8.
ToneBadge::ToneBadge(Icon icon, QelaTone tone, int size, std::optional<int> iconSize,
                     QWidget* parent)
    : QLabel(iconGlyph(icon), parent), m_tone(tone) {
  const auto colors = toneColors(tone);
  const int glyph = iconSize.value_or(static_cast<int>(size * 0.52));
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  // The two-argument arg() fills %1 and %2 in one pass, and each later call takes the lowest
  // marker left, so the order of the calls has to follow the numbers.
  setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; font-size: %4px;")
                    .arg(cssColor(colors.background), cssColor(colors.foreground))
                    .arg(size / 4)
                    .arg(glyph));
}

// The style sheet finds the panel by its object name, so renaming a panel loses the background and
// the border. The child may be null, for a subclass that fills the layout itself.
Panel::Panel(QWidget* child, QMargins padding, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("qelaPanel"));
  setStyleSheet(
      QStringLiteral("#qelaPanel { background: #FFFFFF; border-radius: 14px; "
                     "border: 1px solid #E6E4DE; }"));
  // A widget holds one graphics effect at a time, so giving the panel another, for a fade perhaps,
  // would delete this shadow.
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(18);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor(0, 0, 0, 28));
  setGraphicsEffect(shadow);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  if (child != nullptr) layout->addWidget(child);
}

GroupedCard::GroupedCard(const QList<QWidget*>& children, QWidget* parent)
    : Panel(nullptr, QMargins(0, 4, 0, 4), parent) {
  // The Panel constructor has already run and installed a QVBoxLayout, which this unchecked cast
  // relies on. Changing the layout class there means changing it here.
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  bool first = true;
  // The flag drops only once a child has really been added, so null entries leave no leading or
  // doubled divider: null, A, null, B gives A, divider, B.
  for (QWidget* child : children) {
    if (child == nullptr) continue;
    if (!first) {
      auto* divider = new QFrame(this);
      divider->setObjectName(QStringLiteral("qelaDivider"));
      divider->setFixedHeight(1);
      divider->setStyleSheet(QStringLiteral("background: #ECEBE7; margin: 0 16px;"));
      layout->addWidget(divider);
    }
    layout->addWidget(child);
    first = false;
  }
}

SectionTitle::SectionTitle(const QString& title, const QString& subtitle, QWidget* trailing,
                           QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 12, 4, 6);
  auto* column = new QVBoxLayout;
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
  column->addWidget(titleLabel);
  if (!subtitle.isEmpty()) {
    auto* sub = plainLabel(subtitle, this);
    sub->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(secondaryTextColor())));
    column->addWidget(sub);
  }
  // The stretch hands the spare width to the text column, which pushes the trailing widget to the
  // right edge.
  row->addLayout(column, 1);
  if (trailing != nullptr) row->addWidget(trailing);
}

// The callback is moved out of the options, so the code below tests m_onTap and not options.onTap.
// Without a callback the row stays passive: no hand cursor, no keyboard focus, and its events go
// on to the base class.
StatusRow::StatusRow(StatusRowOptions options, QWidget* parent)
    : QFrame(parent), m_onTap(std::move(options.onTap)) {
  setObjectName(QStringLiteral("qelaStatusRow"));
  auto* row = new QHBoxLayout(this);
  const int vertical = options.dense ? 8 : 12;
  row->setContentsMargins(16, vertical, 16, vertical);
  row->setSpacing(12);
  if (options.leadingIcon) {
    row->addWidget(glyphLabel(*options.leadingIcon,
                              options.titleColor.value_or(QColor(0x3A, 0x3C, 0x44)), 20, this));
  }
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  // Both labels start empty and get their text through setTwoLineText(), so the full text is on
  // record before title() or subtitle() is asked for it.
  m_title = plainLabel({}, this);
  setTwoLineText(m_title, options.title);
  QString titleStyle;
  if (options.boldTitle) titleStyle += QStringLiteral("font-weight: bold;");
  if (options.titleColor)
    titleStyle += QStringLiteral("color: %1;").arg(cssColor(*options.titleColor));
  m_title->setStyleSheet(titleStyle);
  column->addWidget(m_title);
  m_subtitle = plainLabel({}, this);
  m_subtitle->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(secondaryTextColor())));
  column->addWidget(m_subtitle);
  setSubtitle(options.subtitle);
  row->addLayout(column, 1);
  if (options.trailing != nullptr) row->addWidget(options.trailing);
  if (options.chevron) {
    m_chevron = glyphLabel(Icon::chevron, secondaryTextColor(), 20, this);
    row->addWidget(m_chevron);
  }
  if (m_onTap) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(options.title);
  }
}

QString StatusRow::title() const { return m_title->property("fullText").toString(); }
QString StatusRow::subtitle() const { return m_subtitle->property("fullText").toString(); }

// The label exists even without a subtitle, so one can be set later. An empty text hides it, and
// the layout then keeps no space for it.
void StatusRow::setSubtitle(const QString& subtitle) {
  setTwoLineText(m_subtitle, subtitle);
  m_subtitle->setVisible(!subtitle.isEmpty());
}

void StatusRow::tap() {
  if (m_onTap) m_onTap();
}

// The tap happens on release and only inside the row, so pressing and then dragging off cancels
// it. A handled release is not passed on to the parent.
void StatusRow::mouseReleaseEvent(QMouseEvent* event) {
  if (m_onTap && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint())) {
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

// Other keys, and activation keys on a row without a callback, go to the base class so that a
// parent widget can still use them.
void StatusRow::keyPressEvent(QKeyEvent* event) {
  if (m_onTap && isActivationKey(event)) {
    tap();
    return;
  }
  QFrame::keyPressEvent(event);
}

// A given icon wins over the tone's default. The choice is settled in m_icon first, and the glyph
// below is drawn from that.
NoticeCard::NoticeCard(const QString& message, const QString& title, QelaTone tone,
                       std::optional<Icon> icon, QWidget* action, QWidget* parent)
    : QFrame(parent), m_icon(icon.value_or(defaultNoticeIcon(tone))) {
  const auto colors = toneColors(tone);
  setObjectName(QStringLiteral("qelaNotice"));
  setStyleSheet(QStringLiteral("#qelaNotice { background: %1; border-radius: 12px; }")
                    .arg(cssColor(colors.background)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 10, 12);
  row->setSpacing(10);
  // Top alignment keeps the glyph beside the first line when the message wraps; the action at the
  // other end is placed the same way.
  row->addWidget(glyphLabel(m_icon, colors.foreground, 18, this), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  if (!title.isEmpty()) {
    auto* titleLabel = plainLabel(title, this);
    titleLabel->setStyleSheet(
        QStringLiteral("color: %1; font-weight: bold;").arg(cssColor(colors.foreground)));
    column->addWidget(titleLabel);
  }
  m_message = plainLabel(message, this);
  m_message->setStyleSheet(QStringLiteral("color: #2A2B30;"));
  column->addWidget(m_message);
  row->addLayout(column, 1);
  if (action != nullptr) row->addWidget(action, 0, Qt::AlignTop);
}

QString NoticeCard::message() const { return m_message->text(); }

// The label's own text may carry the glyph in front, so m_text keeps the text without it.
InlineNote::InlineNote(const QString& text, QelaTone tone, std::optional<Icon> icon,
                       QWidget* parent)
    : QLabel(parent), m_text(text), m_tone(tone) {
  const auto colors = toneColors(tone);
  setText(icon ? iconGlyph(*icon) + QStringLiteral(" ") + text : text);
  // Without this Qt guesses the format, and text that looks like markup would be rendered instead
  // of shown as typed.
  setTextFormat(Qt::PlainText);
  setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 10px; "
                               "padding: 2px 10px; font-size: 12px;")
                    .arg(cssColor(colors.background), cssColor(colors.foreground)));
  // Maximum makes the size hint the widest the note may get, so its coloured background hugs the
  // text instead of filling the row.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

ErrorLine::ErrorLine(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(errorColor())));
}

SecretKindNote::SecretKindNote(SecretKind kind, QWidget* parent) : QFrame(parent) {
  const auto info = secretKindInfo(kind);
  setObjectName(QStringLiteral("qelaSecretKind"));
  setStyleSheet(QStringLiteral("#qelaSecretKind { background: #F7F6F2; border-radius: 12px; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->addWidget(new ToneBadge(info.icon, info.tone, 32, std::nullopt, this));
  auto* column = new QVBoxLayout;
  auto* title = new QLabel(info.title, this);
  title->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(title);
  column->addWidget(plainLabel(info.description, this));
  row->addLayout(column, 1);
  // Screen readers read the box as one element.
  setAccessibleName(info.title + QStringLiteral(". ") + info.description);
  // The box does nothing when activated, but Tab focus lets keyboard users land on it and hear the
  // name set above.
  setFocusPolicy(Qt::TabFocus);
}

// The card is built once with its texts; what depends on the selection or on having a callback is
// left to applyLook(), which the setters run again.
ChoiceCard::ChoiceCard(ChoiceCardOptions options, QWidget* parent)
    : QFrame(parent), m_selected(options.selected), m_onTap(std::move(options.onTap)) {
  setObjectName(QStringLiteral("qelaChoiceCard"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 16, 18, 16);
  row->setSpacing(14);
  m_radio = new QLabel(this);
  m_radio->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  row->addWidget(m_radio, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  m_headline = new QLabel(options.headline, this);
  m_headline->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px; color: #6B4D00;"));
  column->addWidget(m_headline);
  auto* title = plainLabel(options.title, this);
  title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 17px;"));
  column->addWidget(title);
  auto* subtitle = plainLabel(options.subtitle, this);
  subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(secondaryTextColor())));
  column->addWidget(subtitle);
  column->addSpacing(6);
  for (const QString& bullet : options.bullets) {
    column->addWidget(plainLabel(QStringLiteral("·  ") + bullet, this));
  }
  row->addLayout(column, 1);
  setAccessibleName(options.headline + QStringLiteral(" ") + options.title);
  setAccessibleDescription(QStringLiteral("button"));
  setCursor(Qt::PointingHandCursor);
  // Comes after the radio label is made, because applyLook() writes to it. This first call paints
  // the final look without a fade.
  applyLook();
}

QString ChoiceCard::headline() const { return m_headline->text(); }

// An unchanged value stops here, so setting the same selection again does not restart the fade.
void ChoiceCard::setSelected(bool selected) {
  if (selected == m_selected) return;
  m_selected = selected;
  applyLook();
}

void ChoiceCard::setTapAction(Action onTap) {
  m_onTap = std::move(onTap);
  applyLook();
}

// Brings the card in line with m_selected and m_onTap. A card without a callback is disabled, so
// Qt sends it no mouse clicks or keys and it cannot take focus.
void ChoiceCard::applyLook() {
  setEnabled(static_cast<bool>(m_onTap));
  setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
  m_radio->setText(iconGlyph(m_selected ? Icon::radioOn : Icon::radioOff));
  m_radio->setStyleSheet(
      QStringLiteral("font-size: 20px; color: %1;")
          .arg(m_selected ? cssColor(primaryColor()) : QStringLiteral("#9A9CA3")));
  // The highlight fades between the two looks over 200 ms.
  const double target = m_selected ? 1.0 : 0.0;
  // The first call only prepares the animation: it paints the target at once and sets just the end
  // value, so there is no current value until a later call adds a start.
  if (m_highlight == nullptr) {
    m_highlight = new QVariantAnimation(this);
    m_highlight->setDuration(200);
    connect(m_highlight, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { paintHighlight(value.toDouble()); });
    paintHighlight(target);
    m_highlight->setEndValue(target);
    return;
  }
  // A fade that is interrupted goes on from where it stands, say 0.4, instead of jumping. Before
  // the first run the current value is invalid and the opposite look is used: a card being
  // selected for the first time has target 1 and starts from 0. It is read before the range below
  // is replaced.
  const double from =
      m_highlight->currentValue().isValid() ? m_highlight->currentValue().toDouble() : 1.0 - target;
  m_highlight->stop();
  m_highlight->setStartValue(from);
  m_highlight->setEndValue(target);
  m_highlight->start();
}

// Takes 0 for the plain look and 1 for the selected one and mixes each colour channel in between.
// At 0.5 the background's blue is 240, halfway from 255 to 225.
void ChoiceCard::paintHighlight(double amount) {
  const auto mix = [amount](const QColor& off, const QColor& on) {
    return QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * amount,
                            off.greenF() + (on.greenF() - off.greenF()) * amount,
                            off.blueF() + (on.blueF() - off.blueF()) * amount);
  };
  const QColor background = mix(QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xF8, 0xE1));
  const QColor border = mix(QColor(0xE0, 0xDE, 0xD8), primaryColor());
  // Border widths are whole pixels, so the width jumps from 1 to 2 at the midpoint while the
  // colours change gradually. The whole sheet is replaced on each step, so rules added to the card
  // from outside would not last.
  setStyleSheet(QStringLiteral("#qelaChoiceCard { background: %1; border: %2px solid %3; "
                               "border-radius: 14px; }")
                    .arg(cssColor(background))
                    .arg(amount >= 0.5 ? 2 : 1)
                    .arg(cssColor(border)));
}

void ChoiceCard::tap() {
  if (m_onTap) m_onTap();
}

// Needs no test for a callback, unlike StatusRow: a card without one is disabled, and tap() checks
// again for direct calls.
void ChoiceCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void ChoiceCard::keyPressEvent(QKeyEvent* event) {
  if (isActivationKey(event)) {
    tap();
    return;
  }
  QFrame::keyPressEvent(event);
}

// The footer is added to the outer layout, outside the scroll area, so it stays in view while the
// body scrolls. With a footer the body is also tighter: gaps of 10 instead of 16 and a mark of 48
// instead of 64.
StatusView::StatusView(StatusViewOptions options, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, options.footer != nullptr ? 12 : 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  styleScrollBars(scroll);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  const int gap = options.footer != nullptr ? 10 : 16;
  column->setSpacing(gap);
  column->setContentsMargins(24, 24, 24, 24);
  // This stretch and the one at the end share the spare height equally, which centres the content.
  // When the content is taller than the view, both shrink to nothing and the area scrolls.
  column->addStretch(1);
  column->addWidget(new BrandMark(options.footer != nullptr ? 48 : 64, body), 0, Qt::AlignHCenter);
  auto* title = plainLabel(options.title, body);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  column->addWidget(title);
  if (options.secretKind) column->addWidget(new SecretKindNote(*options.secretKind, body));
  if (!options.message.isEmpty()) {
    auto* message = plainLabel(options.message, body);
    message->setAlignment(Qt::AlignCenter);
    column->addWidget(message);
  }
  if (!options.errorText.isEmpty()) column->addWidget(new ErrorLine(options.errorText, body));
  // Entries must be real widgets; nulls are not skipped here as they are in GroupedCard.
  for (QWidget* child : options.children) column->addWidget(child);
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  if (options.footer != nullptr) outer->addWidget(options.footer);
}

// Typing reaches the callback through textChanged. The clear button goes through clearText(),
// which mutes that route for a moment and reports by itself.
SearchField::SearchField(const QString& hint, std::function<void(const QString&)> onChanged,
                         QWidget* parent)
    : QLineEdit(parent), m_onChanged(std::move(onChanged)) {
  styleTextField(this);
  setPlaceholderText(iconGlyph(Icon::search) + QStringLiteral("  ") + hint);
  m_clear = new QToolButton(this);
  m_clear->setText(iconGlyph(Icon::clear));
  m_clear->setToolTip(QStringLiteral("검색 지우기"));
  m_clear->setCursor(Qt::ArrowCursor);
  m_clear->setAutoRaise(true);
  m_clear->hide();
  // The right margin keeps typed text out from under the clear button. It is the same 28 used to
  // place the button below, so the two have to change together.
  setTextMargins(0, 0, 28, 0);
  connect(m_clear, &QToolButton::clicked, this, [this] { clearText(); });
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
    m_clear->setVisible(!text.isEmpty());
    // Centred by height at the right end: in a field of 300 by 40 with a button 24 high, it goes
    // to x 272 and y 8.
    m_clear->move(width() - 28, (height() - m_clear->sizeHint().height()) / 2);
    if (!m_clearing && m_onChanged) m_onChanged(text);
  });
}

// isHidden() looks at the button's own flag, so the answer holds even while the field is not on
// screen; isVisible() would be false then.
bool SearchField::clearButtonShown() const { return !m_clear->isHidden(); }

void SearchField::clearText() {
  // One report of "" for the clear, not a second one from the text change it causes.
  m_clearing = true;
  // clear() emits textChanged before it returns, so the flag has to be set around it. The handler
  // still runs and hides the button. On a field that is already empty the callback gets its one
  // call all the same.
  clear();
  m_clearing = false;
  if (m_onChanged) m_onChanged(QString());
}

namespace {

// The centred column of an empty view: the icon in a circle, the title, the message and the
// action below.
void fillEmptyView(QWidget* view, const QString& title, const QString& message, Icon icon,
                   QWidget* action, int circle, bool compact) {
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(24, compact ? 12 : 40, 24, compact ? 12 : 40);
  column->setSpacing(compact ? 6 : 12);
  column->addStretch(1);
  auto* badge = glyphLabel(icon, secondaryTextColor(), circle / 2, view);
  badge->setObjectName(QStringLiteral("emptyIcon"));
  badge->setFixedSize(circle, circle);
  // Added to the sheet from glyphLabel(), since replacing it would drop the colour and the font
  // size. The later background overrides the transparent one. A radius of half the width makes the
  // circle: 32 for 64.
  badge->setStyleSheet(badge->styleSheet() +
                       QStringLiteral("background: #ECEBE7; border-radius: %1px;").arg(circle / 2));
  column->addWidget(badge, 0, Qt::AlignHCenter);
  auto* titleLabel = plainLabel(title, view);
  titleLabel->setAlignment(Qt::AlignCenter);
  titleLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
  column->addWidget(titleLabel);
  if (!message.isEmpty()) {
    auto* messageLabel = plainLabel(message, view);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(secondaryTextColor())));
    column->addWidget(messageLabel);
  }
  if (action != nullptr) column->addWidget(action, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

}  // namespace

// The compact form shrinks the circle to 44 and also tightens the margins and gaps.
EmptyState::EmptyState(const QString& title, const QString& message, Icon icon, QWidget* action,
                       bool compact, QWidget* parent)
    : QWidget(parent) {
  fillEmptyView(this, title, message, icon, action, compact ? 44 : 64, compact);
}

ListEmptyView::ListEmptyView(Icon icon, const QString& title, const QString& message,
                             QWidget* action, QWidget* parent)
    : QWidget(parent) {
  fillEmptyView(this, title, message, icon, action, 56, false);
}

// The label is set as tooltip and accessible name from the start, so it can still be found when
// only the icon is shown.
AdaptiveActionButton::AdaptiveActionButton(const QString& label, Icon icon, Action action,
                                           double textScale, QWidget* parent)
    : QToolButton(parent), m_label(label), m_icon(icon), m_textScale(textScale) {
  setToolTip(label);
  setAccessibleName(label);
  setAutoRaise(true);
  connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
  // Gives a first look only. The button may not be in its final window yet, so showEvent()
  // measures again.
  adapt();
}

void AdaptiveActionButton::showEvent(QShowEvent* event) {
  QToolButton::showEvent(event);
  // The button can move to another window between two shows, so the filter follows it: off the old
  // window, then onto the new one. On the first show there is no old one.
  if (window() != m_watchedWindow) {
    if (m_watchedWindow) m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = window();
    m_watchedWindow->installEventFilter(this);
  }
  adapt();
}

// Only listens for the window's size; the event is passed to the base class, so the window handles
// its resize as usual.
bool AdaptiveActionButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_watchedWindow && event->type() == QEvent::Resize) adapt();
  return QToolButton::eventFilter(watched, event);
}

// The label needs both a wide window and moderate text. A scale of 1.1 gives 15.4 and keeps it;
// 1.2 gives 16.8 and leaves the icon alone, however wide the window is.
void AdaptiveActionButton::adapt() {
  // 14-point text may grow to at most 16 points before the label no longer fits beside others.
  const bool wide = window()->width() >= kWideWindow && 14.0 * m_textScale <= 16.0;
  m_showsLabel = wide;
  setText(wide ? iconGlyph(m_icon) + QStringLiteral(" ") + m_label : iconGlyph(m_icon));
  setToolButtonStyle(Qt::ToolButtonTextOnly);
}

// Plain format shows markup characters as typed, which matters for text from outside the code. An
// empty style or a null name leaves the label's defaults. Style and name are set after creation,
// so callers may still replace either.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style,
                   const char* objectName) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  if (objectName != nullptr) label->setObjectName(QString::fromLatin1(objectName));
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

}  // namespace qela::app::ui
