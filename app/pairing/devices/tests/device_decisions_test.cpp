// The device decisions and device calls against the fake service: the decision text and its
// proofs as another party verifies them, the post-quantum proof cache, the checks before a
// request, and the devices page's dialogs and row values.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <ctime>

#include "devices_fixture.h"
#include "spoiled_text.h"
#include "qela/app/crypto/pq_signing_key_store.h"
#include "qela/app/devices/device_dialogs.h"
#include "qela/app/devices/device_service.h"
#include "qela/app/services/api_error.h"
#include "qela/app/ui/dialogs.h"
#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/ossl.h"
#include "qela/pq/mldsa65.h"

namespace qela::app {
namespace {

using testing::ScriptedReply;

// Copies the bytes, so the result stays valid when the argument is a temporary such as
// signer.publicKey().
std::vector<std::uint8_t> bytesOf(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()),
          reinterpret_cast<const std::uint8_t*>(b.constData()) + b.size()};
}

// Text that does not decode becomes an empty vector. A malformed proof therefore turns up as a
// failed verification in the caller, not as an exception or a crash here.
std::vector<std::uint8_t> fromUrl(const std::string& text) {
  auto decoded = decodeBase64Url(text, 8192);
  return decoded.value_or(std::vector<std::uint8_t>{});
}

// Ed25519 verification with the public key made from the stored seed by OpenSSL itself.
bool verifiesUnderStoredSeed(const std::string& seedBase64, const QString& text,
                             const std::string& proof) {
  // The key store keeps the seed as standard base64 text, while proofs travel as base64url, so the
  // two need different decoders.
  const QByteArray seed = QByteArray::fromBase64(QByteArray::fromStdString(seedBase64));
  ossl::PKey priv(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.constData()),
      static_cast<std::size_t>(seed.size())));
  unsigned char pub[32];
  std::size_t pubLength = sizeof pub;
  // The public key is derived here and not taken from the signer, so a signer whose public key did
  // not belong to its seed could not pass by agreeing with itself.
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), pub, &pubLength) != 1) return false;
  ossl::PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pubLength));
  const std::vector<std::uint8_t> signature = fromUrl(proof);
  const QByteArray message = text.toUtf8();
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so OpenSSL wants a null digest and the whole message in one
  // EVP_DigestVerify call; the update and final calls do not work with this key type.
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<std::size_t>(message.size())) == 1;
}

DeviceRecord device(const char* id, const QString& name, const char* platform, const char* status) {
  DeviceRecord d;
  d.deviceId = QString::fromLatin1(id);
  d.name = name;
  d.platform = QString::fromLatin1(platform);
  d.status = QString::fromLatin1(status);
  return d;
}

// Each test starts as user u1 on device dev1 with a restored session and decides about another
// device, usually dev7. The signer and the API client work on the fixture's state, so a test
// changes what they see by writing to store before the call.
class DeviceDecisionTest : public DevicesFixture {
 protected:
  // The session has to be stored before it is restored. A failed assertion here keeps the test
  // body from running, so no test goes on without an access token.
  void SetUp() override {
    DevicesFixture::SetUp();
    storeLegacySession();
    run(api->restoreSession());
    ASSERT_TRUE(api->accessToken().has_value());
  }
  // A decision first fetches the target for its challenge and then posts the answer. Both decision
  // paths are scripted, so a decision sent to the wrong one would still be answered and then be
  // found by the check on the other path.
  void scriptTarget(const std::string& reply) {
    service.script("GET", "/v1/devices/dev7", ScriptedReply::json(200, reply));
    service.script("POST", "/v1/devices/dev7/approve", ScriptedReply::json(200, "{}"));
    service.script("POST", "/v1/devices/dev7/reject", ScriptedReply::json(200, "{}"));
  }
  // Keeps the order of the request log, so index 0 is the first attempt and index 1 the repeat.
  std::vector<Json> decisionBodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : service.requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(Json::parse(r.body));
    }
    return out;
  }
  // Expected text comes from the same function the decision uses. TheDecisionTextHasItsFixedShape
  // pins that function to literals, which is what gives the comparisons elsewhere their worth.
  QString text(bool approve, const char* challenge) {
    return deviceDecisionText(approve, QStringLiteral("u1"), QStringLiteral("dev1"),
                              QStringLiteral("dev7"), QString::fromLatin1(challenge));
  }
  // A post-quantum signing key for the account, as the PC's key store finds it.
  std::vector<std::uint8_t> seedPqKey() {
    // Fixed bytes 1, 8, 15 up to 31 * 7 + 1 = 218, so no value wraps. The model test repeats this
    // formula to give the service the matching public key; change both together.
    std::vector<std::uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const QByteArray raw(reinterpret_cast<const char*>(seed.data()),
                         static_cast<qsizetype>(seed.size()));
    // The storage key is built from the account's scope, so this must run after the session is
    // restored. EXPECT is used because a gtest ASSERT cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(
        store
            .write(PqSigningKeyStore::pqSeedStorageKey(api->accountScopeKey().toStdString()),
                   raw.toBase64().toStdString())
            .ok());
    return pq::mlDsa65KeyGen(seed).value().publicKey;
  }
  // ML-DSA mixes a context string into what is signed. Verifying with the approval context also
  // proves that the signer used it: the same key and message under another context would fail.
  bool pqVerifies(const std::vector<std::uint8_t>& publicKey, const QString& message,
                  const std::string& proof) {
    const QByteArray m = message.toUtf8();
    const std::string_view ctx = pq::kMlDsaApprovalContext;
    return pq::mlDsa65Verify(
        publicKey, bytesOf(m), fromUrl(proof),
        std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()));
  }

  // Constructed before a test writes any seed. The vector test stores sign_seed afterwards and
  // expects it to be used, so the signer has to read the store when it signs, not when it is
  // built.
  DeviceSigner signer{store};
};

// Pins the order of the fields: decision, user, deciding device, target device, challenge. The
// verifier rebuilds the same string, so a moved field or another separator would make the proofs
// fail.
TEST_F(DeviceDecisionTest, TheDecisionTextHasItsFixedShape) {
  EXPECT_EQ(text(true, "ch-1"), QStringLiteral("QELA-DEVICE|1|APPROVE|u1|dev1|dev7|ch-1"));
  EXPECT_EQ(text(false, "ch-1"), QStringLiteral("QELA-DEVICE|1|REJECT|u1|dev1|dev7|ch-1"));
}

// Ed25519 signatures are deterministic, so a known seed and message give one exact signature to
// compare with. That catches an error which signing and verifying with the same code would hide.
TEST_F(DeviceDecisionTest, SignsLikeThePublishedEd25519Vector) {
  // RFC 8032, section 7.1, test 2: one message byte 0x72 ("r").
  const auto seed = fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_TRUE(seed.has_value());
  const QByteArray raw(reinterpret_cast<const char*>(seed->data()),
                       static_cast<qsizetype>(seed->size()));
  // Stored in the form the signer reads: the 32 raw bytes as padded standard base64, under
  // sign_seed.
  ASSERT_TRUE(store.write("sign_seed", raw.toBase64().toStdString()).ok());
  const auto expected = fromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(expected.has_value());
  const QString proof = signer.signWithDeviceKey(QStringLiteral("r"));
  EXPECT_EQ(proof.toStdString(), encodeBase64Url(*expected));
  // Unpadded base64url of a 64-byte signature: 63 bytes make 21 groups of 4 characters, the last
  // byte adds 2, so 84 + 2 = 86.
  EXPECT_EQ(proof.size(), 86);
  EXPECT_EQ(toHex(bytesOf(signer.publicKey())),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
}

// Decides twice on an unchanged challenge. The Ed25519 proof has no randomness in it, so a retry
// must send exactly the same body.
TEST_F(DeviceDecisionTest, AnApprovalPostsAProofThatVerifiesAndRepeatsForTheSameChallenge) {
  scriptTarget(R"({"status":"PENDING","registration_challenge":"ch-1"})");
  run(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));
  run(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));

  const auto seed = store.read("sign_seed").value();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(*seed)).size(), 32);
  const auto bodies = decisionBodies("/v1/devices/dev7/approve");
  ASSERT_EQ(bodies.size(), 2u);
  const std::string proof = bodies[0].at("proof").get<std::string>();
  // Compares the whole object, so an extra field such as pq_proof would fail here too.
  EXPECT_EQ(bodies[0], (Json{{"device_id", "dev1"}, {"challenge", "ch-1"}, {"proof", proof}}));
  EXPECT_TRUE(verifiesUnderStoredSeed(*seed, text(true, "ch-1"), proof));
  // The counterpart of the line above: the decision word is part of the signed text, so an
  // approval's proof cannot serve as a rejection.
  EXPECT_FALSE(verifiesUnderStoredSeed(*seed, text(false, "ch-1"), proof));
  // No post-quantum key: no pq_proof, and nothing cached.
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(api->pqProofCache().size(), 0u);
}

// The reply carries no status, which shows that a challenge alone is enough for a decision. The
// proof is checked against the REJECT text, and the approve path must stay untouched.
TEST_F(DeviceDecisionTest, ARejectionSignsTheRejectText) {
  scriptTarget(R"({"registration_challenge":"ch-2"})");
  run(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), false));
  const auto bodies = decisionBodies("/v1/devices/dev7/reject");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(verifiesUnderStoredSeed(*store.read("sign_seed").value(), text(false, "ch-2"),
                                      bodies[0].at("proof").get<std::string>()));
  EXPECT_TRUE(decisionBodies("/v1/devices/dev7/approve").empty());
}

// Two attempts on one challenge share their Ed25519 proof but not their post-quantum one, because
// the ML-DSA signing is randomised. Both variants have to verify, so a cached proof is not simply
// sent again.
TEST_F(DeviceDecisionTest, WithAPqKeyEachAttemptSendsAFreshProofThatVerifies) {
  const auto publicKey = seedPqKey();
  scriptTarget(R"({"registration_challenge":"ch-1"})");
  run(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));
  run(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));
  const auto bodies = decisionBodies("/v1/devices/dev7/approve");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].at("proof"), bodies[1].at("proof"));
  const std::string pq1 = bodies[0].at("pq_proof").get<std::string>();
  const std::string pq2 = bodies[1].at("pq_proof").get<std::string>();
  EXPECT_NE(pq1, pq2);
  EXPECT_TRUE(pqVerifies(publicKey, text(true, "ch-1"), pq1));
  EXPECT_TRUE(pqVerifies(publicKey, text(true, "ch-1"), pq2));
  // A proof for ch-1 must fail for ch-2; otherwise the successful checks above would say nothing
  // about the challenge being signed.
  EXPECT_FALSE(pqVerifies(publicKey, text(true, "ch-2"), pq2));
  // The cache is looked up by the Ed25519 proof, which is the same both times, so the second
  // attempt replaces the entry instead of adding one.
  EXPECT_EQ(api->pqProofCache().size(), 1u);
}

// Nine challenges give nine different Ed25519 proofs and so nine cache keys. With room for eight,
// storing ch-8 pushes out ch-0, and ch-1 to ch-8 remain.
TEST_F(DeviceDecisionTest, AfterNineDecisionsTheCacheHoldsTheLastEight) {
  seedPqKey();
  std::vector<QString> proofs;
  for (int i = 0; i < 9; ++i) {
    const QString challenge = QStringLiteral("ch-%1").arg(i);
    // Signs without sending anything. The returned text is the Ed25519 proof, which doubles as the
    // key for the cache lookups below.
    proofs.push_back(signDeviceDecision(*api, signer, text(true, challenge.toLatin1().data())));
  }
  EXPECT_EQ(api->pqProofCache().size(), 8u);
  EXPECT_FALSE(api->pqProofCache().find(proofs[0]).has_value());
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(api->pqProofCache().find(proofs[i]).has_value()) << i;
}

// A key that is present but unreadable differs from a missing one. Without a key the decision goes
// out with the Ed25519 proof alone; here it must stop, or the account's post-quantum proof would
// silently be left out.
TEST_F(DeviceDecisionTest, AnUnreadablePqKeyStopsTheDecision) {
  ASSERT_TRUE(store
                  .write(PqSigningKeyStore::pqSeedStorageKey(api->accountScopeKey().toStdString()),
                         "not base64!")
                  .ok());
  scriptTarget(R"({"registration_challenge":"ch-1"})");
  const auto error =
      apiErrorOf(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("DEVICE_STORAGE_ERROR"));
  EXPECT_EQ(
      error->message(),
      QStringLiteral("양자내성 서명 키를 읽지 못했습니다. 앱을 다시 실행한 뒤 시도해 주세요."));
  // The service was ready to answer, so an empty list means that signing failed before the post
  // was made.
  EXPECT_TRUE(decisionBodies("/v1/devices/dev7/approve").empty());
}

// An absent, an empty and a null challenge are treated alike: there is nothing to sign. The error
// asks the user to refresh the list, since the request was probably decided elsewhere.
TEST_F(DeviceDecisionTest, AMissingChallengeIsDeviceNotPending) {
  for (const char* reply : {R"({"status":"ACTIVE"})", R"({"registration_challenge":""})",
                            R"({"registration_challenge":null})"}) {
    SCOPED_TRACE(reply);
    scriptTarget(reply);
    const auto error =
        apiErrorOf(decideDeviceRegistration(*api, signer, QStringLiteral("dev7"), true));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), QStringLiteral("DEVICE_NOT_PENDING"));
    EXPECT_EQ(error->message(),
              QStringLiteral("이미 처리된 기기 요청입니다. 목록을 새로고침해 주세요."));
  }
  // Stands after the loop, so it covers the three replies together.
  EXPECT_TRUE(decisionBodies("/v1/devices/dev7/approve").empty());
}

// Device ids become part of a URL path. A traversal, a space, an empty id and one of 101
// characters must each be refused before a request is built, in the approval, rename and revoke
// calls alike.
TEST_F(DeviceDecisionTest, IdsOfAnotherFormNeverReachAPath) {
  const QString bad[] = {QStringLiteral("../auth/logout"), QStringLiteral("dev 7"), QString(),
                         QString(101, QLatin1Char('a'))};
  for (const QString& id : bad) {
    SCOPED_TRACE(id.toStdString());
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three lambdas have three different types and the braced list could not be iterated.
    for (auto* task :
         {+[](ApiClient&a, DeviceSigner&s, QString i) {
            return decideDeviceRegistration(a, s, std::move(i), true);
          },
          +[](ApiClient&a, DeviceSigner&, QString i) {
            return renameDevice(a, std::move(i), QStringLiteral("x"));
          },
          +[](ApiClient&a, DeviceSigner&, QString i) { return revokeDevice(a, std::move(i)); }}) {
      const auto error = apiErrorOf(task(*api, signer, id));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code(), QStringLiteral("INVALID_RESPONSE"));
    }
  }
  // The log also covers SetUp, so this holds only as long as restoring the session makes no
  // request of its own.
  EXPECT_TRUE(service.requests().empty());
}

// Starts from the valid id dev7 and uses altered forms of it, which a check that looks at just
// part of the text could let through. The decision is a rejection this time, so both decision
// paths are covered between this test and the one before.
TEST_F(DeviceDecisionTest, IdsWithMoreThanTheirFormNeverReachAPath) {
  for (const SpoiledText& spoiled : spoiledForms("dev7")) {
    // Names the altered form in a failure message, since some differences may not show in printed
    // text.
    SCOPED_TRACE(spoiled.how);
    const QString id = QString::fromStdString(spoiled.text);
    for (auto* task :
         {+[](ApiClient&a, DeviceSigner&s, QString i) {
            return decideDeviceRegistration(a, s, std::move(i), false);
          },
          +[](ApiClient&a, DeviceSigner&, QString i) {
            return renameDevice(a, std::move(i), QStringLiteral("x"));
          },
          +[](ApiClient&a, DeviceSigner&, QString i) { return revokeDevice(a, std::move(i)); }}) {
      const auto error = apiErrorOf(task(*api, signer, id));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code(), QStringLiteral("INVALID_RESPONSE"));
    }
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceDecisionTest, RenameAndRevokeSendTheirCalls) {
  service.script("PATCH", "/v1/devices/dev7", ScriptedReply::json(200, "{}"));
  service.script("DELETE", "/v1/devices/dev7", ScriptedReply::json(200, "{}"));
  run(renameDevice(*api, QStringLiteral("dev7"), QStringLiteral("사무실 PC")));
  run(revokeDevice(*api, QStringLiteral("dev7")));
  const auto log = service.requests();
  // Exactly one request per call: neither function fetches the device first, unlike a decision.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(Json::parse(log[0].body), (Json{{"name", "사무실 PC"}}));
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].path, "/v1/devices/dev7");
}

// --- Against the service's state: the decisions as the service verifies them -----------------

class DeviceDecisionModelTest : public DeviceDecisionTest {
 protected:
  // The base SetUp comes first because the signer and the session must exist. This PC is then made
  // known with the signer's real public key, so the model can verify proofs. The challenge is
  // copied now because the service drops it once the request is decided.
  void SetUp() override {
    DeviceDecisionTest::SetUp();
    useModel();
    model->addDevice(modelDevice("dev1", "사무실 PC", "windows", "ACTIVE"));
    model->setDeviceSigningKeys("dev1", bytesOf(signer.publicKey()));
    target = model->requestDeviceRegistration("새 폰", "IOS");
    challenge = model->device(target)->registrationChallenge;
  }
  QString targetId() const { return QString::fromStdString(target); }
  // Dereferences the lookup without a check, so the target must still be in the model. That holds
  // after a rejection too: the record stays with status REJECTED.
  std::string status() const { return model->device(target)->status; }

  std::string target;
  std::string challenge;
};

// Follows one approval from the signed request to the device list, then tries again to show that a
// decided request cannot be decided twice.
TEST_F(DeviceDecisionModelTest, TheServiceAcceptsTheSignedApprovalOnceAndTheDeviceJoins) {
  ASSERT_FALSE(challenge.empty());
  run(decideDeviceRegistration(*api, signer, targetId(), true));
  EXPECT_EQ(status(), "ACTIVE");
  const auto decisions = model->deviceDecisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].targetId, target);
  EXPECT_TRUE(decisions[0].approve);
  EXPECT_EQ(decisions[0].deciderId, "dev1");
  EXPECT_EQ(decisions[0].challenge, challenge);
  // No post-quantum key was stored or registered, so the approval rests on the Ed25519 proof
  // alone.
  EXPECT_FALSE(decisions[0].pqVerified);
  const Json listed = run(api->fetchDevices());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].at("status"), "ACTIVE");

  // Decided: the service holds no challenge any more, and nothing is posted again.
  const auto again = apiErrorOf(decideDeviceRegistration(*api, signer, targetId(), true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code(), QStringLiteral("DEVICE_NOT_PENDING"));
  // The second attempt ends after fetching the device, so the count stays at one.
  EXPECT_EQ(decisionBodies("/v1/devices/" + target + "/approve").size(), 1u);
}

TEST_F(DeviceDecisionModelTest, ARejectionTakesTheRequestOffTheList) {
  run(decideDeviceRegistration(*api, signer, targetId(), false));
  EXPECT_EQ(status(), "REJECTED");
  ASSERT_EQ(model->deviceDecisions().size(), 1u);
  EXPECT_FALSE(model->deviceDecisions()[0].approve);
  const Json listed = run(api->fetchDevices());
  // The model keeps the rejected record, but the list endpoint leaves it out, so this PC is the
  // single entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("device_id"), "dev1");
}

TEST_F(DeviceDecisionModelTest, AProofUnderAnotherKeyIsRefusedAndTheRequestStaysPending) {
  // The service holds another key for this PC than the one its seed makes.
  const auto other = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The replacement is a well-formed key, the public half of the published vector used above. The
  // refusal therefore comes from the signature check and not from the form of the key.
  model->setDeviceSigningKeys("dev1", *other);
  const auto error = apiErrorOf(decideDeviceRegistration(*api, signer, targetId(), true));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("PROOF_INVALID"));
  // A refused proof must not use up the request: it stays pending and no decision is recorded, so
  // the right device can still answer it.
  EXPECT_EQ(status(), "PENDING");
  EXPECT_TRUE(model->deviceDecisions().empty());
}

TEST_F(DeviceDecisionModelTest, WithTheAccountsPqKeyTheServiceVerifiesBothProofs) {
  std::vector<std::uint8_t> seed(32);
  // Has to match the formula in seedPqKey, whose seed is stored further down; otherwise the second
  // attempt would fail as well.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  model->setDeviceSigningKeys("dev1", bytesOf(signer.publicKey()),
                              pq::mlDsa65KeyGen(seed).value().publicKey);
  // The service expects the post-quantum proof; the PC without its key sends none.
  auto error = apiErrorOf(decideDeviceRegistration(*api, signer, targetId(), true));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), QStringLiteral("PQ_PROOF_INVALID"));
  EXPECT_EQ(status(), "PENDING");

  // Stored only after the first attempt was refused. The request is still pending, so the same
  // target can be approved now that both proofs can be made.
  seedPqKey();
  run(decideDeviceRegistration(*api, signer, targetId(), true));
  EXPECT_EQ(status(), "ACTIVE");
  ASSERT_EQ(model->deviceDecisions().size(), 1u);
  EXPECT_TRUE(model->deviceDecisions()[0].pqVerified);
}

// Of the five records p1 alone is an active phone: p2 is pending, pc is a computer, the platform
// comparison is case-sensitive so lowercase android is no phone, and the last one is revoked.
TEST(DeviceRecordTest, OnlyActivePhonesCount) {
  const auto devices = deviceRecords(Json::parse(R"([
    {"device_id":"p1","name":"폰","platform":"ANDROID","status":"ACTIVE","last_seen_at":1},
    {"device_id":"p2","platform":"IOS","status":"PENDING"},
    {"device_id":"pc","platform":"windows","status":"ACTIVE"},
    {"device_id":"p3","platform":"android","status":"ACTIVE"},
    {"device_id":7,"name":3,"platform":"IOS","status":"REVOKED","last_seen_at":"x"}])"));
  ASSERT_EQ(devices.size(), 5);
  EXPECT_EQ(activePhoneCount(devices), 1);
  EXPECT_TRUE(devices[1].isPending());
  EXPECT_FALSE(devices[3].isPhone());
  // Fields of the wrong JSON type become empty values and the record itself is kept, so one odd
  // entry does not lose the list.
  EXPECT_EQ(devices[4].deviceId, QString());
  EXPECT_EQ(devices[4].name, QString());
  EXPECT_FALSE(devices[4].lastSeenAt.has_value());
  EXPECT_EQ(devices[0].lastSeenAt, std::optional<double>(1.0));
  // Changing the status of p2 alone raises the count from 1 to 2, which shows that IOS counts as a
  // phone and that the status was what held it back.
  auto two = devices;
  two[1].status = QStringLiteral("ACTIVE");
  EXPECT_EQ(activePhoneCount(two), 2);
}

// The zone is set to Seoul, nine hours ahead of UTC, so the results do not depend on the machine.
// 1741305900 is 00:05 UTC and shows as 09:05. Seconds are cut, not rounded: 59.999 seconds later
// is still 09:05. A missing time and one beyond the calendar's range both give an empty text.
TEST(FormatLastSeenTest, LocalDateAndTimeToTheMinute) {
  const QByteArray previous = qgetenv("TZ");
  qputenv("TZ", "Asia/Seoul");
  tzset();
  const std::vector<std::pair<std::optional<double>, QString>> table = {
      {1741305900.0, QStringLiteral("2025.03.07 09:05")},
      {1741305959.999, QStringLiteral("2025.03.07 09:05")},
      {1741305960.0, QStringLiteral("2025.03.07 09:06")},
      {0.0, QStringLiteral("1970.01.01 09:00")},
      {std::nullopt, QString()},
      {1e300, QString()},
  };
  for (const auto& [seconds, shown] : table) {
    // EXPECT and not ASSERT, so a failing row still reaches the code below that restores the
    // process-wide time zone.
    EXPECT_EQ(formatLastSeen(seconds), shown) << seconds.value_or(-1);
  }
  // qgetenv returns a null array for an unset variable and an empty one for an empty value.
  // Keeping them apart restores the exact state for later tests in this process.
  if (previous.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", previous);
  }
  tzset();
}

// Dialogs open on a navigator, which gets a plain widget as its first route and is shown, so that
// the dialog's widgets can take focus and key presses.
class DeviceDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navigator.resize(800, 600);
    navigator.setFirstRoute(new QWidget);
    navigator.show();
  }
  // Null when no dialog is open or the topmost one is not a DialogCard; the tests check this
  // before going on.
  ui::DialogCard* top() { return dynamic_cast<ui::DialogCard*>(navigator.topDialog()); }
  ui::Navigator navigator;
};

TEST_F(DeviceDialogTest, TheRenameFieldTakesSixtyFourCharactersAndEnterSaves) {
  auto pending = start(showRenameDeviceDialog(navigator, QStringLiteral("내 폰")));
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(top()->title(), QStringLiteral("기기 이름 변경"));
  auto* field = top()->findChild<QLineEdit*>(QStringLiteral("nameField"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), QStringLiteral("내 폰"));
  EXPECT_EQ(field->placeholderText(), QStringLiteral("예: 사무실 PC, 내 휴대폰"));
  // A widget has focus only while its window is active, and activation is asynchronous on some
  // platforms, hence the wait before typing.
  navigator.activateWindow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }, 2000));
  field->clear();
  // Types one character more than the limit: of the 65 the field keeps 64, and that is what Enter
  // returns.
  QTest::keyClicks(field, QString(65, QLatin1Char('a')));
  EXPECT_EQ(field->text(), QString(64, QLatin1Char('a')));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(finish(pending));
  EXPECT_EQ(pending->value, std::optional<QString>(QString(64, QLatin1Char('a'))));

  pending = start(showRenameDeviceDialog(navigator, QString()));
  auto* cancel = top()->findChild<QPushButton*>(QStringLiteral("textButton"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  ASSERT_TRUE(finish(pending));
  // Two optionals are nested here. The outer one says that the dialog finished, the inner one is
  // empty because it was cancelled. Comparing with a plain nullopt would mean that it had not
  // finished at all.
  EXPECT_EQ(pending->value, std::optional<std::optional<QString>>(std::optional<QString>()));
}

TEST_F(DeviceDialogTest, RevokingThisPcWarnsInTheDialog) {
  const DeviceRecord pc = device("dev1", QStringLiteral("사무실 PC"), "windows", "ACTIVE");
  auto pending = start(showRevokeDeviceDialog(navigator, pc, true));
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(top()->title(), QStringLiteral("이 기기를 해지할까요?"));
  // A missing label reads as an empty text, so the comparison fails with a message instead of
  // dereferencing null.
  auto label = [&](const char* name) {
    auto* l = top()->findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QString();
  };
  EXPECT_EQ(label("deviceName"), QStringLiteral("사무실 PC"));
  EXPECT_EQ(label("consequence"), QStringLiteral("해지하면 이 PC에서 보호파일을 열 수 없습니다."));
  EXPECT_EQ(label("thisDeviceWarning"),
            QStringLiteral("지금 쓰고 계신 기기입니다. 해지하면 다시 로그인해야 합니다."));
  top()->findChild<QPushButton*>(QStringLiteral("filledButton"))->click();
  ASSERT_TRUE(finish(pending));
  EXPECT_EQ(pending->value, std::optional<bool>(true));
}

// The text is the device name, a blank line and the consequence. Approval wording depends on the
// platform, as a phone can also approve other devices; the rejection advises a new password in
// case the sign-in was not the user's own.
TEST(DeviceDecisionDialogTextTest, NamesTheDeviceAndWhatTheDecisionDoes) {
  const DeviceRecord phone = device("p1", QStringLiteral("갤럭시"), "ANDROID", "PENDING");
  const DeviceRecord pc = device("pc", QStringLiteral("노트북"), "windows", "PENDING");
  EXPECT_EQ(deviceDecisionDialogText(phone, true),
            QStringLiteral("갤럭시\n\n이 휴대폰에서 보호파일을 열고 다른 기기의 요청을 승인할 수 "
                           "있습니다."));
  EXPECT_EQ(deviceDecisionDialogText(pc, true),
            QStringLiteral("노트북\n\n이 PC에서 보호파일을 열 수 있게 됩니다."));
  EXPECT_EQ(deviceDecisionDialogText(pc, false),
            QStringLiteral("노트북\n\n내가 로그인한 기기가 아니라면 거절하고 로그인 화면에서 "
                           "비밀번호를 다시 설정하세요."));
}

}  // namespace
}  // namespace qela::app
