// Saving an edit through "qela/scr_file" on a bound host: the save and its confirmation, what
// a crash at each durable step leaves and what the state then offers, the order of the file
// operations, and the state, list and close answers.

#include "opening_kit.h"

namespace qela::host {
namespace {

using channels::ChannelValue;
using channels::MethodResult;
using testkit::num;
using testkit::OpenTest;
using testkit::str;

// Drives an edit through its life on a bound host: a protected file is opened into a working copy,
// the copy is changed, saved, confirmed and closed, with status and list read in between. The
// fixture wraps the method calls and steers m_fs, whose log of file operations serves both to
// check their order and to stop a save at a chosen step. Dropping and rebuilding m_ops over the
// same folders stands for a new run. A save spends the approval from an opening, so a second save
// needs the file opened again under the same edit id, after the first is confirmed.
class SaveTest : public OpenTest {
 protected:
  struct Edit {
    std::string path;
    std::string editId;
    std::filesystem::path copy;
  };

  // A protected file opened for editing whose copy now holds `content`.
  Edit openedEdit(const std::string& name, const std::string& content) {
    Edit e;
    e.path = protectedFile(name);
    const auto opened = open(e.path);
    EXPECT_TRUE(opened.isSuccess()) << opened.errorCode();
    e.editId = str(opened.value(), "editId");
    e.copy = copyOf(e.editId, name);
    // Empty content leaves the copy as the opening wrote it, so the edit counts as unchanged. It
    // does not empty the file.
    if (!content.empty()) writeCopy(e.copy, content);
    return e;
  }
  // The stream closes when the function returns, so the bytes are written out before a test goes
  // on to save or read the copy.
  static void writeCopy(const std::filesystem::path& copy, const std::string& content) {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << content;
  }

  MethodResult save(const std::string& editId, ScrFileOperations* ops = nullptr) {
    return call("saveEdit", {{"editId", editId}}, ops);
  }
  MethodResult confirm(const std::string& editId, const ChannelValue& target,
                       ScrFileOperations* ops = nullptr) {
    return call("confirmSave", {{"editId", editId}, {"target", target}}, ops);
  }
  MethodResult status(const std::string& editId, ScrFileOperations* ops = nullptr) {
    return call("editStatus", {{"editId", editId}}, ops);
  }
  MethodResult close(const std::string& editId, bool discard = false,
                     ScrFileOperations* ops = nullptr) {
    channels::ChannelMap args{{"editId", editId}};
    // Without discard the argument is left out altogether rather than sent as false.
    if (discard) args.emplace("discardUnsaved", true);
    return call("closeEdit", args, ops);
  }
  MethodResult list(ScrFileOperations* ops = nullptr) { return call("listEdits", {}, ops); }

  // The revision the container at `path` holds, read with a fresh inspection.
  std::uint64_t revisionOf(const std::string& path) {
    const auto r = call("inspectFile", {{"protectedPath", path}});
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    // Zero matches none of the revisions the tests expect, so a failed inspection also fails the
    // caller's comparison.
    if (!r.isSuccess()) return 0;
    return num(*r.value().find("target"), "revision");
  }

  // Ends the save as a crash would at the first file-system point once `marker` was recorded
  // `nth` times (and, with `synced`, a folder fsync followed it).
  void stopAfter(std::string marker, int nth, bool synced) {
    // The log is cleared so that nth counts from the coming save and not from the opening before
    // it.
    m_fs.calls.clear();
    m_fs.atPoint = [this, marker = std::move(marker), nth, synced](std::string_view point) {
      int seen = 0;
      bool fsynced = false;
      // The whole log is counted again at each point, leaving out its newest entry. With marker
      // ".meta.new", nth 2 and synced, the link is the first hit and the rename the second; the
      // fsync after the rename then sets fsynced, and the next point becomes the stop. An fsync
      // between the two hits does not count, because seen is still 1.
      for (std::size_t i = 0; i + 1 < m_fs.calls.size(); ++i) {
        const std::string& c = m_fs.calls[i];
        if (c.find(marker) != std::string::npos && ++seen == nth) fsynced = false;
        if (seen == nth && c == "fsync") fsynced = true;
      }
      if (seen >= nth && (fsynced || !synced)) m_fs.stopAt = std::string(point);
    };
  }
  // Both must be reset: the hook would set stopAt again at the next point, and a stopAt left
  // behind would still name a point to stop at.
  void noStop() {
    m_fs.atPoint = nullptr;
    m_fs.stopAt.clear();
  }
  // A new run on the same folders.
  ScrFileOperations* restarted() {
    // The old instance is destroyed before the host restarts, so the two runs never overlap. The
    // returned pointer belongs to m_ops and is good until the next restart; references into the
    // old instance's edits are dead from here on.
    m_ops.reset();
    EXPECT_TRUE(m_host.restart());
    m_ops = operations(testkit::BoundHost::actionPolicy());
    return m_ops.get();
  }
  // The one entry of the edit list.
  std::optional<ChannelValue> listed(const std::string& editId, ScrFileOperations* ops) {
    const auto r = list(ops);
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    if (!r.isSuccess()) return std::nullopt;
    for (const ChannelValue& entry : *r.value().asList()) {
      if (str(entry, "editId") == editId) return entry;
    }
    return std::nullopt;
  }
  MethodResult beginRecovery(const std::string& editId, ScrFileOperations* ops) {
    return call("beginSaveRecovery", {{"editId", editId}}, ops);
  }
};

TEST_F(SaveTest, SavesConfirmsAndClosesAndTheNextRevisionOpensToTheEditedBytes) {
  const Edit e = openedEdit("letter.txt", "the edited letter");
  const auto st0 = status(e.editId);
  ASSERT_TRUE(st0.isSuccess()) << st0.errorCode();
  EXPECT_TRUE(*st0.value().find("changed")->asBool());
  EXPECT_FALSE(*st0.value().find("authorizationExpired")->asBool());
  EXPECT_EQ(str(st0.value(), "saveRecoveryState"), "NONE");

  m_fs.calls.clear();
  const auto saved = save(e.editId);
  ASSERT_TRUE(saved.isSuccess()) << saved.errorCode();
  const ChannelValue& r = saved.value();
  EXPECT_EQ(str(r, "protectedPath"), e.path);
  EXPECT_EQ(num(*r.find("target"), "revision"), 2u);
  EXPECT_EQ(num(*r.find("sourceTarget"), "revision"), 1u);
  EXPECT_TRUE(std::filesystem::exists(str(r, "candidatePath")));
  EXPECT_TRUE(std::filesystem::exists(str(r, "backupPath")));
  // After the swap the protected file holds the candidate's bytes, and the backup still holds
  // revision 1. These two files are what a later recovery has to go by.
  EXPECT_EQ(readAll(str(r, "candidatePath")), readAll(e.path));
  EXPECT_EQ(revisionOf(str(r, "backupPath")), 1u);
  EXPECT_FALSE(str(r, "requestId").empty());

  const auto st1 = status(e.editId);
  ASSERT_TRUE(st1.isSuccess());
  // The copy still holds the edited text, but it now equals what was saved, so it no longer counts
  // as changed.
  EXPECT_FALSE(*st1.value().find("changed")->asBool());
  EXPECT_TRUE(*st1.value().find("authorizationExpired")->asBool());
  EXPECT_TRUE(*st1.value().find("savePending")->asBool());
  EXPECT_EQ(str(st1.value(), "saveRecoveryState"), "APPLIED");
  // One approval, one save.
  EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_REAPPROVAL");

  const auto pending = call("pendingSave", {{"editId", e.editId}});
  ASSERT_TRUE(pending.isSuccess()) << pending.errorCode();
  // The pending save must be equal to the save's own answer as a whole, so a client that lost the
  // first answer gets the same paths, targets and request id.
  EXPECT_EQ(pending.value(), r);
  // The confirmation must name the new revision. Naming the source, revision 1, is refused and
  // leaves the save pending, as the successful confirmation next shows.
  EXPECT_EQ(confirm(e.editId, *r.find("sourceTarget")).errorCode(), "SCR_FILE_CONFIRM");
  const auto confirmed = confirm(e.editId, *r.find("target"));
  ASSERT_TRUE(confirmed.isSuccess()) << confirmed.errorCode();
  EXPECT_TRUE(*confirmed.value().find("confirmed")->asBool());
  EXPECT_EQ(str(status(e.editId).value(), "saveRecoveryState"), "NONE");
  EXPECT_EQ(call("pendingSave", {{"editId", e.editId}}).errorCode(), "SCR_SAVE_RECOVERY_BLOCKED");

  const auto closed = close(e.editId);
  ASSERT_TRUE(closed.isSuccess()) << closed.errorCode();
  EXPECT_TRUE(*closed.value().find("closed")->asBool());
  EXPECT_FALSE(std::filesystem::exists(e.copy));
  // Closing removes the edit's record along with its copy, so nothing remains for a later run to
  // list.
  EXPECT_EQ(metaFiles(), 0u);

  const auto again = open(e.path);
  ASSERT_TRUE(again.isSuccess()) << again.errorCode();
  EXPECT_EQ(num(*again.value().find("target"), "revision"), 2u);
  EXPECT_EQ(readAll(copyOf(str(again.value(), "editId"), "letter.txt")), "the edited letter");
}

TEST_F(SaveTest, ACopyOrRevisionTooLargeToOpenAgainIsNeverSigned) {
  const Edit e = openedEdit("big.bin", "");
  {
    std::ofstream out(e.copy, std::ios::binary | std::ios::trunc);
    // Writing one byte at offset kProtectSourceMax makes the file kProtectSourceMax + 1 bytes
    // long, one over the limit, without writing the bytes before it.
    out.seekp(static_cast<std::streamoff>(kProtectSourceMax));
    out.put('x');
  }
  const int signatures = m_host.signatures;
  EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_SAVE");
  // The size check comes before the approval is used, so the edit can still be saved once its copy
  // is smaller.
  EXPECT_FALSE(*status(e.editId).value().find("authorizationExpired")->asBool());
  // One byte less passes that check, but its revision outgrows what the app opens: the
  // writer's plan tells, and the PC never signs it.
  std::filesystem::resize_file(e.copy, kProtectSourceMax);
  EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_SAVE");
  EXPECT_EQ(m_host.signatures, signatures);
  // This refusal comes later than the first: the approval is spent although the signature count
  // has not moved. The absence of a backup shows that the swap was never reached.
  EXPECT_TRUE(*status(e.editId).value().find("authorizationExpired")->asBool());
  EXPECT_TRUE(filesWith(".backup.").empty());
}

// The new revision takes the protected file's place with the file's own permission bits, where
// hard links work and where they are refused (FAT, exFAT) alike.
TEST_F(SaveTest, TheProtectedFileKeepsItsPermissionBitsAcrossASave) {
  for (const bool hardLinks : {true, false}) {
    for (const mode_t bits : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
      SCOPED_TRACE(::testing::Message() << std::oct << bits << (hardLinks ? "" : " without links"));
      // The name differs in each round, so each has a protected file of its own. The bits appear
      // in decimal: 0600 gives "bits384.txt", or "bits384fat.txt" without links.
      const std::string name = "bits" + std::to_string(bits) + (hardLinks ? "" : "fat") + ".txt";
      const Edit e = openedEdit(name, "edited " + name);
      // The bits change after the opening, so the save has to take them from the file as it stands
      // then. Values remembered from the opening would not do.
      ASSERT_EQ(::chmod(e.path.c_str(), bits), 0);
      if (!hardLinks) m_fs.withoutHardLinks();
      const auto saved = save(e.editId);
      // The file-system settings are put back before the first assertion that can leave the test,
      // and before the next round opens a file with links expected to work.
      m_fs.linkError = 0;
      m_fs.unnamedFiles = true;
      ASSERT_TRUE(saved.isSuccess()) << saved.errorCode();
      EXPECT_EQ(revisionOf(e.path), 2u);
      EXPECT_EQ(testkit::modeOf(e.path), bits);
      EXPECT_EQ(testkit::modeOf(str(saved.value(), "backupPath")), bits);
    }
  }
}

// A second opening records its checkpoint in the pin, and the core holds every edit handle to
// the pin it was made under: the first edit's authorization ends there, and its status says so
// before a save is tried, so no approval is spent on a save that must fail.
TEST_F(SaveTest, ASecondOpeningEndsTheFirstEditsAuthorizationAndItsStatusSaysSo) {
  const Edit first = openedEdit("twice.txt", "edited in the first copy");
  ASSERT_FALSE(*status(first.editId).value().find("authorizationExpired")->asBool());
  const auto second = open(first.path);
  ASSERT_TRUE(second.isSuccess()) << second.errorCode();
  const std::string secondId = str(second.value(), "editId");
  ASSERT_NE(secondId, first.editId);

  const auto st = status(first.editId);
  ASSERT_TRUE(st.isSuccess()) << st.errorCode();
  EXPECT_TRUE(*st.value().find("authorizationExpired")->asBool());
  EXPECT_FALSE(*status(secondId).value().find("authorizationExpired")->asBool());
  // The container's bytes and the signature count are taken before the refused save. Both must be
  // the same afterwards, which shows that the refusal comes before anything is signed or written
  // to the protected file.
  const std::string container = readAll(first.path);
  const int signatures = m_host.signatures;
  EXPECT_EQ(save(first.editId).errorCode(), "SCR_FILE_REAPPROVAL");
  EXPECT_EQ(m_host.signatures, signatures);
  EXPECT_EQ(readAll(first.path), container);

  // A new approval of the first edit saves it; the second edit is the one that lost out now.
  ASSERT_TRUE(open(first.path, first.editId).isSuccess());
  EXPECT_TRUE(*status(secondId).value().find("authorizationExpired")->asBool());
  const auto saved = save(first.editId);
  ASSERT_TRUE(saved.isSuccess()) << saved.errorCode();
  EXPECT_EQ(num(*saved.value().find("target"), "revision"), 2u);
}

// The swap took place but the folder's last fsync failed: the save answers its failure, and
// the same run already tells what the files say, a save applied and not yet confirmed, which
// is handed back and confirmed as after a restart.
TEST_F(SaveTest, ASwapWhoseLastFsyncFailedIsAppliedInTheSameRunAndCompletes) {
  const Edit e = openedEdit("flush.txt", "edited before the failed flush");
  const std::string source = readAll(e.path);
  m_fs.calls.clear();
  // The failing fsync is the one after the rename of the apply copy, so the new revision is
  // already in place when the save reports its failure.
  m_faults.failFsyncAfter("rename ", ".apply.");
  EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_SAVE");
  // The fault is removed before the confirmation and the close, which must be able to sync their
  // own changes. The log check that follows makes sure the fault struck exactly once.
  m_faults.failFsync = nullptr;
  ASSERT_EQ(m_fs.only("fsync failed").size(), 1u);
  EXPECT_EQ(revisionOf(e.path), 2u);

  const auto st = status(e.editId);
  ASSERT_TRUE(st.isSuccess()) << st.errorCode();
  EXPECT_EQ(str(st.value(), "saveRecoveryState"), "APPLIED");
  EXPECT_TRUE(*st.value().find("savePending")->asBool());
  // The status already names revision 2 although the save answered with an error: the state
  // follows the files, not the answer.
  EXPECT_EQ(num(*st.value().find("target"), "revision"), 2u);
  const auto entry = listed(e.editId, m_ops.get());
  ASSERT_TRUE(entry);
  EXPECT_EQ(str(*entry, "saveRecoveryState"), "APPLIED");
  EXPECT_FALSE(*entry->find("recoveryBlocked")->asBool());

  const auto pending = call("pendingSave", {{"editId", e.editId}});
  ASSERT_TRUE(pending.isSuccess()) << pending.errorCode();
  EXPECT_EQ(num(*pending.value().find("target"), "revision"), 2u);
  // The backup must hold the source's exact bytes and the candidate those of the protected file,
  // so the failed flush cost neither revision.
  EXPECT_EQ(readAll(str(pending.value(), "backupPath")), source);
  EXPECT_EQ(readAll(str(pending.value(), "candidatePath")), readAll(e.path));
  const auto confirmed = confirm(e.editId, *pending.value().find("target"));
  ASSERT_TRUE(confirmed.isSuccess()) << confirmed.errorCode();
  EXPECT_EQ(str(status(e.editId).value(), "saveRecoveryState"), "NONE");
  const auto closed = close(e.editId);
  ASSERT_TRUE(closed.isSuccess()) << closed.errorCode();
  EXPECT_TRUE(*closed.value().find("closed")->asBool());
  EXPECT_FALSE(std::filesystem::exists(e.copy));
}

// Whether a save's file-system log keeps the order a power loss needs: the candidate synced
// and named durably before the first record names it; that record durable before the protected
// file is touched; the apply copy synced, given the protected file's bits durably, the backup
// named durably, the swap durable; the second record after it. Each fsync is the next change
// after what it makes durable.
bool keepsSaveOrder(const std::vector<std::string>& log) {
  // A step is an operation, optionally followed by a space and a piece of the file name. The steps
  // must appear in this order. The record is written twice, and each time its new file is linked
  // under .meta.new and then renamed, so a full save shows that name four times.
  static const std::vector<std::string_view> steps = {
      "write", "fsync", "link .candidate.", "fsync",
      // the first record
      "write", "fsync", "link .meta.new", "fsync", "rename .meta.new", "fsync",
      // the swap
      "copy", "fsync", "link .apply.", "fsync", "fchmod", "fsync", "link .backup.", "fsync",
      "rename .apply.", "fsync",
      // the second record
      "write", "fsync", "link .meta.new", "fsync", "rename .meta.new", "fsync"};
  // A step without a space matches a line that starts with it. One with a space needs the same
  // operation at the start and the name piece somewhere after it, so "link .apply." matches "link
  // order.txt.qela.apply." with whatever follows. step.data() is read up to its terminating null,
  // which holds because the steps are string literals.
  const auto matches = [](std::string_view line, std::string_view step) {
    const std::size_t space = step.find(' ');
    if (space == std::string_view::npos) return line == step || line.starts_with(step.data());
    return line.starts_with(step.substr(0, space + 1)) &&
           line.find(step.substr(space + 1)) != std::string_view::npos;
  };
  // Points and folder creation do not count as changes, so they may stand between an operation and
  // its fsync.
  const auto changes = [](std::string_view line) {
    return !line.starts_with("point ") && !line.starts_with("mkdir ");
  };
  // The position only moves forward, so one log line cannot satisfy two steps.
  std::size_t at = 0;
  for (std::string_view step : steps) {
    for (;; ++at) {
      if (at == log.size()) return false;
      if (matches(log[at], step)) break;
      // While an fsync is awaited, another change in between fails the check. If the candidate's
      // link is followed by the record's write, that write arrives where the fsync was due and the
      // answer is false. For other steps, lines that do not match are passed over.
      if (step == "fsync" && changes(log[at])) return false;
    }
    ++at;
  }
  return true;
}

TEST_F(SaveTest, AWholeSavesLogKeepsTheOrderAndAnyDroppedOrMovedFsyncBreaksIt) {
  const Edit e = openedEdit("order.txt", "ordered");
  m_fs.calls.clear();
  ASSERT_TRUE(save(e.editId).isSuccess());
  const std::vector<std::string> log = m_fs.calls;
  ASSERT_TRUE(keepsSaveOrder(log));
  int checked = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] != "fsync") continue;
    std::vector<std::string> dropped = log;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
    // Moved past the next name change.
    std::vector<std::string> moved = dropped;
    // With the fsync erased, index i is the entry that followed it, so the search starts right
    // behind the gap.
    auto next = std::find_if(moved.begin() + static_cast<std::ptrdiff_t>(i), moved.end(),
                             [](const std::string& c) {
                               return c.rfind("link ", 0) == 0 || c.rfind("rename ", 0) == 0;
                             });
    // An fsync with no later link or rename has nothing to be moved past, so it is left out and
    // not counted.
    if (next == moved.end()) continue;
    moved.insert(next + 1, "fsync");
    EXPECT_FALSE(keepsSaveOrder(dropped) && keepsSaveOrder(moved)) << "fsync #" << i;
    ++checked;
  }
  // The floor keeps the loop from passing with next to nothing checked. The step list has thirteen
  // fsyncs, and the last of them has no name change after it.
  EXPECT_GE(checked, 10);
}

// Ways in which the protected file, the backup and the record can stop telling the same story
// after a save was applied. Each must lead to BLOCKED, with no recovery or confirmation offered.
enum class Breakage { backupRestoredOverTarget, backupGone, twoRevisionsApart };

class SaveStateTest : public SaveTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(SaveStateTest, AnAppliedSaveWhoseFilesNoLongerAgreeIsBlockedAndListedSo) {
  const Edit e = openedEdit("state.txt", "second revision");
  const auto first = save(e.editId);
  ASSERT_TRUE(first.isSuccess()) << first.errorCode();
  const std::string firstBackup = str(first.value(), "backupPath");
  const EditSession& session = ScrFileOperationsInspector::edits(*m_ops).at(e.editId);
  switch (GetParam()) {
    case Breakage::backupRestoredOverTarget:
      // Someone put the old revision back after the swap.
      std::filesystem::copy_file(firstBackup, e.path,
                                 std::filesystem::copy_options::overwrite_existing);
      break;
    case Breakage::backupGone:
      std::filesystem::remove(firstBackup);
      break;
    case Breakage::twoRevisionsApart: {
      // A second save on top, whose record claims the first revision as its source.
      const std::string firstSource = session.sourceTarget;
      ASSERT_TRUE(confirm(e.editId, *first.value().find("target")).isSuccess());
      // The first save spent the approval, so the edit is opened again before it can be saved a
      // second time.
      ASSERT_TRUE(open(e.path, e.editId).isSuccess());
      writeCopy(e.copy, "third revision");
      const auto second = save(e.editId);
      ASSERT_TRUE(second.isSuccess()) << second.errorCode();
      // The saves went from 1 to 2 and from 2 to 3. Putting revision 1 in the second backup and
      // naming it as the source makes the backup and the record agree with each other, yet they
      // now claim a step from 1 to 3. The gap itself has to block the recovery.
      std::filesystem::copy_file(firstBackup, str(second.value(), "backupPath"),
                                 std::filesystem::copy_options::overwrite_existing);
      EditSession& now = ScrFileOperationsInspector::edits(*m_ops).at(e.editId);
      now.sourceTarget = firstSource;
      // The changed session is also written to its record, so memory and disk make the same claim.
      ASSERT_TRUE(ScrFileOperationsInspector::writeEditMetadata(*m_ops, now));
      break;
    }
  }
  const auto st = status(e.editId);
  ASSERT_TRUE(st.isSuccess());
  EXPECT_EQ(str(st.value(), "saveRecoveryState"), "BLOCKED");
  const auto entry = listed(e.editId, m_ops.get());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(*entry->find("recoveryBlocked")->asBool());
  EXPECT_EQ(str(*entry, "reason"), "SCR_SOURCE_CHANGED_OR_MISSING");
  EXPECT_EQ(str(*entry, "saveRecoveryState"), "BLOCKED");
  if (GetParam() == Breakage::backupGone) {
    // The longest entry there is: what the opening's size check counts per edit.
    const EditSession& now = ScrFileOperationsInspector::edits(*m_ops).at(e.editId);
    auto text = m_ops->listEdits();
    ASSERT_TRUE(text.ok());
    // A list of one entry is two brackets and the entry, so the entry is one byte shorter than
    // listEntryBytesMax, which leaves room for a separator that a single entry does not need.
    EXPECT_EQ(text->size(), 2 + listEntryBytesMax(now.path, now.name, now.target) - 1) << *text;
  }
  EXPECT_EQ(call("pendingSave", {{"editId", e.editId}}).errorCode(), "SCR_SAVE_RECOVERY_BLOCKED");
  EXPECT_EQ(beginRecovery(e.editId, m_ops.get()).errorCode(), "SCR_SAVE_RECOVERY_BLOCKED");
  // Even the target that the status itself reports is refused, so a blocked save cannot be
  // confirmed away.
  EXPECT_EQ(confirm(e.editId, *st.value().find("target")).errorCode(), "SCR_FILE_CONFIRM");
}

INSTANTIATE_TEST_SUITE_P(Breakages, SaveStateTest,
                         ::testing::Values(Breakage::backupRestoredOverTarget, Breakage::backupGone,
                                           Breakage::twoRevisionsApart));

TEST_F(SaveTest, TheListLeavesOutADeletedCopyAndAnotherAccountsEdit) {
  EXPECT_EQ(*list().value().asList(), channels::ChannelList{});
  const Edit gone = openedEdit("gone.txt", "");
  const Edit theirs = openedEdit("theirs.txt", "");
  std::filesystem::remove(gone.copy);
  // This is a copy of the session, so the changed account reaches the record on disk but not the
  // running instance. The restart is needed for the change to be read.
  EditSession other = ScrFileOperationsInspector::edits(*m_ops).at(theirs.editId);
  other.account = std::string(32, 'a');
  ASSERT_TRUE(ScrFileOperationsInspector::writeEditMetadata(*m_ops, other));

  ScrFileOperations* next = restarted();
  const auto r = list(next);
  ASSERT_TRUE(r.isSuccess()) << r.errorCode();
  EXPECT_TRUE(r.value().asList()->empty());
  // Another account's edit answers with an error instead of its state. Its copy and record must
  // still be there afterwards: leaving an edit out of the list must not delete it.
  EXPECT_EQ(call("editStatus", {{"editId", theirs.editId}}, next).errorCode(), "SCR_FILE_EDIT");
  EXPECT_TRUE(std::filesystem::exists(theirs.copy));
  EXPECT_TRUE(std::filesystem::exists(opened() / (theirs.editId + ".meta")));
}

TEST_F(SaveTest, AnEditWhoseProtectedFileIsGoneIsListedAsBlocked) {
  const Edit e = openedEdit("source.txt", "");
  std::filesystem::remove(e.path);
  const auto entry = listed(e.editId, m_ops.get());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(*entry->find("recoveryBlocked")->asBool());
  EXPECT_EQ(str(*entry, "reason"), "SCR_SOURCE_CHANGED_OR_MISSING");
  // No save was made, so the save state is NONE even though the entry is blocked. The two members
  // answer different questions, and a reader of the list has to look at both.
  EXPECT_EQ(str(*entry, "saveRecoveryState"), "NONE");
  EXPECT_TRUE(*entry->find("authorizationExpired")->asBool());
}

enum class CloseCase { clean, changed, unconfirmedSave, replacedSource, discard, widenedRecord };

// The closed member also settles the rest of the expectations: an edit that is not closed must
// report unsaved and keep its copy, its session and its record. The cleanupPending member marks a
// close that succeeded but left something behind.
struct CloseRow {
  CloseCase what;
  bool closed;
  bool cleanupPending;
};

class CloseTest : public SaveTest, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(CloseTest, ClosingDeletesOnlyWhatWouldLoseNothing) {
  const CloseRow& row = GetParam();
  const Edit e = openedEdit("close.txt", "");
  bool discard = false;
  switch (row.what) {
    case CloseCase::clean:
      break;
    case CloseCase::changed:
      writeCopy(e.copy, "changed");
      break;
    case CloseCase::unconfirmedSave:
      writeCopy(e.copy, "saved");
      ASSERT_TRUE(save(e.editId).isSuccess());
      break;
    // The copy is unchanged here, but the protected file now holds a different container. The copy
    // may be the last place with the opened content, so closing must keep it.
    case CloseCase::replacedSource: {
      const std::string other = protectedFile("other.txt", 100, 'x');
      std::filesystem::copy_file(other, e.path, std::filesystem::copy_options::overwrite_existing);
      break;
    }
    case CloseCase::discard:
      writeCopy(e.copy, "thrown away");
      discard = true;
      break;
    // Group read access is added to the record. The edit still closes and its copy is deleted, but
    // the record stays on disk and the answer says that cleanup is pending.
    case CloseCase::widenedRecord:
      std::filesystem::permissions(opened() / (e.editId + ".meta"),
                                   std::filesystem::perms::group_read,
                                   std::filesystem::perm_options::add);
      break;
  }
  const auto closed = close(e.editId, discard);
  ASSERT_TRUE(closed.isSuccess()) << closed.errorCode();
  const ChannelValue& answer = closed.value();
  EXPECT_EQ(*answer.find("closed")->asBool(), row.closed);
  EXPECT_EQ(*answer.find("unsaved")->asBool(), !row.closed);
  // The member may be missing from the answer, which counts as no cleanup pending.
  const ChannelValue* cleanup = answer.find("cleanupPending");
  EXPECT_EQ(cleanup != nullptr && *cleanup->asBool(), row.cleanupPending);
  const bool kept = !row.closed;
  EXPECT_EQ(std::filesystem::exists(e.copy), kept);
  EXPECT_EQ(ScrFileOperationsInspector::edits(*m_ops).contains(e.editId), kept);
  EXPECT_EQ(std::filesystem::exists(opened() / (e.editId + ".meta")),
            kept || row.what == CloseCase::widenedRecord);
  // This holds for the merely changed copy too, where no save had spent the approval: the refused
  // close has already ended it.
  if (kept) {
    // A kept edit needs a new approval before it can be saved.
    EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_REAPPROVAL");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTest,
                         ::testing::Values(CloseRow{CloseCase::clean, true, false},
                                           CloseRow{CloseCase::changed, false, false},
                                           CloseRow{CloseCase::unconfirmedSave, false, false},
                                           CloseRow{CloseCase::replacedSource, false, false},
                                           CloseRow{CloseCase::discard, true, false},
                                           CloseRow{CloseCase::widenedRecord, true, true}));

// Describes where a save is cut off, in the terms of stopAfter: the nth log line holding marker,
// and whether an fsync must follow it first. The stop text names the test case and selects special
// handling in the test body; it is not the name of a file-system point.
struct CrashRow {
  const char* stop;
  const char* marker;
  int nth;
  bool synced;
  const char* state;  // what a new run reports
};

class SaveCrashTest : public SaveTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(SaveCrashTest, ANewRunReportsTheStateTheFilesShowAndWhatItOffersWorks) {
  const CrashRow& row = GetParam();
  const Edit e = openedEdit("crash.txt", "edited before the crash");
  const std::string source = readAll(e.path);
  // Protecting the file already left a candidate in the same folder. The names are noted before
  // the save so that the save's own candidate can be told apart later.
  const auto protectCandidates = filesWith(".candidate.");
  const auto before = status(e.editId);
  ASSERT_TRUE(before.isSuccess());
  std::string newRevision;
  // This row has no crash: the save is completed and confirmed, and the restart must then find
  // nothing left to recover.
  if (std::string_view(row.stop) == "afterConfirm") {
    const auto saved = save(e.editId);
    ASSERT_TRUE(saved.isSuccess()) << saved.errorCode();
    ASSERT_TRUE(confirm(e.editId, *saved.value().find("target")).isSuccess());
    newRevision = readAll(e.path);
  } else {
    stopAfter(row.marker, row.nth, row.synced);
    EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_SAVE");
    // The stop is lifted before the new run starts, since that run uses the same file system and
    // would otherwise be cut off too.
    noStop();
  }
  // The protect's own candidate stays beside the save's.
  auto candidates = filesWith(".candidate.");
  std::erase_if(candidates, [&](const std::string& n) {
    return std::find(protectCandidates.begin(), protectCandidates.end(), n) !=
           protectCandidates.end();
  });
  ASSERT_EQ(candidates.size(), 1u);
  // After a crash the protected file may still hold the source, so the new revision's bytes are
  // taken from the candidate, which was complete before each of these stops.
  if (newRevision.empty()) newRevision = readAll(work() / candidates[0]);

  ScrFileOperations* next = restarted();
  const auto entry = listed(e.editId, next);
  ASSERT_TRUE(entry);
  EXPECT_EQ(str(*entry, "saveRecoveryState"), row.state);
  EXPECT_FALSE(*entry->find("recoveryBlocked")->asBool());
  EXPECT_EQ(entry->find("reason"), nullptr);
  const auto st = status(e.editId, next);
  ASSERT_TRUE(st.isSuccess()) << st.errorCode();
  EXPECT_EQ(str(st.value(), "saveRecoveryState"), row.state);
  // The approval does not outlive the run, whatever state the files are in.
  EXPECT_TRUE(*st.value().find("authorizationExpired")->asBool());
  const std::string state = row.state;
  const std::string now = readAll(e.path);
  // The state alone does not tell which bytes to expect, because NONE covers two rows: after the
  // candidate the file is still the source, and after the confirmation it is the new revision. The
  // stop text separates them.
  EXPECT_EQ(now, state == "PRE_APPLY" || std::string_view(row.stop) == "afterCandidate"
                     ? source
                     : newRevision);
  EXPECT_EQ(readAll(e.copy), "edited before the crash");

  if (state == "PRE_APPLY") {
    // A fresh approval re-arms the edit; the save starts over under a new save id.
    ASSERT_TRUE(open(e.path, e.editId, next).isSuccess());
    const auto saved = save(e.editId, next);
    ASSERT_TRUE(saved.isSuccess()) << saved.errorCode();
    // A different file name shows that the abandoned candidate is not taken up again. The
    // protected file ends at revision 2, not 3, because the interrupted attempt never replaced it.
    EXPECT_NE(std::filesystem::path(str(saved.value(), "candidatePath")).filename(), candidates[0]);
    EXPECT_EQ(revisionOf(e.path), 2u);
  } else if (state == "APPLIED") {
    // The phone re-approves the source revision through its backup; the record only is
    // re-committed, then the save is handed back and confirmed.
    const auto begun = beginRecovery(e.editId, next);
    ASSERT_TRUE(begun.isSuccess()) << begun.errorCode();
    EXPECT_TRUE(*begun.value().find("metadataCommitOnly")->asBool());
    testkit::Begun b;
    b.requestId = str(begun.value(), "requestId");
    b.signedAction = *begun.value().find("signedAction")->asBytes();
    b.checkpointNonce = str(begun.value(), "checkpointNonce");
    const auto backups = filesWith(".backup.");
    ASSERT_EQ(backups.size(), 1u);
    // The reply is made from the backup because the protected file already holds revision 2, while
    // the approval concerns the source, revision 1.
    auto a = answer(b, (work() / backups[0]).string());
    ASSERT_TRUE(a);
    const auto launches = m_launcher.opened.size();
    const auto done = finish(b.requestId, *a, next);
    ASSERT_TRUE(done.isSuccess()) << done.errorCode();
    m_host.adoptCheckpoint(*a);
    // Finishing a recovery must not behave like an opening: nothing is launched, no expiry is
    // given, and the launch count stays as it was.
    EXPECT_FALSE(*done.value().find("opened")->asBool());
    EXPECT_EQ(num(done.value(), "expiresMs"), 0u);
    EXPECT_EQ(m_launcher.opened.size(), launches);
    const auto pending = call("pendingSave", {{"editId", e.editId}}, next);
    ASSERT_TRUE(pending.isSuccess()) << pending.errorCode();
    // The pending save now carries the recovery's request id, not that of the save that was cut
    // off.
    EXPECT_EQ(str(pending.value(), "requestId"), b.requestId);
    ASSERT_TRUE(confirm(e.editId, *pending.value().find("target"), next).isSuccess());
    EXPECT_EQ(str(status(e.editId, next).value(), "saveRecoveryState"), "NONE");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SaveCrashTest,
    ::testing::Values(
        CrashRow{"afterCandidate", ".candidate.", 1, true, "NONE"},
        CrashRow{"afterMeta1", ".meta.new", 2, true, "PRE_APPLY"},
        CrashRow{"afterApplyCopy", "link crash.txt.qela.apply.", 1, false, "PRE_APPLY"},
        CrashRow{"afterBackupLink", "link crash.txt.qela.backup.", 1, true, "PRE_APPLY"},
        CrashRow{"afterRename", "rename crash.txt.qela.apply.", 1, true, "APPLIED"},
        CrashRow{"afterMeta2", ".meta.new", 4, true, "APPLIED"},
        CrashRow{"afterConfirm", "", 0, false, "NONE"}),
    [](const auto& row) { return std::string(row.param.stop); });

}  // namespace
}  // namespace qela::host
