/*
 * Checks an abort receipt in three stages, each using values the earlier ones accepted. The
 * context supplies the time, the trust and an optional pin; the expected record supplies the
 * signed ceremony body and the audit position; the receipt must then agree with both. verifyAbort
 * does this work and stops at the first refusal, and ceremonyAbortJSON reduces its errors to a
 * single code.
 */
#include "protocol_abort.h"

#include "protocol_action.h"
#include "protocol_pair.h"

namespace qela::scr {

namespace {

// Hashes are compared here as text, so zero is 64 digits '0', not 32 zero bytes.
const std::string kZeroHash(64, '0');

struct AbortResult {
  bool aborted = false;
  std::string accountRef;
  std::string operationID;
};

}  // namespace

// A specialization has to stand in the template's own namespace, and before dtoBytes first uses
// it, hence the break between the two unnamed namespaces.
template <>
struct RecordFields<AbortResult> {
  static constexpr auto fields = std::tuple{field("aborted", &AbortResult::aborted),
                                            field("account_ref", &AbortResult::accountRef),
                                            field("operation_id", &AbortResult::operationID)};
};

namespace {

ScrResult<std::vector<std::uint8_t>> verifyAbort(std::span<const std::uint8_t> contextBytes,
                                                 std::span<const std::uint8_t> expectedBytes,
                                                 std::span<const std::uint8_t> receiptBytes) {
  QELA_TRY_ASSIGN(context, decodeDTO<NativeProtocolContext>(contextBytes));
  // A time of 0 counts as missing. The trust is tested for presence before it is dereferenced, and
  // a context that carries pair or action expectations or either nonce is refused.
  if (context.version != 1 || context.nowMs == 0 || !context.trust || !validate(*context.trust) ||
      context.pairExpected || context.actionExpected || context.approvalNonce ||
      context.confirmationNonce) {
    return Err{errEvidence};
  }
  QELA_TRY_ASSIGN(expected, decodeDTO<CeremonyAbortExpected>(expectedBytes));
  if (!hashID(expected.evidenceHash) || !hashID(expected.auditHash) || !nonce32(expected.nonce)) {
    return Err{errEvidence};
  }
  QELA_TRY_ASSIGN(signedBody, signedDTO<PairBody>(expected.originalPayload));
  const PairBody& body = signedBody.record;
  const LocalPairPin* pin = context.pin ? &*context.pin : nullptr;
  // The audit position that follows the pin: 8 for a pin at 7, and 1 when there is no pin.
  const std::uint64_t seq = pin != nullptr ? pin->auditSeq + 1 : 1;

  // The ceremony is judged at its own issue time, so an expired ceremony can still be aborted.
  const PairExpected fromBody{expected.originalPayload,
                              body.userID,
                              body.accountRef,
                              body.purpose,
                              body.operationID,
                              body.nonce,
                              body.pc.clientNonce,
                              body.phone.clientNonce,
                              seq,
                              expected.auditHash};
  // Most of fromBody is copied from the body itself; seq comes from the pin and the audit hash
  // from the expected record.
  QELA_TRY(validatePair(pin, body.issuedAt, body, fromBody));

  // A zero evidence hash goes with audit position 0 and a zero audit hash. Any other needs a
  // nonzero audit hash and a position of at least seq: with the pin at 7, 7 is refused and 8
  // passes.
  if (expected.evidenceHash == kZeroHash) {
    if (expected.auditSeq != 0 || expected.auditHash != kZeroHash) return Err{errEvidence};
  } else if (expected.auditSeq < seq || expected.auditHash == kZeroHash) {
    return Err{errEvidence};
  }

  QELA_TRY_ASSIGN(receipt, decodeDTO<Receipt>(receiptBytes));
  QELA_TRY_ASSIGN(abort, receiptPayload<CeremonyAbortReceipt>(Role::witness, "operation-abort",
                                                              receipt, *context.trust));
  // Unlike the ceremony, the receipt must be fresh at the caller's present time.
  const bool ok = abort.version == 1 &&
                  freshTimes(abort.issuedAt, abort.expiresAt, context.nowMs, kFreshWindowMs) &&
                  abort.status == "ABORTED_FINAL" && abort.accountRef == body.accountRef &&
                  abort.operationID == body.operationID && abort.nonce == expected.nonce &&
                  abort.evidenceHash == expected.evidenceHash &&
                  abort.auditSeq == expected.auditSeq && abort.auditHash == expected.auditHash;
  if (!ok) return Err{errEvidence};
  return dtoBytes(AbortResult{true, abort.accountRef, abort.operationID});
}

}  // namespace

ScrResult<std::vector<std::uint8_t>> ceremonyAbortJSON(std::span<const std::uint8_t> context,
                                                       std::span<const std::uint8_t> expected,
                                                       std::span<const std::uint8_t> receipt) {
  auto result = verifyAbort(context, expected, receipt);
  // Every refusal of an abort is an evidence failure, also for input the reader refuses.
  if (!result) return Err{errEvidence};
  return result;
}

}  // namespace qela::scr
