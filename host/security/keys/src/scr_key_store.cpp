/*
 * Opens or creates two persisted P-256 keys for an account, exports their public halves and signs
 * messages with one of them. Entering an account checks its ref, clears a different current
 * account, opens both keys and only then makes the account current; exports and signatures are
 * refused for any ref that is not the current one. The provider is reopened and the key looked up
 * by name for each use, so no handle is kept in the object. The private helpers that open the
 * provider and keys take no lock themselves and rely on their callers holding the core's mutex.
 */
#include "qela/host/keys/scr_key_store.h"

#include <algorithm>

#include "qela/hex.h"
#include "qela/host/hashing/sha256.h"
#include "qela/keystore/ecdsa_signature.h"
#include "qela/keystore/platform_provider.h"
#include "qela/secret_bytes.h"

namespace qela::host {
namespace {

using platform::KeyAlgorithm;
using platform::KeyProperties;
using platform::KeyRole;
using platform::KeyStoreError;

// DER of SubjectPublicKeyInfo { id-ecPublicKey, prime256v1 } up to the BIT STRING's content
// (RFC 5480, 2.1.1 and 2.2); the uncompressed point follows.
constexpr std::uint8_t kSpkiPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The prefix's own lengths fix this sum: 0x59 is 89, the 91 bytes less the two of the outer
// header, and 0x42 is 66, one unused-bits byte plus the 65-byte point.
static_assert(sizeof kSpkiPrefix + platform::kP256PointSize == kSpkiSize);

constexpr std::string_view kDomainPrefix = "QELA/SCR/1/";
constexpr std::size_t kMaxDomainBody = 65536;
constexpr std::size_t kMaxAccountRef = 100;

// Explicit ranges keep the test independent of the locale, and the view's full length is checked,
// so an embedded NUL is refused too.
bool isAccountRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxAccountRef) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

KeyRole providerRole(ScrKeyRole role) {
  switch (role) {
    case ScrKeyRole::signing:
      return KeyRole::signing;
    case ScrKeyRole::agreement:
      return KeyRole::agreement;
  }
  // Reached only by a value outside the enum; verifyKeyProperties returns false for such a role,
  // so a key made for it would not be used.
  return KeyRole::signing;
}

// The properties every key must show when it is opened: P-256 of its one role, kept in the
// key store. A key that another program left under our name with other properties is refused.
bool verifyKeyProperties(const platform::PersistedKey& key, ScrKeyRole role) {
  const KeyProperties p = key.properties();
  // Size and exportability are common to both roles; the switch then demands exactly one permitted
  // use, so a key that can both sign and agree is refused.
  if (p.lengthBits != 256 || p.exportable) return false;
  switch (role) {
    case ScrKeyRole::signing:
      return p.algorithm == KeyAlgorithm::ecdsaP256 && p.allowsSigning && !p.allowsAgreement;
    case ScrKeyRole::agreement:
      return p.algorithm == KeyAlgorithm::ecdhP256 && p.allowsAgreement && !p.allowsSigning;
  }
  return false;
}

}  // namespace

ScrKeyStore::ScrKeyStore(platform::KeyStorageProvider& provider, ScrCoreAccounts& core)
    : m_provider(provider), m_core(core) {}

std::string ScrKeyStore::keyName(std::string_view accountRef, ScrKeyRole role) {
  // An invalid ref gives an empty name, which openOrCreateKey treats as failure before the
  // provider sees it.
  if (!isAccountRef(accountRef)) return {};
  auto digest =
      sha256({reinterpret_cast<const std::uint8_t*>(accountRef.data()), accountRef.size()});
  if (!digest) return {};
  std::string name = role == ScrKeyRole::signing ? "qela_scr_a_v1_" : "qela_scr_b_v1_";
  appendHex(name, *digest);
  secureWipe(digest->data(), digest->size());
  return name;
}

bool ScrKeyStore::checkSigningMessage(std::span<const std::uint8_t> message,
                                      std::string_view purpose) {
  // p is the index of the zero byte. For "pair" it is 11 + 4 = 15, the length field fills bytes 16
  // to 19 and the body starts at 20.
  const std::size_t p = kDomainPrefix.size() + purpose.size();
  // The zero byte, four length bytes and at least one body byte make 6; this check also keeps the
  // fixed-index reads below inside the message.
  if (message.size() < p + 6) return false;
  const auto startsWith = [&](std::size_t at, std::string_view text) {
    return std::equal(text.begin(), text.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
  };
  if (!startsWith(0, kDomainPrefix) || !startsWith(kDomainPrefix.size(), purpose)) return false;
  // The zero byte ends the purpose, so a "pairing" frame fails for "pair": its byte 15 is 'i'.
  if (message[p] != 0x00) return false;
  const std::size_t length = (std::size_t{message[p + 1]} << 24) |
                             (std::size_t{message[p + 2]} << 16) |
                             (std::size_t{message[p + 3]} << 8) | std::size_t{message[p + 4]};
  if (length < 1 || length > kMaxDomainBody) return false;
  // Equality refuses both truncated frames and trailing bytes. A "pair" frame with body "{}" must
  // be 15 + 5 + 2 = 22 bytes. The length is already capped, so the sum cannot overflow.
  return message.size() == p + 5 + length;
}

// Opening alone is not enough: the opened store's properties must also qualify it to hold account
// keys.
bool ScrKeyStore::openPlatformProvider() {
  if (!m_provider.open().ok()) return false;
  return platform::countsAsPlatformProvider(m_provider.properties());
}

bool ScrKeyStore::tpmProviderHardware() {
  std::lock_guard lock(m_core.coreMutex());
  // Reported truthfully: a software key store may stand in, but it is never hardware.
  return openPlatformProvider() && m_provider.properties().hardware;
}

std::unique_ptr<platform::PersistedKey> ScrKeyStore::openOrCreateKey(std::string_view accountRef,
                                                                     ScrKeyRole role, bool create) {
  if (!openPlatformProvider()) return nullptr;
  const std::string name = keyName(accountRef, role);
  if (name.empty()) return nullptr;
  auto opened = m_provider.openKey(name);
  if (opened.ok()) {
    // A key with the wrong properties stays where it is, unused.
    if (!verifyKeyProperties(**opened, role)) return nullptr;
    return std::move(opened).value();
  }
  // Only a clear "not found" may lead to creation. On any other error the key may still exist, and
  // making a new one would change the account's identity.
  if (opened.error() != KeyStoreError::notFound || !create) return nullptr;
  auto created = m_provider.createKey(name, providerRole(role));
  if (!created.ok()) return nullptr;
  if (!verifyKeyProperties(**created, role)) {
    // The handle is released before the key is deleted by name.
    created->reset();
    // Only a key this call has just made is ever deleted.
    (void)m_provider.deleteKey(name);
    return nullptr;
  }
  return std::move(created).value();
}

bool ScrKeyStore::enterAccount(std::string_view accountRef, bool create) {
  std::lock_guard lock(m_core.coreMutex());
  // Checked before the current account is touched, so a malformed ref leaves the running session
  // alone.
  if (!isAccountRef(accountRef)) return false;
  const std::string current = m_core.activeAccount();
  // The local copy of the current ref stays valid while the core forgets its own. Re-entering the
  // same account clears nothing.
  if (!current.empty() && current != accountRef) m_core.clearAccountSession(current);
  // Both handles go at once: every later use reopens the keys by name.
  if (!openOrCreateKey(accountRef, ScrKeyRole::signing, create)) return false;
  // If this fails after a new signing key was made, that key stays stored and the next activation
  // opens it; the account does not become current.
  if (!openOrCreateKey(accountRef, ScrKeyRole::agreement, create)) return false;
  m_core.setActiveAccount(std::string(accountRef));
  return true;
}

bool ScrKeyStore::activateAccount(std::string_view accountRef) {
  return enterAccount(accountRef, true);
}

bool ScrKeyStore::resumeAccount(std::string_view accountRef) {
  return enterAccount(accountRef, false);
}

std::optional<std::vector<std::uint8_t>> ScrKeyStore::exportSpki(std::string_view accountRef,
                                                                 ScrKeyRole role) {
  std::lock_guard lock(m_core.coreMutex());
  const std::string current = m_core.activeAccount();
  // The lock taken above spans this check and the key's use, so another thread that honours the
  // mutex cannot switch accounts in between.
  if (current.empty() || current != accountRef) return std::nullopt;
  std::unique_ptr<platform::PersistedKey> key = openOrCreateKey(accountRef, role, false);
  if (!key) return std::nullopt;
  auto point = key->publicPoint();
  // The prefix describes a 65-byte uncompressed point, which starts with 0x04; any other form
  // would make a malformed structure.
  if (!point.ok() || (*point)[0] != 0x04) return std::nullopt;
  std::vector<std::uint8_t> spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  spki.insert(spki.end(), point->begin(), point->end());
  return spki;
}

std::optional<std::vector<std::uint8_t>> ScrKeyStore::signSpki(std::string_view accountRef) {
  return exportSpki(accountRef, ScrKeyRole::signing);
}

std::optional<std::vector<std::uint8_t>> ScrKeyStore::agreeSpki(std::string_view accountRef) {
  return exportSpki(accountRef, ScrKeyRole::agreement);
}

// Needs no current account, since the endorsement key belongs to the store and not to an account.
std::optional<platform::EndorsementKey> ScrKeyStore::endorsementKey() {
  std::lock_guard lock(m_core.coreMutex());
  if (!openPlatformProvider()) return std::nullopt;
  auto ek = m_provider.endorsementKey();
  if (!ek.ok()) return std::nullopt;
  constexpr std::size_t kMaxProperty = 65536;
  const auto inRange = [](const std::vector<std::uint8_t>& v) {
    return !v.empty() && v.size() <= kMaxProperty;
  };
  // An empty or oversized part voids the whole result, so callers never get a key without its
  // certificate.
  if (!inRange(ek->publicKey) || !inRange(ek->certificate)) return std::nullopt;
  return std::move(ek).value();
}

std::optional<DomainSignature> ScrKeyStore::signDomainMessage(
    std::string_view accountRef, std::span<const std::uint8_t> message) {
  std::lock_guard lock(m_core.coreMutex());
  const std::string current = m_core.activeAccount();
  // The account is checked once, before the prompt. If the hook clears the account while it waits,
  // the local key handle stays valid and this signature still completes; the next one is refused.
  if (current.empty() || current != accountRef || message.empty()) return std::nullopt;
  std::unique_ptr<platform::PersistedKey> key =
      openOrCreateKey(accountRef, ScrKeyRole::signing, false);
  if (!key) return std::nullopt;
  auto digest = sha256(message);
  if (!digest) return std::nullopt;
  // The signing hook (the consent prompt's stand-in) runs inside this call.
  auto signature = key->signDigest(*digest);
  secureWipe(digest->data(), digest->size());
  if (!signature.ok()) return std::nullopt;
  DomainSignature out = *signature;
  // For a valid (r, s), (r, n - s) also verifies; settling on the lower s gives one accepted form.
  // A failure here drops the signature.
  if (!platform::normaliseLowS(out)) return std::nullopt;
  return out;
}

std::optional<DomainSignature> ScrKeyStore::signPurpose(std::string_view accountRef,
                                                        std::span<const std::uint8_t> message,
                                                        std::string_view purpose) {
  // The frame check needs neither lock nor key, so a misframed message is refused before
  // signDomainMessage can raise a prompt.
  if (!checkSigningMessage(message, purpose)) return std::nullopt;
  return signDomainMessage(accountRef, message);
}

std::optional<DomainSignature> ScrKeyStore::signAction(std::string_view accountRef,
                                                       std::span<const std::uint8_t> message) {
  return signPurpose(accountRef, message, "action");
}

std::optional<DomainSignature> ScrKeyStore::signAuth(std::string_view accountRef,
                                                     std::span<const std::uint8_t> message) {
  return signPurpose(accountRef, message, "auth");
}

std::optional<DomainSignature> ScrKeyStore::signPair(std::string_view accountRef,
                                                     std::span<const std::uint8_t> message) {
  return signPurpose(accountRef, message, "pair");
}

std::optional<DomainSignature> ScrKeyStore::signAccessManifest(
    std::string_view accountRef, std::span<const std::uint8_t> message) {
  return signPurpose(accountRef, message, "access-manifest");
}

}  // namespace qela::host
