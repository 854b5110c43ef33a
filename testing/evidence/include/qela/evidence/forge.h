#pragma once
// The evidence forger: a test authority, test devices and builders for every signed record the
// crypto core verifies (pairing, lock, checkpoint, abort, actions, approvals). Every builder
// computes what a correct verifier must answer (the next pin, the hashes) from the wire formats
// alone, so a test can compare the core's result with it.
//
// Mutate and re-sign: each builder names the records it makes; a Tweaks hook registered under a
// name runs on that record after it was derived and before it is signed, so one field can be
// made wrong while every signature stays good. A hook under "<name>_receipt" runs on the signed
// receipt afterwards (to break a signature or the payload encoding itself).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qela/evidence/primitives.h"

namespace qela::evidence {

using Mutate = std::function<void(Json&)>;

// Named hooks of one build.
class Tweaks {
 public:
  Tweaks() = default;
  Tweaks(std::string name, Mutate m) { on(std::move(name), std::move(m)); }
  Tweaks& on(std::string name, Mutate m);
  void apply(const std::string& name, Json& value) const;
  bool has(const std::string& name) const { return m_hooks.count(name) != 0; }

 private:
  std::multimap<std::string, Mutate> m_hooks;
};

// A hook that sets one member (a JSON pointer such as "/pc/device_id") to a value.
Mutate setAt(std::string pointer, Json value);
// A hook that removes one member.
Mutate eraseAt(std::string pointer);
// A receipt hook that flips one bit of the signature (still 64 bytes, still well formed).
Mutate breakSignature();

// {"payload_bytes": b64(canonical payload), "signature": b64(sig over frame(tag, payload))}.
Json receiptOf(const SigningKey& key, std::string_view tag, const Json& payload);
// The payload of a receipt, read back with nlohmann (the kit's own reading, not the core's).
Json payloadOf(const Json& receipt);
// Decodes the payload, applies `mutate`, re-encodes canonically and signs again with `key`.
Json resign(const Json& receipt, std::string_view tag, const SigningKey& key, const Mutate& mutate);

// Signer roles of the trust roots.
enum class Role { enrollment, attestation, witness, integrity };
std::string roleName(Role role);  // "ENROLLMENT", ...

// The service side: one P-256 key per role, and the attestation profile hashes.
class Authority {
 public:
  Authority();
  const SigningKey& key(Role role) const { return m_keys.at(role); }
  std::string keyId(Role role) const;
  // Profile hash for ("WINDOWS" | "ANDROID", "SIGN" | "AGREE").
  const std::string& profile(const std::string& platform, const std::string& role) const {
    return m_profiles.at(platform + "/" + role);
  }
  // The LocalTrust document naming these keys.
  Json trust() const;
  // A receipt of `payload` signed by the role's key; "key_id" is set to the role's key id.
  Json receipt(Role role, std::string_view tag, Json payload) const;

 private:
  std::map<Role, SigningKey> m_keys;
  std::map<std::string, std::string> m_profiles;
};

// A device: its id, signing key and agreement key (P-256 on the PC, hybrid on the phone).
class Device {
 public:
  static std::shared_ptr<Device> pc(std::string id);
  static std::shared_ptr<Device> phone(std::string id);

  const std::string& id() const { return m_id; }
  bool isPhone() const { return m_hybrid != nullptr; }
  std::string platform() const { return isPhone() ? "ANDROID" : "WINDOWS"; }
  const SigningKey& sign() const { return m_sign; }
  std::string signText() const { return m_sign.spkiText(); }
  std::string signHash() const { return m_sign.keyHash(); }
  std::string agreeText() const;
  std::string agreeHash() const;
  const HybridKey* hybrid() const { return m_hybrid.get(); }

 private:
  std::string m_id;
  SigningKey m_sign;
  std::optional<SigningKey> m_pcAgree;
  std::shared_ptr<HybridKey> m_hybrid;
};

struct RecoverySigner {
  std::string signerId;
  std::string authorityId;
  std::shared_ptr<SigningKey> key;
};

// A recovery policy: "DISABLED" (no signers) or "AUTHORIZATION_ONLY" (three signers, ascending).
struct Recovery {
  std::string mode = "DISABLED";
  std::vector<RecoverySigner> signers;

  static Recovery disabled() { return {}; }
  static Recovery quorum();  // three fresh signers "rs-a", "rs-b", "rs-c"
  Json policy(const std::string& accountRef) const;
  std::string policyHash(const std::string& accountRef) const {
    return domainHash("recovery-policy", policy(accountRef));
  }
};

// One signer of a proof list: the id in the map of expected signers and its key.
struct Signer {
  std::string id;
  const SigningKey* key;
};
// A proof list over frame(tag, record), sorted by key hash as the verifier requires.
Json proofs(const std::vector<Signer>& signers, std::string_view tag, const Json& record);

// One account as the caller of the core sees it: the authority, the user, the bound devices,
// the recovery policy and the current pin (null before the first pairing).
struct Account {
  Authority authority;
  std::string userId = "user-1";
  std::string accountRef = randomHashText();
  std::shared_ptr<Device> pc = Device::pc("pc-1");
  std::shared_ptr<Device> phone = Device::phone("phone-1");
  Recovery recovery = Recovery::disabled();
  Json pin = nullptr;
  std::uint64_t nowMs = 1'800'000'000'000ULL;

  // A NativeProtocolContext with every member null except version, now_ms, trust and pin.
  Json context() const;
};

// What a pair or lock transition sends and what a verifier must answer.
struct Transition {
  Json body;                      // the PairBody
  std::string payload;            // its "payload_bytes"
  Json evidence;                  // PairEvidence or LockEvidence
  Json witness;                   // the witness commit receipt
  Json confirmation;              // its confirmation receipt or null
  std::string confirmationNonce;  // empty without a confirmation
  Json expected;                  // PairExpected
  Json context;                   // NativeProtocolContext of the call
  Json request;                   // {"op": "pair" | "lock", ...}
  Json newPin;                    // the pin a correct verifier returns
  std::string certHash;           // "cert_hash" of the new pin
  std::string evidenceHash;       // domain hash of the evidence
};

// Parameters of a pair or lock transition. Defaults make a valid transition of `purpose` from
// the account's pin to the given devices and policy (the account's own when not set).
struct TransitionSpec {
  std::string purpose;           // "ENROLL", "REPLACE", "RECOVER", "TRANSITION", "RECOVERY_POLICY",
                                 // "LOCKDOWN", "LOCKDOWN_CLEAR"
  std::shared_ptr<Device> pc{};  // new PC (lock: ignored)
  std::shared_ptr<Device> phone{};     // new phone (lock: ignored)
  std::optional<Recovery> recovery{};  // new policy (RECOVERY_POLICY)
  bool withConfirmation = false;
  // Who authorises; empty means the default for the purpose (both old devices; two recovery
  // signers for RECOVER and LOCKDOWN_CLEAR-by-quorum; the phone alone for LOCKDOWN).
  std::optional<std::vector<Signer>> authorizers{};
  bool lockClearByQuorum = false;
  std::vector<std::string> retireDeviceIds{};
  std::vector<std::string> drainSessionIds{};
  Tweaks tweaks{};
};

// Builds a transition. Record names for tweaks: "body", "policy", "permit", "attestation:<device
// id>/<SIGN|AGREE>", "keys" (the array of attested keys), "certificate", "evidence", "commit",
// "confirmation", "expected", "context", "request"; "<name>_receipt" after signing for
// "permit", "attestation:...", "commit", "confirmation".
Transition buildTransition(const Account& account, const TransitionSpec& spec);

// Makes the transition's result the account's state (devices, policy, pin).
void adopt(Account& account, const TransitionSpec& spec, const Transition& t);

// A security checkpoint of the account's current pin. Names: "checkpoint", "checkpoint_receipt",
// "context".
struct Checkpoint {
  Json record;
  Json receipt;
  std::string nonce;
  Json context;
  Json request;
};
Checkpoint buildCheckpoint(const Account& account, const Tweaks& tweaks = {});

// A ceremony abort. Names: "body" (the aborted ceremony's PairBody), "expected", "abort",
// "abort_receipt", "context".
struct Abort {
  Json body;
  Json expected;  // CeremonyAbortExpected
  Json receipt;
  Json context;
  Json result;  // {"aborted": true, "account_ref", "operation_id"}
};
// `afterEvidence`: the ceremony had produced evidence and was audited at the next sequence.
Abort buildAbort(const Account& account, const std::string& purpose, bool afterEvidence,
                 const Tweaks& tweaks = {});

// A signed action ("APP_ACCESS" or "FILE_ACCESS") of the account's PC, or the phone's local
// request ("ANDROID_LOCAL_UNLOCK"). Names: "target", "action" (the SignedActionBody or
// AppLocalRequest), "action_receipt", "action_expected", "context", "request".
struct Action {
  std::string kind;
  Json target;
  Json body;
  Json receipt;   // remote actions only
  Json expected;  // ActionExpected
  Json context;
  Json request;  // {"op": "remote_action", "action": ...} or {"op": "local_app", ...}
  std::string requestHash;
  std::shared_ptr<HybridKey> session;  // FILE_ACCESS: the requester session key
};
Action buildAction(const Account& account, const std::string& kind, const Tweaks& tweaks = {});

Json appTarget();
Json fileTarget();

// The phone's answer to an action. Names: "core", "integrity", "integrity_receipt", "release",
// "approval" (the ApprovalBody), "approval_receipt", "context".
struct Approval {
  Json core;
  Json integrity;  // the IntegrityReceipt receipt
  Json release;    // ReleaseBox or null
  Json body;       // ApprovalBody
  Json receipt;    // the phone-signed approval receipt
  std::string approvalNonce;
  Json context;       // protocolApprovalContext
  Bytes releaseInfo;  // empty unless an allowed FILE_ACCESS
  Bytes releaseAad;
  Bytes signingBytes;  // frame("approval", body)
};
Approval buildApproval(const Account& account, const Action& action, bool allow,
                       const Tweaks& tweaks = {});

// A well-formed release box: 1153-byte encapsulation (random ML-KEM part, valid point) and a
// 48-byte sealed key. Not decryptable; for verifiers that check its form and hash only.
Json releaseBoxShape();

}  // namespace qela::evidence
