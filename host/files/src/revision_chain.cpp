// The revision chain of a kept save: same file, same name, same recipients, one revision apart.

#include "qela/host/files/revision_chain.h"

#include <cstdint>
#include <optional>

#include "qela/base64url.h"

namespace qela::host {
namespace {

// The successor of the highest accepted revision is 2147483647, the largest signed 32-bit value.
constexpr std::uint64_t kRevisionMax = 2147483646;
constexpr std::size_t kManifestPayloadMax = 65536;

// Gives nothing when the manifest is absent, its payload does not decode within the limit or the
// bytes are not JSON; isNextRevision then answers false.
std::optional<JsonValue> manifestPayload(const JsonValue& inspection) {
  const JsonValue* manifest = inspection.member("manifest");
  if (manifest == nullptr) return std::nullopt;
  auto bytes = decodeBase64Url(manifest->stringMember("payload_bytes"), kManifestPayloadMax);
  if (!bytes) return std::nullopt;
  return parseJson(bytesToString(*bytes));
}

}  // namespace

// Both arguments are inspections. With the reference at revision 7, the candidate passes only at
// revision 8 with the same file id, the given name in both headers and matching recipients.
bool isNextRevision(const JsonValue& reference, const JsonValue& candidate, std::string_view name) {
  const JsonValue* refTarget = reference.member("target");
  const JsonValue* newTarget = candidate.member("target");
  const JsonValue* refHeader = reference.member("header");
  const JsonValue* newHeader = candidate.member("header");
  if (refTarget == nullptr || newTarget == nullptr || refHeader == nullptr ||
      newHeader == nullptr) {
    return false;
  }
  if (refTarget->stringMember("file_id") != newTarget->stringMember("file_id")) return false;
  const std::uint64_t revision = refTarget->intMember("revision");
  // The upper bound is tested before the addition. A candidate without an integer revision reads
  // as 0, which cannot match because revision + 1 is at least 1.
  if (!refTarget->memberIs("revision", JsonKind::Int) || revision > kRevisionMax ||
      newTarget->intMember("revision") != revision + 1) {
    return false;
  }
  if (refHeader->stringMember("name") != name || newHeader->stringMember("name") != name) {
    return false;
  }
  auto refManifest = manifestPayload(reference);
  auto newManifest = manifestPayload(candidate);
  if (!refManifest || !newManifest) return false;
  const JsonValue* a = refManifest->member("recipients");
  const JsonValue* b = newManifest->member("recipients");
  if (a == nullptr || b == nullptr || a->kind != JsonKind::Array || b->kind != JsonKind::Array ||
      a->arrayValue.size() != b->arrayValue.size()) {
    return false;
  }
  // Recipients are compared by position, so the same recipients in another order are refused. The
  // sizes were found equal above, which keeps the index valid for both arrays.
  for (std::size_t i = 0; i < a->arrayValue.size(); ++i) {
    for (std::string_view key : {"recipient_account_ref", "recipient_key_hash"}) {
      if (!a->arrayValue[i].memberIs(key, JsonKind::String) ||
          a->arrayValue[i].stringMember(key) != b->arrayValue[i].stringMember(key)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace qela::host
