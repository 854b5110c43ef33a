#pragma once
// ScrError: the error codes of the host's channel operations. An operation fails with exactly
// one code and never says which check failed; the channel layer turns the code into its text
// and the channel's fixed message.

#include <string_view>

namespace qela::host {

enum class ScrError {
  input,                // "SCR_INPUT": arguments refused before any operation ran
  ceremony,             // "SCR_CEREMONY"
  restore,              // "SCR_RESTORE"
  upgradeRequired,      // "SCR_UPGRADE_REQUIRED"
  auth,                 // "SCR_AUTH"
  fileInspect,          // "SCR_FILE_INSPECT"
  fileProtect,          // "SCR_FILE_PROTECT"
  fileRequest,          // "SCR_FILE_REQUEST"
  saveRecoveryBlocked,  // "SCR_SAVE_RECOVERY_BLOCKED"
  fileApproval,         // "SCR_FILE_APPROVAL"
  fileSave,             // "SCR_FILE_SAVE"
  fileReapproval,       // "SCR_FILE_REAPPROVAL"
  fileEdit,             // "SCR_FILE_EDIT"
  fileConfirm,          // "SCR_FILE_CONFIRM"
  fileClose,            // "SCR_FILE_CLOSE"
  fileRecovery,         // "SCR_FILE_RECOVERY"
};

std::string_view errorCodeText(ScrError error) noexcept;

}  // namespace qela::host
