// The edit metadata records: their text, how they are sealed and put in place, the limit of
// 128 files, and the restore of a bound account's sessions from them.

#include "qela/host/files/edit_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include "bound_files_kit.h"
#include "qela/fs/guarded_file.h"

namespace qela::host {
namespace {

using Inspect = ScrFileOperationsInspector;
using testkit::BoundFilesTest;

// Keys are in alphabetical order without spaces, the form the record text embeds unchanged, so a
// restored target can be compared as plain text.
const std::string kTarget = R"({"access_manifest_hash":")" + std::string(64, '1') +
                            R"(","body_hash":")" + std::string(64, '2') +
                            R"(","file_id":"f1","file_sha256":")" + std::string(64, '3') +
                            R"(","revision":1})";

// The edit handle, tick deadline and expiry get values other than their defaults on purpose: a
// restore that brings back an empty handle and a zero deadline then proves they were not in the
// record.
EditSession sampleSession(const std::string& account) {
  EditSession s;
  s.id = std::string(32, 'a');
  s.account = account;
  s.path = "/home/u/report.pdf.qela";
  s.name = "report.pdf";
  s.target = kTarget;
  s.savedPlainHash = std::string(64, 'c');
  s.requestId = std::string(32, 'd');
  s.editHandle = std::string(32, 'e');  // never stored
  s.tickDeadline = 5;
  s.expiresMs = 6;
  return s;
}

// The path holds quotes and a line break to pin the escaping. Unset members are still written, in
// two ways: an empty candidate or backup as an empty text, a missing source or replacement target
// as null. A new, renamed or moved member changes the stored format and must fail here.
TEST(EditMetadataText, IsTheFourteenMembersInTheirOrder) {
  EditSession s = sampleSession("acct");
  s.path = "/home/u/\"q\"\n.qela";
  EXPECT_EQ(editMetadataText(s),
            R"({"version":1,"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","account":"acct",)"
            R"("path":"/home/u/\"q\"\n.qela","name":"report.pdf","target":)" +
                kTarget + R"(,"saved_plain_hash":")" + std::string(64, 'c') +
                R"(","request_id":"dddddddddddddddddddddddddddddddd","candidate":"","backup":"",)"
                R"("source_target":null,"replacement_target":null,"save_pending":false,)"
                R"("confirmed":false})");
  // With every optional member set, the targets are embedded as objects rather than as quoted
  // text, and the flags follow the session.
  s.candidate = "/c";
  s.backup = "/b";
  s.sourceTarget = kTarget;
  s.replacementTarget = kTarget;
  s.savePending = true;
  const std::string pending = editMetadataText(s);
  EXPECT_NE(pending.find(R"("candidate":"/c","backup":"/b","source_target":)" + kTarget +
                         R"(,"replacement_target":)" + kTarget +
                         R"(,"save_pending":true,"confirmed":false})"),
            std::string::npos);
}

// A member of another kind than the writer gives it was read as its default: a number as the
// empty path, a text as "not pending" (found by fuzzing).
TEST(EditMetadataRecord, RefusesAMemberOfAnotherKind) {
  EditSession s = sampleSession("acct");
  s.candidate = "/c";
  s.sourceTarget = kTarget;
  const std::string good = editMetadataText(s);
  // The unchanged record must be accepted first, so that each refusal below is due to the one
  // member that was changed.
  ASSERT_TRUE(editSessionFromRecord(good, "acct").has_value());
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {R"("path":"/home/u/report.pdf.qela")", R"("path":5)"},
      {R"("name":"report.pdf")", R"("name":null)"},
      {R"("request_id":"dddddddddddddddddddddddddddddddd")", R"("request_id":1)"},
      {R"("candidate":"/c")", R"("candidate":true)"},
      {R"("backup":"")", R"("backup":{})"},
      {R"("save_pending":false)", R"("save_pending":"false")"},
      {R"("confirmed":false)", R"("confirmed":0)"},
      {R"("replacement_target":null)", R"("replacement_target":"")"},
      {R"("source_target":{)", R"("source_target":[{)"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const std::size_t at = text.find(c.from);
    // Without this check a changed writer would leave nothing to replace.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string_view(c.from).size(), c.to);
    // Replacing the start of the object opens a list, so its closing bracket goes in just before
    // the next member. The text stays valid JSON and is refused for the kind of the member, not
    // for broken syntax.
    if (std::string_view(c.from).starts_with(R"("source_target":{)")) {
      text.insert(text.find(R"(,"replacement_target")"), "]");
    }
    EXPECT_FALSE(editSessionFromRecord(text, "acct").has_value()) << text;
  }
}

class EditMetadataTest : public BoundFilesTest {
 protected:
  EditMetadataStore& store() { return Inspect::metadata(*m_ops); }
  // A session has two things in this folder: its sealed record, the id followed by .meta, and a
  // folder named by the id that holds the opened copy.
  std::filesystem::path opened() const { return m_host.dataHome() / "QELA/SCR/opened"; }
  std::string account() const { return m_host.account.accountRef; }
  BindingSnapshot snapshot() {
    return m_host.engine().bindingSnapshot().value_or(BindingSnapshot{});
  }
  // A session whose copy exists, as an opening leaves it.
  EditSession withCopy(std::string id, std::string text = "copy") {
    EditSession s = sampleSession(account());
    s.id = std::move(id);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(Inspect::openedCopies(*m_ops).writeOpenedCopy(
        s.id, s.name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return s;
  }
  // Reads the records into the live map and returns that map. It can be called again in one test,
  // and sessions already in memory then meet their own records.
  std::map<std::string, EditSession>& restored() {
    Inspect::readEditMetadata(*m_ops, snapshot());
    return Inspect::edits(*m_ops);
  }
};

TEST_F(EditMetadataTest, ARecordIsSealedForThisUserAndPutInPlaceWhole) {
  const EditSession s = withCopy(std::string(32, '1'));
  // Cleared after the copy was written, so that the recorded calls belong to the record alone.
  m_fs.calls.clear();
  ASSERT_TRUE(Inspect::writeEditMetadata(*m_ops, s));
  const std::filesystem::path file = opened() / (s.id + ".meta");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unsealed apart from the store, under the purpose's associated data.
  const std::string sealed = readAll(file);
  const std::string_view ad = "QELA SCR edit metadata";
  auto plain = m_host.userProtect().unprotect(
      std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(bytesToString(plain->span()), editMetadataText(s));
  // The temporary is synced and linked, then moved without replacing, then the folder synced.
  std::vector<std::string> order;
  for (const std::string& c : m_fs.calls) {
    // Other recorded calls are left out, so the indexes below count just syncs, links and renames.
    if (c.rfind("fsync", 0) == 0 || c.rfind("link", 0) == 0 || c.rfind("rename", 0) == 0) {
      order.push_back(c);
    }
  }
  // Dropping the five characters of "link " leaves the name of the temporary. The size is tested
  // here because the assertion on the count comes afterwards, and order[1] must not be read from a
  // shorter list.
  const std::string temporary = order.size() > 1 ? order[1].substr(5) : std::string();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "fsync");
  EXPECT_NE(temporary.find(s.id + ".meta.new."), std::string::npos);
  EXPECT_EQ(order[2], "fsync");
  // The rename is recorded with bare file names, so the folder part is cut off. If the name has no
  // slash, rfind gives npos, npos + 1 wraps to 0 and the whole name is kept.
  EXPECT_EQ(order[3],
            "rename " + temporary.substr(temporary.rfind('/') + 1) + " " + s.id + ".meta");
  EXPECT_EQ(order[4], "fsync");

  // Replaced only while the record in place is user-only.
  EditSession changed = s;
  changed.name = "other.pdf";
  ASSERT_TRUE(Inspect::writeEditMetadata(*m_ops, changed));
  ::chmod(file.c_str(), 0640);
  // Mode 0640 lets the group read the record, which is enough to refuse the replacement.
  EXPECT_FALSE(Inspect::writeEditMetadata(*m_ops, s));
  ::chmod(file.c_str(), 0600);
  // The mode is back at 0600 by now, since the listing skips a record that others may read.
  // Finding the changed text shows that the refused write left the record as it was.
  auto texts = store().list();
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ(texts->front(), editMetadataText(changed));
}

TEST_F(EditMetadataTest, RestoresOnlyRecordsThatKeepEveryRule) {
  struct Case {
    const char* what;
    std::function<std::string(const EditSession&)> record;
    bool restored;
  };
  // If the text to replace is not found, std::string::replace throws for the position npos. A case
  // can therefore not turn into a second good record without notice when the writer's format
  // changes.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const Case cases[] = {
      {"a good record", [](const EditSession& s) { return editMetadataText(s); }, true},
      {"a fifteenth key",
       [&](const EditSession& s) {
         return replace(editMetadataText(s), R"("confirmed":false})",
                        R"("confirmed":false,"extra":1})");
       },
       false},
      {"version 2",
       [&](const EditSession& s) {
         return replace(editMetadataText(s), R"({"version":1)", R"({"version":2)");
       },
       false},
      {"revision 0",
       [&](const EditSession& s) {
         // The revision cases mark both ends of the range: 1 (the good record) and 2147483647 are
         // restored, 0 and 2147483648 are not.
         return replace(editMetadataText(s), R"("revision":1)", R"("revision":0)");
       },
       false},
      {"revision 2^31",
       [&](const EditSession& s) {
         return replace(editMetadataText(s), R"("revision":1)", R"("revision":2147483648)");
       },
       false},
      {"revision 2^31 - 1",
       [&](const EditSession& s) {
         return replace(editMetadataText(s), R"("revision":1)", R"("revision":2147483647)");
       },
       true},
      {"another account",
       [](EditSession s) {
         s.account = std::string(64, 'f');
         return editMetadataText(s);
       },
       false},
  };
  int n = 0;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // Ids are 31 times 'a' plus one hex digit, so the first case ends in 0 and the seventh in 6.
    // The digits allow for 16 cases; more would need another way to build ids.
    const EditSession s = withCopy(std::string(31, 'a') + "0123456789abcdef"[n++]);
    ids.push_back(s.id);
    // Stored directly, without a session check, so even a bad text is sealed properly and the
    // restore itself has to refuse it.
    ASSERT_TRUE(store().store(s.id, c.record(s))) << c.what;
  }
  // An upper-case id inside a record stored under a good name.
  EditSession upper = withCopy(std::string(32, 'b'));
  // The file name is a valid lower-case id but the text inside names the upper-case one. Neither
  // spelling may appear in the map.
  upper.id = std::string(32, 'B');
  ASSERT_TRUE(store().store(std::string(32, 'b'), editMetadataText(upper)));
  // A record whose copy is gone.
  EditSession gone = sampleSession(account());
  // No opened copy is written for this id. The record is otherwise good, so the missing copy is
  // the reason it is left out.
  gone.id = std::string(32, 'c');
  ASSERT_TRUE(store().store(gone.id, editMetadataText(gone)));

  auto& edits = restored();
  // ids and cases run in parallel, as one id was added for each case in order.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(edits.contains(ids[i]), cases[i].restored) << cases[i].what;
  }
  EXPECT_FALSE(edits.contains(std::string(32, 'b')));
  EXPECT_FALSE(edits.contains(std::string(32, 'B')));
  EXPECT_FALSE(edits.contains(gone.id));
  const EditSession& good = edits.at(ids[0]);
  EXPECT_EQ(good.target, kTarget);
  // sampleSession set both of these, so the defaults show that a restored session starts without a
  // handle or a deadline.
  EXPECT_TRUE(good.editHandle.empty());
  EXPECT_EQ(good.tickDeadline, 0u);
  // Nothing was written back or deleted: the other account's record is still there.
  EXPECT_TRUE(std::filesystem::exists(opened() / (ids[6] + ".meta")));
  // Seven cases plus the upper-case and the copyless record make nine, all still listed: a refused
  // record is skipped, not cleaned up.
  EXPECT_EQ(store().list()->size(), ids.size() + 2);

  // A session in memory wins over its record.
  edits.at(ids[0]).name = "in-memory.pdf";
  // The record on disk still says report.pdf, so a second read that overwrote the map would bring
  // that name back.
  EXPECT_EQ(restored().at(ids[0]).name, "in-memory.pdf");
}

// A crash may fall between putting the new container in place and updating the record. The restore
// settles this by looking at the container itself: if it holds the recorded replacement, and the
// name fits too, the session moves on to that target.
TEST_F(EditMetadataTest, ARestoredSessionMovesToTheReplacementTheContainerHolds) {
  const std::string source = writeSource("moved.txt", 100);
  const std::string output = (work() / "moved.qela").string();
  const auto made = protect(source, output);
  ASSERT_TRUE(made.isSuccess());
  auto file = platform::fileIdentity(m_fs, output, kCoreContainerMax);
  ASSERT_TRUE(file.ok());
  auto answer = m_host.core().v3Inspect(m_host.context(), file->bytes.span());
  ASSERT_TRUE(answer.ok());
  // Parsing the answer and serialising its target member alone gives the text form in which a
  // record holds a target.
  const std::string actual = serializeJson(*parseJson(*answer)->member("target"));

  // Recorded after a save's first step: the target is still the source revision.
  EditSession s = withCopy(std::string(32, '7'));
  s.path = output;
  s.name = "moved.txt";
  // withCopy wrote its copy under the sample name. After the rename the session needs a copy under
  // the new name, or the restore would skip the record for lack of one.
  ASSERT_TRUE(
      Inspect::openedCopies(*m_ops).writeOpenedCopy(s.id, s.name, std::span<const std::uint8_t>()));
  s.sourceTarget = kTarget;
  s.replacementTarget = actual;
  s.candidate = output + ".candidate.x";
  s.backup = output + ".backup.x";
  s.savePending = true;
  ASSERT_TRUE(store().store(s.id, editMetadataText(s)));
  // The same record with another name stays on its recorded target.
  EditSession named = s;
  named.id = std::string(32, '8');
  // Only the id and the name differ from the first session. The container was made from moved.txt,
  // so the matching replacement target is not enough on its own.
  named.name = "other.txt";
  ASSERT_TRUE(Inspect::openedCopies(*m_ops).writeOpenedCopy(named.id, named.name,
                                                            std::span<const std::uint8_t>()));
  ASSERT_TRUE(store().store(named.id, editMetadataText(named)));

  auto& edits = restored();
  EXPECT_EQ(edits.at(s.id).target, actual);
  EXPECT_EQ(edits.at(named.id).target, kTarget);
}

TEST_F(EditMetadataTest, AtOneHundredTwentyEightFilesANewIdIsRefusedAndAnOldOneReplaced) {
  for (int i = 0; i < 128; ++i) {
    // 32 hex digits and the closing zero byte; i = 127 gives thirty zeros followed by 7f.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    ASSERT_TRUE(store().store(id, R"({"n":)" + std::to_string(i) + "}")) << i;
  }
  // This id is none of the 128 stored above, so it would need a new file and is refused.
  EXPECT_FALSE(store().store(std::string(32, 'f'), "{}"));
  // The 32 zeros are the id of i = 0. Its file exists already, so the store replaces it and the
  // count stays at 128 even though the limit is reached.
  const std::string first(std::string(31, '0') + "0");
  EXPECT_TRUE(store().store(first, R"({"n":"again"})"));
  auto texts = store().list();
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->size(), 128u);
  // Counts on the listing being in name order, where the zeros come first.
  EXPECT_EQ(texts->front(), R"({"n":"again"})");
  // A 129th record, put there by someone else, fails the whole listing.
  std::filesystem::copy_file(opened() / (first + ".meta"), opened() / "extra.meta");
  ::chmod((opened() / "extra.meta").c_str(), 0600);
  // The listing gives no result at all, rather than the first 128 records.
  EXPECT_FALSE(store().list().has_value());
}

TEST_F(EditMetadataTest, AChangedWidenedOrForeignRecordIsSkippedAndKept) {
  const std::string ids[] = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3'),
                             std::string(32, '4')};
  for (const std::string& id : ids) ASSERT_TRUE(store().store(id, R"({"id":")" + id + "\"}"));
  const auto file = [&](int i) { return opened() / (ids[i] + ".meta"); };
  std::string flipped = readAll(file(0));
  // One flipped bit in the middle of the sealed bytes is enough to keep the record from being
  // opened.
  flipped[flipped.size() / 2] ^= 0x01;
  {
    // Truncating an existing file keeps its mode, so the record stays user-only and is skipped for
    // its content alone.
    std::ofstream out(file(0), std::ios::binary | std::ios::trunc);
    out << flipped;
  }
  ::chmod(file(1).c_str(), 0604);
  // Giving a file to another user needs root. Without it the third record stays an ordinary one,
  // and the expected count changes with it.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file(2).c_str(), 65534, 65534), 0);
  }
  auto texts = store().list();
  ASSERT_TRUE(texts.has_value());
  // As root only the fourth record is left; otherwise the third and the fourth are. The fourth is
  // last in both cases, which is why back() is compared.
  ASSERT_EQ(texts->size(), root ? 1u : 2u);
  EXPECT_EQ(texts->back(), R"({"id":")" + ids[3] + "\"}");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(file(i)));
  // A record that is not user-only is not deleted either.
  EXPECT_FALSE(store().remove(ids[1]));
  EXPECT_TRUE(store().remove(ids[3]));
  EXPECT_FALSE(std::filesystem::exists(file(3)));
}

TEST_F(EditMetadataTest, AnOpenedCopyIsDeletedOnlyWithItsHash) {
  const EditSession s = withCopy(std::string(32, '9'), "abc");
  OpenedCopies& copies = Inspect::openedCopies(*m_ops);
  // The wrong hash is tried first, while the copy still exists; the second call then shows that
  // the refusal did not delete it.
  EXPECT_FALSE(copies.deleteOpenedCopy(s.id, s.name, std::string(64, '0')));
  // SHA-256 of "abc".
  EXPECT_TRUE(copies.deleteOpenedCopy(
      s.id, s.name, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(std::filesystem::exists(opened() / s.id / s.name));
  // Deleting the copy leaves the session's folder in place.
  EXPECT_TRUE(std::filesystem::exists(opened() / s.id));
}

}  // namespace
}  // namespace qela::host
