#pragma once
// The service's security actions with the bound host's phone behind them (tests only): the PC
// posts its signed request and the container, the phone answers the request as the service
// hands it over (BoundHost::answerOpening), and the consume is refused unless it names the
// phone's approval nonce and the request's hash. Also the JSON form of a channel value, for a
// service that echoes a target the host replied.

#include <mutex>
#include <string>
#include <vector>

#include "qela/bound_host/bound_host.h"
#include "qela/channels/channel_value.h"
#include "qela/evidence/forge.h"
#include "qela/testing/fake_service.h"

namespace qela::host::testkit {

// Strings, integers, booleans and maps as JSON; anything else is null.
evidence::Json jsonOf(const channels::ChannelValue& value);

class PhoneOpenings {
 public:
  // Every reply is made under `mutex`, which the test's other routes that touch the host's
  // account hold too.
  PhoneOpenings(BoundHost& host, std::mutex& mutex) : m_host(host), m_mutex(mutex) {}

  // Routes POST /v1/security/actions, PUT …/{id}/file, GET …/{id} and POST …/{id}/consume.
  void route(qela::testing::FakeService& service);

  // The QR token of every reply.
  static std::string qrToken() { return std::string(43, 'q'); }

  // The request ids the PC posted, in order.
  std::vector<std::string> requestIds() const;
  // The id of the last request, or "" before one.
  std::string lastRequestId() const;
  std::string requestHash() const;
  // The container the PC last uploaded.
  std::string container() const;

 private:
  evidence::Json actionReply(const std::string& status, evidence::Json evidence) const;

  BoundHost& m_host;
  std::mutex& m_mutex;
  evidence::Json m_signedAction;
  std::vector<std::string> m_requestIds;
  std::string m_requestHash;
  std::string m_container;
  std::string m_approvalNonce;
};

}  // namespace qela::host::testkit
