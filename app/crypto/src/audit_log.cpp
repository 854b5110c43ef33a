#include "qela/app/crypto/audit_log.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "primitives.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/hex.h"
#include "qela/json_text.h"
#include "qela/ossl.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

using Json = nlohmann::json;

// Any value a (possibly edited) line may hold, written as the log writes its lines (no
// whitespace, strings with the fewest escapes), for the hash input.
void appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendValue(out, v[i]);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        appendValue(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += v.dump();
      break;
  }
}

std::string hashOfValues(const std::vector<Json>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back(',');
    appendValue(text, values[i]);
  }
  text.push_back(']');
  const auto digest = detail::sha256({detail::asBytes(text)});
  return toHex(digest);
}

Json memberOrNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

std::string hashOfLine(const Json& record) {
  return hashOfValues({memberOrNull(record, "prev"), memberOrNull(record, "seq"),
                       memberOrNull(record, "at"), memberOrNull(record, "user"),
                       memberOrNull(record, "host"), memberOrNull(record, "event"),
                       memberOrNull(record, "file"), memberOrNull(record, "detail")});
}

std::string readWhole(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileSystemError("Cannot read audit log", path, errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAuditLogBytes) {
    throw FileSystemError("Audit log too large", path);
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + used, text.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot read audit log", path, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

// The non-empty lines of a log's text one after the other, split at LF, CR LF or CR; views into
// the text. A log holds a million lines ended by LF alone, so each end is found with memchr.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : m_text(text) {}

  std::optional<std::string_view> next() {
    while (m_pos < m_text.size()) {
      std::string_view rest = m_text.substr(m_pos);
      const void* lf = std::memchr(rest.data(), '\n', rest.size());
      if (lf != nullptr) {
        rest = rest.substr(0, static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()));
      }
      if (const std::size_t cr = rest.find('\r'); cr != std::string_view::npos) {
        rest = rest.substr(0, cr);
      }
      m_pos += rest.size() + 1;
      if (!rest.empty()) return rest;
    }
    return std::nullopt;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  while (const std::optional<std::string_view> line = reader.next()) lines.push_back(*line);
  return lines;
}

// Arrays and objects nested at most `limit` deep (brackets inside strings not counted). The
// hash input walks and copies a line's values recursively, so a line edited to nest deeper
// must be refused before it is read, not followed to the end of the stack.
constexpr std::size_t kMaxRecordNesting = 64;

bool nestingWithin(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The length of the well-formed UTF-8 sequence (RFC 3629, section 4) that `s` starts with, whose
// first byte is not ASCII; 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// The length, quotes included, of the JSON string that `text` starts with when it is exactly
// what appendJsonString writes for its value (the fewest escapes, well-formed UTF-8); 0 for any
// other token. Such a token is its value's text in the hash input as it stands.
std::size_t writtenStringLength(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return 0;
    if (c == '\\') {
      if (i + 1 == text.size()) return 0;
      switch (text[i + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          continue;
        case 'u':
          break;
        default:
          return 0;
      }
      // "\u00xx" in lower case, only for the control bytes without a short escape.
      static constexpr std::string_view kHex = "0123456789abcdef";
      if (text.size() - i < 6 || text.substr(i, 4) != "\\u00" || text[i + 4] < '0' ||
          text[i + 4] > '1' || kHex.find(text[i + 5]) == std::string_view::npos) {
        return 0;
      }
      const std::size_t value = (text[i + 4] == '1' ? 16 : 0) + kHex.find(text[i + 5]);
      if (value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t') {
        return 0;
      }
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) return 0;
    i += length;
  }
  return 0;
}

// A record line exactly as auditRecordLine writes it, taken apart without building a JSON value:
// the tokens as they stand, quotes included. Reading a million lines into JSON values cost the
// chain check four times its hashing; every other line goes to the general reader.
struct WrittenRecord {
  std::int64_t seq = 0;
  std::string_view seqText;
  // at, user, host, event, file, detail, prev, hash
  std::array<std::string_view, 8> strings;
};

// Printable ASCII without a backslash throughout: every quote in such a line is a string's
// end or start, and every string in it is written as its value stands. One pass the compiler
// vectorises; most records are such lines.
bool plainAscii(std::string_view line) {
  unsigned char special = 0;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    special |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) >= 0x5F) |
               static_cast<unsigned char>(c == '\\');
  }
  return special == 0;
}

// writtenStringLength for a string of a plain ASCII line: up to the next quote.
std::size_t plainStringLength(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  const void* quote = std::memchr(text.data() + 1, '"', text.size() - 1);
  return quote == nullptr
             ? 0
             : static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1;
}

// Takes `key` off the front of `line` when the line starts with it. The key's length is known
// here, so the comparison compiles to a few word compares.
template <std::size_t N>
bool takeKey(std::string_view& line, const char (&key)[N]) {
  constexpr std::size_t length = N - 1;
  if (line.size() < length || std::memcmp(line.data(), key, length) != 0) return false;
  line.remove_prefix(length);
  return true;
}

// Fills `record` from the line when it has that form; false otherwise. `record` is reused from
// line to line: set up and copied out afresh for each, it cost a fifth of the reading.
bool readWrittenLine(std::string_view line, WrittenRecord& record) {
  const bool plain = plainAscii(line);
  // Takes `key` and the string token after it off the front of the line.
  const auto member = [&line, plain](const auto& key, std::string_view& token) {
    if (!takeKey(line, key)) return false;
    const std::size_t length = plain ? plainStringLength(line) : writtenStringLength(line);
    token = line.substr(0, length);
    line.remove_prefix(length);
    return length != 0;
  };
  if (!takeKey(line, "{\"seq\":")) return false;
  // 1 to 18 digits without a leading zero: a positive integer, as std::to_string writes it.
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t digits = 0;
  record.seq = 0;
  while (digits < line.size() && digits < 18 && isDigit(line[digits])) {
    record.seq = record.seq * 10 + (line[digits] - '0');
    ++digits;
  }
  if (digits == 0 || line[0] == '0' || (digits < line.size() && isDigit(line[digits]))) {
    return false;
  }
  record.seqText = line.substr(0, digits);
  line.remove_prefix(digits);
  auto& strings = record.strings;
  const bool complete = member(",\"at\":", strings[0]) && member(",\"user\":", strings[1]) &&
                        member(",\"host\":", strings[2]) && member(",\"event\":", strings[3]) &&
                        member(",\"file\":", strings[4]) && member(",\"detail\":", strings[5]) &&
                        member(",\"prev\":", strings[6]) && member(",\"hash\":", strings[7]);
  return complete && line == "}";
}

// SHA-256 in lower-case hex with one context and one fetched digest for a whole check; setting
// both up for each of a million records cost more than the hashing.
class RecordHasher {
 public:
  // Each byte's two hex digits, so a digest is written 2 bytes at a time.
  static constexpr auto kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {kHex[b >> 4], kHex[b & 0xF]};
    return pairs;
  }();

  RecordHasher() : m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_ctx(EVP_MD_CTX_new()) {
    if (!m_md || !m_ctx) throw std::runtime_error("SHA-256 unavailable");
  }

  std::string_view hexDigest(std::string_view input) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(m_ctx.get(), m_md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(m_ctx.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
      throw std::runtime_error("SHA-256 failed");
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
      std::memcpy(&m_hex[2 * i], kHexPairs[digest[i]].data(), 2);
    }
    return {m_hex.data(), m_hex.size()};
  }

 private:
  std::unique_ptr<EVP_MD, ossl::Deleter<EVP_MD_free>> m_md;
  ossl::MdCtx m_ctx;
  std::array<char, 64> m_hex{};
};

// The hash input of a written record: its values' JSON text in hash order, [prev, seq, at, user,
// host, event, file, detail].
void writtenHashInput(const WrittenRecord& r, std::string& out) {
  std::size_t size = r.seqText.size() + 9;  // brackets and commas
  for (std::size_t m = 0; m < 7; ++m) size += r.strings[m].size();
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  *at++ = '[';
  put(r.strings[6]);
  *at++ = ',';
  put(r.seqText);
  for (std::size_t m = 0; m < 6; ++m) {
    *at++ = ',';
    put(r.strings[m]);
  }
  *at = ']';
}

std::string_view unquoted(std::string_view token) { return token.substr(1, token.size() - 2); }

void lockFile(int fd, int operation, const std::string& path) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) throw FileSystemError("Cannot lock audit log", path, errno);
  }
}

void createFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder)
    createFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FileSystemError("Cannot create folder", folder.string(), errno);
  }
}

// $USER, else the account name of the process's user, else its number: a record always names
// the user, also where a service or a scheduled job starts the program without $USER.
std::string processUserName() {
  const char* user = std::getenv("USER");
  if (user != nullptr && user[0] != '\0') return user;
  const uid_t uid = ::geteuid();
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::string_view auditEventName(AuditEvent event) {
  switch (event) {
    case AuditEvent::kFileProtected:
      return "FILE_PROTECTED";
    case AuditEvent::kFileOpened:
      return "FILE_OPENED";
    case AuditEvent::kOpenFailed:
      return "OPEN_FAILED";
    case AuditEvent::kFileRecovered:
      return "FILE_RECOVERED";
    case AuditEvent::kRecoveryFailed:
      return "RECOVERY_FAILED";
    case AuditEvent::kRecoveryKeyCreated:
      return "RECOVERY_KEY_CREATED";
    case AuditEvent::kRecoveryPublicKeySaved:
      return "RECOVERY_PUBLIC_KEY_SAVED";
    case AuditEvent::kAuditExported:
      return "AUDIT_EXPORTED";
  }
  throw std::logic_error("unknown audit event");
}

AuditIdentity systemAuditIdentity() {
  AuditIdentity identity;
  identity.user = processUserName();
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    throw FileSystemError("Cannot read host name", "", errno);
  }
  identity.host = host;
  return identity;
}

std::int64_t systemUnixMicros() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string auditRecordHash(const AuditRecord& r) {
  return hashOfValues({Json(r.prev), Json(r.seq), Json(r.at), Json(r.user), Json(r.host),
                       Json(r.event), Json(r.file), Json(r.detail)});
}

std::string auditRecordLine(const AuditRecord& r) {
  std::string line = "{\"seq\":" + std::to_string(r.seq);
  const std::pair<const char*, const std::string*> members[] = {
      {"at", &r.at},     {"user", &r.user},     {"host", &r.host}, {"event", &r.event},
      {"file", &r.file}, {"detail", &r.detail}, {"prev", &r.prev}};
  for (const auto& [key, value] : members) {
    line += ",\"";
    line += key;
    line += "\":";
    appendJsonString(line, *value);
  }
  line += ",\"hash\":\"" + auditRecordHash(r) + "\"}";
  return line;
}

std::string auditTimestamp(std::int64_t unixMicros) {
  std::int64_t seconds = unixMicros / 1'000'000;
  std::int64_t micros = unixMicros % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) throw std::runtime_error("time out of range");
  char buf[80];
  const int ms = static_cast<int>(micros / 1000);
  const int us = static_cast<int>(micros % 1000);
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  if (us != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%03d", us);
  return std::string(buf, static_cast<std::size_t>(n)) + "Z";
}

std::string auditExportName(const std::tm& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string("qela-audit-") + buf + ".jsonl";
}

std::filesystem::path standaloneDataFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return std::filesystem::path(dataHome) / "QELA Standalone";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "QELA Standalone";
  }
  throw FileSystemError("No profile directory", "");
}

std::filesystem::path auditLogFile() {
  return standaloneDataFolder() / "qela-standalone-audit.jsonl";
}

AuditLog::AuditLog(std::filesystem::path logFile, AuditHeadStore& head, Clock clock,
                   IdentitySource identity)
    : m_logFile(std::move(logFile)),
      m_head(head),
      m_clock(std::move(clock)),
      m_identity(std::move(identity)) {}

void AuditLog::appendAuditRecord(AuditEvent event, std::string_view file, std::string_view detail) {
  const std::lock_guard<std::mutex> guard(m_appendMutex);
  const std::string path = m_logFile.string();
  createFolders(m_logFile.parent_path());
  const UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw FileSystemError("Cannot open audit log", path, errno);
  // Held until the head is stored: another run cannot read the same last record meanwhile.
  lockFile(fd.get(), LOCK_EX, path);

  const std::string text = readWhole(fd.get(), path);
  const std::vector<std::string_view> lines = splitLines(text);
  AuditRecord record;
  record.seq = 1;
  if (!lines.empty()) {
    const Json last = Json::parse(lines.back().begin(), lines.back().end(), nullptr, false);
    if (!last.is_object() || !last.contains("hash") || !last["hash"].is_string() ||
        !last.contains("seq") || !last["seq"].is_number_integer() ||
        last["seq"].get<std::int64_t>() < 0 || last["seq"].get<std::int64_t>() == INT64_MAX) {
      throw FormatError("The last audit record cannot be read.");
    }
    record.prev = last["hash"].get<std::string>();
    record.seq = last["seq"].get<std::int64_t>() + 1;
  }
  const AuditIdentity identity = m_identity();
  record.at = auditTimestamp(m_clock());
  record.user = identity.user;
  record.host = identity.host;
  record.event = std::string(auditEventName(event));
  record.file = std::string(file);
  record.detail = std::string(detail);
  const std::string hash = auditRecordHash(record);

  std::string out;
  // A last line without its line feed (an edit by hand) must not run into the new record.
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') out.push_back('\n');
  out += auditRecordLine(record);
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // Take back a partial record so the log still ends in a readable line; when even that
      // fails, the next append reports the damaged line.
      [[maybe_unused]] const int truncated = ::ftruncate(fd.get(), static_cast<off_t>(text.size()));
      throw FileSystemError("Write failed", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw FileSystemError("Flush failed", path, errno);
  m_head.storeHead("[" + std::to_string(record.seq) + ",\"" + hash + "\"]");
}

std::vector<std::string> AuditLog::readAuditLines() const {
  const std::string text = readLog(nullptr);
  const std::vector<std::string_view> lines = splitLines(text);
  return {lines.begin(), lines.end()};
}

std::string AuditLog::readLog(std::optional<std::string>* head) const {
  const std::string path = m_logFile.string();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno != ENOENT) throw FileSystemError("Cannot open audit log", path, errno);
    if (head != nullptr) *head = m_head.loadHead();
    return {};
  }
  // A shared lock, so a record being appended is read whole or not at all, and the head read
  // under it belongs to the same state of the log.
  lockFile(fd.get(), LOCK_SH, path);
  std::string text = readWhole(fd.get(), path);
  if (head != nullptr) *head = m_head.loadHead();
  return text;
}

AuditChainResult AuditLog::verifyAuditChain() const {
  std::optional<std::string> head;
  const std::string text = readLog(&head);
  LineReader reader(text);
  RecordHasher hasher;
  WrittenRecord written;
  std::string hashInput;
  std::string expectedPrev;
  std::int64_t j = 0;
  // The result of a break at record j counts every line of the log, those after it too.
  const auto brokenAt = [&reader](std::int64_t at) {
    std::int64_t count = at;
    while (reader.next()) ++count;
    return AuditChainResult{at, count, false};
  };
  while (const std::optional<std::string_view> line = reader.next()) {
    ++j;
    // A record as this log writes it, checked on its own text. The previous hash is 64 hex
    // digits or empty, which a written string token holds only as itself.
    if (readWrittenLine(*line, written)) {
      writtenHashInput(written, hashInput);
      const std::string_view hash = unquoted(written.strings[7]);
      if (written.seq != j || unquoted(written.strings[6]) != expectedPrev ||
          hash != hasher.hexDigest(hashInput)) {
        return brokenAt(j);
      }
      expectedPrev.assign(hash);
      continue;
    }
    const Json record = nestingWithin(*line, kMaxRecordNesting)
                            ? Json::parse(line->begin(), line->end(), nullptr, false)
                            : Json();
    const bool fits = record.is_object() && record.contains("seq") &&
                      record["seq"].is_number_integer() && record["seq"].get<std::int64_t>() == j &&
                      record.contains("prev") && record["prev"] == expectedPrev &&
                      record.contains("hash") && record["hash"].is_string() &&
                      record["hash"].get<std::string>() == hashOfLine(record);
    if (!fits) return brokenAt(j);
    expectedPrev = record["hash"].get<std::string>();
  }
  const std::int64_t count = j;
  if (head) {
    const Json stored = Json::parse(*head, nullptr, false);
    const bool matches = stored.is_array() && stored.size() == 2 && stored[0].is_number_integer() &&
                         stored[0].get<std::int64_t>() == count && stored[1].is_string() &&
                         stored[1].get<std::string>() == expectedPrev;
    if (!matches) return {count + 1, count, false};
  }
  return {std::nullopt, count, true};
}

std::vector<std::uint8_t> AuditLog::auditExportBytes() const {
  const std::string text = readLog(nullptr);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + 1);
  for (const std::string_view line : splitLines(text)) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  return out;
}

}  // namespace qela::app
