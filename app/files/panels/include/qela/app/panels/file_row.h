#pragma once
// FileRow: the entry of the protected-files and received-files lists. A round badge shows the
// kind of the file by its name, the name takes at most two lines, and the actions stand at the
// end of the row, or under the text on a narrow row whose subtitle runs over several lines.

#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace qela::app::ui {

class FileRow final : public QWidget {
 public:
  // Below this width the compact actions are shown, when there are any.
  static constexpr int kNarrowWidth = 560;
  static constexpr int kBadgeSize = 40;

  // The row takes `actions` and `compactActions` (none: the actions serve both widths).
  FileRow(const QString& name, const QString& subtitle, QWidget* actions,
          QWidget* compactActions = nullptr, QWidget* parent = nullptr);

  enum class Layout { wide, narrow, narrowStacked };
  Layout currentLayout() const { return m_layout; }
  // The actions shown now.
  QWidget* shownActions() const;
  QString badgeGlyph() const;
  QString shownName() const;

  // A row of buttons with the gap of 4 the lists use between actions.
  static QWidget* actionRow(const QList<QWidget*>& buttons, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(int width);

  QString m_name;
  QString m_subtitle;
  QHBoxLayout* m_endSlot;
  QHBoxLayout* m_underSlot;
  QLabel* m_badge;
  QLabel* m_nameLabel;
  QLabel* m_subtitleLabel;
  QWidget* m_actions;
  QWidget* m_compact;
  Layout m_layout = Layout::wide;
  bool m_arranged = false;
};

// `text` in at most `lines` lines of `width` pixels in `font`, the last one cut with "…".
QString elideToLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace qela::app::ui
