/*
 * Maps each error value to the fixed text sent as a channel error code; the texts are string
 * literals, so the returned view stays valid for the whole run of the program.
 */
#include "qela/host/channels/scr_error.h"

namespace qela::host {

std::string_view errorCodeText(ScrError error) noexcept {
  switch (error) {
    case ScrError::input:
      return "SCR_INPUT";
    case ScrError::ceremony:
      return "SCR_CEREMONY";
    case ScrError::restore:
      return "SCR_RESTORE";
    case ScrError::upgradeRequired:
      return "SCR_UPGRADE_REQUIRED";
    case ScrError::auth:
      return "SCR_AUTH";
    case ScrError::fileInspect:
      return "SCR_FILE_INSPECT";
    case ScrError::fileProtect:
      return "SCR_FILE_PROTECT";
    case ScrError::fileRequest:
      return "SCR_FILE_REQUEST";
    case ScrError::saveRecoveryBlocked:
      return "SCR_SAVE_RECOVERY_BLOCKED";
    case ScrError::fileApproval:
      return "SCR_FILE_APPROVAL";
    case ScrError::fileSave:
      return "SCR_FILE_SAVE";
    case ScrError::fileReapproval:
      return "SCR_FILE_REAPPROVAL";
    case ScrError::fileEdit:
      return "SCR_FILE_EDIT";
    case ScrError::fileConfirm:
      return "SCR_FILE_CONFIRM";
    case ScrError::fileClose:
      return "SCR_FILE_CLOSE";
    case ScrError::fileRecovery:
      return "SCR_FILE_RECOVERY";
  }
  // The switch has no default label, which lets compilers warn about an enumerator without a case.
  // A value outside the enumerators, possible through a cast, ends here.
  return "SCR_INPUT";
}

}  // namespace qela::host
