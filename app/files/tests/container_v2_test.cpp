// The version-2 container: round trips, the reader's refusals with their texts, the header
// writer, the file-name sanitiser and the exclusive writer under faults.

#include "qela/app/files/container_v2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>

#include "container_test_support.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/fs/recording_file_system.h"

namespace qela::app {
namespace {

using files_testing::bytesOf;
using files_testing::kGoldenKey;
using files_testing::readBytes;
using files_testing::TempDir;
using files_testing::writeBytes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Exercises the container functions on buffers built in memory and on files in temporary folders.
// A container is four magic bytes, a four-byte big-endian header length L, the header, a 12-byte
// nonce, a 16-byte tag and the ciphertext, so the fixed part is 36 bytes. headerFor supplies a
// consistent header; withHeader changes it before sealing, while sealedWith frames arbitrary
// header bytes without a real seal. messageOf turns a refusal into its text so that tables can
// compare it. The writer tests pass their own file systems to writeFileExclusive to stop or tear a
// write.
constexpr std::string_view kOtherKey = "/////////////////////////////////////////w8=";

// Takes microseconds since the Unix epoch, so at(0) is 1970-01-01T00:00:00Z. It compiles only
// where the system clock's duration can hold microseconds exactly.
std::chrono::system_clock::time_point at(std::int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

// The hash and size come from the plaintext, so the header passes the content check for that
// plaintext alone. With no createdAt given, created_at takes the same fixed time as updated_at,
// which makes the header bytes repeatable.
ContainerHeader headerFor(std::span<const std::uint8_t> plain) {
  return buildContainerHeader({.fileId = "f_1",
                               .name = "보고서.txt",
                               .owner = "u_1",
                               .sha256 = sha256Hex(plain),
                               .size = plain.size(),
                               .createdAt = std::nullopt,
                               .revision = 1},
                              at(1741941005123456));
}

// A container framed around the header bytes as given, with a zero nonce and tag: enough for
// the header checks, which never look at the seal.
Bytes sealedWith(const std::string& headerBytes, std::span<const std::uint8_t> plain) {
  Bytes out = {'Q', 'E', 'L', 'A'};
  // The length counts bytes, not characters, and goes out highest byte first.
  const auto l = static_cast<std::uint32_t>(headerBytes.size());
  out.push_back(static_cast<std::uint8_t>(l >> 24));
  out.push_back(static_cast<std::uint8_t>(l >> 16));
  out.push_back(static_cast<std::uint8_t>(l >> 8));
  out.push_back(static_cast<std::uint8_t>(l));
  out.insert(out.end(), headerBytes.begin(), headerBytes.end());
  // 28 is the 12 nonce bytes plus the 16 tag bytes; the plaintext then follows unencrypted.
  out.insert(out.end(), 28, 0);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

// Catches only AppError, so an exception of another kind escapes and fails the test. The text for
// a call that did not throw makes a missing refusal readable in the comparison.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ContainerV2Test, RoundTripsAndIsHeaderPlus36Longer) {
  for (const std::string& text :
       {std::string(), std::string("안녕하세요"), std::string(70000, 'q')}) {
    const auto plain = bytesOf(text);
    const ContainerHeader header = headerFor(plain);
    const Bytes c = encryptContainerV2(plain, header, kGoldenKey);
    const std::string h = canonicalJsonBytes(header);
    // 36 = 4 magic + 4 length + 12 nonce + 16 tag. GCM does not pad, so the empty text gives
    // exactly the header plus 36.
    ASSERT_EQ(c.size(), h.size() + 36 + plain.size());
    EXPECT_EQ(std::string(c.begin() + 8, c.begin() + 8 + static_cast<std::ptrdiff_t>(h.size())), h);
    const SecretBytes back = decryptContainerV2(c, kGoldenKey);
    EXPECT_TRUE(std::equal(back.span().begin(), back.span().end(), plain.begin(), plain.end()));
    // Every write draws a fresh nonce.
    const Bytes again = encryptContainerV2(plain, header, kGoldenKey);
    EXPECT_NE(Bytes(c.begin() + 8 + static_cast<std::ptrdiff_t>(h.size()),
                    c.begin() + 20 + static_cast<std::ptrdiff_t>(h.size())),
              Bytes(again.begin() + 8 + static_cast<std::ptrdiff_t>(h.size()),
                    again.begin() + 20 + static_cast<std::ptrdiff_t>(h.size())));
  }
}

TEST(ContainerV2Test, HeaderBytesAreSortedCompactAndEscapedOnlyWhereNeeded) {
  const auto plain = bytesOf("x");
  const ContainerHeader header = headerFor(plain);
  // The literal fixes the whole header, including the three members the caller did not pass: alg,
  // updated_at and version. A change to any byte here would also change what the seal covers.
  EXPECT_EQ(canonicalJsonBytes(header),
            "{\"alg\":\"AES-256-GCM\",\"created_at\":\"2025-03-14T08:30:05.123456Z\","
            "\"file_id\":\"f_1\",\"name\":\"보고서.txt\",\"owner\":\"u_1\",\"revision\":1,"
            "\"sha256\":\"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\","
            "\"size\":1,\"updated_at\":\"2025-03-14T08:30:05.123456Z\",\"version\":2}");
  // Quotation mark, reverse solidus and control characters only; "/" and DEL as themselves.
  EXPECT_EQ(canonicalJsonBytes({{"a", "\"\\/\n\x01\x7f"}}), "{\"a\":\"\\\"\\\\/\\n\\u0001\x7f\"}");
  // UTF-16 order: U+FF61 sorts after a supplementary character's surrogates (U+D800..).
  EXPECT_EQ(canonicalJsonBytes({{"\xef\xbd\xa1", 1}, {"\xf0\x9f\x98\x80", 2}}),
            "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}");
  // Two headers that differ only in `owner` bind different associated data.
  ContainerHeader other = header;
  other["owner"] = "u_2";
  EXPECT_NE(canonicalJsonBytes(header), canonicalJsonBytes(other));
}

TEST(ContainerV2Test, TimesKeepMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(containerTime(at(1741941005123000)), "2025-03-14T08:30:05.123Z");
  EXPECT_EQ(containerTime(at(1741941005123456)), "2025-03-14T08:30:05.123456Z");
  // The milliseconds are zero but the single microsecond is not, so all six digits are written,
  // with leading zeros.
  EXPECT_EQ(containerTime(at(1741941005000001)), "2025-03-14T08:30:05.000001Z");
}

TEST(ContainerV2Test, NextRevisionKeepsIdentityAndCreationTime) {
  ContainerHeader previous = headerFor(bytesOf("a"));
  previous["revision"] = 4;
  // Only the revision, hash, size and update time move on: 4 becomes 5, and at(0) becomes the new
  // updated_at.
  const ContainerHeader next = nextContainerHeader(previous, std::string(64, 'b'), 9, at(0));
  EXPECT_EQ(next["revision"], 5);
  EXPECT_EQ(next["file_id"], "f_1");
  EXPECT_EQ(next["owner"], "u_1");
  EXPECT_EQ(next["created_at"], "2025-03-14T08:30:05.123456Z");
  EXPECT_EQ(next["updated_at"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(next["size"], 9);
  // Fields that can be defaulted: a missing revision counts as 1, so the next is 2, a missing
  // owner becomes empty, and a created_at that is not a string is replaced by the update time.
  previous.erase("revision");
  previous.erase("owner");
  previous["created_at"] = 7;
  const ContainerHeader fromBare = nextContainerHeader(previous, std::string(64, 'b'), 9, at(0));
  EXPECT_EQ(fromBare["revision"], 2);
  EXPECT_EQ(fromBare["owner"], "");
  EXPECT_EQ(fromBare["created_at"], "1970-01-01T00:00:00.000Z");
  // A name has no default, so a null one is refused.
  previous["name"] = nullptr;
  EXPECT_EQ(messageOf([&] { (void)nextContainerHeader(previous, "", 0, at(0)); }), kHeaderInvalid);
}

// The strict reader takes any revision from 1 up, but the next one is counted in a signed 64-bit
// integer: at its largest value and beyond it wrapped (undefined behaviour, then a negative
// revision no reader accepts, found by fuzzing). Such a file has no next revision.
TEST(ContainerV2Test, NoNextRevisionPastTheLargestCount) {
  ContainerHeader previous = headerFor(bytesOf("a"));
  // One below the limit is the last revision that still has a successor: 9223372036854775806
  // becomes 9223372036854775807.
  previous["revision"] = std::numeric_limits<std::int64_t>::max() - 1;
  EXPECT_EQ(nextContainerHeader(previous, std::string(64, 'b'), 9, at(0))["revision"],
            std::numeric_limits<std::int64_t>::max());
  // The three values are 2^63 - 1, 2^63 and 2^64 - 1. The last two fit only an unsigned JSON
  // number, so a check that reads the value as signed would see them as negative. The cast comes
  // before the + 1 so that the test's own sum does not overflow.
  for (const ContainerHeader& revision :
       {ContainerHeader(std::numeric_limits<std::int64_t>::max()),
        ContainerHeader(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1),
        ContainerHeader(std::numeric_limits<std::uint64_t>::max())}) {
    previous["revision"] = revision;
    EXPECT_EQ(
        messageOf([&] { (void)nextContainerHeader(previous, std::string(64, 'b'), 9, at(0)); }),
        kHeaderInvalid)
        << revision.dump();
  }
}

// One row of the refusal table. The bytes are a function, so each container is built only when its
// row runs; the message is a view and must refer to text that outlives the table.
struct Refusal {
  const char* what;
  std::function<Bytes()> bytes;
  std::string_view message;
};

// The nonce is fresh on each call, so two results differ in bytes although their headers and
// lengths are equal.
Bytes validContainer() {
  const auto plain = bytesOf("내용");
  return encryptContainerV2(plain, headerFor(plain), kGoldenKey);
}

// The same container with one member of its header changed, sealed again honestly.
Bytes withHeader(const std::function<void(ContainerHeader&)>& change) {
  // The change is made before sealing, so the tag covers the altered header. A refusal therefore
  // comes from the header or content checks and not from authentication.
  const auto plain = bytesOf("내용");
  ContainerHeader h = headerFor(plain);
  change(h);
  return encryptContainerV2(plain, h, kGoldenKey);
}

TEST(ContainerV2Test, RefusesWithTheTextForEachFault) {
  const auto x = bytesOf("x");
  const std::vector<Refusal> table = {
      {"5 bytes",
       [] {
         // The magic is right, but the four-byte length is cut short, so there is no header length
         // to judge.
         return Bytes{'Q', 'E', 'L', 'A', 0};
       },
       kNotContainer},
      {"wrong magic",
       [] {
         auto b = validContainer();
         b[0] = 'q';
         return b;
       },
       kNotContainer},
      {"L = 65,537",
       [] {
         // The length bytes 0, 1, 0, 1 give 65,536 + 1 = 65,537. The buffer is then grown to L +
         // 36, so it is long enough and only the limit on L can refuse it.
         Bytes b = {'Q', 'E', 'L', 'A', 0, 1, 0, 1};
         b.resize(65537 + 36);
         return b;
       },
       kHeaderDamaged},
      {"shorter than L + 36",
       [] {
         auto b = validContainer();
         // The content is two Hangul syllables, six bytes in UTF-8. Cutting seven leaves L + 35,
         // one byte short of the smallest container; cutting six would still leave room for the
         // whole tag.
         b.resize(b.size() - 7);
         return b;
       },
       kHeaderDamaged},
      {"header not an object", [&] { return sealedWith("[1]", x); }, kHeaderDamaged},
      {"header not UTF-8", [&] { return sealedWith("{\"a\":\"\xff\"}", x); }, kHeaderDamaged},
      {"version \"2\"", [] { return withHeader([](auto& h) { h["version"] = "2"; }); },
       kUnsupportedContainer},
      {"version 3", [] { return withHeader([](auto& h) { h["version"] = 3; }); },
       kUnsupportedContainer},
      {"another alg", [] { return withHeader([](auto& h) { h["alg"] = "AES-128-GCM"; }); },
       kUnsupportedContainer},
      {"revision 0", [] { return withHeader([](auto& h) { h["revision"] = 0; }); }, kHeaderInvalid},
      {"revision null", [] { return withHeader([](auto& h) { h["revision"] = nullptr; }); },
       kHeaderInvalid},
      {"revision 1.5", [] { return withHeader([](auto& h) { h["revision"] = 1.5; }); },
       kHeaderInvalid},
      {"upper-case sha256",
       [] {
         return withHeader([](auto& h) {
           std::string s = h["sha256"];
           for (char& c : s) c = static_cast<char>(std::toupper(c));
           h["sha256"] = s;
         });
       },
       kHeaderInvalid},
      {"empty file_id", [] { return withHeader([](auto& h) { h["file_id"] = ""; }); },
       kHeaderInvalid},
      {"name missing", [] { return withHeader([](auto& h) { h.erase("name"); }); }, kHeaderInvalid},
      {"sha256 of other content",
       [] { return withHeader([](auto& h) { h["sha256"] = std::string(64, '0'); }); },
       kContentMismatch},
  };
  // Later rows depend on the order of the checks. The last one has a well-formed hash and a seal
  // that opens, so only comparing the hash with the decrypted bytes can find it.
  for (const auto& r : table) {
    EXPECT_EQ(messageOf([&] { (void)decryptContainerV2(r.bytes(), kGoldenKey); }), r.message)
        << r.what;
  }
  // Without `revision` a version-2 header is valid.
  EXPECT_NO_THROW(
      (void)decryptContainerV2(withHeader([](auto& h) { h.erase("revision"); }), kGoldenKey));
}

TEST(ContainerV2Test, HeaderOfExactly65536BytesPassesTheLengthCheck) {
  const auto plain = bytesOf("x");
  ContainerHeader h = headerFor(plain);
  // The owner is emptied first so that the size is measured without it; each 'o' then adds exactly
  // one byte, as it needs no escape. If the rest took 300 bytes, the owner would get 65,236.
  h["owner"] = "";
  h["owner"] = std::string(65536 - canonicalJsonBytes(h).size(), 'o');
  const Bytes c = encryptContainerV2(plain, h, kGoldenKey);
  ASSERT_EQ(c[4] * 16777216 + c[5] * 65536 + c[6] * 256 + c[7], 65536);
  EXPECT_EQ(decryptContainerV2(c, kGoldenKey).size(), 1u);
}

TEST(ContainerV2Test, AnyChangedByteOrAReencodedHeaderFailsAuthentication) {
  const Bytes c = validContainer();
  // The two low length bytes are enough, because this header is far shorter than 65,536 bytes.
  const std::size_t l = (std::size_t{c[6]} << 8) | c[7];
  // A byte of the header's value text (the name), of the nonce, of the tag, of the ciphertext.
  const std::string header(c.begin() + 8, c.begin() + 8 + static_cast<std::ptrdiff_t>(l));
  // find gives an offset inside the header; adding 8 for the magic and length turns it into an
  // offset in the container.
  const std::size_t inName = header.find("보고서") + 8;
  // After the name come the first and last byte of the nonce (8 + l, 19 + l), of the tag (20 + l,
  // 35 + l) and of the ciphertext.
  for (const std::size_t at : {inName, 8 + l, 8 + l + 11, 20 + l, 35 + l, 36 + l, c.size() - 1}) {
    Bytes bad = c;
    // Flipping the lowest bit turns the name's first byte from 0xEB to 0xEA, which still begins a
    // valid three-byte UTF-8 character. The header therefore parses, and the failure has to come
    // from the seal.
    bad[at] ^= 0x01;
    EXPECT_THROW((void)decryptContainerV2(bad, kGoldenKey), AuthenticationError) << at;
  }
  // The same members in another order and with white space: still a valid header, but the
  // associated data is the stored bytes, so the seal no longer opens.
  const ContainerHeader parsed = ContainerHeader::parse(header);
  std::string reordered = parsed.dump(1);
  Bytes moved = {'Q', 'E', 'L', 'A'};
  const auto n = static_cast<std::uint32_t>(reordered.size());
  moved.insert(moved.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  moved.insert(moved.end(), reordered.begin(), reordered.end());
  // The nonce, tag and ciphertext are carried over unchanged, so the header bytes and their length
  // are all that differ from c.
  moved.insert(moved.end(), c.begin() + 8 + static_cast<std::ptrdiff_t>(l), c.end());
  EXPECT_NO_THROW((void)validateHeaderV2(moved));
  EXPECT_THROW((void)decryptContainerV2(moved, kGoldenKey), AuthenticationError);
  EXPECT_THROW((void)decryptContainerV2(c, kOtherKey), AuthenticationError);
  // A string that cannot serve as a key raises std::invalid_argument, unlike the usable but wrong
  // key above, which fails only at the seal.
  EXPECT_THROW((void)decryptContainerV2(c, "c2hvcnQ="), std::invalid_argument);
}

TEST(ContainerV2Test, LenientCheckTakesVersion1AndNoneButNothingElse) {
  const auto x = bytesOf("x");
  // The lenient check accepts version 1, null or no version at all. It refuses 2 as well as the
  // string "2", so it is not a looser form of the version-2 check.
  EXPECT_EQ(checkContainerVersion(sealedWith("{\"version\":1}", x))["version"], 1);
  EXPECT_TRUE(checkContainerVersion(sealedWith("{\"version\":null}", x)).is_object());
  EXPECT_TRUE(checkContainerVersion(sealedWith("{}", x)).is_object());
  EXPECT_EQ(messageOf([&] { (void)checkContainerVersion(sealedWith("{\"version\":\"2\"}", x)); }),
            kUnsupportedContainer);
  EXPECT_EQ(messageOf([&] { (void)checkContainerVersion(sealedWith("{\"version\":2}", x)); }),
            kUnsupportedContainer);
}

TEST(ContainerV2Test, HeaderFileReadRefusesBeforeTheBodyAndChoosesItsText) {
  TempDir dir;
  const Bytes c = validContainer();
  const std::size_t l = (std::size_t{c[6]} << 8) | c[7];
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view message;
  };
  // Only the first eight bytes exist, so the limit on L must be applied before the header is read;
  // otherwise this would be reported as a short file.
  Bytes longHeader = {'Q', 'E', 'L', 'A', 0, 1, 0, 1};
  // The file reader chooses its text by how far it gets: a missing or wrong magic gives the long
  // text, and a right magic with a cut length the short one. In the last row 30 + l bytes keep ten
  // of the sixteen tag bytes, so the head is incomplete.
  const std::vector<Case> table = {
      {"3 bytes", {'Q', 'E', 'L'}, kNotContainerLong},
      {"wrong magic", {'P', 'K', 3, 4, 0, 0, 0, 0, 0}, kNotContainerLong},
      {"5 bytes", {'Q', 'E', 'L', 'A', 0}, kNotContainer},
      {"L = 65,537", longHeader, kContainerDamaged},
      {"ends inside the tag", Bytes(c.begin(), c.begin() + 30 + static_cast<std::ptrdiff_t>(l)),
       kHeaderDamaged},
  };
  for (const auto& t : table) {
    const std::string path = dir.file(t.what);
    writeBytes(path, t.bytes);
    EXPECT_EQ(messageOf([&] { (void)readContainerHeaderFile(path); }), t.message) << t.what;
  }
  // The head alone is enough: a file cut right after the tag still gives its header.
  const std::string headOnly = dir.file("head-only");
  // 36 + l bytes end exactly after the tag. The header is returned without any ciphertext, so a
  // successful read says nothing about whether the content is whole.
  writeBytes(headOnly, std::span(c).first(36 + l));
  EXPECT_EQ(readContainerHeaderFile(headOnly)["file_id"], "f_1");
  const std::string legacy = dir.file("v1");
  writeBytes(legacy, sealedWith("{\"file_id\":\"a\",\"name\":\"b\"}", bytesOf("x")));
  EXPECT_EQ(messageOf([&] { (void)readContainerHeaderFile(legacy); }), kUnsupportedContainer);
  EXPECT_EQ(readContainerHeaderFile(legacy, true)["file_id"], "a");
  // A file that cannot be opened raises FileSystemError, which keeps it apart from a file that is
  // not a container.
  EXPECT_THROW((void)readContainerHeaderFile(dir.file("missing")), FileSystemError);
}

TEST(SanitizeFileNameTest, Table) {
  const std::string korean100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "가";
    return s;
  }();
  // Each syllable takes three bytes in UTF-8, so 66 of them are 198 bytes. A 67th would make 201
  // and is dropped whole, so the cut never splits a character.
  const std::string korean66 = korean100.substr(0, 66 * 3);
  // A single letter before a colon is dropped like a drive, but "ab:c" only has its colon
  // replaced. Reserved device names get an underscore even with an extension or a space before the
  // dot, while COM10 is not reserved. Control characters vanish, whereas each of the six forbidden
  // marks becomes one underscore. A name with nothing left becomes "file". The literal is split
  // after \x7f because the following b would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"C:\\docs\\2024\\report.docx", "report.docx"},
      {"a:b", "b"},
      {"ab:c", "ab_c"},
      {"  ..plan.. ", "plan"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"lpt9 .log", "_lpt9 .log"},
      {"COM10.txt", "COM10.txt"},
      {"", "file"},
      {"...", "file"},
      {"dir/sub/", "sub"},
      {"/", "file"},
      {"a\x01\x1f\x7f"
       "b.txt",
       "ab.txt"},
      {"what<>\"|?*.txt", "what______.txt"},
      {"\xe3\x80\x80"
       "보고서.hwp\xe3\x80\x80",
       "보고서.hwp"},
      {korean100, korean66},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(sanitizeFileName(in), out) << in;
}

// A disk that says it wrote everything but keeps only the first half of each write.
class TornDisk final : public platform::FileSystem {
 public:
  // Rounds up, so a write of 3 bytes keeps 2 and a write of 1 loses nothing. The full size is
  // returned, so a caller that loops over short writes sees nothing to repeat; a real error still
  // passes through as -1.
  ssize_t write(int fd, const std::uint8_t* data, std::size_t size) override {
    if (m_real.write(fd, data, (size + 1) / 2) < 0) return -1;
    return static_cast<ssize_t>(size);
  }
  // From here on the calls go to the real file system, so the tear in write is the fault under
  // test.
  int fsync(int fd) override { return m_real.fsync(fd); }
  int linkat(int a, const char* b, int c, const char* d, int e) override {
    return m_real.linkat(a, b, c, d, e);
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned e) override {
    return m_real.renameat2(a, b, c, d, e);
  }
  int unlinkat(int a, const char* b, int c) override { return m_real.unlinkat(a, b, c); }
  int mkdirat(int a, const char* b, mode_t c) override { return m_real.mkdirat(a, b, c); }
  int fchmod(int fd, mode_t m) override { return m_real.fchmod(fd, m); }
  int fremovexattr(int fd, const char* n) override { return m_real.fremovexattr(fd, n); }
  ssize_t copyFileRange(int a, int b, std::size_t c) override {
    return m_real.copyFileRange(a, b, c);
  }
  // A fixed answer keeps the test independent of where the temporary folder is mounted.
  bool onNetworkFileSystem(int) override { return false; }

 private:
  platform::SystemFileSystem m_real;
};

TEST(WriteFileExclusiveTest, CreatesAUserOnlyFileAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir.file("새 파일.qela");
  // 3,145,735 bytes: more than three times 1 MiB and not a multiple of it, so a writer or reader
  // working in blocks must also handle a short last one.
  const Bytes bytes(3 * 1048576 + 7, 0x5a);
  EXPECT_EQ(writeFileExclusive(path, bytes), path);
  EXPECT_EQ(readBytes(path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string taken = dir.file("taken");
  writeBytes(taken, bytesOf("old"));
  // An existing name is an error even for a valid write, and the old content must survive it.
  EXPECT_THROW((void)writeFileExclusive(taken, bytes), FileSystemError);
  EXPECT_EQ(readBytes(taken), Bytes({'o', 'l', 'd'}));
  try {
    (void)writeFileExclusive(dir.file("no-such-folder/x"), bytes);
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
  }
}

TEST(WriteFileExclusiveTest, AStopAtAnyPointBeforeTheLinkLeavesNothingUnderTheName) {
  TempDir dir;
  const Bytes bytes(2 * 1048576 + 1, 0x11);
  // Every round uses a fresh recorder and the same name. That works only because each stop leaves
  // the folder empty, so the check also catches a temporary file left behind.
  for (const char* point : {"written", "synced", "checked"}) {
    platform::RecordingFileSystem recording;
    recording.stopAt = point;
    EXPECT_THROW((void)writeFileExclusive(recording, dir.file("f"), bytes), FileSystemError)
        << point;
    EXPECT_TRUE(fs::is_empty(dir.path())) << point;
  }
  // Stopped once linked, the name already holds the whole file.
  platform::RecordingFileSystem recording;
  recording.stopAt = "linked";
  // The call still throws although the file is complete under its name, so a caller must not take
  // this exception to mean that nothing was written.
  EXPECT_THROW((void)writeFileExclusive(recording, dir.file("f"), bytes), FileSystemError);
  EXPECT_EQ(readBytes(dir.file("f")), bytes);
}

TEST(WriteFileExclusiveTest, ATornWriteIsCaughtByTheReadBackAndNeverNamed) {
  TempDir dir;
  TornDisk torn;
  // However the 100,000 bytes are divided into writes, about half of them reach the disk while
  // each write reports success. Only reading the file back can show the loss.
  const Bytes bytes(100000, 0x22);
  try {
    (void)writeFileExclusive(torn, dir.file("f"), bytes);
    ADD_FAILURE() << "a torn write was reported as saved";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), kWriteIncomplete);
    // The error carries an empty path, since the file never received its name.
    EXPECT_EQ(e.path(), "");
  }
  // The check covers the whole folder, so the partly written data must be gone too and not merely
  // left without its final name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace qela::app
