// Authentication challenges: the PC signs the service's challenge for the bound account with
// its signing key, once per challenge id, and checks its own signature with the core.

#include <limits>

#include "busy_while_signing.h"
#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

// Answers a challenge in three stages. With the engine mutex held, the payload is checked against
// the stored pairing and its id is recorded as spent; the key store then signs with the mutex
// released; after relocking, binding, pin, time and signature are checked again before a proof is
// returned. m_busy keeps other operations out meanwhile, and m_generation shows whether the
// binding was changed. Each refusal gives the same auth error.
constexpr std::size_t kCredentialMax = 8192;
constexpr std::size_t kAuthChallengesMax = 128;
constexpr std::uint64_t kAuthWindowMaxMs = 30000;

}  // namespace

bool validateAuthPayload(const JsonValue& payload, const JsonValue& pin,
                         std::string_view credentialHash, std::uint64_t nowMs) {
  if (!hasExactMembers(payload, {"version", "purpose", "challenge_id", "nonce", "user_id",
                                 "device_id", "credential_hash", "method", "path", "auth_epoch",
                                 "binding_epoch", "issued_ms", "expires_ms"})) {
    return false;
  }
  // Kinds are settled before any value is read, so the comparisons below work on real strings and
  // integers.
  for (std::string_view name : {"purpose", "challenge_id", "nonce", "user_id", "device_id",
                                "credential_hash", "method", "path"}) {
    if (!payload.memberIs(name, JsonKind::String)) return false;
  }
  for (std::string_view name :
       {"version", "auth_epoch", "binding_epoch", "issued_ms", "expires_ms"}) {
    if (!payload.memberIs(name, JsonKind::Int)) return false;
  }
  const std::string purpose = payload.stringMember("purpose");
  const std::string path = payload.stringMember("path");
  // Purpose and path are tied together: "EXCHANGE" with the refresh path is refused although each
  // is valid by itself.
  if (payload.intMember("version") != 1 || payload.stringMember("method") != "POST" ||
      !((purpose == "EXCHANGE" && path == "/v1/auth/exchange") ||
        (purpose == "REFRESH" && path == "/v1/auth/refresh"))) {
    return false;
  }
  // Empty ids are refused first, so an empty value in the pin can never match an empty one in the
  // payload.
  const std::string userId = payload.stringMember("user_id");
  const std::string deviceId = payload.stringMember("device_id");
  if (userId.empty() || deviceId.empty() || pin.stringMember("user_id") != userId ||
      pin.stringMember("pc_device_id") != deviceId ||
      pin.intMember("epoch") != payload.intMember("binding_epoch")) {
    return false;
  }
  if (!isLowerHex(credentialHash, 64) ||
      payload.stringMember("credential_hash") != credentialHash) {
    return false;
  }
  if (!isValidAccountRef(payload.stringMember("challenge_id")) ||
      !isBase64Url32(payload.stringMember("nonce"))) {
    return false;
  }
  const std::uint64_t issued = payload.intMember("issued_ms");
  const std::uint64_t expires = payload.intMember("expires_ms");
  // The order tests come before the subtraction, so it cannot wrap. With issued 100000 and expires
  // 130000, a clock of 129999 passes and 130000 does not; expires 130001 is refused because the
  // span is 30001.
  return nowMs != 0 && issued != 0 && issued <= nowMs && nowMs < expires && issued < expires &&
         expires - issued <= kAuthWindowMaxMs;
}

Result<AuthProof, ScrError> ScrProtocolEngine::signAuthChallenge(const Bytes& payloadBytes,
                                                                 SecretBytes credential) {
  const Err<ScrError> refused{ScrError::auth};
  std::unique_lock<std::mutex> lock(m_engineMutex);
  const std::uint64_t nowTick = m_clock.ticksMs();
  const std::uint64_t nowMs = m_clock.nowUnixMs();

  if (m_busy || m_boundAccount.empty() || credential.empty() ||
      credential.size() > kCredentialMax) {
    return refused;
  }
  // The account in memory is not enough: the stored pairing is loaded and checked again for each
  // challenge.
  auto pinned = loadPinnedPairing(m_boundAccount, true);
  if (!pinned) return refused;
  const std::string payloadText = bytesToString(payloadBytes);
  auto payload = parseJson(payloadText);
  if (!payload) return refused;
  // Only the canonical form is signed, so a payload in any other spelling is refused.
  auto canonical = canonicalBytes(payloadText);
  if (!canonical || *canonical != payloadBytes) return refused;
  auto credentialHash = sha256Hex(credential.span());
  credential = SecretBytes();  // wiped before anything waits for the key store
  if (!credentialHash || !validateAuthPayload(*payload, pinned->pin, *credentialHash, nowMs)) {
    return refused;
  }

  // Validation has shown that nowMs is below expires_ms, so this cannot wrap. With 12000 ms left
  // and a tick of 5000, the deadline is tick 17000.
  const std::uint64_t window = std::min(payload->intMember("expires_ms") - nowMs, kAuthWindowMaxMs);
  if (nowTick > std::numeric_limits<std::uint64_t>::max() - window) return refused;
  const std::uint64_t deadlineTick = nowTick + window;
  // Expired entries go before the count, so they neither use up the limit nor block an id.
  std::erase_if(m_authChallenges, [&](const auto& entry) { return entry.second <= nowTick; });
  const std::string key = m_boundAccount + ":" + payload->stringMember("challenge_id");
  // At 128 live entries a new challenge is refused instead of pushing out an old one, since a
  // dropped id could be signed a second time.
  if (m_authChallenges.size() >= kAuthChallengesMax || m_authChallenges.count(key) != 0) {
    return refused;
  }
  auto message = domainBytes("auth", payloadText);
  // The core call may have used up the window. A refusal here still leaves the id unspent.
  if (!message || m_clock.ticksMs() >= deadlineTick) return refused;

  // The challenge id is spent from here on, whatever the signature gives.
  m_authChallenges.emplace(key, deadlineTick);
  m_busy = true;
  // Account, pin and generation are copied because the members may change while the mutex is
  // released.
  const std::string account = m_boundAccount;
  const Bytes pinCopy = pinned->record.pinJson;
  const std::uint64_t started = m_generation.load();
  // Declared after the lock, so it is destroyed first and touches the busy flag while the mutex is
  // still held.
  BusyWhileSigning busyGuard{m_busy, m_generation, started};

  lock.unlock();
  std::optional<DomainSignature> signature = m_keys.signAuth(account, *message);
  lock.lock();

  // The challenge must be live by both clocks: the tick deadline fixed at the start and the
  // payload's own wall-clock expiry.
  const auto inWindow = [&] {
    return m_clock.ticksMs() < deadlineTick &&
           m_clock.nowUnixMs() < payload->intMember("expires_ms");
  };
  bool accepted = signature.has_value() && m_busy && m_generation.load() == started &&
                  m_boundAccount == account && inWindow();
  if (accepted) {
    // The pairing is loaded afresh, and its pin must equal the earlier copy byte for byte; a pin
    // replaced during signing voids the signature.
    auto current = loadPinnedPairing(account, true);
    accepted = current && current->record.pinJson == pinCopy;
    if (accepted) {
      // The signature is verified against the key named in the pin, so one made with any other key
      // yields no proof. The window is tested once more after this call.
      const std::string request =
          R"({"op":"verify","spki":)" + quoteJsonString(current->pin.stringMember("pc_sign_spki")) +
          R"(,"message":)" + quoteJsonString(encodeBase64Url(*message)) + R"(,"signature":)" +
          quoteJsonString(encodeBase64Url(*signature)) + "}";
      auto verified = callCore(request);
      const JsonValue* ok = verified ? verified->member("ok") : nullptr;
      accepted = ok != nullptr && ok->kind == JsonKind::Bool && ok->boolValue && inWindow();
    }
  }
  AuthProof proof;
  if (accepted) {
    proof.challengeId = payload->stringMember("challenge_id");
    proof.proof = encodeBase64Url(*signature);
  }
  // The raw signature is wiped on acceptance and refusal alike, after the encoded copy has been
  // made.
  if (signature) secureWipe(signature->data(), signature->size());
  if (!accepted) return refused;
  return proof;
}

}  // namespace qela::host
