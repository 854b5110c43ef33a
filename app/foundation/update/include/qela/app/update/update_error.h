#pragma once
// The failures of the self-update that the user is told about, each with its fixed text.

#include <QString>

#include "qela/app/errors/app_error.h"

namespace qela::app {

class UpdateError : public AppError {
 public:
  UpdateError(const char* code, const QString& message);
  QString text() const { return QString::fromStdString(message()); }

  static UpdateError signature(const QString& makerDomain);
  // A build made without the update-signing key can verify no update, whatever the package.
  static UpdateError noSigningKey(const QString& makerDomain);
  static UpdateError notOfficial();
  static UpdateError badVerificationInfo();
  static UpdateError signatureDownload();
  static UpdateError packageDownload();
  static UpdateError packageDigest();
  static UpdateError unpack();
  static UpdateError closeFailed();
  static UpdateError stillOpening();
};

// The text shown for any other failure of an update.
QString updateGeneralFailureText();

}  // namespace qela::app
