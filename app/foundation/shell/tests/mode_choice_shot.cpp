// Renders the first-start mode choice in a window of the program's size and writes it as a PNG,
// so its Korean texts can be looked at on a real X server (xvfb-run).

#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <cstdio>

#include "memory_preferences.h"
#include "qela/app/shell/app_mode.h"
#include "qela/app/shell/mode_choice_page.h"
#include "qela/app/ui/components.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [select-server|select-standalone]\n", argv[0]);
    return 2;
  }
  qela::platform::MemoryPreferences prefs;
  qela::app::AppModeStore store(prefs);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  auto* page = new qela::app::ModeChoicePage(store);
  // The root view's background rule, without the rest of the app around the page.
  window.setStyleSheet(QStringLiteral(
      "QMainWindow, QScrollArea, QScrollArea > QWidget > QWidget { background: #F7F6F2; }"));
  window.setCentralWidget(page);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  if (argc > 2 && QByteArray(argv[2]) == "select-server") page->select(qela::app::AppMode::server);
  if (argc > 2 && QByteArray(argv[2]) == "select-standalone") {
    page->select(qela::app::AppMode::standalone);
  }
  QTest::qWait(500);  // the selection highlight fades in over 200 ms
  return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
