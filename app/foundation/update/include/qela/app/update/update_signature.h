#pragma once
// The detached signature file of an update package: four LF-terminated ASCII lines naming the
// format, the signing key's identifier, the signed message (platform, version and package
// digest) and the ML-DSA-65 signature over that message in the update context. A package is
// installed only when this file verifies and the package's SHA-256 equals the signed digest.

#include <QString>
#include <cstdint>
#include <optional>
#include <span>

namespace qela::app {

// The first 32 characters of the lower-case hexadecimal SHA-256 of the key.
QString updateKeyIdentifier(std::span<const std::uint8_t> publicKey);
// "QELA-UPDATE|" + platform + "|" + version + "|" + digest.
QString updateSignedMessage(const QString& platform, const QString& version, const QString& digest);

// Throws UpdateError with the signature message unless the file is present and valid.
void verifyUpdateSignature(const std::optional<QString>& file, const QString& platform,
                           std::span<const std::uint8_t> publicKey, const QString& digest,
                           const QString& version, const QString& makerDomain);

}  // namespace qela::app
