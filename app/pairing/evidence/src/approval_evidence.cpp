/*
 * Decides whether a phone's approval may be acted on, working only from the evidence JSON, what
 * the PC asked for and the stored pins. Small lookup helpers read members and treat null like
 * absent; on top of them sit the share comparison, the statement text and the action digest.
 * verifyApprovalEvidence runs these in order: form, session, action, pins, signatures, then
 * first-time confirmation. It only reads the pins until the last step, where the nonce is spent,
 * so a refusal leaves the store unchanged.
 */
#include "qela/app/evidence/approval_evidence.h"

#include <openssl/evp.h>

#include <QString>
#include <algorithm>
#include <array>
#include <stdexcept>

#include "qela/app/crypto/phone_signatures.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// Shown to the user beside a refusal code. SIGNATURE_INVALID and PIN_REQUIRED each have two texts,
// so the text tells apart cases that share a code.
const char* const kEvidenceMissing =
    "휴대폰 승인 서명을 받지 못했습니다. 서버와 휴대폰 앱을 최신 버전으로 업데이트해 주세요.";
const char* const kNonceMismatch =
    "이 PC가 보낸 요청과 다른 승인입니다. 새 QR로 다시 승인해 주세요.";
const char* const kReplay = "이미 사용한 승인입니다. 새 QR로 다시 승인해 주세요.";
const char* const kActionMismatch =
    "휴대폰이 승인한 파일·작업이 이 PC의 요청과 다릅니다. 열지 않았습니다.";
const char* const kPqMissing = "휴대폰 양자내성 서명이 빠졌습니다. 열지 않았습니다.";
const char* const kSignatureInvalid = "휴대폰 서명이 올바르지 않습니다. 열지 않았습니다.";
const char* const kPqInvalid = "휴대폰 양자내성 서명이 올바르지 않습니다. 열지 않았습니다.";
const char* const kBindingMismatch =
    "등록할 때 확인한 휴대폰 키와 다릅니다. 서버 기록이 바뀌었을 수 있어 열지 않았습니다.";
const char* const kFirstPhone =
    "처음 승인하는 휴대폰입니다. 휴대폰 화면의 기기 확인 코드와 같은지 확인해 주세요.";
const char* const kNewPqKey =
    "휴대폰에 양자내성 서명 키가 추가되었습니다. 휴대폰 화면의 기기 확인 코드와 같은지 다시 "
    "확인해 주세요.";

// Must stay noreturn: callers dereference pointers right after a refusal, relying on it to have
// thrown.
[[noreturn]] void refuse(const char* code, const char* message) {
  throw ApprovalError(code, message);
}

// The member when it is present and not null.
const Json* member(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returns a pointer into the map, valid only while that JSON lives unchanged. A member of another
// type gives nullptr, the same as a missing one.
const std::string* stringMember(const Json& map, const char* key) {
  const Json* value = member(map, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A missing member does not equal an empty expected string, so an absent field cannot match by
// default.
bool stringEquals(const Json& map, const char* key, const std::string& expected) {
  const std::string* value = stringMember(map, key);
  return value != nullptr && *value == expected;
}

std::string lowerCase(const std::string& text) {
  return QString::fromStdString(text).toLower().toStdString();
}

bool shareMatches(const ShareRequest& requested, const Json* evidenceShare) {
  if (evidenceShare == nullptr || !evidenceShare->is_object()) return false;
  const std::string* email = stringMember(*evidenceShare, "email");
  const std::string wanted =
      QString::fromStdString(requested.email).trimmed().toLower().toStdString();
  if (email == nullptr || lowerCase(*email) != wanted) return false;

  const Json* hours = member(*evidenceShare, "hours");
  if (hours == nullptr) return false;
  // A phone that sends hours as anything but a number is broken, not refusing: no code fits.
  if (!hours->is_number()) throw std::invalid_argument("share hours is not a number");
  // Compared by value, so 24 and 24.0 both match a request of 24 hours. The digest still tells
  // them apart, because it is taken over the evidence's own share_request.
  if (hours->get<double>() != requested.hours) return false;

  const Json* maxOpens = member(*evidenceShare, "max_opens");
  // An unlimited request matches only a null or absent limit; a number there is refused.
  if (!requested.maxOpens) return maxOpens == nullptr;
  if (maxOpens == nullptr || !maxOpens->is_number()) return false;
  // Each number kind is compared in its own type. 3.0 matches a limit of 3, while 3.5 does not.
  if (maxOpens->is_number_float()) {
    return maxOpens->get<double>() == static_cast<double>(*requested.maxOpens);
  }
  if (maxOpens->is_number_unsigned()) {
    // The sign is checked before the cast, since -1 cast to uint64_t would become
    // 18446744073709551615 and could equal a huge unsigned value.
    return *requested.maxOpens >= 0 &&
           maxOpens->get<std::uint64_t>() == static_cast<std::uint64_t>(*requested.maxOpens);
  }
  return maxOpens->get<std::int64_t>() == *requested.maxOpens;
}

// Strings go in raw, without quotes or escapes; other values go in as canonical JSON, so a number
// 7 gives 7.
std::string fieldText(const Json& evidence, const char* key) {
  const Json* value = member(evidence, key);
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return canonicalJson(*value);
}

}  // namespace

ApprovalError::ApprovalError(std::string code, std::string message,
                             std::optional<std::string> confirmationCode,
                             std::optional<Json> evidence)
    : AppError(std::move(code), std::move(message)),
      m_code(std::move(confirmationCode)),
      m_evidence(std::move(evidence)) {}

std::string ApprovalError::text() const { return code() + ": " + message(); }

Json ShareRequest::toJson() const {
  // max_opens stays in the object as null when unlimited. Leaving it out would change the
  // canonical text and so a digest made from it.
  return Json{{"email", email},
              {"hours", hours},
              {"max_opens", maxOpens ? Json(*maxOpens) : Json(nullptr)}};
}

std::string buildA1Message(const Json& evidence) {
  // The order is part of the signed text; moving a field would make the phone's signatures fail.
  static constexpr std::array kFields = {"session_id",      "challenge_id",  "action_digest",
                                         "challenge_nonce", "relying_nonce", "user_id",
                                         "device_id"};
  std::string out = "QELA-A1|2";
  for (const char* key : kFields) {
    out += '|';
    out += evidence.is_object() ? fieldText(evidence, key) : std::string("null");
  }
  return out;
}

std::string actionDigest(std::string_view actionType, std::string_view fileId,
                         std::string_view fileHash, const Json* shareRequest) {
  Json action{{"action_type", actionType}, {"file_id", fileId}, {"file_hash", fileHash}};
  // Without a share object the member is left out altogether, not written as null, so the digest
  // covers three members instead of four.
  if (shareRequest != nullptr && shareRequest->is_object()) action["share"] = *shareRequest;
  const std::string text = canonicalJson(action);
  std::array<std::uint8_t, 32> digest{};
  if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return "sha256:" + toHex(digest);
}

bool matchesActionDigest(std::string_view actionType, std::string_view fileId,
                         std::string_view fileHash, const Json& evidence) {
  const std::string* digest = stringMember(evidence, "action_digest");
  return digest != nullptr &&
         actionDigest(actionType, fileId, fileHash, member(evidence, "share_request")) == *digest;
}

std::string verifyApprovalEvidence(const ApprovalExpectation& expected, const Json* evidence,
                                   PhoneKeyPins& pins) {
  // 1. The evidence of the current form.
  if (evidence == nullptr || !evidence->is_object()) refuse("EVIDENCE_MISSING", kEvidenceMissing);
  const Json& ev = *evidence;
  const Json* version = member(ev, "version");
  // nlohmann compares numbers by value, so a version of 2.0 passes as well as 2; the string "2"
  // does not.
  if (version == nullptr || !version->is_number() || *version != 2 ||
      stringMember(ev, "proof") == nullptr || stringMember(ev, "public_key") == nullptr ||
      stringMember(ev, "device_id") == nullptr) {
    refuse("EVIDENCE_MISSING", kEvidenceMissing);
  }
  const std::string& proof = *stringMember(ev, "proof");
  const std::string& publicKey = *stringMember(ev, "public_key");
  const std::string& deviceId = *stringMember(ev, "device_id");

  // 2. and 3. This PC's session, once.
  if (!stringEquals(ev, "relying_nonce", expected.relyingNonce) ||
      !stringEquals(ev, "session_id", expected.sessionId)) {
    refuse("NONCE_MISMATCH", kNonceMismatch);
  }
  if (pins.isNonceUsed(expected.relyingNonce)) refuse("REPLAY", kReplay);

  // 4. to 7. The action this PC asked for.
  const Json* share = member(ev, "share_request");
  const bool carriesShare = share != nullptr && share->is_object();
  if (expected.share && !shareMatches(*expected.share, share)) {
    refuse("ACTION_HASH_MISMATCH", kActionMismatch);
  }
  // A share grant must carry a share object, and the other actions must not. This also catches a
  // share grant whose expectation has no share set.
  if ((expected.actionType == kShareGrant) != carriesShare) {
    refuse("ACTION_HASH_MISMATCH", kActionMismatch);
  }
  if (!stringEquals(ev, "user_id", expected.userId) ||
      !stringEquals(ev, "file_id", expected.fileId) ||
      !stringEquals(ev, "action_type", expected.actionType)) {
    refuse("ACTION_HASH_MISMATCH", kActionMismatch);
  }
  std::vector<std::string> tried;
  bool digestMatches = false;
  for (const std::string& hash : expected.acceptableHashes) {
    // Empty and repeated hashes are skipped, so neither costs a digest. With no usable hash in the
    // list, the approval is refused.
    if (hash.empty() || std::find(tried.begin(), tried.end(), hash) != tried.end()) continue;
    tried.push_back(hash);
    if (matchesActionDigest(expected.actionType, expected.fileId, hash, ev)) {
      digestMatches = true;
      break;
    }
  }
  if (!digestMatches) refuse("ACTION_HASH_MISMATCH", kActionMismatch);

  // 8. A post-quantum key comes with its proof.
  const Json* pqKeyValue = member(ev, "pq_public_key");
  const Json* pqProofValue = member(ev, "pq_proof");
  // Both absent is fine and means a classical-only phone. One without the other, or a non-string,
  // is refused, which is why the proof can be dereferenced later whenever pqKey is set.
  if ((pqKeyValue != nullptr || pqProofValue != nullptr) &&
      (pqKeyValue == nullptr || !pqKeyValue->is_string() || pqProofValue == nullptr ||
       !pqProofValue->is_string())) {
    refuse("SIGNATURE_INVALID", kPqMissing);
  }
  const std::string* pqKey =
      pqKeyValue != nullptr ? &pqKeyValue->get_ref<const std::string&>() : nullptr;

  // 9. The keys pinned for this phone, before any signature is trusted.
  const auto classicalPins = pins.classicalPins();
  const auto pqPins = pins.pqPins();
  // The iterators point into the two local maps above, which must live until the pin checks
  // further down.
  const auto classicalPin = classicalPins.find(deviceId);
  const auto pqPin = pqPins.find(deviceId);
  // A device with no pin passes here and is dealt with after the signatures. A phone with a pinned
  // post-quantum key may not come back without it, even if its classical key still matches.
  if ((classicalPin != classicalPins.end() && classicalPin->second != publicKey) ||
      (pqPin != pqPins.end() && (pqKey == nullptr || pqPin->second != *pqKey))) {
    refuse("DEVICE_BINDING_MISMATCH", kBindingMismatch);
  }

  // 10. and 11. The phone's signatures over the statement.
  const std::string statement = buildA1Message(ev);
  if (!verifyPhoneSignature(publicKey, statement, proof)) {
    refuse("SIGNATURE_INVALID", kSignatureInvalid);
  }
  if (pqKey != nullptr &&
      !verifyPqApprovalText(*pqKey, statement, pqProofValue->get_ref<const std::string&>())) {
    refuse("SIGNATURE_INVALID", kPqInvalid);
  }

  // 12. and 13. A phone not pinned yet is confirmed by the user first.
  std::string code = hybridKeyFingerprint(
      publicKey, pqKey != nullptr ? std::optional<std::string_view>(*pqKey) : std::nullopt);
  // Asked only after the signatures hold, so the user compares a code for keys that really signed
  // this statement. The nonce is not spent on this path, and the exception takes its own copy of
  // the evidence.
  if (classicalPin == classicalPins.end()) {
    throw ApprovalError("PIN_REQUIRED", kFirstPhone, code, ev);
  }
  // The classical key is pinned and matched, but the post-quantum key is new, so the code covering
  // both keys has to be compared again.
  if (pqKey != nullptr && pqPin == pqPins.end()) {
    throw ApprovalError("PIN_REQUIRED", kNewPqKey, code, ev);
  }

  // 14. Spent.
  pins.markNonceUsed(expected.relyingNonce);
  // Reached only once the nonce is stored; a failed write throws above, and the caller gets no
  // code.
  return code;
}

}  // namespace qela::app
