/*
 * Reads a preview's arguments and puts its screen into a main window that can be shown, saved as
 * an image and closed. The QMainWindow owns the content widget, while the navigator and first page
 * are kept as plain pointers into it. close() clears both, so neither may be used afterwards.
 */
#include "qela/testing/preview_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <cstdio>

#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"

namespace qela::testing {

std::optional<PreviewArgs> PreviewArgs::parse(int argc, char** argv, const PreviewUsage& usage) {
  // With shot set, argv[1] is the PNG path and the mode moves to argv[2]; the extra arguments
  // follow the mode.
  const int modeAt = usage.shot ? 2 : 1;
  PreviewArgs args;
  if (argc > modeAt) args.m_mode = QByteArray(argv[modeAt]);
  if (argc <= modeAt || !usage.modes.contains(args.m_mode)) {
    std::fprintf(stderr, "usage: %s %s%s%s%s\n", argc > 0 ? argv[0] : "preview",
                 usage.shot ? "OUTPUT.png " : "", usage.modes.join('|').constData(),
                 *usage.more != '\0' ? " " : "", usage.more);
    return std::nullopt;
  }
  if (usage.shot) args.m_shotPath = QString::fromLocal8Bit(argv[1]);
  for (int i = modeAt + 1; i < argc; ++i) args.m_more.append(QString::fromLocal8Bit(argv[i]));
  return args;
}

// After `out.png list 5`, number(0, 9) is 5 and number(1, 9) is 9.
int PreviewArgs::number(int index, int fallback) const {
  return index < m_more.size() ? m_more[index].toInt() : fallback;
}

QString PreviewArgs::text(int index, const QString& fallback) const {
  return index < m_more.size() ? m_more[index] : fallback;
}

PreviewWindow::PreviewWindow(QWidget* firstPage, QSize size)
    : PreviewWindow(nullptr, new app::ui::Navigator, firstPage != nullptr ? firstPage : new QWidget,
                    size) {}

PreviewWindow PreviewWindow::ofContent(QWidget* content, QSize size) {
  return PreviewWindow(content, nullptr, nullptr, size);
}

PreviewWindow::PreviewWindow(QWidget* content, app::ui::Navigator* navigator, QWidget* firstPage,
                             QSize size)
    : m_window(std::make_unique<QMainWindow>()), m_navigator(navigator), m_firstPage(firstPage) {
  m_window->setWindowTitle(QStringLiteral("QELA"));
  // The app's own look, as the root view carries it in the program.
  m_window->setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }") +
                          app::ui::appStyleSheet());
  if (m_navigator != nullptr) {
    m_navigator->setFirstRoute(m_firstPage);
    content = m_navigator;
  }
  m_window->setCentralWidget(content);
  m_window->resize(size);
  m_window->move(10, 10);
}

// A moved-from window holds no QMainWindow, so only the object that received it closes the
// content.
PreviewWindow::~PreviewWindow() {
  if (m_window) close();
}

bool PreviewWindow::show() {
  m_window->show();
  return QTest::qWaitForWindowExposed(m_window.get());
}

bool PreviewWindow::saveShot(const QString& path) { return m_window->grab().save(path); }

void PreviewWindow::close() {
  if (m_navigator != nullptr) m_navigator->popToFirst();
  // Pending deleteLater calls are carried out here by hand, as they would otherwise wait for an
  // event loop, while the content still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Taking the widget passes its ownership here. On a second close(), such as the destructor's, it
  // is null and the delete does nothing.
  delete m_window->takeCentralWidget();
  m_navigator = nullptr;
  m_firstPage = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Index 0 is skipped as the program name, so {preview, 800} gives 800x720.
QSize PreviewWindow::sizeFromArguments(const QStringList& arguments) {
  return {arguments.size() > 1 ? arguments[1].toInt() : kProgramWindowSize.width(),
          arguments.size() > 2 ? arguments[2].toInt() : kProgramWindowSize.height()};
}

}  // namespace qela::testing
