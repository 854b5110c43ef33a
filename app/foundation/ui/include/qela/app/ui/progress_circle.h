#pragma once

#include <QObject>
#include <QTimer>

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

}  // namespace qela::app::ui
