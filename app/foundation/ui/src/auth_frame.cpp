/*
 * Draws the surroundings of the account pages: a scrolling frame around one form card, with a hero
 * panel beside it when wide or a brand header above it when narrow, and the notices such pages
 * show. AuthPageFrame builds its bar, scroll area and card once; each resize then goes through
 * layOut, which rebuilds what surrounds the card only when the width crosses the wide limit, and
 * moves the same card into it. ErrorBanner rebuilds its content when its message changes, and
 * HangulInputNotice shows or hides itself as the watched fields change.
 */
#include "qela/app/ui/auth_frame.h"

#include <QHBoxLayout>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "qela/app/ui/form_controls.h"

namespace qela::app::ui {
namespace {

// Plain text is forced because QLabel otherwise guesses the format, and a message that happens to
// contain an HTML tag would be drawn as markup instead of literally.
QLabel* plainLabel(const QString& text, const QString& style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(style);
  return label;
}

QWidget* brandWord(int markSize, int fontSize, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new BrandMark(markSize, box));
  row->addWidget(plainLabel(QStringLiteral("QELA"),
                            QStringLiteral("font-weight: bold; font-size: %1px;").arg(fontSize),
                            box));
  // Takes the spare width, so the mark and the word stay together at the left.
  row->addStretch(1);
  return box;
}

// The texts are UTF-8 char pointers so that the table can be constexpr; buildHeroPanel converts
// them with fromUtf8.
struct Feature {
  Icon icon;
  const char* title;
  const char* line;
};

constexpr Feature kFeatures[] = {
    {Icon::lock, "파일과 폴더 보호", "원본을 암호화된 보호파일로 안전하게 보관합니다"},
    {Icon::qrScanner, "휴대폰에서 열람 승인", "QR을 확인하고 30초 안에 승인합니다"},
    {Icon::people, "기간과 횟수를 정해 공유", "필요한 사람에게 필요한 만큼만 전달합니다"},
};

QWidget* buildHeroPanel(QWidget* parent) {
  auto* hero = new QWidget(parent);
  hero->setObjectName(QStringLiteral("qelaHero"));
  auto* column = new QVBoxLayout(hero);
  column->setContentsMargins(8, 8, 32, 8);
  column->setSpacing(16);
  // This stretch and the one after the features share the spare height, which keeps the block
  // vertically centred.
  column->addStretch(1);
  column->addWidget(brandWord(40, 22, hero));
  column->addWidget(plainLabel(QStringLiteral("중요한 파일,\n내 승인으로만."),
                               QStringLiteral("font-size: 34px; font-weight: bold;"), hero));
  column->addWidget(plainLabel(QStringLiteral("승인된 PC와 휴대폰에서만 파일을 열 수 있습니다.\n"
                                              "보호한 파일은 원본과 별도로 암호화되어 보관됩니다."),
                               QStringLiteral("color: #5E6069; font-size: 14px;"), hero));
  for (const Feature& feature : kFeatures) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new ToneBadge(feature.icon, QelaTone::brand, 40, std::nullopt, hero));
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(
        plainLabel(QString::fromUtf8(feature.title), QStringLiteral("font-weight: bold;"), hero));
    text->addWidget(
        plainLabel(QString::fromUtf8(feature.line), QStringLiteral("color: #5E6069;"), hero));
    row->addLayout(text, 1);
    column->addLayout(row);
  }
  column->addStretch(1);
  return hero;
}

}  // namespace

BrandHeader::BrandHeader(bool compact, QWidget* parent) : QWidget(parent), m_compact(compact) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 16);
  // The compact form is a single centred line and returns before the tile and the slogan are
  // built.
  if (compact) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(new BrandMark(28, this));
    row->addWidget(plainLabel(QStringLiteral("QELA"),
                              QStringLiteral("font-weight: bold; font-size: 18px;"), this));
    row->addStretch(1);
    column->addLayout(row);
    return;
  }
  auto* tile = new QFrame(this);
  tile->setObjectName(QStringLiteral("qelaBrandTile"));
  tile->setStyleSheet(
      QStringLiteral("#qelaBrandTile { background: #FFFFFF; border-radius: 20px; "
                     "border: 1px solid #E6E4DE; }"));
  auto* tileLayout = new QVBoxLayout(tile);
  tileLayout->setContentsMargins(12, 12, 12, 12);
  tileLayout->addWidget(new BrandMark(56, tile));
  column->addWidget(tile, 0, Qt::AlignHCenter);
  auto* word = plainLabel(QStringLiteral("QELA"),
                          QStringLiteral("font-weight: bold; font-size: 24px;"), this);
  word->setAlignment(Qt::AlignCenter);
  column->addWidget(word);
  auto* line = plainLabel(QStringLiteral("중요한 파일, 내 승인으로만."),
                          QStringLiteral("color: #5E6069;"), this);
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line);
}

// Adding the header and the child to layouts reparents them, so the frame's widget tree owns them
// afterwards. Only m_options may be read in the body, since the parameter has been moved from. The
// call to layOut has to come last because it uses m_area and m_card.
AuthPageFrame::AuthPageFrame(AuthPageFrameOptions options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 4, 8, 4);
  bar->addStretch(1);
  // Without an openAccount function no button is made, so the click handler cannot call an empty
  // std::function.
  if (m_options.openAccount) {
    m_accountButton = new QToolButton(this);
    m_accountButton->setText(iconGlyph(Icon::personOutline));
    m_accountButton->setToolTip(QStringLiteral("계정"));
    m_accountButton->setAccessibleName(QStringLiteral("계정"));
    m_accountButton->setAutoRaise(true);
    connect(m_accountButton, &QToolButton::clicked, this, [this] { m_options.openAccount(); });
    bar->addWidget(m_accountButton);
  }
  // The bar keeps its height without an action, so pages line up alike.
  bar->addSpacing(0);
  auto* barHost = new QWidget(this);
  barHost->setLayout(bar);
  barHost->setMinimumHeight(40);
  column->addWidget(barHost);
  // Placed above the scroll area, so the header stays put while the card scrolls, and layOut does
  // not rebuild it.
  if (m_options.header != nullptr) column->addWidget(m_options.header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  styleScrollBars(scroll);
  m_area = scroll;
  column->addWidget(scroll, 1);

  m_card = new QFrame(this);
  m_card->setObjectName(QStringLiteral("qelaAuthCard"));
  m_card->setStyleSheet(
      QStringLiteral("#qelaAuthCard { background: #FFFFFF; border-radius: 18px; "
                     "border: 1px solid #E6E4DE; }"));
  // In the column this is only an upper limit. Beside the hero, layOut sets the minimum to the
  // same value, which fixes the width.
  m_card->setMaximumWidth(kMaxCardWidth);
  auto* cardLayout = new QVBoxLayout(m_card);
  if (m_options.child != nullptr) cardLayout->addWidget(m_options.child);
  layOut(width());
}

void AuthPageFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut(event->size().width());
}

// Fits the frame to a width. The card's padding is updated on every call, while the widgets around
// the card are replaced only past the early return below.
void AuthPageFrame::layOut(int width) {
  const bool wide = width >= kWideLayout;
  // A narrow window or the compact option alone is enough for the 16 pixel padding; otherwise it
  // is 28.
  const bool tight = width < kNarrowCard || m_options.compact;
  const int pad = tight ? 16 : 28;
  m_card->layout()->setContentsMargins(pad, pad, pad, pad);
  // Goes on only for the first layout, marked by a negative m_laidOutFor, or when the wide state
  // flips. Growing from kWideLayout - 1 to kWideLayout rebuilds once, and growing further returns
  // here. So m_laidOutFor holds the width of the last rebuild, not the current one.
  if (m_laidOutFor >= 0 && wide == m_wide) return;
  m_laidOutFor = width;
  m_wide = wide;

  auto* scroll = static_cast<QScrollArea*>(m_area);
  // The card survives the switch between layouts; everything around it is built anew.
  m_card->setParent(this);
  // Has no parent yet; the scroll area takes ownership in setWidget at the end.
  auto* host = new QWidget;
  auto* outer = new QHBoxLayout(host);
  outer->setContentsMargins(24, 16, 24, 24);
  outer->addStretch(1);
  // Both point into the old host, which is about to go. Clearing them leaves null for whichever
  // part the new layout does not have.
  m_hero = nullptr;
  m_brandHeader = nullptr;
  if (wide) {
    auto* rowHost = new QWidget(host);
    rowHost->setMaximumWidth(kMaxRowWidth);
    auto* row = new QHBoxLayout(rowHost);
    row->setContentsMargins(0, 0, 0, 0);
    m_hero = buildHeroPanel(rowHost);
    row->addWidget(m_hero, 1);
    row->addWidget(m_card, 0, Qt::AlignVCenter);
    // With stretches of 1, 100 and 1, the row gets nearly all the width until its maximum caps it;
    // the outer stretches then split the rest evenly and centre it.
    outer->addWidget(rowHost, 100);
  } else {
    auto* columnHost = new QWidget(host);
    columnHost->setMaximumWidth(kMaxCardWidth);
    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);
    if (!(m_options.compact && m_options.header == nullptr)) {
      m_brandHeader = new BrandHeader(m_options.compact, columnHost);
      column->addWidget(m_brandHeader);
    }
    column->addWidget(m_card);
    column->addStretch(1);
    outer->addWidget(columnHost, 100);
  }
  outer->addStretch(1);
  // One width whatever the form holds now (the login's two modes, the reset's three steps): a
  // card that follows its content jumps between states and cuts long fields short. Beside the
  // hero it is the full card; in the column it fills the column, itself at most a card wide.
  m_card->setMinimumWidth(wide ? kMaxCardWidth : 0);
  // Changing a widget's parent hides it, so the card has to be shown again.
  m_card->show();
  // QScrollArea deletes its previous widget here, along with the old hero or brand header. The
  // card must have left that host by now, or the form and what was typed into it would be lost.
  scroll->setWidget(host);
  m_layoutHost = host;
}

ErrorBanner::ErrorBanner(const QString& message, Action onClose, QWidget* parent)
    : QWidget(parent), m_message(message), m_onClose(std::move(onClose)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

void ErrorBanner::setMessage(const QString& message) {
  // The same text keeps the content already built.
  if (message == m_message && m_content != nullptr) return;
  m_message = message;
  rebuild();
}

// An empty message hides the banner and leaves m_content and m_closeButton null, so it takes no
// room in the page's layout. The close button lies inside the content and is therefore made anew
// with it, and only when there is an action to call.
void ErrorBanner::rebuild() {
  delete m_content;
  m_content = nullptr;
  m_closeButton = nullptr;
  setVisible(!m_message.isEmpty());
  if (m_message.isEmpty()) return;
  m_content = new QWidget(this);
  auto* column = new QVBoxLayout(m_content);
  column->setContentsMargins(0, 0, 0, 12);
  if (m_onClose) {
    m_closeButton = new QToolButton(m_content);
    m_closeButton->setText(iconGlyph(Icon::close));
    m_closeButton->setToolTip(QStringLiteral("닫기"));
    m_closeButton->setAutoRaise(true);
    connect(m_closeButton, &QToolButton::clicked, this, [this] { m_onClose(); });
  }
  column->addWidget(
      new NoticeCard(m_message, {}, QelaTone::danger, std::nullopt, m_closeButton, m_content));
  layout()->addWidget(m_content);
}

// True if at least one character falls in the Hangul ranges, wherever it stands. Single letters
// count as well as whole syllables: "abㅂ" matches because ㅂ is U+3142, inside 3130 to 318F, while
// "ab1" does not.
bool HangulInputNotice::containsHangul(const QString& text) {
  // Static, so the pattern is compiled once and not on every keystroke.
  static const QRegularExpression pattern(QStringLiteral(
      "[\\x{1100}-\\x{11FF}\\x{3130}-\\x{318F}\\x{A960}-\\x{A97F}\\x{AC00}-\\x{D7AF}]"));
  return pattern.match(text).hasMatch();
}

HangulInputNotice::HangulInputNotice(const QList<QLineEdit*>& fields, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  const QString style = QStringLiteral("color: %1;").arg(errorColor().name());
  auto* icon = plainLabel(iconGlyph(Icon::keyboard), style, this);
  icon->setWordWrap(false);
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(plainLabel(QStringLiteral("한글로 입력되고 있습니다. 영문으로 만든 비밀번호라면 "
                                           "키보드를 영문으로 바꿔(한/영) 다시 입력해 주세요."),
                            style, this),
                 1);
  for (QLineEdit* field : fields) {
    m_fields.append(field);
    connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
  }
  // The fields may already hold text, and without this call the notice would not be hidden at the
  // start when they hold none.
  refresh();
}

// Checks all the fields again, not just the changed one, so clearing one field keeps the notice up
// while another still holds Hangul. QLineEdit::text gives the real text even when the field shows
// a mask.
void HangulInputNotice::refresh() {
  bool found = false;
  for (const auto& field : m_fields) {
    if (field && containsHangul(field->text())) found = true;
  }
  setVisible(found);
}

MessagePanel::MessagePanel(Icon icon, const QString& title, const QString& message, QWidget* action,
                           QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(10);
  column->addStretch(1);
  auto* circle = new QLabel(iconGlyph(icon), this);
  circle->setAlignment(Qt::AlignCenter);
  // The 32 pixel radius below is half of this side, which makes the square a circle; change both
  // together.
  circle->setFixedSize(64, 64);
  circle->setStyleSheet(
      QStringLiteral("background: #FFF0C2; color: #6B4D00; border-radius: 32px; "
                     "font-size: 28px;"));
  column->addWidget(circle, 0, Qt::AlignHCenter);
  column->addWidget(plainLabel(title, QStringLiteral("font-weight: 600; font-size: 15px;"), this));
  column->addWidget(plainLabel(message, QStringLiteral("color: #5E6069;"), this));
  // The action is optional; the layout reparents it to the panel, which then owns it.
  if (action != nullptr) column->addWidget(action, 0, Qt::AlignLeft);
  column->addStretch(1);
}

}  // namespace qela::app::ui
