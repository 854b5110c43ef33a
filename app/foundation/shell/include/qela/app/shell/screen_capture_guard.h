#pragma once
// Wraps a sensitive page. The guard would cover the page while a screen recording or mirroring
// is detected, but no platform here reports that, so every guard is off: nothing is listened
// to and the page is shown unchanged.

#include <QVBoxLayout>
#include <QWidget>

namespace qela::app {

class ScreenCaptureGuard final : public QWidget {
 public:
  explicit ScreenCaptureGuard(QWidget* page, QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
  }
  bool isEnabledGuard() const { return false; }
};

}  // namespace qela::app
