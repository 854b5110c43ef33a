#pragma once
// The work lock kept by the service: while it is closed the service refuses protecting, opening
// and sharing files and saving vault items with WORK_LOCKED. The client keeps no copy of its
// state; every gate asks the service again, and a failed query lets the operation go on, since
// the service stays the authority that refuses work.

#include <qcoro/qcorotask.h>

#include <QWidget>
#include <exception>
#include <functional>

#include "qela/app/services/api_client.h"

namespace qela::app {

// A read-only view of the service's work-lock object; absent, null or mistyped members take
// their defaults.
struct WorkLockPolicy {
  bool enforced = false;
  bool locked = false;
  int minutes = 15;
  QString method = QStringLiteral("EMAIL");
  bool desktop = false;
  bool phoneAvailable = false;
  qint64 remainingSec = 0;

  static WorkLockPolicy fromJson(const Json& object);
  // Closed only while both enforced and locked.
  bool isClosed() const { return enforced && locked; }
  // The service lets this client use the phone path.
  bool offersPhone() const {
    return desktop && method == QStringLiteral("PHONE") && phoneAvailable;
  }
};

// GET /v1/work-unlock for this PC's device id ("" when it has none).
QCoro::Task<WorkLockPolicy> fetchWorkLockPolicy(ApiClient& api);

// Pushes the unlock screen over `caller` and answers whether it closed after an unlock.
using ShowWorkUnlock = std::function<QCoro::Task<bool>(QWidget* caller, ApiClient& api)>;

// The gate before a protected operation: true to proceed, false to stop without a message. A
// failed query is true; a closed lock opens the unlock screen unless `caller` was closed
// meanwhile, which is false.
QCoro::Task<bool> ensureWorkUnlocked(QWidget* caller, ApiClient& api, ShowWorkUnlock show);

// True exactly for an ApiError with the code WORK_LOCKED.
bool isWorkLockedError(const std::exception_ptr& error);

}  // namespace qela::app
