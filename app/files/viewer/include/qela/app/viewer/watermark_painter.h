#pragma once
// WatermarkPainter: the viewer's name and the time of opening, repeated in shifted rows turned
// by -22.5 degrees about the centre, so that every part of the document area carries it; and
// WatermarkLayer, the widget that lays it over the document without taking pointer input.

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <vector>

class QPainter;

namespace qela::app {

class WatermarkPainter {
 public:
  static constexpr double kRotation = -0.39269908169872414;  // -pi/8
  static constexpr double kColumnGap = 80;
  static constexpr double kRowGap = 90;

  explicit WatermarkPainter(QString text) : m_text(std::move(text)) {}
  const QString& text() const { return m_text; }
  // Only a change of the text changes what is painted.
  bool shouldRepaint(const WatermarkPainter& previous) const { return previous.m_text != m_text; }

  static QFont font();     // 16 px, weight 600
  static QColor colour();  // grey 90, 90, 90 at opacity 61 of 255

  // The width and height of `text` laid out on one line in font().
  static QSizeF laidOutSize(const QString& text);
  // The top-left corners of the text, in the frame moved to the canvas centre and rotated, for
  // a canvas of `canvas` and a laid-out text of `text`.
  static std::vector<QPointF> placements(QSizeF canvas, QSizeF text);

  void paint(QPainter& painter, QSizeF canvas) const;

 private:
  QString m_text;
};

class WatermarkLayer final : public QWidget {
 public:
  explicit WatermarkLayer(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return m_painter.text(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  WatermarkPainter m_painter{QString()};
};

}  // namespace qela::app
