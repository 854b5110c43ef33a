/*
 * Exercises the hash-chained audit log from outside: records are appended through AuditLog, the
 * JSONL file or the stored head is then edited directly, and verifyAuditChain has to name the
 * sequence number where the chain breaks. The fixture owns the folder, the in-memory head and an
 * advancing clock, so a second log object built from it works on the same file. Other tests make
 * the write fail, append from several threads and processes, and pin the timestamp, export name,
 * identity and data folder helpers. Some change process-wide state, such as the file-size limit or
 * environment variables, which would affect a test running beside them in the same process.
 */
#include "qela/app/crypto/audit_log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/standalone_errors.h"
#include "test_support.h"

namespace qela::app {
namespace {

using Json = nlohmann::json;
using testing::TempDir;

// The head is a public member so that tests can read it, replace it or empty it; nullopt means
// that no head has been stored.
class MemoryHeadStore : public AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return m_head; }
  void storeHead(const std::string& head) override {
    // Throws before the assignment, so a refused store leaves the previous head in place.
    if (m_fail) throw std::runtime_error("preferences unavailable");
    m_head = head;
  }
  std::optional<std::string> m_head;
  bool m_fail = false;
};

// A head kept in a file, so that several processes share it like the preferences.
class FileHeadStore : public AuditHeadStore {
 public:
  explicit FileHeadStore(std::string path) : m_path(std::move(path)) {}
  std::optional<std::string> loadHead() override {
    // A file that cannot be opened counts as no head yet, which is the state before the first
    // append.
    std::ifstream in(m_path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void storeHead(const std::string& head) override {
    // The text goes to a second file that is renamed over the head, so a reader finds either the
    // whole old head or the whole new one.
    const std::string temp = m_path + ".tmp";
    // The stream is a temporary object: it is flushed and closed at the end of this statement,
    // before the rename puts the file in place.
    std::ofstream(temp, std::ios::trunc) << head;
    std::filesystem::rename(temp, m_path);
  }

 private:
  std::string m_path;
};

// The folder "nested" is not created here, so a first append also shows that the log makes its own
// folder.
class AuditLogTest : public ::testing::Test {
 protected:
  // The clock captures this, so a log must not outlive the fixture. Each reading moves m_now on by
  // 1,000 microseconds, which gives successive records different times.
  AuditLog makeLog(AuditHeadStore& head) {
    return AuditLog(
        m_dir.path() / "nested" / "qela-standalone-audit.jsonl", head,
        [this] { return m_now += 1'000; },
        [] {
          return AuditIdentity{"kim", "pc-01"};
        });
  }
  std::filesystem::path logPath() const {
    return m_dir.path() / "nested" / "qela-standalone-audit.jsonl";
  }
  // Splits at line feeds alone: a carriage return stays in its line, a last line without a line
  // feed is still returned, and a missing file gives an empty list.
  std::vector<std::string> fileLines() const {
    std::ifstream in(logPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Rewrites the file without going through the log, so the stored head stays as the last append
  // left it. That difference is what several tests rely on.
  void writeLines(const std::vector<std::string>& lines) const {
    std::ofstream out(logPath(), std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
  }
  // Leaves records 1 to 3 and a head for record 3. The tests that edit index 1 of the lines
  // therefore damage record 2.
  void appendThree(AuditLog& log) {
    log.appendAuditRecord(AuditEvent::kRecoveryKeyCreated, "", "식별자 0011223344556677");
    log.appendAuditRecord(AuditEvent::kFileProtected, "보고서.hwp", "");
    log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  }

  TempDir m_dir;
  MemoryHeadStore m_head;
  std::int64_t m_now = 1'765'000'000'000'000;
};

TEST_F(AuditLogTest, FirstRecordStartsTheChainAndTheSecondLinksToIt) {
  AuditLog log = makeLog(m_head);
  log.appendAuditRecord(AuditEvent::kFileProtected, "a.txt", "");
  log.appendAuditRecord(AuditEvent::kFileOpened, "a.txt", "");
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  const Json second = Json::parse(lines[1]);
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["prev"], "");
  EXPECT_EQ(first["event"], "FILE_PROTECTED");
  EXPECT_EQ(first["user"], "kim");
  EXPECT_EQ(first["host"], "pc-01");
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["prev"], first["hash"]);
  // dump() adds the quotes around the hash, so the head is a JSON array of the last sequence
  // number and that record's hash.
  EXPECT_EQ(*m_head.m_head, "[2," + second["hash"].dump() + "]");
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 2);
  EXPECT_FALSE(r.brokenAt.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must give
  // access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The member name also becomes the test's name suffix, so it has to be unique and made of letters,
// digits or underscores.
struct EditCase {
  const char* member;
  Json value;
};
// GoogleTest finds this by argument type and prints the member name instead of the raw bytes of
// the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.member; }

class AuditEdit : public AuditLogTest, public ::testing::WithParamInterface<EditCase> {};

// Each case puts in a value of the same JSON type, so the line still parses and it takes the chain
// check to notice. The count stays 3 because lines after a break, and the broken one itself, are
// still counted.
TEST_P(AuditEdit, ChangingAnyValueOfARecordBreaksTheChainThere) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  auto lines = fileLines();
  Json record = Json::parse(lines[1]);
  record[GetParam().member] = GetParam().value;
  lines[1] = record.dump();
  writeLines(lines);
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_FALSE(r.intact) << GetParam().member;
  EXPECT_EQ(r.brokenAt, 2) << GetParam().member;
  EXPECT_EQ(r.count, 3);
}

INSTANTIATE_TEST_SUITE_P(Members, AuditEdit,
                         ::testing::Values(EditCase{"seq", 7},
                                           EditCase{"at", "2026-01-01T00:00:00.000Z"},
                                           EditCase{"user", "lee"}, EditCase{"host", "pc-02"},
                                           EditCase{"event", "FILE_OPENED"},
                                           EditCase{"file", "other.hwp"}, EditCase{"detail", "x"},
                                           EditCase{"prev", std::string(64, '0')},
                                           EditCase{"hash", std::string(64, 'a')}),
                         [](const auto& p) { return std::string(p.param.member); });

// Records 1 and 2 still chain, so the file alone shows no loss; the head, which names record 3,
// does. The break is put at the first missing number, 3, while the count is the 2 lines that are
// left.
TEST_F(AuditLogTest, DeletedLastLineIsReportedThroughTheHead) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  auto lines = fileLines();
  lines.pop_back();
  writeLines(lines);
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(r.brokenAt, 3);
  EXPECT_EQ(r.count, 2);
}

// After the removal, the second line is record 3, whose seq and prev do not follow record 1. The
// result gives the position where record 2 was expected, not the number written in the line.
TEST_F(AuditLogTest, DeletedMiddleLineIsReportedAtTheRecordAfterIt) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  auto lines = fileLines();
  lines.erase(lines.begin() + 1);
  writeLines(lines);
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(r.brokenAt, 2);
}

TEST_F(AuditLogTest, LogWithoutHeadVerifiesWhenItsLinesChain) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  MemoryHeadStore noHead;
  // The second log reads the same file through a store without a head, so the verdict rests on the
  // lines alone.
  const AuditChainResult r = makeLog(noHead).verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 3);
}

TEST_F(AuditLogTest, EmptyLinesAndCrLfAreSkippedAndAnEmptyLogMatchesAnEmptyHead) {
  AuditLog log = makeLog(m_head);
  // A head with sequence number 0 describes a log without records. The file does not exist yet, so
  // the two agree, and the appends below start from this head.
  m_head.m_head = "[0,\"\"]";
  EXPECT_TRUE(log.verifyAuditChain().intact);
  appendThree(log);
  const auto lines = fileLines();
  {
    std::ofstream out(logPath(), std::ios::trunc | std::ios::binary);
    // Mixes the line ends: LF, CRLF and a lone CR between the second and third record, with blank
    // lines around them. Three records must still come out.
    out << "\n" << lines[0] << "\r\n\r\n" << lines[1] << "\r" << lines[2] << "\n\n";
  }
  EXPECT_EQ(log.readAuditLines().size(), 3u);
  EXPECT_TRUE(log.verifyAuditChain().intact);
  const auto exported = log.auditExportBytes();
  // The export is rebuilt from the lines read, each closed by one LF, so the blank lines and
  // carriage returns above do not reach it.
  EXPECT_EQ(std::string(exported.begin(), exported.end()),
            lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
}

TEST_F(AuditLogTest, NonObjectLineBreaksLikeANonJsonLine) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  // The array and the quoted text are valid JSON, so a successful parse is not enough: the line
  // must also be an object. Each pass overwrites the same line, so the faults do not add up.
  for (const char* bad : {"[1,2,3]", "not json", "\"text\""}) {
    auto lines = fileLines();
    lines[1] = bad;
    writeLines(lines);
    EXPECT_EQ(log.verifyAuditChain().brokenAt, 2) << bad;
  }
}

// The hash input copies and walks a line's values recursively: a line edited to nest a value a
// million deep ran the check off the end of its stack (found by fuzzing). It is a break now.
TEST_F(AuditLogTest, DeeplyNestedLineBreaksTheChainWithoutExhaustingTheStack) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  auto lines = fileLines();
  const std::size_t deep = 1'000'000;
  // The two bracket runs are equally long, so the nesting is well formed. The prev and hash are
  // wrong in any case, which makes the break certain; what matters is that the check returns and
  // goes on to count the third line.
  lines[1] = R"({"seq":2,"file":)" + std::string(deep, '[') + std::string(deep, ']') +
             R"(,"prev":"","hash":"00"})";
  writeLines(lines);
  const AuditChainResult result = log.verifyAuditChain();
  EXPECT_EQ(result.brokenAt, 2);
  EXPECT_EQ(result.count, 3);
}

// Values that need each escape the log writes, and UTF-8 of every length: the check reads the
// log's own lines without a JSON parser and must come to the parser's verdict on them.
TEST_F(AuditLogTest, RecordsWithEscapedAndMultiByteValuesVerify) {
  using namespace std::string_literals;
  AuditLog log = makeLog(m_head);
  // The s suffix keeps the full length, so the NUL is part of the third value instead of ending
  // it. The last value has sequences of two, three and four bytes, up to F4 8F BF BF, which is
  // U+10FFFF, the highest code point.
  const std::string values[] = {"quote \" backslash \\ slash /"s, "\b\f\n\r\t"s,
                                "nul \0 unit \x1f delete \x7f"s, "보고서 2026.hwp"s,
                                "é, €, \xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF"s};
  for (const std::string& value : values) {
    log.appendAuditRecord(AuditEvent::kFileRecovered, value, value);
  }
  // Index 2 is the record with the NUL. JSON does not allow raw control bytes in a string, so the
  // file must hold them as escapes.
  EXPECT_NE(fileLines()[2].find("nul \\u0000 unit \\u001f"), std::string::npos);
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 5);
}

// A line rewritten in another JSON form that a parser reads as the same values keeps the chain
// whole: the hash is over the values, not over the text of the line.
TEST_F(AuditLogTest, RecordRewrittenInAnotherJsonFormStillVerifies) {
  AuditLog log = makeLog(m_head);
  log.appendAuditRecord(AuditEvent::kFileProtected, "보고서/1.hwp", "unit \x1f");
  log.appendAuditRecord(AuditEvent::kFileOpened, "보고서/1.hwp", "unit \x1f");
  log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  const auto written = fileLines();
  // Replaces the first match in a copy of the line. A pattern that is not found is reported as a
  // failure, because the unchanged line would verify and the case would prove nothing.
  const auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    const auto at = line.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << line;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  const Json second = Json::parse(written[1]);
  // nlohmann::json keeps object members sorted by name, so dump() gives another order than the
  // log, which starts its lines with seq. The third argument of dump turns on escaping of
  // non-ASCII characters.
  const struct {
    const char* form;
    std::string line;
  } forms[] = {
      {"members in another order", second.dump()},
      {"non-ASCII escaped", second.dump(-1, ' ', true)},
      {"spaces between tokens", replaced(written[1], "{\"seq\":2,", "{ \"seq\" : 2 , ")},
      {"escaped slash", replaced(written[1], "보고서/1", "보고서\\/1")},
      {"upper-case escape", replaced(written[1], "\\u001f", "\\u001F")},
      {"escaped letter", replaced(written[1], "\"event\":\"F", "\"event\":\"\\u0046")},
  };
  for (const auto& [form, line] : forms) {
    // The third record still carries the second one's hash in prev, so an intact result needs the
    // rewritten line to lead to that same hash.
    writeLines({written[0], line, written[2]});
    const AuditChainResult r = log.verifyAuditChain();
    EXPECT_TRUE(r.intact) << form << ": " << line;
    EXPECT_EQ(r.count, 3) << form;
  }
}

// What a JSON parser refuses in a line breaks the chain at its record, written as the log
// writes lines or not: bytes that are not UTF-8 (overlong, a surrogate, past U+10FFFF, cut
// short, a lone continuation byte), a raw control byte, a sequence number that is no integer.
TEST_F(AuditLogTest, LineAParserRefusesBreaksTheChainThere) {
  AuditLog log = makeLog(m_head);
  log.appendAuditRecord(AuditEvent::kFileProtected, "a.hwp", "");
  log.appendAuditRecord(AuditEvent::kFileOpened, "a.hwp", "unit \x1f");
  log.appendAuditRecord(AuditEvent::kAuditExported, "", "");
  const auto written = fileLines();
  // Starts from the untouched second line each time, so every entry below holds one fault.
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string line = written[1];
    const auto at = line.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << line;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  // C0 AE and E0 80 AE would both decode to 2E, a plain dot, written too long; ED A0 80 would be
  // U+D800 and F4 90 80 80 would be U+110000. The forms 2.0 and "2" are valid JSON and fail by
  // type instead. The nineteen digits would add up to 2 in a simple digit reader, but JSON forbids
  // leading zeros.
  const struct {
    const char* fault;
    std::string line;
  } faults[] = {
      {"overlong", edited("a.hwp", "\xC0\xAE.hwp")},
      {"overlong three bytes", edited("a.hwp", "\xE0\x80\xAE.hwp")},
      {"surrogate", edited("a.hwp", "\xED\xA0\x80.hwp")},
      {"past U+10FFFF", edited("a.hwp", "\xF4\x90\x80\x80.hwp")},
      {"cut short", edited("a.hwp", "a\xEB\xB3")},
      {"continuation byte", edited("a.hwp", "a\x80.hwp")},
      {"raw control byte", edited("\\u001f", "\x1f")},
      {"leading zero", edited("{\"seq\":2,", "{\"seq\":02,")},
      {"fraction", edited("{\"seq\":2,", "{\"seq\":2.0,")},
      {"sequence number as text", edited("{\"seq\":2,", "{\"seq\":\"2\",")},
      {"nineteen digits", edited("{\"seq\":2,", "{\"seq\":0000000000000000002,")},
  };
  for (const auto& [fault, line] : faults) {
    writeLines({written[0], line, written[2]});
    const AuditChainResult r = log.verifyAuditChain();
    EXPECT_EQ(r.brokenAt, 2) << fault;
    EXPECT_EQ(r.count, 3) << fault;
  }
}

TEST_F(AuditLogTest, AppendAfterADamagedLastLineFailsAndLeavesTheLog) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  auto lines = fileLines();
  lines.back() = "{\"seq\":3,";
  writeLines(lines);
  // The next record needs the seq and hash of the last one, which this cut line cannot give, so
  // the append has to stop before it writes.
  EXPECT_ANY_THROW(log.appendAuditRecord(AuditEvent::kFileOpened, "a", ""));
  EXPECT_EQ(fileLines(), lines);
  EXPECT_EQ(log.verifyAuditChain().brokenAt, 3);
}

TEST_F(AuditLogTest, LastLineWithoutLineFeedDoesNotRunIntoTheNextRecord) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  // Cuts off just the closing line feed and leaves record 3 whole. The append must supply the line
  // end first, or records 3 and 4 would share a line and the file would have 3 lines instead of 4.
  std::filesystem::resize_file(logPath(), std::filesystem::file_size(logPath()) - 1);
  log.appendAuditRecord(AuditEvent::kFileOpened, "a", "");
  EXPECT_EQ(fileLines().size(), 4u);
  EXPECT_TRUE(log.verifyAuditChain().intact);
}

TEST_F(AuditLogTest, FailedWriteTakesBackThePartialRecord) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  const auto before = fileLines();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the log can report.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = std::filesystem::file_size(logPath()) + 20;  // room for part of a record
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(log.appendAuditRecord(AuditEvent::kFileOpened, "a", ""), FileSystemError);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(fileLines(), before);
  log.appendAuditRecord(AuditEvent::kFileOpened, "a", "");
  EXPECT_TRUE(log.verifyAuditChain().intact);
  // The failed append used up no sequence number: the retry becomes record 4, straight after
  // record 3.
  EXPECT_EQ(log.verifyAuditChain().count, 4);
}

// Root writes past every mode, so these run only as an ordinary user (the suite's unprivileged
// rerun under CI): a log the user may not write must stop the operation, not lose its record.
class AuditLogAsOrdinaryUser : public AuditLogTest {
 protected:
  void SetUp() override {
    // The effective user id is the one that counts for file permissions. Skipping in SetUp keeps
    // the test body from running at all.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes past the file's mode";
  }
};

TEST_F(AuditLogAsOrdinaryUser, ReadOnlyLogFailsTheAppendAndKeepsLogAndHead) {
  AuditLog log = makeLog(m_head);
  appendThree(log);
  const auto before = fileLines();
  const auto head = m_head.m_head;
  // The file stays readable, so it is the missing write access that stops the append.
  std::filesystem::permissions(logPath(), std::filesystem::perms::owner_read);
  EXPECT_THROW(log.appendAuditRecord(AuditEvent::kFileOpened, "a", ""), FileSystemError);
  std::filesystem::permissions(
      logPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(fileLines(), before);
  // A head that moved on to record 4 without its line would make the next check report a deleted
  // record.
  EXPECT_EQ(m_head.m_head, head);
  EXPECT_TRUE(log.verifyAuditChain().intact);
}

TEST_F(AuditLogAsOrdinaryUser, FolderTheUserCannotWriteFailsTheFirstAppend) {
  AuditLog log = makeLog(m_head);
  // Made by the test and not by the log, so that its mode can be closed before the first append.
  std::filesystem::create_directory(logPath().parent_path());
  std::filesystem::permissions(logPath().parent_path(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
  EXPECT_THROW(log.appendAuditRecord(AuditEvent::kFileOpened, "a", ""), FileSystemError);
  std::filesystem::permissions(logPath().parent_path(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(logPath()));
  // A head left behind here would promise a record 1 that was never written.
  EXPECT_FALSE(m_head.m_head.has_value());
}

TEST_F(AuditLogTest, HeadThatCannotBeStoredFailsTheAppend) {
  AuditLog log = makeLog(m_head);
  m_head.m_fail = true;
  // This fixes that the caller hears of the failure; it does not check what the log file holds
  // afterwards.
  EXPECT_ANY_THROW(log.appendAuditRecord(AuditEvent::kFileOpened, "a", ""));
}

TEST_F(AuditLogTest, ConcurrentAppendsGiveConsecutiveSeqNumbers) {
  AuditLog log = makeLog(m_head);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // All four threads share one log object. Two appends that read the same last record would
    // write the same seq and break the chain, so an intact count of 4 times 10 shows that they
    // took turns.
    threads.emplace_back([&log] {
      for (int i = 0; i < 10; ++i) log.appendAuditRecord(AuditEvent::kFileOpened, "f", "");
    });
  }
  for (auto& t : threads) t.join();
  const AuditChainResult r = log.verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 40);
}

// Two runs of the program share the log; the file lock keeps them from reading the same last
// record, so the chain stays whole and the shared head matches it.
TEST_F(AuditLogTest, TwoProcessesAppendingDoNotBreakTheChain) {
  const std::string headPath = (m_dir.path() / "head.json").string();
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child has its own head store, log and copy of m_now, so they meet only through the
      // files. Both clocks start at the same value, so times repeat or go back between records,
      // which the chain accepts.
      FileHeadStore head(headPath);
      int status = 0;
      // An exception must not leave this block, or the child would carry on with the parent's
      // test. It becomes an exit status instead, and _exit ends the child without running
      // destructors or exit handlers inherited from the parent.
      try {
        AuditLog log = makeLog(head);
        for (int i = 0; i < 25; ++i) log.appendAuditRecord(AuditEvent::kFileProtected, "f", "");
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself, so a child killed by a
    // signal also counts as failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileHeadStore head(headPath);
  const AuditChainResult r = makeLog(head).verifyAuditChain();
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.count, 50);
}

// Restores an environment variable as it was when the test began.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : m_name(name) {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable stays nullopt, which the destructor tells apart from one set to an empty text.
    if (const char* value = std::getenv(name)) m_value = value;
  }
  ~SavedVariable() {
    if (m_value) {
      ::setenv(m_name, m_value->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  // A copy would restore the same variable a second time, perhaps after another change.
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* m_name;
  std::optional<std::string> m_value;
};

// A program started without $USER (by a service or a scheduled job) still names its user.
TEST(SystemAuditIdentity, UserFallsBackToTheAccountNameWithoutUserVariable) {
  const SavedVariable saved("USER");
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr) << "the test's own user has no account entry";
  // Copied at once, because getpwuid returns static storage that a later lookup may overwrite.
  const std::string accountName = account->pw_name;
  ::setenv("USER", "kim", 1);
  EXPECT_EQ(systemAuditIdentity().user, "kim");
  ::unsetenv("USER");
  EXPECT_EQ(systemAuditIdentity().user, accountName);
  ::setenv("USER", "", 1);
  // An empty variable counts like a missing one, so the record does not end up with a blank user.
  EXPECT_EQ(systemAuditIdentity().user, accountName);
  EXPECT_FALSE(systemAuditIdentity().host.empty());
}

// A user id without an account entry (a container's) is named by its number, never left empty.
TEST(SystemAuditIdentity, UserWithoutAccountEntryIsNamedByNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can take on a user id without an account";
  // The loop below moves on past ids that have an account, so the child takes on one without.
  uid_t uid = 48'611;
  while (::getpwuid(uid) != nullptr) ++uid;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The id is changed in a child because giving up all three ids cannot be undone; the parent
  // stays root for the other tests. Exit codes 2 and 3 tell a failed id change from a failed
  // write.
  if (pid == 0) {
    ::close(out[0]);
    ::unsetenv("USER");
    if (::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const std::string user = systemAuditIdentity().user;
    const bool written =
        ::write(out[1], user.data(), user.size()) == static_cast<ssize_t>(user.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string user;
  char buffer[64];
  // The parent has closed its own writing end, so read returns 0 once the child is gone. With that
  // end still open the loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    user.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(user, std::to_string(uid));
}

TEST(AuditTimestamp, WritesMicrosecondsOnlyWhenNotZero) {
  // The last three digits are 000, so three decimals are enough; 456 below needs six. In the third
  // value the milliseconds are zero but one microsecond remains, so all six are written.
  EXPECT_EQ(auditTimestamp(1'765'791'296'123'000), "2025-12-15T09:34:56.123Z");
  EXPECT_EQ(auditTimestamp(1'765'791'296'123'456), "2025-12-15T09:34:56.123456Z");
  EXPECT_EQ(auditTimestamp(1'765'791'296'000'001), "2025-12-15T09:34:56.000001Z");
}

TEST(AuditTimestamp, SystemClockGivesTheLogsForm) {
  const std::string at = auditTimestamp(systemUnixMicros());
  // 24 is the length of the millisecond form, as in 2025-12-15T09:34:56.123Z; the microsecond form
  // has 27 characters.
  EXPECT_GE(at.size(), 24u);
  EXPECT_EQ(at.substr(0, 2), "20");
  EXPECT_EQ(at.back(), 'Z');
}

TEST(AuditExportName, UsesLocalDateAndTimeWithoutColons) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so month 11 is December. The one-digit fields
  // show the padding with zeros.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(auditExportName(t), "qela-audit-2026-12-05T070809.jsonl");
}

TEST(StandaloneDataFolder, FollowsXdgDataHomeThenHomeAndFailsWithNeither) {
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(auditLogFile(), "/data/home/QELA Standalone/qela-standalone-audit.jsonl");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/kim", 1);
  EXPECT_EQ(standaloneDataFolder(), "/home/kim/.local/share/QELA Standalone");
  ::unsetenv("HOME");
  // Caught by hand because the message is checked as well as the type.
  try {
    standaloneDataFolder();
    ADD_FAILURE() << "no folder without a profile";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), "No profile directory");
  }
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace qela::app
