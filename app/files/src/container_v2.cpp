/*
 * Builds, seals, inspects and opens a binary container made of a magic, a big-endian header
 * length, a JSON header, a nonce, a tag and an encrypted body. Writing goes from
 * buildContainerHeader or nextContainerHeader through canonicalJsonBytes into encryptContainerV2,
 * and writeFileExclusive puts bytes into a new file. Reading starts with the framing check in
 * parseContainerHeader; validateHeaderV2 or the more lenient checkContainerVersion then judges the
 * members, and decryptContainerV2 opens the body and compares its digest. The header is
 * authenticated together with the body, so its bytes must reach the cipher exactly as they are
 * stored.
 */
#include "qela/app/files/container_v2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "qela/app/crypto/container_cipher.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/json_text.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'E', 'L', 'A'};
constexpr std::string_view kAlg = "AES-256-GCM";

[[noreturn]] void fail(std::string_view message) { throw FormatError(std::string(message)); }

bool hasMagic(std::span<const std::uint8_t> b) {
  // The size test has to come first: this form of std::equal takes no end for its second range and
  // would read four bytes regardless.
  return b.size() >= 4 && std::equal(kMagic.begin(), kMagic.end(), b.begin());
}

// ---- UTF-8 code points ----------------------------------------------------------------------

// Decodes UTF-8; a byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A stray continuation byte or a lead byte of F8 and above leaves len at 0, and a sequence cut
    // short by the end of the text fails the bound, so the loop below stays within n.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-formed bits are not enough: F4 90 80 80 yields 0x110000, past the last code point, and
    // ED A0 80 yields the surrogate 0xD800. Both count as malformed.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(0xFFFD);
      // Just one byte is skipped, so decoding resumes at the very next one: E2 82 41 gives U+FFFD,
      // U+FFFD and then 'A'.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::size_t utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  for (const char32_t cp : s) appendUtf8(out, cp);
  return out;
}

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c) {
  // U+FEFF is counted here too, so a byte-order mark at either end of a file name is trimmed like
  // a space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// The UTF-16 code units of a code point, for key order as the service's writers sort.
std::u16string utf16Of(std::string_view utf8) {
  std::u16string out;
  for (const char32_t cp : decodeUtf8(utf8)) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the 20 bits above 0x10000 into a surrogate pair. For U+1F600 the offset is 0xF600,
      // whose upper bits are 0x3D and lower bits 0x200, giving D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

void writeCanonical(std::string& out, const nlohmann::json& value);

// Recurses through objects and arrays and writes no whitespace. Object keys are ordered afresh at
// every depth, while array elements keep their positions because their order carries meaning.
void writeCanonical(std::string& out, const nlohmann::json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::u16string, const std::string*>> keys;
    for (const auto& [key, member] : value.items()) keys.emplace_back(utf16Of(key), &key);
    // UTF-16 order differs from byte order beyond the basic plane: U+1F600 starts with D83D and so
    // sorts before U+FF5E, although its code point is larger. Sorting the UTF-8 keys directly
    // would change the output bytes.
    std::sort(keys.begin(), keys.end());
    out.push_back('{');
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, *keys[i].second);
      out.push_back(':');
      writeCanonical(out, value.at(*keys[i].second));
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      writeCanonical(out, value[i]);
    }
    out.push_back(']');
  } else if (value.is_string()) {
    appendJsonString(out, value.get_ref<const std::string&>());
  } else {
    // Numbers, booleans and null are left, and the library's own text for them is used.
    out += value.dump();
  }
}

bool isIntegerValue(const nlohmann::json& v) {
  return v.is_number_integer() || v.is_number_unsigned();
}

// True only for a JSON integer, so 2.0 or "2" does not equal 2. The last test rules out unsigned
// values above INT64_MAX, which would otherwise be compared after wrapping to a negative number.
bool equalsInteger(const nlohmann::json& header, const char* key, std::int64_t expected) {
  const auto it = header.find(key);
  return it != header.end() && isIntegerValue(*it) && it->get<std::int64_t>() == expected &&
         !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX);
}

// Upper-case digits are refused because decryptContainerV2 compares the digest as text, where
// another spelling of the same hash would look like different content.
bool isLowerSha256(const nlohmann::json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() == 64 &&
         isLowerHex(v.get_ref<const std::string&>(), 64);
}

// Turns the base64 text into exactly kCipherKeyBytes of key or throws invalid_argument. The
// intermediate buffer is wiped on the wrong-length path as well as on success, so the key does not
// linger in ordinary memory.
SecretBytes decodeDataKey(std::string_view base64) {
  auto decoded = decodeBase64(base64, kCipherKeyBytes + 1);
  if (!decoded || decoded->size() != kCipherKeyBytes) {
    if (decoded) secureWipe(*decoded);
    throw std::invalid_argument("data key is not 32 bytes of base64");
  }
  SecretBytes key(*decoded);
  secureWipe(*decoded);
  return key;
}

}  // namespace

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return toHex(sha256Of(bytes)); }

// Formats a UTC time with three fraction digits, or six when the microseconds are not a whole
// number of milliseconds: 1700000000.123 s gives 2023-11-14T22:13:20.123Z, and 123456 microseconds
// instead end it in .123456Z.
std::string containerTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
  // seconds 0 and fraction -1, which becomes -1 and 999999, that is 23:59:59.999999 on the last
  // day of 1969.
  if (fraction < 0) fraction += 1000000, --seconds;
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[40];
  const int ms = static_cast<int>(fraction / 1000);
  const int us = static_cast<int>(fraction % 1000);
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string out = buffer;
  if (us != 0) {
    std::snprintf(buffer, sizeof buffer, "%03d", us);
    out += buffer;
  }
  return out + "Z";
}

std::string canonicalJsonBytes(const nlohmann::json& object) {
  if (!object.is_object()) throw std::invalid_argument("canonical JSON of a non-object");
  std::string out;
  writeCanonical(out, object);
  return out;
}

// Reduces an arbitrary name to one path component, and the order of the steps matters: directories
// go first, then a drive prefix, then forbidden characters, length, outer spaces and dots, and
// last the reserved-name test on what remains. "C:\docs\plan?.txt " ends as "plan_.txt".
std::string sanitizeFileName(std::string_view name) {
  std::u32string s;
  for (const char32_t c : decodeUtf8(name)) {
    if (c > 0x1F && c != 0x7F) s.push_back(c);
  }
  // The last non-empty piece between slashes and backslashes.
  std::u32string last;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t end = s.find_first_of(U"/\\", i);
    const std::size_t stop = end == std::u32string::npos ? s.size() : end;
    // Empty pieces do not replace the last one found, so "a/b//" still yields "b". A name of
    // nothing but separators leaves it empty and ends as "file".
    if (stop > i) last = s.substr(i, stop - i);
    if (end == std::u32string::npos) break;
    i = end + 1;
  }
  s = std::move(last);
  // A drive prefix survives the split only in forms such as "C:plan.txt". It must be removed
  // before the next loop turns its colon into an underscore. The 0x80 test keeps the argument
  // within the range std::isalpha accepts.
  if (s.size() >= 2 && s[1] == U':' && s[0] < 0x80 && std::isalpha(static_cast<int>(s[0]))) {
    s.erase(0, 2);
  }
  for (char32_t& c : s) {
    if (std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos) c = U'_';
  }
  // Cuts at 200 UTF-8 bytes without splitting a code point: of 67 three-byte characters, 201 bytes
  // in all, 66 are kept with 198 bytes.
  std::size_t bytes = 0;
  std::size_t keep = 0;
  while (keep < s.size() && bytes + utf8Length(s[keep]) <= 200) bytes += utf8Length(s[keep++]);
  s.resize(keep);

  auto trim = [&](auto drop) {
    std::size_t b = 0;
    while (b < s.size() && drop(s[b])) ++b;
    std::size_t e = s.size();
    while (e > b && drop(s[e - 1])) --e;
    s = s.substr(b, e - b);
  };
  // Trimming follows the cut because shortening can leave a space or a dot at the new end.
  trim(isWhiteSpace);
  trim([](char32_t c) { return c == U'.' || c == U' '; });
  // Names such as "..." or " . " have nothing left at this point.
  if (s.empty()) return "file";

  // The stem ends at the first dot, not the last, so "con.tar.gz" is tested as "CON" and becomes
  // "_con.tar.gz". Trailing white space is dropped as well, which makes "CON .txt" match.
  std::u32string stem = s.substr(0, s.find(U'.'));
  while (!stem.empty() && isWhiteSpace(stem.back())) stem.pop_back();
  std::string upper;
  for (const char32_t c : stem) {
    // A non-ASCII character becomes '?', which occurs in no reserved name, so it can neither match
    // nor reach std::toupper out of range.
    upper.push_back(c < 0x80 ? static_cast<char>(std::toupper(static_cast<int>(c))) : '?');
  }
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string result = encodeUtf8(s);
  if (std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end()) return "_" + result;
  return result;
}

// Fixes the version and algorithm that validateHeaderV2 demands and sanitizes the name on every
// build. Without an earlier creation time both timestamps come from the same `now` and are equal.
ContainerHeader buildContainerHeader(const HeaderFields& f,
                                     std::chrono::system_clock::time_point now) {
  const std::string time = containerTime(now);
  return ContainerHeader{{"version", 2},
                         {"file_id", f.fileId},
                         {"name", sanitizeFileName(f.name)},
                         {"sha256", f.sha256},
                         {"owner", f.owner},
                         {"alg", std::string(kAlg)},
                         {"created_at", f.createdAt.value_or(time)},
                         {"updated_at", time},
                         {"revision", f.revision},
                         {"size", f.size}};
}

// Makes the header for new content of an existing file. Identity, name, owner and creation time
// carry over, digest and size are the caller's, and the revision goes up by one. Other members of
// the previous header are dropped, and a missing or non-text file_id or name is refused.
ContainerHeader nextContainerHeader(const ContainerHeader& previous, const std::string& sha256,
                                    std::uint64_t size, std::chrono::system_clock::time_point now) {
  const auto fileId = previous.find("file_id");
  const auto name = previous.find("name");
  if (fileId == previous.end() || !fileId->is_string() || name == previous.end() ||
      !name->is_string()) {
    fail(kHeaderInvalid);
  }
  HeaderFields f;
  f.fileId = fileId->get<std::string>();
  f.name = name->get<std::string>();
  const auto owner = previous.find("owner");
  if (owner != previous.end() && owner->is_string()) {
    f.owner = owner->get<std::string>();
  } else if (owner != previous.end() && !owner->is_null()) {
    // An owner of another JSON type is kept as its JSON text, so the number 42 becomes "42". A
    // null or absent owner leaves the field at its default.
    f.owner = owner->dump();
  }
  const auto created = previous.find("created_at");
  if (created != previous.end() && created->is_string()) f.createdAt = created->get<std::string>();
  // A revision the next one cannot follow in a signed 64-bit count would wrap into one the
  // strict reader refuses: the new container could never be opened again.
  const auto revision = previous.find("revision");
  if (revision != previous.end() && revision->is_number_integer() &&
      (revision->is_number_unsigned()
           ? revision->get<std::uint64_t>() >=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
           : revision->get<std::int64_t>() == std::numeric_limits<std::int64_t>::max())) {
    fail(kHeaderInvalid);
  }
  // The addition relies on the check above having excluded the largest value. A previous header
  // without a revision counts as 1, so its successor is 2.
  f.revision = headerRevision(previous) + 1;
  f.sha256 = sha256;
  f.size = size;
  return buildContainerHeader(f, now);
}

// Reads the big-endian length at offset 4, so 00 00 01 2C is 300. The caller must already know
// that at least 8 bytes are present. Each byte is widened before its shift so that the top one
// does not land in a sign bit.
std::uint32_t containerHeaderLength(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
         (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
}

std::int64_t headerRevision(const ContainerHeader& header) {
  const auto it = header.find("revision");
  if (it == header.end() || !it->is_number_integer()) return 1;
  return it->get<std::int64_t>();
}

// Checks framing only: magic, a bounded length, and enough bytes for the header plus the fixed
// parts. Which members the object holds is left to the callers. No body is needed, so a bare head
// passes.
ContainerHeader parseContainerHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || !hasMagic(bytes)) fail(kNotContainer);
  const std::uint32_t length = containerHeaderLength(bytes);
  if (length > kMaxContainerHeaderBytes || bytes.size() < length + kContainerFixedBytes) {
    fail(kHeaderDamaged);
  }
  // nlohmann's reader refuses malformed UTF-8 in strings and any non-ASCII byte outside them.
  auto header = ContainerHeader::parse(bytes.begin() + 8, bytes.begin() + 8 + length, nullptr,
                                       /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON comes back as a discarded value, which is not an object
  // either, so this one test covers both cases.
  if (!header.is_object()) fail(kHeaderDamaged);
  return header;
}

// Version and algorithm are judged before the other members, so a container of another kind is
// reported as unsupported rather than invalid. The revision may be absent but must be at least 1
// when present. The digest is checked for form here and against the content in decryptContainerV2.
ContainerHeader validateHeaderV2(std::span<const std::uint8_t> bytes) {
  ContainerHeader header = parseContainerHeader(bytes);
  const auto alg = header.find("alg");
  if (!equalsInteger(header, "version", 2) || alg == header.end() || *alg != kAlg) {
    fail(kUnsupportedContainer);
  }
  const auto fileId = header.find("file_id");
  const auto name = header.find("name");
  const auto sha = header.find("sha256");
  const auto revision = header.find("revision");
  const bool ok = fileId != header.end() && fileId->is_string() &&
                  !fileId->get_ref<const std::string&>().empty() && name != header.end() &&
                  name->is_string() && sha != header.end() && isLowerSha256(*sha) &&
                  (revision == header.end() ||
                   (revision->is_number_unsigned() && revision->get<std::uint64_t>() >= 1) ||
                   (revision->is_number_integer() && revision->get<std::int64_t>() >= 1));
  if (!ok) fail(kHeaderInvalid);
  return header;
}

// Accepts an absent, null or 1 version as legacy and returns that header with its members
// unchecked, so callers must test each one they use. Version 2 goes through the strict rules.
ContainerHeader checkContainerVersion(std::span<const std::uint8_t> bytes) {
  ContainerHeader header = parseContainerHeader(bytes);
  const auto version = header.find("version");
  if (version == header.end() || version->is_null() || equalsInteger(header, "version", 1)) {
    return header;
  }
  if (equalsInteger(header, "version", 2)) return validateHeaderV2(bytes);
  fail(kUnsupportedContainer);
}

// Validates a file's header without loading its body. With acceptLegacy false a legacy header is
// refused as unsupported.
ContainerHeader readContainerHeaderFile(const std::string& path, bool acceptLegacy) {
  // O_NONBLOCK: a FIFO under the chosen name must not stall the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw FileSystemError("Cannot open file", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileSystemError("Cannot open file", path, errno);
  // The type is tested on the open descriptor, so it describes the very file that is read even if
  // the path changes meanwhile.
  if (!S_ISREG(st.st_mode)) throw FileSystemError("Expected a regular file", path);

  // Room for the 8-byte prefix, the longest header allowed, and 28 bytes of nonce (12) and tag
  // (16).
  std::vector<std::uint8_t> head(8 + kMaxContainerHeaderBytes + 28);
  // Repeats short and interrupted reads, so a result below `count` means the end of the file was
  // reached.
  auto readUpTo = [&](std::size_t from, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(fd.get(), head.data() + from + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileSystemError("Read failed", path, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  const std::size_t first = readUpTo(0, 8);
  if (first < 4 || !hasMagic(std::span(head).first(first))) fail(kNotContainerLong);
  if (first < 8) fail(kNotContainer);
  const std::uint32_t length = containerHeaderLength(head);
  // The bound must precede the next read, whose size comes from the file and whose target buffer
  // has a fixed size.
  if (length > kMaxContainerHeaderBytes) fail(kContainerDamaged);
  const std::size_t rest = readUpTo(8, length + 28);
  // Nothing beyond the tag is read: a complete head of L + 36 bytes passes the framing check
  // without the body, and a file that ends sooner fails it.
  const auto view = std::span<const std::uint8_t>(head).first(8 + rest);
  return acceptLegacy ? checkContainerVersion(view) : validateHeaderV2(view);
}

// Layout for a header of l bytes: prefix at 0, header at 8, nonce at 8 + l, tag at 20 + l,
// ciphertext at 36 + l. With l = 300 these are 308, 320 and 336. The header's sha256 must already
// be that of the plaintext; it is not checked here, but decryptContainerV2 refuses a mismatch.
std::vector<std::uint8_t> encryptContainerV2(std::span<const std::uint8_t> plaintext,
                                             const ContainerHeader& header,
                                             std::string_view dataKeyBase64) {
  const std::string h = canonicalJsonBytes(header);
  const SecretBytes key = decodeDataKey(dataKeyBase64);
  // The length field has 32 bits, so a longer header could not be described.
  if (h.size() > UINT32_MAX) throw std::length_error("container header");
  const std::size_t l = h.size();
  std::vector<std::uint8_t> out(l + kContainerFixedBytes + plaintext.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(l >> 24);
  out[5] = static_cast<std::uint8_t>(l >> 16);
  out[6] = static_cast<std::uint8_t>(l >> 8);
  out[7] = static_cast<std::uint8_t>(l);
  std::copy(h.begin(), h.end(), out.begin() + 8);
  // A new random nonce for every container: repeating one under the same key breaks GCM.
  const SecretBytes nonce = secureRandomBytes(kCipherNonceBytes);
  std::copy(nonce.span().begin(), nonce.span().end(),
            out.begin() + static_cast<std::ptrdiff_t>(8 + l));
  const std::span<std::uint8_t> all(out);
  containerCipher().seal(key.span(), nonce.span(), all.subspan(8, l), plaintext,
                         all.subspan(36 + l), all.subspan(20 + l).first<kCipherTagBytes>());
  return out;
}

SecretBytes decryptContainerV2(std::span<const std::uint8_t> container,
                               std::string_view dataKeyBase64) {
  // Validation guarantees at least l + 36 bytes, which keeps every subspan below in range.
  const ContainerHeader header = validateHeaderV2(container);
  const std::size_t l = containerHeaderLength(container);
  const SecretBytes key = decodeDataKey(dataKeyBase64);
  // The associated data is the stored header bytes, not a fresh serialization, so any altered
  // header byte makes the tag fail.
  SecretBytes plain = containerCipher().open(key.span(), container.subspan(8 + l, 12),
                                             container.subspan(8, l), container.subspan(36 + l),
                                             container.subspan(20 + l).first<kCipherTagBytes>());
  // The tag shows that header and body were sealed together; this shows that the digest in the
  // header really is that of the content.
  if (sha256Hex(plain.span()) != header.at("sha256").get_ref<const std::string&>()) {
    fail(kContentMismatch);
  }
  return plain;
}

std::string writeFileExclusive(const std::string& path, std::span<const std::uint8_t> bytes) {
  platform::SystemFileSystem fs;
  return writeFileExclusive(fs, path, bytes);
}

namespace {

// The exclusive write with its permission bits: the user's alone, or the given ones.
template <typename... Access>
std::string writeExclusive(platform::FileSystem& fs, const std::string& path,
                           std::span<const std::uint8_t> bytes, Access... access) {
  std::error_code ec;
  // The write uses an absolute, normalized path, while errors and the return value carry the path
  // as the caller gave it.
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec || path.empty()) throw FileSystemError("Exclusive create failed", path, EINVAL);
  const auto written = platform::writeNewFileReadBack(fs, absolute, bytes, access...);
  if (written.ok()) return path;
  // Known causes become errno values. The last two leave the switch, and a missing parent
  // directory is told apart from a write that did not complete.
  switch (written.error()) {
    case platform::FileError::exists:
      throw FileSystemError("Exclusive create failed", path, EEXIST);
    case platform::FileError::permission:
      throw FileSystemError("Exclusive create failed", path, EACCES);
    case platform::FileError::io:
    case platform::FileError::tooLarge:
      break;
  }
  // The error_code overload does not throw, so a failed lookup also counts as a missing directory.
  if (!std::filesystem::is_directory(std::filesystem::path(absolute).parent_path(), ec)) {
    throw FileSystemError("Exclusive create failed", path, ENOENT);
  }
  throw FileSystemError(std::string(kWriteIncomplete), "");
}

}  // namespace

std::string writeFileExclusive(platform::FileSystem& fs, const std::string& path,
                               std::span<const std::uint8_t> bytes) {
  return writeExclusive(fs, path, bytes, /*userOnly=*/true);
}

// Uses the caller's permission bits and name-sync choice in place of the user-only default.
std::string writeFileExclusive(platform::FileSystem& fs, const std::string& path,
                               std::span<const std::uint8_t> bytes, platform::PermissionBits bits,
                               platform::NameSync sync) {
  return writeExclusive(fs, path, bytes, bits, sync);
}

}  // namespace qela::app
