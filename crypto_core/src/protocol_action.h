/*
 * Defines the records exchanged between the paired devices, their JSON names, and the in-memory
 * results of checking them. Records with a RecordFields table can be decoded, encoded and hashed;
 * VerifiedRequest, ApprovalPlan and VerifiedApproval have none and stay inside the process. A
 * verified request is shared by pointer with the plan built on it, and its hash is repeated in the
 * core, the receipt and the release info, which is how the pieces are tied together. On the
 * approving side PrepareApproval must come before SigningBytes.
 */
#pragma once
// Requests for access to a protected app or file and the phone's answers: the PC-signed action
// and the phone's unsigned local request become a VerifiedRequest; an approval core vouched for
// by an integrity receipt becomes an ApprovalPlan (approving side) or a VerifiedApproval
// (requesting side). Pure functions; handles that keep these objects live elsewhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "protocol_pair.h"
#include "protocol_types.h"

namespace qela::scr {

// 30 seconds in milliseconds. The same limit is passed for requests, approval cores and integrity
// receipts.
inline constexpr std::uint64_t kRequestWindowMs = 30000;
// One hour, itself allowed.
inline constexpr std::uint64_t kUnlockDurationMaxSec = 3600;
// The largest signed 32-bit value, 2^31 - 1, although the field is 64 bits wide.
inline constexpr std::uint64_t kRevisionMax = 2147483647;

// What an app unlock asks for. The defaults do not pass validateAppTarget, so a target that was
// never filled in is refused.
struct AppTarget {
  std::string protectedAppRef;
  std::string ruleHash;
  // Must be one of the three mode names listed beside validateAppTarget, spelled exactly.
  std::string protectionMode;
  std::uint64_t unlockDurationSec = 0;
};

// One revision of a version-3 protected file.
struct FileTarget {
  std::string fileID;
  // Valid from 1 to kRevisionMax; the default of 0 fails validation.
  std::uint64_t revision = 0;
  std::string bodyHash;
  std::string accessManifestHash;
  std::string fileSha256;
};

// The payload inside the PC-signed receipt. VerifyRemoteAction accepts version 1 only.
struct SignedActionBody {
  std::uint64_t version = 0;
  std::string requestID;
  std::string requestNonce;
  std::string accountRef;
  std::string pairCertHash;
  // Both epochs must equal those of the pin, so a change of either one invalidates requests made
  // before it.
  std::uint64_t bindingEpoch = 0;
  std::uint64_t lockdownEpoch = 0;
  // Hash of the signing PC key, compared with the hash derived from the pin.
  std::string actorKeyHash;
  std::string actionType;
  // Kept as raw JSON because its type, AppTarget or FileTarget, is known only once actionType has
  // been read.
  RawJson target;
  // Base64 of the requester's public KEM key. Required for FILE_ACCESS and refused for APP_ACCESS.
  std::optional<std::string> sessionEpk;
  std::string policyHash;
  std::uint64_t issuedMs = 0;
  std::uint64_t expiresMs = 0;
};

// The phone's own unlock request. It can only concern an app, so the target is typed and there is
// no session key. It names the phone key where the PC's request names the acting PC key.
struct AppLocalRequest {
  std::uint64_t version = 0;
  // Must be "ANDROID_LOCAL_UNLOCK", which also becomes the kind of the verified request.
  std::string kind;
  std::string requestID;
  std::string requestNonce;
  std::string accountRef;
  std::string pairCertHash;
  std::uint64_t bindingEpoch = 0;
  std::uint64_t lockdownEpoch = 0;
  std::string phoneKeyHash;
  AppTarget target;
  std::string policyHash;
  std::uint64_t issuedMs = 0;
  std::uint64_t expiresMs = 0;
};

// The phone's decision and what it applies to. It is signed as part of ApprovalBody, and for an
// allowed file access it is also framed as the AAD of the key release, so changing a field breaks
// both.
struct ApprovalCore {
  std::uint64_t version = 0;
  std::string requestID;
  std::string requestNonce;
  std::string requestHash;
  std::string pairCertHash;
  std::string phoneKeyHash;
  // Must equal the nonce the caller supplies, apart from the request's own nonce.
  std::string approvalNonce;
  // This lifetime must lie within that of the request.
  std::uint64_t issuedMs = 0;
  std::uint64_t expiresMs = 0;
  // Either "allow" or "deny"; other text is refused rather than read as a denial.
  std::string decision;
  // Domain hash of the IntegrityReceipt record that backs this decision.
  std::string integrityHash;
};

// The statement about the phone that an approval needs, for a denial as well as for an allow. It
// must quote the same request hash, nonce and phone key as the core.
struct IntegrityReceipt {
  std::uint64_t version = 0;
  std::string keyID;
  std::string requestHash;
  std::string approvalNonce;
  std::string phoneKeyHash;
  std::string tokenHash;
  // Must equal the rules hash of the request, which came from the caller's ActionExpected.
  std::string rulesHash;
  // Only "PASS" is accepted.
  std::string result;
  // The receipt may not start before the request or outlast it, and may not end before the core
  // does.
  std::uint64_t issuedMs = 0;
  std::uint64_t expiresMs = 0;
};

// What the phone signs. The release hash is present exactly when the plan allows a file release,
// so the signature covers the box through its hash.
struct ApprovalBody {
  ApprovalCore core;
  std::optional<std::string> releaseHash;
};

// The record framed as the HPKE info of a file-key release.
struct ReleaseInfo {
  std::string requestHash;
  std::string pairCertHash;
  // The base64 text as it stood in the request, not the decoded key.
  std::string sessionEpk;
};

// What the caller expects an action request to say.
struct ActionExpected {
  // Base64 of the exact request bytes: the payload of the signed receipt for a PC action, or the
  // whole request object for a local one.
  std::string originalPayload;
  std::string requestID;
  std::string requestNonce;
  std::string policyHash;
  RawJson target;
  // Must be empty for a local request, and must agree with the PC request in presence as well as
  // value.
  std::optional<std::string> sessionEpk;
  // Not part of either request. It is copied into the VerifiedRequest and compared with the
  // integrity receipt later.
  std::string integrityRulesHash;
};

// The context document of every protocol call: what the caller vouches for.
struct NativeProtocolContext {
  // Which optional members must be set, and which must be absent, depends on the operation; a
  // superfluous one can get the call refused just as a missing one does.
  std::uint64_t version = 0;
  // The caller's clock in milliseconds. Zero counts as having no clock and is refused.
  std::uint64_t nowMs = 0;
  std::optional<LocalTrust> trust;
  std::optional<LocalPairPin> pin;
  std::optional<PairExpected> pairExpected;
  std::optional<ActionExpected> actionExpected;
  std::optional<std::string> approvalNonce;
  // Goes with a confirmation receipt when pairing or locking, and is required for a checkpoint.
  std::optional<std::string> confirmationNonce;
};

// These tables bind members to JSON names. Hashes and signatures are computed over the encoded
// records, so renaming a member in C++ is harmless, while changing a quoted name alters the signed
// bytes and breaks agreement with the other device.
template <>
struct RecordFields<AppTarget> {
  static constexpr auto fields =
      std::tuple{field("protected_app_ref", &AppTarget::protectedAppRef),
                 field("rule_hash", &AppTarget::ruleHash),
                 field("protection_mode", &AppTarget::protectionMode),
                 field("unlock_duration_sec", &AppTarget::unlockDurationSec)};
};
template <>
struct RecordFields<FileTarget> {
  static constexpr auto fields =
      std::tuple{field("file_id", &FileTarget::fileID), field("revision", &FileTarget::revision),
                 field("body_hash", &FileTarget::bodyHash),
                 field("access_manifest_hash", &FileTarget::accessManifestHash),
                 field("file_sha256", &FileTarget::fileSha256)};
};
template <>
struct RecordFields<SignedActionBody> {
  static constexpr auto fields =
      std::tuple{field("version", &SignedActionBody::version),
                 field("request_id", &SignedActionBody::requestID),
                 field("request_nonce", &SignedActionBody::requestNonce),
                 field("account_ref", &SignedActionBody::accountRef),
                 field("pair_cert_hash", &SignedActionBody::pairCertHash),
                 field("binding_epoch", &SignedActionBody::bindingEpoch),
                 field("lockdown_epoch", &SignedActionBody::lockdownEpoch),
                 field("actor_key_hash", &SignedActionBody::actorKeyHash),
                 field("action_type", &SignedActionBody::actionType),
                 field("target", &SignedActionBody::target),
                 field("session_epk", &SignedActionBody::sessionEpk),
                 field("policy_hash", &SignedActionBody::policyHash),
                 field("issued_ms", &SignedActionBody::issuedMs),
                 field("expires_ms", &SignedActionBody::expiresMs)};
};
template <>
struct RecordFields<AppLocalRequest> {
  static constexpr auto fields =
      std::tuple{field("version", &AppLocalRequest::version),
                 field("kind", &AppLocalRequest::kind),
                 field("request_id", &AppLocalRequest::requestID),
                 field("request_nonce", &AppLocalRequest::requestNonce),
                 field("account_ref", &AppLocalRequest::accountRef),
                 field("pair_cert_hash", &AppLocalRequest::pairCertHash),
                 field("binding_epoch", &AppLocalRequest::bindingEpoch),
                 field("lockdown_epoch", &AppLocalRequest::lockdownEpoch),
                 field("phone_key_hash", &AppLocalRequest::phoneKeyHash),
                 field("target", &AppLocalRequest::target),
                 field("policy_hash", &AppLocalRequest::policyHash),
                 field("issued_ms", &AppLocalRequest::issuedMs),
                 field("expires_ms", &AppLocalRequest::expiresMs)};
};
// The encoding of this record appears in the signing bytes and in the release AAD, so both sides
// need the same set of names.
template <>
struct RecordFields<ApprovalCore> {
  static constexpr auto fields = std::tuple{field("version", &ApprovalCore::version),
                                            field("request_id", &ApprovalCore::requestID),
                                            field("request_nonce", &ApprovalCore::requestNonce),
                                            field("request_hash", &ApprovalCore::requestHash),
                                            field("pair_cert_hash", &ApprovalCore::pairCertHash),
                                            field("phone_key_hash", &ApprovalCore::phoneKeyHash),
                                            field("approval_nonce", &ApprovalCore::approvalNonce),
                                            field("issued_ms", &ApprovalCore::issuedMs),
                                            field("expires_ms", &ApprovalCore::expiresMs),
                                            field("decision", &ApprovalCore::decision),
                                            field("integrity_hash", &ApprovalCore::integrityHash)};
};
// The core's integrity_hash is computed over this encoding; a change here invalidates hashes made
// with the earlier table.
template <>
struct RecordFields<IntegrityReceipt> {
  static constexpr auto fields =
      std::tuple{field("version", &IntegrityReceipt::version),
                 field("key_id", &IntegrityReceipt::keyID),
                 field("request_hash", &IntegrityReceipt::requestHash),
                 field("approval_nonce", &IntegrityReceipt::approvalNonce),
                 field("phone_key_hash", &IntegrityReceipt::phoneKeyHash),
                 field("token_hash", &IntegrityReceipt::tokenHash),
                 field("rules_hash", &IntegrityReceipt::rulesHash),
                 field("result", &IntegrityReceipt::result),
                 field("issued_ms", &IntegrityReceipt::issuedMs),
                 field("expires_ms", &IntegrityReceipt::expiresMs)};
};
template <>
struct RecordFields<ApprovalBody> {
  static constexpr auto fields = std::tuple{field("core", &ApprovalBody::core),
                                            field("release_hash", &ApprovalBody::releaseHash)};
};
// Not a message of its own: the table exists so that PrepareApproval can frame the record as HPKE
// info.
template <>
struct RecordFields<ReleaseInfo> {
  static constexpr auto fields = std::tuple{field("request_hash", &ReleaseInfo::requestHash),
                                            field("pair_cert_hash", &ReleaseInfo::pairCertHash),
                                            field("session_epk", &ReleaseInfo::sessionEpk)};
};
template <>
struct RecordFields<ActionExpected> {
  static constexpr auto fields =
      std::tuple{field("original_payload", &ActionExpected::originalPayload),
                 field("request_id", &ActionExpected::requestID),
                 field("request_nonce", &ActionExpected::requestNonce),
                 field("policy_hash", &ActionExpected::policyHash),
                 field("target", &ActionExpected::target),
                 field("session_epk", &ActionExpected::sessionEpk),
                 field("integrity_rules_hash", &ActionExpected::integrityRulesHash)};
};
// The optional members here are what the operation-specific context checks examine.
template <>
struct RecordFields<NativeProtocolContext> {
  static constexpr auto fields =
      std::tuple{field("version", &NativeProtocolContext::version),
                 field("now_ms", &NativeProtocolContext::nowMs),
                 field("trust", &NativeProtocolContext::trust),
                 field("pin", &NativeProtocolContext::pin),
                 field("pair_expected", &NativeProtocolContext::pairExpected),
                 field("action_expected", &NativeProtocolContext::actionExpected),
                 field("approval_nonce", &NativeProtocolContext::approvalNonce),
                 field("confirmation_nonce", &NativeProtocolContext::confirmationNonce)};
};

// A request that passed its verification, as a request handle keeps it.
struct VerifiedRequest {
  std::string kind;  // "APP_ACCESS", "FILE_ACCESS" or "ANDROID_LOCAL_UNLOCK"
  std::string requestID;
  std::string requestNonce;
  // Hash of the label-framed request: "action" for a PC request, "app-local-request" for a local
  // one. Approval cores and integrity receipts must repeat it.
  std::string requestHash;
  std::string pairHash;
  // Derived from the pinned phone key, together with phoneSPKI, so an approval is later checked
  // against the phone that was pinned at verification time.
  std::string phoneKeyHash;
  // Base64 text; VerifyApproval decodes it before checking the signature.
  std::string phoneSPKI;
  std::string rulesHash;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
  // Set for FILE_ACCESS only.
  std::optional<std::string> epk;
  // The validated target of a FILE_ACCESS request; empty for both app kinds.
  std::optional<FileTarget> file;

  const std::string& Kind() const noexcept { return kind; }
  const std::string& RequestHash() const noexcept { return requestHash; }
  // An absolute time on the same clock as nowMs, not a remaining duration.
  std::uint64_t DeadlineMS() const noexcept { return expires; }
};

// The approving side's decision on a request, with the HPKE info and AAD of a file-key release
// (both empty unless an allowed file access).
struct ApprovalPlan {
  // Shared and const, so a stored request and the plans built on it refer to one unchanging
  // object.
  std::shared_ptr<const VerifiedRequest> request;
  ApprovalCore core;
  std::vector<std::uint8_t> releaseInfo;
  std::vector<std::uint8_t> releaseAad;

  struct InfoAndAad {
    std::vector<std::uint8_t> info;
    std::vector<std::uint8_t> aad;
  };
  // Returns copies, so the result stays valid after the plan is gone.
  InfoAndAad InfoAAD() const { return {releaseInfo, releaseAad}; }
  bool allowsFileRelease() const;
};

// The outcome of a checked answer, which may be a denial. The box is present exactly when an
// allowed file access was approved.
struct VerifiedApproval {
  ApprovalPlan plan;
  std::optional<ReleaseBox> release;

  // Holding this object does not mean access was granted; this is the test for that.
  bool Allowed() const noexcept { return plan.core.decision == "allow"; }
  ApprovalPlan::InfoAndAad InfoAAD() const { return plan.InfoAAD(); }
  const std::optional<ReleaseBox>& Release() const noexcept { return release; }
};

bool validateAppTarget(const AppTarget& target);
bool validateFileTarget(const FileTarget& target);

// The request matches what the caller expects; targets compare in canonical form.
bool requestExpected(const ActionExpected& expected, std::string_view requestID,
                     std::string_view requestNonce, std::string_view policyHash,
                     std::string_view targetJson, const std::optional<std::string>& sessionEpk);

// `action` is the canonical JSON of the PC-signed action receipt.
ScrResult<VerifiedRequest> VerifyRemoteAction(const LocalPairPin& pin,
                                              const ActionExpected& expected,
                                              std::span<const std::uint8_t> action,
                                              std::uint64_t now);

// `request` is the exact text of the phone's local request object.
ScrResult<VerifiedRequest> VerifyAndroidLocalRequest(const LocalPairPin& pin,
                                                     const ActionExpected& expected,
                                                     std::span<const std::uint8_t> request,
                                                     std::uint64_t now);

// A null request gives false. The core's integrity hash is only checked for form here.
bool validateApprovalCore(const VerifiedRequest* request, const ApprovalCore& core,
                          std::string_view approvalNonce, std::uint64_t now);

// Needs a request that is still fresh at `now`. The release info and AAD are filled in only for an
// allowed file access, which must also have a session key.
ScrResult<ApprovalPlan> PrepareApproval(const LocalTrust& trust,
                                        std::shared_ptr<const VerifiedRequest> request,
                                        std::span<const std::uint8_t> coreJson,
                                        const Receipt& integrity, std::string_view approvalNonce,
                                        std::uint64_t now);

// The release box's domain hash for an allowed file access (the box must be given), none for
// every other plan (the box must be absent).
ScrResult<std::optional<std::string>> validatedRelease(const ApprovalPlan& plan,
                                                       const ReleaseBox* box);

// The bytes the phone signs: frame("approval", {"core", "release_hash"}).
ScrResult<std::vector<std::uint8_t>> SigningBytes(const ApprovalPlan& plan, const ReleaseBox* box);

// `approval` is the canonical JSON of the phone-signed receipt; `release` that of the release
// box, or the four bytes "null".
ScrResult<VerifiedApproval> VerifyApproval(const LocalTrust& trust,
                                           std::shared_ptr<const VerifiedRequest> request,
                                           std::span<const std::uint8_t> approval,
                                           std::span<const std::uint8_t> release,
                                           const Receipt& integrity, std::string_view approvalNonce,
                                           std::uint64_t now);

}  // namespace qela::scr
