#pragma once
// The tree of views above every screen: the root view holds the one navigator (wrapped in the
// app-lock gate in server mode), whose first route is the mode gate; the mode gate shows the
// mode choice, the standalone page or, in server mode, the update gate over the router.

#include <QPointer>
#include <QSize>
#include <QWidget>

namespace qela::app {

struct AppContext;

namespace ui {
class Navigator;
}

class AppModeGate final : public QWidget {
 public:
  explicit AppModeGate(AppContext& context, QWidget* parent = nullptr);
  QWidget* content() const { return m_content; }

 private:
  void rebuild();

  AppContext& m_context;
  QWidget* m_content = nullptr;
};

class AppRoot final : public QWidget {
 public:
  // The smallest window every screen fits in whole: the app bars with their actions, the files
  // tab's three buttons and a row with its share button, the standalone page without a
  // sideways scroll, and the tallest dialog over its scrim. The window cannot be made smaller.
  static constexpr QSize kMinimumSize{720, 560};

  explicit AppRoot(AppContext& context, QWidget* parent = nullptr);
  ui::Navigator& navigator() const { return *m_navigator; }
  AppModeGate& modeGate() const { return *m_gate; }

 private:
  void rebuild();

  AppContext& m_context;
  ui::Navigator* m_navigator;
  AppModeGate* m_gate;
  QPointer<QWidget> m_lockGate;
  bool m_built = false;
};

}  // namespace qela::app
