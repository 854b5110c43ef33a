#pragma once
// The window and command line shared by the preview programs, which show one screen of the app
// for a look on a real X server: the program's main window (titled "QELA", the app's
// background, 1280x720 at 10,10) and the reading of `[OUTPUT.png] MODE [more…]`.

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace qela::app::ui {
class Navigator;
}

namespace qela::testing {

inline constexpr QSize kProgramWindowSize{1280, 720};

// What a preview's command line holds. A preview that writes a PNG takes its path first.
struct PreviewUsage {
  bool shot = false;
  QList<QByteArray> modes;
  // The optional arguments after the mode, as the usage line names them ("[seconds]").
  const char* more = "";
};

class PreviewArgs {
 public:
  // None, once the usage line is printed to stderr, when the mode is missing or not one of the
  // list; a preview then exits with 2.
  static std::optional<PreviewArgs> parse(int argc, char** argv, const PreviewUsage& usage);

  const QByteArray& mode() const { return m_mode; }
  const QString& shotPath() const { return m_shotPath; }
  // The optional argument at this place after the mode (0 the first), read as a whole number
  // (0 when it is not one), or the fallback when it was not given.
  int number(int index, int fallback) const;
  QString text(int index, const QString& fallback) const;

 private:
  QByteArray m_mode;
  QString m_shotPath;
  QStringList m_more;
};

// The program's main window with the app's navigator as its content, or with any other widget
// as its content. Pages, dialogs and their waiters are gone once close() or the destructor ran.
class PreviewWindow {
 public:
  // A navigator whose first route is this page, or a blank page when none is given.
  explicit PreviewWindow(QWidget* firstPage = nullptr, QSize size = kProgramWindowSize);
  // A window of this content alone, without a navigator.
  static PreviewWindow ofContent(QWidget* content, QSize size = kProgramWindowSize);
  ~PreviewWindow();
  PreviewWindow(PreviewWindow&&) = default;
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;
  PreviewWindow& operator=(PreviewWindow&&) = delete;

  QMainWindow& window() { return *m_window; }
  // Only in a window made with a navigator.
  app::ui::Navigator& navigator() { return *m_navigator; }
  QWidget* firstPage() const { return m_firstPage; }

  // Shows the window; false when it was never exposed.
  [[nodiscard]] bool show();
  // Writes what the window shows as a PNG; false when it could not be written.
  [[nodiscard]] bool saveShot(const QString& path);
  // Closes every pushed page and dialog and deletes the content, so the pages' waiters end while
  // the services they hold still exist; call it before stopping the fake service.
  void close();

  // The window size from the first two arguments, `<width> <height>`, where a preview takes them.
  static QSize sizeFromArguments(const QStringList& arguments);

 private:
  PreviewWindow(QWidget* content, app::ui::Navigator* navigator, QWidget* firstPage, QSize size);

  std::unique_ptr<QMainWindow> m_window;
  app::ui::Navigator* m_navigator = nullptr;
  QWidget* m_firstPage = nullptr;
};

}  // namespace qela::testing
