#pragma once
// A TimerSource whose timers fire only when a test says so, so that a screen's polls, countdowns
// and relocks run on the test's schedule and never on the wall clock.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/ui/page_timer.h"

namespace qela::app {

class ManualTimers final : public ui::TimerSource {
 public:
  class Timer final : public ui::RepeatingTimer {
   public:
    explicit Timer(ManualTimers& owner) : m_owner(owner) { m_owner.m_timers.push_back(this); }
    ~Timer() override { std::erase(m_owner.m_timers, this); }
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
      m_interval = interval;
      m_onTick = std::move(onTick);
      m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    std::chrono::milliseconds interval() const { return m_interval; }
    void fire() {
      if (m_active) m_onTick();
    }

   private:
    ManualTimers& m_owner;
    std::function<void()> m_onTick;
    std::chrono::milliseconds m_interval{0};
    bool m_active = false;
  };

  std::unique_ptr<ui::RepeatingTimer> makeTimer() override {
    return std::make_unique<Timer>(*this);
  }
  // Fires every running timer once, or only those of one interval; one that goes while
  // another fires is skipped.
  void fire(std::optional<std::chrono::milliseconds> interval = std::nullopt) {
    const std::vector<Timer*> running = m_timers;
    for (Timer* t : running) {
      if (std::find(m_timers.begin(), m_timers.end(), t) == m_timers.end()) continue;
      if (!interval || t->interval() == *interval) t->fire();
    }
  }
  // The running timers of an interval.
  int activeCount(std::chrono::milliseconds interval) const {
    int n = 0;
    for (const Timer* t : m_timers) n += t->isActive() && t->interval() == interval ? 1 : 0;
    return n;
  }
  // Every timer made and not yet destroyed, running or not.
  const std::vector<Timer*>& timers() const { return m_timers; }

 private:
  std::vector<Timer*> m_timers;
};

}  // namespace qela::app
