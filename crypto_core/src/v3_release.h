#pragma once
// The approving side of an opening: the holder of the phone agreement key checks that the
// requester's container is the revision its signed FILE_ACCESS action names, keeps the
// container's entry for that key in a recipient handle, and then, with an approval plan, opens
// the file key (the P-256 half through the host's exchange, the ML-KEM half from its seed) and
// seals it again to the requester's session key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "hybrid.h"
#include "protocol_action.h"
#include "protocol_api.h"
#include "v3.h"

namespace qela::scr {

struct V3Expected {
  FileTarget target;
  std::string requestHash;
  std::uint64_t expiresMs = 0;
};

struct V3VerifyResult {
  std::string recipientHandle;
  FileTarget target;
  std::string requestHash;
  std::uint64_t expiresMs = 0;
};

struct V3ReleaseResult {
  ReleaseBox release;
  std::string releaseHash;
  std::string signingBytes;
  std::string approvalPayload;
  std::string requestHash;
};

template <>
struct RecordFields<V3VerifyResult> {
  static constexpr auto fields = std::tuple{
      field("recipient_handle", &V3VerifyResult::recipientHandle),
      field("target", &V3VerifyResult::target), field("request_hash", &V3VerifyResult::requestHash),
      field("expires_ms", &V3VerifyResult::expiresMs)};
};
template <>
struct RecordFields<V3ReleaseResult> {
  static constexpr auto fields =
      std::tuple{field("release", &V3ReleaseResult::release),
                 field("release_hash", &V3ReleaseResult::releaseHash),
                 field("signing_bytes", &V3ReleaseResult::signingBytes),
                 field("approval_payload", &V3ReleaseResult::approvalPayload),
                 field("request_hash", &V3ReleaseResult::requestHash)};
};

// The target, request hash and deadline of the context's expected FILE_ACCESS action, which
// must name exactly `targetJson`. errEvidence for every refusal.
ScrResult<V3Expected> v3Expected(const NativeProtocolContext& context,
                                 std::span<const std::uint8_t> targetJson);

ScrResult<VerifiedV3Recipient> verifyV3Recipient(const NativeProtocolContext& context,
                                                 const V3Container& data,
                                                 std::span<const std::uint8_t> targetJson);

// The answer of scr_v3_verify; `started` was read when the call began.
ScrResult<std::vector<std::uint8_t>> v3VerifyJSONAt(ProtocolHandles& handles,
                                                    std::span<const std::uint8_t> context,
                                                    const V3Container& data,
                                                    std::span<const std::uint8_t> targetJson,
                                                    Ticks started);

// Consumes both handles whatever the outcome. `exchange` empty when the caller gave none.
ScrResult<V3ReleaseResult> v3Release(ProtocolHandles& handles, const NativeProtocolContext& context,
                                     const ExchangeFn& exchange, std::string_view planID,
                                     std::string_view recipientID,
                                     std::optional<std::span<const std::uint8_t>> seed);

ScrResult<std::vector<std::uint8_t>> v3ReleaseJSON(
    ProtocolHandles& handles, std::span<const std::uint8_t> context, std::string_view planID,
    std::string_view recipientID, const ExchangeFn& exchange,
    std::optional<std::span<const std::uint8_t>> seed);

}  // namespace qela::scr
