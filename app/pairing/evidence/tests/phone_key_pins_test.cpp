// The account's pins and used nonces in the preferences: their keys, the bound of the nonce
// list, re-pinning, and the scope that keeps accounts and services apart.

#include "qela/app/evidence/phone_key_pins.h"

#include <gtest/gtest.h>

#include "memory_preferences.h"
#include "qela/app/services/api_error.h"

namespace qela::app {
namespace {

// The service half of the scope. Tests that pass another service or user can therefore expect
// other preference keys in the same store.
const QString kService = QStringLiteral("https://service.test");

TEST(PhoneKeyPins, StoresUnderKeysScopedByServiceAndUser) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  pins.pinPhoneKeys("phone-1", "CLASSICAL", std::string("PQ"));
  pins.markNonceUsed("n1");
  // The scope is a compact JSON array, so its quotes and comma keep the service and the user
  // apart. The texts are spelled out instead of taken from the key methods, because a changed
  // format would no longer find pins already stored.
  const std::string scope = R"(["https://service.test","user-7"])";
  EXPECT_EQ(prefs.getString("phone_pins:" + scope), R"({"phone-1":"CLASSICAL"})");
  EXPECT_EQ(prefs.getString("phone_pq_pins:" + scope), R"({"phone-1":"PQ"})");
  EXPECT_EQ(prefs.getStringList("used_nonces:" + scope), std::vector<std::string>{"n1"});
}

TEST(PhoneKeyPins, The501stNonceDropsTheOldest) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  // Marks nonce-0 to nonce-500, which is 501 entries for 500 places. Only nonce-0 has to go, so
  // the list then runs from nonce-1 to nonce-500.
  for (int i = 0; i < 501; ++i) pins.markNonceUsed("nonce-" + std::to_string(i));
  const auto stored = prefs.getStringList(pins.noncesKey());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), PhoneKeyPins::kMaxUsedNonces);
  EXPECT_EQ(stored->front(), "nonce-1");
  EXPECT_EQ(stored->back(), "nonce-500");
  EXPECT_FALSE(pins.isNonceUsed("nonce-0"));
  EXPECT_TRUE(pins.isNonceUsed("nonce-1"));
  // One more entry on a full list pushes out nonce-1, so the bound holds on later writes too.
  pins.markNonceUsed("nonce-501");
  EXPECT_EQ(prefs.getStringList(pins.noncesKey())->size(), PhoneKeyPins::kMaxUsedNonces);
  EXPECT_FALSE(pins.isNonceUsed("nonce-1"));
}

TEST(PhoneKeyPins, RepinningWithoutPostQuantumKeyDropsItsPin) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  pins.pinPhoneKeys("phone-1", "K1", std::string("PQ1"));
  pins.pinPhoneKeys("phone-2", "K2", std::string("PQ2"));
  // The missing post-quantum key must remove PQ1. If it stayed, the new classical key K1b would
  // stand beside a key pinned with the old K1. The entries of phone-2 stay in both maps.
  pins.pinPhoneKeys("phone-1", "K1b", std::nullopt);
  EXPECT_EQ(pins.classicalPins(),
            (std::map<std::string, std::string>{{"phone-1", "K1b"}, {"phone-2", "K2"}}));
  EXPECT_EQ(pins.pqPins(), (std::map<std::string, std::string>{{"phone-2", "PQ2"}}));
}

TEST(PhoneKeyPins, AddingAPostQuantumKeyKeepsTheClassicalPin) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  pins.pinPhoneKeys("phone-1", "K1", std::nullopt);
  pins.pinPhoneKeys("phone-1", "K1", std::string("PQ1"));
  EXPECT_EQ(pins.classicalPins().at("phone-1"), "K1");
  EXPECT_EQ(pins.pqPins().at("phone-1"), "PQ1");
}

TEST(PhoneKeyPins, AnotherUserOrServiceSeesNothing) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  pins.pinPhoneKeys("phone-1", "K1", std::string("PQ1"));
  pins.markNonceUsed("n1");
  // All of these share one preferences object, so only the scope in the keys separates them. The
  // last one has no user at all and must not fall back to the pins of user-7.
  for (const auto& other :
       {PhoneKeyPins(prefs, kService, std::string("user-8")),
        PhoneKeyPins(prefs, QStringLiteral("https://other.test"), std::string("user-7")),
        PhoneKeyPins(prefs, kService, std::nullopt)}) {
    EXPECT_TRUE(other.classicalPins().empty());
    EXPECT_TRUE(other.pqPins().empty());
    EXPECT_FALSE(other.isNonceUsed("n1"));
  }
}

TEST(PhoneKeyPins, MalformedStoreIsAnErrorAndLeftAsItIs) {
  struct Case {
    const char* name;
    platform::PreferenceValue stored;
  };
  // The first three are texts that are not a JSON object of strings; the last is a number where a
  // text is expected.
  const Case cases[] = {
      {"not JSON", std::string("{")},
      {"an array", std::string("[]")},
      {"a number value", std::string(R"({"phone-1": 1})")},
      {"not a text", std::int64_t{5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryPreferences prefs;
    PhoneKeyPins pins(prefs, kService, std::string("user-7"));
    // Only the post-quantum entry is damaged. Pinning without such a key must still throw, since
    // dropping an old pin means reading this map first.
    ASSERT_TRUE(prefs.set(pins.pqKey(), c.stored).ok());
    EXPECT_THROW((void)pins.pqPins(), std::runtime_error);
    EXPECT_THROW(pins.pinPhoneKeys("phone-1", "K", std::nullopt), std::runtime_error);
    // The same value afterwards shows that the failed pinning did not replace the damaged entry
    // with a fresh map.
    EXPECT_EQ(prefs.get(pins.pqKey()), c.stored);
  }
}

TEST(PhoneKeyPins, NonceListOfAnotherTypeIsNotEmpty) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  // A text stands where a list belongs. Reading it as an empty list would make used nonces look
  // unused, so the lookup has to throw.
  ASSERT_TRUE(prefs.set(pins.noncesKey(), std::string("n1")).ok());
  EXPECT_THROW((void)pins.isNonceUsed("n1"), std::runtime_error);
}

TEST(PhoneKeyPins, FailedWritesAreStorageErrors) {
  platform::MemoryPreferences prefs;
  PhoneKeyPins pins(prefs, kService, std::string("user-7"));
  prefs.failAfter(0);
  EXPECT_THROW(pins.markNonceUsed("n1"), StorageError);
  EXPECT_THROW(pins.pinPhoneKeys("phone-1", "K", std::nullopt), StorageError);
  // With writes working again, the reads show that neither failed call left a nonce or a classical
  // pin behind.
  prefs.stopFailing();
  EXPECT_FALSE(pins.isNonceUsed("n1"));
  EXPECT_TRUE(pins.classicalPins().empty());
}

}  // namespace
}  // namespace qela::app
