#pragma once
// PqSigningKeyStore: this PC's ML-DSA-65 signing key per account scope, derived from a 32-byte
// seed that the protected store keeps under "pq_mldsa65_seed:" + hex SHA-256 of the scope text
// (standard base64 of the seed). It only reads the store: nothing in the app writes a seed, so
// without an entry it answers "no key" every time and reads again on the next call. A derived
// key pair stays cached for the life of the store (the life of the API client), also across
// sign-outs. Errors: a failing store read throws std::runtime_error, a value that is not base64
// FormatError, a seed of another length ArgumentError; nothing is cached then.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qela/pq/mldsa65.h"
#include "qela/protectedstore/protected_store.h"

namespace qela::app {

class PqSigningKeyStore {
 public:
  explicit PqSigningKeyStore(platform::ProtectedStore& store) : m_store(store) {}

  static std::string pqSeedStorageKey(std::string_view scope);

  // The scope's key pair, or none when the store holds no seed for it.
  const pq::MlDsaKeyPair* loadPqSigningKey(std::string_view scope);
  // Unpadded base64url of a hedged signature under "XLUH-KT-CAIGAGJK-m3" (4412 characters), or
  // none when there is no key.
  std::optional<std::string> signApprovalPq(std::string_view scope,
                                            std::span<const std::uint8_t> message);

 private:
  platform::ProtectedStore& m_store;
  std::map<std::string, pq::MlDsaKeyPair, std::less<>> m_cache;
};

}  // namespace qela::app
