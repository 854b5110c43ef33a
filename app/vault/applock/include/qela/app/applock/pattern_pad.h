#pragma once
// PatternPad: the 3 x 3 pad a lock pattern is drawn on. Dots are numbered 0 to 8 row by row on
// a 240-unit square of 80-unit cells; a drag picks the dots it passes within 25.6 units of,
// adding the dot halfway between two picked dots that have one, and hands the dots over when
// it ends. It stores nothing.

#include <QList>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <optional>

namespace qela::app {

class PatternPad final : public QWidget {
  Q_OBJECT

 public:
  using Completed = std::function<void(QList<int> dots)>;

  static constexpr int kSize = 240;
  static constexpr double kCell = 80.0;
  static constexpr double kHitRadius = 25.6;

  explicit PatternPad(Completed completed, QWidget* parent = nullptr);

  static QPointF dotCentre(int dot);
  // "0-1-2-5"
  static QString patternText(const QList<int>& dots);

  const QList<int>& selection() const { return m_selected; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void hit(QPointF point);

  Completed m_completed;
  QList<int> m_selected;
  std::optional<QPointF> m_point;  // the pointer while dragging
};

}  // namespace qela::app
