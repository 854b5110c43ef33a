#pragma once
// The file channel "qela/scr_file": exact key sets (another key set, or an unknown name, is
// "not implemented"), value kinds ("SCR_INPUT" when one is wrong, and the operation does not
// run), and the conversion of each operation's JSON result. Every error carries the one file
// message.

#include <string>
#include <string_view>

#include "qela/channels/channel_registry.h"
#include "qela/host/channels/pairing_operations.h"
#include "qela/host/channels/scr_error.h"
#include "qela/result.h"

namespace qela::host {

// What the file channel runs; ScrFileOperations implements it. Operations answer one JSON
// document or the failure code of the operation.
class FileChannelOperations {
 public:
  virtual ~FileChannelOperations() = default;

  virtual void cancel() = 0;

  // The three helpers for the app's server-mode copies.
  virtual bool protectLegacyOpenedDirectory() = 0;
  // Always answers a JSON document.
  virtual std::string closeLegacyEdit(const std::string& tempPath,
                                      const std::string& expectedSHA256) = 0;
  virtual bool removeProtectedOriginal(const std::string& sourcePath,
                                       const std::string& expectedSHA256) = 0;

  virtual Result<std::string, ScrError> inspectFile(const std::string& protectedPath) = 0;
  virtual Result<std::string, ScrError> protect(const std::string& sourcePath,
                                                const std::string& outputPath) = 0;
  // `resumeEditId` is empty when none was given.
  virtual Result<std::string, ScrError> beginOpen(const std::string& protectedPath,
                                                  const std::string& resumeEditId) = 0;
  virtual Result<std::string, ScrError> beginSaveRecovery(const std::string& editId) = 0;
  virtual Result<std::string, ScrError> finishOpen(const std::string& requestId,
                                                   const Bytes& approval, const Bytes& release,
                                                   const Bytes& integrity,
                                                   const Bytes& checkpointReceipt) = 0;
  virtual Result<std::string, ScrError> pendingSave(const std::string& editId) = 0;
  virtual Result<std::string, ScrError> saveEdit(const std::string& editId) = 0;
  virtual Result<std::string, ScrError> editStatus(const std::string& editId) = 0;
  // `target` is the JSON text of the FileTarget the app sent.
  virtual Result<std::string, ScrError> confirmSave(const std::string& editId,
                                                    const std::string& target) = 0;
  virtual Result<std::string, ScrError> closeEdit(const std::string& editId,
                                                  bool discardUnsaved) = 0;
  virtual Result<std::string, ScrError> listEdits() = 0;
};

channels::MethodResult handleFileCall(FileChannelOperations& files, std::string_view method,
                                      const channels::ChannelValue& arguments);

}  // namespace qela::host
