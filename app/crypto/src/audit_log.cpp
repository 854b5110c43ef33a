#include "qela/app/crypto/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "primitives.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/hex.h"
#include "qela/json_text.h"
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

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i > start) lines.emplace_back(text, start, i - start);
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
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
  if (const char* user = std::getenv("USER")) identity.user = user;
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
  const std::vector<std::string> lines = splitLines(text);
  AuditRecord record;
  record.seq = 1;
  if (!lines.empty()) {
    const Json last = Json::parse(lines.back(), nullptr, false);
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

std::vector<std::string> AuditLog::readAuditLines() const { return readLines(nullptr); }

std::vector<std::string> AuditLog::readLines(std::optional<std::string>* head) const {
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
  auto lines = splitLines(readWhole(fd.get(), path));
  if (head != nullptr) *head = m_head.loadHead();
  return lines;
}

AuditChainResult AuditLog::verifyAuditChain() const {
  std::optional<std::string> head;
  const std::vector<std::string> lines = readLines(&head);
  const auto count = static_cast<std::int64_t>(lines.size());
  std::string expectedPrev;
  for (std::int64_t j = 1; j <= count; ++j) {
    const std::string& line = lines[static_cast<std::size_t>(j - 1)];
    const Json record =
        nestingWithin(line, kMaxRecordNesting) ? Json::parse(line, nullptr, false) : Json();
    const bool fits = record.is_object() && record.contains("seq") &&
                      record["seq"].is_number_integer() && record["seq"].get<std::int64_t>() == j &&
                      record.contains("prev") && record["prev"] == expectedPrev &&
                      record.contains("hash") && record["hash"].is_string() &&
                      record["hash"].get<std::string>() == hashOfLine(record);
    if (!fits) return {j, count, false};
    expectedPrev = record["hash"].get<std::string>();
  }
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
  std::vector<std::uint8_t> out;
  for (const std::string& line : readAuditLines()) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  return out;
}

}  // namespace qela::app
