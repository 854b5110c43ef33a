/*
 * Checks signed payloads, receipt signatures and the local trust that supplies the keys. A receipt
 * check picks the key map of one role, looks up the payload's key_id there and verifies the
 * signature over the tagged payload. Trust validation walks the same maps and runs each key
 * through publicSigner. No state is kept between calls, so validating a trust before using it is
 * left to the caller.
 */
#include "protocol_types.h"

#include <qela/hex.h>

#include <algorithm>
#include <set>

namespace qela::scr {

namespace {

// The returned reference points into trust, which must outlive it.
const KeyMap& rootsOf(const LocalTrust& trust, Role role) noexcept {
  switch (role) {
    case Role::enrollment:
      return trust.roots.enrollment;
    case Role::attestation:
      return trust.roots.attestation;
    case Role::witness:
      return trust.roots.witness;
    case Role::integrity:
      return trust.roots.integrity;
  }
  return trust.roots.witness;  // unreachable: every Role is handled above
}

constexpr std::size_t kRootsPerRoleMax = 16;
constexpr std::size_t kSortedIDsMax = 100;

}  // namespace

// A byte of 0x80 or above falls in none of the ranges, so non-ASCII text is refused whatever the
// locale.
bool isIdentifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 100) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool isHashText(std::string_view text) noexcept { return isLowerHex(text, 64); }

ScrResult<std::vector<std::uint8_t>> canonicalPayload(std::string_view payloadText) {
  auto payload = decode64(payloadText, kJsonMax);
  if (!payload) return Err{errEvidence};
  // The signed bytes must already be the canonical text, so every verifier hashes the same.
  const auto again = canonical(*payload);
  if (!again || *again != *payload) return Err{errEvidence};
  return std::move(payload).value();
}

// Only the signature is read from the receipt, so the caller must pass the bytes decoded from that
// receipt's payloadBytes, as receiptPayload does.
ScrStatus verifyReceipt(Role role, std::string_view tag, const Receipt& receipt,
                        std::span<const std::uint8_t> payload, const LocalTrust& trust) {
  const auto value = decodeJSON(payload);
  if (!value) return Err{errEvidence};
  const JsonValue* keyIDMember = value->member("key_id");
  // A missing or non-string key_id becomes an empty string, which isIdentifier refuses below.
  const std::string keyID =
      keyIDMember != nullptr && keyIDMember->isString() ? keyIDMember->asString() : std::string();
  const KeyMap& roots = rootsOf(trust, role);
  const auto entry = roots.find(keyID);
  const std::string keyText = entry != roots.end() ? entry->second : std::string();
  const auto key = decode64(keyText, kSpkiMax);
  if (!key || !isIdentifier(keyID)) return Err{errEvidence};
  const auto signature = decode64(receipt.signature, kSignatureLen);
  if (!signature) return Err{errEvidence};
  // The value just read frames the same canonical text as the payload would, read once more.
  const auto message = domainOfValue(tag, *value);
  if (!message) return Err{errEvidence};
  if (!verify(*key, *message, *signature)) return Err{errEvidence};
  return {};
}

ScrStatus validate(const LocalTrust& trust) {
  if (trust.version != 1) return Err{errEvidence};
  for (const std::string* profile : {&trust.profiles.windows.sign, &trust.profiles.windows.agree,
                                     &trust.profiles.android.sign, &trust.profiles.android.agree}) {
    if (!isHashText(*profile)) return Err{errEvidence};
  }
  // One set spans all roles and holds key hashes, so a key listed as "a" under witness and "b"
  // under integrity fails at its second insert. Identifiers may repeat between roles.
  std::set<std::string> seen;
  for (const Role role : {Role::enrollment, Role::attestation, Role::witness, Role::integrity}) {
    const KeyMap& roots = rootsOf(trust, role);
    if (roots.empty() || roots.size() > kRootsPerRoleMax) return Err{errEvidence};
    for (const auto& [keyID, keyText] : roots) {
      if (!isIdentifier(keyID)) return Err{errEvidence};
      QELA_TRY_ASSIGN(signer, publicSigner(keyText));
      if (!seen.insert(signer.hash).second) return Err{errEvidence};
    }
  }
  return {};
}

// An empty list passes. The strict comparison refuses duplicates too: "a10", "a9" passes because
// '1' sorts before '9', while "a", "B" fails because 0x61 is above 0x42.
bool sortedIDs(std::span<const std::string> ids) noexcept {
  if (ids.size() > kSortedIDsMax) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!isIdentifier(ids[i])) return false;
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

ScrResult<SignerPublic> publicSigner(std::string_view spkiText) {
  const auto der = decode64(spkiText, kSpkiMax);
  if (!der || !parseSPKI(*der)) return Err{errEvidence};
  // The hash covers the decoded DER rather than the base64url text, so validate compares the key
  // bytes themselves.
  return SignerPublic{hash(*der), std::string(spkiText)};
}

}  // namespace qela::scr
