#include "qela/app/ui/page_timer.h"

namespace qela::app::ui {
namespace {

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer() {
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
      if (m_onTick) m_onTick();
    });
  }
  void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
    m_onTick = std::move(onTick);
    m_timer.start(interval);
  }
  // The callback is kept: a tick may stop its own timer while it runs.
  void stop() override { m_timer.stop(); }
  bool isActive() const override { return m_timer.isActive(); }

 private:
  QTimer m_timer;
  std::function<void()> m_onTick;
};

}  // namespace

std::unique_ptr<RepeatingTimer> QtTimerSource::makeTimer() {
  return std::make_unique<QtRepeatingTimer>();
}

}  // namespace qela::app::ui
