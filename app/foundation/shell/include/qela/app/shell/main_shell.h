#pragma once
// The main shell of a fully set-up legacy session: an app bar with the account's e-mail and
// three actions, four tabs whose bodies stay alive while hidden, and the update banner.

#include <QPointer>
#include <QWidget>
#include <array>
#include <vector>

#include "qela/app/ui/list_handle.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QStackedWidget;
class QTabBar;

namespace qela::app {

struct AppContext;

class MainShell final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kEmailMinWindowWidth = 540;
  static constexpr int kTabCount = 4;

  explicit MainShell(AppContext& context, QWidget* parent = nullptr);

  int selectedTab() const { return m_selected; }
  bool vaultVisited() const { return m_vaultVisited; }
  QWidget* tabBody(int index) const;
  QTabBar* tabBar() const { return m_tabBar; }
  bool showsEmail() const;

  void onShellTabChanged(int index);
  ui::ScreenTask<> signOut();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ui::ScreenTask<> afterFirstFrame();
  void placeTab(int index);
  void adaptToWindow();

  AppContext& m_context;
  QTabBar* m_tabBar;
  QStackedWidget* m_bodies;
  QLabel* m_email;
  std::array<QWidget*, kTabCount> m_tabBodies{};
  void reloadLists(int index);

  std::array<std::vector<ui::ListKey>, kTabCount> m_lists{};
  int m_selected = 0;
  bool m_vaultVisited = false;
  bool m_firstFrameDone = false;
  QPointer<QWidget> m_watchedWindow;
};

}  // namespace qela::app
