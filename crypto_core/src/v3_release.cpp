/*
 * Answers a requester's signed FILE_ACCESS action in two steps. The verify step matches the action
 * in the context against the pair pin, checks the container against it and stores the resulting
 * recipient under a handle. The release step takes that handle together with an approval plan,
 * checks that both speak of the same request, and has the file key unwrapped and sealed again to
 * the requester's session key. The two steps share state only through the handle registry, so the
 * verify has to come first, and a pair once taken cannot serve a second release.
 */
#include "v3_release.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "canonical.h"
#include "crypto.h"
#include "protocol_types.h"
#include "v3_writer.h"

namespace qela::scr {

namespace {

// Bounds the whole span from issue to expiry that an action may declare, not the time it has left.
// An action issued at 1000000 may expire at 1030000 at the latest; 1030001 is refused.
constexpr std::uint64_t kActionLifetimeMaxMs = 30000;

// Equality needs all five fields: two containers with the same file ID and revision still differ
// if their body, manifest or whole-file hash differs.
bool sameTarget(const FileTarget& a, const FileTarget& b) {
  return a.fileID == b.fileID && a.revision == b.revision && a.bodyHash == b.bodyHash &&
         a.accessManifestHash == b.accessManifestHash && a.fileSha256 == b.fileSha256;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) { return detail::bytesOfText(text); }

}  // namespace

// Works from the outside in: the two targets are compared first, then the action's time window,
// its ties to the pin and its match with the expected request, and last the session key is parsed.
// Nothing is stored, so a refusal leaves no state behind.
ScrResult<V3Expected> v3Expected(const NativeProtocolContext& context,
                                 std::span<const std::uint8_t> targetJson) {
  if (!protocolActionContext(context) || context.pin->locked) return Err{errEvidence};
  const LocalPairPin& pin = *context.pin;
  const ActionExpected& expected = *context.actionExpected;

  auto target = decodeDTO<FileTarget>(targetJson);
  auto expectedTarget = decodeDTO<FileTarget>(bytesOf(expected.target.text));
  if (!target || !expectedTarget || !sameTarget(*target, *expectedTarget) ||
      !validateFileTarget(*target)) {
    return Err{errEvidence};
  }

  auto action = signedDTO<SignedActionBody>(expected.originalPayload);
  if (!action) return Err{errEvidence};
  const SignedActionBody& body = action->record;
  // The order matters for the unsigned subtraction: once issuedMs <= nowMs < expiresMs holds,
  // expiresMs is the larger value and the difference cannot wrap. The expiry instant itself
  // already counts as expired.
  if (body.version != 1 || body.actionType != "FILE_ACCESS" || body.issuedMs == 0 ||
      body.issuedMs > context.nowMs || context.nowMs >= body.expiresMs ||
      body.expiresMs - body.issuedMs > kActionLifetimeMaxMs) {
    return Err{errEvidence};
  }
  if (!isIdentifier(body.requestID) || !nonce32(body.requestNonce)) return Err{errEvidence};
  auto signer = publicSigner(pin.pcSignSPKI);
  // Ties the action to the current pairing, so one made under another certificate, binding epoch
  // or lockdown epoch fails even inside its time window. The presence of sessionEpk is tested here
  // because it is dereferenced below.
  if (!signer || body.accountRef != pin.accountRef || body.pairCertHash != pin.certHash ||
      body.bindingEpoch != pin.epoch || body.lockdownEpoch != pin.lockdownEpoch ||
      body.actorKeyHash != signer->hash || !body.sessionEpk) {
    return Err{errEvidence};
  }
  if (!requestExpected(expected, body.requestID, body.requestNonce, body.policyHash,
                       body.target.text, body.sessionEpk)) {
    return Err{errEvidence};
  }
  // Parsing the session key now refuses a malformed one before a recipient handle exists, rather
  // than after the user has approved.
  const auto epk = decode64(*body.sessionEpk, kHybridPublicLen);
  if (!epk || !parseKEMPublic(*epk)) return Err{errEvidence};
  // The request hash covers the payload framed under the "action" domain, not the bare payload.
  // v3Release compares it with the hash in the approval plan, so both sides must use the same
  // framing.
  auto framed = domain("action", action->payload);
  if (!framed) return Err{errEvidence};
  return V3Expected{std::move(target).value(), hash(*framed), body.expiresMs};
}

ScrResult<VerifiedV3Recipient> verifyV3Recipient(const NativeProtocolContext& context,
                                                 const V3Container& data,
                                                 std::span<const std::uint8_t> targetJson) {
  QELA_TRY_ASSIGN(expected, v3Expected(context, targetJson));
  return verifyV3File(*context.pin, data, expected.target, expected.requestHash,
                      expected.expiresMs);
}

ScrResult<std::vector<std::uint8_t>> v3VerifyJSONAt(ProtocolHandles& handles,
                                                    std::span<const std::uint8_t> context,
                                                    const V3Container& data,
                                                    std::span<const std::uint8_t> targetJson,
                                                    Ticks started) {
  auto ctx = decodeDTO<NativeProtocolContext>(context);
  if (!ctx) return Err{errEvidence};
  QELA_TRY_ASSIGN(recipient, verifyV3Recipient(*ctx, data, targetJson));
  // The result copies its fields out of the recipient before the recipient is moved into shared
  // storage; the handle is filled in once the registry has issued it.
  V3VerifyResult result{"", recipient.target, recipient.requestHash, recipient.requestExpires};
  QELA_TRY_ASSIGN(
      id, handles.v3StoreRecipientAt(
              *ctx, std::make_shared<const VerifiedV3Recipient>(std::move(recipient)), started));
  result.recipientHandle = id;
  auto json = protocolResult(result);
  if (!json) {
    // The caller never learns the handle if the answer cannot be encoded, so it is cancelled
    // instead of staying in the registry until it expires.
    handles.protocolCancel(id);
    return Err{json.error()};
  }
  return std::move(json).value();
}

ScrResult<V3ReleaseResult> v3Release(ProtocolHandles& handles, const NativeProtocolContext& context,
                                     const ExchangeFn& exchange, std::string_view planID,
                                     std::string_view recipientID,
                                     std::optional<std::span<const std::uint8_t>> seed) {
  QELA_TRY_ASSIGN(taken, handles.v3TakePair(context, planID, recipientID));
  // Keeps the attempt open for the rest of the function, so the later v3AttemptValid calls can
  // tell whether it was cancelled meanwhile.
  const V3AttemptScope scope(handles, taken.attempt);
  const ApprovalPlan& plan = *taken.plan.plan;
  const VerifiedV3Recipient& recipient = *taken.recipient.recipient;
  const VerifiedRequest* request = plan.request.get();

  // Plan and recipient were made by separate calls, so target, request hash and pair hash must
  // agree between them. The null and optional tests stand before the dereferences that rely on
  // them.
  if (!protocolApprovalContext(context) || !exchange || request == nullptr ||
      request->kind != "FILE_ACCESS" || !request->file || !request->epk ||
      plan.core.decision != "allow" || !sameTarget(*request->file, recipient.target) ||
      request->requestHash != recipient.requestHash || request->pairHash != recipient.pairHash ||
      !validateApprovalCore(request, plan.core, *context.approvalNonce, context.nowMs) ||
      !handles.v3AttemptValid(scope.attempt(), taken.plan, taken.recipient)) {
    return Err{errEvidence};
  }

  QELA_TRY_ASSIGN(phone, parseKEMPublic(recipient.phonePublic));
  Point point{};
  std::copy(phone.point().begin(), phone.point().end(), point.begin());
  QELA_TRY(publicPoint(point));
  QELA_TRY_ASSIGN(epk, decode64(*request->epk, kHybridPublicLen));

  // A seed or an exchange that does not rebuild exactly the pinned phone key is never used.
  if (!seed) return Err{errCrypto};
  OpaqueKey half(point, exchange);
  auto key = newKEMPrivate(*seed, half, std::span<const std::uint8_t>(recipient.phonePublic));
  if (!key) return Err{errCrypto};
  // Unwrapping and resealing happen in one call, so this function handles only the sealed result
  // and not the file key.
  auto sealed = unwrapAndRelease(*key, recipient.envelope, recipient.info, recipient.aad, epk,
                                 plan.releaseInfo, plan.releaseAad);
  // Wiped before the result is examined, so a failed unwrap clears the secret too.
  half.wipeSecret();
  if (!sealed) return Err{sealed.error()};

  const std::string pinHash = contextHash(*context.pin);
  const std::string trustHash = contextHash(*context.trust);
  // The exchange runs host code, during which the handles may be cancelled. The attempt is
  // therefore checked again, and the pin and trust hashes must equal those stored with both
  // handles; otherwise the sealed box is dropped.
  if (!handles.v3AttemptValid(scope.attempt(), taken.plan, taken.recipient) ||
      !validateApprovalCore(request, plan.core, *context.approvalNonce, context.nowMs) ||
      pinHash != taken.plan.pinHash || pinHash != taken.recipient.pinHash ||
      trustHash != taken.plan.trustHash || trustHash != taken.recipient.trustHash) {
    return Err{errSession};
  }

  ReleaseBox box{encode64(sealed->enc), encode64(sealed->ct)};
  // The hash is taken over the encoded box and then placed in the approval body, so the approval
  // is bound to this very box and cannot be paired with another.
  QELA_TRY_ASSIGN(releaseHash, validatedRelease(plan, &box));
  if (!releaseHash) return Err{errEvidence};
  QELA_TRY_ASSIGN(signing, SigningBytes(plan, &box));
  QELA_TRY_ASSIGN(approval, dtoBytes(ApprovalBody{plan.core, *releaseHash}));
  return V3ReleaseResult{std::move(box), *releaseHash, encode64(signing), encode64(approval),
                         request->requestHash};
}

ScrResult<std::vector<std::uint8_t>> v3ReleaseJSON(
    ProtocolHandles& handles, std::span<const std::uint8_t> context, std::string_view planID,
    std::string_view recipientID, const ExchangeFn& exchange,
    std::optional<std::span<const std::uint8_t>> seed) {
  auto ctx = decodeDTO<NativeProtocolContext>(context);
  if (!ctx) {
    // Without a decoded context v3Release is not reached and would not take the pair, so both
    // handles are discarded here to keep them single-use.
    handles.v3DiscardPair(planID, recipientID);
    return Err{ctx.error()};
  }
  QELA_TRY_ASSIGN(result, v3Release(handles, *ctx, exchange, planID, recipientID, seed));
  return protocolResult(result);
}

}  // namespace qela::scr
