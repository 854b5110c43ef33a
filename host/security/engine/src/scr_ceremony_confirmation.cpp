// A frozen ceremony as a resuming client sees it, and the confirmation nonce that the service's
// confirmation of that ceremony must be bound to.

#include <limits>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"

namespace qela::host {
namespace {

constexpr std::uint64_t kConfirmationWindowMs = 30000;

}  // namespace

Result<std::string, ScrError> ScrProtocolEngine::frozenCeremonyStatus() {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  // A state that cannot be read is a failure, not "no ceremony": a client told that nothing is
  // frozen would start over and abandon a ceremony the service still holds open.
  auto stored = m_store.frozenCeremony();
  if (!stored.ok()) return Err{ScrError::ceremony};
  if (!stored->has_value()) return std::string(R"({"frozen":false})");
  const FrozenCeremony& frozen = (*stored)->ceremony;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  if (!ceremony) return Err{ScrError::ceremony};
  return R"({"frozen":true,"accountRef":)" + quoteJsonString(frozen.accountRef) +
         R"(,"operationId":)" + quoteJsonString(ceremony->stringMember("operation_id")) +
         R"(,"originalCeremony":)" + quoteJsonString(encodeBase64Url(frozen.ceremonyJson)) +
         R"(,"auditPrepared":)" + (frozen.auditPrepared ? "true" : "false") + "}";
}

Result<std::string, ScrError> ScrProtocolEngine::beginConfirmation() {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  const std::uint64_t tick = m_clock.ticksMs();
  const std::uint64_t now = m_clock.nowUnixMs();
  if (!loadTrustRoots()) return refused;
  auto stored = m_store.frozenCeremony();
  if (!stored.ok() || !stored->has_value()) return refused;
  const FrozenCeremony& frozen = (*stored)->ceremony;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  if (!ceremony || now == 0 || now > kJsonIntMax - kConfirmationWindowMs ||
      tick > std::numeric_limits<std::uint64_t>::max() - kConfirmationWindowMs) {
    return refused;
  }
  auto nonce = randomNonce32();
  if (!nonce) return refused;
  m_confirmation = ConfirmationState{frozen, *nonce, tick + kConfirmationWindowMs,
                                     now + kConfirmationWindowMs, m_generation.load()};
  return R"({"operationId":)" + quoteJsonString(ceremony->stringMember("operation_id")) +
         R"(,"nonce":)" + quoteJsonString(*nonce) + R"(,"evidenceHash":)" +
         quoteJsonString(toHex(frozen.evidenceHash)) + R"(,"auditSeq":)" +
         formatUnsigned(frozen.auditSeq) + R"(,"auditHash":)" +
         quoteJsonString(toHex(frozen.auditHash)) + R"(,"expiresMs":)" +
         formatUnsigned(now + kConfirmationWindowMs) + "}";
}

}  // namespace qela::host
