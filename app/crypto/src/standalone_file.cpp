/*
 * Builds and opens a passphrase-protected container: a header followed by an AES-GCM body box. A
 * random file key encrypts the body, and the header carries that key sealed under a key derived
 * from the passphrase, plus, on request, an envelope for a recovery public key. Readers call
 * parseStandaloneHeader first and pass its result to openStandaloneFile, while a caller that
 * already has the file key goes straight to openStandaloneBody. Sealing does not check its inputs
 * itself, so checkProtectInputs belongs before it.
 */
#include "qela/app/crypto/standalone_file.h"

#include <algorithm>
#include <stdexcept>

#include "primitives.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/standalone_errors.h"

namespace qela::app {
namespace {

using detail::kGcmNonceLength;
using detail::kGcmTagLength;

constexpr std::uint8_t kMagic[4] = {'Q', 'E', 'L', 'S'};
constexpr std::size_t kSaltOffset = 5;
constexpr std::size_t kKeyBoxOffset = 21;  // end of magic, version, salt
constexpr std::size_t kBodyBoxOverhead = kGcmNonceLength + kGcmTagLength;

constexpr char kSizeError[] = "독립형 보호파일 크기가 올바르지 않습니다.";
constexpr char kFormatError[] = "지원하지 않는 독립형 보호파일 형식입니다.";
constexpr char kEnvelopeLengthError[] = "기관 복구 정보의 길이가 올바르지 않습니다.";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The syllable 가 is EA B0 80:
// EA counts, B0 and 80 do not, so the result is 1. The input is not validated as UTF-8.
std::size_t codePointCount(std::span<const std::uint8_t> utf8) {
  std::size_t n = 0;
  for (std::uint8_t b : utf8) {
    if ((b & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool isForbiddenNameChar(char c) {
  // Where char is signed, the bytes of a Korean name are negative and would pass the test below as
  // control characters without this cast.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

void checkProtectInputs(std::size_t plainLength, std::span<const std::uint8_t> passphraseUtf8,
                        std::optional<std::span<const std::uint8_t>> recoveryPublicKey) {
  if (plainLength > kMaxStandalonePlaintext) throw std::out_of_range("plain.length");
  if (codePointCount(passphraseUtf8) < kMinPassphraseCodePoints) {
    throw std::invalid_argument("보호 암호는 15자 이상이어야 합니다.");
  }
  if (recoveryPublicKey && recoveryPublicKey->size() != kRecoveryPublicKeyLength) {
    throw std::invalid_argument("기관 복구 공개키가 올바르지 않습니다.");
  }
}

// The steps follow the layout because each seal authenticates header bytes written before it.
// Changing a header byte after it has been used as associated data makes the file impossible to
// open.
std::vector<std::uint8_t> sealStandaloneFile(
    std::span<const std::uint8_t> plain, std::span<const std::uint8_t> passphraseUtf8,
    std::optional<std::span<const std::uint8_t>> recoveryPublicKey) {
  const std::size_t envelopeLength = recoveryPublicKey ? kRecoveryEnvelopeLength : 0;
  const std::size_t headerLength = kStandaloneFixedHeaderLength + envelopeLength;
  std::vector<std::uint8_t> out(headerLength + kBodyBoxOverhead + plain.size());
  const std::span<std::uint8_t> file(out);

  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = 3;
  detail::randomBytes(file.subspan(kSaltOffset, kStandaloneSaltLength));
  // The envelope length is stored high byte first, so 300 would be kept as 1 and 44. It must be in
  // place before the envelope and the body are sealed over the header.
  out[81] = static_cast<std::uint8_t>(envelopeLength >> 8);
  out[82] = static_cast<std::uint8_t>(envelopeLength & 0xFF);

  const SecretBytes passphraseKey =
      standaloneKdf(passphraseUtf8, file.subspan(kSaltOffset, kStandaloneSaltLength), 3);
  SecretBytes fileKey(kStandaloneFileKeyLength);
  detail::randomBytes(fileKey.span());

  const auto keyNonce = file.subspan(kKeyBoxOffset, kGcmNonceLength);
  detail::randomBytes(keyNonce);
  // The associated data is the first 21 bytes (magic, version and salt), so a change to any of
  // them makes the key box fail to open.
  detail::aesGcmSeal(
      passphraseKey.span(), keyNonce, file.first(kKeyBoxOffset), fileKey.span(),
      file.subspan(kKeyBoxOffset + kGcmNonceLength, kStandaloneFileKeyLength + kGcmTagLength));

  if (recoveryPublicKey) {
    // The envelope is given the whole fixed header, key box included, so it can only be made once
    // that box is written.
    const auto envelope = sealRecoveryEnvelope(fileKey.span(), *recoveryPublicKey,
                                               file.first(kStandaloneFixedHeaderLength));
    std::copy(envelope.begin(), envelope.end(), out.begin() + kStandaloneFixedHeaderLength);
  }

  const auto bodyNonce = file.subspan(headerLength, kGcmNonceLength);
  detail::randomBytes(bodyNonce);
  // The body authenticates the full header with its envelope, so swapping or removing the envelope
  // later breaks the body's tag.
  detail::aesGcmSeal(fileKey.span(), bodyNonce, file.first(headerLength), plain,
                     file.subspan(headerLength + kGcmNonceLength));
  return out;
}

StandaloneHeader parseStandaloneHeader(std::span<const std::uint8_t> file) {
  if (file.size() < 5) throw FormatError(kSizeError);
  if (!std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) {
    throw FormatError(kFormatError);
  }
  StandaloneHeader header{};
  switch (file[4]) {
    case 1:
      // The values are the header length, the envelope length, the envelope's offset and the
      // version. In version 2 the envelope starts at 81 and takes 100 bytes, which gives the
      // header length of 181.
      header = {81, 0, 81, 1};
      break;
    case 2:
      header = {181, 100, 81, 2};
      break;
    case 3: {
      // Bytes 81 and 82 are read next, so the fixed header must be known to be present.
      if (file.size() < kStandaloneFixedHeaderLength) throw FormatError(kSizeError);
      const std::size_t length = (std::size_t{file[81]} << 8) | file[82];
      if (length != 0 && length != kRecoveryEnvelopeLength) {
        throw FormatError(kEnvelopeLengthError);
      }
      header = {kStandaloneFixedHeaderLength + length, length, kStandaloneFixedHeaderLength, 3};
      break;
    }
    default:
      throw FormatError(kFormatError);
  }
  // An empty plaintext gives exactly the minimum size, and the upper bound limits the plaintext a
  // reader has to allocate.
  const std::size_t minimum = header.headerLength + kBodyBoxOverhead;
  if (file.size() < minimum || file.size() > minimum + kMaxStandalonePlaintext) {
    throw FormatError(kSizeError);
  }
  return header;
}

// A wrong passphrase derives a wrong key and shows up as the AuthenticationError of the first
// aesGcmOpen, which is passed on unchanged.
SecretBytes openStandaloneFile(std::span<const std::uint8_t> file, const StandaloneHeader& header,
                               std::span<const std::uint8_t> passphraseUtf8) {
  // The header may come from the caller: refuse one that does not describe these bytes.
  if (file.size() < header.headerLength + kBodyBoxOverhead ||
      header.headerLength < kStandaloneKeyBoxEnd) {
    throw FormatError(kSizeError);
  }
  const SecretBytes passphraseKey = standaloneKdf(
      passphraseUtf8, file.subspan(kSaltOffset, kStandaloneSaltLength), header.version);
  SecretBytes fileKey(kStandaloneFileKeyLength);
  detail::aesGcmOpen(
      passphraseKey.span(), file.subspan(kKeyBoxOffset, kGcmNonceLength), file.first(kKeyBoxOffset),
      file.subspan(kKeyBoxOffset + kGcmNonceLength, kStandaloneFileKeyLength + kGcmTagLength),
      fileKey.span());
  return openStandaloneBody(file, header.headerLength, fileKey.span());
}

SecretBytes openStandaloneBody(std::span<const std::uint8_t> file, std::size_t headerLength,
                               std::span<const std::uint8_t> fileKey) {
  if (file.size() < headerLength + kBodyBoxOverhead) throw FormatError(kSizeError);
  // The size check above leaves at least a tag in this span, so the subtraction on the next line
  // cannot wrap.
  const auto sealed = file.subspan(headerLength + kGcmNonceLength);
  SecretBytes plain(sealed.size() - kGcmTagLength);
  detail::aesGcmOpen(fileKey, file.subspan(headerLength, kGcmNonceLength), file.first(headerLength),
                     sealed, plain.span());
  return plain;
}

// Picks the Argon2id parameters by file version. Both sets must stay as they are, since other
// values derive another key and existing files of that version would no longer open.
SecretBytes standaloneKdf(std::span<const std::uint8_t> passphraseUtf8,
                          std::span<const std::uint8_t> salt, int version) {
  return version > 2 ? detail::argon2id(passphraseUtf8, salt, 3, 65536)
                     : detail::argon2id(passphraseUtf8, salt, 2, 19456);
}

std::string standaloneOutputName(std::string_view chosenName, StandaloneAction action) {
  std::string name(chosenName);
  if (action == StandaloneAction::kRestore) {
    // Six is the length of ".qelao": "report.pdf.qelao" becomes "report.pdf" and is returned as
    // "복원-report.pdf". A shorter name becomes empty and gets the fallback below.
    name.resize(name.size() >= 6 ? name.size() - 6 : 0);
  }
  for (char& c : name) {
    if (isForbiddenNameChar(c)) c = '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // A name of only dots and spaces is empty by now, so protecting ".." yields "보호-파일.qelao".
  if (name.empty()) name = "파일";
  switch (action) {
    case StandaloneAction::kProtect:
      return "보호-" + name + ".qelao";
    case StandaloneAction::kRestore:
      return "복원-" + name;
  }
  throw std::logic_error("unknown standalone action");
}

}  // namespace qela::app
