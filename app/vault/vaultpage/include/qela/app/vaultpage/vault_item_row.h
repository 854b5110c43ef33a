#pragma once
// The pieces of the vault list and of the narrow layout: the item icon, one list row, and
// VaultItemPage, the full page that shows an opened item and closes with "edit", "delete" or
// nothing.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <optional>

#include "qela/app/items/vault_item.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/app_bar_page.h"

class QPushButton;
class QScrollBar;
class QToolButton;
class QVBoxLayout;

namespace qela::app::ui {
class UrlLauncher;
}

namespace qela::app {

// A login with a title: its first character in upper case on a light rounded square; else the
// type's glyph (a lock without a name part) on a neutral badge.
// Painted rather than styled: a list makes many of them, and a style sheet per widget costs
// more than the row itself.
class VaultItemIcon final : public QLabel {
 public:
  VaultItemIcon(const std::optional<VaultItemMeta>& meta, int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_background;
  QColor m_foreground;
  int m_radius;
};

struct VaultItemRowOptions {
  std::optional<VaultItemMeta> meta;
  QString subtitle;
  bool first = false;
  bool last = false;
  bool selected = false;
  bool chevron = false;
  std::function<void()> onTap;
};

// One row: the icon, the title over the subtitle, and a chevron; its background, rounded at
// the first and the last row, and the line under it are painted, and the colours of its texts
// come from the style sheet of the VaultItemList it is made in.
class VaultItemRow final : public QFrame {
 public:
  explicit VaultItemRow(VaultItemRowOptions options, QWidget* parent = nullptr);
  QString title() const;
  QString subtitle() const;
  bool isSelected() const { return m_selected; }
  bool hasChevron() const { return m_chevron != nullptr; }
  // Runs the tap action; also reachable from the keyboard (Space or Enter).
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* m_title;
  QLabel* m_subtitle;
  QLabel* m_chevron = nullptr;
  bool m_selected;
  std::function<void()> m_onTap;
  bool m_first;
  bool m_last;
};

// The rows of a list, made as they come into view: a list of thousands of items builds the
// rows of its first screens, and more whenever the scroll bar it is given nears its end, so
// neither a load nor a search key press waits for rows no one sees. Named "vaultItemList".
class VaultItemList final : public QWidget {
 public:
  using RowOptions = std::function<VaultItemRowOptions(std::size_t index)>;
  // `makeRow` gives the options of row `index` below `count`; it is called as rows are made.
  VaultItemList(std::size_t count, RowOptions makeRow, QScrollBar* scrollBar,
                QWidget* parent = nullptr);
  // The rows made so far, in order.
  const QList<VaultItemRow*>& rows() const { return m_rows; }
  std::size_t count() const { return m_count; }

 private:
  void addRows(std::size_t n);
  // More rows while the rows made end within a screen below what is shown.
  void fillView();

  std::size_t m_count;
  RowOptions m_makeRow;
  QPointer<QScrollBar> m_scrollBar;
  QVBoxLayout* m_column;
  QList<VaultItemRow*> m_rows;
  bool m_fillPending = false;
};

// The opened item as a page of its own (narrow layout): "수정" closes it with "edit", the menu's
// "지우기" with "delete", the back action with nothing; its view copies through `copy` and asks
// `contentsOpen` before every reveal and copy.
class VaultItemPage final : public ui::AppBarPage {
 public:
  VaultItemPage(const VaultItemMeta& meta, const VaultFields& fields, VaultCopyAction copy,
                ui::UrlLauncher& launcher, VaultContentsCheck contentsOpen = {},
                QWidget* parent = nullptr);
  QPushButton* editButton() const { return m_edit; }
  QToolButton* moreButton() const { return m_more; }
  VaultItemView* view() const { return m_view; }
  // What the menu's "지우기" does.
  void chooseDelete();

 private:
  QPushButton* m_edit;
  QToolButton* m_more;
  VaultItemView* m_view;
};

}  // namespace qela::app
