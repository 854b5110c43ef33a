#include "library.h"

namespace qela::scr {

Library& library() {
  // Deliberately leaked: destroying it at exit would race the scheduler thread against callers
  // still inside an export on other threads.
  static Library* const state = new Library();
  return *state;
}

namespace {

// `init`: both registries exist, empty, before the first export is called. The scheduler's
// thread starts with the first timer and the pass threads with the first large pass, not here,
// so loading starts no thread.
[[gnu::constructor]] void init() { (void)library(); }

}  // namespace

}  // namespace qela::scr
