/*
 * Maps a method name and its arguments from the channel to one call on the file operations, and
 * turns the outcome into a channel reply. Each branch first checks the exact set of keys, then the
 * kind of each value, and only then calls the operation. A wrong key set answers "not
 * implemented", a value of the wrong kind answers an input error, and a failed operation answers
 * its own error code. Apart from cancel, successful results pass through fileReply, which parses
 * the JSON text and encodes it for the channel. No state is kept between calls.
 */
#include "qela/host/files/file_channel.h"

#include "qela/host/channels/channel_arguments.h"
#include "qela/host/channels/host_channels.h"
#include "qela/host/json/json_value.h"

namespace qela::host {

using channels::ChannelBytes;
using channels::ChannelValue;
using channels::MethodResult;

namespace {

MethodResult inputError() { return errorReply(ScrError::input, kFileMessage); }

// Success only for an operation that succeeded with one JSON document whose signed action, if
// any, decodes; everything else is the operation's error. `ownCode` is the code an operation
// carries from its start, used when its result is no document.
MethodResult fileReply(const Result<std::string, ScrError>& outcome, ScrError ownCode) {
  if (!outcome.ok()) return errorReply(outcome.error(), kFileMessage);
  auto document = parseJson(outcome.value());
  if (!document) return errorReply(ownCode, kFileMessage);
  auto value = resultToEncodable(*document);
  if (!value) return errorReply(ownCode, kFileMessage);
  return MethodResult::success(std::move(*value));
}

// Wraps plain JSON text as a successful result, so operations that cannot report an error code
// still go through fileReply.
Result<std::string, ScrError> text(std::string json) { return json; }

}  // namespace

// The argument helpers return pointers, and null means the value is not of the wanted kind. Each
// must be tested before it is dereferenced.
MethodResult handleFileCall(FileChannelOperations& files, std::string_view method,
                            const ChannelValue& args) {
  auto keys = [&](std::initializer_list<std::string_view> names) {
    return hasExactKeys(args, names);
  };
  auto str = [&](std::string_view key) { return stringArgumentOf(args, key); };
  auto bytes = [&](std::string_view key) { return bytesArgumentOf(args, key); };
  const MethodResult notImplemented = MethodResult::notImplemented();

  if (method == "cancel") {
    if (!keys({})) return notImplemented;
    files.cancel();
    // The one success without a document, so it does not go through fileReply.
    return MethodResult::success();
  }
  if (method == "protectLegacyOpenedDirectory") {
    if (!keys({})) return notImplemented;
    if (!files.protectLegacyOpenedDirectory()) return inputError();
    return fileReply(text(R"({"ready":true})"), ScrError::input);
  }
  if (method == "closeLegacyEdit") {
    if (!keys({"tempPath", "expectedSHA256"})) return notImplemented;
    const std::string* tempPath = str("tempPath");
    const std::string* expected = str("expectedSHA256");
    if (tempPath == nullptr || expected == nullptr) return inputError();
    // A refusal such as {"closed":false} is a document too and reaches the caller as a success;
    // the input code is used only if the text does not parse or encode.
    return fileReply(text(files.closeLegacyEdit(*tempPath, *expected)), ScrError::input);
  }
  if (method == "removeProtectedOriginal") {
    if (!keys({"sourcePath", "expectedSHA256"})) return notImplemented;
    const std::string* sourcePath = str("sourcePath");
    const std::string* expected = str("expectedSHA256");
    if (sourcePath == nullptr || expected == nullptr) return inputError();
    // A refused removal is an answer, not a failure: nothing was deleted.
    const bool deleted = files.removeProtectedOriginal(*sourcePath, *expected);
    return fileReply(text(deleted ? R"({"deleted":true})" : R"({"deleted":false})"),
                     ScrError::input);
  }
  if (method == "inspectFile") {
    if (!keys({"protectedPath"})) return notImplemented;
    const std::string* path = str("protectedPath");
    if (path == nullptr) return inputError();
    return fileReply(files.inspectFile(*path), ScrError::fileInspect);
  }
  if (method == "protect") {
    if (!keys({"sourcePath", "outputPath"})) return notImplemented;
    const std::string* source = str("sourcePath");
    const std::string* output = str("outputPath");
    if (source == nullptr || output == nullptr) return inputError();
    return fileReply(files.protect(*source, *output), ScrError::fileProtect);
  }
  if (method == "beginOpen") {
    // Two shapes are accepted. Anything but the lone protectedPath is first taken for a resume,
    // and the next check turns away whatever is not exactly the two-key form. Without a resume the
    // operation gets an empty edit id.
    const bool resume = !keys({"protectedPath"});
    if (resume && !keys({"protectedPath", "resumeEditId"})) return notImplemented;
    const std::string* path = str("protectedPath");
    const std::string* resumeEditId = resume ? str("resumeEditId") : nullptr;
    if (path == nullptr || (resume && resumeEditId == nullptr)) return inputError();
    return fileReply(files.beginOpen(*path, resume ? *resumeEditId : std::string()),
                     ScrError::fileRequest);
  }
  if (method == "finishOpen") {
    if (!keys({"requestId", "approval", "release", "integrity", "checkpointReceipt"})) {
      return notImplemented;
    }
    // One string and four byte values; a single one of the wrong kind refuses the call before the
    // operation sees any of them.
    const std::string* requestId = str("requestId");
    const ChannelBytes* approval = bytes("approval");
    const ChannelBytes* release = bytes("release");
    const ChannelBytes* integrity = bytes("integrity");
    const ChannelBytes* checkpoint = bytes("checkpointReceipt");
    if (requestId == nullptr || approval == nullptr || release == nullptr || integrity == nullptr ||
        checkpoint == nullptr) {
      return inputError();
    }
    return fileReply(files.finishOpen(*requestId, *approval, *release, *integrity, *checkpoint),
                     ScrError::fileApproval);
  }
  if (method == "confirmSave") {
    if (!keys({"editId", "target"})) return notImplemented;
    const std::string* editId = str("editId");
    // The key check above has shown that "target" is present, so the pointer is used without a
    // test. The value is turned back into JSON text because confirmSave takes a string.
    auto target = encodableToJson(*argumentOf(args, "target"));
    if (editId == nullptr || !target) return inputError();
    return fileReply(files.confirmSave(*editId, serializeJson(*target)), ScrError::fileConfirm);
  }
  if (method == "closeEdit") {
    // As in beginOpen, the longer shape is assumed and then checked. A missing discardUnsaved
    // means false, so unsaved work is discarded only on an explicit true.
    const bool withDiscard = !keys({"editId"});
    if (withDiscard && !keys({"editId", "discardUnsaved"})) return notImplemented;
    const std::string* editId = str("editId");
    const bool* discard = withDiscard ? argumentOf(args, "discardUnsaved")->asBool() : nullptr;
    // A discardUnsaved that is no boolean is an error and is not read as false.
    if (editId == nullptr || (withDiscard && discard == nullptr)) return inputError();
    return fileReply(files.closeEdit(*editId, withDiscard && *discard), ScrError::fileClose);
  }
  if (method == "listEdits") {
    if (!keys({})) return notImplemented;
    return fileReply(files.listEdits(), ScrError::fileRecovery);
  }

  // The methods that take one edit id.
  using EditOperation =
      Result<std::string, ScrError> (FileChannelOperations::*)(const std::string&);
  // Each row pairs a method name with its operation and the code used when the result is no valid
  // document. A new method of this shape needs only a row, provided its sole argument is editId.
  const struct {
    std::string_view name;
    EditOperation operation;
    ScrError ownCode;
  } editMethods[] = {
      {"beginSaveRecovery", &FileChannelOperations::beginSaveRecovery, ScrError::fileRequest},
      {"pendingSave", &FileChannelOperations::pendingSave, ScrError::saveRecoveryBlocked},
      {"saveEdit", &FileChannelOperations::saveEdit, ScrError::fileSave},
      {"editStatus", &FileChannelOperations::editStatus, ScrError::fileEdit},
  };
  // Names are unique in the table, so once one matches, every path below returns.
  for (const auto& row : editMethods) {
    if (method != row.name) continue;
    if (!keys({"editId"})) return notImplemented;
    const std::string* editId = str("editId");
    if (editId == nullptr) return inputError();
    return fileReply((files.*row.operation)(*editId), row.ownCode);
  }
  // Reached only when no branch and no table row knows the method name.
  return notImplemented;
}

}  // namespace qela::host
