/*
 * Builds one list row out of nested layouts and moves its actions when the width changes. The
 * constructor creates the badge, the texts and two slots for actions, one at the end of the row
 * and one under it, then calls arrange, which resizeEvent calls again with every new width.
 * arrange picks the layout, stores it, and places the widget that shownActions derives from it.
 * The name label runs apart from this: it shortens its own text through elideToLines when its
 * width changes.
 */
#include "qela/app/panels/file_row.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/ui/tone.h"

namespace qela::app::ui {
namespace {

// The end slot's margin adds to the row's spacing of 12, so the actions stand 20 pixels from the
// text.
constexpr int kActionGap = 4;
constexpr int kEndGap = 8;

Icon kindIcon(FileKind kind) {
  switch (kind) {
    case FileKind::doc:
      return Icon::document;
    case FileKind::image:
      return Icon::image;
    case FileKind::other:
      return Icon::file;
  }
  // Reached for a value outside the enumerators; such a kind gets the plain file icon.
  return Icon::file;
}

// The name elides itself to two lines of whatever width the row gives it; a cut name keeps the
// whole one in its tooltip.
class NameLabel final : public QLabel {
 public:
  NameLabel(QString text, QWidget* parent) : QLabel(parent), m_full(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(m_full);
  }

 protected:
  // The text is always cut from m_full, so a widened row gets back what a narrow one lost. setText
  // can lead to another layout pass and resize; the comparison ends that, since the same width
  // gives the same text. A name merely wrapped onto two lines also differs from m_full, by its
  // line break, and gets the tooltip too.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    const QString shown = elideToLines(m_full, font(), event->size().width(), 2);
    if (shown == text()) return;
    setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
  }

 private:
  QString m_full;
};

}  // namespace

// A width or line count of zero or less returns the text whole, so a label that has no width yet
// keeps its full name.
QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
  if (width <= 0 || lines <= 0 || text.isEmpty()) return text;
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList out;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width has to be set before textStart and textLength are read, because setting it is what
    // breaks the line.
    line.setLineWidth(width);
    // The last permitted line takes all the remaining text, not just its own part, so elidedText
    // can see whether something has to be cut. With lines = 2, the first pass adds the text up to
    // the break and the second adds the rest, shortened if it is wider than width.
    if (i == lines - 1) {
      out << QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
    } else {
      out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
  }
  layout.endLayout();
  return out.join(QLatin1Char('\n'));
}

FileRow::FileRow(const QString& name, const QString& subtitle, QWidget* actions,
                 QWidget* compactActions, QWidget* parent)
    : QWidget(parent),
      m_name(name),
      m_subtitle(subtitle),
      m_actions(actions),
      m_compact(compactActions) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  column->addLayout(row);

  const ToneColors tint = toneColors(QelaTone::neutral);
  m_badge = new QLabel(iconGlyph(kindIcon(fileKindOf(name))), this);
  m_badge->setObjectName(QStringLiteral("fileKindBadge"));
  m_badge->setFixedSize(kBadgeSize, kBadgeSize);
  m_badge->setAlignment(Qt::AlignCenter);
  // Half of the badge size, 40 / 2 = 20, as the radius turns the square into a circle.
  m_badge->setStyleSheet(
      QStringLiteral("background: %1; color: %2; border-radius: %3px; font-size: 19px;")
          .arg(tint.background.name(), tint.foreground.name())
          .arg(kBadgeSize / 2));
  row->addWidget(m_badge, 0, Qt::AlignTop);

  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  m_nameLabel = new NameLabel(name, this);
  // Sizes in logical pixels, as everywhere in the app's style sheets.
  QFont nameFont = m_nameLabel->font();
  nameFont.setPixelSize(16);
  nameFont.setWeight(QFont::DemiBold);
  // NameLabel passes this font to elideToLines, so the measured text matches the drawn text.
  m_nameLabel->setFont(nameFont);
  text->addWidget(m_nameLabel);
  m_subtitleLabel = new QLabel(subtitle, this);
  m_subtitleLabel->setTextFormat(Qt::PlainText);
  m_subtitleLabel->setWordWrap(true);
  m_subtitleLabel->setStyleSheet(QStringLiteral("font-size: 12.5px; font-weight: 500; color: %1;")
                                     .arg(secondaryTextColor().name()));
  m_subtitleLabel->setVisible(!subtitle.isEmpty());
  text->addWidget(m_subtitleLabel);
  row->addLayout(text, 1);

  m_endSlot = new QHBoxLayout;
  m_endSlot->setContentsMargins(kEndGap, 0, 0, 0);
  m_endSlot->setSpacing(0);
  row->addLayout(m_endSlot);
  m_underSlot = new QHBoxLayout;
  m_underSlot->setContentsMargins(0, 0, 0, 0);
  m_underSlot->addStretch(1);
  column->addLayout(m_underSlot);

  // The row becomes the parent, and so the owner, of both widgets, including the one not shown.
  // Either may be null.
  for (QWidget* w : {m_actions, m_compact}) {
    if (w != nullptr) w->setParent(this);
  }
  if (m_compact != nullptr) m_compact->hide();
  // This width is provisional until a parent lays the row out; resizeEvent then arranges it again.
  arrange(width());
}

QWidget* FileRow::shownActions() const {
  // Without compact actions a narrow row falls back to the normal ones, so the result is null only
  // when the row has nothing to show.
  return m_layout != Layout::wide && m_compact != nullptr ? m_compact : m_actions;
}

QString FileRow::badgeGlyph() const { return m_badge->text(); }
// The text as displayed, which may hold a line break or an ellipsis, unlike m_name.
QString FileRow::shownName() const { return m_nameLabel->text(); }

QWidget* FileRow::actionRow(const QList<QWidget*>& buttons, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kActionGap);
  for (QWidget* b : buttons) row->addWidget(b);
  return box;
}

void FileRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width());
}

void FileRow::arrange(int width) {
  const bool narrow = width < kNarrowWidth;
  // At 559 pixels the row is narrow, at 560 wide. Stacking depends on a line break written in the
  // subtitle; a long subtitle that merely wraps does not count.
  const Layout layout = !narrow                                  ? Layout::wide
                        : m_subtitle.contains(QLatin1Char('\n')) ? Layout::narrowStacked
                                                                 : Layout::narrow;
  // m_layout starts as wide, so without m_arranged the first call on a wide row would return
  // before placing any actions.
  if (m_arranged && layout == m_layout) return;
  m_arranged = true;
  m_layout = layout;
  for (QWidget* w : {m_actions, m_compact}) {
    if (w == nullptr) continue;
    // Both slots are tried because the widget may be in either; removing it from a layout that
    // does not hold it does nothing.
    m_endSlot->removeWidget(w);
    m_underSlot->removeWidget(w);
    w->hide();
  }
  // shownActions reads m_layout, which therefore has to be updated before this call.
  QWidget* shown = shownActions();
  if (shown == nullptr) return;
  if (layout == Layout::narrowStacked) {
    m_underSlot->addWidget(shown, 0, Qt::AlignRight);
  } else {
    m_endSlot->addWidget(shown, 0, Qt::AlignVCenter);
  }
  shown->show();
}

}  // namespace qela::app::ui
