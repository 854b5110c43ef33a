/*
 * Drives a Qt window with simulated input and reads back what it shows, walking the widgets below
 * a root afresh for each lookup. Only visible descendants count; the root itself is not searched.
 * Clicks by text or object name share one polling helper, which waits until the widget exists and
 * is enabled. A step that finds nothing returns false, null or empty text and does not fail the
 * test itself, so callers must check the result.
 */
#include "road_steps.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QTabBar>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace qela::app::harness {

namespace fs = std::filesystem;

QString textOf(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}

std::string screenText(QWidget* root) {
  std::string out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const QString text = textOf(w);
    if (text.isEmpty()) continue;
    out += std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + ": " +
           text.toStdString() + "\n";
  }
  return out;
}

QWidget* shownWithText(QWidget* root, const QString& text) {
  QWidget* found = nullptr;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w->isVisible() && textOf(w) == text) found = w;
  }
  return found;
}

bool waitForText(QWidget* root, const QString& text, int ms) {
  return QTest::qWaitFor([&] { return shownWithText(root, text) != nullptr; }, ms);
}

namespace {

// Runs the lookup again on every poll, so a widget replaced during the wait is not clicked through
// an old pointer. A missing or disabled target keeps the wait going; on timeout nothing is
// clicked.
bool clickWhenReady(const std::function<QWidget*()>& find, int ms) {
  QWidget* target = nullptr;
  const bool ready = QTest::qWaitFor(
      [&] {
        target = find();
        return target != nullptr && target->isEnabled();
      },
      ms);
  if (!ready) return false;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
  return true;
}

}  // namespace

bool click(QWidget* root, const QString& text, int ms) {
  return clickWhenReady([&] { return shownWithText(root, text); }, ms);
}

bool clickNamed(QWidget* root, const QString& objectName, int ms) {
  return clickWhenReady(
      [&]() -> QWidget* {
        QWidget* found = nullptr;
        for (QWidget* w : root->findChildren<QWidget*>(objectName)) {
          if (w->isVisible()) found = w;
        }
        return found;
      },
      ms);
}

void typeInto(QWidget* field, const QString& text) {
  // One character at 0x80 or above sends the whole text as a single commit: "a가" is not split,
  // since 가 is U+AC00.
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
  if (ascii) {
    QTest::keyClicks(field, text);
    return;
  }
  QInputMethodEvent commit;
  commit.setCommitString(text);
  QCoreApplication::sendEvent(field, &commit);
}

bool type(QWidget* root, const QString& fieldName, const QString& text) {
  auto* field = shownChild<QLineEdit>(root, fieldName);
  if (field == nullptr) return false;
  field->clear();
  typeInto(field, text);
  return true;
}

QWidget* rowButton(QWidget* root, const QString& name, const QString& buttonText) {
  QWidget* label = nullptr;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->isVisible() && l->text() == name) label = l;
  }
  // Climbs from the label one parent at a time, so the closest container with a matching button
  // wins over the wider list. With no label the loop never runs.
  for (QWidget* up = label; up != nullptr; up = up->parentWidget()) {
    for (QAbstractButton* b : up->findChildren<QAbstractButton*>()) {
      if (b->isVisible() && b->text() == buttonText) return b;
    }
  }
  return nullptr;
}

bool clickTab(QWidget* root, const QString& title) {
  for (QTabBar* bar : root->findChildren<QTabBar*>()) {
    if (!bar->isVisible()) continue;
    for (int i = 0; i < bar->count(); ++i) {
      // Two spaces must precede the title in a longer tab text: "3  Files" matches "Files", "My
      // Files" does not.
      if (bar->tabText(i) == title || bar->tabText(i).endsWith(QStringLiteral("  ") + title)) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
        return true;
      }
    }
  }
  // The tab bars are checked once without waiting; only this fallback to a button or label waits.
  return click(root, title);
}

QString unansweredRequestText(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const QString text = textOf(w);
    if (w->isVisible() && (text.contains(QStringLiteral("no script"), Qt::CaseInsensitive) ||
                           text.contains(QStringLiteral("NOT_SCRIPTED")))) {
      return text;
    }
  }
  return {};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the return.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writePdf(const fs::path& path, const QString& text) {
  QPdfWriter writer(QString::fromStdString(path.string()));
  // Declared after the writer so that it is destroyed first, which ends the painting while the
  // writer still exists.
  QPainter painter(&writer);
  painter.drawText(QPointF(200, 400), text);
}

}  // namespace qela::app::harness
