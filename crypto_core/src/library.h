#pragma once
// The library's process-wide state: its clock, the one scheduler thread that expires entries,
// the registries and the pass threads of large containers. Created by the start-up that runs when
// the library is loaded, never destroyed: registries live until the process ends (the library is
// linked -z nodelete, so a caller's dlclose cannot unmap code the scheduler thread still runs).

#include "clock.h"
#include "pass_pool.h"
#include "protocol_handles.h"
#include "scheduler.h"
#include "session.h"

namespace qela::scr {

struct Library {
  SystemClock clock;
  Scheduler scheduler{clock};
  SessionRegistry sessions{clock, scheduler};
  ProtocolHandles handles{clock, scheduler, sessions};
  // The widest pass, an opening, has four stages: the caller runs one, three helpers the others.
  PassPool passes{passHelpersAvailable(3)};
};

// The library's state; the first call (at load, or from the first export) creates it.
Library& library();

}  // namespace qela::scr
