#pragma once
// The awaited forms of the passphrase derivation and of the share-key wrap
// (qela/app/crypto/sealed_string.h): the text is checked on the caller's side, so a malformed
// wrap fails with DecryptError before any Argon2id run, and the derivation runs on the KDF.

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <string>

#include "qela/app/protection/passphrase_kdf.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// The UTF-8 of a text in a buffer that wipes itself; the intermediate copy is wiped too.
SecretBytes utf8Secret(const QString& text);

// Argon2id over the UTF-8 of the passphrase with the decoded salt and the set the stored value
// names (argon2ParamsFor). A salt that is not base64 of 16 bytes throws FormatError at once.
QCoro::Task<SecretBytes> deriveKeyFromPassphrase(PassphraseKdf& kdf, QString passphrase,
                                                 QString saltBase64,
                                                 std::optional<QString> storedValue = {});

// "v3s:" wrap of a file key under a share code, with a fresh salt and the current set.
QCoro::Task<std::string> wrapShareKey(PassphraseKdf& kdf, SecretBytes fileKey, QString shareCode);
// The file key of a "v3s:" or "v2s:" wrap; DecryptError for every failure from the text or the
// code (one Argon2id run is spent on a well-formed text before a wrong code shows).
QCoro::Task<SecretBytes> unwrapShareKey(PassphraseKdf& kdf, std::string wrapped, QString shareCode);

}  // namespace qela::app
