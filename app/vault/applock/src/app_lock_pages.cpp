/*
 * Fills three slots of AppPages with factories that build the lock gate and the two lock settings
 * rows on demand.
 */
#include "qela/app/applock/app_lock_pages.h"

#include "qela/app/applock/app_lock.h"
#include "qela/app/applock/app_lock_gate.h"
#include "qela/app/applock/lock_settings.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/ui/components.h"

namespace qela::app {

void installAppLockPages(AppPages& pages, AppLock& lock, const platform::Clock& clock) {
  // The factories hold lock and clock by reference, so both must outlive every call made through
  // pages.
  pages.appLockGate = [&lock, &clock](AppContext& context, QWidget* inner) -> QWidget* {
    return new AppLockGate(context, lock, clock, inner);
  };
  pages.lockMethodRow = [&lock](AppContext& context) -> QWidget* {
    return makeLockMethodRow(context, lock);
  };
  pages.autoLockRow = [&lock](AppContext& context) -> QWidget* {
    return makeAutoLockRow(context, lock);
  };
}

}  // namespace qela::app
