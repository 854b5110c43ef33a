// Abort of a frozen initial ceremony: the witness's final abort receipt, bound to a confirmation
// nonce begun for this very ceremony, removes the ceremony for good and leaves the PC unbound.

#include <algorithm>
#include <limits>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"

namespace qela::host {

// Checks an abort receipt against the frozen ceremony and, if the core confirms it, clears the
// binding and the account's session and removes the ceremony from the store. The caller must have
// run beginConfirmation first, since its nonce and expiries are used here. Every check comes
// before the first change to the binding or the store, and the mutex is held throughout.
Result<std::string, ScrError> ScrProtocolEngine::completeAbortCeremony(const Bytes& abortReceipt) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  // Copied before takeConfirmationNonce runs, because the expiries are still needed after the
  // nonce has been taken.
  const std::optional<ConfirmationState> confirmation = m_confirmation;
  const std::uint64_t nowTick = m_clock.ticksMs();
  const std::uint64_t nowMs = m_clock.nowUnixMs();

  if (!loadTrustRoots()) return refused;
  auto stored = m_store.frozenCeremony();
  if (!stored.ok() || !stored->has_value()) return refused;
  const FrozenCeremony frozen = (*stored)->ceremony;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  auto receipt = abortReceipt.empty() || abortReceipt.size() > kCoreJsonMax
                     ? std::nullopt
                     : parseJson(bytesToString(abortReceipt));
  if (!ceremony || !receipt) return refused;
  auto nonce = takeConfirmationNonce(frozen, true);
  if (!nonce || !confirmation) return refused;

  // The earliest of the receipt's and the confirmation's expiries, on both clocks.
  const std::uint64_t expiry = std::min(receiptExpiresAt(*receipt), confirmation->expiresMs);
  // The first test also keeps expiry - nowMs from wrapping below zero in the second.
  if (nowMs >= expiry || nowTick > std::numeric_limits<std::uint64_t>::max() - (expiry - nowMs)) {
    return refused;
  }
  // Turns the wall-clock expiry into ticks: at tick 500 and time 1000, an expiry of 21000 gives
  // tick 20500, unless the confirmation's deadline is earlier.
  const std::uint64_t deadline = std::min(confirmation->deadlineTicks, nowTick + (expiry - nowMs));

  const std::string context = R"({"version":1,"now_ms":)" + formatUnsigned(m_clock.nowUnixMs()) +
                              R"(,"trust":)" + m_trustRootsCache +
                              R"(,"pin":null,"pair_expected":null,"action_expected":null,)"
                              R"("approval_nonce":null,"confirmation_nonce":null})";
  // The nonce goes in without quoting, so takeConfirmationNonce has to return it as finished JSON
  // text.
  const std::string expected =
      R"({"original_payload":)" + quoteJsonString(encodeBase64Url(frozen.ceremonyJson)) +
      R"(,"evidence_hash":)" + quoteJsonString(toHex(frozen.evidenceHash)) + R"(,"audit_seq":)" +
      formatUnsigned(frozen.auditSeq) + R"(,"audit_hash":)" +
      quoteJsonString(toHex(frozen.auditHash)) + R"(,"nonce":)" + *nonce + "}";
  auto result = m_core.ceremonyAbortVerify(context, expected, serializeJson(*receipt));
  if (!result || result->empty() || result->size() > kCoreJsonMax) return refused;
  auto verdict = parseJson(*result);
  // The dereference of aborted below relies on this check having found the member.
  if (!verdict || !hasExactMembers(*verdict, {"aborted", "account_ref", "operation_id"})) {
    return refused;
  }
  const JsonValue* aborted = verdict->member("aborted");
  const std::string operationId = ceremony->stringMember("operation_id");
  if (aborted->kind != JsonKind::Bool || !aborted->boolValue ||
      verdict->stringMember("account_ref") != frozen.accountRef ||
      verdict->stringMember("operation_id") != operationId || m_clock.ticksMs() >= deadline ||
      m_clock.nowUnixMs() >= expiry) {
    return refused;
  }

  // Unbinding comes before the removal, so if the store refuses, the caller gets an error and the
  // PC is already unbound.
  clearBinding();
  m_core.clearAccountSession(frozen.accountRef);
  if (!m_store.abortFrozenCeremony(frozen, deadline).ok()) return refused;
  return R"({"aborted":true,"accountRef":)" + quoteJsonString(frozen.accountRef) +
         R"(,"operationId":)" + quoteJsonString(operationId) + R"(,"bound":false})";
}

}  // namespace qela::host
