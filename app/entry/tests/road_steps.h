#pragma once
// What a road test does on a window as the user would: find what is shown by its text or
// object name, click it once it is enabled, type into a field, pick a tab or a list row's
// button, and read what the window shows for a failure's message. Every wait ends when its
// condition holds; the time given only bounds a step that never comes.

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <string>

namespace qela::app::harness {

inline constexpr int kStepWait = 15000;

// The text a button or label shows, "" for any other widget.
QString textOf(QWidget* w);
// What a user would read on the window now, one widget a line.
std::string screenText(QWidget* root);
// The last shown widget with exactly this text (the one made last lies on top), or none.
QWidget* shownWithText(QWidget* root, const QString& text);
bool waitForText(QWidget* root, const QString& text, int ms = kStepWait);
// Waits for an enabled widget of this text and clicks it.
bool click(QWidget* root, const QString& text, int ms = kStepWait);
// Waits for an enabled widget of this object name and clicks it.
bool clickNamed(QWidget* root, const QString& objectName, int ms = kStepWait);
// Types into the widget as a user would: key by key, or, for text beyond ASCII, committed by
// the input method as Korean input arrives.
void typeInto(QWidget* field, const QString& text);
// Clears the shown field of that object name and types the text into it.
bool type(QWidget* root, const QString& fieldName, const QString& text);
// The button of that text in the list row that shows the name, or none.
QWidget* rowButton(QWidget* root, const QString& name, const QString& buttonText);
// Selects the shell's tab of that title.
bool clickTab(QWidget* root, const QString& title);
// A shown text that tells of a request nothing on the service answered ("no script"), or "".
QString unansweredRequestText(QWidget* root);

// The last shown child of that type and object name, waited for up to `ms`.
template <typename T>
T* shownChild(QWidget* root, const QString& name, int ms = kStepWait) {
  T* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        found = nullptr;
        for (T* w : root->findChildren<T*>(name)) {
          if (w->isVisible()) found = w;
        }
        return found != nullptr;
      },
      ms);
  return found;
}

// The last shown widget of that class, also of a class without its own meta-object (which
// findChild cannot tell apart), or none.
template <typename T>
T* shownOfClass(QWidget* root) {
  T* found = nullptr;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* t = dynamic_cast<T*>(w); t != nullptr && w->isVisible()) found = t;
  }
  return found;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// A one-page PDF written by Qt's own writer.
void writePdf(const std::filesystem::path& path, const QString& text);

}  // namespace qela::app::harness
