// The device endpoints of the server model: this PC's registration and status, the account's
// list, rename and revoke, and the signed decisions on a pending device, checked as the service
// checks them before a device joins the account. Every account has its own devices; they are
// kept under the model's one lock.

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "qela/evidence/primitives.h"
#include "qela/ossl.h"
#include "qela/pq/mldsa65.h"
#include "qela/testing/server_model.h"
#include "server_model_state.h"

namespace qela::testing {

// The list and log that the handlers from routeDevices and the public methods below share. It
// holds no lock of its own: callers take the model's mutex first and keep it as long as they use a
// pointer from find or findOf, since adding or erasing a device can move the others in the vector.
// Rejected and revoked devices stay in the list with their status, and forgetDevice or
// forgetDevicesOf takes them out.
struct ServerModel::DeviceState {
  std::string userId;  // the model's own user, whose devices were added without an account
  std::vector<Device> devices;
  std::vector<DeviceDecision> decisions;
  std::string registrationStatus = "PENDING";
  int nextId = 1;

  // Searches the devices of every account, so device ids have to be unique across the whole model
  // and not just within one account.
  Device* find(const std::string& id) {
    for (Device& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  // A device of that account; another account's is not found.
  Device* findOf(const std::string& id, const std::string& user) {
    Device* d = find(id);
    return d != nullptr && d->userId == user ? d : nullptr;
  }
  // Uses up a number per call and never takes one back: the first id is dev-1, the next dev-2,
  // also when the first device has been forgotten since.
  std::string newId() { return "dev-" + std::to_string(nextId++); }
};

namespace {

using Json = nlohmann::json;

ScriptedReply notFound() {
  return errorReply(404, "DEVICE_NOT_FOUND", "등록되지 않은 기기입니다.");
}

// Tests only the form of the header. "Bearer " is 7 characters, so a header with nothing after it
// is refused and "Bearer x" passes. Which account the token stands for is settled later by
// accountOf, which falls back to the model's own user when it finds no signed-in account.
bool signedIn(const LoggedRequest& request) {
  const std::string auth = request.header("authorization");
  return auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0;
}

std::string newChallenge() { return evidence::randomNonce(); }

// The public view of a device, used by both the list and the single lookup. It leaves out the
// credential, the keys and the challenge, and last_seen_at is absent, not null, while no time has
// been set.
Json listed(const ServerModel::Device& d) {
  Json record{
      {"device_id", d.id}, {"name", d.name}, {"platform", d.platform}, {"status", d.status}};
  if (d.lastSeenAt) record["last_seen_at"] = *d.lastSeenAt;
  return record;
}

// The body must already be known to be an object. contains comes first because at throws on a
// missing key, and the handlers want a 400 from that, not an exception.
bool isString(const Json& body, const char* key) {
  return body.contains(key) && body.at(key).is_string();
}

// RFC 8032 verification by OpenSSL over the text's bytes.
bool ed25519Verifies(const std::vector<std::uint8_t>& publicKey, std::string_view message,
                     const std::vector<std::uint8_t>& signature) {
  // A raw Ed25519 public key is 32 bytes and a signature 64. A device that was never given signing
  // keys has an empty one and fails here, before OpenSSL is called.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  ossl::PKey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so OpenSSL wants a null digest and the one-shot
  // EVP_DigestVerify instead of update calls. Results are compared with 1 because a bad signature
  // gives 0 and other errors can be negative, which would count as true in a plain test.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Checks the second proof over the same text as the Ed25519 one. ML-DSA binds the context string
// into what is signed, so signer and verifier must use the same kMlDsaApprovalContext or a proof
// with the right key still fails.
bool mlDsaVerifies(const std::vector<std::uint8_t>& publicKey, std::string_view message,
                   const std::vector<std::uint8_t>& signature) {
  const std::string_view context = pq::kMlDsaApprovalContext;
  return pq::mlDsa65Verify(
      publicKey, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      signature, std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
}

// Unpadded base64url as the client writes its proofs; none for any other text.
std::optional<std::vector<std::uint8_t>> fromUrl(const std::string& text) {
  // Turns the decoder's exception into an empty result, so that a malformed proof is answered with
  // the same 403 as a wrong signature and does not throw out of the handler.
  try {
    return evidence::unb64(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Takes no lock, so the caller must hold the model's mutex, and routeDevices must have set the
// devices pointer before. A pending or revoked phone does not count, and the platform is compared
// exactly: "android" in lower case is no match.
bool ServerModel::State::hasActivePhone(const std::string& user) const {
  return std::any_of(devices->devices.begin(), devices->devices.end(), [&](const Device& d) {
    return d.userId == user && d.status == "ACTIVE" &&
           (d.platform == "ANDROID" || d.platform == "IOS");
  });
}

// Also runs under the caller's lock. It erases the devices whatever their status, while the log of
// decisions keeps its entries about them.
void ServerModel::State::forgetDevicesOf(const std::string& user) {
  std::erase_if(devices->devices, [&](const Device& d) { return d.userId == user; });
}

// Starts a fresh device state, hands it to the model and registers the handlers. It has to run
// before the other device methods, which use m_devices without a check. The handlers capture
// shared pointers by value, so both states live as long as a handler that uses them. In each
// handler the lock is taken before accountOf, as that reads the model's accounts.
void ServerModel::routeDevices(FakeService& service, std::string userId) {
  m_devices = std::make_shared<DeviceState>();
  m_devices->userId = std::move(userId);
  m_state->devices = m_devices;
  const std::shared_ptr<DeviceState> state = m_devices;
  const std::shared_ptr<State> model = m_state;

  service.route(
      "POST", "/v1/devices", [state, model](const LoggedRequest& request, const PathParams&) {
        if (!signedIn(request)) return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
        // With exceptions turned off, text that is not JSON gives a discarded value. That is not
        // an object, so the next test answers it with 400.
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !isString(body, "platform") || !isString(body, "name") ||
            !isString(body, "device_key") || !isString(body, "credential")) {
          return errorReply(400, "BAD_REQUEST", "platform, name, device_key and credential");
        }
        std::lock_guard lock(model->mutex);
        const std::string user = model->accountOf(request).userId;
        // Only an account that has a record and is still unverified is stopped; a user without a
        // record goes through.
        if (const auto record = model->accounts.find(user);
            record != model->accounts.end() && !record->second.emailVerified) {
          return errorReply(403, "EMAIL_NOT_VERIFIED", "이메일 인증을 먼저 완료해 주세요.");
        }
        const std::string deviceKey = body.at("device_key").get<std::string>();
        const std::string credential = body.at("credential").get<std::string>();
        // The same PC asking again while it waits or works keeps its registration; after a
        // rejection or a revocation it starts a new one.
        Device* existing = nullptr;
        for (Device& d : state->devices) {
          if (d.userId == user && d.deviceKey == deviceKey && d.credential == credential &&
              (d.status == "PENDING" || d.status == "ACTIVE")) {
            existing = &d;
          }
        }
        if (existing == nullptr) {
          // The signing keys are not set from the request. Until setDeviceSigningKeys supplies
          // them, a device registered here cannot give a valid proof for another one, even when it
          // is ACTIVE.
          Device d;
          d.id = state->newId();
          d.userId = user;
          d.name = body.at("name").get<std::string>();
          d.platform = body.at("platform").get<std::string>();
          // An empty registrationStatus means that devices become ACTIVE at once and that the
          // reply below carries no status member. With "PENDING" the device waits, gets a
          // challenge, and the reply says so.
          d.status = state->registrationStatus.empty() ? "ACTIVE" : state->registrationStatus;
          if (d.status == "PENDING") d.registrationChallenge = newChallenge();
          d.deviceKey = deviceKey;
          d.credential = credential;
          state->devices.push_back(std::move(d));
          // The pointer is taken after push_back, because growing the vector may move its elements
          // and would leave an earlier pointer dangling.
          existing = &state->devices.back();
        }
        Json reply{{"device_id", existing->id}};
        if (!state->registrationStatus.empty()) reply["status"] = existing->status;
        return jsonReply(200, reply);
      });

  service.route("GET", "/v1/devices",
                [state, model](const LoggedRequest& request, const PathParams&) {
                  if (!signedIn(request))
                    return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
                  std::lock_guard lock(model->mutex);
                  const std::string user = model->accountOf(request).userId;
                  Json list = Json::array();
                  for (const Device& d : state->devices) {
                    // A rejected or revoked device is no longer one of the account's.
                    if (d.userId == user && (d.status == "PENDING" || d.status == "ACTIVE")) {
                      list.push_back(listed(d));
                    }
                  }
                  return jsonReply(200, list);
                });

  service.route("GET", "/v1/devices/{id}",
                [state, model](const LoggedRequest& request, const PathParams& params) {
                  if (!signedIn(request)) {
                    return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
                  }
                  std::lock_guard lock(model->mutex);
                  // Finds a device in any status, unlike the list, so a client that keeps asking
                  // about its own registration can see REJECTED or REVOKED and not just a 404.
                  const Device* d =
                      state->findOf(params.at("id"), model->accountOf(request).userId);
                  if (d == nullptr) return notFound();
                  Json record = listed(*d);
                  // The challenge is given out while the request is open. An approving device
                  // reads it here and has to send the same value back inside its signed text.
                  if (d->status == "PENDING" && !d->registrationChallenge.empty()) {
                    record["registration_challenge"] = d->registrationChallenge;
                  }
                  return jsonReply(200, record);
                });

  service.route("PATCH", "/v1/devices/{id}",
                [state, model](const LoggedRequest& request, const PathParams& params) {
                  if (!signedIn(request))
                    return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
                  const Json body = Json::parse(request.body, nullptr, false);
                  if (!body.is_object() || !isString(body, "name") ||
                      body.at("name").get<std::string>().empty()) {
                    return errorReply(400, "BAD_REQUEST", "name is required");
                  }
                  std::lock_guard lock(model->mutex);
                  Device* d = state->findOf(params.at("id"), model->accountOf(request).userId);
                  // A revoked device is answered like an unknown one. Pending, active and rejected
                  // devices can still be renamed.
                  if (d == nullptr || d->status == "REVOKED") return notFound();
                  d->name = body.at("name").get<std::string>();
                  return jsonReply(200, Json{{"ok", true}});
                });

  service.route("DELETE", "/v1/devices/{id}",
                [state, model](const LoggedRequest& request, const PathParams& params) {
                  if (!signedIn(request)) {
                    return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
                  }
                  std::lock_guard lock(model->mutex);
                  Device* d = state->findOf(params.at("id"), model->accountOf(request).userId);
                  if (d == nullptr || d->status == "REVOKED") return notFound();
                  // The entry stays in the list as REVOKED, so device() still returns it. A second
                  // DELETE gets 404, and a pending device loses its challenge, which closes the
                  // open request.
                  d->status = "REVOKED";
                  d->registrationChallenge.clear();
                  return jsonReply(200, Json{{"ok", true}});
                });

  // Registers two routes that differ in the approve flag alone. The handler captures the flag by
  // value, since the loop variable is gone when a request arrives.
  for (const bool approve : {true, false}) {
    const std::string pattern = std::string("/v1/devices/{id}/") + (approve ? "approve" : "reject");
    service.route(
        "POST", pattern,
        [state, model, approve](const LoggedRequest& request, const PathParams& params) {
          if (!signedIn(request)) return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다.");
          const Json body = Json::parse(request.body, nullptr, false);
          if (!body.is_object() || !isString(body, "device_id") || !isString(body, "challenge") ||
              !isString(body, "proof") ||
              (body.contains("pq_proof") && !isString(body, "pq_proof"))) {
            return errorReply(400, "BAD_REQUEST", "device_id, challenge and proof are required");
          }
          std::lock_guard lock(model->mutex);
          const std::string user = model->accountOf(request).userId;
          Device* target = state->findOf(params.at("id"), user);
          if (target == nullptr) return notFound();
          // Checked before the proof, so a repeated decision gets a 409 whatever it is signed
          // with. The first successful decision clears the challenge and changes the status, which
          // makes each request decidable once.
          if (target->status != "PENDING" || target->registrationChallenge.empty()) {
            return errorReply(409, "DEVICE_NOT_PENDING", "이미 처리된 기기 요청입니다.");
          }
          const std::string deciderId = body.at("device_id").get<std::string>();
          const Device* decider = state->findOf(deciderId, user);
          // The decider is looked up among the same account's devices, so an active device of
          // another account is refused just like an unknown one.
          if (decider == nullptr || decider->status != "ACTIVE" || decider == target) {
            return errorReply(403, "DEVICE_NOT_ACTIVE", "승인할 수 없는 기기입니다.");
          }
          const std::string challenge = body.at("challenge").get<std::string>();
          if (challenge != target->registrationChallenge) {
            return errorReply(409, "CHALLENGE_MISMATCH",
                              "요청이 바뀌었습니다. 다시 시도해 주세요.");
          }
          // The exact bytes that both signatures cover, so order and separators must match the
          // client's. For account u1, dev-1 approving dev-2 with challenge c gives
          // QELA-DEVICE|1|APPROVE|u1|dev-1|dev-2|c. As the verdict and both ids are inside, a
          // proof for APPROVE does not verify for REJECT or for another device.
          const std::string text = "QELA-DEVICE|1|" + std::string(approve ? "APPROVE" : "REJECT") +
                                   "|" + user + "|" + deciderId + "|" + target->id + "|" +
                                   challenge;
          const auto proof = fromUrl(body.at("proof").get<std::string>());
          if (!proof || !ed25519Verifies(decider->signingKey, text, *proof)) {
            return errorReply(403, "PROOF_INVALID", "기기 서명을 확인하지 못했습니다.");
          }
          bool pqVerified = false;
          // The decider's stored keys decide whether a second proof is needed, not the request.
          // With an ML-DSA key, a missing pq_proof fails like a wrong one; without a key, a
          // pq_proof that was sent is ignored and the decision is logged with pqVerified false.
          if (!decider->pqSigningKey.empty()) {
            const auto pq = body.contains("pq_proof")
                                ? fromUrl(body.at("pq_proof").get<std::string>())
                                : std::nullopt;
            if (!pq || !mlDsaVerifies(decider->pqSigningKey, text, *pq)) {
              return errorReply(403, "PQ_PROOF_INVALID", "양자내성 서명을 확인하지 못했습니다.");
            }
            pqVerified = true;
          }
          // Nothing is changed before all checks have passed, so after a refused attempt the
          // device is still pending with the same challenge and the client can try again.
          target->status = approve ? "ACTIVE" : "REJECTED";
          target->registrationChallenge.clear();
          state->decisions.push_back({target->id, approve, deciderId, challenge, pqVerified});
          return jsonReply(200, Json{{"ok", true}});
        });
  }
}

// Applies to registrations made from now on through the endpoint; devices already in the list keep
// their status. An empty string makes new devices ACTIVE and drops status from the reply.
void ServerModel::setRegistrationStatus(std::string status) {
  std::lock_guard lock(m_state->mutex);
  m_devices->registrationStatus = std::move(status);
}

// Fills an empty id and user with the next number and the model's own user, then adds the device.
// An id in use under any account throws and leaves the list as it was.
void ServerModel::addDevice(Device device) {
  std::lock_guard lock(m_state->mutex);
  if (device.id.empty()) device.id = m_devices->newId();
  if (device.userId.empty()) device.userId = m_devices->userId;
  if (m_devices->find(device.id) != nullptr) {
    throw std::logic_error("server model: device " + device.id + " exists already");
  }
  // A pending device without a challenge would be answered as already decided, so one is made
  // here. A challenge set by the caller is kept, which lets a test know its value in advance.
  if (device.status == "PENDING" && device.registrationChallenge.empty()) {
    device.registrationChallenge = newChallenge();
  }
  m_devices->devices.push_back(std::move(device));
}

// Replaces both keys at once. An empty mlDsa65 turns the second proof off for decisions by this
// device, and an empty ed25519 makes all its proofs fail.
void ServerModel::setDeviceSigningKeys(const std::string& id, std::vector<std::uint8_t> ed25519,
                                       std::vector<std::uint8_t> mlDsa65) {
  std::lock_guard lock(m_state->mutex);
  Device* d = m_devices->find(id);
  if (d == nullptr) throw std::logic_error("server model: no device " + id);
  d->signingKey = std::move(ed25519);
  d->pqSigningKey = std::move(mlDsa65);
}

// Returns a copy taken under the lock, so it does not follow later changes. The device is found
// whatever its account or status.
std::optional<ServerModel::Device> ServerModel::device(const std::string& id) const {
  std::lock_guard lock(m_state->mutex);
  const Device* d = m_devices->find(id);
  if (d == nullptr) return std::nullopt;
  return *d;
}

// Unlike GET /v1/devices, this covers all accounts and includes rejected and revoked devices.
std::vector<ServerModel::Device> ServerModel::devices() const {
  std::lock_guard lock(m_state->mutex);
  return m_devices->devices;
}

// Holds the decisions that passed the signature checks of the approve and reject routes, in the
// order they came. The phoneApprovesDevice and phoneRejectsDevice shortcuts add nothing to it.
std::vector<ServerModel::DeviceDecision> ServerModel::deviceDecisions() const {
  std::lock_guard lock(m_state->mutex);
  return m_devices->decisions;
}

// Puts in a waiting request as if another device had asked. It is PENDING whatever
// registrationStatus says, and each call adds a new device, also for a name and platform already
// there.
std::string ServerModel::requestDeviceRegistration(const std::string& name,
                                                   const std::string& platform,
                                                   const std::string& userId) {
  std::lock_guard lock(m_state->mutex);
  Device d;
  d.id = m_devices->newId();
  d.userId = userId.empty() ? m_devices->userId : userId;
  d.name = name;
  d.platform = platform;
  d.status = "PENDING";
  d.registrationChallenge = newChallenge();
  m_devices->devices.push_back(d);
  return d.id;
}

// Settles a pending request directly, with no deciding device, proof or log entry. It returns
// false and changes nothing if the id is unknown or the request was settled before.
bool ServerModel::phoneApprovesDevice(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  Device* d = m_devices->find(id);
  if (d == nullptr || d->status != "PENDING") return false;
  d->status = "ACTIVE";
  d->registrationChallenge.clear();
  return true;
}

bool ServerModel::phoneRejectsDevice(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  Device* d = m_devices->find(id);
  if (d == nullptr || d->status != "PENDING") return false;
  d->status = "REJECTED";
  d->registrationChallenge.clear();
  return true;
}

// Removes the entry itself, so lookups answer 404 afterwards, where a revocation would leave a
// REVOKED record. An unknown id does nothing.
void ServerModel::forgetDevice(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  std::erase_if(m_devices->devices, [&](const Device& d) { return d.id == id; });
}

// Ignores an unknown id silently, where setDeviceSigningKeys throws.
void ServerModel::setLastSeen(const std::string& id, std::int64_t unixSeconds) {
  std::lock_guard lock(m_state->mutex);
  if (Device* d = m_devices->find(id)) d->lastSeenAt = unixSeconds;
}

}  // namespace qela::testing
