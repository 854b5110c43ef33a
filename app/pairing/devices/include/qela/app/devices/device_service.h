#pragma once
// The account's devices at the service: the list's records, rename, revoke, and the signed
// approval or rejection of a new device's registration. Every id goes into a path only once it
// has the identifier form.

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <optional>

#include "qela/app/services/api_client.h"
#include "qela/protectedstore/protected_store.h"

namespace qela::app {

// One device as GET /v1/devices lists it.
struct DeviceRecord {
  QString deviceId;
  QString name;  // "" when absent
  QString platform;
  QString status;
  std::optional<double> lastSeenAt;  // Unix seconds

  bool isPhone() const;
  bool isPending() const { return status == QLatin1String("PENDING"); }
  bool isActivePhone() const { return isPhone() && status == QLatin1String("ACTIVE"); }

  // Members of another type read as absent.
  static DeviceRecord fromJson(const Json& object);
};

QList<DeviceRecord> deviceRecords(const Json& list);
// Devices with status "ACTIVE" on a phone platform; a pending phone is not one.
int activePhoneCount(const QList<DeviceRecord>& devices);

QCoro::Task<> renameDevice(ApiClient& api, QString deviceId, QString name);
QCoro::Task<> revokeDevice(ApiClient& api, QString deviceId);

// "QELA-DEVICE|1|" + decision | user id | this PC's device id | target id | challenge.
QString deviceDecisionText(bool approve, const QString& userId, const QString& ownDeviceId,
                           const QString& targetDeviceId, const QString& challenge);

// This PC's Ed25519 device signing key, from the 32-byte seed under "sign_seed" in the
// protected store (made at first use, never changed). The PC has no platform signer.
class DeviceSigner {
 public:
  explicit DeviceSigner(platform::ProtectedStore& store) : m_store(store) {}
  // Unpadded base64url of the 64-byte signature over the text's UTF-8. A store that cannot be
  // read or written, or a stored seed of another form, throws StorageError.
  QString signWithDeviceKey(const QString& text);
  // The 32-byte public key of the same key (made at first use like the signature's).
  QByteArray publicKey();

 private:
  platform::ProtectedStore& m_store;
};

// Signs the text with the device key and makes its post-quantum proof through the API
// client's cache; returns the classical proof.
QString signDeviceDecision(ApiClient& api, DeviceSigner& signer, const QString& text);

// Fetches the target's registration challenge, signs the decision and posts it.
// DEVICE_NOT_PENDING when the service holds no challenge any more.
QCoro::Task<> decideDeviceRegistration(ApiClient& api, DeviceSigner& signer, QString targetDeviceId,
                                       bool approve);

// "2025.03.07 09:05" in local time; "" for none.
QString formatLastSeen(std::optional<double> seconds);

}  // namespace qela::app
