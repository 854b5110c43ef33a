#pragma once
// What the account pages need beyond the app context: the clock and timers their waits run on
// and the store pages of the phone app that the login page's install codes point to.

#include <QString>

#include "qela/app/services/wall_clock.h"
#include "qela/app/ui/page_timer.h"

namespace qela::app {

struct StoreLinks {
  QString iphone;
  QString android;
};

// The two store addresses fixed when the program is built.
StoreLinks defaultStoreLinks();

struct AccountEnvironment {
  const WallClock& clock;
  ui::TimerSource& timers;
  StoreLinks stores;
};

}  // namespace qela::app
