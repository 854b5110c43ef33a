/*
 * Follows the recovery route from end to end: a created key yields two text shares, combining them
 * gives a master, and the master derives the public key that envelopes are sealed to. Shares are
 * then edited, mixed between keys or given a forged check, and envelopes or public keys get wrong
 * lengths, first bytes or coefficients. Where a FormatError is expected, its message text is
 * compared too. The fixture holds one created key per suite; tests that need a second key create
 * their own, and the envelope tests at the end work on fixed bytes without the fixture.
 */
#include "qela/app/crypto/recovery_kit.h"

#include <gtest/gtest.h>

#include <string>

#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/hex.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::bytesOf;
using testing::kPassphrase;

constexpr char kInvalidShare[] = "Invalid recovery share.";

std::string text(const SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// Turns a refusal into its message so that a test can compare the text. If f returns normally, the
// marker string comes back and the comparison fails with a readable difference. Exceptions of
// other types pass through and fail the test in GoogleTest.
template <typename F>
std::string formatErrorOf(F&& f) {
  try {
    f();
  } catch (const FormatError& e) {
    return e.message();
  }
  return "(no FormatError)";
}

// GoogleTest runs SetUpTestSuite once for each suite built on this fixture, so the parameterised
// suites below get a key of their own through the same static pointer. Tests see the key as const,
// because a change made by one would reach the tests after it.
class RecoveryKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_key = new RecoveryKey(createRecoveryKey()); }
  static void TearDownTestSuite() { delete s_key; }
  static const RecoveryKey& key() { return *s_key; }
  static RecoveryKey* s_key;
};

RecoveryKey* RecoveryKitTest::s_key = nullptr;

TEST_F(RecoveryKitTest, CreatedKeyHasTwoSharesThatGiveBackItsPublicKey) {
  EXPECT_EQ(key().keyId.size(), 16u);
  EXPECT_EQ(key().shareA.size(), kRecoveryShareTextLength);
  // The prefix with its letter takes 11 characters and the key id 16, which makes 27. Both shares
  // carry the same id; the letter at index 9 tells them apart.
  EXPECT_EQ(text(key().shareA).substr(0, 27), "QELA-RK2-A-" + key().keyId);
  EXPECT_EQ(text(key().shareB).substr(0, 27), "QELA-RK2-B-" + key().keyId);
  // Either order of the two holders gives the same master.
  const SecretBytes ab = combineRecoveryShares(key().shareA.span(), key().shareB.span());
  const SecretBytes ba = combineRecoveryShares(key().shareB.span(), key().shareA.span());
  EXPECT_TRUE(ab == ba);
  const RecoveryKeyMaterial material = deriveRecoveryKeys(ab.span());
  EXPECT_EQ(material.publicKey.size(), kRecoveryPublicKeyLength);
  EXPECT_EQ(toHex(recoveryKeyId(material.publicKey)), key().keyId);
  EXPECT_EQ(material.decapsulationKey.size(), 2400u);
  EXPECT_EQ(key().publicKeyText.size(), 1624u);  // base64 of 1216 bytes
  EXPECT_EQ(recoveryPublicKeyFileName(key()), "qela-recovery-" + key().keyId + ".pub.txt");
  const auto content = recoveryPublicKeyFileContent(key());
  EXPECT_EQ(std::string(content.begin(), content.end()), key().publicKeyText + "\n");
}

// Recovery derives the key again from the shares, so the derivation must be deterministic. Fresh
// randomness inside it would leave envelopes sealed to the earlier public key impossible to open.
TEST_F(RecoveryKitTest, SameMasterDerivesTheSameKey) {
  const SecretBytes master = combineRecoveryShares(key().shareA.span(), key().shareB.span());
  EXPECT_EQ(deriveRecoveryKeys(master.span()).publicKey,
            deriveRecoveryKeys(master.span()).publicKey);
}

TEST_F(RecoveryKitTest, ShareTypedInGroupsOverLinesIsAccepted) {
  std::string typed;
  const std::string share = text(key().shareA);
  for (std::size_t i = 0; i < share.size(); ++i) {
    typed.push_back(share[i]);
    // A break follows every eighth character: space and tab after index 7, CR and LF after index
    // 15, and so on in turn. Breaks fall inside the prefix, the key id and the digits, so the
    // parser has to drop whitespace anywhere, not just at the ends.
    if (i % 8 == 7) typed += (i % 16 == 15) ? "\r\n" : " \t";
  }
  typed += "\xE3\x80\x80";  // an ideographic space from a Korean keyboard
  const RecoveryShare parsed = parseRecoveryShare(bytesOf(typed));
  EXPECT_EQ(parsed.letter, 'A');
  EXPECT_EQ(parsed.keyId, key().keyId);
}

struct ShareCase {
  const char* name;
  // A plain function pointer is enough because the edits capture nothing. Each one gets its own
  // copy of the valid share.
  std::string (*edit)(std::string);
  const char* message;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in next to the one from the fixture.
class ParseRecoveryShare : public RecoveryKitTest,
                           public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ParseRecoveryShare, RefusesMalformedShares) {
  const std::string edited = GetParam().edit(text(key().shareA));
  EXPECT_EQ(formatErrorOf([&] { parseRecoveryShare(bytesOf(edited)); }), GetParam().message)
      << GetParam().name;
}

// The result differs from the input for every character and is still a valid digit, so a refusal
// must come from the check and not from the alphabet.
char flipHex(char c) { return c == '0' ? '1' : '0'; }

// Indexes used by the edits: 0 to 8 hold the versioned prefix, 9 the letter, 40 lies in the value
// and 100 in the check, which starts at 93. The replaced prefix is also nine characters long, so
// the length stays right and the old-key message must come from the prefix itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRecoveryShare,
    ::testing::Values(
        ShareCase{"upper_case_hex",
                  [](std::string s) {
                    for (char& c : s) c = static_cast<char>(std::toupper(c));
                    return s;
                  },
                  kInvalidShare},
        ShareCase{"old_prefix", [](std::string s) { return s.replace(0, 9, "QELA-RK1-"); },
                  "This share belongs to an old (X25519-only) recovery key."},
        ShareCase{"changed_value_digit",
                  [](std::string s) {
                    s[40] = flipHex(s[40]);
                    return s;
                  },
                  kInvalidShare},
        ShareCase{"changed_check_digit",
                  [](std::string s) {
                    s[100] = flipHex(s[100]);
                    return s;
                  },
                  kInvalidShare},
        ShareCase{"letter_c",
                  [](std::string s) {
                    s[9] = 'C';
                    return s;
                  },
                  kInvalidShare},
        ShareCase{"one_digit_short", [](std::string s) { return s.erase(40, 1); }, kInvalidShare},
        ShareCase{"one_digit_more", [](std::string s) { return s.insert(40, "0"); }, kInvalidShare},
        ShareCase{"empty", [](std::string) { return std::string(); }, kInvalidShare}),
    [](const auto& p) { return std::string(p.param.name); });

// A changed value whose check was recomputed passes parsing; the key id of the key it derives
// then differs, so combining refuses it before any file is touched.
TEST_F(RecoveryKitTest, ForgedCheckPassesParsingButCombiningRefusesIt) {
  std::string forged = text(key().shareB);
  forged[40] = flipHex(forged[40]);
  // The check covers the 92 characters before its own hyphen, so it has to be computed again after
  // the digit at 40 has changed.
  const std::string body = forged.substr(0, 92);
  forged = body + "-" + recoveryShareCheck(bytesOf(body));
  EXPECT_NO_THROW(parseRecoveryShare(bytesOf(forged)));
  EXPECT_EQ(formatErrorOf([&] { combineRecoveryShares(key().shareA.span(), bytesOf(forged)); }),
            kInvalidShare);
}

TEST_F(RecoveryKitTest, TwoSharesOfOneLetterOrOfTwoKeysAreRefused) {
  EXPECT_EQ(formatErrorOf([&] { combineRecoveryShares(key().shareA.span(), key().shareA.span()); }),
            kInvalidShare);
  // In this pair the letters are A and B and both shares are well formed on their own; what is
  // wrong is that they belong to different keys.
  const RecoveryKey other = createRecoveryKey();
  EXPECT_EQ(formatErrorOf([&] { combineRecoveryShares(key().shareA.span(), other.shareB.span()); }),
            kInvalidShare);
}

// The file is sealed to the other key while recovery gets the fixture's master. The caller
// receives a FormatError that names the cause, not an AuthenticationError.
TEST_F(RecoveryKitTest, EnvelopeForAnotherKeyIsRefusedBeforeDecapsulation) {
  const RecoveryKey other = createRecoveryKey();
  const SecretBytes otherMaster = combineRecoveryShares(other.shareA.span(), other.shareB.span());
  const SecretBytes master = combineRecoveryShares(key().shareA.span(), key().shareB.span());
  const auto file = sealStandaloneFile(
      bytesOf("x"), bytesOf(kPassphrase),
      std::span<const std::uint8_t>(deriveRecoveryKeys(otherMaster.span()).publicKey));
  EXPECT_EQ(formatErrorOf([&] { recoverStandaloneFile(file, master.span()); }),
            "This file was protected for a different recovery key.");
}

struct PublicKeyCase {
  const char* name;
  std::size_t length;
  bool badCoefficient;
};
void PrintTo(const PublicKeyCase& c, std::ostream* os) { *os << c.name; }

class SealRecoveryEnvelope : public RecoveryKitTest,
                             public ::testing::WithParamInterface<PublicKeyCase> {};

TEST_P(SealRecoveryEnvelope, RefusesAPublicKeyOfWrongLengthOrEncoding) {
  const SecretBytes master = combineRecoveryShares(key().shareA.span(), key().shareB.span());
  auto publicKey = deriveRecoveryKeys(master.span()).publicKey;
  // Length 1215 cuts the last byte and 1217 appends a zero. At 1216 nothing changes, so the bad
  // coefficient is the one defect of that case.
  publicKey.resize(GetParam().length, 0);
  if (GetParam().badCoefficient) {
    // The first 12-bit coefficient of the ML-KEM key becomes 0xFFF (4095 >= 3329).
    publicKey[32] = 0xFF;
    // Byte 32 holds the low eight bits of the coefficient and the low half of byte 33 its top
    // four. OR leaves the high half alone, as it belongs to the next coefficient.
    publicKey[33] |= 0x0F;
  }
  const std::array<std::uint8_t, 32> fileKey{};
  const std::array<std::uint8_t, 83> header83{};
  EXPECT_EQ(formatErrorOf([&] { sealRecoveryEnvelope(fileKey, publicKey, header83); }),
            "Invalid recovery public key.")
      << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, SealRecoveryEnvelope,
                         ::testing::Values(PublicKeyCase{"length_1215", 1215, false},
                                           PublicKeyCase{"length_1217", 1217, false},
                                           PublicKeyCase{"coefficient_over_q", 1216, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The two calls differ in the second argument alone, so the zero secret is what gets refused.
// X25519 gives an all-zero result for low-order points, and such a secret no longer depends on the
// private key.
TEST(RecoveryEnvelope, AllZeroX25519SecretIsRefused) {
  const std::array<std::uint8_t, 32> zero{};
  const std::array<std::uint8_t, 32> other{1};
  const std::vector<std::uint8_t> ciphertext(1088, 7);
  EXPECT_THROW(recoveryEnvelopeKek(other, zero, ciphertext, other, other), AuthenticationError);
  EXPECT_EQ(recoveryEnvelopeKek(other, other, ciphertext, other, other).size(), 32u);
}

TEST(RecoveryEnvelope, MalformedEnvelopeIsRefused) {
  const std::array<std::uint8_t, 32> master{};
  const std::array<std::uint8_t, 83> header83{};
  // Each call has one defect: first the full 1189 bytes with a first byte of 2, then a first byte
  // of 1 with the last byte missing.
  std::vector<std::uint8_t> envelope(1189, 0);
  envelope[0] = 2;
  EXPECT_EQ(formatErrorOf([&] { openRecoveryEnvelope(envelope, master, header83); }),
            "Invalid recovery envelope.");
  envelope.resize(1188);
  envelope[0] = 1;
  EXPECT_EQ(formatErrorOf([&] { openRecoveryEnvelope(envelope, master, header83); }),
            "Invalid recovery envelope.");
}

// A master is 32 bytes. One of 31 gets the same message as a damaged share, so callers need no
// separate case for it.
TEST(RecoveryEnvelope, MasterOfWrongLengthIsAnInvalidShare) {
  const std::array<std::uint8_t, 31> master{};
  EXPECT_EQ(formatErrorOf([&] { deriveRecoveryKeys(master); }), kInvalidShare);
}

}  // namespace
}  // namespace qela::app
