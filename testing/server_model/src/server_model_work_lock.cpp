// The work lock as the model keeps it for each account: its policy, the settings and lock-now
// calls, the phone path (a request the phone approves after scanning its QR) and the mail path
// (a QR payload mailed to the account, taken back once from the device that asked for it).
// While the lock is enforced and closed the service refuses protected work; see the files,
// sessions and vault routes.

#include <algorithm>
#include <utility>

#include "qela/evidence/primitives.h"
#include "qela/testing/server_model.h"
#include "server_model_state.h"
#include "server_model_text.h"

namespace qela::testing {

namespace {

// How long the phone may answer a request: one started at 1000 can be approved at 1119 but not at
// 1120.
constexpr std::int64_t kPhoneRequestSeconds = 120;
// Counted from the moment of mailing; at exactly 600 seconds the payload has expired.
constexpr std::int64_t kMailedQrSeconds = 600;
// The wait between two mails to one account, counted from the last one sent.
constexpr std::int64_t kMailResendSeconds = 60;

using Json = nlohmann::json;

// Serves an unknown id and an id of another account alike, so the reply does not tell them apart.
ScriptedReply requestNotFound() {
  return errorReply(404, "REQUEST_NOT_FOUND", "잠금 풀기 요청을 찾지 못했어요.");
}

// One reply for a payload that was not mailed, was already used, does not match or comes from
// another device.
ScriptedReply qrRefused() {
  return errorReply(400, "QR_INVALID", "이 QR로는 풀 수 없어요. 새 QR을 받아 주세요.");
}

// A body that is no object, or lacks the member, gives null. A mail asked for without a device_id
// therefore matches a verification that names none.
Json deviceOf(const Json& body) {
  return body.is_object() && body.contains("device_id") ? body.at("device_id") : Json();
}

}  // namespace

// The caller must hold the mutex. An account without a record counts as unlocked. The end of the
// window is already closed: with openUntil at 1600 the lock is open at 1599 and closed at 1600.
bool ServerModel::State::workLocked(const std::string& user) const {
  const auto it = workLocks.find(user);
  return it != workLocks.end() && it->second.settings.enforced && now >= it->second.openUntil;
}

// Work cannot reopen a closed lock, it only extends an open one. With 10 minutes set and the
// window ending at 1600, work at 1500 moves the end to 2100. The caller must hold the mutex.
void ServerModel::State::workDone(const std::string& user) {
  const auto it = workLocks.find(user);
  if (it == workLocks.end() || !it->second.settings.enforced || workLocked(user)) return;
  it->second.openUntil = now + it->second.settings.minutes * 60;
}

Json ServerModel::State::workLockPolicy(const std::string& user) const {
  const auto it = workLocks.find(user);
  // An account without a record is described by default settings, and none is created for it. The
  // caller must hold the mutex.
  const WorkLockState lock = it == workLocks.end() ? WorkLockState{} : it->second;
  const bool locked = workLocked(user);
  // The remaining time is clamped because a lock that is not enforced may have openUntil at 0 or
  // long past, which would give a negative number.
  return Json{{"enforced", lock.settings.enforced},
              {"locked", locked},
              {"minutes", lock.settings.minutes},
              {"method", lock.settings.method},
              {"desktop", lock.settings.desktop},
              {"phone_available", hasActivePhone(user)},
              {"remaining_sec", locked ? 0 : std::max<std::int64_t>(0, lock.openUntil - now)}};
}

// Each handler takes the mutex once and keeps it until its reply is built, because the State
// methods it calls take no lock of their own.
void ServerModel::routeWorkLock(FakeService& service) {
  const std::shared_ptr<State> state = m_state;
  using namespace server_paths;
  // The policy after a change, or what the test set in its place.
  const auto policyReply = [](const State& model, const std::string& user) {
    // The reply set by the test replaces only the answer; the handlers below have already changed
    // the stored lock by the time they ask for it.
    return jsonReply(200, model.workLockReply ? *model.workLockReply : model.workLockPolicy(user));
  };

  service.route("GET", kWorkUnlock,
                [state, policyReply](const LoggedRequest& request, const PathParams&) {
                  std::lock_guard lock(state->mutex);
                  return policyReply(*state, state->accountOf(request).userId);
                });

  service.route(
      "POST", kWorkUnlockSettings,
      [state, policyReply](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        // A body that is no object becomes null here, which the check below refuses, so value() is
        // not called on something it would throw for.
        const Json minutes = body.is_object() ? body.value("minutes", Json()) : Json();
        const Json method = body.is_object() ? body.value("method", Json()) : Json();
        // The integer check is needed beside the comparisons, since the JSON library holds 5.0
        // equal to 5.
        if (!minutes.is_number_integer() ||
            (minutes != Json(5) && minutes != Json(10) && minutes != Json(15)) ||
            (method != Json("EMAIL") && method != Json("PHONE"))) {
          return errorReply(400, "INVALID_INPUT", "minutes is 5, 10 or 15; method EMAIL or PHONE");
        }
        std::lock_guard lock(state->mutex);
        const std::string user = state->accountOf(request).userId;
        // Checked before the record is touched, so a refused change leaves both settings as they
        // were.
        if (method == Json("PHONE") && !state->hasActivePhone(user)) {
          return errorReply(409, "PHONE_NOT_AVAILABLE", "계정에 등록된 휴대폰이 있어야 해요");
        }
        // The current window keeps its end. New minutes count from the next unlock or the next
        // protected work.
        WorkLockSettings& settings = state->workLocks[user].settings;
        settings.minutes = minutes.get<int>();
        settings.method = method.get<std::string>();
        return policyReply(*state, user);
      });

  service.route("POST", kWorkUnlockLock,
                [state, policyReply](const LoggedRequest& request, const PathParams&) {
                  std::lock_guard lock(state->mutex);
                  const std::string user = state->accountOf(request).userId;
                  // Zero lies before the model's clock, so an enforced lock is closed at once; a
                  // lock that is not enforced stays open.
                  state->workLocks[user].openUntil = 0;
                  return policyReply(*state, user);
                });

  service.route(
      "POST", kWorkUnlockPhoneStart, [state](const LoggedRequest& request, const PathParams&) {
        std::lock_guard lock(state->mutex);
        const std::string user = state->accountOf(request).userId;
        const WorkLockSettings& settings = state->workLocks[user].settings;
        // The phone path needs all three: the desktop setting, PHONE as the method and an active
        // phone. Any one missing gives the same 409.
        if (!settings.desktop || settings.method != "PHONE" || !state->hasActivePhone(user)) {
          return errorReply(409, "PHONE_UNLOCK_UNAVAILABLE",
                            "휴대폰 승인으로 풀 수 없는 계정이에요.");
        }
        WorkUnlockRequest r;
        // One counter serves all accounts, so the ids run wu-1, wu-2 and so on without repeating
        // between users.
        r.id = "wu-" + std::to_string(state->nextWorkUnlockId++);
        r.userId = user;
        r.payload = "qela://work-unlock?r=" + r.id + "&n=" + evidence::randomNonce();
        r.expiresAt = state->now + kPhoneRequestSeconds;
        // Stored as a copy, so r can still fill the reply. Earlier requests of the account are
        // kept and can still be answered until they expire.
        state->workUnlockRequests.push_back(r);
        return jsonReply(200, Json{{"qr_payload", r.payload},
                                   {"request_id", r.id},
                                   {"expires_in", kPhoneRequestSeconds}});
      });

  service.route("GET", kWorkUnlockPhone,
                [state](const LoggedRequest& request, const PathParams& params) {
                  std::lock_guard lock(state->mutex);
                  const std::string user = state->accountOf(request).userId;
                  for (WorkUnlockRequest& r : state->workUnlockRequests) {
                    if (r.id != params.at("id")) continue;
                    // Ids are unique, so the search can stop here and fall through to the
                    // not-found reply.
                    if (r.userId != user) break;
                    // Expiry is written down when the request is polled. The phone's calls compare
                    // the time themselves and do not depend on this.
                    if (r.status == "PENDING" && state->now >= r.expiresAt) r.status = "EXPIRED";
                    Json reply{{"status", r.status}};
                    // The policy as it stands at the time of the poll, not of the approval, and
                    // without the reply a test may have set in its place.
                    if (r.status == "APPROVED") reply["work"] = state->workLockPolicy(user);
                    return jsonReply(200, reply);
                  }
                  return requestNotFound();
                });

  service.route("POST", kWorkUnlockEmail, [state](const LoggedRequest& request, const PathParams&) {
    // A malformed body is not refused here; deviceOf turns it into a null device.
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard guard(state->mutex);
    const State::Account* account = state->signedInAccount(request);
    if (account == nullptr) return signInRequired();
    State::WorkLockState& lock = state->workLocks[account->userId];
    // The empty payload marks an account that has had no mail yet, which may ask at once. A used
    // payload still holds the wait: mailed at 1000 and asked again at 1030, the reply is 429 with
    // retry_after 30.
    if (!lock.mailedPayload.empty() && state->now < lock.mailedAt + kMailResendSeconds) {
      return jsonReply(429, Json{{"code", "CODE_TOO_SOON"},
                                 {"message", "잠시 후 다시 요청해 주세요."},
                                 {"retry_after", lock.mailedAt + kMailResendSeconds - state->now}});
    }
    // Overwrites the earlier payload, so only the newest mail can open the lock.
    lock.mailedPayload = "qela://work-unlock?m=" + evidence::randomNonce();
    lock.mailedFor = deviceOf(body);
    lock.mailedAt = state->now;
    lock.mailedUsed = false;
    const std::string email = state->emailOf(account->userId);
    // The mail carries the very payload that verification compares, which lets a test read it back
    // from the model's mails.
    state->mails.push_back({email, "WORK_UNLOCK", lock.mailedPayload, state->now});
    return jsonReply(200,
                     Json{{"ok", true}, {"email", email}, {"resend_after", kMailResendSeconds}});
  });

  service.route("POST", kWorkUnlockVerify,
                [state, policyReply](const LoggedRequest& request, const PathParams&) {
                  const Json body = Json::parse(request.body, nullptr, false);
                  if (!hasText(body, "payload"))
                    return errorReply(400, "BAD_REQUEST", "payload is required");
                  std::lock_guard guard(state->mutex);
                  const std::string user = state->accountOf(request).userId;
                  State::WorkLockState& lock = state->workLocks[user];
                  // One use, from the device the mail was asked for.
                  if (lock.mailedPayload.empty() || lock.mailedUsed ||
                      body.at("payload").get<std::string>() != lock.mailedPayload ||
                      deviceOf(body) != lock.mailedFor) {
                    return qrRefused();
                  }
                  // Reached only by a matching payload, so a wrong one is QR_INVALID however late
                  // it comes. An expired one is not marked used.
                  if (state->now >= lock.mailedAt + kMailedQrSeconds) {
                    return errorReply(400, "QR_EXPIRED",
                                      "QR의 유효 시간이 지났어요. 새 QR을 받아 주세요.");
                  }
                  // A second verification with the same payload now gets QR_INVALID, even while
                  // its ten minutes still run.
                  lock.mailedUsed = true;
                  // Minutes to seconds: 10 minutes from 1000 keep the lock open until 1600.
                  lock.openUntil = state->now + lock.settings.minutes * 60;
                  return policyReply(*state, user);
                });
}

// Also ends any running window, so an enforced lock starts out closed and a test must unlock it
// before protected work.
void ServerModel::setWorkLockSettings(const std::string& userId, WorkLockSettings settings) {
  std::lock_guard lock(m_state->mutex);
  State::WorkLockState& lockState = m_state->workLocks[userId];
  lockState.settings = std::move(settings);
  lockState.openUntil = 0;
}

ServerModel::WorkLockSettings ServerModel::workLockSettings(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_state->workLocks.find(userId);
  return it == m_state->workLocks.end() ? WorkLockSettings{} : it->second.settings;
}

bool ServerModel::workLockClosed(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  return m_state->workLocked(userId);
}

// A copy of the requests as stored. One past its time can still read PENDING here, since only a
// poll of the phone route marks it EXPIRED.
std::vector<ServerModel::WorkUnlockRequest> ServerModel::workUnlockRequests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->workUnlockRequests;
}

// Stands in for the phone's approval and opens the lock of the account that made the request, for
// its full window. False for an unknown id and for a request already answered or expired, with
// nothing changed.
bool ServerModel::phoneApprovesWorkUnlock(const std::string& requestId) {
  std::lock_guard lock(m_state->mutex);
  for (WorkUnlockRequest& r : m_state->workUnlockRequests) {
    if (r.id != requestId || r.status != "PENDING" || m_state->now >= r.expiresAt) continue;
    r.status = "APPROVED";
    State::WorkLockState& lockState = m_state->workLocks[r.userId];
    lockState.openUntil = m_state->now + lockState.settings.minutes * 60;
    return true;
  }
  return false;
}

// Takes a request under the same conditions as an approval but leaves openUntil alone, so a window
// opened another way keeps running. A denied request cannot be approved later.
bool ServerModel::phoneDeniesWorkUnlock(const std::string& requestId) {
  std::lock_guard lock(m_state->mutex);
  for (WorkUnlockRequest& r : m_state->workUnlockRequests) {
    if (r.id != requestId || r.status != "PENDING" || m_state->now >= r.expiresAt) continue;
    r.status = "DENIED";
    return true;
  }
  return false;
}

}  // namespace qela::testing
