// The ML-DSA-65 signing-key store over the protected store: how often it reads, what it caches
// and what its signatures verify under.

#include "qela/app/crypto/pq_signing_key_store.h"

#include <gtest/gtest.h>

#include "memory_protected_store.h"
#include "qela/app/crypto/post_quantum.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/base64url.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::bytesOf;

// Counts the reads of the store underneath.
class CountingStore final : public platform::ProtectedStore {
 public:
  Result<std::optional<std::string>, platform::ProtectedStoreError> read(
      std::string_view key) override {
    // Counted before the call is passed on, so a read that fails counts too.
    ++reads;
    return inner.read(key);
  }
  Status<platform::ProtectedStoreError> write(std::string_view key,
                                              std::string_view value) override {
    return inner.write(key, value);
  }
  Status<platform::ProtectedStoreError> remove(std::string_view key) override {
    return inner.remove(key);
  }
  // Public so that tests can plant entries and switch on failures underneath without touching the
  // count.
  platform::MemoryProtectedStore inner;
  int reads = 0;
};

const std::string kScope = R"(["https://service.test","user-1"])";

// The length is a parameter so that a test can plant a seed of a wrong size. The fixed fill 0x21
// lets a test derive the expected key pair itself. ASSERT_TRUE needs a void function, and on
// failure it leaves this helper, not the calling test.
void storeSeed(CountingStore& store, const std::string& scope, std::size_t length) {
  const std::vector<std::uint8_t> seed(length, 0x21);
  ASSERT_TRUE(
      store.inner.write(PqSigningKeyStore::pqSeedStorageKey(scope), encodeBase64(seed)).ok());
}

TEST(PqSigningKeyStore, EntryKeyIsTheHexDigestOfTheScope) {
  const std::string key = PqSigningKeyStore::pqSeedStorageKey(kScope);
  // The prefix "pq_mldsa65_seed:" has 16 characters, and a 32-byte digest in hex has 64.
  ASSERT_EQ(key.size(), 16u + 64u);
  EXPECT_TRUE(key.starts_with("pq_mldsa65_seed:"));
  EXPECT_TRUE(isLowerHex(std::string_view(key).substr(16), 64));
  EXPECT_NE(key, PqSigningKeyStore::pqSeedStorageKey(R"(["https://other.test","user-1"])"));
}

TEST(PqSigningKeyStore, WithoutAnEntryThereIsNoKeyAndEachCallReadsAgain) {
  CountingStore store;
  PqSigningKeyStore keys(store);
  EXPECT_EQ(keys.loadPqSigningKey(kScope), nullptr);
  EXPECT_EQ(keys.signApprovalPq(kScope, bytesOf("decision")), std::nullopt);
  EXPECT_EQ(keys.signApprovalPq(kScope, bytesOf("decision")), std::nullopt);
  // One read for each of the three calls: absence is not remembered, so a seed stored later is
  // found by the same object.
  EXPECT_EQ(store.reads, 3);
}

TEST(PqSigningKeyStore, ASeedIsReadOnceAndItsSignaturesVerify) {
  CountingStore store;
  storeSeed(store, kScope, 32);
  PqSigningKeyStore keys(store);
  const std::string decision = "기기 승인|dev-7|APPROVE";
  const auto first = keys.signApprovalPq(kScope, bytesOf(decision));
  const auto second = keys.signApprovalPq(kScope, bytesOf(decision));
  // The first signature loads the seed, the second uses the key already held.
  EXPECT_EQ(store.reads, 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // hedged
  // The same 32 bytes that storeSeed() wrote, so the signatures are checked against a key derived
  // without the store.
  const pq::MlDsaKeyPair expected = mlDsa65KeyGen(std::vector<std::uint8_t>(32, 0x21));
  for (const auto& signature : {*first, *second}) {
    ASSERT_EQ(signature.size(), 4412u);
    EXPECT_EQ(signature.find('='), std::string::npos);
    // The limit of 4096 covers the 3309 decoded bytes, not the 4412 characters.
    const auto bytes = decodeBase64Url(signature, 4096).value();
    EXPECT_TRUE(mlDsa65Verify(expected.publicKey, bytesOf(decision), bytes,
                              bytesOf(pq::kMlDsaApprovalContext)));
    EXPECT_FALSE(mlDsa65Verify(expected.publicKey, bytesOf(decision), bytes,
                               bytesOf(pq::kMlDsaUpdateContext)));
  }
  // Another account has its own entry, and none here.
  EXPECT_EQ(keys.loadPqSigningKey(R"(["https://service.test","user-2"])"), nullptr);
}

TEST(PqSigningKeyStore, ABadEntryFailsAndCachesNothing) {
  CountingStore store;
  storeSeed(store, kScope, 31);
  PqSigningKeyStore keys(store);
  try {
    (void)keys.signApprovalPq(kScope, bytesOf("x"));
    ADD_FAILURE() << "a 31-byte seed gave a key";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "ML-DSA-65 seed must be 32 bytes");
  }
  EXPECT_THROW((void)keys.loadPqSigningKey(kScope), ArgumentError);
  // Both failed calls went to the store, so the first left nothing behind that the second could
  // have used.
  EXPECT_EQ(store.reads, 2);

  ASSERT_TRUE(store.inner.write(PqSigningKeyStore::pqSeedStorageKey(kScope), "not base64").ok());
  EXPECT_THROW((void)keys.loadPqSigningKey(kScope), FormatError);
  // A failing store must throw and not return nullptr, which means that the account has no key.
  store.inner.failReads();
  EXPECT_THROW((void)keys.loadPqSigningKey(kScope), std::runtime_error);
  store.inner.stopFailing();
  storeSeed(store, kScope, 32);
  // The same object recovers once the entry is good, which shows that none of the four failures
  // before it was kept.
  EXPECT_NE(keys.loadPqSigningKey(kScope), nullptr);
}

}  // namespace
}  // namespace qela::app
