#pragma once
// The shared view components of the app's screens: white panels, toned badges, notes and
// notices, rows, the brand mark and the adaptive app-bar button. Each is a plain widget built
// from its inputs; none of them holds state beyond what it shows.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "qela/app/ui/tone.h"

class QVariantAnimation;

namespace qela::app::ui {

using Action = std::function<void()>;

class BrandMark final : public QWidget {
 public:
  explicit BrandMark(int size, QWidget* parent = nullptr);
  int markSize() const { return m_size; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_size;
};

class ToneBadge final : public QLabel {
 public:
  ToneBadge(Icon icon, QelaTone tone, int size, std::optional<int> iconSize = std::nullopt,
            QWidget* parent = nullptr);
  QelaTone tone() const { return m_tone; }

 private:
  QelaTone m_tone;
};

class Panel : public QFrame {
 public:
  Panel(QWidget* child, QMargins padding, QWidget* parent = nullptr);
};

class GroupedCard final : public Panel {
 public:
  explicit GroupedCard(const QList<QWidget*>& children, QWidget* parent = nullptr);
};

class SectionTitle final : public QWidget {
 public:
  explicit SectionTitle(const QString& title, const QString& subtitle = {},
                        QWidget* trailing = nullptr, QWidget* parent = nullptr);
};

struct StatusRowOptions {
  QString title{};
  QString subtitle{};  // empty: none
  std::optional<Icon> leadingIcon{};
  QWidget* trailing = nullptr;
  Action onTap{};  // none: the row does not react to taps
  bool dense = false;
  bool chevron = false;
  bool boldTitle = false;
  std::optional<QColor> titleColor{};
};

class StatusRow final : public QFrame {
 public:
  explicit StatusRow(StatusRowOptions options, QWidget* parent = nullptr);
  QString title() const;
  QString subtitle() const;
  void setSubtitle(const QString& subtitle);
  bool isTappable() const { return static_cast<bool>(m_onTap); }
  bool hasChevron() const { return m_chevron != nullptr; }
  // What a tap does; also reachable from the keyboard (Space or Enter).
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* m_title;
  QLabel* m_subtitle;
  QLabel* m_chevron = nullptr;
  Action m_onTap;
};

class NoticeCard final : public QFrame {
 public:
  NoticeCard(const QString& message, const QString& title, QelaTone tone,
             std::optional<Icon> icon = std::nullopt, QWidget* action = nullptr,
             QWidget* parent = nullptr);
  Icon icon() const { return m_icon; }
  QString message() const;

 private:
  Icon m_icon;
  QLabel* m_message;
};

class InlineNote final : public QLabel {
 public:
  InlineNote(const QString& text, QelaTone tone, std::optional<Icon> icon = std::nullopt,
             QWidget* parent = nullptr);
  QString noteText() const { return m_text; }
  QelaTone tone() const { return m_tone; }

 private:
  QString m_text;
  QelaTone m_tone;
};

class ErrorLine final : public QLabel {
 public:
  explicit ErrorLine(const QString& text, QWidget* parent = nullptr);
};

class SecretKindNote final : public QFrame {
 public:
  explicit SecretKindNote(SecretKind kind, QWidget* parent = nullptr);
};

struct ChoiceCardOptions {
  QString headline{};  // the label of the mode the card stands for
  QString title{};
  QString subtitle{};
  QStringList bullets{};
  bool selected = false;
  Action onTap{};  // none disables the card
};

class ChoiceCard final : public QFrame {
 public:
  explicit ChoiceCard(ChoiceCardOptions options, QWidget* parent = nullptr);
  bool isSelected() const { return m_selected; }
  void setSelected(bool selected);
  void setTapAction(Action onTap);
  QString headline() const;
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void applyLook();
  void paintHighlight(double amount);

  QLabel* m_radio;
  QLabel* m_headline;
  QVariantAnimation* m_highlight = nullptr;
  bool m_selected;
  Action m_onTap;
};

struct StatusViewOptions {
  QString title{};
  std::optional<SecretKind> secretKind{};
  QString message{};
  QString errorText{};
  QWidget* footer = nullptr;
  QList<QWidget*> children{};
};

class StatusView final : public QWidget {
 public:
  explicit StatusView(StatusViewOptions options, QWidget* parent = nullptr);
};

class SearchField final : public QLineEdit {
 public:
  SearchField(const QString& hint, std::function<void(const QString&)> onChanged,
              QWidget* parent = nullptr);
  bool clearButtonShown() const;
  // The clear button: empties the text and reports "" once.
  void clearText();

 private:
  QToolButton* m_clear;
  std::function<void(const QString&)> m_onChanged;
  bool m_clearing = false;
};

class EmptyState final : public QWidget {
 public:
  EmptyState(const QString& title, const QString& message, Icon icon, QWidget* action = nullptr,
             bool compact = false, QWidget* parent = nullptr);
};

// The empty view inside a list: as EmptyState, with the icon in a smaller (56-unit) circle. The
// circle is the child named "emptyIcon".
class ListEmptyView final : public QWidget {
 public:
  ListEmptyView(Icon icon, const QString& title, const QString& message, QWidget* action = nullptr,
                QWidget* parent = nullptr);
};

// An app-bar action: a text button with icon and label on a wide window with ordinary text
// size, an icon button otherwise. The label is the tooltip in both forms.
class AdaptiveActionButton final : public QToolButton {
 public:
  static constexpr int kWideWindow = 800;

  AdaptiveActionButton(const QString& label, Icon icon, Action action, double textScale = 1.0,
                       QWidget* parent = nullptr);
  bool showsLabel() const { return m_showsLabel; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void adapt();

  QString m_label;
  Icon m_icon;
  double m_textScale;
  bool m_showsLabel = false;
  QPointer<QWidget> m_watchedWindow;
};

// A wrapping label of plain text, so a name or message from outside never renders as markup;
// the style sheet and object name only when given.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style = {},
                   const char* objectName = nullptr);

}  // namespace qela::app::ui
