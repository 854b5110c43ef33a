// The post-quantum proofs of device decisions that the API client signs and keeps.

#include <gtest/gtest.h>

#include "api_client_fixture.h"
#include "qela/app/crypto/post_quantum.h"
#include "qela/base64.h"
#include "qela/base64url.h"

namespace qela::app {
namespace {

// Checks that pqSignCached signs a decision with the stored seed and keeps the proof in the
// client's cache under the classical proof passed with it. The fixture tests that need a seed
// write it first through storeSeed, under a storage key derived from the same scope() they sign
// with. The last test drives a PqProofCache alone to pin its eviction order.
class PqProofTest : public ApiClientFixture {
 protected:
  QString scope() const { return QStringLiteral(R"(["https://service.test","u1"])"); }

  void storeSeed(std::size_t length) {
    const std::vector<std::uint8_t> seed(length, 0x33);
    // A failed ASSERT returns from this helper only, so the calling test would still run on.
    ASSERT_TRUE(
        m_store
            .write(PqSigningKeyStore::pqSeedStorageKey(scope().toStdString()), encodeBase64(seed))
            .ok());
  }
};

TEST_F(PqProofTest, WithoutASeedNothingIsSignedOrCached) {
  EXPECT_EQ(m_client->pqSignCached(scope(), QStringLiteral("decision"), QStringLiteral("c1")),
            std::nullopt);
  EXPECT_EQ(m_client->pqProofCache().size(), 0u);
}

TEST_F(PqProofTest, ASignatureIsKeptUnderItsClassicalProofAndVerifies) {
  storeSeed(32);
  const QString decision = QStringLiteral("기기 승인|dev-9|APPROVE");
  const auto proof = m_client->pqSignCached(scope(), decision, QStringLiteral("classical-1"));
  ASSERT_TRUE(proof);
  EXPECT_EQ(m_client->pqProofCache().find(QStringLiteral("classical-1")), proof);
  // Key generation is deterministic, so the bytes storeSeed(32) wrote give the matching public
  // key; change both together.
  const auto pair = mlDsa65KeyGen(std::vector<std::uint8_t>(32, 0x33));
  const QByteArray message = decision.toUtf8();
  const auto signature = decodeBase64Url(proof->toStdString(), 4096).value();
  // Verification needs the same UTF-8 bytes and the same context string that went into signing.
  EXPECT_TRUE(mlDsa65Verify(
      pair.publicKey,
      std::span(reinterpret_cast<const std::uint8_t*>(message.constData()),
                static_cast<std::size_t>(message.size())),
      signature,
      std::span(reinterpret_cast<const std::uint8_t*>(pq::kMlDsaApprovalContext.data()),
                pq::kMlDsaApprovalContext.size())));
}

TEST_F(PqProofTest, AnUnreadableSeedIsADeviceStorageError) {
  // One byte short of the 32 that sign above; the write itself succeeds, so the error surfaces
  // only on signing.
  storeSeed(31);
  try {
    (void)m_client->pqSignCached(scope(), QStringLiteral("d"), QStringLiteral("c"));
    ADD_FAILURE() << "a 31-byte seed signed";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), QStringLiteral("DEVICE_STORAGE_ERROR"));
    EXPECT_EQ(e.message(), QStringLiteral("양자내성 서명 키를 읽지 못했습니다. 앱을 다시 실행한 뒤 "
                                          "시도해 주세요."));
  }
  EXPECT_EQ(m_client->pqProofCache().size(), 0u);
}

TEST(PqProofCache, KeepsTheNewestEightAndMovesAKnownKeyToTheNewestPlace) {
  PqProofCache cache;
  for (int i = 1; i <= 8; ++i) cache.put(QString::number(i), QStringLiteral("p%1").arg(i));
  // Replaces the value without growing the cache: the order becomes 2 to 8, then 1.
  cache.put(QStringLiteral("1"), QStringLiteral("p1b"));  // now the newest
  cache.put(QStringLiteral("9"), QStringLiteral("p9"));   // evicts "2", the oldest
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(cache.find(QStringLiteral("2")), std::nullopt);
  EXPECT_EQ(cache.find(QStringLiteral("1")), QStringLiteral("p1b"));
  EXPECT_EQ(cache.find(QStringLiteral("9")), QStringLiteral("p9"));
  // Before this put the order is 3 to 8, 1, 9.
  cache.put(QStringLiteral("10"), QStringLiteral("p10"));  // evicts "3"
  EXPECT_EQ(cache.find(QStringLiteral("3")), std::nullopt);
  EXPECT_EQ(cache.find(QStringLiteral("1")), QStringLiteral("p1b"));
}

}  // namespace
}  // namespace qela::app
