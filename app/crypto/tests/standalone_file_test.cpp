/*
 * Seals files under a passphrase, with or without a recovery envelope, and opens them again with
 * that passphrase or with the master made from two recovery shares. Opening takes two steps: the
 * header is parsed first, and the result is passed on together with the same bytes. Tables then
 * cover header sizes and versions, single flipped bytes, input limits and the names given to saved
 * files. The flipped-byte suite seals one file for all its cases, and each case changes a copy of
 * it.
 */
#include "qela/app/crypto/standalone_file.h"

#include <gtest/gtest.h>

#include <string>

#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::bytesOf;
using testing::kPassphrase;

// The texts are compared in full, so they tell three refusals apart: a wrong total size, an
// unknown magic or version, and a wrong envelope length.
constexpr char kSizeError[] = "독립형 보호파일 크기가 올바르지 않습니다.";
constexpr char kFormatError[] = "지원하지 않는 독립형 보호파일 형식입니다.";
constexpr char kEnvelopeLengthError[] = "기관 복구 정보의 길이가 올바르지 않습니다.";

std::vector<std::uint8_t> plainText() {
  const std::string_view text = "보호할 내용 — standalone plaintext";
  return {text.begin(), text.end()};
}

// Parses the header from the same bytes that are opened, since the offsets in it are meaningful
// for that file alone. Any refusal reaches the caller as an exception.
std::string openToString(std::span<const std::uint8_t> file) {
  const SecretBytes plain =
      openStandaloneFile(file, parseStandaloneHeader(file), bytesOf(kPassphrase));
  return {plain.span().begin(), plain.span().end()};
}

TEST(StandaloneFile, SealedFileWithoutEnvelopeHasAn83ByteHeaderAndOpens) {
  const auto plain = plainText();
  const auto file = sealStandaloneFile(plain, bytesOf(kPassphrase), std::nullopt);
  const StandaloneHeader header = parseStandaloneHeader(file);
  EXPECT_EQ(header.version, 3);
  EXPECT_EQ(header.headerLength, 83u);
  EXPECT_EQ(header.recoveryLength, 0u);
  // The body adds a 12-byte nonce and a 16-byte tag to the plaintext, and the ciphertext is as
  // long as the plaintext.
  EXPECT_EQ(file.size(), 83u + 12u + plain.size() + 16u);
  // Bytes 81 and 82 are the last two of the fixed header and hold the envelope length; zero means
  // that no envelope follows.
  EXPECT_EQ(file[81], 0x00);
  EXPECT_EQ(file[82], 0x00);
  EXPECT_EQ(openToString(file), std::string(plain.begin(), plain.end()));
}

TEST(StandaloneFile, SealedFileWithEnvelopeHasA1272ByteHeaderAndOpensBothWays) {
  const RecoveryKey key = createRecoveryKey();
  const SecretBytes master = combineRecoveryShares(key.shareA.span(), key.shareB.span());
  const RecoveryKeyMaterial material = deriveRecoveryKeys(master.span());
  const auto plain = plainText();
  const auto file = sealStandaloneFile(plain, bytesOf(kPassphrase),
                                       std::span<const std::uint8_t>(material.publicKey));
  const StandaloneHeader header = parseStandaloneHeader(file);
  EXPECT_EQ(header.headerLength, 1272u);
  EXPECT_EQ(header.recoveryLength, 1189u);
  EXPECT_EQ(header.recoveryOffset, 83u);
  // The envelope length is stored high byte first: 0x04A5 is 4 * 256 + 165 = 1189. Added to the 83
  // fixed bytes, it gives the header length of 1272.
  EXPECT_EQ(file[81], 0x04);
  EXPECT_EQ(file[82], 0xA5);
  EXPECT_EQ(openToString(file), std::string(plain.begin(), plain.end()));
  const SecretBytes recovered = recoverStandaloneFile(file, master.span());
  EXPECT_EQ(std::string(recovered.span().begin(), recovered.span().end()),
            std::string(plain.begin(), plain.end()));
  // The key id can be read from the file without passphrase or master, which tells a holder which
  // shares are needed.
  EXPECT_EQ(recoveryKeyIdOfFile(file), key.keyId);
}

// The other passphrase has 20 characters, more than the minimum of 15, so its length can't be the
// reason for the refusal.
TEST(StandaloneFile, WrongPassphraseFailsAuthentication) {
  const auto file = sealStandaloneFile(plainText(), bytesOf(kPassphrase), std::nullopt);
  EXPECT_THROW(openStandaloneFile(file, parseStandaloneHeader(file),
                                  bytesOf("이 파일의 보호 암호는 스무 자입니까")),
               AuthenticationError);
}

TEST(StandaloneFile, ExactMinimumLengthOpensEmptyAndOneByteLessIsRefused) {
  const auto file = sealStandaloneFile({}, bytesOf(kPassphrase), std::nullopt);
  ASSERT_EQ(file.size(), 83u + 28u);
  EXPECT_EQ(openToString(file), "");
  // One byte below the minimum of 111 the parser itself refuses the file, so no passphrase is
  // involved yet.
  const std::span<const std::uint8_t> shorter(file.data(), file.size() - 1);
  try {
    parseStandaloneHeader(shorter);
    FAIL() << "a file one byte short was accepted";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), kSizeError);
  }
}

// Pads the given start with zeros up to the total. The total should be at least as long as the
// start, because resize would otherwise cut it.
std::vector<std::uint8_t> headerBytes(std::vector<std::uint8_t> start, std::size_t total) {
  start.resize(total, 0);
  return start;
}

struct HeaderCase {
  const char* name;
  std::vector<std::uint8_t> (*make)();  // built when the case runs: one is over 64 MiB
  const char* message;                  // nullptr: accepted
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ParseStandaloneHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseStandaloneHeader, RefusesMalformedHeadersWithTheirMessage) {
  const HeaderCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = c.make();
  if (c.message == nullptr) {
    EXPECT_NO_THROW(parseStandaloneHeader(bytes));
    return;
  }
  try {
    parseStandaloneHeader(bytes);
    FAIL() << c.name << " was accepted";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
}

const std::vector<std::uint8_t> kV1 = {'Q', 'E', 'L', 'S', 1};
const std::vector<std::uint8_t> kV2 = {'Q', 'E', 'L', 'S', 2};
const std::vector<std::uint8_t> kV3 = {'Q', 'E', 'L', 'S', 3};

// Writes the envelope length high byte first, as the parser reads it: 1189 becomes 0x04 and 0xA5.
// The total must be at least 83 so that both indexes exist.
std::vector<std::uint8_t> v3WithLength(std::uint16_t length, std::size_t total) {
  auto bytes = headerBytes(kV3, total);
  bytes[81] = static_cast<std::uint8_t>(length >> 8);
  bytes[82] = static_cast<std::uint8_t>(length & 0xFF);
  return bytes;
}

// The minimum is the header plus 28 bytes of body: 81 + 28 = 109 for version 1, 181 + 28 = 209 for
// version 2, and 83 + 28 = 111 for version 3, or 1300 with an envelope. The wrong envelope lengths
// 1 and 1188 use 2000 bytes, more than enough for any of these, so the length field is what gets
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseStandaloneHeader,
    ::testing::Values(
        HeaderCase{"four bytes",
                   [] {
                     // Four bytes hold the magic but no version, so the size error has to come
                     // before the version is read.
                     return std::vector<std::uint8_t>{'Q', 'E', 'L', 'S'};
                   },
                   kSizeError},
        HeaderCase{"other magic",
                   [] {
                     // At 200 bytes the input is longer than the version 3 minimum of 111, so the
                     // wrong magic is the reason for the refusal and not the size.
                     return headerBytes({'Q', 'E', 'L', 'A', 3}, 200);
                   },
                   kFormatError},
        HeaderCase{"version 0",
                   [] {
                     return headerBytes({'Q', 'E', 'L', 'S', 0}, 200);
                   },
                   kFormatError},
        HeaderCase{"version 4",
                   [] {
                     return headerBytes({'Q', 'E', 'L', 'S', 4}, 200);
                   },
                   kFormatError},
        HeaderCase{"v3 shorter than 83", [] { return headerBytes(kV3, 82); }, kSizeError},
        HeaderCase{"v3 length 1", [] { return v3WithLength(1, 2000); }, kEnvelopeLengthError},
        HeaderCase{"v3 length 1188", [] { return v3WithLength(1188, 2000); }, kEnvelopeLengthError},
        HeaderCase{"v3 envelope but short body", [] { return v3WithLength(1189, 1272 + 27); },
                   kSizeError},
        HeaderCase{"v3 envelope, empty body", [] { return v3WithLength(1189, 1272 + 28); },
                   nullptr},
        HeaderCase{"v1 minimum", [] { return headerBytes(kV1, 81 + 28); }, nullptr},
        HeaderCase{"v1 short", [] { return headerBytes(kV1, 81 + 27); }, kSizeError},
        HeaderCase{"v2 minimum", [] { return headerBytes(kV2, 181 + 28); }, nullptr},
        HeaderCase{"v2 short", [] { return headerBytes(kV2, 181 + 27); }, kSizeError},
        HeaderCase{"v3 one byte over 64 MiB",
                   [] { return v3WithLength(0, 83 + 28 + kMaxStandalonePlaintext + 1); },
                   kSizeError}),
    [](const auto& p) {
      std::string n = p.param.name;
      for (char& ch : n) {
        // GoogleTest allows only letters, digits and underscores in these names, so "v3 length 1"
        // becomes v3_length_1. The cast is needed because isalnum is undefined for negative char
        // values. Names must still differ after the replacement.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Each region of a version-3 file with an envelope: a flipped byte there must refuse the file
// with the right passphrase, and with the holders' master as well.
struct Region {
  const char* name;
  // Counted from the start of the file. The envelope begins at 83 and the body at 1272, so 83 +
  // 1135 is byte 1135 of the envelope and 1272 + 5 is byte 5 of the body.
  std::size_t offset;
};
void PrintTo(const Region& c, std::ostream* os) { *os << c.name; }

class FlippedByte : public ::testing::TestWithParam<Region> {
 protected:
  // Key creation, sealing and its key derivation run once for the suite. The master is kept beside
  // the file because the recovery half of each case needs it, while the derived key material can
  // go once the file is sealed.
  static void SetUpTestSuite() {
    s_key = new RecoveryKey(createRecoveryKey());
    s_master = new SecretBytes(combineRecoveryShares(s_key->shareA.span(), s_key->shareB.span()));
    const RecoveryKeyMaterial material = deriveRecoveryKeys(s_master->span());
    s_file = new std::vector<std::uint8_t>(sealStandaloneFile(
        plainText(), bytesOf(kPassphrase), std::span<const std::uint8_t>(material.publicKey)));
  }
  static void TearDownTestSuite() {
    delete s_file;
    delete s_master;
    delete s_key;
  }
  static RecoveryKey* s_key;
  static SecretBytes* s_master;
  static std::vector<std::uint8_t>* s_file;
};

RecoveryKey* FlippedByte::s_key = nullptr;
SecretBytes* FlippedByte::s_master = nullptr;
std::vector<std::uint8_t>* FlippedByte::s_file = nullptr;

TEST_P(FlippedByte, RefusesTheFileWithPassphraseAndWithShares) {
  auto file = *s_file;
  ASSERT_LT(GetParam().offset, file.size());
  // Some flips give values that look valid on their own: version 3 becomes 2, and the low length
  // byte 0xA5 becomes 0xA4, which makes the length 1188. The first passes as a known version, so
  // it has to be caught by a later step.
  file[GetParam().offset] ^= 0x01;
  // The kind of exception depends on the region, so any will do. Parsing is inside the macro so
  // that its refusal counts as well. Envelope bytes are not needed to open with the passphrase,
  // yet a change there must be noticed on this route too.
  EXPECT_ANY_THROW(openStandaloneFile(file, parseStandaloneHeader(file), bytesOf(kPassphrase)))
      << GetParam().name;
  // The reverse holds here: salt, nonce and wrapped key of the passphrase route are not needed for
  // recovery, but a change in them must still make it fail.
  EXPECT_ANY_THROW(recoverStandaloneFile(file, s_master->span())) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Regions, FlippedByte,
    ::testing::Values(Region{"magic", 0}, Region{"version", 4}, Region{"salt", 12},
                      Region{"key_nonce", 25}, Region{"wrapped_key", 40}, Region{"key_tag", 70},
                      Region{"length_high", 81}, Region{"length_low", 82},
                      Region{"envelope_version", 83}, Region{"envelope_key_id", 85},
                      Region{"envelope_ephemeral", 100}, Region{"envelope_ciphertext", 600},
                      Region{"envelope_nonce", 83 + 1135},
                      Region{"envelope_wrapped_key", 83 + 1150}, Region{"envelope_tag", 83 + 1180},
                      Region{"body_nonce", 1272 + 5}, Region{"body_ciphertext", 1272 + 12 + 3},
                      Region{"body_tag_last", 1272 + 12 + 38 + 15}),
    [](const auto& p) { return std::string(p.param.name); });

// Passphrase and salt are the same in all three calls, so the version is the one thing that can
// change the key. Versions 1 and 2 must go on giving equal keys, or files of one of them would
// stop opening.
TEST(StandaloneKdf, VersionsOneAndTwoShareTheLegacyCostAndThreeTheCurrent) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const SecretBytes v1 = standaloneKdf(bytesOf(kPassphrase), salt, 1);
  const SecretBytes v2 = standaloneKdf(bytesOf(kPassphrase), salt, 2);
  const SecretBytes v3 = standaloneKdf(bytesOf(kPassphrase), salt, 3);
  EXPECT_TRUE(v1 == v2);
  EXPECT_FALSE(v1 == v3);
  EXPECT_EQ(v3.size(), 32u);
}

struct ProtectInputCase {
  const char* name;
  std::size_t plainLength;
  std::string passphrase;
  // An empty optional means that no recovery key was given, which is different from a key of
  // length zero.
  std::optional<std::size_t> recoveryKeyLength;
  enum { kAccepted, kRange, kArgument } outcome;
  const char* message;
};
void PrintTo(const ProtectInputCase& c, std::ostream* os) { *os << c.name; }

class CheckProtectInputs : public ::testing::TestWithParam<ProtectInputCase> {};

TEST_P(CheckProtectInputs, RefusesOversizedPlainShortPassphraseAndBadKey) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> key(c.recoveryKeyLength.value_or(0));
  std::optional<std::span<const std::uint8_t>> keySpan;
  // The span is set just when the case has a key, so that a missing key reaches the check as
  // nullopt. It points into the vector above, which outlives the call.
  if (c.recoveryKeyLength) keySpan = std::span<const std::uint8_t>(key);
  try {
    checkProtectInputs(c.plainLength, bytesOf(c.passphrase), keySpan);
    // Reached only when nothing was thrown, so a case that expected a refusal fails here. The two
    // handlers below check the exception type as well as its text.
    EXPECT_EQ(c.outcome, ProtectInputCase::kAccepted) << c.name;
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(c.outcome, ProtectInputCase::kRange) << c.name;
    EXPECT_STREQ(e.what(), c.message);
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.outcome, ProtectInputCase::kArgument) << c.name;
    EXPECT_STREQ(e.what(), c.message);
  }
}

constexpr char kShortPassphrase[] = "보호 암호는 15자 이상이어야 합니다.";
constexpr char kBadKey[] = "기관 복구 공개키가 올바르지 않습니다.";

// The passphrase minimum counts characters, not bytes: 14 Hangul syllables take 42 bytes in UTF-8
// and are still refused, while 15 are accepted. The plaintext is passed as a length, so the cases
// around 64 MiB allocate nothing. The key cases step from 1215 to 1217, with 1216 the one accepted
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckProtectInputs,
    ::testing::Values(ProtectInputCase{"fourteen_hangul", 10, "가나다라마바사아자차카타파하",
                                       std::nullopt, ProtectInputCase::kArgument, kShortPassphrase},
                      ProtectInputCase{"fifteen_hangul", 10, "가나다라마바사아자차카타파하가",
                                       std::nullopt, ProtectInputCase::kAccepted, nullptr},
                      ProtectInputCase{"fifteen_outside_bmp", 10, "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", std::nullopt,
                                       ProtectInputCase::kAccepted, nullptr},
                      ProtectInputCase{"fourteen_ascii", 10, "abcdefghijklmn", std::nullopt,
                                       ProtectInputCase::kArgument, kShortPassphrase},
                      ProtectInputCase{"plain_exactly_64_mib", kMaxStandalonePlaintext,
                                       std::string(kPassphrase), std::nullopt,
                                       ProtectInputCase::kAccepted, nullptr},
                      ProtectInputCase{"plain_over_64_mib", kMaxStandalonePlaintext + 1,
                                       std::string(kPassphrase), std::nullopt,
                                       ProtectInputCase::kRange, "plain.length"},
                      ProtectInputCase{"key_1215", 10, std::string(kPassphrase), 1215,
                                       ProtectInputCase::kArgument, kBadKey},
                      ProtectInputCase{"key_1217", 10, std::string(kPassphrase), 1217,
                                       ProtectInputCase::kArgument, kBadKey},
                      ProtectInputCase{"key_1216", 10, std::string(kPassphrase), 1216,
                                       ProtectInputCase::kAccepted, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StandaloneFile, PlaintextOfExactly64MiBIsSealedAndOpened) {
  std::vector<std::uint8_t> plain(kMaxStandalonePlaintext, 0x5A);
  // The last byte differs from the fill, so an output whose end is wrong or shifted can't pass as
  // equal.
  plain.back() = 0x01;
  const auto file = sealStandaloneFile(plain, bytesOf(kPassphrase), std::nullopt);
  // The limit applies to the plaintext, so the largest file is 111 bytes longer than 64 MiB.
  EXPECT_EQ(file.size(), 83u + 28u + kMaxStandalonePlaintext);
  const SecretBytes opened =
      openStandaloneFile(file, parseStandaloneHeader(file), bytesOf(kPassphrase));
  // The sizes must match before the comparison, because std::equal reads as many bytes from the
  // opened data as the plaintext has.
  ASSERT_EQ(opened.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.span().begin()));
}

struct NameCase {
  const char* chosen;
  StandaloneAction action;
  const char* expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.chosen; }

class StandaloneOutputName : public ::testing::TestWithParam<NameCase> {};

TEST_P(StandaloneOutputName, GivesTheSavedName) {
  EXPECT_EQ(standaloneOutputName(GetParam().chosen, GetParam().action), GetParam().expected);
}

// Protecting replaces each forbidden or control character with an underscore, so the eleven in the
// third case give eleven underscores, then adds prefix and suffix. Restoring drops the suffix in
// any letter case and then trims dots and spaces at the end: "name. .qelao" becomes "name. " and
// then "name". If nothing is left, as with "...qelao", a default name is used. The cases are
// numbered, since the chosen names hold characters that a test name can't.
INSTANTIATE_TEST_SUITE_P(
    Table, StandaloneOutputName,
    ::testing::Values(NameCase{"보고서.hwp", StandaloneAction::kProtect, "보호-보고서.hwp.qelao"},
                      NameCase{"a:b.txt", StandaloneAction::kProtect, "보호-a_b.txt.qelao"},
                      NameCase{"<>:\"/\\|?*\x01\x1f.txt", StandaloneAction::kProtect,
                               "보호-___________.txt.qelao"},
                      NameCase{"보호-보고서.hwp.qelao", StandaloneAction::kRestore,
                               "복원-보호-보고서.hwp"},
                      NameCase{"DATA.QELAO", StandaloneAction::kRestore, "복원-DATA"},
                      NameCase{". . .", StandaloneAction::kProtect, "보호-파일.qelao"},
                      NameCase{"name. .qelao", StandaloneAction::kRestore, "복원-name"},
                      NameCase{"...qelao", StandaloneAction::kRestore, "복원-파일"}));

}  // namespace
}  // namespace qela::app
