// Fuzzes the audit log's reader and chain check on a log file made from the fuzz bytes: the
// first line is the stored head ("-" for none), the rest is the log. What must hold: the check
// counts every line the reader returns, reports a break within them or at the head, changes
// nothing on disk, the export is the lines as read, and the verdict stays the same with every
// record rewritten in the JSON parser's own form; a log found intact stays intact, one record
// longer and with the head it stores, after an append. The custom mutator changes one
// line or the head and re-seals the chain from there (each record written again with its
// sequence number, predecessor and hash), so most inputs reach the later records and the head;
// now and then it writes the changed line in another JSON form of the same values.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/crypto/audit_log.h"

namespace app = qela::app;
using Json = nlohmann::json;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

class MemoryHead final : public app::AuditHeadStore {
 public:
  std::optional<std::string> head;
  std::optional<std::string> loadHead() override { return head; }
  void storeHead(const std::string& headJson) override { head = headJson; }
};

const std::filesystem::path& logFile() {
  static const std::filesystem::path file = [] {
    static char folder[] = "/tmp/qela-fuzz-audit-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return std::filesystem::path(folder) / "audit.jsonl";
  }();
  return file;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

std::vector<std::string> splitOnLineFeed(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line whose members are the record's, strings where the writer writes strings, as the
// record it describes.
std::optional<app::AuditRecord> recordOf(const std::string& line) {
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  app::AuditRecord r;
  for (const auto& [key, field] : {std::pair{"at", &r.at},
                                   {"user", &r.user},
                                   {"host", &r.host},
                                   {"event", &r.event},
                                   {"file", &r.file},
                                   {"detail", &r.detail}}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

// Writes the records from `from` on again with their sequence numbers, predecessors and
// hashes, and the head after them; lines that describe no record stay as they are.
void reseal(std::vector<std::string>& lines, std::size_t from, bool withHead) {
  std::string prev;
  std::int64_t seq = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto r = recordOf(lines[i]);
    ++seq;
    if (!r) continue;
    r->seq = seq;
    r->prev = prev;
    if (i >= from) lines[i] = app::auditRecordLine(*r);
    prev = app::auditRecordHash(*r);
  }
  if (withHead) {
    lines[0] = "[" + std::to_string(seq) + ",\"" + prev + "\"]";
  }
}

// Arrays and objects nested at most `limit` deep, outside strings: deeper lines are breaks the
// check finds without parsing them, and are left as they are here.
bool nestedAtMost(const std::string& line, int limit) {
  int depth = 0;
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
    } else if ((c == '[' || c == '{') && ++depth > limit) {
      return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The line with an escape where the log's writer writes none, inside a value so the members
// stay as the writer lays them out: each '/' as "\\/", or the first or last character of the
// time as "\\u00xx" (the last in upper case). A parser reads the same values from it, so a
// record stays intact.
std::string inAnotherForm(std::string line, unsigned int form) {
  static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
  const std::size_t time = line.find("\"at\":\"");
  if (form % 3 == 0 || time == std::string::npos || line[time + 6] == '"') {
    for (std::size_t at = 0; (at = line.find('/', at)) != std::string::npos; at += 2) {
      line.insert(at, 1, '\\');
    }
    return line;
  }
  const bool last = form % 3 == 2;
  const std::size_t end = line.find('"', time + 6);
  if (end == std::string::npos) return line;
  const std::size_t at = last ? end - 1 : time + 6;
  const auto c = static_cast<unsigned char>(line[at]);
  if (c < 0x20 || c >= 0x80 || c == '\\') return line;
  const char* hex = kHex + (last ? 16 : 0);
  line.replace(at, 1, std::string("\\u00") + hex[c >> 4] + hex[c & 0xF]);
  return line;
}

struct Split {
  std::optional<std::string> head;
  std::string log;
};

Split split(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  Split s;
  if (first != "-") s.head = first;
  s.log = end == std::string::npos ? std::string() : text.substr(end + 1);
  return s;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  std::vector<std::string> lines =
      splitOnLineFeed(std::string(reinterpret_cast<char*>(data), size));
  if (lines.size() < 2 || seed % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  const std::size_t at = (seed >> 3) % lines.size();
  std::string& line = lines[at];
  const std::size_t length = line.size();
  line.resize(length + 64);
  line.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(line.data()), length, line.size()));
  if ((seed >> 10) % 4 != 0) reseal(lines, at == 0 ? 1 : at, at != 0 && (seed >> 12) % 4 != 0);
  if (at != 0 && (seed >> 14) % 4 == 0) lines[at] = inAnotherForm(lines[at], seed >> 16);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Split input = split(data, size);
  writeFile(logFile(), input.log);
  MemoryHead head;
  head.head = input.head;
  std::int64_t now = 1'800'000'000'000'000;
  app::AuditLog log(
      logFile(), head, [&now] { return now++; },
      [] {
        return app::AuditIdentity{"user", "host"};
      });

  const app::AuditChainResult result = log.verifyAuditChain();
  const std::vector<std::string> lines = log.readAuditLines();
  const std::vector<std::uint8_t> exported = log.auditExportBytes();
  if (readFile(logFile()) != input.log || head.head != input.head) std::abort();
  if (result.count != static_cast<std::int64_t>(lines.size())) std::abort();
  if (result.intact == result.brokenAt.has_value()) std::abort();
  if (result.brokenAt && (*result.brokenAt < 1 || *result.brokenAt > result.count + 1)) {
    std::abort();
  }
  std::string joined;
  for (const std::string& line : lines) {
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) std::abort();
    joined += line;
    joined.push_back('\n');
  }
  if (std::string(exported.begin(), exported.end()) != joined) std::abort();

  // The verdict is over the records' values, not the text of their lines: with every record
  // that is a JSON object rewritten in the parser's own form (members in another order), which
  // the check no longer reads as the log's own lines, it stays the same.
  std::string rewritten;
  for (const std::string& line : lines) {
    const Json record = nestedAtMost(line, 64) ? Json::parse(line, nullptr, false) : Json();
    rewritten += record.is_object() ? record.dump() : line;
    rewritten.push_back('\n');
  }
  writeFile(logFile(), rewritten);
  const app::AuditChainResult again = log.verifyAuditChain();
  if (again.brokenAt != result.brokenAt || again.count != result.count ||
      again.intact != result.intact) {
    std::abort();
  }
  writeFile(logFile(), input.log);

  if (result.intact && result.count < INT32_MAX) {
    log.appendAuditRecord(app::AuditEvent::kFileOpened, "파일.txt", "detail");
    const app::AuditChainResult after = log.verifyAuditChain();
    if (!after.intact || after.count != result.count + 1 || !head.head) std::abort();
    const std::vector<std::string> grown = log.readAuditLines();
    if (grown.size() != lines.size() + 1 ||
        !std::equal(lines.begin(), lines.end(), grown.begin())) {
      std::abort();
    }
  }
  return 0;
}
