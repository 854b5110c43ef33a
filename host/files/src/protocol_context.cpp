/*
 * Prepares the JSON that the protocol core works with and parses what comes back to the host. One
 * part writes the context text for a core call from the binding snapshot, the time and the
 * expected values. The other part checks the shape of container inspections, the action policy and
 * receipts, and gives no value when a check fails. The functions share no state. The policy loader
 * leans on the engine it is given for canonical bytes and hashing.
 */
#include "qela/host/files/protocol_context.h"

#include <array>

#include "qela/base64url.h"
#include "qela/hex.h"

namespace qela::host {
namespace {

constexpr std::size_t kPolicyMax = 65536;
constexpr std::size_t kReceiptPayloadMax = 65536;
constexpr std::uint64_t kMaxUnlockSeconds = 3600;
// No valid list is longer, since its entries must be distinct and come from the three names below.
constexpr std::size_t kAppModesMax = 3;
constexpr std::array<std::string_view, 3> kAppModes = {
    "CONSUMER_SOFT_LOCK", "ENTERPRISE_DEVICE_OWNER_LOCK", "ENTERPRISE_PROFILE_LOCK"};

std::string_view orNull(std::string_view text) { return text.empty() ? "null" : text; }

bool isKnownAppMode(std::string_view mode) {
  for (std::string_view known : kAppModes) {
    if (mode == known) return true;
  }
  return false;
}

// An empty array passes. CONSUMER_SOFT_LOCK followed by ENTERPRISE_PROFILE_LOCK passes too, while
// the same two in reverse order fail the ordering test.
bool validAppModes(const JsonValue* modes) {
  if (modes == nullptr || modes->kind != JsonKind::Array) return false;
  if (modes->arrayValue.size() > kAppModesMax) return false;
  const std::string* previous = nullptr;
  for (const JsonValue& mode : modes->arrayValue) {
    if (mode.kind != JsonKind::String || !isKnownAppMode(mode.stringValue)) return false;
    // Strictly ascending, so also without repeats.
    if (previous != nullptr && !(*previous < mode.stringValue)) return false;
    previous = &mode.stringValue;
  }
  return true;
}

}  // namespace

// The expected action and both nonces are spliced in as they are, so callers must pass finished
// JSON: an object for the action, a quoted string for a nonce. An empty argument becomes null.
std::string buildProtocolContext(const BindingSnapshot& snapshot, std::uint64_t nowMs,
                                 std::string_view actionExpected, std::string_view approvalNonce,
                                 std::string_view confirmationNonce) {
  std::string out = R"({"version":1,"now_ms":)";
  out += formatUnsigned(nowMs);
  out += R"(,"trust":)";
  out += snapshot.trustRoots;
  out += R"(,"pin":)";
  out += bytesToString(snapshot.pinJson);
  out += R"(,"pair_expected":null,"action_expected":)";
  out += orNull(actionExpected);
  out += R"(,"approval_nonce":)";
  out += orNull(approvalNonce);
  out += R"(,"confirmation_nonce":)";
  out += orNull(confirmationNonce);
  out += '}';
  return out;
}

bool isInspection(const JsonValue& inspection) {
  return hasExactMembers(inspection, {"header", "target", "manifest"}) &&
         inspection.memberIs("header", JsonKind::Object) &&
         inspection.memberIs("target", JsonKind::Object) &&
         inspection.memberIs("manifest", JsonKind::Object);
}

// Returns a run of members without the surrounding braces, so the caller has to place it inside an
// object. A member the inspection lacks is written as null.
std::string describeProtectedFile(std::string_view finalPath, const JsonValue& inspection) {
  std::string out = R"("protectedPath":)";
  out += quoteJsonString(finalPath);
  for (std::string_view member : {"target", "header", "manifest"}) {
    out += ",\"";
    out += member;
    out += "\":";
    const JsonValue* value = inspection.member(member);
    out += value != nullptr ? serializeJson(*value) : "null";
  }
  return out;
}

// The rules are checked on the canonical text and the hash is taken over that same text, so the
// accepted values and the policy hash describe the same bytes.
std::optional<ActionPolicy> loadActionPolicy(ScrProtocolEngine& engine, std::string_view resource) {
  if (resource.empty() || resource.size() > kPolicyMax) return std::nullopt;
  auto canonical = engine.canonicalBytes(resource);
  if (!canonical) return std::nullopt;
  const std::string canonicalText = bytesToString(*canonical);
  auto policy = parseJson(canonicalText);
  if (!policy || !hasExactMembers(*policy, {"version", "integrity_rules_hash", "max_unlock_seconds",
                                            "app_modes", "file_access"})) {
    return std::nullopt;
  }
  // A missing or mistyped integer reads as 0 and fails its rule.
  if (!policy->memberIs("version", JsonKind::Int) || policy->intMember("version") != 1) {
    return std::nullopt;
  }
  const std::string rules = policy->stringMember("integrity_rules_hash");
  if (!policy->memberIs("integrity_rules_hash", JsonKind::String) || !isLowerHex(rules, 64)) {
    return std::nullopt;
  }
  const std::uint64_t unlock = policy->intMember("max_unlock_seconds");
  if (!policy->memberIs("max_unlock_seconds", JsonKind::Int) || unlock < 1 ||
      unlock > kMaxUnlockSeconds) {
    return std::nullopt;
  }
  const JsonValue* fileAccess = policy->member("file_access");
  // A policy that sets this to false yields no policy at all, which stops beginRequest before it
  // reserves or signs anything.
  if (fileAccess == nullptr || fileAccess->kind != JsonKind::Bool || !fileAccess->boolValue) {
    return std::nullopt;
  }
  if (!validAppModes(policy->member("app_modes"))) return std::nullopt;
  auto hash = engine.domainHash("action-policy", canonicalText);
  if (!hash) return std::nullopt;
  return ActionPolicy{std::move(*hash), rules};
}

// Checks shape only; the signature is left to the core. Without withPayload the payload stays
// empty, so a caller may dereference it only after passing true.
std::optional<ParsedReceipt> parseReceipt(std::string_view bytes, bool withPayload) {
  auto receipt = parseJson(bytes);
  if (!receipt || !hasExactMembers(*receipt, {"payload_bytes", "signature"})) return std::nullopt;
  ParsedReceipt out{std::move(*receipt), std::nullopt};
  if (!withPayload) return out;
  // Read through out, because receipt has been moved from.
  auto payload = decodeBase64Url(out.receipt.stringMember("payload_bytes"), kReceiptPayloadMax);
  if (!payload) return std::nullopt;
  auto parsed = parseJson(bytesToString(*payload));
  if (!parsed) return std::nullopt;
  out.payload = std::move(*parsed);
  return out;
}

}  // namespace qela::host
