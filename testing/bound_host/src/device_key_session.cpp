/*
 * Signs the app in without a login: it writes ready-made credentials and the matching preferences,
 * lets the API client restore them as on a normal start, and puts a witness client on top.
 */
#include "qela/bound_host/device_key_session.h"

#include <QSslCertificate>
#include <stdexcept>

#include "qela/testing/run_task.h"

namespace qela::app::testkit {

DeviceKeySession startDeviceKeySession(host::testkit::BoundHost& host,
                                       qela::testing::FakeService& service,
                                       platform::MemoryPreferences& prefs,
                                       platform::MemoryProtectedStore& store, HostChannel& channel,
                                       const WallClock& clock, const std::string& deviceId) {
  ApiClientConfig config;
  config.baseUrl = QString::fromStdString(service.baseUrl());
  config.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  DeviceKeySession session;
  session.api = std::make_unique<ApiClient>(config, prefs, store, channel, clock);
  // The expiry times count from the host's clock, so `clock` should follow the same one, as
  // HostClock does.
  const std::int64_t now = host.clock.nowUnixMs();
  const Credentials c{host.account.userId,  host.account.accountRef, deviceId,
                      std::string(43, 'A'), std::string(43, 'R'),    now + 3'600'000,
                      now + 86'400'000};
  // Everything must be stored before restoreSession, which is handed nothing and has to find it;
  // the first failed write skips the rest and throws.
  if (!store.write("scr_credentials", c.toJson().dump()).ok() ||
      !prefs.set("user_id", host.account.userId).ok() || !prefs.set("email_verified", true).ok() ||
      !prefs.set("auth_mode", std::string("scr")).ok()) {
    throw std::runtime_error("the device-key session was not stored");
  }
  qela::testing::run(session.api->restoreSession());
  session.api->setAccessConfirmed(true);
  WitnessSettings witness;
  witness.baseUrl = QString::fromStdString(service.baseUrl() + "/witness");
  witness.caCertificates = config.caCertificates;
  // The witness client is built on the API client, which sits on the heap and so keeps its address
  // when the session is returned.
  session.witness = std::make_unique<WitnessClient>(*session.api, witness);
  return session;
}

}  // namespace qela::app::testkit
