// The protocol engine's frame against the real crypto core and the software key store.

#include "qela/host/engine/scr_protocol_engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/host/hashing/sha256.h"
#include "qela/keystore/platform_provider.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/ossl.h"
#include "scr_state_test_kit.h"

namespace qela::host {

// Each method except generation takes the engine's mutex itself, so a test must not already hold
// it when calling in. The wrapped engine methods therefore run with the lock held.
struct ScrProtocolEngineInspector {
  // Sets account and pin bytes under one lock and checks neither. Whether the pair really counts
  // as a binding is decided later, when the engine is asked for its status.
  static void bind(ScrProtocolEngine& e, const std::string& account, const Bytes& pin) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    e.m_boundAccount = account;
    e.m_boundPinBytes = pin;
  }
  static bool bound(ScrProtocolEngine& e) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return !e.m_boundAccount.empty();
  }
  // Read through load() without the mutex, unlike the other members here.
  static std::uint64_t generation(const ScrProtocolEngine& e) { return e.m_generation.load(); }
  static std::optional<PinnedPairing> loadPinnedPairing(ScrProtocolEngine& e,
                                                        const std::string& account,
                                                        bool requireCurrent) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return e.loadPinnedPairing(account, requireCurrent);
  }
  // Overwrites the caller's generation with the engine's current one, so a confirmation starts out
  // current and a later cancel, which raises the generation, leaves it stale.
  static void issueConfirmation(ScrProtocolEngine& e, ConfirmationState c) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    c.generation = e.m_generation.load();
    e.m_confirmation = std::move(c);
  }
  static bool hasConfirmation(ScrProtocolEngine& e) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return e.m_confirmation.has_value();
  }
  static std::optional<std::string> takeConfirmationNonce(ScrProtocolEngine& e,
                                                          const FrozenCeremony& frozen,
                                                          bool given) {
    std::lock_guard<std::mutex> guard(e.m_engineMutex);
    return e.takeConfirmationNonce(frozen, given);
  }
};

namespace {

using namespace testkit;
using Inspect = ScrProtocolEngineInspector;

// Has the form of a 32-byte value in lowercase hex: 64 digits.
const std::string kAccount(64, 'a');

// Makes a fresh key on every call and gives only its public half as DER; the private half is gone
// on return, so nothing can be signed with it.
Bytes newP256Spki() {
  ossl::PKey key(EVP_EC_gen("P-256"));
  unsigned char* der = nullptr;
  // With a null pointer going in, OpenSSL allocates the buffer itself, which is why it must be
  // released with OPENSSL_free once the bytes are copied.
  const int n = i2d_PUBKEY(key.get(), &der);
  // A negative result is taken as length zero and gives empty bytes instead of a range that ends
  // before it begins.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// A failed hash gives all zero bytes, so callers can assign the result without unwrapping it.
Bytes32 digest(const Bytes& b) { return sha256(b).value_or(Bytes32{}); }

// "QELA/SCR/1/" tag 0x00, big-endian length, value: written here, apart from the core.
Bytes frame(std::string_view tag, std::string_view canonical) {
  // The value goes in exactly as given, so the caller must pass text that is already canonical,
  // with sorted members and no spaces.
  const std::string head = "QELA/SCR/1/" + std::string(tag);
  Bytes out(head.begin(), head.end());
  out.push_back(0);
  // Most significant byte first. A canonical text of 19 bytes gives 00 00 00 13 in hex; the cast
  // keeps the low eight bits of each shift.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(canonical.size() >> shift));
  }
  out.insert(out.end(), canonical.begin(), canonical.end());
  return out;
}

// The kind must be set together with the field that belongs to it; the same holds for the two
// helpers below.
JsonValue str(std::string s) {
  JsonValue v;
  v.kind = JsonKind::String;
  v.stringValue = std::move(s);
  return v;
}
JsonValue num(std::uint64_t n) {
  JsonValue v;
  v.kind = JsonKind::Int;
  v.intValue = n;
  return v;
}
JsonValue flag(bool b) {
  JsonValue v;
  v.kind = JsonKind::Bool;
  v.boolValue = b;
  return v;
}

// Already canonical, members sorted and without spaces. goodInputs hashes this text as it stands
// and also parses it into the pin, so the two agree only while it keeps that form.
const char kPolicy[] = R"({"guardians":["g1"],"threshold":1})";

// Inputs of one binding; a case changes them before the engine is asked.
struct Inputs {
  std::string trustRoots;
  // Kept as a value tree so that a case can change one member; it becomes bytes only in arrange.
  JsonValue pin;
  PairingRecord record;
  // The lock kept beside the stored record, separate from the pin's own "locked" member.
  bool recordLocked = false;
  std::optional<Bytes> boundPin;  // when not the stored pin
  bool frozenCeremony = false;
  bool replaceKeys = false;
};

class ScrProtocolEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The skip returns from SetUp at once, so nothing below is built and the test body does not
    // run.
    if (!platform::softwareKeysAllowed()) GTEST_SKIP() << "needs QELA_ALLOW_SOFTWARE_KEYS";
    m_keysFolder = m_home.settings.dataFolder / "keys";
    m_provider = std::make_unique<platform::SoftwareKeyStorageProvider>(
        platform::SoftwareKeyStorageProvider::Config{m_keysFolder, {}}, m_protect);
    m_keys = std::make_unique<ScrKeyStore>(*m_provider, m_core);
    // The account has to be active before its two public keys are read below.
    ASSERT_TRUE(m_keys->activateAccount(kAccount));
    m_pcSign = m_keys->signSpki(kAccount).value_or(Bytes{});
    m_pcAgree = m_keys->agreeSpki(kAccount).value_or(Bytes{});
    m_store = m_home.open();
    // The phone and the trust roots are represented by public keys alone; only the PC's keys live
    // in the key store.
    for (auto* spki : {&m_phoneSign, &m_phoneAgree, &m_root1, &m_root2, &m_root3, &m_root4}) {
      *spki = newP256Spki();
    }
  }

  // The witness and integrity keys come from the caller so that a case can put one key under both
  // roles. The other roles use the fixture's own roots.
  std::string rootsText(const std::string& witness, const std::string& integrity,
                        std::uint64_t version = 1, std::size_t enrollmentKeys = 1) const {
    std::string enrollment;
    for (std::size_t i = 0; i < enrollmentKeys; ++i) {
      if (i) enrollment += ",";
      // Counting from 100 keeps the names equally long, so e100 to e116 are distinct and in text
      // order. The first entry is the fixture's root and the rest are fresh, so no key repeats.
      enrollment += "\"e" + std::to_string(100 + i) + "\":\"" +
                    encodeBase64Url(i == 0 ? m_root1 : newP256Spki()) + "\"";
    }
    // One filler of the right form serves all four profile hashes.
    const std::string hex(64, 'c');
    return R"({"version":)" + std::to_string(version) + R"(,"roots":{"ENROLLMENT":{)" + enrollment +
           R"(},"ATTESTATION":{"a1":")" + encodeBase64Url(m_root2) + R"("},"WITNESS":{"w1":")" +
           witness + R"("},"INTEGRITY":{"i1":")" + integrity +
           R"("}},"attestation_profiles":{"WINDOWS":{"SIGN":")" + hex + R"(","AGREE":")" + hex +
           R"("},"ANDROID":{"SIGN":")" + hex + R"(","AGREE":")" + hex + R"("}}})";
  }

  // The record and the pin state the same facts twice, the record mostly as hashes and the pin as
  // the values themselves. A change to one side here needs the matching change on the other, or
  // the case meant to bind will fail.
  Inputs goodInputs() const {
    Inputs in;
    in.trustRoots = rootsText(encodeBase64Url(m_root3), encodeBase64Url(m_root4));
    in.record = sampleRecord(kAccount, 0x10);
    // These override the sample's values and must equal "epoch" and "audit_seq" in the pin below.
    in.record.epoch = 1;
    in.record.auditSeq = 7;
    // Hashes are taken over the raw DER bytes, while the pin carries the same DER as base64url
    // text.
    in.record.pcSignKeyHash = digest(m_pcSign);
    in.record.pcAgreeKeyHash = digest(m_pcAgree);
    in.record.phoneSignKeyHash = digest(m_phoneSign);
    in.record.phoneAgreeKeyHash = digest(m_phoneAgree);
    // The policy is hashed inside its domain frame, not as bare JSON.
    in.record.recoveryPolicyHash = digest(frame("recovery-policy", kPolicy));
    JsonValue& pin = in.pin;
    pin.kind = JsonKind::Object;
    pin.objectValue["user_id"] = str("user-1");
    pin.objectValue["account_ref"] = str(kAccount);
    pin.objectValue["cert_hash"] = str(toHex(in.record.certHash));
    pin.objectValue["epoch"] = num(1);
    pin.objectValue["lockdown_epoch"] = num(0);
    pin.objectValue["locked"] = flag(false);
    pin.objectValue["audit_seq"] = num(7);
    pin.objectValue["audit_hash"] = str(toHex(in.record.auditHash));
    pin.objectValue["recovery_policy"] = *parseJson(kPolicy);
    pin.objectValue["pc_device_id"] = str("pc-1");
    pin.objectValue["phone_device_id"] = str("phone-1");
    pin.objectValue["pc_sign_spki"] = str(encodeBase64Url(m_pcSign));
    pin.objectValue["pc_agree_spki"] = str(encodeBase64Url(m_pcAgree));
    pin.objectValue["phone_sign_spki"] = str(encodeBase64Url(m_phoneSign));
    pin.objectValue["phone_agree_spki"] = str(encodeBase64Url(m_phoneAgree));
    return in;
  }

  // Stores the pairing, binds the engine to it and gives the engine.
  std::unique_ptr<ScrProtocolEngine> arrange(Inputs in) {
    // Serialized only now, after the case has made its changes, so the stored pin and the default
    // bound pin are the same bytes.
    in.record.pinJson = stringToBytes(serializeJson(in.pin));
    ScrState state;
    state.pairings.emplace(kAccount, StoredPairing{in.record, 0, in.recordLocked, {}});
    if (in.frozenCeremony) state.frozenCeremony = sampleFrozen("other", false);
    EXPECT_TRUE(ScrStateStoreInspector::seed(*m_store, state).ok());
    // Must come after goodInputs has taken the old keys into record and pin; otherwise the pairing
    // would name the new keys and still match.
    if (in.replaceKeys) {
      // The key store keeps its folder open; the keys in it go, and new ones are made.
      for (const auto& key : std::filesystem::directory_iterator(m_keysFolder)) {
        std::filesystem::remove(key.path());
      }
      EXPECT_TRUE(m_keys->activateAccount(kAccount));
    }
    // The engine works on the fixture's store, core, key store and clock, so it must be destroyed
    // before them. The tests hold it in a local variable, which ensures that.
    auto engine =
        std::make_unique<ScrProtocolEngine>(*m_store, m_core, *m_keys, m_home.clock, in.trustRoots);
    // Without an explicit bound pin, the engine is bound to the very bytes that were stored.
    Inspect::bind(*engine, kAccount, in.boundPin.value_or(in.record.pinJson));
    return engine;
  }

  // Declaration order matters: members are destroyed in reverse, so the key store goes before the
  // provider and core it uses, and the provider before the protection it was given.
  StateHome m_home;
  platform::UserProtect m_protect{m_home.settings.protectKeyFile};
  ScrCore m_core{std::filesystem::path(QELA_BIN_DIR)};
  std::filesystem::path m_keysFolder;
  std::unique_ptr<platform::SoftwareKeyStorageProvider> m_provider;
  std::unique_ptr<ScrKeyStore> m_keys;
  std::unique_ptr<ScrStateStore> m_store;
  Bytes m_pcSign, m_pcAgree, m_phoneSign, m_phoneAgree, m_root1, m_root2, m_root3, m_root4;
};

TEST_F(ScrProtocolEngineTest, ABindingCountsOnlyWhileThePairingMatchesPinRootsAndKeys) {
  struct Case {
    const char* what;
    // Receives the fixture as well, so that a case can build trust roots from its keys.
    std::function<void(ScrProtocolEngineTest&, Inputs&)> change;
    bool bound;
  };
  const Case cases[] = {
      {"everything in order", [](ScrProtocolEngineTest&, Inputs&) {}, true},
      {"no trust roots", [](ScrProtocolEngineTest&, Inputs& in) { in.trustRoots.clear(); }, false},
      {"one root key under WITNESS and INTEGRITY",
       [](ScrProtocolEngineTest& t, Inputs& in) {
         in.trustRoots = t.rootsText(encodeBase64Url(t.m_root3), encodeBase64Url(t.m_root3));
       },
       false},
      {"17 keys under one role",
       [](ScrProtocolEngineTest& t, Inputs& in) {
         // Together with the next case this fixes the limit: 17 keys are refused and 16 accepted.
         in.trustRoots = t.rootsText(encodeBase64Url(t.m_root3), encodeBase64Url(t.m_root4), 1, 17);
       },
       false},
      {"16 keys under one role",
       [](ScrProtocolEngineTest& t, Inputs& in) {
         in.trustRoots = t.rootsText(encodeBase64Url(t.m_root3), encodeBase64Url(t.m_root4), 1, 16);
       },
       true},
      {"trust roots of version 2",
       [](ScrProtocolEngineTest& t, Inputs& in) {
         in.trustRoots = t.rootsText(encodeBase64Url(t.m_root3), encodeBase64Url(t.m_root4), 2);
       },
       false},
      {"a pin that says locked",
       [](ScrProtocolEngineTest&, Inputs& in) { in.pin.objectValue["locked"] = flag(true); },
       false},
      {"a pin with one member more",
       [](ScrProtocolEngineTest&, Inputs& in) { in.pin.objectValue["extra"] = num(1); }, false},
      {"a pin with one member less",
       [](ScrProtocolEngineTest&, Inputs& in) { in.pin.objectValue.erase("phone_device_id"); },
       false},
      {"a locked record", [](ScrProtocolEngineTest&, Inputs& in) { in.recordLocked = true; },
       false},
      {"an audit sequence that differs from the record",
       [](ScrProtocolEngineTest&, Inputs& in) { in.pin.objectValue["audit_seq"] = num(8); }, false},
      {"another recovery policy",
       [](ScrProtocolEngineTest&, Inputs& in) {
         // Only the pin changes; the record keeps the hash of the first policy, so the two no
         // longer agree.
         in.pin.objectValue["recovery_policy"] = *parseJson(R"({"threshold":2})");
       },
       false},
      {"a phone key the record does not name",
       [](ScrProtocolEngineTest&, Inputs& in) {
         // The new key is well formed, so what fails is its match with the hash in the record.
         in.pin.objectValue["phone_sign_spki"] = str(encodeBase64Url(newP256Spki()));
       },
       false},
      {"a bound pin other than the stored one",
       [](ScrProtocolEngineTest&, Inputs& in) { in.boundPin = text("{}"); }, false},
      {"a frozen ceremony stored",
       [](ScrProtocolEngineTest&, Inputs& in) { in.frozenCeremony = true; }, false},
      {"the PC's keys replaced after pairing",
       [](ScrProtocolEngineTest&, Inputs& in) { in.replaceKeys = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from fresh inputs, and arrange seeds the store again and makes a new
    // engine, so one case's changes do not reach the next.
    Inputs in = goodInputs();
    c.change(*this, in);
    auto engine = arrange(in);
    // Has to run before the bound check below. arrange always binds the engine, so finding it
    // unbound afterwards shows that asking for the status dropped the binding.
    const BindingStatus status = engine->bindingStatus();
    EXPECT_EQ(status.bound, c.bound);
    EXPECT_EQ(Inspect::bound(*engine), c.bound);
    if (c.bound) {
      EXPECT_EQ(status.accountRef, kAccount);
      EXPECT_EQ(status.userId, "user-1");
      EXPECT_EQ(status.deviceId, "pc-1");
      auto snapshot = engine->bindingSnapshot();
      ASSERT_TRUE(snapshot.has_value());
      EXPECT_EQ(snapshot->pcSignKeyHash, toHex(digest(m_pcSign)));
      EXPECT_FALSE(snapshot->trustRoots.empty());
    } else {
      EXPECT_TRUE(status.accountRef.empty());
      EXPECT_FALSE(engine->bindingSnapshot().has_value());
    }
    // The fixture still holds the public keys that were deleted. Reading them again lets a case
    // placed after this one build a pairing that matches the key store.
    if (in.replaceKeys) {
      ASSERT_TRUE(m_keys->activateAccount(kAccount));
      m_pcSign = m_keys->signSpki(kAccount).value_or(Bytes{});
      m_pcAgree = m_keys->agreeSpki(kAccount).value_or(Bytes{});
    }
  }
}

TEST_F(ScrProtocolEngineTest, AFrozenCeremonySuspendsTheBindingButNotARestoreCheck) {
  Inputs in = goodInputs();
  in.frozenCeremony = true;
  auto engine = arrange(in);
  // The same stored pairing is asked for twice. Only the flag differs: with true the frozen
  // ceremony blocks it, with false the pinned pairing is still given.
  EXPECT_FALSE(Inspect::loadPinnedPairing(*engine, kAccount, true).has_value());
  auto pinned = Inspect::loadPinnedPairing(*engine, kAccount, false);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->pin.stringMember("user_id"), "user-1");
}

TEST_F(ScrProtocolEngineTest, CoreHelpersGiveTheCanonicalFrameAndItsHash) {
  auto engine = arrange(goodInputs());
  // Members are out of order on purpose, so the canonical form has to differ from the input.
  const std::string value = R"({"b":[1,2],"a":"x"})";
  EXPECT_EQ(engine->canonicalBytes(value), std::optional<Bytes>(text(R"({"a":"x","b":[1,2]})")));
  // Built by the test's own frame function, so the engine's framing is compared with a second
  // implementation.
  const Bytes framed = frame("pair", R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(engine->domainBytes("pair", value), std::optional<Bytes>(framed));
  EXPECT_EQ(engine->domainHash("pair", value), sha256Hex(framed));
  // JSON that is cut off gives no value rather than partial bytes.
  EXPECT_FALSE(engine->canonicalBytes(R"({"a":)").has_value());
}

TEST_F(ScrProtocolEngineTest, ConfirmationIsUsedOnceAndOnlyBeforeItsDeadlines) {
  auto engine = arrange(goodInputs());
  const FrozenCeremony frozen = sampleFrozen("other", false);
  // Both deadlines are set from the clocks as they stand now, so a case that moved a clock forward
  // does not spoil the next one.
  auto issue = [&] {
    ConfirmationState c;
    c.frozen = frozen;
    c.nonce = encodeBase64Url(filled(0x61));
    c.deadlineTicks = m_home.clock.ticksMs() + 30000;
    c.expiresMs = m_home.clock.nowUnixMs() + 30000;
    Inspect::issueConfirmation(*engine, c);
  };
  issue();
  // When confirmation is not given, the answer is the JSON text null and the confirmation stays
  // available, as the next line checks.
  EXPECT_EQ(Inspect::takeConfirmationNonce(*engine, frozen, false), std::string("null"));
  EXPECT_TRUE(Inspect::hasConfirmation(*engine));
  // The nonce comes back as quoted JSON text, ready to be placed in a message, and is used up by
  // this call; the same request right after it gets nothing.
  EXPECT_EQ(Inspect::takeConfirmationNonce(*engine, frozen, true),
            quoteJsonString(encodeBase64Url(filled(0x61))));
  EXPECT_FALSE(Inspect::takeConfirmationNonce(*engine, frozen, true).has_value());

  struct Case {
    const char* what;
    std::function<void()> between;
    bool otherCeremony = false;
  };
  // The first two cases move one clock by exactly the 30000 ms allowed, so a deadline that has
  // just been reached already counts as past.
  const Case refused[] = {
      {"past the tick deadline", [&] { m_home.clock.setTicks(m_home.clock.ticksMs() + 30000); }},
      {"past the wall-clock expiry",
       [&] { m_home.clock.setUnixMs(m_home.clock.nowUnixMs() + 30000); }},
      {"after a cancel", [&] { engine->cancel(); }},
      {"for another ceremony", [] {}, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Issued anew for each case, because a refusal also removes the confirmation.
    issue();
    c.between();
    FrozenCeremony asked = frozen;
    // A difference of one tick is enough to make it another ceremony, so the confirmation is tied
    // to the frozen values and not merely to there being one.
    if (c.otherCeremony) asked.deadlineTicks += 1;
    EXPECT_FALSE(Inspect::takeConfirmationNonce(*engine, asked, true).has_value());
    EXPECT_FALSE(Inspect::hasConfirmation(*engine));
  }
}

TEST_F(ScrProtocolEngineTest, CancelEndsTheBindingHereAndInTheStore) {
  auto engine = arrange(goodInputs());
  // The store is made active with an account selected first, so that the checks after the cancel
  // have something to see cleared.
  m_store->setBindingActive(true);
  ASSERT_TRUE(m_store->selectAccount(kAccount).ok());
  const std::uint64_t before = Inspect::generation(*engine);
  engine->cancel();
  // Only growth is required, not a step of one; what counts is that work begun under the old
  // generation can be told apart.
  EXPECT_GT(Inspect::generation(*engine), before);
  EXPECT_FALSE(Inspect::bound(*engine));
  EXPECT_TRUE(ScrStateStoreInspector::currentAccount(*m_store).empty());
  EXPECT_FALSE(ScrStateStoreInspector::bindingActive(*m_store));
  EXPECT_TRUE(m_core.activeAccount().empty());
}

// Uses no fixture, so it also runs where software keys are not allowed.
TEST(ScrProtocolHelpersTest, ValueChecksAcceptExactlyTheirForms) {
  // The expiry sits inside JSON that is itself base64url text in the receipt, so reading it takes
  // two decoding steps, and either can fail.
  const std::string payload = encodeBase64Url(text(R"({"expires_at":1700000000000,"x":1})"));
  EXPECT_EQ(receiptExpiresAt(*parseJson(R"({"payload_bytes":")" + payload + R"("})")),
            1700000000000u);
  for (const char* receipt :
       {R"({})", R"({"payload_bytes":1})", R"({"payload_bytes":"e30"})",
        R"({"payload_bytes":"eyJleHBpcmVzX2F0IjoiMSJ9"})", R"({"payload_bytes":"!!"})"}) {
    SCOPED_TRACE(receipt);
    // Zero is the answer for every unusable receipt, whether the payload is missing, of the wrong
    // type or unreadable; no error is raised.
    EXPECT_EQ(receiptExpiresAt(*parseJson(receipt)), 0u);
  }

  // Exactly 64 lowercase digits are accepted. Uppercase is refused, so one value has a single
  // spelling and can be compared as text.
  EXPECT_EQ(hexToBytes32(std::string(64, 'f')), std::optional<Bytes32>(filled(0xff)));
  EXPECT_FALSE(hexToBytes32(std::string(64, 'F')).has_value());
  EXPECT_FALSE(hexToBytes32(std::string(63, 'f')).has_value());

  // The length is checked on both sides: 32 bytes pass, 31 and 33 do not.
  EXPECT_TRUE(isBase64Url32(encodeBase64Url(filled(1))));
  EXPECT_FALSE(isBase64Url32(encodeBase64Url(Bytes(31, 1))));
  EXPECT_FALSE(isBase64Url32(encodeBase64Url(Bytes(33, 1))));

  struct ListCase {
    const char* json;
    bool ok;
  };
  // Order is by byte value and strict: A (0x41), B (0x42), a (0x61) passes, while a repeated entry
  // fails. An empty list is fine, but an empty identifier, a dot or a non-string is not.
  const ListCase lists[] = {
      {R"([])", true},         {R"(["A","B","a"])", true}, {R"(["b","a"])", false},
      {R"(["a","a"])", false}, {R"(["a.b"])", false},      {R"([1])", false},
      {R"({"a":1})", false},   {R"([""])", false},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(isSortedIdentifierList(*parseJson(c.json)), c.ok);
  }
  // Builds k100 to k200, which are sorted, distinct and well formed, so the count of 101 is the
  // only thing left to refuse.
  std::string hundredAndOne = "[";
  for (int i = 0; i < 101; ++i)
    hundredAndOne += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\"";
  EXPECT_FALSE(isSortedIdentifierList(*parseJson(hundredAndOne + "]")));

  // The match must hold in both directions: an extra member fails, and so does the right number of
  // members with a wrong name.
  EXPECT_TRUE(hasExactMembers(*parseJson(R"({"a":1,"b":2})"), {"a", "b"}));
  EXPECT_FALSE(hasExactMembers(*parseJson(R"({"a":1,"b":2})"), {"a"}));
  EXPECT_FALSE(hasExactMembers(*parseJson(R"({"a":1,"c":2})"), {"a", "b"}));
  // An array is refused even when no members are asked for, so the value must be an object.
  EXPECT_FALSE(hasExactMembers(*parseJson(R"([])"), {}));
}

}  // namespace
}  // namespace qela::host
