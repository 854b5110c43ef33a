// The host's key store on both platform key stores: the TPM one on a private swtpm, the
// software one under a test user-protection key.

#include "qela/host/keys/scr_key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/core/scr_core.h"
#include "qela/host/hashing/sha256.h"
#include "qela/host/json/json_value.h"
#include "qela/keystore/ecdsa_signature.h"
#include "qela/keystore/platform_provider.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/keystore/tpm_key_storage_provider.h"
#include "qela/ossl.h"
#include "qela/userprotect/user_protect.h"
#include "swtpm_fixture.h"

namespace qela::host {
namespace {

using platform::testing::Swtpm;
using platform::testing::TempDir;

// Both refs are valid, 64 allowed characters each, and differ, so they lead to different key
// names.
const std::string kAccount = std::string(64, 'a');
const std::string kOtherAccount = std::string(64, 'b');

// Takes the declared length apart from the body so that tests can make frames that lie. With
// "pair", "{}" and 3 it gives 22 bytes whose length field claims a body that would need 23.
std::vector<std::uint8_t> frame(std::string_view purpose, std::string_view body,
                                std::size_t declaredLength) {
  std::string head = "QELA/SCR/1/" + std::string(purpose);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.push_back(0x00);
  // Writes the most significant byte first; the cast keeps the low 8 bits of each shift, so 65536
  // becomes 00 01 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(declaredLength >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The honest form, declaring the body's real size.
std::vector<std::uint8_t> frame(std::string_view purpose, std::string_view body) {
  return frame(purpose, body, body.size());
}

// ECDSA verification by OpenSSL, from the exported SubjectPublicKeyInfo, of r || s over
// SHA-256 of the message.
bool opensslVerifies(const std::vector<std::uint8_t>& spki, std::span<const std::uint8_t> message,
                     const DomainSignature& sig) {
  const unsigned char* p = spki.data();
  ossl::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  // d2i_PUBKEY moves p past what it parsed, so p must end exactly at the end of the export;
  // trailing bytes count as a failure.
  if (!key || p != spki.data() + spki.size()) return false;
  ossl::EcdsaSig ecdsa(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers, so they are freed with the signature object
  // and must not be freed here.
  ECDSA_SIG_set0(ecdsa.get(), BN_bin2bn(sig.data(), 32, nullptr),
                 BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies the DER form and not raw r || s, so the pair is encoded first. With der null
  // the call allocates the buffer, which OPENSSL_free releases below.
  const int derLen = i2d_ECDSA_SIG(ecdsa.get(), &der);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify hashes the message itself, so it gets the whole frame and not a digest. That
  // makes it an independent check on the hashing in signDomainMessage.
  const bool ok = derLen > 0 &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Gives upper-case digits, matching the expected prefix text in the restart test; the key names
// use lower case.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(ScrKeyStoreNames, KeyNamesFollowTheAccountRef) {
  // SHA-256("abc"), FIPS 180-2, appendix B.1.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(ScrKeyStore::keyName("abc", ScrKeyRole::signing), "qela_scr_a_v1_" + abc);
  EXPECT_EQ(ScrKeyStore::keyName("abc", ScrKeyRole::agreement), "qela_scr_b_v1_" + abc);
  struct Case {
    std::string ref;
    bool named;
  };
  // The cases sit on both sides of the 100-character limit and of the allowed alphabet. The last
  // ref is built with an explicit length of 3, because a plain literal would stop at the NUL and
  // leave the valid ref "a".
  const Case cases[] = {{std::string(100, 'x'), true},
                        {"A-z_09", true},
                        {std::string(101, 'x'), false},
                        {"", false},
                        {"a.b", false},
                        {"a/b", false},
                        {std::string("a\0b", 3), false}};
  for (const Case& c : cases) {
    const std::string name = ScrKeyStore::keyName(c.ref, ScrKeyRole::signing);
    // A name is the 14-character prefix plus 64 hex digits, 78 in all. A failure prints the ref's
    // length, as the ref itself may be long or hold a NUL.
    EXPECT_EQ(name.size(), c.named ? 78u : 0u) << c.ref.size();
  }
}

TEST(ScrKeyStoreFrames, OnlyWellFormedFramesOfThePurposeAreSigned) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    bool accepted;
  };
  std::vector<std::uint8_t> noZero = frame("pair", "{}");
  // Index 15 is the separator: 11 characters of "QELA/SCR/1/" and 4 of "pair" come before it.
  noZero[15] = 0x01;
  // The two bodies straddle the limit: 65536 is the largest length accepted, 65537 the first
  // refused although its frame is otherwise consistent.
  const std::string big(65536, 'x');
  const std::string tooBig(65537, 'x');
  // Each refused case breaks one rule against the purpose "pair". The two wrong declarations carry
  // a 2-byte body, so the message has 22 bytes where 21 or 23 would be needed. The last is shorter
  // than the smallest frame and must be refused before any fixed index is read.
  const Case cases[] = {
      {"pair frame", frame("pair", "{}"), true},
      {"largest body", frame("pair", big), true},
      {"auth frame for pair", frame("auth", "{}"), false},
      {"purpose that only starts with pair", frame("pairing", "{}"), false},
      {"missing zero byte", noZero, false},
      {"empty body", frame("pair", ""), false},
      {"length field 65537", frame("pair", tooBig), false},
      {"declared one short", frame("pair", "{}", 1), false},
      {"declared one long", frame("pair", "{}", 3), false},
      {"prefix only", std::vector<std::uint8_t>{'Q', 'E', 'L', 'A'}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrKeyStore::checkSigningMessage(c.message, "pair"), c.accepted) << c.what;
  }
}

// Stands in for the core with a real recursive mutex, so re-entry from a signing hook behaves as
// it would under that lock type. It records each cleared account, which lets tests tell a clear
// from a mere change of the current account.
class FakeCore final : public ScrCoreAccounts {
 public:
  std::recursive_mutex& coreMutex() override { return m_mutex; }
  std::string activeAccount() const override { return m_active; }
  void setActiveAccount(std::string accountRef) override { m_active = std::move(accountRef); }
  void clearAccountSession(std::string_view accountRef) override {
    cleared.emplace_back(accountRef);
    // Clearing an account that is not current is recorded but leaves the current one in place.
    if (m_active == accountRef) m_active.clear();
  }
  std::vector<std::string> cleared;

 private:
  std::recursive_mutex m_mutex;
  std::string m_active;
};

struct ProviderKind {
  const char* name;
  bool tpm;
  // Lets GoogleTest print the parameter by name in its output.
  friend std::ostream& operator<<(std::ostream& out, const ProviderKind& k) {
    return out << k.name;
  }
};

// The software key store holds the account keys only in builds that allow it.
std::vector<ProviderKind> usableProviders() {
  // The TPM kind is in the list in each build, so the suite is never empty.
  std::vector<ProviderKind> kinds = {{"Tpm", true}};
  if (platform::softwareKeysAllowed()) kinds.push_back({"Software", false});
  return kinds;
}

// Runs each test against one kind of provider, with a temporary folder and, for the TPM kind, an
// swtpm of its own.
class ScrKeyStoreTest : public ::testing::TestWithParam<ProviderKind> {
 protected:
  void SetUp() override {
    if (GetParam().tpm) {
      m_tpm = Swtpm::start();
      // A fatal failure in SetUp keeps the test body from running, so start() and the tests may
      // use m_tpm without a null check.
      ASSERT_NE(m_tpm, nullptr) << "swtpm did not start";
    }
    start();
  }

  // A fresh provider, core and key store on the same keys, as after a restart of the program.
  void start(platform::SigningHook hook = {}) {
    // The key store holds references to the provider and the core, so it must go before either is
    // replaced.
    m_store.reset();
    m_provider.reset();
    // The new core has no current account, so a test must activate or resume again after calling
    // start().
    m_core = std::make_unique<FakeCore>();
    // The key folder, the swtpm and the protection object all stay the same, which is why keys
    // made before a restart can be opened after it.
    if (GetParam().tpm) {
      m_provider = std::make_unique<platform::TpmKeyStorageProvider>(
          platform::TpmKeyStorageProvider::Config{keyFolder(), m_tpm->tcti(), std::move(hook)});
    } else {
      m_provider = std::make_unique<platform::SoftwareKeyStorageProvider>(
          platform::SoftwareKeyStorageProvider::Config{keyFolder(), std::move(hook)}, m_protect);
    }
    m_store = std::make_unique<ScrKeyStore>(*m_provider, *m_core);
  }

  std::filesystem::path keyFolder() const { return m_dir.path() / "keys"; }

  // Declaration order matters: m_protect takes its path from m_dir, and members are destroyed in
  // reverse, so the key store goes before the provider and core it refers to and the folder goes
  // last.
  TempDir m_dir;
  platform::UserProtect m_protect{m_dir.path() / "user-protect.key"};
  std::unique_ptr<Swtpm> m_tpm;
  std::unique_ptr<FakeCore> m_core;
  std::unique_ptr<platform::KeyStorageProvider> m_provider;
  std::unique_ptr<ScrKeyStore> m_store;
};

TEST_P(ScrKeyStoreTest, ActivatedAccountReopensTheSameKeysAfterARestart) {
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  EXPECT_EQ(m_core->activeAccount(), kAccount);
  auto sign = m_store->signSpki(kAccount);
  auto agree = m_store->agreeSpki(kAccount);
  ASSERT_TRUE(sign && agree);
  ASSERT_EQ(sign->size(), kSpkiSize);
  // The first 27 bytes are the 26-byte fixed prefix and the 0x04 that opens an uncompressed point.
  EXPECT_EQ(hex(std::span(*sign).first(27)),
            "3059301306072A8648CE3D020106082A8648CE3D03010703420004");
  EXPECT_NE(*sign, *agree);

  start();
  // Resuming cannot create keys, so equal exports below prove that the stored keys were opened
  // again and not replaced.
  ASSERT_TRUE(m_store->resumeAccount(kAccount));
  EXPECT_EQ(m_store->signSpki(kAccount), sign);
  EXPECT_EQ(m_store->agreeSpki(kAccount), agree);
}

TEST_P(ScrKeyStoreTest, ResumeNeverCreatesKeys) {
  // The signing key is not found and creation is off, so enterAccount stops before it tries the
  // agreement key or sets the account.
  EXPECT_FALSE(m_store->resumeAccount(kAccount));
  EXPECT_TRUE(m_core->activeAccount().empty());
  EXPECT_FALSE(
      std::filesystem::exists(keyFolder() / ScrKeyStore::keyName(kAccount, ScrKeyRole::signing)));
  EXPECT_FALSE(
      std::filesystem::exists(keyFolder() / ScrKeyStore::keyName(kAccount, ScrKeyRole::agreement)));
}

TEST_P(ScrKeyStoreTest, AnAccountThatIsNotCurrentNeverExportsOrSigns) {
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  auto mine = m_store->signSpki(kAccount);
  ASSERT_TRUE(m_store->activateAccount(kOtherAccount));
  // Just one entry: the first activation found no current account and had nothing to clear.
  EXPECT_EQ(m_core->cleared, std::vector<std::string>{kAccount});
  auto theirs = m_store->signSpki(kOtherAccount);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(*mine, *theirs);
  // The first account's keys still exist in the store; it is the comparison with the current
  // account that refuses them.
  EXPECT_FALSE(m_store->signSpki(kAccount));
  EXPECT_FALSE(m_store->agreeSpki(kAccount));
  EXPECT_FALSE(m_store->signPair(kAccount, frame("pair", "{}")));
  auto sig = m_store->signPair(kOtherAccount, frame("pair", "{}"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(opensslVerifies(*theirs, frame("pair", "{}"), *sig));
  // The signature must fail under the first account's key, which shows that the accounts do not
  // share one.
  EXPECT_FALSE(opensslVerifies(*mine, frame("pair", "{}"), *sig));
}

TEST_P(ScrKeyStoreTest, InvalidAccountRefChangesNothing) {
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  // The dot is outside the allowed alphabet and the next ref is one character too long. Both are
  // refused before enterAccount reaches its clearing step, so the current account survives.
  EXPECT_FALSE(m_store->activateAccount("not.an.account"));
  EXPECT_FALSE(m_store->resumeAccount(std::string(101, 'a')));
  EXPECT_EQ(m_core->activeAccount(), kAccount);
  EXPECT_TRUE(m_core->cleared.empty());
}

TEST_P(ScrKeyStoreTest, EachPurposeSignsVerifiableLowSSignatures) {
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  auto spki = m_store->signSpki(kAccount);
  ASSERT_TRUE(spki);
  using Signer = std::optional<DomainSignature> (ScrKeyStore::*)(std::string_view,
                                                                 std::span<const std::uint8_t>);
  struct Case {
    const char* purpose;
    Signer signer;
  };
  const Case cases[] = {{"action", &ScrKeyStore::signAction},
                        {"auth", &ScrKeyStore::signAuth},
                        {"pair", &ScrKeyStore::signPair},
                        {"access-manifest", &ScrKeyStore::signAccessManifest}};
  for (const Case& c : cases) {
    // About half of raw ECDSA signatures have a high s, so one sample could pass by luck. Over 4
    // purposes and 6 messages, 24 unnormalised signatures would all be low only about once in 16
    // million runs.
    for (int i = 0; i < 6; ++i) {
      const auto message = frame(c.purpose, "{\"n\":" + std::to_string(i) + "}");
      // std::unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
      auto sig = (m_store.get()->*c.signer)(kAccount, message);
      ASSERT_TRUE(sig) << c.purpose;
      DomainSignature copy = *sig;
      // Normalising a signature that is already low must succeed and change nothing, so an equal
      // copy proves the low form.
      EXPECT_TRUE(platform::normaliseLowS(copy) && copy == *sig) << c.purpose;
      EXPECT_TRUE(opensslVerifies(*spki, message, *sig)) << c.purpose;
    }
  }
}

TEST_P(ScrKeyStoreTest, MisframedMessageNeverReachesTheKeyStore) {
  int prompts = 0;
  // The hook counts how often a signature gets as far as the prompt, and approves each one.
  start([&] {
    ++prompts;
    return true;
  });
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  EXPECT_FALSE(m_store->signAuth(kAccount, frame("pair", "{}")));
  EXPECT_FALSE(m_store->signPair(kAccount, frame("pair", "{}", 3)));
  // This entry point does not go through signPurpose; the empty message is stopped by
  // signDomainMessage's own check.
  EXPECT_FALSE(m_store->signDomainMessage(kAccount, {}));
  // Zero also shows that activating the account, which creates two keys, raises no prompt.
  EXPECT_EQ(prompts, 0);
  EXPECT_TRUE(m_store->signPair(kAccount, frame("pair", "{}")));
  EXPECT_EQ(prompts, 1);
}

TEST_P(ScrKeyStoreTest, DeclinedSignatureGivesNothing) {
  // A hook that returns false makes signDigest fail, which must come out as no signature.
  start([] { return false; });
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  EXPECT_FALSE(m_store->signPair(kAccount, frame("pair", "{}")));
}

TEST_P(ScrKeyStoreTest, SigningHookMayReenterTheCoreWhileTheMutexIsHeld) {
  // A cancel arriving during the prompt reaches the core on the same thread; the recursive
  // core mutex must let it through.
  start([this] {
    // Clears the account in the middle of the signature, after signDomainMessage has compared it
    // with the current one.
    m_core->clearAccountSession(kAccount);
    // tpmProviderHardware locks the core's mutex again on the thread that already holds it, and
    // reopens the provider during its own signing call. The hook approves only if the answer is
    // right, so a wrong flag would show as a missing signature.
    return m_store->tpmProviderHardware() == GetParam().tpm;
  });
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  // The signature under way still completes, because its key handle is local and the account was
  // checked before the prompt.
  EXPECT_TRUE(m_store->signPair(kAccount, frame("pair", "{}")));
  EXPECT_TRUE(m_core->activeAccount().empty());
  EXPECT_FALSE(m_store->signPair(kAccount, frame("pair", "{}")));
}

TEST_P(ScrKeyStoreTest, KeyWithOtherPropertiesIsRefusedAndLeftInPlace) {
  // The key is planted directly through the provider, so the test must open it itself; the key
  // store would otherwise do so on first use.
  ASSERT_TRUE(m_provider->open().ok());
  const std::string name = ScrKeyStore::keyName(kAccount, ScrKeyRole::signing);
  // An agreement key stored under the signing key's name: found on opening, but of the wrong
  // algorithm and use.
  ASSERT_TRUE(m_provider->createKey(name, platform::KeyRole::agreement).ok());
  // Activation may create keys, yet it must not replace this one, since the name is taken and the
  // open did not report "not found".
  EXPECT_FALSE(m_store->activateAccount(kAccount));
  EXPECT_FALSE(m_store->resumeAccount(kAccount));
  EXPECT_TRUE(m_core->activeAccount().empty());
  auto still = m_provider->openKey(name);
  ASSERT_TRUE(still.ok()) << "a refused key is never deleted";
  // The algorithm shows that the planted key itself is still there and not a signing key made in
  // its place.
  EXPECT_EQ((*still)->properties().algorithm, platform::KeyAlgorithm::ecdhP256);
}

TEST_P(ScrKeyStoreTest, HardwareFlagIsTruthfulForEachKeyStore) {
  EXPECT_EQ(m_store->tpmProviderHardware(), GetParam().tpm);
}

// Runs outside the parameterised suite, which leaves the software kind out where it is not
// allowed; here the expected results follow the build's flag, so both builds are covered.
TEST(ScrKeyStoreSoftware, SoftwareKeysHoldAccountsOnlyWhereTheBuildAllowsThem) {
  TempDir dir;
  platform::UserProtect protect(dir.path() / "user-protect.key");
  platform::SoftwareKeyStorageProvider provider({dir.path() / "keys", {}}, protect);
  FakeCore core;
  ScrKeyStore store(provider, core);
  EXPECT_FALSE(store.tpmProviderHardware());
  EXPECT_EQ(store.activateAccount(kAccount), platform::softwareKeysAllowed());
  EXPECT_EQ(core.activeAccount().empty(), !platform::softwareKeysAllowed());
}

TEST_P(ScrKeyStoreTest, CryptoCoreAcceptsBothExportedKeys) {
  ScrCore core{std::filesystem::path(QELA_BIN_DIR)};
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  for (auto spki : {m_store->signSpki(kAccount), m_store->agreeSpki(kAccount)}) {
    ASSERT_TRUE(spki);
    // The base64url alphabet has no quotes or backslashes, so the text can be joined into the JSON
    // without escaping.
    auto result = core.callJson(R"({"op":"spki","spki":")" + encodeBase64Url(*spki) + R"("})");
    ASSERT_TRUE(result) << "the core refused the exported SubjectPublicKeyInfo";
    auto json = parseJson(*result);
    ASSERT_TRUE(json);
    // The key hash is SHA-256 of the DER, and the point is the one after the fixed prefix.
    auto digest = sha256(*spki);
    ASSERT_TRUE(digest);
    EXPECT_EQ(json->stringMember("key_hash"), toHex(*digest));
    // Skipping the 26 prefix bytes leaves the 65-byte point, including its leading 0x04.
    EXPECT_EQ(json->stringMember("sec1"), encodeBase64Url(std::span(*spki).subspan(26)));
  }
}

// The capabilities channel answered through the key store, as the main window wires it.
class KeyStoreChannelHost final : public ChannelHost {
 public:
  // Keeps only a reference, so the key store must outlive the host; the other overrides return
  // fixed values because the test reads just the hardware flag.
  explicit KeyStoreChannelHost(ScrKeyStore& store) : m_store(store) {}
  bool tpmProviderHardware() override { return m_store.tpmProviderHardware(); }
  bool corePresent() override { return false; }
  void cancelOperations() override {}
  PairingOperations* pairing() override { return nullptr; }

 private:
  ScrKeyStore& m_store;
};

TEST_P(ScrKeyStoreTest, CapabilitiesChannelReportsTheHardwareFlagTruthfully) {
  KeyStoreChannelHost host(*m_store);
  auto reply = handleCapabilitiesCall(host, "capabilities", channels::ChannelValue());
  ASSERT_TRUE(reply.isSuccess());
  const channels::ChannelValue* flag = reply.value().find("tpmProviderHardware");
  // Both pointers are checked before use, so a missing flag or one that is not a boolean fails the
  // test and is not dereferenced.
  ASSERT_NE(flag, nullptr);
  ASSERT_NE(flag->asBool(), nullptr);
  EXPECT_EQ(*flag->asBool(), GetParam().tpm);
}

// No account is activated, as the call needs none; neither store, as set up here, offers both an
// endorsement key and a certificate.
TEST_P(ScrKeyStoreTest, NoEndorsementKeyGivesNothing) { EXPECT_FALSE(m_store->endorsementKey()); }

// The same signature with s replaced by n - s: valid ECDSA, but not the low-S form.
DomainSignature highS(const DomainSignature& sig) {
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::Bn s(BN_bin2bn(sig.data() + 32, 32, nullptr));
  ossl::Bn flipped(BN_new());
  // n is the group's order. The twin keeps r and verifies under plain ECDSA, so only a low-S rule
  // can tell the two apart.
  BN_sub(flipped.get(), EC_GROUP_get0_order(group.get()), s.get());
  DomainSignature out = sig;
  // Pads to 32 bytes with leading zeros; a shorter value written without padding would shift s
  // within the fixed layout.
  BN_bn2binpad(flipped.get(), out.data() + 32, 32);
  return out;
}

// Passes all three values as base64url, which needs no JSON escaping. The tests read a refused
// signature as a failed result, not as a JSON answer.
CoreResult<std::string> coreVerify(ScrCore& core, std::span<const std::uint8_t> spki,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) {
  return core.callJson(R"({"op":"verify","spki":")" + encodeBase64Url(spki) + R"(","message":")" +
                       encodeBase64Url(message) + R"(","signature":")" +
                       encodeBase64Url(signature) + R"("})");
}

TEST_P(ScrKeyStoreTest, CryptoCoreVerifiesTheSignatureOverItsOwnFrame) {
  // The real library, built beside the tests.
  ScrCore core{std::filesystem::path(QELA_BIN_DIR)};
  // The members are given as b, then a, while the frame expected below has them sorted. This shows
  // that the core writes its own canonical body and does not echo the input.
  auto result = core.callJson(R"({"op":"domain","tag":"pair","value":{"b":[1,2],"a":"x"}})");
  ASSERT_TRUE(result) << "libqela_scr.so must be built beside the tests";
  auto json = parseJson(*result);
  ASSERT_TRUE(json);
  auto message = decodeBase64Url(json->stringMember("bytes"), 65616);
  ASSERT_TRUE(message);
  // Ties the test's frame builder to the core's: both must give the same bytes, or the other frame
  // tests would prove little about real messages.
  EXPECT_EQ(*message, frame("pair", R"({"a":"x","b":[1,2]})"));
  ASSERT_TRUE(m_store->activateAccount(kAccount));
  auto spki = m_store->signSpki(kAccount);
  auto sig = m_store->signPair(kAccount, *message);
  ASSERT_TRUE(spki && sig);
  EXPECT_TRUE(opensslVerifies(*spki, *message, *sig));
  // The core parses the exported SubjectPublicKeyInfo and accepts the signature.
  auto verified = coreVerify(core, *spki, *message, *sig);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, R"({"ok":true})");
  // It refuses the high-S twin that a signer without normalisation might have sent.
  EXPECT_FALSE(coreVerify(core, *spki, *message, highS(*sig)));
  std::vector<std::uint8_t> altered = *message;
  // Flips the lowest bit of the closing brace. The frame keeps its length, but its digest changes,
  // so the signature no longer matches.
  altered.back() ^= 1;
  EXPECT_FALSE(coreVerify(core, *spki, altered, *sig));
}

// The suffix becomes part of each test's name, so the names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Providers, ScrKeyStoreTest, ::testing::ValuesIn(usableProviders()),
                         [](const ::testing::TestParamInfo<ProviderKind>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace qela::host
