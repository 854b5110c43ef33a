#pragma once
// The pieces of a real host's pairing that the bound-host tests share: the app's clock on the
// host's fake clock, the host's channels as the main window registers them, the first half of a
// first pairing driven as the service and the phone drive it (the PC never starts one), and the
// service's and witness's side of resuming it, answered by one loopback fake.

#include <QByteArray>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "qela/app/services/host_channel.h"
#include "qela/base64url.h"
#include "qela/bound_host/bound_host.h"
#include "qela/bound_host/device_key_session.h"
#include "qela/host/channels/host_channels.h"
#include "qela/testing/fake_service.h"

namespace qela::host {
class ScrFileOperations;
}

namespace qela::app::testkit {

namespace ev = qela::evidence;

// The pairing channel of the bound host, as the main window registers it; with `files`, also
// the life-cycle and file channels, whose cancel reaches the file operations first.
class PairHost final : public host::ChannelHost, public channels::MethodInvoker {
 public:
  explicit PairHost(host::testkit::BoundHost& h, host::ScrFileOperations* files = nullptr)
      : m_host(h), m_files(files) {}
  bool tpmProviderHardware() override { return true; }
  bool corePresent() override { return true; }
  void cancelOperations() override;
  host::PairingOperations* pairing() override { return &m_host.engine(); }
  channels::MethodResult invoke(std::string_view channel, std::string_view method,
                                const channels::ChannelValue& arguments) override;
  // The last target a file reply carried (a protected file or a saved revision), as the
  // service would learn it from the registration that follows.
  channels::ChannelValue lastTarget() const {
    std::lock_guard guard(m_mutex);
    return m_lastTarget;
  }
  int cancels = 0;

 private:
  mutable std::mutex m_mutex;
  channels::ChannelValue m_lastTarget;
  host::testkit::BoundHost& m_host;
  host::ScrFileOperations* m_files;
};

inline std::string b64url(const std::string& s) {
  return encodeBase64Url(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A ceremony the host keeps frozen, with the audit entry the service prepared for it.
struct FrozenCeremony {
  ev::Transition t;
  ev::TransitionSpec spec;
  ev::Json auditEntry;
};

// A first pairing of the account, prepared, begun and signed through the host's pairing
// channel as the service and the phone would; the host then holds it frozen. The account's pin
// is cleared (no pairing yet); adopt the transition once the PC completed it.
FrozenCeremony freezeEnrolment(host::testkit::BoundHost& host, channels::MethodInvoker& pair);

// The completed enrolment as the service and the phone now know it: the transition's pin, which
// names the key store's PC keys (the kit's own PC stands in for them only in the records).
void adoptEnrolment(host::testkit::BoundHost& host, const FrozenCeremony& enrolment);

// The service's and the witness's answers for resuming `frozen` (read under `mutex`): the
// operation with its frozen evidence, the confirmation challenge, the witness's confirmation
// for the nonce sent, the submissions, and witness checkpoints of the account's pin one audit
// position on, each of which then becomes the account's pin.
void routeCeremonyService(qela::testing::FakeService& service, host::testkit::BoundHost& host,
                          std::mutex& mutex, FrozenCeremony& frozen);

}  // namespace qela::app::testkit
