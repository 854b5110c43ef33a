#pragma once
// The documents the file operations hand to the crypto core and to the app: the protocol
// context of every core call, built from a binding snapshot; the description of a protected
// file; the action policy the program carries; and the reader of signed receipts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/json/json_value.h"

namespace qela::host {

// {"version":1,"now_ms":..,"trust":..,"pin":..,"pair_expected":null,"action_expected":..,
// "approval_nonce":..,"confirmation_nonce":..} in that order. The trust, pin and three caller
// texts are inserted as they stand, so each must already be JSON; an empty caller text is null.
std::string buildProtocolContext(const BindingSnapshot& snapshot, std::uint64_t nowMs,
                                 std::string_view actionExpected = {},
                                 std::string_view approvalNonce = {},
                                 std::string_view confirmationNonce = {});

// An inspection as the core answers it: exactly `header`, `target` and `manifest`, each an object.
bool isInspection(const JsonValue& inspection);

// The four members "protectedPath", "target", "header", "manifest" without the braces.
std::string describeProtectedFile(std::string_view finalPath, const JsonValue& inspection);

struct ActionPolicy {
  std::string policyHash;          // the core's domain hash "action-policy" of its canonical form
  std::string integrityRulesHash;  // 64 lower-case hex characters
};

// The program's action-policy resource (1 to 65536 bytes), canonicalised by the core and checked
// member by member: exactly version 1, integrity_rules_hash, max_unlock_seconds 1..3600,
// file_access true, and app_modes of at most three known modes in strictly ascending byte order.
// Read again on every call; none when it is absent or breaks a rule.
std::optional<ActionPolicy> loadActionPolicy(ScrProtocolEngine& engine, std::string_view resource);

struct ParsedReceipt {
  JsonValue receipt;
  std::optional<JsonValue> payload;  // set only when the payload was asked for
};

// A receipt of exactly `payload_bytes` and `signature`; with `withPayload` its payload must be
// strict unpadded base64url of at most 65536 bytes holding one JSON document.
std::optional<ParsedReceipt> parseReceipt(std::string_view bytes, bool withPayload);

}  // namespace qela::host
