/*
 * Checks what the two paired devices send each other and turns what passes into in-memory results.
 * A request is held against the local pin and the caller's expectation, and its hash then ties an
 * approval core and an integrity receipt to it. PrepareApproval is the shared middle: the
 * approving side calls it before SigningBytes, and VerifyApproval runs it again on the core found
 * in the phone's signed body, so both sides apply the same rules. Results are returned only after
 * the last check. The functions keep no state and take the time as an argument.
 */
#include "protocol_action.h"

#include <algorithm>
#include <array>

#include "hybrid.h"

namespace qela::scr {

namespace {

constexpr std::array<std::string_view, 3> kProtectionModes = {
    "CONSUMER_SOFT_LOCK", "ENTERPRISE_PROFILE_LOCK", "ENTERPRISE_DEVICE_OWNER_LOCK"};

std::span<const std::uint8_t> bytesOf(std::string_view text) { return detail::bytesOfText(text); }

// Texts that both fail to canonicalise count as unequal, so two malformed targets cannot match
// each other.
bool canonicalEqual(std::string_view a, std::string_view b) {
  const auto ca = canonical(bytesOf(a));
  const auto cb = canonical(bytesOf(b));
  return ca && cb && *ca == *cb;
}

// The pin a request is checked against: well formed and not in lockdown.
ScrStatus usablePin(const LocalPairPin& pin) {
  // A locked pin gives the same error as a malformed one, so the caller cannot tell the two apart
  // from the result.
  if (!validatePin(pin) || pin.locked) return Err{errEvidence};
  return {};
}

// Account, pairing and both epochs of a request name the pinned pairing.
bool namesPin(const LocalPairPin& pin, const std::string& accountRef,
              const std::string& pairCertHash, std::uint64_t bindingEpoch,
              std::uint64_t lockdownEpoch) {
  // Epochs must be equal, not merely recent: with the pin at epoch 5, a request naming 4 fails and
  // so does one naming 6.
  return accountRef == pin.accountRef && pairCertHash == pin.certHash &&
         bindingEpoch == pin.epoch && lockdownEpoch == pin.lockdownEpoch;
}

ScrResult<std::string> keyHashOf(std::string_view spki) {
  auto signer = publicSigner(spki);
  if (!signer) return Err{errEvidence};
  return std::move(signer->hash);
}

}  // namespace

// The single test for whether a key release belongs to the plan; PrepareApproval, validatedRelease
// and the signing operation rely on it. An allowed app request gives false, as does a denied file
// request.
bool ApprovalPlan::allowsFileRelease() const {
  return request != nullptr && request->kind == "FILE_ACCESS" && core.decision == "allow";
}

// The duration runs from 1 to 3600 seconds, both ends included, so the struct's default of 0 is
// refused. The mode must match a listed name exactly.
bool validateAppTarget(const AppTarget& target) {
  return hashID(target.protectedAppRef) && hashID(target.ruleHash) &&
         std::find(kProtectionModes.begin(), kProtectionModes.end(), target.protectionMode) !=
             kProtectionModes.end() &&
         target.unlockDurationSec >= 1 && target.unlockDurationSec <= kUnlockDurationMaxSec;
}

// Revisions count from 1, so a target left at its default revision of 0 fails.
bool validateFileTarget(const FileTarget& target) {
  return objectID(target.fileID) && target.revision >= 1 && target.revision <= kRevisionMax &&
         hashID(target.bodyHash) && hashID(target.accessManifestHash) && hashID(target.fileSha256);
}

bool requestExpected(const ActionExpected& expected, std::string_view requestID,
                     std::string_view requestNonce, std::string_view policyHash,
                     std::string_view targetJson, const std::optional<std::string>& sessionEpk) {
  // Both session keys must be present or both absent before the values are compared, which is what
  // makes the last dereference valid. The request does not carry the integrity rules hash, so here
  // it only has to be well formed; PrepareApproval later compares it with the receipt.
  return canonicalEqual(expected.target.text, targetJson) && requestID == expected.requestID &&
         requestNonce == expected.requestNonce && policyHash == expected.policyHash &&
         hashID(policyHash) && hashID(expected.integrityRulesHash) &&
         sessionEpk.has_value() == expected.sessionEpk.has_value() &&
         (!sessionEpk || *sessionEpk == *expected.sessionEpk);
}

// Cheap comparisons come first and the signature last, so the body's fields are unproven until
// verify succeeds. No field leaves this function before that point.
ScrResult<VerifiedRequest> VerifyRemoteAction(const LocalPairPin& pin,
                                              const ActionExpected& expected,
                                              std::span<const std::uint8_t> action,
                                              std::uint64_t now) {
  QELA_TRY(usablePin(pin));
  QELA_TRY_ASSIGN(receipt, decodeDTO<Receipt>(action));
  QELA_TRY_ASSIGN(signedBody, signedDTO<SignedActionBody>(receipt.payloadBytes));
  const SignedActionBody& body = signedBody.record;
  // The payload text must be the one the caller recorded, so another encoding of the same fields
  // is refused.
  if (receipt.payloadBytes != expected.originalPayload) return Err{errEvidence};
  if (body.version != 1 || !freshTimes(body.issuedMs, body.expiresMs, now, kRequestWindowMs) ||
      !objectID(body.requestID) || !nonce32(body.requestNonce)) {
    return Err{errEvidence};
  }
  if (!namesPin(pin, body.accountRef, body.pairCertHash, body.bindingEpoch, body.lockdownEpoch) ||
      !requestExpected(expected, body.requestID, body.requestNonce, body.policyHash,
                       body.target.text, body.sessionEpk)) {
    return Err{errEvidence};
  }
  // The body names its signer by hash, which must be that of the pinned PC key, the same key that
  // checks the signature below.
  QELA_TRY_ASSIGN(actorHash, keyHashOf(pin.pcSignSPKI));
  if (body.actorKeyHash != actorHash) return Err{errEvidence};

  std::optional<FileTarget> file;
  // The action type decides how the raw target is decoded and whether a session key belongs: an
  // app request must not carry one, a file request must.
  if (body.actionType == "APP_ACCESS") {
    auto target = decodeDTO<AppTarget>(bytesOf(body.target.text));
    if (!target || !validateAppTarget(*target) || body.sessionEpk) return Err{errEvidence};
  } else if (body.actionType == "FILE_ACCESS") {
    auto target = decodeDTO<FileTarget>(bytesOf(body.target.text));
    if (!target || !validateFileTarget(*target) || !body.sessionEpk) return Err{errEvidence};
    // The key is parsed now so that an unusable one is refused before anyone is asked to approve
    // the request.
    auto blob = decode64(*body.sessionEpk, kHybridPublicLen);
    if (!blob) return Err{errEvidence};
    auto key = parseKEMPublic(*blob);
    // An unsupported key is reported as such; other parse failures read as bad evidence.
    if (!key) return Err{key.error().is(ErrorKind::unsupported) ? errUnsupported : errEvidence};
    file = std::move(target).value();
  } else {
    return Err{errEvidence};
  }

  // The signature covers the payload framed under the "action" label. The hash of this same
  // message becomes the request hash that cores and receipts must repeat.
  auto message = domain("action", signedBody.payload);
  auto spki = decode64(pin.pcSignSPKI, kSpkiMax);
  auto signature = decode64(receipt.signature, kSignatureLen);
  if (!message || !spki || !signature || !verify(*spki, *message, *signature)) {
    return Err{errEvidence};
  }
  // The body has no phone key hash, so it is derived from the pin. It fixes which phone key may
  // answer.
  QELA_TRY_ASSIGN(phoneHash, keyHashOf(pin.phoneSignSPKI));
  // The initialiser is positional, so its order must follow the members of VerifiedRequest;
  // several neighbours are strings and a swap would still compile.
  return VerifiedRequest{
      body.actionType, body.requestID,       body.requestNonce, hash(*message),
      pin.certHash,    std::move(phoneHash), pin.phoneSignSPKI, expected.integrityRulesHash,
      body.issuedMs,   body.expiresMs,       body.sessionEpk,   std::move(file)};
}

ScrResult<VerifiedRequest> VerifyAndroidLocalRequest(const LocalPairPin& pin,
                                                     const ActionExpected& expected,
                                                     std::span<const std::uint8_t> request,
                                                     std::uint64_t now) {
  QELA_TRY(usablePin(pin));
  // A local unlock concerns an app and has no session key, so an expectation that holds one
  // belongs to some other request.
  if (expected.sessionEpk) return Err{errEvidence};
  QELA_TRY_ASSIGN(body, decodeDTO<AppLocalRequest>(request));
  // Nothing signs a local request: the caller's expectation must hold its exact bytes.
  const auto again = canonical(request);
  // The request must equal its own canonical form in length and content, and its base64 text must
  // equal the recorded payload. The hash taken below is over these raw bytes, so one content
  // cannot yield several request hashes.
  if (!again || !std::equal(again->begin(), again->end(), request.begin(), request.end()) ||
      encode64(request) != expected.originalPayload) {
    return Err{errEvidence};
  }
  if (body.version != 1 || body.kind != "ANDROID_LOCAL_UNLOCK" ||
      !freshTimes(body.issuedMs, body.expiresMs, now, kRequestWindowMs) ||
      !objectID(body.requestID) || !nonce32(body.requestNonce)) {
    return Err{errEvidence};
  }
  if (!namesPin(pin, body.accountRef, body.pairCertHash, body.bindingEpoch, body.lockdownEpoch)) {
    return Err{errEvidence};
  }
  // The target arrives decoded here, so it is encoded again to give requestExpected the text it
  // compares.
  auto target = dtoBytes(body.target);
  if (!validateAppTarget(body.target) || !target) return Err{errEvidence};
  // The view points into the buffer held by target, which must stay alive until requestExpected
  // returns.
  const std::string_view targetText(reinterpret_cast<const char*>(target->data()), target->size());
  if (!requestExpected(expected, body.requestID, body.requestNonce, body.policyHash, targetText,
                       std::nullopt)) {
    return Err{errEvidence};
  }
  QELA_TRY_ASSIGN(phoneHash, keyHashOf(pin.phoneSignSPKI));
  // The phone names its own key here, and it must be the pinned one.
  if (body.phoneKeyHash != phoneHash) return Err{errEvidence};
  // Despite its name this holds the framed bytes; the hash is taken in the return statement. The
  // label differs from "action", which keeps the two kinds of request apart.
  auto requestHash = domain("app-local-request", request);
  if (!requestHash) return Err{errEvidence};
  return VerifiedRequest{
      body.kind,     body.requestID, body.requestNonce, hash(*requestHash),
      pin.certHash,  phoneHash,      pin.phoneSignSPKI, expected.integrityRulesHash,
      body.issuedMs, body.expiresMs, std::nullopt,      std::nullopt};
}

// The core must lie inside the request's lifetime. For a request valid from 1000 to 21000, a core
// from 2000 to 20000 fits, while one ending at 22000 is refused. The signing operation calls this
// again on a stored plan, with the time of that call.
bool validateApprovalCore(const VerifiedRequest* request, const ApprovalCore& core,
                          std::string_view approvalNonce, std::uint64_t now) {
  if (request == nullptr || request->requestHash.empty() ||
      !freshTimes(request->issued, request->expires, now, kRequestWindowMs)) {
    return false;
  }
  if (core.version != 1 || !freshTimes(core.issuedMs, core.expiresMs, now, kRequestWindowMs) ||
      core.issuedMs < request->issued || core.expiresMs > request->expires) {
    return false;
  }
  if (!objectID(core.requestID) || !nonce32(core.requestNonce) || !nonce32(approvalNonce)) {
    return false;
  }
  // The integrity hash is checked for form alone, since no receipt is at hand; PrepareApproval
  // compares it with the real one.
  return core.requestID == request->requestID && core.requestNonce == request->requestNonce &&
         core.requestHash == request->requestHash && core.pairCertHash == request->pairHash &&
         core.phoneKeyHash == request->phoneKeyHash && core.approvalNonce == approvalNonce &&
         hashID(core.integrityHash) && (core.decision == "allow" || core.decision == "deny");
}

ScrResult<ApprovalPlan> PrepareApproval(const LocalTrust& trust,
                                        std::shared_ptr<const VerifiedRequest> request,
                                        std::span<const std::uint8_t> coreJson,
                                        const Receipt& integrity, std::string_view approvalNonce,
                                        std::uint64_t now) {
  if (!validate(trust)) return Err{errEvidence};
  QELA_TRY_ASSIGN(core, decodeDTO<ApprovalCore>(coreJson));
  // This also refuses a null request, so the dereferences below depend on it coming first.
  if (!validateApprovalCore(request.get(), core, approvalNonce, now)) return Err{errEvidence};

  auto receipt =
      receiptPayload<IntegrityReceipt>(Role::integrity, "integrity-receipt", integrity, trust);
  if (!receipt) return Err{errEvidence};
  // The hash covers the decoded receipt record, not the signed envelope around it, and the core
  // must quote it.
  auto integrityHash = dtoHash("integrity-receipt", *receipt);
  if (!integrityHash) return Err{errEvidence};
  const IntegrityReceipt& r = *receipt;
  // The receipt must fall within the request's lifetime and last at least as long as the core.
  // With a request ending at 31000 and a core ending at 25000, a receipt ending at 28000 passes
  // and one ending at 24000 fails.
  const bool ok = r.version == 1 && freshTimes(r.issuedMs, r.expiresMs, now, kRequestWindowMs) &&
                  r.issuedMs >= request->issued && r.expiresMs <= request->expires &&
                  r.expiresMs >= core.expiresMs && r.requestHash == request->requestHash &&
                  r.approvalNonce == approvalNonce && r.phoneKeyHash == request->phoneKeyHash &&
                  r.rulesHash == request->rulesHash && hashID(r.tokenHash) && r.result == "PASS" &&
                  core.integrityHash == *integrityHash;
  if (!ok) return Err{errEvidence};

  // The request pointer is moved from here, so later lines must read it through the plan.
  ApprovalPlan plan{std::move(request), std::move(core), {}, {}};
  if (plan.allowsFileRelease()) {
    if (!plan.request->epk) return Err{errEvidence};
    // The info ties a release to this request, pairing and session key; the AAD adds the whole
    // core, including nonce and decision.
    const ReleaseInfo info{plan.request->requestHash, plan.request->pairHash, *plan.request->epk};
    QELA_TRY_ASSIGN(infoBytes, dtoDomain("release-info", info));
    QELA_TRY_ASSIGN(aadBytes, dtoDomain("release-aad", plan.core));
    plan.releaseInfo = std::move(infoBytes);
    plan.releaseAad = std::move(aadBytes);
  }
  return plan;
}

ScrResult<std::optional<std::string>> validatedRelease(const ApprovalPlan& plan,
                                                       const ReleaseBox* box) {
  if (plan.request == nullptr) return Err{errEvidence};
  if (!plan.allowsFileRelease()) {
    // A box beside a denial or an app approval is an error and is not silently dropped.
    if (box != nullptr) return Err{errEvidence};
    return std::optional<std::string>();
  }
  // A missing box is refused too, so an allowed file access cannot end up with an empty release
  // hash.
  if (box == nullptr || !releaseBoxContents(*box)) return Err{errEvidence};
  auto releaseHash = dtoHash("release-box", *box);
  if (!releaseHash) return Err{errEvidence};
  return std::optional<std::string>(std::move(releaseHash).value());
}

// The box is validated before framing, so a plan and box that do not belong together yield no
// bytes to sign.
ScrResult<std::vector<std::uint8_t>> SigningBytes(const ApprovalPlan& plan, const ReleaseBox* box) {
  QELA_TRY_ASSIGN(releaseHash, validatedRelease(plan, box));
  return dtoDomain("approval", ApprovalBody{plan.core, std::move(releaseHash)});
}

// A properly signed denial succeeds as well; callers must ask Allowed() for the decision.
ScrResult<VerifiedApproval> VerifyApproval(const LocalTrust& trust,
                                           std::shared_ptr<const VerifiedRequest> request,
                                           std::span<const std::uint8_t> approval,
                                           std::span<const std::uint8_t> release,
                                           const Receipt& integrity, std::string_view approvalNonce,
                                           std::uint64_t now) {
  QELA_TRY_ASSIGN(receipt, decodeDTO<Receipt>(approval));
  QELA_TRY_ASSIGN(signedBody, signedDTO<ApprovalBody>(receipt.payloadBytes));
  const ApprovalBody& body = signedBody.record;
  // PrepareApproval takes the core as JSON, so the decoded one is encoded again.
  QELA_TRY_ASSIGN(coreBytes, dtoBytes(body.core));
  QELA_TRY_ASSIGN(
      plan, PrepareApproval(trust, std::move(request), coreBytes, integrity, approvalNonce, now));

  static constexpr std::string_view kNull = "null";
  std::optional<ReleaseBox> box;
  // Lengths are compared too, so an empty release is not the null form and goes to the decoder.
  if (!std::equal(release.begin(), release.end(), kNull.begin(), kNull.end())) {
    QELA_TRY_ASSIGN(decoded, decodeDTO<ReleaseBox>(release));
    box = std::move(decoded);
  }
  const ReleaseBox* boxPtr = box ? &*box : nullptr;
  auto releaseHash = validatedRelease(plan, boxPtr);
  // Compares optionals: both must be absent or hold the same hash, which stops a box being added,
  // removed or exchanged after signing.
  if (!releaseHash || *releaseHash != body.releaseHash) return Err{errEvidence};

  // The signed bytes over the release hash just checked: framing SigningBytes' way would decode
  // and hash the box a second time.
  auto message = dtoDomain("approval", ApprovalBody{plan.core, *releaseHash});
  // The key was taken from the pin when the request was verified; the approval has no say in which
  // key checks it.
  auto spki = decode64(plan.request->phoneSPKI, kSpkiMax);
  auto signature = decode64(receipt.signature, kSignatureLen);
  if (!message || !spki || !signature || !verify(*spki, *message, *signature)) {
    return Err{errEvidence};
  }
  return VerifiedApproval{std::move(plan), std::move(box)};
}

}  // namespace qela::scr
