// Fuzzes the `.qelao` header reader and the recovery of a file through its recovery envelope,
// with the master of the golden recovery key (testing/golden/standalone/recovery.txt). What
// must hold: the header describes bytes the file has; the key id and a recovery fail alike
// wherever the header fails, and with the user's errors only; a recovered file is exactly the
// envelope and body its plaintext seals to again under the envelope's file key and the file's
// own nonce. The custom mutator changes the fixed header, the plaintext or the nonce and seals
// a fresh envelope and body for them, so recoveries succeed and are checked, besides plain
// byte mutations that must fail.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "primitives.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/hex.h"

namespace app = qela::app;
namespace detail = qela::app::detail;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kMasterHex =
    "7b1d3eca22fa84bee47e3d1cac2d688f4b8d36d373dc7e874a7f2b679f6186cb";
constexpr std::string_view kKeyId = "6268d9f6fa998949";
constexpr std::size_t kHeaderLength =
    app::kStandaloneFixedHeaderLength + app::kRecoveryEnvelopeLength;

const Bytes& master() {
  static const Bytes m = *qela::fromHex(kMasterHex);
  return m;
}

const Bytes& recoveryPublicKey() {
  static const Bytes key = app::deriveRecoveryKeys(master()).publicKey;
  return key;
}

void mutate(Bytes& b, std::size_t extra) {
  const std::size_t size = b.size();
  b.resize(size + extra);
  b.resize(LLVMFuzzerMutate(b.data(), size, b.size()));
}

// A version-3 file with an envelope for the golden key, sealed for its parts.
Bytes seal(Bytes header83, const Bytes& nonce, const Bytes& plain) {
  header83[4] = 3;
  header83[81] = static_cast<std::uint8_t>(app::kRecoveryEnvelopeLength >> 8);
  header83[82] = static_cast<std::uint8_t>(app::kRecoveryEnvelopeLength & 0xFF);
  std::array<std::uint8_t, app::kStandaloneFileKeyLength> fileKey{};
  detail::randomBytes(fileKey);
  const Bytes envelope = app::sealRecoveryEnvelope(fileKey, recoveryPublicKey(), header83);
  Bytes file = header83;
  file.insert(file.end(), envelope.begin(), envelope.end());
  file.insert(file.end(), nonce.begin(), nonce.end());
  const std::size_t bodyAt = file.size();
  file.resize(bodyAt + plain.size() + detail::kGcmTagLength);
  detail::aesGcmSeal(fileKey, nonce, std::span(file).first(kHeaderLength), plain,
                     std::span(file).subspan(bodyAt));
  return file;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  const std::span<const std::uint8_t> file(data, size);
  const bool sealed = size >= kHeaderLength + detail::kGcmNonceLength + detail::kGcmTagLength &&
                      std::equal(file.begin(), file.begin() + 4, "QELS");
  if (!sealed || seed % 4 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  Bytes header83(file.begin(), file.begin() + app::kStandaloneFixedHeaderLength);
  Bytes nonce(file.begin() + kHeaderLength, file.begin() + kHeaderLength + detail::kGcmNonceLength);
  // The old ciphertext serves as a plaintext: any bytes will do.
  Bytes plain(file.begin() + kHeaderLength + detail::kGcmNonceLength,
              file.end() - detail::kGcmTagLength);
  switch ((seed >> 2) % 3) {
    case 0:
      mutate(header83, 0);
      header83.resize(app::kStandaloneFixedHeaderLength);
      std::copy_n("QELS", 4, header83.begin());
      break;
    case 1:
      mutate(plain, 256);
      break;
    default:
      mutate(nonce, 0);
      nonce.resize(detail::kGcmNonceLength);
      break;
  }
  const Bytes out = seal(std::move(header83), nonce, plain);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  std::optional<app::StandaloneHeader> header;
  try {
    header = app::parseStandaloneHeader(file);
  } catch (const app::FormatError&) {
  }
  if (!header) {
    // Wherever the header fails, so do the key id and a recovery, with the same error kind.
    try {
      (void)app::recoveryKeyIdOfFile(file);
      std::abort();
    } catch (const app::FormatError&) {
    }
    try {
      (void)app::recoverStandaloneFile(file, master());
      std::abort();
    } catch (const app::FormatError&) {
    }
    return 0;
  }
  if (header->version < 1 || header->version > 3 || header->headerLength > size ||
      header->recoveryOffset + header->recoveryLength > header->headerLength ||
      size - header->headerLength < detail::kGcmNonceLength + detail::kGcmTagLength) {
    std::abort();
  }

  std::optional<std::string> keyId;
  try {
    keyId = app::recoveryKeyIdOfFile(file);
  } catch (const app::LegacyRecoveryError&) {
    if (header->version != 2) std::abort();
  }
  if (keyId.has_value() != (header->version == 3 && header->recoveryLength > 0)) std::abort();

  std::optional<qela::SecretBytes> plain;
  try {
    plain = app::recoverStandaloneFile(file, master());
  } catch (const app::FormatError&) {
  } catch (const app::AuthenticationError&) {
  } catch (const app::LegacyRecoveryError&) {
    if (header->version != 2) std::abort();
  }
  if (!plain) return 0;
  if (keyId != kKeyId || plain->size() != size - header->headerLength - detail::kGcmNonceLength -
                                              detail::kGcmTagLength) {
    std::abort();
  }
  // The body is what the plaintext seals to under the envelope's key and the file's nonce.
  const qela::SecretBytes fileKey =
      app::openRecoveryEnvelope(file.subspan(header->recoveryOffset, header->recoveryLength),
                                master(), file.first(app::kStandaloneFixedHeaderLength));
  Bytes body(plain->size() + detail::kGcmTagLength);
  detail::aesGcmSeal(fileKey.span(), file.subspan(header->headerLength, detail::kGcmNonceLength),
                     file.first(header->headerLength), plain->span(), body);
  if (!std::equal(body.begin(), body.end(),
                  file.begin() +
                      static_cast<std::ptrdiff_t>(header->headerLength + detail::kGcmNonceLength),
                  file.end())) {
    std::abort();
  }
  return 0;
}
