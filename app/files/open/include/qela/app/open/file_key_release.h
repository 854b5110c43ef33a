#pragma once
// The release of a file key from the consume reply of an approved file opening: the `dek` of an
// own file is a sealed string of the key under the protection key, labelled with the user id;
// that of a received file is a share-key wrap under the code the recipient typed. Both give the
// key as standard base64 text in a buffer that wipes itself. A wrong key, label or code is
// DecryptError; a reply without a `dek` text is an ApiError INVALID_RESPONSE.

#include <qcoro/qcorotask.h>

#include <QString>
#include <span>
#include <string>

#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/services/api_client.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// The reply's `dek` text.
std::string consumedDek(const Json& consumeReply);

// An own file's key: the `dek` opened with the protection key and `userId` ("" when none) as
// the label.
SecretBytes releaseOwnFileKey(const Json& consumeReply, std::span<const std::uint8_t> protectionKey,
                              const QString& userId);

// A received file's key: the `dek` unwrapped with the share code (one Argon2id run on `kdf`).
QCoro::Task<SecretBytes> releaseReceivedFileKey(PassphraseKdf& kdf, Json consumeReply,
                                                QString shareCode);

}  // namespace qela::app
