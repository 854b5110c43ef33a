#pragma once
// The failures of the device-key file page that are neither service errors (ApiError) nor format
// errors (FormatError, app/crypto): an answer of the file channel that is not a success, and an
// operation started on a page that was closed.

#include <string>

#include "qela/app/errors/app_error.h"

namespace qela::app {

// An error answer of "qela/scr_file" with the host's code and its fixed message, or a
// not-implemented answer (code "NOT_IMPLEMENTED", no message: the page shows its own text).
class ScrChannelError : public AppError {
 public:
  ScrChannelError(std::string code, std::string message)
      : AppError(std::move(code), std::move(message)) {}
};

class ScrPageClosedError : public AppError {
 public:
  ScrPageClosedError()
      : AppError("SCR_PAGE_CLOSED", "닫힌 화면에서는 파일 작업을 시작할 수 없습니다.") {}
};

}  // namespace qela::app
