#pragma once
// Holds the engine's busy flag for one key-store signature taken with the engine mutex
// released: the flag is cleared on the way out only while the generation is still the one the
// signature started under, since a clear of the binding meanwhile hands the flag to whatever
// runs next. The caller holds the engine mutex when the guard is made and when it ends.

#include <atomic>
#include <cstdint>

namespace qela::host {

struct BusyWhileSigning {
  bool& busy;
  const std::atomic<std::uint64_t>& generation;
  std::uint64_t started;
  ~BusyWhileSigning() {
    if (generation.load() == started) busy = false;
  }
};

}  // namespace qela::host
