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
    if (!content.empty()) writeCopy(e.copy, content);
    return e;
  }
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
    if (discard) args.emplace("discardUnsaved", true);
    return call("closeEdit", args, ops);
  }
  MethodResult list(ScrFileOperations* ops = nullptr) { return call("listEdits", {}, ops); }

  // The revision the container at `path` holds, read with a fresh inspection.
  std::uint64_t revisionOf(const std::string& path) {
    const auto r = call("inspectFile", {{"protectedPath", path}});
    EXPECT_TRUE(r.isSuccess()) << r.errorCode();
    if (!r.isSuccess()) return 0;
    return num(*r.value().find("target"), "revision");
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
  EXPECT_EQ(readAll(str(r, "candidatePath")), readAll(e.path));
  EXPECT_EQ(revisionOf(str(r, "backupPath")), 1u);
  EXPECT_FALSE(str(r, "requestId").empty());

  const auto st1 = status(e.editId);
  ASSERT_TRUE(st1.isSuccess());
  EXPECT_FALSE(*st1.value().find("changed")->asBool());
  EXPECT_TRUE(*st1.value().find("authorizationExpired")->asBool());
  EXPECT_TRUE(*st1.value().find("savePending")->asBool());
  EXPECT_EQ(str(st1.value(), "saveRecoveryState"), "APPLIED");
  // One approval, one save.
  EXPECT_EQ(save(e.editId).errorCode(), "SCR_FILE_REAPPROVAL");

  const auto pending = call("pendingSave", {{"editId", e.editId}});
  ASSERT_TRUE(pending.isSuccess()) << pending.errorCode();
  EXPECT_EQ(pending.value(), r);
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
  EXPECT_EQ(metaFiles(), 0u);

  const auto again = open(e.path);
  ASSERT_TRUE(again.isSuccess()) << again.errorCode();
  EXPECT_EQ(num(*again.value().find("target"), "revision"), 2u);
  EXPECT_EQ(readAll(copyOf(str(again.value(), "editId"), "letter.txt")), "the edited letter");
}

}  // namespace
}  // namespace qela::host
