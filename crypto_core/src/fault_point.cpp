// The hook behind the fault points of the test copy of the library. This file is compiled only
// into that copy (QELA_SCR_FAULT_POINTS), whose version script exports the installer beside the
// fifteen exports.

#include "fault_point.h"

#ifndef QELA_SCR_FAULT_POINTS
#error "fault_point.cpp belongs to the test copy of the library only"
#endif

#include <mutex>

extern "C" {
using scr_test_fault_hook = void (*)(void* context, int point, const char* detail,
                                     unsigned long long detailLen);
// Installs `hook` (null removes it); it runs on the thread that reaches a point, inside the
// exported call, with no lock of the library held.
__attribute__((visibility("default"))) void scr_test_set_fault_hook(scr_test_fault_hook hook,
                                                                    void* context);
}

namespace qela::scr::fault {
namespace {

struct Hook {
  scr_test_fault_hook call = nullptr;
  void* context = nullptr;
};

std::mutex g_mutex;
Hook g_hook;

}  // namespace

void reach(Point point, std::string_view detail) noexcept {
  Hook hook;
  {
    const std::lock_guard lock(g_mutex);
    hook = g_hook;
  }
  if (hook.call != nullptr) {
    hook.call(hook.context, static_cast<int>(point), detail.data(), detail.size());
  }
}

}  // namespace qela::scr::fault

void scr_test_set_fault_hook(scr_test_fault_hook hook, void* context) {
  const std::lock_guard lock(qela::scr::fault::g_mutex);
  qela::scr::fault::g_hook = {hook, context};
}
