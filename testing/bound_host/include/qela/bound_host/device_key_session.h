#pragma once
// The app's side of a bound host (tests only): its wall clock on the host's fake clock, and a
// device-key session of the host's account against the fake service, whose "/witness" is the
// witness.

#include <memory>
#include <string>

#include "memory_preferences.h"
#include "memory_protected_store.h"
#include "qela/app/ceremony/witness_client.h"
#include "qela/app/services/api_client.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/services/wall_clock.h"
#include "qela/bound_host/bound_host.h"
#include "qela/testing/fake_service.h"

namespace qela::app::testkit {

// The app's wall clock reads the host's fake clock, so both sides judge deadlines alike.
class HostClock final : public WallClock {
 public:
  explicit HostClock(platform::FakeClock& clock) : m_clock(clock) {}
  std::int64_t nowUnixMs() const override { return m_clock.nowUnixMs(); }

 private:
  platform::FakeClock& m_clock;
};

struct DeviceKeySession {
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<WitnessClient> witness;
};

// An API client over `channel` and `clock` that trusts the service's CA, with device-key
// credentials of the host's account for `deviceId` valid for an hour (its refresh for a day),
// restored with its access confirmed; and the witness client under the service's "/witness".
// Throws std::runtime_error when the session cannot be stored.
DeviceKeySession startDeviceKeySession(host::testkit::BoundHost& host,
                                       qela::testing::FakeService& service,
                                       platform::MemoryPreferences& prefs,
                                       platform::MemoryProtectedStore& store, HostChannel& channel,
                                       const WallClock& clock, const std::string& deviceId);

}  // namespace qela::app::testkit
