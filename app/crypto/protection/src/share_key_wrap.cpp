/*
 * Turns typed passphrases and share codes into keys through the PassphraseKdf, and uses such a key
 * to wrap or unwrap a file key. The text becomes UTF-8 secret bytes, and the salt is decoded from
 * base64 or read from the wrap. For an existing record or wrap, the derivation parameters come
 * from the stored text.
 */
#include "qela/app/protection/share_key_wrap.h"

#include <QByteArray>
#include <algorithm>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"

namespace qela::app {
namespace {

std::array<std::uint8_t, kArgon2SaltBytes> decodeSalt(const QString& saltBase64) {
  const auto bytes = decodeBase64(saltBase64.toStdString(), kArgon2SaltBytes);
  // Undecodable text and a wrong length fail alike, so the copy below always fills the array
  // exactly.
  if (!bytes || bytes->size() != kArgon2SaltBytes) {
    throw FormatError("the passphrase salt is not base64 of 16 bytes");
  }
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  std::copy(bytes->begin(), bytes->end(), salt.begin());
  return salt;
}

}  // namespace

// The wipe has to follow the construction, which reads the temporary UTF-8 array. It covers that
// array only; the QString stays with the caller.
SecretBytes utf8Secret(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  SecretBytes bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                    static_cast<std::size_t>(utf8.size())));
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return bytes;
}

QCoro::Task<SecretBytes> deriveKeyFromPassphrase(PassphraseKdf& kdf, QString passphrase,
                                                 QString saltBase64,
                                                 std::optional<QString> storedValue) {
  // A malformed salt throws here, before the passphrase is converted or a derivation is started.
  const auto salt = decodeSalt(saltBase64);
  // Stays empty when a passphrase is being created. For an existing record the caller passes its
  // check, from which argon2ParamsFor() picks the parameters.
  std::optional<std::string> stored;
  if (storedValue) stored = storedValue->toStdString();
  const Argon2Params params = argon2ParamsFor(stored);
  co_return co_await kdf.derive(utf8Secret(passphrase), salt, params);
}

QCoro::Task<std::string> wrapShareKey(PassphraseKdf& kdf, SecretBytes fileKey, QString shareCode) {
  // Every wrap gets its own salt, so the same share code gives a different key for each file. The
  // salt is handed to sealShareKey() because unwrapping has to find it in the text again.
  const auto salt = decodeSalt(QString::fromStdString(newSalt()));
  const SecretBytes key = co_await kdf.derive(utf8Secret(shareCode), salt, kCurrentArgon2Params);
  co_return sealShareKey(fileKey.span(), key.span(), salt);
}

QCoro::Task<SecretBytes> unwrapShareKey(PassphraseKdf& kdf, std::string wrapped,
                                        QString shareCode) {
  // Every defect of the text shows here, before a derivation is spent on it.
  const ShareKeyWrapParts parts = parseShareKeyWrap(wrapped);
  // Salt and parameters are those of the wrap, not the current constants, so a wrap made with
  // other parameters is derived with its own.
  const SecretBytes key = co_await kdf.derive(utf8Secret(shareCode), parts.salt, parts.params);
  co_return openShareKey(parts, key.span());
}

}  // namespace qela::app
