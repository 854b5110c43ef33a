/*
 * Creates a recovery key as two text shares and rebuilds its master secret from them.
 * createRecoveryKey draws a random master, derives the key pairs and splits the master by XOR;
 * combineRecoveryShares parses both texts, joins the values and accepts the result only if it
 * leads back to the key id on the shares. deriveRecoveryKeys is the common step: the same master
 * gives the same keys each time, so the private keys need not be stored.
 */
#include "qela/app/crypto/recovery_kit.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "ml_kem.h"
#include "primitives.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/hex.h"

namespace qela::app {
namespace {

// One text for a bad shape, checksum, pairing or key id, so the message does not tell which test
// failed.
constexpr char kInvalidShare[] = "Invalid recovery share.";
constexpr std::string_view kPrefix = "QELA-RK2-";
constexpr std::string_view kOldPrefix = "QELA-RK1-";
constexpr std::size_t kKeyIdDigits = 16;
constexpr std::size_t kValueDigits = 64;
constexpr std::size_t kCheckDigits = 8;

bool isLowerHex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only valid for characters that passed isLowerHex; 'c' gives 99 - 97 + 10 = 12.
std::uint8_t hexValue(std::uint8_t c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Length in bytes of a whitespace character at `i` (ASCII or the Unicode spaces a keyboard or
// a copied text may bring), or 0.
std::size_t whitespaceAt(std::span<const std::uint8_t> t, std::size_t i) {
  const std::uint8_t c = t[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::initializer_list<std::uint8_t> seq) {
    // A sequence cut off by the end of the text does not match, so nothing is read past the end.
    if (i + seq.size() > t.size()) return false;
    std::size_t k = i;
    for (std::uint8_t b : seq) {
      if (t[k++] != b) return false;
    }
    return true;
  };
  if (is({0xC2, 0xA0})) return 2;
  if (is({0xE1, 0x9A, 0x80}) || is({0xE3, 0x80, 0x80}) || is({0xEF, 0xBB, 0xBF}) ||
      is({0xE2, 0x80, 0xA8}) || is({0xE2, 0x80, 0xA9}) || is({0xE2, 0x80, 0xAF}) ||
      is({0xE2, 0x81, 0x9F})) {
    return 3;
  }
  if (i + 2 < t.size() && t[i] == 0xE2 && t[i + 1] == 0x80 && t[i + 2] >= 0x80 &&
      t[i + 2] <= 0x8A) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

SecretBytes withoutWhitespace(std::span<const std::uint8_t> text) {
  // Sized for the worst case of no whitespace, then cut to the n bytes kept. The copy stays in a
  // SecretBytes because the text holds a share's value.
  SecretBytes out(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t ws = whitespaceAt(text, i);
    if (ws > 0) {
      i += ws;
    } else {
      out[n++] = text[i++];
    }
  }
  out.resize(n);
  return out;
}

bool startsWith(std::span<const std::uint8_t> t, std::string_view prefix) {
  return t.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), t.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Checks the fixed shape "QELA-RK2-L-<16>-<64>-<8>" with lower-case hex digits.
bool hasShareShape(std::span<const std::uint8_t> t) {
  // The length test makes the fixed indexes below valid. The parts add up to 9 + 1 + 1 + 16 + 1 +
  // 64 + 1 + 8 = 101 characters.
  if (t.size() != kRecoveryShareTextLength || !startsWith(t, kPrefix)) return false;
  if ((t[9] != 'A' && t[9] != 'B') || t[10] != '-') return false;
  std::size_t i = 11;
  for (std::size_t digits : {kKeyIdDigits, kValueDigits, kCheckDigits}) {
    for (std::size_t k = 0; k < digits; ++k) {
      if (!isLowerHex(t[i++])) return false;
    }
    // A dash must follow the first two groups; after the last one i equals the size and no dash is
    // expected.
    if (i < t.size() && t[i++] != '-') return false;
  }
  return i == t.size();
}

}  // namespace

RecoveryKey createRecoveryKey() {
  SecretBytes master(kRecoveryMasterLength);
  SecretBytes r(kRecoveryMasterLength);
  SecretBytes b(kRecoveryMasterLength);
  detail::randomBytes(master.span());
  detail::randomBytes(r.span());
  // Share A carries r and share B carries master ^ r. Each value alone is uniformly random and
  // says nothing about the master; XORing the two cancels r.
  for (std::size_t i = 0; i < kRecoveryMasterLength; ++i) b[i] = master[i] ^ r[i];

  RecoveryKeyMaterial keys = deriveRecoveryKeys(master.span());
  RecoveryKey key;
  key.keyId = toHex(recoveryKeyId(keys.publicKey));
  // Base64 turns every 3 bytes, rounded up, into 4 characters: 1216 key bytes give 4 * 406 = 1624.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string text(4 * ((keys.publicKey.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), keys.publicKey.data(),
                  static_cast<int>(keys.publicKey.size()));
  key.publicKeyText = std::move(text);
  key.shareA = formatRecoveryShare('A', key.keyId, r.span());
  key.shareB = formatRecoveryShare('B', key.keyId, b.span());
  return key;
}

RecoveryKeyMaterial deriveRecoveryKeys(std::span<const std::uint8_t> master) {
  if (master.size() != kRecoveryMasterLength) throw FormatError(kInvalidShare);
  // Separate labels give independent seeds from one master. They are fixed parts of the format,
  // since another label would yield other keys and existing envelopes could not be opened. ML-KEM
  // key generation takes a 64-byte seed.
  SecretBytes xSeed = detail::hkdfSha256(master, "QELA-RECOVERY-X25519-v1", 32);
  SecretBytes kemSeed = detail::hkdfSha256(master, "QELA-RECOVERY-MLKEM768-v1", 64);
  detail::MlKemKeyPair kem = detail::mlKemKeyPairFromSeed(kemSeed.span());

  RecoveryKeyMaterial keys;
  keys.x25519PublicKey = detail::x25519PublicKey(xSeed.span());
  keys.publicKey.reserve(32 + kem.encapsulationKey.size());
  // The X25519 key comes first and the ML-KEM key after it, the order in which the envelope code
  // splits them again.
  keys.publicKey.assign(keys.x25519PublicKey.begin(), keys.x25519PublicKey.end());
  keys.publicKey.insert(keys.publicKey.end(), kem.encapsulationKey.begin(),
                        kem.encapsulationKey.end());
  // Moved only now, after the public key has been computed from it.
  keys.x25519PrivateKey = std::move(xSeed);
  keys.decapsulationKey = std::move(kem.decapsulationKey);
  return keys;
}

// The first 8 bytes of SHA-256 over the label and the whole public key, so both the X25519 and the
// ML-KEM half influence the id.
std::array<std::uint8_t, 8> recoveryKeyId(std::span<const std::uint8_t> recoveryPublicKey) {
  const auto digest = detail::sha256({detail::asBytes("QELA-RK2"), recoveryPublicKey});
  std::array<std::uint8_t, 8> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// Positions in the text: letter at 9, key id from 11, value from 28, check digits from 93. Wrong
// parts are a caller's mistake and throw std::invalid_argument, not the FormatError used for typed
// shares.
SecretBytes formatRecoveryShare(char letter, std::string_view keyIdHex,
                                std::span<const std::uint8_t> value) {
  if ((letter != 'A' && letter != 'B') || keyIdHex.size() != kKeyIdDigits ||
      value.size() != kRecoveryMasterLength) {
    throw std::invalid_argument("recovery share parts");
  }
  SecretBytes text(kRecoveryShareTextLength);
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) text[n++] = static_cast<std::uint8_t>(c);
  };
  put(kPrefix);
  text[n++] = static_cast<std::uint8_t>(letter);
  put("-");
  put(keyIdHex);
  put("-");
  // Straight into the secret buffer: the share's value never passes through a std::string.
  hexInto(value, text.span().subspan(n, 2 * value.size()));
  n += 2 * value.size();
  put("-");
  // n is 93 here, so the checksum covers the 92 characters before the last dash: prefix, letter,
  // key id and value.
  put(recoveryShareCheck(text.span().first(n - 1)));
  return text;
}

// Four digest bytes give 8 hex digits. This catches typing errors; it is computed from the text
// alone and proves nothing about its origin.
std::string recoveryShareCheck(std::span<const std::uint8_t> text) {
  const auto digest = detail::sha256({text});
  return toHex(std::span(digest).first(4));
}

RecoveryShare parseRecoveryShare(std::span<const std::uint8_t> text) {
  const SecretBytes t = withoutWhitespace(text);
  // Tested before the shape, which an old share would fail anyway, so that its holder gets the
  // specific message.
  if (startsWith(t.span(), kOldPrefix)) {
    throw FormatError("This share belongs to an old (X25519-only) recovery key.");
  }
  if (!hasShareShape(t.span())) throw FormatError(kInvalidShare);
  // 101 - 8 - 1 = 92 characters, exactly the stretch that formatRecoveryShare computed the
  // checksum over.
  const auto body = t.span().first(kRecoveryShareTextLength - kCheckDigits - 1);
  const std::string check = recoveryShareCheck(body);
  if (!std::equal(check.begin(), check.end(), t.span().last(kCheckDigits).begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    throw FormatError(kInvalidShare);
  }
  RecoveryShare share{SecretBytes(kRecoveryMasterLength), std::string(), static_cast<char>(t[9])};
  share.keyId.assign(reinterpret_cast<const char*>(t.data()) + 11, kKeyIdDigits);
  const std::size_t valueAt = 11 + kKeyIdDigits + 1;
  for (std::size_t i = 0; i < kRecoveryMasterLength; ++i) {
    // Two digits make one byte, high half first: "3f" becomes (3 << 4) | 15 = 63.
    share.value[i] = static_cast<std::uint8_t>((hexValue(t[valueAt + 2 * i]) << 4) |
                                               hexValue(t[valueAt + 2 * i + 1]));
  }
  return share;
}

SecretBytes combineRecoveryShares(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second) {
  RecoveryShare a = parseRecoveryShare(first);
  RecoveryShare b = parseRecoveryShare(second);
  // The shares must be one A and one B of the same key. They may come in either order, since XOR
  // gives the same master both ways.
  if (a.letter == b.letter || a.keyId != b.keyId) throw FormatError(kInvalidShare);
  SecretBytes master(kRecoveryMasterLength);
  for (std::size_t i = 0; i < kRecoveryMasterLength; ++i) master[i] = a.value[i] ^ b.value[i];
  // The share values are no longer needed once the master exists, so they are cleared before the
  // derivation and the possible throw below.
  a.value.wipe();
  b.value.wipe();
  // A mistyped value with a matching check still derives a key of another id.
  const RecoveryKeyMaterial keys = deriveRecoveryKeys(master.span());
  if (toHex(recoveryKeyId(keys.publicKey)) != a.keyId) {
    throw FormatError(kInvalidShare);
  }
  return master;
}

std::string recoveryPublicKeyFileName(const RecoveryKey& key) {
  return "qela-recovery-" + key.keyId + ".pub.txt";
}

// The base64 text plus one newline; only the public key goes into this file, never a share.
std::vector<std::uint8_t> recoveryPublicKeyFileContent(const RecoveryKey& key) {
  std::vector<std::uint8_t> content(key.publicKeyText.begin(), key.publicKeyText.end());
  content.push_back('\n');
  return content;
}

}  // namespace qela::app
