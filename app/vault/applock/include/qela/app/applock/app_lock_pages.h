#pragma once
// Joins the app lock to the shell: the gate around the navigator and the two settings rows.

#include "qela/clock/clock.h"

namespace qela::app {

struct AppPages;
class AppLock;

// `lock` and `clock` outlive every screen the builders make.
void installAppLockPages(AppPages& pages, AppLock& lock, const platform::Clock& clock);

}  // namespace qela::app
