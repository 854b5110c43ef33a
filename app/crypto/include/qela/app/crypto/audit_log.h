#pragma once
// The standalone audit log: a file of JSON lines, each record carrying the SHA-256 of the one
// before it, and the last record's [seq, hash] kept as the head in the preferences. Appends are
// serial within the process (one mutex) and across processes (an exclusive flock held from
// reading the last record to writing the head), so seq numbers never repeat and the chain
// cannot fork. The log only grows.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qela::app {

enum class AuditEvent {
  kFileProtected,
  kFileOpened,
  kOpenFailed,
  kFileRecovered,
  kRecoveryFailed,
  kRecoveryKeyCreated,
  kRecoveryPublicKeySaved,
  kAuditExported,
};

// "FILE_PROTECTED", "FILE_OPENED", ...
std::string_view auditEventName(AuditEvent event);

// The preferences key of the head.
inline constexpr char kAuditHeadKey[] = "standalone_audit_head";
// A log longer than this is not read; appends then fail rather than exhaust memory.
inline constexpr std::size_t kMaxAuditLogBytes = 256U * 1024U * 1024U;

struct AuditRecord {
  std::int64_t seq = 0;
  std::string at;
  std::string user;
  std::string host;
  std::string event;
  std::string file;
  std::string detail;
  std::string prev;
};

struct AuditChainResult {
  std::optional<std::int64_t> brokenAt;
  std::int64_t count = 0;
  bool intact = false;
};

// Where the head lives (the preferences under kAuditHeadKey in the app, a map in tests).
class AuditHeadStore {
 public:
  virtual ~AuditHeadStore() = default;
  virtual std::optional<std::string> loadHead() = 0;
  // Throws when the head cannot be stored; the append then fails.
  virtual void storeHead(const std::string& headJson) = 0;
};

struct AuditIdentity {
  std::string user;
  std::string host;
};

// The user name from $USER, else the account name of the process's user (its number when it has
// none); the host name from gethostname (FileSystemError on failure).
AuditIdentity systemAuditIdentity();

// The wall clock (CLOCK_REALTIME) in Unix microseconds, the clock the app gives the log.
std::int64_t systemUnixMicros();

// SHA-256 (64 lower-case hex digits) of the JSON array [prev, seq, at, user, host, event, file,
// detail] in the log's JSON text.
std::string auditRecordHash(const AuditRecord& record);

// The record's line without its line feed: the members in log order, `hash` last.
std::string auditRecordLine(const AuditRecord& record);

// "YYYY-MM-DDTHH:MM:SS.mmm" + 3 more digits when the microseconds are not zero + "Z" (UTC).
std::string auditTimestamp(std::int64_t unixMicros);

// "qela-audit-" + the local date and time "YYYY-MM-DDTHHMMSS" + ".jsonl".
std::string auditExportName(const std::tm& localTime);

// `$XDG_DATA_HOME/QELA Standalone`, else `$HOME/.local/share/QELA Standalone`; neither set:
// FileSystemError "No profile directory".
std::filesystem::path standaloneDataFolder();
std::filesystem::path auditLogFile();

class AuditLog {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in microseconds
  using IdentitySource = std::function<AuditIdentity()>;

  AuditLog(std::filesystem::path logFile, AuditHeadStore& head, Clock clock,
           IdentitySource identity);

  // Appends one record after the last one and stores the head. Throws on any failure (no
  // folder, unreadable last line, write error, head not stored); a failed write leaves the
  // log as it was.
  void appendAuditRecord(AuditEvent event, std::string_view file, std::string_view detail);

  std::vector<std::string> readAuditLines() const;
  AuditChainResult verifyAuditChain() const;
  std::vector<std::uint8_t> auditExportBytes() const;

 private:
  // The whole log, and the head read while the log is locked when `head` is given.
  std::string readLog(std::optional<std::string>* head) const;

  std::filesystem::path m_logFile;
  AuditHeadStore& m_head;
  Clock m_clock;
  IdentitySource m_identity;
  std::mutex m_appendMutex;
};

}  // namespace qela::app
