/*
 * Signs approval messages with an ML-DSA-65 key that is rebuilt from a seed in the protected
 * store. Loading tries the in-memory cache, then reads and decodes the base64 seed, derives the
 * pair and caches it; signing starts with that load. A missing seed gives nullptr or nullopt,
 * while an unreadable store or a malformed seed throws.
 */
#include "qela/app/crypto/pq_signing_key_store.h"

#include <stdexcept>

#include "primitives.h"
#include "qela/app/crypto/post_quantum.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/base64url.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// Wide enough that a wrong length reaches key generation and fails there with its own text.
constexpr std::size_t kMaxSeedBytes = 1024;

}  // namespace

std::string PqSigningKeyStore::pqSeedStorageKey(std::string_view scope) {
  return "pq_mldsa65_seed:" + toHex(detail::sha256({detail::asBytes(scope)}));
}

const pq::MlDsaKeyPair* PqSigningKeyStore::loadPqSigningKey(std::string_view scope) {
  if (auto it = m_cache.find(scope); it != m_cache.end()) return &it->second;
  auto stored = m_store.read(pqSeedStorageKey(scope));
  if (!stored.ok()) throw std::runtime_error("the protected store could not be read");
  std::optional<std::string> value = std::move(stored).value();
  if (!value) return nullptr;
  auto decoded = decodeBase64(*value, kMaxSeedBytes);
  // Wiped before the check below, so text that fails to decode is cleared too.
  secureWipe(value->data(), value->size());
  if (!decoded) throw FormatError("the signing seed is not base64");
  const SecretBytes seed(*decoded);
  secureWipe(*decoded);
  pq::MlDsaKeyPair pair = mlDsa65KeyGen(seed.span());
  // The pointer refers to the cache's own entry; the caller does not own it.
  return &m_cache.insert_or_assign(std::string(scope), std::move(pair)).first->second;
}

std::optional<std::string> PqSigningKeyStore::signApprovalPq(
    std::string_view scope, std::span<const std::uint8_t> message) {
  const pq::MlDsaKeyPair* pair = loadPqSigningKey(scope);
  if (pair == nullptr) return std::nullopt;
  const std::vector<std::uint8_t> signature =
      mlDsa65Sign(pair->secretKey.span(), message, detail::asBytes(pq::kMlDsaApprovalContext));
  return encodeBase64Url(signature);
}

}  // namespace qela::app
