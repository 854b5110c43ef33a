// The service's prepared audit entry for a frozen ceremony: it must describe exactly that
// ceremony and exactly its evidence, and its hash is recomputed here before the ceremony takes
// its place in the audit chain.

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/hashing/sha256.h"

namespace qela::host {
namespace {

// Moves the stored frozen ceremony to its audit-prepared form in one pass under the engine mutex.
// The entry is matched to the ceremony, the evidence is made canonical and hashed, the proposal is
// checked field by field, and its hash is recomputed through auditHash. Each refusal gives the
// same ceremony error, and neither the store nor the engine's confirmation is changed before the
// last check has passed.
constexpr std::string_view kAuditHashPrefix = "QELA-AUDIT|1\n";

}  // namespace

// The 13 prefix bytes go in without a terminator, followed by the proposal as given. The input
// must already be canonical, since another spelling of the same JSON gives another hash.
std::optional<std::string> auditHash(std::span<const std::uint8_t> canonicalProposal) {
  Bytes hashed(kAuditHashPrefix.begin(), kAuditHashPrefix.end());
  hashed.insert(hashed.end(), canonicalProposal.begin(), canonicalProposal.end());
  return sha256Hex(hashed);
}

Result<std::string, ScrError> ScrProtocolEngine::freezePreparedAudit(const Bytes& prepared,
                                                                     const Bytes& evidence) {
  std::lock_guard<std::mutex> guard(m_engineMutex);
  const Err<ScrError> refused{ScrError::ceremony};
  if (m_busy) return refused;
  auto stored = m_store.frozenCeremony();
  // A ceremony whose audit is already prepared is refused, so a repeated call cannot replace its
  // evidence or its place in the chain.
  if (!stored.ok() || !stored->has_value() || (*stored)->ceremony.auditPrepared) return refused;
  const FrozenCeremony& frozen = (*stored)->ceremony;
  auto ceremony = parseJson(bytesToString(frozen.ceremonyJson));
  auto entry = parseJson(bytesToString(prepared));
  if (!ceremony || !entry ||
      !hasExactMembers(
          *entry, {"operation_id", "evidence_hash", "audit_proposal", "audit_hash", "prepared"})) {
    return refused;
  }
  // The pointer is used without a null test because the exact-member check above has established
  // that the member is there; the same holds for the proposal's members further down.
  const JsonValue* preparedFlag = entry->member("prepared");
  if (preparedFlag->kind != JsonKind::Bool || !preparedFlag->boolValue ||
      entry->stringMember("operation_id") != ceremony->stringMember("operation_id")) {
    return refused;
  }

  auto evidenceValue = parseJson(bytesToString(evidence));
  if (!evidenceValue) return refused;
  // The hash covers the canonical form, so the spelling in which the evidence arrived does not
  // matter, and these same canonical bytes are what gets stored.
  auto canonicalEvidence = canonicalBytes(serializeJson(*evidenceValue));
  if (!canonicalEvidence) return refused;
  // The purpose comes from the stored ceremony and not from the entry, so the caller cannot choose
  // the hash tag: "LOCKDOWN" selects "lockdown-evidence", a pairing purpose "transition-evidence".
  const bool lock = isLockPurpose(ceremony->stringMember("purpose"));
  auto evidenceHash = domainHash(evidenceHashTag(lock), bytesToString(*canonicalEvidence));
  if (!evidenceHash || entry->stringMember("evidence_hash") != *evidenceHash) return refused;
  // The evidence must carry the very ceremony that was frozen, byte for byte: a pairing in its
  // certificate, a lock transition at its top.
  const JsonValue* carrier = lock ? &*evidenceValue : evidenceValue->member("certificate");
  // For a lock transition the carrier is the evidence itself and so is never null; there the kind
  // test is what turns away an array or a bare string.
  if (evidenceValue->kind != JsonKind::Object || carrier == nullptr) return refused;
  auto certified = decodeBase64Url(carrier->stringMember("payload_bytes"), kJsonTextMax);
  if (!certified || *certified != frozen.ceremonyJson) return refused;

  const JsonValue& proposal = *entry->member("audit_proposal");
  if (!hasExactMembers(proposal,
                       {"seq", "at", "event", "subject_ref", "evidence_hash", "prev_hash"})) {
    return refused;
  }
  const JsonValue* seq = proposal.member("seq");
  const JsonValue* at = proposal.member("at");
  const JsonValue* event = proposal.member("event");
  const JsonValue* subject = proposal.member("subject_ref");
  const JsonValue* proposalEvidence = proposal.member("evidence_hash");
  const JsonValue* previous = proposal.member("prev_hash");
  // Sequence numbers start at 1, and the time, event and subject must repeat the ceremony's own
  // values. The evidence hash must equal the one computed above, not merely the one the entry
  // states. For prev_hash only the form is tested here, 64 lower-case hex characters.
  if (seq->kind != JsonKind::Int || seq->intValue == 0 || at->kind != JsonKind::Int ||
      at->intValue != ceremony->intMember("issued_at") || event->kind != JsonKind::String ||
      event->stringValue != ceremony->stringMember("purpose") ||
      subject->kind != JsonKind::String || subject->stringValue != frozen.accountRef ||
      proposalEvidence->kind != JsonKind::String ||
      proposalEvidence->stringValue != *evidenceHash || previous->kind != JsonKind::String ||
      !isLowerHex(previous->stringValue, 64)) {
    return refused;
  }
  auto canonicalProposal = canonicalBytes(serializeJson(proposal));
  if (!canonicalProposal) return refused;
  auto entryHash = auditHash(*canonicalProposal);
  if (!entryHash || entry->stringMember("audit_hash") != *entryHash) return refused;

  // A copy is changed because the store call below takes both the ceremony as it was read and its
  // successor.
  FrozenCeremony auditPrepared = frozen;
  auto evidenceHashBytes = hexToBytes32(*evidenceHash);
  auto auditHashBytes = hexToBytes32(*entryHash);
  if (!evidenceHashBytes || !auditHashBytes) return refused;
  auditPrepared.auditPrepared = true;
  auditPrepared.evidenceJson = *canonicalEvidence;
  auditPrepared.auditEntryJson = *canonicalProposal;
  auditPrepared.evidenceHash = *evidenceHashBytes;
  auditPrepared.auditHash = *auditHashBytes;
  auditPrepared.auditSeq = seq->intValue;
  // The store goes first: if it refuses, the engine's confirmation stays as it was.
  if (!m_store.attachPreparedAudit(frozen, auditPrepared).ok()) return refused;
  // A confirmation begun before the audit was prepared names the ceremony as it was.
  m_confirmation.reset();
  return R"({"operationId":)" + quoteJsonString(ceremony->stringMember("operation_id")) +
         R"(,"evidenceHash":)" + quoteJsonString(*evidenceHash) + R"(,"auditSeq":)" +
         formatUnsigned(seq->intValue) + R"(,"auditHash":)" + quoteJsonString(*entryHash) + "}";
}

}  // namespace qela::host
