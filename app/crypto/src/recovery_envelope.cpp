/*
 * Wraps a file's key for the holder of a recovery key and unwraps it again with the recovery
 * master. Sealing combines an ML-KEM-768 encapsulation with an X25519 exchange, derives one
 * wrapping key from both and encrypts the file key under it; opening rebuilds the same wrapping
 * key from the master. Both directions must agree on the byte layout, the order of the key inputs
 * and the associated data. The file-level functions locate the envelope through the parsed
 * standalone header.
 */
#include "qela/app/crypto/recovery_envelope.h"

#include "ml_kem.h"
#include "primitives.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

using detail::kGcmNonceLength;
using detail::kGcmTagLength;
using detail::kMlKemCiphertextLength;

constexpr std::uint8_t kEnvelopeVersion = 1;
// The key id fills bytes 1 to 8, the ephemeral X25519 key bytes 9 to 40 and the ML-KEM ciphertext
// bytes 41 to 1128.
constexpr std::size_t kKeyIdOffset = 1;
constexpr std::size_t kEphemeralOffset = 9;
constexpr std::size_t kCiphertextOffset = 41;
// 1 + 8 + 32 + 1088 = 1129. The nonce follows at this offset, then the encrypted file key and its
// tag.
constexpr std::size_t kHeadLength = 1129;  // version, key id, ephemeral key, ciphertext
constexpr std::size_t kX25519Length = 32;

// Ties the hand-written offsets to the real lengths, so a change to one of them alone stops the
// build.
static_assert(kCiphertextOffset + kMlKemCiphertextLength == kHeadLength);
static_assert(kHeadLength + kGcmNonceLength + kStandaloneFileKeyLength + kGcmTagLength ==
              kRecoveryEnvelopeLength);

// Associated data of the envelope's box: header bytes 0 to 83 ‖ envelope head.
std::vector<std::uint8_t> envelopeAad(std::span<const std::uint8_t> header83,
                                      std::span<const std::uint8_t> head) {
  // Binding the file's fixed header means an envelope moved to a file with another header does not
  // open.
  if (header83.size() != kStandaloneFixedHeaderLength) {
    throw std::invalid_argument("recovery envelope header length");
  }
  std::vector<std::uint8_t> aad(header83.begin(), header83.end());
  aad.insert(aad.end(), head.begin(), head.end());
  return aad;
}

}  // namespace

std::vector<std::uint8_t> sealRecoveryEnvelope(std::span<const std::uint8_t> fileKey,
                                               std::span<const std::uint8_t> recoveryPublicKey,
                                               std::span<const std::uint8_t> header83) {
  // The length test comes first, so subspan never starts beyond the end of a short key. The key is
  // the X25519 part, 32 bytes, followed by the ML-KEM part.
  if (recoveryPublicKey.size() != kRecoveryPublicKeyLength ||
      !detail::mlKemEncapsKeyIsValid(recoveryPublicKey.subspan(kX25519Length))) {
    throw FormatError("Invalid recovery public key.");
  }
  if (fileKey.size() != kStandaloneFileKeyLength) throw std::invalid_argument("file key length");
  const auto recipientX25519 = recoveryPublicKey.first(kX25519Length);

  // A new key pair for each envelope. Only the public half is stored; the private half is needed
  // just for the exchange below.
  SecretBytes ephemeralPrivate(kX25519Length);
  detail::randomBytes(ephemeralPrivate.span());
  const auto ephemeralPublic = detail::x25519PublicKey(ephemeralPrivate.span());
  const detail::MlKemEncapsulation kem =
      detail::mlKemEncapsulate(recoveryPublicKey.subspan(kX25519Length));
  const SecretBytes x25519Secret = detail::x25519Shared(ephemeralPrivate.span(), recipientX25519);

  std::vector<std::uint8_t> envelope(kRecoveryEnvelopeLength);
  envelope[0] = kEnvelopeVersion;
  const auto keyId = recoveryKeyId(recoveryPublicKey);
  std::copy(keyId.begin(), keyId.end(), envelope.begin() + kKeyIdOffset);
  std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), envelope.begin() + kEphemeralOffset);
  std::copy(kem.ciphertext.begin(), kem.ciphertext.end(), envelope.begin() + kCiphertextOffset);

  const SecretBytes kek = recoveryEnvelopeKek(kem.sharedSecret.span(), x25519Secret.span(),
                                              kem.ciphertext, ephemeralPublic, recipientX25519);
  const std::span<std::uint8_t> out(envelope);
  // The nonce is drawn directly into its place in the envelope, 12 bytes from offset 1129.
  const auto nonce = out.subspan(kHeadLength, kGcmNonceLength);
  detail::randomBytes(nonce);
  // The head must be complete by now because it is part of the associated data; a later change to
  // any of its bytes would make the box fail to open. The box fills the rest of the envelope.
  detail::aesGcmSeal(kek.span(), nonce, envelopeAad(header83, out.first(kHeadLength)), fileKey,
                     out.subspan(kHeadLength + kGcmNonceLength));
  return envelope;
}

SecretBytes openRecoveryEnvelope(std::span<const std::uint8_t> envelope,
                                 std::span<const std::uint8_t> master,
                                 std::span<const std::uint8_t> header83) {
  // The size is tested before the first byte is read, so an empty envelope is refused without
  // touching it.
  if (envelope.size() != kRecoveryEnvelopeLength || envelope[0] != kEnvelopeVersion) {
    throw FormatError("Invalid recovery envelope.");
  }
  const RecoveryKeyMaterial keys = deriveRecoveryKeys(master);
  const auto keyId = recoveryKeyId(keys.publicKey);
  // Comparing ids before any decryption lets the wrong recovery key get its own message instead of
  // a bare authentication failure.
  if (!std::equal(keyId.begin(), keyId.end(), envelope.begin() + kKeyIdOffset)) {
    throw FormatError("This file was protected for a different recovery key.");
  }
  const auto ciphertext = envelope.subspan(kCiphertextOffset, kMlKemCiphertextLength);
  const auto ephemeralPublic = envelope.subspan(kEphemeralOffset, kX25519Length);
  // By its standard, ML-KEM answers an altered ciphertext with an unrelated secret rather than an
  // error. The change then shows up when the box is opened.
  const SecretBytes kemSecret = detail::mlKemDecapsulate(keys.decapsulationKey.span(), ciphertext);
  const SecretBytes x25519Secret =
      detail::x25519Shared(keys.x25519PrivateKey.span(), ephemeralPublic);
  const SecretBytes kek = recoveryEnvelopeKek(kemSecret.span(), x25519Secret.span(), ciphertext,
                                              ephemeralPublic, keys.x25519PublicKey);
  SecretBytes fileKey(kStandaloneFileKeyLength);
  detail::aesGcmOpen(kek.span(), envelope.subspan(kHeadLength, kGcmNonceLength),
                     envelopeAad(header83, envelope.first(kHeadLength)),
                     envelope.subspan(kHeadLength + kGcmNonceLength), fileKey.span());
  return fileKey;
}

// Hashes both shared secrets with the ciphertext and the two X25519 public keys, which ties the
// wrapping key to this very exchange. The input is 32 + 32 + 1088 + 32 + 32 = 1216 bytes. The
// order of the parts and the label are part of the format: changing either would leave existing
// envelopes unopenable.
SecretBytes recoveryEnvelopeKek(std::span<const std::uint8_t> mlKemSecret,
                                std::span<const std::uint8_t> x25519Secret,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> ephemeralPublicKey,
                                std::span<const std::uint8_t> recipientPublicKey) {
  const std::array<std::uint8_t, kX25519Length> zero{};
  // An all-zero X25519 secret would contribute nothing to the key. The check is repeated here for
  // secrets that did not come from x25519Shared.
  if (constantTimeEqual(x25519Secret, zero)) throw AuthenticationError();
  SecretBytes ikm(mlKemSecret.size() + x25519Secret.size() + ciphertext.size() +
                  ephemeralPublicKey.size() + recipientPublicKey.size());
  std::size_t n = 0;
  for (auto part :
       {mlKemSecret, x25519Secret, ciphertext, ephemeralPublicKey, recipientPublicKey}) {
    std::copy(part.begin(), part.end(), ikm.data() + n);
    n += part.size();
  }
  return detail::hkdfSha256(ikm.span(), "QELA-RECOVERY-HYBRID-v1", 32);
}

SecretBytes recoverStandaloneFile(std::span<const std::uint8_t> file,
                                  std::span<const std::uint8_t> master) {
  const StandaloneHeader header = parseStandaloneHeader(file);
  // Version 2 files are turned away before the recovery fields are looked at, so they get their
  // own error rather than the one for a missing envelope.
  if (header.version == 2) throw LegacyRecoveryError();
  if (header.recoveryLength == 0) throw FormatError("기관 복구 정보가 없는 보호파일입니다.");
  // The same leading header bytes that were bound when sealing must be passed, or the box does not
  // open.
  const SecretBytes fileKey =
      openRecoveryEnvelope(file.subspan(header.recoveryOffset, header.recoveryLength), master,
                           file.first(kStandaloneFixedHeaderLength));
  return openStandaloneBody(file, header.headerLength, fileKey.span());
}

// Needs no master: it reports the id as stored, without decrypting or verifying anything. Files
// with no envelope give nullopt.
std::optional<std::string> recoveryKeyIdOfFile(std::span<const std::uint8_t> file) {
  const StandaloneHeader header = parseStandaloneHeader(file);
  if (header.version == 2) throw LegacyRecoveryError();
  if (header.recoveryLength == 0) return std::nullopt;
  // Bytes 1 to 8 of the envelope become 16 hex digits, the same form as RecoveryKey::keyId.
  return toHex(file.subspan(header.recoveryOffset + kKeyIdOffset, 8));
}

}  // namespace qela::app
