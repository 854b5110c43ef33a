#pragma once
// Verification of a witness's receipt that an abandoned pairing ceremony is finally aborted,
// against the ceremony the caller started and its own audit position. Nothing is stored.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "protocol_types.h"

namespace qela::scr {

struct CeremonyAbortExpected {
  std::string originalPayload;
  std::string evidenceHash;
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  std::string nonce;
};

struct CeremonyAbortReceipt {
  std::uint64_t version = 0;
  std::string keyID;
  std::string accountRef;
  std::string operationID;
  std::string nonce;
  std::string status;
  std::string evidenceHash;
  std::uint64_t auditSeq = 0;
  std::string auditHash;
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

template <>
struct RecordFields<CeremonyAbortExpected> {
  static constexpr auto fields =
      std::tuple{field("original_payload", &CeremonyAbortExpected::originalPayload),
                 field("evidence_hash", &CeremonyAbortExpected::evidenceHash),
                 field("audit_seq", &CeremonyAbortExpected::auditSeq),
                 field("audit_hash", &CeremonyAbortExpected::auditHash),
                 field("nonce", &CeremonyAbortExpected::nonce)};
};
template <>
struct RecordFields<CeremonyAbortReceipt> {
  static constexpr auto fields =
      std::tuple{field("version", &CeremonyAbortReceipt::version),
                 field("key_id", &CeremonyAbortReceipt::keyID),
                 field("account_ref", &CeremonyAbortReceipt::accountRef),
                 field("operation_id", &CeremonyAbortReceipt::operationID),
                 field("nonce", &CeremonyAbortReceipt::nonce),
                 field("status", &CeremonyAbortReceipt::status),
                 field("evidence_hash", &CeremonyAbortReceipt::evidenceHash),
                 field("audit_seq", &CeremonyAbortReceipt::auditSeq),
                 field("audit_hash", &CeremonyAbortReceipt::auditHash),
                 field("issued_at", &CeremonyAbortReceipt::issuedAt),
                 field("expires_at", &CeremonyAbortReceipt::expiresAt)};
};

// The canonical result {"aborted": true, "account_ref", "operation_id"} for a receipt that
// finally aborts the expected ceremony; errEvidence for every refusal, malformed input included.
ScrResult<std::vector<std::uint8_t>> ceremonyAbortJSON(std::span<const std::uint8_t> context,
                                                       std::span<const std::uint8_t> expected,
                                                       std::span<const std::uint8_t> receipt);

}  // namespace qela::scr
