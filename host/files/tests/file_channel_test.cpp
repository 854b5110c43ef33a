/*
 * The channel's dispatch is run against a fake set of operations that notes each call, so the
 * tests see both what was passed on and how the answer was turned into a result. One table holds
 * valid arguments, the expected call and the own error code for the methods that answer a
 * document. It is run for success, for failing operations, for broken answers and against a real
 * operations object that refuses them all. Bad calls split in two: an unknown method or key set is
 * not implemented, while known keys with a wrong value give SCR_INPUT. Neither reaches the
 * operations.
 */
#include "qela/host/files/file_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_operations_kit.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/files/scr_file_operations.h"

namespace qela::host {
namespace {

using channels::ChannelBytes;
using channels::ChannelList;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

// Records each call with its arguments joined, and answers a scripted document.
class RecordingFiles final : public FileChannelOperations {
 public:
  std::vector<std::string> calls;
  // Affects just the methods that go through answer(); cancel and the legacy helpers ignore it.
  std::optional<ScrError> failWith;
  // Carries a number and a signed action, so that a success shows both conversions. AQ is the
  // unpadded base64 of the single byte 1.
  std::string result = R"({"n":1,"signedActionBase64":"AQ"})";
  // Sets the outcome of the two helpers that return a bool; closeLegacyEdit has a fixed answer.
  bool helperResult = true;

  void cancel() override { calls.push_back("cancel"); }
  bool protectLegacyOpenedDirectory() override {
    calls.push_back("protectLegacyOpenedDirectory");
    return helperResult;
  }
  // Returns its document as plain text, not as a Result, so a refusal has to be told inside the
  // document.
  std::string closeLegacyEdit(const std::string& p, const std::string& h) override {
    calls.push_back("closeLegacyEdit|" + p + "|" + h);
    return R"({"closed":true,"cleanupPending":false})";
  }
  bool removeProtectedOriginal(const std::string& p, const std::string& h) override {
    calls.push_back("removeProtectedOriginal|" + p + "|" + h);
    return helperResult;
  }
  Result<std::string, ScrError> inspectFile(const std::string& p) override {
    return answer("inspectFile|" + p);
  }
  Result<std::string, ScrError> protect(const std::string& s, const std::string& o) override {
    return answer("protect|" + s + "|" + o);
  }
  Result<std::string, ScrError> beginOpen(const std::string& p, const std::string& r) override {
    return answer("beginOpen|" + p + "|" + r);
  }
  Result<std::string, ScrError> beginSaveRecovery(const std::string& e) override {
    return answer("beginSaveRecovery|" + e);
  }
  Result<std::string, ScrError> finishOpen(const std::string& r, const Bytes& a, const Bytes& b,
                                           const Bytes& c, const Bytes& d) override {
    // The four sizes are joined without a separator, so test inputs must stay below ten bytes
    // each. Different sizes show whether two arguments were swapped: 1, 2, 0 and 3 bytes give
    // 1203.
    return answer("finishOpen|" + r + "|" + std::to_string(a.size()) + std::to_string(b.size()) +
                  std::to_string(c.size()) + std::to_string(d.size()));
  }
  Result<std::string, ScrError> pendingSave(const std::string& e) override {
    return answer("pendingSave|" + e);
  }
  Result<std::string, ScrError> saveEdit(const std::string& e) override {
    return answer("saveEdit|" + e);
  }
  Result<std::string, ScrError> editStatus(const std::string& e) override {
    return answer("editStatus|" + e);
  }
  Result<std::string, ScrError> confirmSave(const std::string& e, const std::string& t) override {
    return answer("confirmSave|" + e + "|" + t);
  }
  Result<std::string, ScrError> closeEdit(const std::string& e, bool discard) override {
    // Written as a word, so that a row shows which way the flag went.
    return answer("closeEdit|" + e + "|" + (discard ? "discard" : "keep"));
  }
  Result<std::string, ScrError> listEdits() override { return answer("listEdits"); }

 private:
  Result<std::string, ScrError> answer(std::string call) {
    // Noted before the failure is decided, so a failing call shows up in the list too.
    calls.push_back(std::move(call));
    if (failWith) return Err{*failWith};
    return result;
  }
};

const ChannelBytes kBytes{1, 2};

// A valid target has exactly these five members. The revision is a 32-bit integer here; the
// operation receives the whole target as JSON text with its keys in alphabetical order.
ChannelMap target() {
  return ChannelMap{{"file_id", "f"},
                    {"revision", std::int32_t{3}},
                    {"body_hash", "b"},
                    {"access_manifest_hash", "m"},
                    {"file_sha256", "s"}};
}

// One valid call. A method appears in several rows when its arguments have more than one accepted
// form.
struct FileRow {
  const char* method;
  ChannelValue args;
  const char* call;     // what the operation received
  const char* ownCode;  // the operation's code
};

// The rows also fix the defaults for missing keys. Without resumeEditId the operation gets an
// empty text, hence the bar at the end of "beginOpen|/p|", and without discardUnsaved an edit is
// closed with keep. A target that is plain text is passed on as a quoted JSON string, so judging
// it is left to the operation. listEdits takes null and an empty map alike.
std::vector<FileRow> fileRows() {
  return {
      {"inspectFile", ChannelMap{{"protectedPath", "/p"}}, "inspectFile|/p", "SCR_FILE_INSPECT"},
      {"protect", ChannelMap{{"sourcePath", "/s"}, {"outputPath", "/o"}}, "protect|/s|/o",
       "SCR_FILE_PROTECT"},
      {"beginOpen", ChannelMap{{"protectedPath", "/p"}}, "beginOpen|/p|", "SCR_FILE_REQUEST"},
      {"beginOpen", ChannelMap{{"protectedPath", "/p"}, {"resumeEditId", "e"}}, "beginOpen|/p|e",
       "SCR_FILE_REQUEST"},
      {"beginSaveRecovery", ChannelMap{{"editId", "e"}}, "beginSaveRecovery|e", "SCR_FILE_REQUEST"},
      {"finishOpen",
       ChannelMap{{"requestId", "r"},
                  {"approval", ChannelBytes{1}},
                  {"release", ChannelBytes{1, 2}},
                  {"integrity", ChannelBytes{}},
                  {"checkpointReceipt", ChannelBytes{1, 2, 3}}},
       "finishOpen|r|1203", "SCR_FILE_APPROVAL"},
      {"pendingSave", ChannelMap{{"editId", "e"}}, "pendingSave|e", "SCR_SAVE_RECOVERY_BLOCKED"},
      {"saveEdit", ChannelMap{{"editId", "e"}}, "saveEdit|e", "SCR_FILE_SAVE"},
      {"editStatus", ChannelMap{{"editId", "e"}}, "editStatus|e", "SCR_FILE_EDIT"},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", target()}},
       R"(confirmSave|e|{"access_manifest_hash":"m","body_hash":"b","file_id":"f",)"
       R"("file_sha256":"s","revision":3})",
       "SCR_FILE_CONFIRM"},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", "plain"}}, R"(confirmSave|e|"plain")",
       "SCR_FILE_CONFIRM"},
      {"closeEdit", ChannelMap{{"editId", "e"}}, "closeEdit|e|keep", "SCR_FILE_CLOSE"},
      {"closeEdit", ChannelMap{{"editId", "e"}, {"discardUnsaved", true}}, "closeEdit|e|discard",
       "SCR_FILE_CLOSE"},
      {"closeEdit", ChannelMap{{"editId", "e"}, {"discardUnsaved", false}}, "closeEdit|e|keep",
       "SCR_FILE_CLOSE"},
      {"listEdits", ChannelValue(), "listEdits", "SCR_FILE_RECOVERY"},
      {"listEdits", ChannelMap{}, "listEdits", "SCR_FILE_RECOVERY"},
  };
}

// A fatal assertion here returns from this helper alone and the caller's loop goes on, so what has
// to name the row.
void expectFileError(const MethodResult& r, std::string_view code, const std::string& what) {
  ASSERT_EQ(r.kind(), MethodResult::Kind::error) << what;
  EXPECT_EQ(r.errorCode(), code) << what;
  // The message is the same for each failure; a caller can tell them apart by the code alone.
  EXPECT_EQ(r.errorMessage(), kFileMessage) << what;
}

TEST(FileChannel, DispatchesEachMethodToItsOperationWithItsArguments) {
  for (const auto& row : fileRows()) {
    // A new recorder for each row, so the comparison below also proves that exactly one call was
    // made.
    RecordingFiles files;
    const MethodResult r = handleFileCall(files, row.method, row.args);
    ASSERT_TRUE(r.isSuccess()) << row.call;
    EXPECT_EQ(files.calls, std::vector<std::string>{row.call});
    // Integers arrive as the wide kind and the signed action as bytes under its own key.
    EXPECT_EQ(*r.value().find("n"), ChannelValue(std::int64_t{1})) << row.call;
    EXPECT_EQ(*r.value().find("signedAction"), ChannelValue(ChannelBytes{1})) << row.call;
    // The base64 key is replaced, not kept beside the decoded bytes.
    EXPECT_EQ(r.value().find("signedActionBase64"), nullptr) << row.call;
  }
}

TEST(FileChannel, AnswersAFailureWithTheOperationsCode) {
  for (const auto& row : fileRows()) {
    // With two different codes, at least one is not the row's own code. A channel that answered
    // its own code instead of passing on the operation's would fail.
    for (const ScrError code : {ScrError::fileReapproval, ScrError::saveRecoveryBlocked}) {
      RecordingFiles files;
      files.failWith = code;
      expectFileError(handleFileCall(files, row.method, row.args), errorCodeText(code), row.call);
    }
  }
}

TEST(FileChannel, AnswersAResultThatIsNoDocumentOrLosesItsSignedActionWithTheOwnCode) {
  // Covers no text, cut-off text, two documents in a row and three bad signed actions. AR decodes
  // to the byte 1 like AQ, but its four unused bits are 0001 instead of 0000, so it is refused as
  // a second spelling of the same byte. AQ== in the list is refused for its padding.
  const char* broken[] = {
      "",
      "{",
      R"({"a":1}{"b":2})",
      R"({"signedActionBase64":"AR"})",      // does not decode: no silent null
      R"([{"signedActionBase64":"AQ=="}])",  // nor in a list entry
      R"({"signedActionBase64":["AQ"]})",    // not text
  };
  for (const auto& row : fileRows()) {
    for (const char* text : broken) {
      RecordingFiles files;
      files.result = text;
      // The operation itself succeeded here, so the code comes from the channel and has to be the
      // one that belongs to the method.
      expectFileError(handleFileCall(files, row.method, row.args), row.ownCode,
                      std::string(row.call) + " " + text);
    }
  }
}

TEST(FileChannel, AnswersOtherKeySetsAsNotImplemented) {
  // The keys must match exactly: one too many, one missing or another spelling is enough, as with
  // expectedSha256 for expectedSHA256. Arguments that are no map, such as a bare text, count the
  // same way. resumeEditId may be left out of beginOpen, but it cannot stand alone.
  const struct {
    const char* method;
    ChannelValue args;
  } cases[] = {
      {"cancel", ChannelMap{{"x", 1}}},
      {"listEdits", ChannelMap{{"x", 1}}},
      {"listEdits", "text"},
      {"inspectFile", ChannelValue()},
      {"inspectFile", "/p"},
      {"inspectFile", ChannelMap{{"protectedPath", "/p"}, {"x", 1}}},
      {"beginOpen", ChannelMap{{"protectedPath", "/p"}, {"resumeEditId", "e"}, {"x", 1}}},
      {"beginOpen", ChannelMap{{"resumeEditId", "e"}}},
      {"closeEdit", ChannelMap{{"discardUnsaved", true}}},
      {"finishOpen", ChannelMap{{"requestId", "r"}}},
      {"confirmSave", ChannelMap{{"editId", "e"}}},
      {"protectLegacyOpenedDirectory", ChannelMap{{"x", 1}}},
      {"closeLegacyEdit", ChannelMap{{"tempPath", "/t"}}},
      {"removeProtectedOriginal", ChannelMap{{"sourcePath", "/s"}, {"expectedSha256", "h"}}},
      // A misspelt name with the key set of another method.
      {"inspectfile", ChannelMap{{"protectedPath", "/p"}}},
      {"saveEdits", ChannelMap{{"editId", "e"}}},
      {"completeLockCeremony", ChannelValue()},
  };
  for (const auto& c : cases) {
    RecordingFiles files;
    EXPECT_EQ(handleFileCall(files, c.method, c.args).kind(), MethodResult::Kind::notImplemented)
        << c.method;
    // The answer alone would not show that an operation had run before the call was turned down.
    EXPECT_TRUE(files.calls.empty()) << c.method;
  }
}

TEST(FileChannel, RefusesValuesOfTheWrongKindWithInputBeforeTheOperation) {
  // Each of these targets differs from the valid one in a single point: one member missing, one
  // added, a revision below zero, or a list where a number belongs.
  ChannelMap fourMembers = target();
  fourMembers.erase("file_id");
  ChannelMap sixMembers = target();
  sixMembers.emplace("x", "y");
  ChannelMap negative = target();
  negative["revision"] = std::int32_t{-1};
  ChannelMap listMember = target();
  listMember["revision"] = ChannelList{};
  // Every key set here is one the method accepts, so the refusal comes from the value. An optional
  // key that is present with null is refused too: null is not the same as leaving out resumeEditId
  // or discardUnsaved. A null target is refused, although a plain text one is passed on.
  const struct {
    const char* method;
    ChannelValue args;
  } cases[] = {
      {"inspectFile", ChannelMap{{"protectedPath", kBytes}}},
      {"protect", ChannelMap{{"sourcePath", "/s"}, {"outputPath", 5}}},
      {"beginOpen", ChannelMap{{"protectedPath", "/p"}, {"resumeEditId", ChannelValue()}}},
      {"beginOpen", ChannelMap{{"protectedPath", "/p"}, {"resumeEditId", 7}}},
      {"beginSaveRecovery", ChannelMap{{"editId", true}}},
      {"finishOpen", ChannelMap{{"requestId", "r"},
                                {"approval", "text"},
                                {"release", kBytes},
                                {"integrity", kBytes},
                                {"checkpointReceipt", kBytes}}},
      {"finishOpen", ChannelMap{{"requestId", kBytes},
                                {"approval", kBytes},
                                {"release", kBytes},
                                {"integrity", kBytes},
                                {"checkpointReceipt", kBytes}}},
      {"pendingSave", ChannelMap{{"editId", ChannelValue()}}},
      {"saveEdit", ChannelMap{{"editId", 1}}},
      {"editStatus", ChannelMap{{"editId", kBytes}}},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", fourMembers}}},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", sixMembers}}},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", negative}}},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", listMember}}},
      {"confirmSave", ChannelMap{{"editId", "e"}, {"target", ChannelValue()}}},
      {"confirmSave", ChannelMap{{"editId", 1}, {"target", target()}}},
      {"closeEdit", ChannelMap{{"editId", "e"}, {"discardUnsaved", ChannelValue()}}},
      {"closeEdit", ChannelMap{{"editId", "e"}, {"discardUnsaved", "true"}}},
      {"closeLegacyEdit", ChannelMap{{"tempPath", "/t"}, {"expectedSHA256", 1}}},
      {"removeProtectedOriginal", ChannelMap{{"sourcePath", kBytes}, {"expectedSHA256", "h"}}},
  };
  for (const auto& c : cases) {
    RecordingFiles files;
    expectFileError(handleFileCall(files, c.method, c.args), "SCR_INPUT", c.method);
    // A wrong value in the last argument must stop the call as well, so the arguments are all
    // checked before the operation starts.
    EXPECT_TRUE(files.calls.empty()) << c.method;
  }
}

// The two bool helpers report a refusal differently. A removal that did not happen is a normal
// answer with deleted false, while a folder that could not be prepared is an error with SCR_INPUT;
// there is no ready false.
TEST(FileChannel, AnswersTheServerModeHelpers) {
  for (const bool done : {true, false}) {
    RecordingFiles files;
    files.helperResult = done;
    const MethodResult removed =
        handleFileCall(files, "removeProtectedOriginal",
                       ChannelMap{{"sourcePath", "/s"}, {"expectedSHA256", "h"}});
    ASSERT_TRUE(removed.isSuccess());  // a refused removal still answers, with false
    EXPECT_EQ(removed.value(), ChannelValue(ChannelMap{{"deleted", done}}));

    const MethodResult ready = handleFileCall(files, "protectLegacyOpenedDirectory", ChannelMap{});
    if (done) {
      EXPECT_EQ(ready.value(), ChannelValue(ChannelMap{{"ready", true}}));
    } else {
      expectFileError(ready, "SCR_INPUT", "protectLegacyOpenedDirectory");
    }
  }
  RecordingFiles files;
  const MethodResult closed = handleFileCall(
      files, "closeLegacyEdit", ChannelMap{{"tempPath", "/t"}, {"expectedSHA256", "h"}});
  // The document text arrives as a channel map, with its booleans kept as booleans.
  EXPECT_EQ(closed.value(), ChannelValue(ChannelMap{{"closed", true}, {"cleanupPending", false}}));
  EXPECT_EQ(files.calls, std::vector<std::string>{"closeLegacyEdit|/t|h"});
}

TEST(FileChannel, CancelsOnlyTheFileOperations) {
  // Null and an empty map both count as no arguments.
  for (const ChannelValue& args : {ChannelValue(), ChannelValue(ChannelMap{})}) {
    RecordingFiles files;
    const MethodResult r = handleFileCall(files, "cancel", args);
    ASSERT_TRUE(r.isSuccess());
    // Success without a value: cancel has nothing to report.
    EXPECT_TRUE(r.value().isNull());
    EXPECT_EQ(files.calls, std::vector<std::string>{"cancel"});
  }
}

TEST(ScrFileOperations, RefusesEveryDeviceKeyOperationWithItsOwnCode) {
  // Through the channel, so this also shows each method reaching the object's own operation.
  for (const auto& row : fileRows()) {
    // A new home and object for each row, so a refusal cannot be the result of an earlier call.
    testkit::FilesHome home;
    auto files = home.operations();
    // The expected code is the same one the channel uses for a broken answer, so each method fails
    // under one code in both cases.
    expectFileError(handleFileCall(*files, row.method, row.args), row.ownCode, row.call);
  }
}

TEST(ScrFileOperations, ServerModeHelpersRefuseWhatTheyCannotCheck) {
  // No such folders or files, and a hash that is not one.
  testkit::FilesHome home;
  auto owned = home.operations();
  ScrFileOperations& files = *owned;
  // The text h cannot be a SHA-256 in hex, so there is nothing to compare a file with. The helper
  // answers false instead of an error.
  EXPECT_EQ(handleFileCall(files, "removeProtectedOriginal",
                           ChannelMap{{"sourcePath", "/s"}, {"expectedSHA256", "h"}})
                .value(),
            ChannelValue(ChannelMap{{"deleted", false}}));
  // Closing refuses inside its document as well, with a reason next to closed false. A caller must
  // read the document and not take a successful call for a closed edit.
  EXPECT_EQ(handleFileCall(files, "closeLegacyEdit",
                           ChannelMap{{"tempPath", "/t"}, {"expectedSHA256", "h"}})
                .value(),
            ChannelValue(ChannelMap{{"closed", false}, {"reason", "CHANGED_OR_IN_USE"}}));
  // The folder helper has no such document, so its refusal comes out as an error.
  expectFileError(handleFileCall(files, "protectLegacyOpenedDirectory", ChannelValue()),
                  "SCR_INPUT", "protectLegacyOpenedDirectory");
}

TEST(ScrFileOperations, CancelRaisesTheGenerationEveryTime) {
  testkit::FilesHome home;
  auto owned = home.operations();
  ScrFileOperations& files = *owned;
  // The count starts at 0. One direct call and one through the channel must bring it to 2, which
  // shows that both ways reach the same counter and that a cancel with nothing running still
  // counts.
  EXPECT_EQ(files.generation(), 0u);
  files.cancel();
  ASSERT_TRUE(handleFileCall(files, "cancel", ChannelValue()).isSuccess());
  EXPECT_EQ(files.generation(), 2u);
}

}  // namespace
}  // namespace qela::host
