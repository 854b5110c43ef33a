#pragma once
// The image of the secure viewer: the page's decoded pixels painted straight from memory (no
// pixmap, so no copy in a cache), centred at scale 1 with bilinear filtering and no repetition,
// panned by dragging and zoomed by the wheel within 0.8 to 2.5.

#include <QImage>
#include <QPointF>
#include <QWidget>
#include <optional>

namespace qela::app {

class ImageView final : public QWidget {
 public:
  static constexpr double kMinZoom = 0.8;
  static constexpr double kMaxZoom = 2.5;

  // `image` belongs to the caller and must outlive the view or be detached with clear().
  ImageView(const QImage* image, QWidget* parent = nullptr);
  void clear();
  bool showsImage() const { return m_image != nullptr && !m_image->isNull(); }
  double zoom() const { return m_zoom; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const QImage* m_image;
  double m_zoom = 1.0;
  QPointF m_pan;
  std::optional<QPointF> m_dragFrom;
};

}  // namespace qela::app
