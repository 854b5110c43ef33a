// The client against files made independently (testing/golden/standalone/qelao.py: Python
// `cryptography`, argon2-cffi, @noble/post-quantum), and files the client writes read back
// by that script's own reader.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>

#include "golden_script.h"
#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/hex.h"
#include "test_support.h"

namespace qela::app {
namespace {

using testing::bytesOf;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

const std::filesystem::path kGolden = QELA_GOLDEN_STANDALONE_DIR;

std::string asString(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Reads pairs of name and value separated by white space, so a value cannot contain a space. A
// file that does not open gives an empty map: operator[] then yields empty texts, while at()
// throws.
std::map<std::string, std::string> recoveryFacts() {
  std::ifstream in(kGolden / "recovery.txt");
  std::map<std::string, std::string> facts;
  for (std::string name, value; in >> name >> value;) facts[name] = value;
  return facts;
}

std::pair<int, std::string> runStandaloneScript(const std::vector<std::string>& args) {
  return testing::runPythonScript(kGolden / "qelao.py", args);
}

// With empty set, the expected plaintext is zero bytes long instead of the content of plain.bin.
struct GoldenFile {
  const char* name;
  bool empty;
};
void PrintTo(const GoldenFile& c, std::ostream* os) { *os << c.name; }

class GoldenStandaloneFile : public ::testing::TestWithParam<GoldenFile> {};

// No version is named by the caller: the parsed header is handed on with the whole file, and the
// same call has to open all of the listed versions.
TEST_P(GoldenStandaloneFile, OpensWithItsPassphrase) {
  const auto file = readBytes(kGolden / GetParam().name);
  const auto passphrase = readBytes(kGolden / "passphrase.txt");
  const auto expected =
      GetParam().empty ? std::vector<std::uint8_t>{} : readBytes(kGolden / "plain.bin");
  const SecretBytes plain = openStandaloneFile(file, parseStandaloneHeader(file), passphrase);
  EXPECT_EQ(asString(plain.span()), asString(expected)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Versions, GoldenStandaloneFile,
                         ::testing::Values(GoldenFile{"v1.qelao", false},
                                           GoldenFile{"v2.qelao", false},
                                           GoldenFile{"v3.qelao", false},
                                           GoldenFile{"v3-empty.qelao", true},
                                           GoldenFile{"v3-recovery.qelao", false}),
                         [](const auto& p) {
                           std::string n = p.param.name;
                           for (char& c : n) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so v3-empty.qelao becomes v3_empty_qelao. The cast is needed
                             // because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Follows the whole recovery path: two shares give the master secret, that gives the key pair, the
// public key gives the key id, and the master then opens the file. Each step is compared with the
// script's own value, so a mismatch shows where the two part.
TEST(GoldenRecovery, SharesDeriveThePublishedKeyAndOpenTheFile) {
  auto facts = recoveryFacts();
  const SecretBytes master =
      combineRecoveryShares(bytesOf(facts["shareA"]), bytesOf(facts["shareB"]));
  EXPECT_EQ(toHex(master.span()), facts["master"]);

  const RecoveryKeyMaterial keys = deriveRecoveryKeys(master.span());
  EXPECT_EQ(toHex(recoveryKeyId(keys.publicKey)), facts["keyId"]);
  // The id is enough for the file name below; the public key text is filled in once that file has
  // been read.
  RecoveryKey key{facts["keyId"], "", SecretBytes(), SecretBytes()};
  const auto publicFile = readBytes(kGolden / recoveryPublicKeyFileName(key));
  const std::string publicText = asString(publicFile);
  // Needed for the substr below: with an empty text, size() - 1 would wrap around to a huge
  // number.
  ASSERT_FALSE(publicText.empty());
  // Drops the closing byte of the file. recoveryPublicKeyFileContent has to put it back for the
  // next comparison to hold.
  key.publicKeyText = publicText.substr(0, publicText.size() - 1);
  EXPECT_EQ(publicFile, recoveryPublicKeyFileContent(key));
  // Our own encoding of the derived key must give the same text.
  std::string ours(1624, '\0');
  // Base64 writes 4 characters for every 3 bytes begun: 1,216 bytes are 406 groups, hence 1,624
  // characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  ASSERT_EQ(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ours.data()), keys.publicKey.data(),
                            static_cast<int>(keys.publicKey.size())),
            1624);
  EXPECT_EQ(ours, key.publicKeyText);

  // The share texts are formatted exactly as the script formats them.
  const RecoveryShare a = parseRecoveryShare(bytesOf(facts["shareA"]));
  EXPECT_EQ(asString(formatRecoveryShare('A', facts["keyId"], a.value.span()).span()),
            facts["shareA"]);

  const auto file = readBytes(kGolden / "v3-recovery.qelao");
  // The key id is read from the file without any secret, before the recovery itself.
  EXPECT_EQ(recoveryKeyIdOfFile(file), facts["keyId"]);
  // No passphrase is used here, yet the result must be the same plain.bin that the passphrase test
  // above expects from this file.
  const SecretBytes plain = recoverStandaloneFile(file, master.span());
  EXPECT_EQ(asString(plain.span()), asString(readBytes(kGolden / "plain.bin")));
}

TEST(GoldenRecovery, OlderVersionsAreRefusedForRecovery) {
  const std::array<std::uint8_t, 32> master{};
  try {
    recoverStandaloneFile(readBytes(kGolden / "v1.qelao"), master);
    ADD_FAILURE() << "v1 recovered";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "기관 복구 정보가 없는 보호파일입니다.");
  }
  EXPECT_THROW(recoverStandaloneFile(readBytes(kGolden / "v2.qelao"), master), LegacyRecoveryError);
  EXPECT_THROW(recoveryKeyIdOfFile(readBytes(kGolden / "v2.qelao")), LegacyRecoveryError);
  // A v3 file without recovery data is not an error here but an empty answer, while v2 throws.
  // Callers have to handle both outcomes.
  EXPECT_EQ(recoveryKeyIdOfFile(readBytes(kGolden / "v3.qelao")), std::nullopt);
}

// Reports no head and drops the ones it is given, so appends succeed and a check rests on the
// lines alone. The script's log comes without a stored head, which is why it needs this.
class NoHead : public AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return std::nullopt; }
  void storeHead(const std::string&) override {}
};

TEST(GoldenAudit, ScriptChainVerifiesAndEachLineIsWrittenByteForByte) {
  NoHead head;
  // The log is just read here, so the clock and the identity merely satisfy the constructor.
  AuditLog log(
      kGolden / "audit.jsonl", head, [] { return std::int64_t{0}; },
      [] { return AuditIdentity{}; });
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 3);
  for (const std::string& line : log.readAuditLines()) {
    const auto j = nlohmann::json::parse(line);
    // The fields are filled by position, so their order must follow the struct. The line's hash is
    // left out, because auditRecordHash has to work it out from these eight values.
    AuditRecord record{j["seq"].get<std::int64_t>(),
                       j["at"],
                       j["user"],
                       j["host"],
                       j["event"],
                       j["file"],
                       j["detail"],
                       j["prev"]};
    EXPECT_EQ(auditRecordHash(record), j["hash"].get<std::string>());
    // The line contains the hash too, so member order, escapes and hash must all match the
    // script's text.
    EXPECT_EQ(auditRecordLine(record), line);
  }
}

// Files written by the client, read by the script (no npm needed for these readers). The files
// also stay in the build folder, where the envelope can be opened by hand with the script's
// `recover` (which needs node).
TEST(ClientWrittenFiles, OpenInTheIndependentReader) {
  const std::filesystem::path out = QELA_CLIENT_WRITTEN_DIR;
  std::filesystem::create_directories(out);
  const auto facts = recoveryFacts();
  const auto publicText =
      asString(readBytes(kGolden / ("qela-recovery-" + facts.at("keyId") + ".pub.txt")));
  // EVP_DecodeBlock gives 3 bytes for every 4 characters and counts padding as zero bytes: 1,624
  // characters become 1,218 bytes, two more than the key has. The buffer needs room for those two,
  // and the resize below cuts them off.
  std::vector<std::uint8_t> publicKey(1216 + 2);
  ASSERT_EQ(EVP_DecodeBlock(publicKey.data(),
                            reinterpret_cast<const unsigned char*>(publicText.data()), 1624),
            1218);
  publicKey.resize(1216);

  const std::string plain = "클라이언트가 쓴 파일 — written by the client\n";
  const auto passphrase = bytesOf(testing::kPassphrase);
  writeBytes(out / "passphrase.txt", passphrase);
  struct Case {
    const char* name;
    bool envelope;
  };
  for (const Case c : {Case{"client-v3.qelao", false}, Case{"client-v3-recovery.qelao", true}}) {
    // Left empty, it asks for a file without a recovery envelope, for which the script's keyid
    // command prints "none".
    std::optional<std::span<const std::uint8_t>> key;
    if (c.envelope) key = std::span<const std::uint8_t>(publicKey);
    const auto file = sealStandaloneFile(bytesOf(plain), passphrase, key);
    const auto path = out / c.name;
    // The folder outlasts the test run, so a file from an earlier run may still be there.
    std::filesystem::remove(path);
    writeBytes(path, file);
    const auto opened = out / (std::string(c.name) + ".out");
    const auto [status, text] = runStandaloneScript(
        {"open", path.string(), (out / "passphrase.txt").string(), opened.string()});
    ASSERT_EQ(status, 0) << c.name << ": " << text;
    EXPECT_EQ(asString(readBytes(opened)), plain) << c.name;
    EXPECT_EQ(runStandaloneScript({"keyid", path.string()}).second,
              c.envelope ? facts.at("keyId") : "none");
  }

  // An audit log written by the client verifies in the script.
  NoHead head;
  // The log appends to what it finds, so a file left by an earlier run would turn the expected 3
  // records into 6.
  std::filesystem::remove(out / "audit.jsonl");
  AuditLog log(
      out / "audit.jsonl", head, [] { return std::int64_t{1'765'791'296'123'456}; },
      [] {
        return AuditIdentity{"kim", "pc-01"};
      });
  // The name holds a quote, a backslash, a tab, two other control characters and multi-byte text.
  // A hex escape runs on through every hex digit after it, so a letter from a to f straight after
  // \x7f would change the byte.
  log.appendAuditRecord(AuditEvent::kFileProtected, "a\"b\\c\t\x01\x7f보고서.hwp", "");
  log.appendAuditRecord(AuditEvent::kFileRecovered, "보고서.hwp",
                        "복구 키 " + facts.at("keyId") + " · 보관자 두 사람");
  log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  // The script checks the chain with its own code, so both sides must build the same hash input.
  // The fixed clock gives all three records the same time, which does not disturb the chain.
  EXPECT_EQ(runStandaloneScript({"audit", (out / "audit.jsonl").string()}),
            std::make_pair(0, std::string("intact 3")));
}

}  // namespace
}  // namespace qela::app
