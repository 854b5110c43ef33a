/*
 * Declares a page that keeps the mode picked so far in m_selected, apart from the current mode in
 * the AppModeStore. No mode is selected at first. The store is held by reference, so it must
 * outlive the page.
 */
#pragma once
// The first-start choice between server and standalone mode.

#include <QWidget>
#include <optional>

#include "qela/app/shell/app_mode.h"
#include "qela/app/ui/screen_task.h"

class QPushButton;

namespace qela::app {

namespace ui {
class ChoiceCard;
}

class ModeChoicePage final : public QWidget {
 public:
  explicit ModeChoicePage(AppModeStore& store, QWidget* parent = nullptr);

  std::optional<AppMode> selectedMode() const { return m_selected; }
  bool isBusy() const { return m_busy; }
  void select(AppMode mode);
  QPushButton* confirmButton() const { return m_confirm; }
  ui::ChoiceCard* card(AppMode mode) const;

  ui::ScreenTask<> confirmModeChoice();

 private:
  void refresh();

  // Not owned: this is the same store whose modeChanged makes the mode gate replace its content.
  AppModeStore& m_store;
  std::optional<AppMode> m_selected;
  bool m_busy = false;
  ui::ChoiceCard* m_serverCard;
  ui::ChoiceCard* m_standaloneCard;
  QPushButton* m_confirm;
};

}  // namespace qela::app
