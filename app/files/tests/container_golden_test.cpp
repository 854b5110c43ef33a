// The container against files made independently (testing/golden/container_v2/containers.py,
// Python `cryptography` with its own header writer), and containers of ours opened by that
// script.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "container_test_support.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

using files_testing::bytesOf;
using files_testing::kGoldenKey;
using files_testing::readBytes;
using files_testing::TempDir;
using files_testing::writeBytes;

// Checks the container code against the script in both directions: first the script's files are
// decrypted and their headers rebuilt here, then a container written here is handed to the
// script's reader. Headers are compared as bytes and not as parsed JSON, because the stored bytes
// are what the seal covers, and another spelling of the same members would not open. Both sides
// use kGoldenKey, and the script's exit status tells a refusal from an answer.
const std::filesystem::path kGolden = QELA_GOLDEN_CONTAINER_DIR;

// The cast keeps the low eight bits: the bytes run 7, 38, 69 and so on, and index 9 gives 286 -
// 256 = 30. As 31 is odd, all 256 values occur before the pattern repeats.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Reads the big-endian length in bytes 4 to 7 and returns that many bytes from offset 8; 0, 1, 0,
// 0 means 65,536. The caller must pass a whole container, since the length is not checked against
// the vector. Widening before the shift keeps a high first byte from overflowing int.
std::string headerBytesOf(const std::vector<std::uint8_t>& c) {
  const std::size_t l =
      (std::size_t{c[4]} << 24) | (std::size_t{c[5]} << 16) | (std::size_t{c[6]} << 8) | c[7];
  return {c.begin() + 8, c.begin() + 8 + static_cast<std::ptrdiff_t>(l)};
}

// Runs the script's reader on a file; its JSON answer, or null when it refused.
nlohmann::json scriptDecrypt(const std::string& path, std::string_view key) {
  // The single quotes stop the shell from expanding the path and the key, so neither may contain
  // one. The script's error output is dropped; its exit status carries the refusal.
  const std::string command = std::string(QELA_PYTHON3) + " '" +
                              (kGolden / "containers.py").string() + "' decrypt '" + path + "' '" +
                              std::string(key) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives a wait status, and its exit code means something only after a normal exit, so
  // WIFEXITED is tested first.
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  // Output that is not JSON after exit status 0 throws here, so it is not mistaken for a refusal.
  return nlohmann::json::parse(out);
}

TEST(ContainerGoldenTest, OursOpensTheScriptsFilesByteForByte) {
  const std::string text = "비밀 문서입니다.\n";
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"korean", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"one_mib", pattern(1 << 20)},
      {"header_65536", {'x'}},
  };
  for (const auto& [name, plain] : cases) {
    const auto c = readBytes(kGolden / (name + ".qela"));
    const SecretBytes opened = decryptContainerV2(c, kGoldenKey);
    // The four-iterator form of std::equal compares the lengths too, so a shortened plaintext
    // fails.
    EXPECT_TRUE(std::equal(opened.span().begin(), opened.span().end(), plain.begin(), plain.end()))
        << name;
    // Our writer gives the script's header bytes for the same members.
    const std::string stored = headerBytesOf(c);
    EXPECT_EQ(canonicalJsonBytes(nlohmann::json::parse(stored)), stored) << name;
    EXPECT_EQ(readContainerHeaderFile((kGolden / (name + ".qela")).string())["sha256"],
              sha256Hex(plain))
        << name;
  }
}

TEST(ContainerGoldenTest, BuiltHeaderMatchesTheScriptsBytes) {
  const auto c = readBytes(kGolden / "korean.qela");
  const std::string text = "비밀 문서입니다.\n";
  const auto plain = bytesOf(text);
  HeaderFields f{.fileId = "f-korean_1",
                 .name = "분기 보고서 초안.txt",
                 .owner = "user_42",
                 .sha256 = sha256Hex(plain),
                 .size = plain.size(),
                 .createdAt = "2025-03-14T08:30:05.123456Z",
                 .revision = 3};
  // The milliseconds here have no microsecond remainder, so updated_at gets three decimals while
  // the given createdAt keeps its six.
  const auto updated = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1742000523004LL));  // 2025-03-15T01:02:03.004Z
  EXPECT_EQ(canonicalJsonBytes(buildContainerHeader(f, updated)), headerBytesOf(c));
}

TEST(ContainerGoldenTest, AVersion1FileIsReadOnlyLeniently) {
  const std::string path = (kGolden / "version1.qela").string();
  EXPECT_THROW((void)readContainerHeaderFile(path), FormatError);
  const ContainerHeader h = readContainerHeaderFile(path, true);
  EXPECT_EQ(h["file_id"], "f_v1");
  EXPECT_FALSE(h.contains("version"));
  // A try block is used because the message is checked as well as the type; ADD_FAILURE covers the
  // case where nothing is thrown.
  try {
    (void)decryptContainerV2(readBytes(path), kGoldenKey);
    ADD_FAILURE() << "a version-1 file decrypted as version 2";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), kUnsupportedContainer);
  }
}

TEST(ContainerGoldenTest, TheScriptOpensOursAndRefusesAChangedByte) {
  TempDir dir;
  const auto plain = pattern(1 << 20);
  // The name mixes characters that the header stores as they are with quotation marks that it must
  // escape, so both writers have to agree on both.
  const std::string korean = "한글 이름 \"따옴표\".txt";
  const ContainerHeader h = buildContainerHeader({.fileId = "f_ours",
                                                  .name = korean,
                                                  .owner = "",
                                                  .sha256 = sha256Hex(plain),
                                                  .size = plain.size(),
                                                  .createdAt = std::nullopt,
                                                  .revision = 1});
  auto c = encryptContainerV2(plain, h, kGoldenKey);
  const std::string path = dir.file("ours.qela");
  EXPECT_EQ(writeFileExclusive(path, c), path);
  const nlohmann::json answer = scriptDecrypt(path, kGoldenKey);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["sha256"], sha256Hex(plain));
  EXPECT_EQ(answer["version"], 2);
  EXPECT_EQ(answer["header"], toHex(bytesOf(headerBytesOf(c))));
  EXPECT_EQ(answer["canonical"], true);  // the script's writer gives the same bytes

  // The plaintext is 1 MiB and the header far shorter, so the middle byte lies in the ciphertext.
  // The same reader has just answered for the unchanged file, so a null here is a refusal and not
  // a script that cannot run.
  c[c.size() / 2] ^= 0x80;
  const std::string bad = dir.file("bad.qela");
  writeBytes(bad, c);
  EXPECT_TRUE(scriptDecrypt(bad, kGoldenKey).is_null());
}

}  // namespace
}  // namespace qela::app
