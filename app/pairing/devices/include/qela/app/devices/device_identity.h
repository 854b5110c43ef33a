#pragma once
// The values that identify this PC when it registers: the device key (an id derived from the
// machine's id, or an installation id where the machine has none), the device credential and
// the computer name. The two random values are made at first need, kept in the protected store
// and never changed, so a restart registers as the same PC.

#include <qcoro/qcorotask.h>

#include <QString>
#include <filesystem>
#include <functional>

#include "qela/protectedstore/protected_store.h"

namespace qela::app {

struct DeviceIdentitySources {
  // The machine's id: shared by every program on the machine, so it is never sent itself.
  std::filesystem::path machineIdFile = "/etc/machine-id";
  std::function<QString()> hostName{};  // QSysInfo::machineHostName when not given
};

class DeviceIdentity {
 public:
  explicit DeviceIdentity(platform::ProtectedStore& store, DeviceIdentitySources sources = {});

  // Store failures throw StorageError (app/errors).
  QCoro::Task<QString> installationId();
  QCoro::Task<QString> deviceCredential();
  // 64 lower-case hex digits of an id of this app derived from the machine's id; the
  // installation id when the machine's id is missing, empty or unreadable.
  QCoro::Task<QString> deviceKeyId();
  QCoro::Task<QString> computerName();

 private:
  QString storedOrNew(const char* key, bool urlAlphabet);

  platform::ProtectedStore& m_store;
  DeviceIdentitySources m_sources;
};

// The machine's id as an id of this app alone: HMAC-SHA256 keyed by the id's text over this
// app's label, in hex; empty for an empty id.
QString appSpecificMachineId(const QByteArray& machineId);

// The computer name cleaned for people: a trailing ".local" dropped (any case), each run of "-"
// made one space, outer spaces trimmed; may be empty.
QString cleanedComputerName(const QString& computerName);
// What the registration page names the PC by: the cleaned name, or the name itself when
// cleaning leaves nothing.
QString computerDisplayName(const QString& computerName);

}  // namespace qela::app
