#pragma once
// The PC's own check of a phone approval: the phone signs the "QELA-A1" statement, which carries
// a digest of the approved action over the app's canonical JSON. verifyApprovalEvidence rebuilds
// statement and digest from the evidence and checks them, in a fixed order, against what this
// PC asked for, then the phone's signatures and its pinned keys. Nothing is stored unless every
// check passed.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qela/app/errors/app_error.h"

namespace qela::app {

using Json = nlohmann::json;

class PhoneKeyPins;

// Largest body of the evidence reply we read: a phone's two keys and two signatures with their
// statement fields are well under 16 KiB.
inline constexpr std::size_t kMaxEvidenceReplyBytes = 64 * 1024;

// A refusal of the evidence or of the device-code confirmation. PIN_REQUIRED also carries the
// device confirmation code of the phone's keys and the evidence, for the confirmation.
class ApprovalError : public AppError {
 public:
  ApprovalError(std::string code, std::string message,
                std::optional<std::string> confirmationCode = std::nullopt,
                std::optional<Json> evidence = std::nullopt);

  const std::optional<std::string>& confirmationCode() const noexcept { return m_code; }
  const std::optional<Json>& evidence() const noexcept { return m_evidence; }
  // "CODE: message".
  std::string text() const;

 private:
  std::optional<std::string> m_code;
  std::optional<Json> m_evidence;
};

// What the owner asks the phone to grant: the recipient's address, the validity in hours (sent
// as a JSON double, 24.0) and the limit of openings (none: unlimited).
struct ShareRequest {
  std::string email;
  double hours = 0;
  std::optional<std::int64_t> maxOpens;

  // {"email", "hours" (a double), "max_opens" (integer or null)}.
  Json toJson() const;
};

// The action types of an approval.
inline constexpr std::string_view kFileDecrypt = "FILE_DECRYPT";
inline constexpr std::string_view kShareGrant = "SHARE_GRANT";
inline constexpr std::string_view kVaultUnlock = "VAULT_UNLOCK";

// The canonical text: members sorted by UTF-16 code units, ", " and ": " separators, pure ASCII
// with lower-case \u escapes, integers as read and floating-point numbers always with a fraction
// or an exponent (24.0, 1e+21, 1e-7). Values it cannot write (binary, or nesting deeper than
// kMaxCanonicalDepth) throw std::invalid_argument.
inline constexpr int kMaxCanonicalDepth = 32;
std::string canonicalJson(const Json& value);

// "QELA-A1|2|session_id|challenge_id|action_digest|challenge_nonce|relying_nonce|user_id|
// device_id", each field as its text in the evidence, "null" when missing or null.
std::string buildA1Message(const Json& evidence);

// "sha256:" + hex SHA-256 of the canonical JSON of {action_type, file_id, file_hash[, share]}.
std::string actionDigest(std::string_view actionType, std::string_view fileId,
                         std::string_view fileHash, const Json* shareRequest);
// Whether the evidence's action_digest is the digest of this content hash for the action.
bool matchesActionDigest(std::string_view actionType, std::string_view fileId,
                         std::string_view fileHash, const Json& evidence);

// What the PC asked for, to compare the evidence with.
struct ApprovalExpectation {
  std::string actionType;
  std::optional<ShareRequest> share;
  std::string fileId;
  std::vector<std::string> acceptableHashes;
  std::string relyingNonce;
  std::string sessionId;
  std::string userId;
};

// The fourteen checks; returns the device confirmation code. A refusal throws ApprovalError;
// a share "hours" of the evidence that is not a number, or pins that cannot be read, throw
// std::invalid_argument / std::runtime_error; a failed write of the used nonce throws
// StorageError. `evidence` is none when the reply carried no map.
std::string verifyApprovalEvidence(const ApprovalExpectation& expected, const Json* evidence,
                                   PhoneKeyPins& pins);

}  // namespace qela::app
