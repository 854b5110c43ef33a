#pragma once
// The wall clock that session deadlines are judged by; tests hand in a clock they move.

#include <QDateTime>
#include <cstdint>

namespace qela::app {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Unix time in whole milliseconds, rounded down.
  virtual std::int64_t nowUnixMs() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  std::int64_t nowUnixMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

}  // namespace qela::app
