#pragma once
// The repeating timers of pages that count down. A timer only wakes a page; what the page shows
// comes from its own count or from the injected clock, so tests fire the ticks by hand.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace qela::app::ui {

class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  // Restarts the timer; onTick runs once per interval until stop().
  virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::unique_ptr<RepeatingTimer> makeTimer() = 0;
};

// Qt's own timers, for the program.
class QtTimerSource final : public TimerSource {
 public:
  std::unique_ptr<RepeatingTimer> makeTimer() override;
};

}  // namespace qela::app::ui
