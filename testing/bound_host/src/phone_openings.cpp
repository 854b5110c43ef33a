/*
 * Plays the service for one security action at a time: the post stores the signed request, the put
 * stores the container, the get has the host's phone approve both, and the consume checks the
 * result. The id in the path is not looked at; the latest request is what each route works on. All
 * of this state is guarded by the mutex shared with the test.
 */
#include "qela/bound_host/phone_openings.h"

namespace qela::host::testkit {
namespace {

namespace ev = qela::evidence;
using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::ScriptedReply;

ScriptedReply json(const ev::Json& j) { return ScriptedReply::json(200, j.dump()); }

}  // namespace

// Each test asks whether the type is present, not what the value is, so 0 and false stay
// themselves. Maps are converted recursively, and an unsupported value inside one becomes null
// under its key.
ev::Json jsonOf(const channels::ChannelValue& value) {
  if (const auto* s = value.asString()) return *s;
  if (const auto n = value.asInteger()) return *n;
  if (const auto* b = value.asBool()) return *b;
  if (const auto* m = value.asMap()) {
    ev::Json o = ev::Json::object();
    for (const auto& [k, x] : *m) o[k] = jsonOf(x);
    return o;
  }
  return nullptr;
}

// The handlers capture this object, so it must outlive their use by the service.
void PhoneOpenings::route(qela::testing::FakeService& service) {
  service.route("POST", "/v1/security/actions", [this](const LoggedRequest& r, const PathParams&) {
    std::lock_guard lock(m_mutex);
    m_signedAction = ev::Json::parse(r.body).at("action");
    const ev::Bytes payload = ev::unb64(m_signedAction.at("payload_bytes").get<std::string>());
    const ev::Json body = ev::Json::parse(std::string(payload.begin(), payload.end()));
    // Recorded before the reply is built, since actionReply names the last id in the list.
    m_requestIds.push_back(body.at("request_id").get<std::string>());
    m_requestHash = ev::domainHash("action", body);
    return json(actionReply("WAITING_QR", {{"action", m_signedAction}}));
  });
  service.route("PUT", "/v1/security/actions/{id}/file",
                [this](const LoggedRequest& r, const PathParams&) {
                  std::lock_guard lock(m_mutex);
                  m_container = r.body;
                  return json({{"stored", true}});
                });
  service.route(
      "GET", "/v1/security/actions/{id}", [this](const LoggedRequest&, const PathParams&) {
        std::lock_guard lock(m_mutex);
        // The phone approves the request as the service handed it over; the checkpoint is the
        // witness's business, so the phone's own is not used.
        const std::string text = m_signedAction.dump();
        // Every get asks the phone anew, with no waiting state in between, so the container must
        // have been put first.
        const auto answer = m_host.answerOpening(ev::Bytes(text.begin(), text.end()),
                                                 ev::Bytes(m_container.begin(), m_container.end()),
                                                 std::string(43, 'x'));
        if (!answer) return ScriptedReply::json(500, R"({"code":"PHONE"})");
        // The consume is compared with the latest answer's nonce, so a repeated get replaces the
        // one to be named.
        m_approvalNonce = answer->approvalNonce;
        return json(actionReply("APPROVED", {{"action", m_signedAction},
                                             {"proof",
                                              {{"approval", answer->approval},
                                               {"release", answer->release},
                                               {"integrity", answer->integrity}}}}));
      });
  service.route("POST", "/v1/security/actions/{id}/consume",
                [this](const LoggedRequest& r, const PathParams&) {
                  std::lock_guard lock(m_mutex);
                  const ev::Json body = ev::Json::parse(r.body);
                  // Both values must match; nothing is marked as used, so a repeated consume gets
                  // the same reply.
                  if (body.at("approval_nonce") != m_approvalNonce ||
                      body.at("request_hash") != m_requestHash) {
                    return ScriptedReply::json(409, R"({"code":"NONCE"})");
                  }
                  return json(actionReply("CONSUMED", ev::Json::object()));
                });
}

// Takes no lock: the routes call it with the mutex held, and locking a std::mutex twice on one
// thread is undefined. The expiry is 30 seconds from each reply, not from the request.
ev::Json PhoneOpenings::actionReply(const std::string& status, ev::Json evidence) const {
  return {{"request_id", m_requestIds.empty() ? std::string() : m_requestIds.back()},
          {"request_hash", m_requestHash},
          {"status", status},
          {"expires_ms", m_host.clock.nowUnixMs() + 30'000},
          {"evidence", std::move(evidence)},
          {"qr_token", qrToken()}};
}

// Like the getters below, returns a copy made under the lock, so the caller keeps no reference to
// guarded state. Calling it with the mutex already held would lock it twice.
std::vector<std::string> PhoneOpenings::requestIds() const {
  std::lock_guard lock(m_mutex);
  return m_requestIds;
}

std::string PhoneOpenings::lastRequestId() const {
  std::lock_guard lock(m_mutex);
  return m_requestIds.empty() ? std::string() : m_requestIds.back();
}

std::string PhoneOpenings::requestHash() const {
  std::lock_guard lock(m_mutex);
  return m_requestHash;
}

std::string PhoneOpenings::container() const {
  std::lock_guard lock(m_mutex);
  return m_container;
}

}  // namespace qela::host::testkit
