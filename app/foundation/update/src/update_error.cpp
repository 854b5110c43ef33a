/*
 * Builds the errors an update can end with, each pairing a fixed code with Korean text that the
 * user gets to read. installUpdate and verifyUpdateSignature throw those about the policy, the
 * signature and the package, and UpdateButton throws those about files still open.
 * UpdateButton::startUpdate catches them and shows their text in a dialog.
 */
#include "qela/app/update/update_error.h"

namespace qela::app {

UpdateError::UpdateError(const char* code, const QString& message)
    : AppError(code, message.toStdString()) {}

// The maker's domain is followed directly by a Korean particle, so it has to come without a
// trailing space.
UpdateError UpdateError::signature(const QString& makerDomain) {
  return UpdateError("UPDATE_SIGNATURE_INVALID",
                     QStringLiteral("업데이트 파일의 서명을 확인하지 못해 설치하지 않았어요. 공식 "
                                    "배포 파일이 아니거나 손상됐을 수 있어요. 잠시 뒤 다시 "
                                    "시도하거나 ") +
                         makerDomain + QStringLiteral("에서 내려받아 주세요."));
}
// Kept apart from signature() because downloading the package again cannot help a build that has
// no key to check it with.
UpdateError UpdateError::noSigningKey(const QString& makerDomain) {
  return UpdateError("UPDATE_SIGNING_KEY_MISSING",
                     QStringLiteral("이 빌드에는 업데이트 서명을 확인할 키가 없어 업데이트를 "
                                    "설치할 수 없어요. ") +
                         makerDomain + QStringLiteral("에서 내려받아 주세요."));
}
UpdateError UpdateError::notOfficial() {
  return UpdateError("UPDATE_URL_NOT_OFFICIAL", QStringLiteral("공식 업데이트 주소가 아니에요."));
}
UpdateError UpdateError::badVerificationInfo() {
  return UpdateError("UPDATE_INFO_INVALID",
                     QStringLiteral("업데이트 검증 정보가 올바르지 않아요."));
}
UpdateError UpdateError::signatureDownload() {
  return UpdateError("UPDATE_SIGNATURE_DOWNLOAD",
                     QStringLiteral("업데이트 서명을 내려받지 못했어요. 다시 시도해 주세요."));
}
UpdateError UpdateError::packageDownload() {
  return UpdateError("UPDATE_DOWNLOAD",
                     QStringLiteral("업데이트 파일을 내려받지 못했어요. 다시 시도해 주세요."));
}
UpdateError UpdateError::packageDigest() {
  return UpdateError("UPDATE_DIGEST_MISMATCH",
                     QStringLiteral("업데이트 파일 검증에 실패했어요. 다시 내려받아 주세요."));
}
UpdateError UpdateError::unpack() {
  return UpdateError("UPDATE_UNPACK", QStringLiteral("업데이트 파일을 풀지 못했어요."));
}
UpdateError UpdateError::closeFailed() {
  return UpdateError(
      "UPDATE_CLOSE_FAILED",
      QStringLiteral("파일을 닫지 못했어요. 저장 상태를 확인하고 다시 시도해 주세요."));
}
UpdateError UpdateError::stillOpening() {
  return UpdateError("UPDATE_FILES_OPENING",
                     QStringLiteral("파일을 여는 중이에요. 작업을 마친 뒤 다시 시도해 주세요."));
}

// Shown for failures that are not an UpdateError; their own wording goes to the log only.
QString updateGeneralFailureText() {
  return QStringLiteral("연결과 설치 권한을 확인하고 다시 시도해 주세요.");
}

}  // namespace qela::app
