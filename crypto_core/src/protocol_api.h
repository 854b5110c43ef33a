#pragma once
// The protocol operations behind scr_protocol_verify: the request, approval, pairing, checkpoint,
// cancel and clear operations, each checked against the context shape it needs, with the
// handles they produce and consume kept in the registry of protocol_handles.h.

#include <cstdint>
#include <span>
#include <vector>

#include "clock.h"
#include "error.h"
#include "protocol_handles.h"
#include "protocol_types.h"

namespace qela::scr {

// Canonical JSON of a result record; errEvidence above 65536 bytes.
template <RecordType T>
ScrResult<std::vector<std::uint8_t>> protocolResult(const T& record) {
  auto bytes = dtoBytes(record);
  if (!bytes) return Err{errEvidence};
  return std::move(bytes).value();
}

// The two context shapes of the request and approval operations, which the container
// verification, release and opening use as well: version 1, a clock, valid trust and a valid
// pin, no pairing or confirmation expected; an action context carries what the caller expects
// of a request and no approval nonce, an approval context a 32-byte approval nonce and no
// expected action.
bool protocolActionContext(const NativeProtocolContext& context);
bool protocolApprovalContext(const NativeProtocolContext& context);

// The dispatcher behind scr_protocol_verify: `started` and `serial` were read when the
// exported call began, before its inputs were looked at.
ScrResult<std::vector<std::uint8_t>> nativeProtocolJSONAtSerial(
    ProtocolHandles& handles, std::span<const std::uint8_t> context,
    std::span<const std::uint8_t> request, Ticks started, std::uint64_t serial);

}  // namespace qela::scr
