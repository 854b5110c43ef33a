/*
 * Checks that a signature file vouches for one exact combination of platform, version and package
 * digest. verifyUpdateSignature rebuilds the expected key line and message line from its own
 * arguments, compares them with the file, and only then decodes the signature and runs the
 * ML-DSA-65 check. It returns normally on success and throws an UpdateError otherwise.
 */
#include "qela/app/update/update_signature.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>

#include "qela/app/update/update_error.h"
#include "qela/pq/mldsa65.h"

namespace qela::app {
namespace {

// RFC 4648 base64 with its padding and nothing else: decoded, it must encode to the same text.
std::optional<QByteArray> strictBase64(const QString& text) {
  const QByteArray ascii = text.toLatin1();
  // Padded base64 comes in groups of four characters, so text with its padding left off is refused
  // here.
  if (ascii.isEmpty() || ascii.size() % 4 != 0) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  // One value can be spelled in several ways: "QR==" would stand for the same byte as "QQ==", and
  // only the latter survives the round trip.
  if (!decoded || decoded.decoded.toBase64() != ascii) return std::nullopt;
  return std::move(decoded.decoded);
}

}  // namespace

QString updateKeyIdentifier(std::span<const std::uint8_t> publicKey) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(publicKey.data()),
                                              static_cast<qsizetype>(publicKey.size())),
                               QCryptographicHash::Sha256);
  // 32 hex digits, which are the first 16 bytes of the SHA-256 digest.
  return QString::fromLatin1(digest.toHex()).left(32);
}

// With platform "linux" and version "1.2.0" this gives "QELA-UPDATE|linux|1.2.0|" and the digest.
// A signature therefore does not carry over to another platform or version.
QString updateSignedMessage(const QString& platform, const QString& version,
                            const QString& digest) {
  return QStringLiteral("QELA-UPDATE|") + platform + QLatin1Char('|') + version + QLatin1Char('|') +
         digest;
}

void verifyUpdateSignature(const std::optional<QString>& file, const QString& platform,
                           std::span<const std::uint8_t> publicKey, const QString& digest,
                           const QString& version, const QString& makerDomain) {
  const auto fail = [&] { return UpdateError::signature(makerDomain); };
  // A build without a key verifies nothing; the fault is the build's, not the package's.
  if (publicKey.size() != pq::kMlDsa65PublicKeyBytes) throw UpdateError::noSigningKey(makerDomain);
  if (!file) throw fail();
  QStringList lines = file->split(QLatin1Char('\n'));
  // One final line break is allowed: four lines with it split into five parts, the last one empty.
  // A second one leaves five parts and fails, and a carriage return stays in its line and fails
  // the comparison.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  if (lines.size() != 4) throw fail();
  if (lines[0] != QLatin1String("QELA-UPDATE-SIG v1")) throw fail();
  if (lines[1] != QStringLiteral("key: ") + updateKeyIdentifier(publicKey)) throw fail();
  // Built from the arguments, not read from the file, so the signature is checked against what the
  // caller is about to install.
  const QString message = updateSignedMessage(platform, version, digest);
  if (lines[2] != QStringLiteral("message: ") + message) throw fail();
  const QLatin1String prefix("signature: ");
  if (!lines[3].startsWith(prefix)) throw fail();
  const std::optional<QByteArray> signature = strictBase64(lines[3].mid(prefix.size()));
  if (!signature) throw fail();
  const QByteArray messageBytes = message.toUtf8();
  // The spans only point into the arrays, which must live until the verification returns.
  const auto bytes = [](const auto& a) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()),
                                         static_cast<std::size_t>(a.size()));
  };
  if (!pq::mlDsa65Verify(publicKey, bytes(messageBytes), bytes(*signature),
                         bytes(pq::kMlDsaUpdateContext))) {
    throw fail();
  }
}

}  // namespace qela::app
