/*
 * Builds the signed JSON records for pairing, locking, checkpoints, aborts, actions and approvals,
 * and lets named hooks alter them on the way. Each builder fills a record from the Account, runs
 * its hook, encodes and signs it with receiptOf, then copies its fields or hash into the next
 * record. The order of those steps decides what a hook does: a change made before signing flows
 * into later hashes and signatures, one made to a finished receipt does not. Builders leave the
 * account untouched; adopt moves it on to the pin that buildTransition computed. Checkpoints,
 * actions and approvals read that pin, so a first transition has to be adopted before them.
 */
#include "qela/evidence/forge.h"

#include <algorithm>
#include <stdexcept>

namespace qela::evidence {

namespace {

// Account times are in milliseconds, so 10 * kSecond is 10000.
constexpr std::uint64_t kSecond = 1000;

// Hashes the decoded key bytes, not their base64url text. Text that unb64 refuses throws here.
std::string keyHashOfText(const std::string& text) { return sha256Hex(unb64(text)); }

// Six random bytes become 12 hex digits, so "op-" gives an id of 15 characters.
std::string freshId(const std::string& prefix) { return prefix + hex(randomBytes(6)); }

// For these two purposes the epoch, devices, recovery and certificate hash all stay as pinned;
// only the lock state and the audit position move.
bool isLock(const std::string& purpose) {
  return purpose == "LOCKDOWN" || purpose == "LOCKDOWN_CLEAR";
}

// Builds a payload's receipt under `name`: payload hook, signature, receipt hook.
Json signed_(const SigningKey& key, std::string_view tag, const std::string& name, Json payload,
             const Tweaks& tweaks) {
  // The payload is this function's own copy, so a hook's change is signed but does not show in the
  // caller's record. The second hook runs after signing, so what it changes is not covered by the
  // signature.
  tweaks.apply(name, payload);
  Json receipt = receiptOf(key, tag, payload);
  tweaks.apply(name + "_receipt", receipt);
  return receipt;
}

Json byRole(const Account& account, Role role, std::string_view tag, const std::string& name,
            Json payload, const Tweaks& tweaks) {
  // Set before the hook runs, so a hook can replace the key id. The signature still comes from the
  // key of `role`, whatever id the payload then names.
  payload["key_id"] = account.authority.keyId(role);
  return signed_(account.authority.key(role), tag, name, std::move(payload), tweaks);
}

Json side(const Device& d, const std::string& clientNonce) {
  return {{"device_id", d.id()},
          {"signing_key_sha256", d.signHash()},
          {"agreement_key_sha256", d.agreeHash()},
          {"client_nonce", clientNonce}};
}

// The devices are shared with the account or the spec; the recovery is held by value.
struct Parties {
  std::shared_ptr<Device> pc;
  std::shared_ptr<Device> phone;
  Recovery recovery;
};

// Each slot falls back to the account on its own, so a spec that sets only `phone` keeps the
// current PC and recovery. A lock ignores all three replacements. buildTransition and adopt both
// call this, and they agree only when given the same spec.
Parties partiesOf(const Account& account, const TransitionSpec& spec) {
  const bool lock = isLock(spec.purpose);
  return {(!lock && spec.pc) ? spec.pc : account.pc,
          (!lock && spec.phone) ? spec.phone : account.phone,
          (!lock && spec.recovery) ? *spec.recovery : account.recovery};
}

// A PairBody of `purpose` that follows the account's pin by the epoch rules.
Json makeBody(const Account& account, const std::string& purpose, const Parties& p,
              const std::vector<std::string>& retire, const std::vector<std::string>& drain) {
  const Json& old = account.pin;
  const bool first = old.is_null();
  std::uint64_t epoch = 1;
  if (!first) {
    // With a pin at epoch 4, a pairing change gives 5 and a lock keeps 4. Without a pin the epoch
    // stays at 1.
    epoch = old.at("epoch").get<std::uint64_t>() + (isLock(purpose) ? 0 : 1);
  }
  // The records are dated in the order they would arise: body 10 s ago, key receipts and permit 9
  // s, commit 5 s, confirmation 1 s. The times are unsigned, so nowMs must be at least 10000 or
  // the subtraction wraps around.
  const std::uint64_t now = account.nowMs;
  // The lockdown epoch is copied unchanged even for a lock; the commit record and the new pin
  // carry the increased value. The operation nonce and the two client nonces are drawn separately.
  return {{"version", 1},
          {"purpose", purpose},
          {"user_id", account.userId},
          {"account_ref", account.accountRef},
          {"operation_id", freshId("op-")},
          {"nonce", randomNonce()},
          {"issued_at", now - 10 * kSecond},
          {"expires_at", now + 110 * kSecond},
          {"previous_cert_hash", first ? Json(nullptr) : old.at("cert_hash")},
          {"epoch", epoch},
          {"pc", side(*p.pc, randomNonce())},
          {"phone", side(*p.phone, randomNonce())},
          {"recovery_policy_hash", p.recovery.policyHash(account.accountRef)},
          {"retire_device_ids", retire},
          {"drain_session_ids", drain},
          {"lockdown_epoch", first ? 0 : old.at("lockdown_epoch").get<std::uint64_t>()}};
}

// Makes one entry of the evidence's key list: the public key and an attestation receipt that binds
// its hash to this operation.
Json attestedKey(const Account& account, const Json& body, const Device& d, const std::string& role,
                 const Tweaks& tweaks) {
  // Taken from the body after its hook, so a changed client nonce reaches both challenge and
  // receipt. The device id and key hashes come from the device itself and do not follow such a
  // change.
  const Json& s = body.at(d.isPhone() ? "phone" : "pc");
  const std::string platform = d.platform();
  // The challenge itself is not sent; the receipt holds only its hash, so a field changed on one
  // side alone makes the two disagree.
  const Json challenge = {{"account_ref", body.at("account_ref")},
                          {"operation_id", body.at("operation_id")},
                          {"nonce", body.at("nonce")},
                          {"issued_at", body.at("issued_at")},
                          {"expires_at", body.at("expires_at")},
                          {"device_id", d.id()},
                          {"client_nonce", s.at("client_nonce")},
                          {"platform", platform},
                          {"role", role}};
  const bool sign = role == "SIGN";
  const std::uint64_t now = account.nowMs;
  // The hook name is made per key, for instance "attestation:" + id + "/SIGN", so one of the four
  // receipts can be altered without the others. The evidence and possession proof hashes are
  // random and have no record behind them.
  Json receipt = byRole(account, Role::attestation, "key-attestation-receipt",
                        "attestation:" + d.id() + "/" + role,
                        {{"version", 1},
                         {"purpose", body.at("purpose")},
                         {"account_ref", body.at("account_ref")},
                         {"operation_id", body.at("operation_id")},
                         {"nonce", body.at("nonce")},
                         {"device_id", d.id()},
                         {"client_nonce", s.at("client_nonce")},
                         {"platform", platform},
                         {"role", role},
                         {"key_hash", sign ? d.signHash() : d.agreeHash()},
                         {"challenge_hash", domainHash("key-attestation-challenge", challenge)},
                         {"evidence_hash", randomHashText()},
                         {"possession_proof_hash", randomHashText()},
                         {"profile_hash", account.authority.profile(platform, role)},
                         {"result", "PASS"},
                         {"issued_at", now - 9 * kSecond},
                         {"expires_at", now + 200 * kSecond}},
                        tweaks);
  return {{"device_id", d.id()},
          {"role", role},
          {"spki", sign ? d.signText() : d.agreeText()},
          {"attestation_receipt", receipt}};
}

// Takes the first two signers in list order, so Recovery::quorum() yields rs-a and rs-b. The key
// pointers are borrowed and hold only while the recovery's signers keep their keys.
std::vector<Signer> quorumPair(const Recovery& r) {
  if (r.signers.size() < 2) throw std::logic_error("recovery quorum needs signers");
  return {{r.signers[0].signerId, r.signers[0].key.get()},
          {r.signers[1].signerId, r.signers[1].key.get()}};
}

// Picks signers from the account as it stands, not from the spec's replacements: a change of
// device is authorized by the parties being left behind.
std::vector<Signer> defaultAuthorizers(const Account& account, const TransitionSpec& spec) {
  // With no pin there is nobody to authorize the change, so the list is empty and the enrollment
  // permit takes that place in the evidence.
  if (account.pin.is_null()) return {};
  const Signer pc{account.pc->id(), &account.pc->sign()};
  const Signer phone{account.phone->id(), &account.phone->sign()};
  const std::string& purpose = spec.purpose;
  if (purpose == "RECOVER") return quorumPair(account.recovery);
  if (purpose == "LOCKDOWN") return {phone};
  // Without the flag a clear falls through to the last return and needs both devices, whereas
  // setting the lock takes the phone alone.
  if (purpose == "LOCKDOWN_CLEAR" && spec.lockClearByQuorum) return quorumPair(account.recovery);
  // When the account has recovery signers, changing the policy takes four proofs: both devices and
  // two signers of the old quorum. Without signers the two devices suffice.
  if (purpose == "RECOVERY_POLICY" && !account.recovery.signers.empty()) {
    auto q = quorumPair(account.recovery);
    return {pc, phone, q[0], q[1]};
  }
  return {pc, phone};
}

}  // namespace

// Returns the object itself so that calls can be chained.
Tweaks& Tweaks::on(std::string name, Mutate m) {
  m_hooks.emplace(std::move(name), std::move(m));
  return *this;
}

// Each matching hook sees the result of the one before it. A name without hooks leaves the value
// as it is.
void Tweaks::apply(const std::string& name, Json& value) const {
  const auto [begin, end] = m_hooks.equal_range(name);
  for (auto it = begin; it != end; ++it) it->second(value);
}

// The pointer is parsed when the hook runs, so a malformed one throws inside the builder, not
// here. Missing object members on the path are created, which lets this add a field as well as
// replace one.
Mutate setAt(std::string pointer, Json value) {
  return [pointer = std::move(pointer), value = std::move(value)](Json& j) {
    j[Json::json_pointer(pointer)] = value;
  };
}

Mutate eraseAt(std::string pointer) {
  return [pointer = std::move(pointer)](Json& j) {
    const Json::json_pointer p(pointer);
    // at() throws when the parent is missing, but erasing a member that the parent object does not
    // have does nothing.
    j.at(p.parent_pointer()).erase(p.back());
  };
}

Mutate breakSignature() {
  return [](Json& receipt) {
    // Decoding and encoding again keeps the text valid base64url of the same length, so only the
    // signature check can fail, not the parsing.
    Bytes sig = unb64(receipt.at("signature").get<std::string>());
    // Byte 10 lies in the first 32 bytes, the r half. Flipping a bit always changes the value,
    // which writing a fixed byte would not.
    sig[10] ^= 0x01;
    receipt["signature"] = b64(sig);
  };
}

// The receipt does not name its tag, so a reader must already know which tag to verify under. The
// payload travels as its exact canonical bytes.
Json receiptOf(const SigningKey& key, std::string_view tag, const Json& payload) {
  return {{"payload_bytes", b64(canonicalBytes(payload))},
          {"signature", b64(key.signFramed(tag, payload))}};
}

Json payloadOf(const Json& receipt) {
  const Bytes p = unb64(receipt.at("payload_bytes").get<std::string>());
  return Json::parse(p.begin(), p.end());
}

// Makes a new receipt with a fresh signature over the changed payload and leaves the given one
// alone. The key_id in the payload stays unless `mutate` changes it, even when `key` belongs to
// someone else.
Json resign(const Json& receipt, std::string_view tag, const SigningKey& key,
            const Mutate& mutate) {
  Json payload = payloadOf(receipt);
  mutate(payload);
  return receiptOf(key, tag, payload);
}

std::string roleName(Role role) {
  switch (role) {
    case Role::enrollment:
      return "ENROLLMENT";
    case Role::attestation:
      return "ATTESTATION";
    case Role::witness:
      return "WITNESS";
    case Role::integrity:
      return "INTEGRITY";
  }
  // Reached only by a value outside the four cases. A new role needs a case here and an entry in
  // the Authority constructor's list.
  throw std::logic_error("unknown role");
}

// Keys and profile hashes are made afresh for each object, so receipts from one Authority do not
// match the trust record of another.
Authority::Authority() {
  for (const Role r : {Role::enrollment, Role::attestation, Role::witness, Role::integrity}) {
    m_keys.emplace(r, SigningKey());
  }
  for (const char* platform : {"WINDOWS", "ANDROID"}) {
    for (const char* role : {"SIGN", "AGREE"}) {
      m_profiles[std::string(platform) + "/" + role] = randomHashText();
    }
  }
}

std::string Authority::keyId(Role role) const {
  std::string name = roleName(role);
  // Turns ATTESTATION into "attestation-1". The lambda takes unsigned char because std::tolower is
  // undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name + "-1";
}

Json Authority::trust() const {
  Json roots = Json::object();
  // The double braces make an object with one member, key id to public key; single braces would
  // make an array of two strings. Keys sit under their role, so an id is looked up within that
  // role only.
  for (const auto& [role, key] : m_keys) roots[roleName(role)] = {{keyId(role), key.spkiText()}};
  Json profiles = Json::object();
  for (const char* platform : {"WINDOWS", "ANDROID"}) {
    profiles[platform] = {{"SIGN", profile(platform, "SIGN")},
                          {"AGREE", profile(platform, "AGREE")}};
  }
  return {{"version", 1}, {"roots", roots}, {"attestation_profiles", profiles}};
}

// The counterpart of byRole without hooks, for records a caller composes itself.
Json Authority::receipt(Role role, std::string_view tag, Json payload) const {
  payload["key_id"] = keyId(role);
  return receiptOf(key(role), tag, payload);
}

std::shared_ptr<Device> Device::pc(std::string id) {
  auto d = std::make_shared<Device>();
  d->m_id = std::move(id);
  // A PC gets a plain P-256 agreement key and a phone a hybrid one. agreeText and agreeHash choose
  // by isPhone() and dereference that member unchecked, so the one matching the device's kind must
  // be set.
  d->m_pcAgree.emplace();
  return d;
}

std::shared_ptr<Device> Device::phone(std::string id) {
  auto d = std::make_shared<Device>();
  d->m_id = std::move(id);
  d->m_hybrid = std::make_shared<HybridKey>();
  return d;
}

std::string Device::agreeText() const {
  return isPhone() ? m_hybrid->blobText() : m_pcAgree->spkiText();
}

std::string Device::agreeHash() const {
  return isPhone() ? m_hybrid->keyHash() : m_pcAgree->keyHash();
}

// Three signers, each under an authority of its own. policy() asks for two of them, so the quorum
// survives the loss of any one.
Recovery Recovery::quorum() {
  Recovery r;
  r.mode = "AUTHORIZATION_ONLY";
  for (const char* s : {"a", "b", "c"}) {
    r.signers.push_back(
        {std::string("rs-") + s, std::string("auth-") + s, std::make_shared<SigningKey>()});
  }
  return r;
}

Json Recovery::policy(const std::string& accountRef) const {
  Json list = Json::array();
  for (const auto& s : signers) {
    list.push_back(
        {{"signer_id", s.signerId}, {"authority_id", s.authorityId}, {"spki", s.key->spkiText()}});
  }
  // The threshold depends on the mode alone, not on the number of signers: 0 when disabled,
  // otherwise 2.
  return {{"version", 1},
          {"account_ref", accountRef},
          {"mode", mode},
          {"threshold", mode == "DISABLED" ? 0 : 2},
          {"signers", list}};
}

Json proofs(const std::vector<Signer>& signers, std::string_view tag, const Json& record) {
  // The tag and record are framed once, and each signer signs those same bytes.
  const Bytes message = frame(tag, record);
  std::vector<Json> list;
  for (const auto& s : signers) {
    list.push_back({{"signer_id", s.id},
                    {"key_hash", s.key->keyHash()},
                    {"signature", b64(s.key->sign(message))}});
  }
  // Sorting by key hash makes the list independent of the order in which the caller names the
  // signers.
  std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a.at("key_hash").get<std::string>() < b.at("key_hash").get<std::string>();
  });
  return Json(list);
}

// The base that each builder copies. The expectations start as null and a builder fills in just
// those its request needs.
Json Account::context() const {
  return {{"version", 1},
          {"now_ms", nowMs},
          {"trust", authority.trust()},
          {"pin", pin},
          {"pair_expected", nullptr},
          {"action_expected", nullptr},
          {"approval_nonce", nullptr},
          {"confirmation_nonce", nullptr}};
}

// Produces a whole transition: the body, the evidence for it, the witness's commit, an optional
// confirmation, and the pin that would result. Nothing is written to the account, so several
// variants can be built from the same starting state.
Transition buildTransition(const Account& account, const TransitionSpec& spec) {
  const Tweaks& tw = spec.tweaks;
  const bool lock = isLock(spec.purpose);
  const Json& old = account.pin;
  // Checked first because a lock takes its certificate hash, lockdown epoch and new pin from the
  // old one.
  if (lock && old.is_null()) throw std::logic_error("a lock transition needs a pin");
  const Parties parties = partiesOf(account, spec);
  const std::uint64_t now = account.nowMs;

  Transition t;
  t.body = makeBody(account, spec.purpose, parties, spec.retireDeviceIds, spec.drainSessionIds);
  // The hook must run before the payload is encoded: the payload text, both sets of proofs and the
  // certificate hash are all derived from the body after this point.
  tw.apply("body", t.body);
  t.payload = b64(canonicalBytes(t.body));
  const Json& body = t.body;

  // Read back from the body, so these follow its hook. A first transition expects audit_seq 1; a
  // pin at 7 expects 8.
  t.expected = {{"original_payload", t.payload},
                {"user_id", body.at("user_id")},
                {"account_ref", body.at("account_ref")},
                {"purpose", body.at("purpose")},
                {"operation_id", body.at("operation_id")},
                {"nonce", body.at("nonce")},
                {"pc_client_nonce", body.at("/pc/client_nonce"_json_pointer)},
                {"phone_client_nonce", body.at("/phone/client_nonce"_json_pointer)},
                {"audit_seq", old.is_null() ? 1 : old.at("audit_seq").get<std::uint64_t>() + 1},
                {"audit_hash", randomHashText()}};
  // The audit fields are copied from here into the commit, so a change to them reaches both. A
  // change to any other field shows only in the context and sets it against the evidence.
  tw.apply("expected", t.expected);

  // A list given in the spec wins even when it is empty, which yields evidence with no
  // authorizations.
  const std::vector<Signer> authorizers =
      spec.authorizers ? *spec.authorizers : defaultAuthorizers(account, spec);
  // The body already holds the hash of the policy before this hook, so altering the policy here
  // makes the evidence disagree with that hash.
  Json policy = parties.recovery.policy(account.accountRef);
  tw.apply("policy", policy);

  if (lock) {
    // A lock changes no keys, so its evidence is just the payload and the authorizations.
    t.evidence = {{"payload_bytes", t.payload},
                  {"authorizations", proofs(authorizers, "transition", body)}};
  } else {
    Json keys = Json::array();
    // Gives a fixed order: PC signing, PC agreement, phone signing, phone agreement. Hooks on
    // "keys" can count on those positions.
    for (const Device* d : {parties.pc.get(), parties.phone.get()}) {
      for (const char* role : {"SIGN", "AGREE"})
        keys.push_back(attestedKey(account, body, *d, role, tw));
    }
    tw.apply("keys", keys);
    Json permit = nullptr;
    if (old.is_null()) {
      // Only a first transition carries a permit. Its purpose is "ENROLL" whatever the spec says,
      // and the ceremony hash ties it to the entire body.
      permit = byRole(account, Role::enrollment, "enrollment-permit", "permit",
                      {{"version", 1},
                       {"purpose", "ENROLL"},
                       {"account_ref", body.at("account_ref")},
                       {"operation_id", body.at("operation_id")},
                       {"nonce", body.at("nonce")},
                       {"ceremony_hash", domainHash("enrollment-ceremony", body)},
                       {"issued_at", now - 9 * kSecond},
                       {"expires_at", now + 200 * kSecond}},
                      tw);
    }
    // The devices being paired sign under "pair" and the authorizers under "transition". Both sign
    // the same body, so the tag alone keeps one kind of proof from passing as the other.
    Json certificate = {{"payload_bytes", t.payload},
                        {"signatures", proofs({{parties.pc->id(), &parties.pc->sign()},
                                               {parties.phone->id(), &parties.phone->sign()}},
                                              "pair", body)},
                        {"authorizations", proofs(authorizers, "transition", body)}};
    tw.apply("certificate", certificate);
    t.evidence = {{"certificate", certificate},
                  {"keys", keys},
                  {"recovery_policy", policy},
                  {"enrollment_permit", permit}};
  }
  // Runs before the hash is taken, so the witness commits to the altered evidence and its evidence
  // hash still matches.
  tw.apply("evidence", t.evidence);
  t.evidenceHash = domainHash(lock ? "lockdown-evidence" : "transition-evidence", t.evidence);
  // The hash covers the body only, so changing signatures or other certificate fields does not
  // move it. A lock issues no certificate and keeps the pinned hash.
  t.certHash = lock ? old.at("cert_hash").get<std::string>() : domainHash("pair", body);

  const std::string commitTag = lock ? "lockdown-commit" : "transition-commit";
  // For a lock the commit is one lockdown epoch ahead of the body: a pin at 2 gives a body with 2
  // and a commit with 3.
  Json commit = {{"version", 1},
                 {"key_id", account.authority.keyId(Role::witness)},
                 {"account_ref", body.at("account_ref")},
                 {"operation_id", body.at("operation_id")},
                 {"previous_cert_hash", body.at("previous_cert_hash")},
                 {"cert_hash", t.certHash},
                 {"epoch", body.at("epoch")},
                 {"recovery_policy_hash", body.at("recovery_policy_hash")},
                 {"lockdown_epoch", lock ? old.at("lockdown_epoch").get<std::uint64_t>() + 1
                                         : body.at("lockdown_epoch").get<std::uint64_t>()},
                 {"locked", spec.purpose == "LOCKDOWN"},
                 {"evidence_hash", t.evidenceHash},
                 {"audit_seq", t.expected.at("audit_seq")},
                 {"audit_hash", t.expected.at("audit_hash")},
                 {"issued_at", now - 5 * kSecond},
                 {"expires_at", now + 100 * kSecond}};
  tw.apply("commit", commit);
  t.witness = receiptOf(account.authority.key(Role::witness), commitTag, commit);
  tw.apply("commit_receipt", t.witness);

  t.confirmation = nullptr;
  if (spec.withConfirmation) {
    t.confirmationNonce = randomNonce();
    // Copies the commit after its hook, so both records tell the same story. The purpose comes
    // from the body because the commit has none.
    Json c = {{"version", 1},
              {"purpose", body.at("purpose")},
              {"account_ref", commit.at("account_ref")},
              {"operation_id", commit.at("operation_id")},
              {"nonce", t.confirmationNonce},
              {"status", "COMMITTED_CURRENT"},
              {"commit_hash", domainHash(commitTag, commit)},
              {"evidence_hash", commit.at("evidence_hash")},
              {"committed_at", now - 4 * kSecond},
              {"previous_cert_hash", commit.at("previous_cert_hash")},
              {"cert_hash", commit.at("cert_hash")},
              {"epoch", commit.at("epoch")},
              {"recovery_policy_hash", commit.at("recovery_policy_hash")},
              {"lockdown_epoch", commit.at("lockdown_epoch")},
              {"locked", commit.at("locked")},
              {"audit_seq", commit.at("audit_seq")},
              {"audit_hash", commit.at("audit_hash")},
              {"issued_at", now - 1 * kSecond},
              {"expires_at", now + 20 * kSecond}};
    t.confirmation =
        byRole(account, Role::witness, "transition-confirmation", "confirmation", std::move(c), tw);
  }

  // The account is unchanged, so the context shows the pin from before the transition, which the
  // request is to be judged against.
  t.context = account.context();
  t.context["pair_expected"] = t.expected;
  t.context["confirmation_nonce"] =
      spec.withConfirmation ? Json(t.confirmationNonce) : Json(nullptr);
  tw.apply("context", t.context);
  // Holds copies, so a hook on "request" does not alter t.evidence, t.witness or t.confirmation.
  t.request = {{"op", lock ? "lock" : "pair"},
               {"evidence", t.evidence},
               {"witness", t.witness},
               {"confirmation", t.confirmation}};
  tw.apply("request", t.request);

  if (lock) {
    // Everything the lock does not touch, keys and policy included, carries over from the old pin.
    t.newPin = old;
    t.newPin["locked"] = spec.purpose == "LOCKDOWN";
    t.newPin["lockdown_epoch"] = old.at("lockdown_epoch").get<std::uint64_t>() + 1;
  } else {
    // Device ids come from the body and so follow its hook, while the key texts come from the
    // devices. The policy is the one after its hook.
    t.newPin = {{"user_id", body.at("user_id")},
                {"account_ref", body.at("account_ref")},
                {"cert_hash", t.certHash},
                {"epoch", body.at("epoch")},
                {"lockdown_epoch", body.at("lockdown_epoch")},
                {"locked", false},
                {"recovery_policy", policy},
                {"pc_device_id", body.at("/pc/device_id"_json_pointer)},
                {"phone_device_id", body.at("/phone/device_id"_json_pointer)},
                {"pc_sign_spki", parties.pc->signText()},
                {"pc_agree_spki", parties.pc->agreeText()},
                {"phone_sign_spki", parties.phone->signText()},
                {"phone_agree_spki", parties.phone->agreeText()}};
  }
  // Taken from the commit after its hook, so the next transition counts on from the position the
  // witness signed.
  t.newPin["audit_seq"] = commit.at("audit_seq");
  t.newPin["audit_hash"] = commit.at("audit_hash");
  return t;
}

// Pass the spec that built `t`: with another one the account's devices would not hold the keys
// named in the new pin. The pin is replaced whole.
void adopt(Account& account, const TransitionSpec& spec, const Transition& t) {
  const Parties p = partiesOf(account, spec);
  account.pc = p.pc;
  account.phone = p.phone;
  account.recovery = p.recovery;
  account.pin = t.newPin;
}

// Has the witness restate the pinned state under a fresh nonce. The pin must not be null, since
// at() throws on it.
Checkpoint buildCheckpoint(const Account& account, const Tweaks& tweaks) {
  const Json& pin = account.pin;
  Checkpoint c;
  c.nonce = randomNonce();
  c.record = {{"version", 1},
              {"key_id", account.authority.keyId(Role::witness)},
              {"account_ref", pin.at("account_ref")},
              {"epoch", pin.at("epoch")},
              {"pair_cert_hash", pin.at("cert_hash")},
              {"recovery_policy_hash", domainHash("recovery-policy", pin.at("recovery_policy"))},
              {"lockdown_epoch", pin.at("lockdown_epoch")},
              {"locked", pin.at("locked")},
              {"audit_seq", pin.at("audit_seq")},
              {"audit_hash", pin.at("audit_hash")},
              {"nonce", c.nonce},
              {"issued_at", account.nowMs - 1 * kSecond},
              {"expires_at", account.nowMs + 20 * kSecond}};
  tweaks.apply("checkpoint", c.record);
  c.receipt = receiptOf(account.authority.key(Role::witness), "security-checkpoint", c.record);
  tweaks.apply("checkpoint_receipt", c.receipt);
  c.context = account.context();
  // The checkpoint's nonce uses the confirmation slot of the context. It is the value drawn above,
  // so a hook that changes the record's nonce makes the two differ.
  c.context["confirmation_nonce"] = c.nonce;
  tweaks.apply("context", c.context);
  c.request = {{"op", "checkpoint"}, {"receipt", c.receipt}};
  return c;
}

Abort buildAbort(const Account& account, const std::string& purpose, bool afterEvidence,
                 const Tweaks& tweaks) {
  Abort a;
  // The body supplies the identity of the operation being aborted and uses the account's own
  // parties, with no devices to retire or sessions to drain.
  a.body = makeBody(account, purpose, {account.pc, account.phone, account.recovery}, {}, {});
  tweaks.apply("body", a.body);
  const std::uint64_t seq =
      account.pin.is_null() ? 1 : account.pin.at("audit_seq").get<std::uint64_t>() + 1;
  // An abort before any evidence takes no place in the audit chain: sequence 0 and kZeroHash for
  // both hashes. After evidence it takes the next sequence number, and random values stand for the
  // hashes.
  a.expected = {{"original_payload", b64(canonicalBytes(a.body))},
                {"evidence_hash", afterEvidence ? randomHashText() : kZeroHash},
                {"audit_seq", afterEvidence ? seq : 0},
                {"audit_hash", afterEvidence ? randomHashText() : kZeroHash},
                {"nonce", randomNonce()}};
  tweaks.apply("expected", a.expected);
  // Reads a.expected after its hook, so a change there goes into the signed receipt as well. To
  // make the two disagree, use the "abort" hook.
  a.receipt = byRole(account, Role::witness, "operation-abort", "abort",
                     {{"version", 1},
                      {"account_ref", a.body.at("account_ref")},
                      {"operation_id", a.body.at("operation_id")},
                      {"nonce", a.expected.at("nonce")},
                      {"status", "ABORTED_FINAL"},
                      {"evidence_hash", a.expected.at("evidence_hash")},
                      {"audit_seq", a.expected.at("audit_seq")},
                      {"audit_hash", a.expected.at("audit_hash")},
                      {"issued_at", account.nowMs - 1 * kSecond},
                      {"expires_at", account.nowMs + 20 * kSecond}},
                     tweaks);
  a.context = account.context();
  tweaks.apply("context", a.context);
  a.result = {{"aborted", true},
              {"account_ref", a.body.at("account_ref")},
              {"operation_id", a.body.at("operation_id")}};
  return a;
}

// The hashes are random, so two calls never describe the same target in practice.
Json appTarget() {
  return {{"protected_app_ref", randomHashText()},
          {"rule_hash", randomHashText()},
          {"protection_mode", "CONSUMER_SOFT_LOCK"},
          {"unlock_duration_sec", 300}};
}

Json fileTarget() {
  return {{"file_id", "file-1"},
          {"revision", 1},
          {"body_hash", randomHashText()},
          {"access_manifest_hash", randomHashText()},
          {"file_sha256", randomHashText()}};
}

// Builds a request for the pinned pair. A local unlock is an unsigned request naming the phone's
// key; other kinds are signed by the PC and name its key. FILE_ACCESS also gets a session key.
Action buildAction(const Account& account, const std::string& kind, const Tweaks& tweaks) {
  const Json& pin = account.pin;
  const bool local = kind == "ANDROID_LOCAL_UNLOCK";
  const bool file = kind == "FILE_ACCESS";
  Action a;
  a.kind = kind;
  a.target = file ? fileTarget() : appTarget();
  // Runs before the target is copied into the body and the expectation, so both see the change.
  tweaks.apply("target", a.target);
  // The key pair stays with the action because buildApproval needs its public blob again for the
  // release frame.
  if (file) a.session = std::make_shared<HybridKey>();
  const Json epk = file ? Json(a.session->blobText()) : Json(nullptr);
  const std::string policyHash = randomHashText();
  a.body = {{"version", 1},
            {"request_id", freshId("req-")},
            {"request_nonce", randomNonce()},
            {"account_ref", pin.at("account_ref")},
            {"pair_cert_hash", pin.at("cert_hash")},
            {"binding_epoch", pin.at("epoch")},
            {"lockdown_epoch", pin.at("lockdown_epoch")},
            {"target", a.target},
            {"policy_hash", policyHash},
            {"issued_ms", account.nowMs - 1 * kSecond},
            {"expires_ms", account.nowMs + 20 * kSecond}};
  if (local) {
    a.body["kind"] = kind;
    a.body["phone_key_hash"] = keyHashOfText(pin.at("phone_sign_spki").get<std::string>());
  } else {
    a.body["action_type"] = kind;
    a.body["actor_key_hash"] = keyHashOfText(pin.at("pc_sign_spki").get<std::string>());
    a.body["session_epk"] = epk;
  }
  // The expectation below takes target, policy hash and session key from the values made above, so
  // altering those in the body sets the two apart. The request id and nonce are copied from the
  // body and follow the change.
  tweaks.apply("action", a.body);
  std::string original;
  if (local) {
    a.receipt = nullptr;
    original = b64(canonicalBytes(a.body));
    a.requestHash = domainHash("app-local-request", a.body);
  } else {
    a.receipt = receiptOf(account.pc->sign(), "action", a.body);
    tweaks.apply("action_receipt", a.receipt);
    // Read from the receipt after its hook, so a replaced payload is also the expected one. The
    // request hash still describes a.body.
    original = a.receipt.at("payload_bytes").get<std::string>();
    a.requestHash = domainHash("action", a.body);
  }
  a.expected = {{"original_payload", original},
                {"request_id", a.body.at("request_id")},
                {"request_nonce", a.body.at("request_nonce")},
                {"policy_hash", policyHash},
                {"target", a.target},
                {"session_epk", epk},
                {"integrity_rules_hash", randomHashText()}};
  tweaks.apply("action_expected", a.expected);
  a.context = account.context();
  a.context["action_expected"] = a.expected;
  tweaks.apply("context", a.context);
  a.request = local ? Json{{"op", "local_app"}, {"request", a.body}}
                    : Json{{"op", "remote_action"}, {"action", a.receipt}};
  tweaks.apply("request", a.request);
  return a;
}

// Has the sizes of a release box but encrypts nothing: 1088 random bytes and a 65-byte point make
// 1153 bytes of `enc`, and `ct` is random too.
Json releaseBoxShape() {
  Bytes enc = randomBytes(1088);
  const SigningKey ephemeral;
  enc.insert(enc.end(), ephemeral.point().begin(), ephemeral.point().end());
  return {{"enc", b64(enc)}, {"ct", b64(randomBytes(48))}};
}

// Answers an action with a phone-signed decision. The action must have been built on the same pin,
// as the certificate and phone key hashes are read from the account.
Approval buildApproval(const Account& account, const Action& action, bool allow,
                       const Tweaks& tweaks) {
  const Json& pin = account.pin;
  const std::string phoneKeyHash = keyHashOfText(pin.at("phone_sign_spki").get<std::string>());
  const std::uint64_t now = account.nowMs;
  Approval a;
  a.approvalNonce = randomNonce();
  // Binds the integrity result to this request, this approval nonce and this phone key. Its hash
  // goes into the core below, so it has to be finished first.
  Json integrity = {{"version", 1},
                    {"key_id", account.authority.keyId(Role::integrity)},
                    {"request_hash", action.requestHash},
                    {"approval_nonce", a.approvalNonce},
                    {"phone_key_hash", phoneKeyHash},
                    {"token_hash", randomHashText()},
                    {"rules_hash", action.expected.at("integrity_rules_hash")},
                    {"result", "PASS"},
                    {"issued_ms", now - 500},
                    {"expires_ms", now + 15 * kSecond}};
  tweaks.apply("integrity", integrity);
  a.integrity = receiptOf(account.authority.key(Role::integrity), "integrity-receipt", integrity);
  tweaks.apply("integrity_receipt", a.integrity);
  a.core = {{"version", 1},
            {"request_id", action.body.at("request_id")},
            {"request_nonce", action.body.at("request_nonce")},
            {"request_hash", action.requestHash},
            {"pair_cert_hash", pin.at("cert_hash")},
            {"phone_key_hash", phoneKeyHash},
            {"approval_nonce", a.approvalNonce},
            {"issued_ms", now - 800},
            {"expires_ms", now + 10 * kSecond},
            {"decision", allow ? "allow" : "deny"},
            {"integrity_hash", domainHash("integrity-receipt", integrity)}};
  tweaks.apply("core", a.core);
  // Only an allowed file access releases anything; denials and app unlocks carry null.
  const bool release = allow && action.kind == "FILE_ACCESS";
  a.release = release ? releaseBoxShape() : Json(nullptr);
  // Runs even when the release is null, so a hook can put a box into a denial. The release hash
  // below tests the value itself and then covers that box.
  tweaks.apply("release", a.release);
  if (release) {
    // These frames are filled only for a real release, since the session key exists only for file
    // access. The second covers the entire core, decision and expiry included.
    a.releaseInfo = frame("release-info", {{"request_hash", action.requestHash},
                                           {"pair_cert_hash", pin.at("cert_hash")},
                                           {"session_epk", action.session->blobText()}});
    a.releaseAad = frame("release-aad", a.core);
  }
  a.body = {{"core", a.core},
            {"release_hash",
             a.release.is_null() ? Json(nullptr) : Json(domainHash("release-box", a.release))}};
  tweaks.apply("approval", a.body);
  // Uses the same tag and the same body, after its hook, as the receipt below.
  a.signingBytes = frame("approval", a.body);
  a.receipt = receiptOf(account.phone->sign(), "approval", a.body);
  tweaks.apply("approval_receipt", a.receipt);
  a.context = account.context();
  // Only the nonce is set here; action_expected stays null unless the caller or a hook fills it.
  a.context["approval_nonce"] = a.approvalNonce;
  tweaks.apply("context", a.context);
  return a;
}

}  // namespace qela::evidence
