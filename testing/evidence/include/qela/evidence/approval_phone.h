#pragma once
// The server-mode phone: given the approval session this PC created, it produces the evidence a
// phone sends after the user approved: the "QELA-A1" statement over the action digest, signed
// with its classical key (Ed25519 or ECDSA P-256, DER) and, when it has one, its ML-DSA-65 key.
// Written from the wire format with OpenSSL, nlohmann-json and pqcrypto, with a canonical
// writer of its own (the app's form: ", " and ": ", ASCII only, floats kept apart), never with
// the app's verification code.
//
// Record names for tweaks, in the order they run:
//   "action"   the map the digest covers ({action_type, file_hash, file_id[, share]});
//   "evidence" the evidence before signing (fields changed here are signed as changed);
//   "signed"   the evidence after signing (to break a signature or drop a key and proof).

#include <memory>
#include <optional>
#include <string>

#include "qela/evidence/forge.h"
#include "qela/evidence/primitives.h"

namespace qela::evidence {

// The app's canonical JSON as the phone writes it before hashing.
std::string appCanonicalJson(const Json& value);
// Standard base64 with padding (RFC 4648, section 4).
std::string b64std(std::span<const std::uint8_t> bytes);

// What the PC's session asked the phone to approve.
struct ApprovalAsk {
  std::string sessionId;
  std::string relyingNonce;
  std::string userId;
  std::string fileId;
  std::string actionType;  // FILE_DECRYPT, SHARE_GRANT or VAULT_UNLOCK
  std::string fileHash;    // lower-case hex SHA-256 the PC approves
  // {"email", "hours", "max_opens"} as the PC sent it; signed exactly as given.
  std::optional<Json> share;
};

enum class PhoneKeyKind { ed25519, p256 };

class ApprovalPhone {
 public:
  explicit ApprovalPhone(PhoneKeyKind kind = PhoneKeyKind::ed25519, bool withPq = true,
                         std::string deviceId = "phone-1",
                         std::optional<std::string> deviceName = std::string("Galaxy S24"));
  ~ApprovalPhone();
  ApprovalPhone(ApprovalPhone&&) noexcept;
  ApprovalPhone& operator=(ApprovalPhone&&) noexcept;

  // The evidence map of an approval of `ask`.
  Json approve(const ApprovalAsk& ask, const Tweaks& tweaks = {}) const;

  // A fresh classical key (and a fresh post-quantum key when it has one): a phone reset.
  void newKeys();
  // Adds a post-quantum key, or drops it (the phone keeps sending classical proofs only).
  void addPqKey();
  void dropPqKey();

  const std::string& deviceId() const { return m_deviceId; }
  const std::optional<std::string>& deviceName() const { return m_deviceName; }
  PhoneKeyKind kind() const { return m_kind; }
  bool hasPq() const;
  // The evidence's public_key: 32 raw bytes (Ed25519) or a DER SubjectPublicKeyInfo, base64.
  std::string publicKeyText() const;
  // The uncompressed 65-byte point of a P-256 key, base64: what a broken phone might send.
  std::string rawPointText() const;
  std::optional<std::string> pqPublicKeyText() const;
  // The device confirmation code the phone shows for its keys.
  std::string confirmationCode() const;

  // Signatures of the statement text, as the evidence carries them (base64url, unpadded).
  std::string signClassical(std::string_view text) const;
  std::string signPq(std::string_view text) const;

 private:
  struct Keys;
  PhoneKeyKind m_kind;
  std::string m_deviceId;
  std::optional<std::string> m_deviceName;
  std::unique_ptr<Keys> m_keys;
};

// The statement the phone signs: "QELA-A1|2|" and seven fields, "null" for a missing one.
std::string a1Statement(const Json& evidence);
// "sha256:" + hex of the canonical action.
std::string approvalDigest(const Json& action);

// Hooks for refusal tables.
Mutate corruptProof(std::string member = "proof");  // flips one bit of the decoded signature
Mutate dropPqMembers();                             // removes pq_public_key and pq_proof

// The ways a phone's runtime may write bytes: either base64 alphabet, with or without "=".
enum class Base64Form { standardPadded, standardUnpadded, urlPadded, urlUnpadded };
// The same bytes in another form; `text` is standard base64 with padding or unpadded base64url,
// as this phone writes them.
std::string rewriteBase64(std::string_view text, Base64Form form);
// Writes the signed evidence's public_key, proof, pq_public_key and pq_proof in `form` (a hook
// for "signed"): what a phone that encodes otherwise sends for the same keys and signatures.
Mutate rewriteKeysAndProofs(Base64Form form);

}  // namespace qela::evidence
