#pragma once
// Registration of this PC with the service for the signed-in account.

#include <qcoro/qcorotask.h>

#include <QString>

#include "qela/app/devices/device_identity.h"
#include "qela/app/services/api_client.h"

namespace qela::app {

// POSTs this PC's values and stores the reply's registration; returns the status ("ACTIVE"
// when the service gives none). Failures are ApiErrors; a registration that could not be
// stored whole leaves no device_id behind.
QCoro::Task<QString> registerDevice(ApiClient& api, DeviceIdentity& identity);

}  // namespace qela::app
