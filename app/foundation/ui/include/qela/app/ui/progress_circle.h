#pragma once

#include <QObject>
#include <QTimer>
#include <QWidget>

class QAbstractButton;

namespace qela::app::ui {

// A turning arc in a button's icon place while its action runs. The button keeps its text; its
// icon is cleared again when the circle stops, so a button that had none keeps none.
class ButtonProgressCircle final : public QObject {
 public:
  ButtonProgressCircle(QAbstractButton& button, int size);
  void setRunning(bool running);
  bool isRunning() const { return m_timer.isActive(); }

 private:
  void drawFrame();

  QAbstractButton& m_button;
  int m_size;
  int m_angle = 0;
  QTimer m_timer;
};

// The same turning arc on its own, in the brand's yellow, where a screen waits with no
// button whose action runs. It turns while it is shown.
class ProgressCircle final : public QWidget {
 public:
  explicit ProgressCircle(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int m_angle = 0;
  QTimer m_timer;
};

}  // namespace qela::app::ui
