/*
 * Seals and opens single messages with HPKE, using a key encapsulation that joins ML-KEM-768 with
 * P-256. Sealing encapsulates to the recipient, hashes both shared secrets into one, derives an
 * AES-256-GCM key and nonce from it, and encrypts; opening repeats the derivation from the private
 * key and the received encapsulation. The P-256 step on the private side goes through a
 * KeyExchange object, which can forward it to a caller's callback. Public functions check sizes
 * and key formats first, because the helpers in hpke cut their inputs at fixed offsets and leave
 * some limits to their callers.
 */
#include "hybrid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qela/ossl.h>
#include <qela/pq/deterministic.h>
#include <qela/pq/mlkem768.h>
#include <qela/pq/sha3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "hybrid_kem.h"

// Calls through the pointer without a null test; exchangeOf makes that test before it gets here.
extern "C" int scr_v3_exchange(scr_ecdh_callback callback, unsigned long long context,
                               const unsigned char* peer, unsigned char* secretOut) {
  return callback(context, peer, secretOut);
}

namespace qela::scr {

namespace {

using Bytes = std::vector<std::uint8_t>;

// These 13 bytes are hashed into every combined secret, so sender and recipient must use the
// identical label or they derive different keys.
constexpr std::string_view kCombinerLabel = "MLKEM768-P256";
constexpr std::size_t kHashLen = 32;

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Big-endian, as HPKE encodes its integers: 0x0050 becomes the bytes 00 50.
void append16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// ORs all bytes together without an early exit, so the running time doesn't show where the first
// non-zero byte is. An empty span counts as zero.
bool isZero(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t acc = 0;
  for (const std::uint8_t b : bytes) acc = static_cast<std::uint8_t>(acc | b);
  return acc == 0;
}

ScrResult<SecretBytes> hmacSha256(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> data) {
  // HMAC pads its key with zeros to the block size, so an empty salt (RFC 5869: HashLen zeros)
  // is the same key as 32 zero bytes; OpenSSL refuses an empty one.
  static constexpr std::array<std::uint8_t, kHashLen> kZeroKey{};
  const auto k = key.empty() ? std::span<const std::uint8_t>(kZeroKey) : key;
  SecretBytes out(kHashLen);
  std::size_t n = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k.data(), k.size(), data.data(),
                data.size(), out.data(), out.size(), &n) == nullptr ||
      n != kHashLen) {
    return Err{errCrypto};
  }
  return out;
}

// RFC 9180, 4: LabeledExtract and LabeledExpand over HKDF-SHA256 (RFC 5869).
class Labeled {
 public:
  explicit Labeled(std::span<const std::uint8_t> suiteID) : m_suiteID(suiteID) {}

  // The salt is the HMAC key, and the input keying material follows the version, suite and label
  // prefix in the message.
  ScrResult<SecretBytes> extract(std::span<const std::uint8_t> salt, std::string_view label,
                                 std::span<const std::uint8_t> ikm) const {
    SecretBytes labeled = prefixed(label);
    const std::size_t at = labeled.size();
    labeled.resize(at + ikm.size());
    std::copy(ikm.begin(), ikm.end(), labeled.data() + at);
    return hmacSha256(salt, labeled.span());
  }

  // Returns exactly length bytes, cutting the last block short: 16 bytes take half of one 32-byte
  // block. The block counter is a single byte, so length must not exceed 255 blocks, or 8160
  // bytes.
  ScrResult<SecretBytes> expand(std::span<const std::uint8_t> prk, std::string_view label,
                                std::span<const std::uint8_t> info, std::size_t length) const {
    Bytes labeledInfo;
    // The requested length is part of the hashed input, so asking for 16 and for 32 bytes under
    // one label gives unrelated output, not a prefix of the other.
    append16(labeledInfo, static_cast<std::uint16_t>(length));
    const SecretBytes rest = prefixed(label);
    append(labeledInfo, rest.span());
    append(labeledInfo, info);
    // HKDF-Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
    SecretBytes out;
    SecretBytes previous;
    for (std::uint8_t i = 1; out.size() < length; ++i) {
      SecretBytes block(previous.size() + labeledInfo.size() + 1);
      std::copy(previous.span().begin(), previous.span().end(), block.data());
      std::copy(labeledInfo.begin(), labeledInfo.end(), block.data() + previous.size());
      block[block.size() - 1] = i;
      QELA_TRY_ASSIGN(t, hmacSha256(prk, block.span()));
      const std::size_t at = out.size();
      const std::size_t take = std::min(kHashLen, length - at);
      out.resize(at + take);
      std::copy_n(t.data(), take, out.data() + at);
      previous = std::move(t);
    }
    return out;
  }

 private:
  // Puts the protocol version and suite ID before the label, which keeps values derived for one
  // suite or purpose apart from those of another.
  SecretBytes prefixed(std::string_view label) const {
    Bytes b;
    append(b, std::string_view("HPKE-v1"));
    append(b, m_suiteID);
    append(b, label);
    SecretBytes out(b);
    return out;
  }

  // A view, not a copy: the suite bytes must outlive this object and stay unmodified, as the local
  // vector in keySchedule does.
  std::span<const std::uint8_t> m_suiteID;
};

// The key length alone picks the cipher. Other lengths, including the empty key of a default
// Context, give null, which aeadSeal and aeadOpen report as errCrypto.
const EVP_CIPHER* gcmFor(std::size_t keyLen) {
  if (keyLen == 16) return EVP_aes_128_gcm();
  if (keyLen == 32) return EVP_aes_256_gcm();
  return nullptr;
}

// SHA3-256(ss_MLKEM ‖ ss_P256 ‖ ephemeral point ‖ recipient point ‖ label).
SecretBytes combine(std::span<const std::uint8_t> ssKem, std::span<const std::uint8_t> ssDh,
                    std::span<const std::uint8_t> ephemeral,
                    std::span<const std::uint8_t> recipient) {
  // Allocated at its final size, so no regrowth moves secrets around. The parts are joined without
  // separators, which is unambiguous because their lengths are fixed: 32 + 32 + 65 + 65 + 13 = 207
  // bytes.
  SecretBytes input(ssKem.size() + ssDh.size() + ephemeral.size() + recipient.size() +
                    kCombinerLabel.size());
  std::uint8_t* p = input.data();
  p = std::copy(ssKem.begin(), ssKem.end(), p);
  p = std::copy(ssDh.begin(), ssDh.end(), p);
  p = std::copy(ephemeral.begin(), ephemeral.end(), p);
  p = std::copy(recipient.begin(), recipient.end(), p);
  std::copy(kCombinerLabel.begin(), kCombinerLabel.end(), p);
  auto digest = pq::sha3_256(input.span());
  SecretBytes out(digest);
  // The digest is the shared secret itself, and its plain array would otherwise stay on the stack.
  secureWipe(digest.data(), digest.size());
  return out;
}

// Empty is refused as well as oversized: 1 to 65536 bytes pass.
bool argumentInRange(std::span<const std::uint8_t> a) noexcept {
  return !a.empty() && a.size() <= kSealArgMax;
}

}  // namespace

namespace hpke {

// Draws no randomness of its own: m and the ephemeral scalar come from the caller, so equal
// arguments give an equal result. The encapsulation is the 1088-byte ML-KEM ciphertext followed by
// the 65-byte ephemeral point.
ScrResult<Encapsulation> encapsulate(const KemPublic& recipient, std::span<const std::uint8_t> m,
                                     std::span<const std::uint8_t> ephemeral) {
  // Needed before first<kMlKemRandomLen>() below, which is undefined on a shorter span.
  if (m.size() != kMlKemRandomLen) return Err{errCrypto};
  QELA_TRY_ASSIGN(ephemeralPoint, pointOfScalar(ephemeral));
  auto kem = pq::mlKemEncapsInternal(recipient.ek(), m.first<kMlKemRandomLen>());
  if (!kem) return Err{errCrypto};
  QELA_TRY_ASSIGN(ssDh, ecdh(ephemeral, recipient.point()));
  Encapsulation out;
  out.enc = kem->ciphertext;
  append(out.enc, ephemeralPoint);
  out.sharedSecret =
      combine(kem->sharedSecret.span(), ssDh.span(), ephemeralPoint, recipient.point());
  return out;
}

// The inverse of encapsulate. An altered ML-KEM ciphertext of the right length need not fail here:
// ML-KEM then yields a different secret, and the mismatch shows up as a failed tag in aeadOpen.
ScrResult<SecretBytes> decapsulate(const KemPrivate& key, std::span<const std::uint8_t> enc) {
  if (enc.size() != kEncapsulationLen || key.exchange == nullptr) return Err{errInput};
  const auto ct = enc.first(kMlKemCtLen);
  const auto ephemeral = enc.subspan(kMlKemCtLen);
  auto ssKem = pq::mlKemDecaps(key.dk.span(), ct);
  if (!ssKem) return Err{errCrypto};
  auto ssDh = key.exchange->ecdh(ephemeral);
  // A peer point refused with errInput is reported as a crypto error too, like other failures
  // after the size check.
  if (!ssDh) return Err{ssDh.error().wrappedAs(ErrorKind::crypto)};
  return combine(ssKem->span(), ssDh->span(), ephemeral, key.pub.point());
}

// Turns the shared secret into a key and base nonce, following the HPKE schedule for base mode,
// where the pre-shared key ID is empty. Both sides must pass the same info, since its hash goes
// into each expansion.
ScrResult<Context> keySchedule(std::uint16_t aeadID, std::span<const std::uint8_t> sharedSecret,
                               std::span<const std::uint8_t> info) {
  // The AEAD decides the key length, and with it the cipher gcmFor later picks: 16 bytes for
  // AES-128, 32 for AES-256, and 0 marks an identifier to refuse.
  const std::size_t nk = aeadID == kAeadAes128Gcm ? 16 : aeadID == kAeadAes256Gcm ? 32 : 0;
  if (nk == 0) return Err{errUnsupported};
  Bytes suiteID;
  append(suiteID, std::string_view("HPKE"));
  append16(suiteID, kHybridKemID);
  append16(suiteID, kKdfHkdfSha256);
  append16(suiteID, aeadID);
  const Labeled labeled(suiteID);
  const std::span<const std::uint8_t> none;
  QELA_TRY_ASSIGN(pskIDHash, labeled.extract(none, "psk_id_hash", none));
  QELA_TRY_ASSIGN(infoHash, labeled.extract(none, "info_hash", info));
  // The context comes to 65 bytes: the mode byte and two 32-byte hashes, in this fixed order.
  Bytes context = {0x00};  // mode_base
  append(context, pskIDHash.span());
  append(context, infoHash.span());
  // The shared secret goes in as the salt, so it keys the HMAC, and the keying material is empty.
  QELA_TRY_ASSIGN(secret, labeled.extract(sharedSecret, "secret", none));
  Context out;
  QELA_TRY_ASSIGN(key, labeled.expand(secret.span(), "key", context, nk));
  QELA_TRY_ASSIGN(nonce, labeled.expand(secret.span(), "base_nonce", context, kNonceLen));
  out.key = std::move(key);
  std::copy_n(nonce.data(), kNonceLen, out.baseNonce.begin());
  return out;
}

// Returns the ciphertext with its 16-byte tag appended, so 32 bytes become 48. A Context may seal
// only one message: the nonce doesn't advance, and a second message would repeat it under the same
// key. Lengths are cast to int, within range for the sizes seal admits.
ScrResult<std::vector<std::uint8_t>> aeadSeal(const Context& ctx, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext) {
  const EVP_CIPHER* cipher = gcmFor(ctx.key.size());
  const ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAeadTagLen);
  int n = 0;
  int tail = 0;
  // Sequence number 0: the nonce is the base nonce itself.
  if (cipher == nullptr || !c ||
      EVP_EncryptInit_ex(c.get(), cipher, nullptr, ctx.key.data(), ctx.baseNonce.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLen),
                          out.data() + plaintext.size()) != 1) {
    return Err{errCrypto};
  }
  return out;
}

ScrResult<SecretBytes> aeadOpen(const Context& ctx, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> ciphertext) {
  // Without this, the subtraction for len would wrap around on an input shorter than the tag.
  if (ciphertext.size() < kAeadTagLen) return Err{errCrypto};
  const EVP_CIPHER* cipher = gcmFor(ctx.key.size());
  const ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  const std::size_t len = ciphertext.size() - kAeadTagLen;
  SecretBytes out(len);
  std::array<std::uint8_t, kAeadTagLen> tag{};
  std::copy_n(ciphertext.data() + len, kAeadTagLen, tag.begin());
  int n = 0;
  int tail = 0;
  // The order matters: additional data goes in before the ciphertext, and the expected tag must be
  // set before EVP_DecryptFinal_ex, which does the comparison. Until that returns 1, the bytes in
  // out are unauthenticated.
  const bool ok =
      cipher != nullptr && c &&
      EVP_DecryptInit_ex(c.get(), cipher, nullptr, ctx.key.data(), ctx.baseNonce.data()) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), out.data(), &n, ciphertext.data(), static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagLen),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), out.data() + n, &tail) == 1;
  // No partial plaintext survives a failed tag check: SecretBytes wipes itself on the way out.
  if (!ok) return Err{errCrypto};
  return out;
}

// Both m and ephemeral must be fresh for each message. Repeating them for the same recipient and
// info repeats the key and the nonce, which breaks AES-GCM.
ScrResult<SealedBox> sealWith(const KemPublic& recipient, std::span<const std::uint8_t> info,
                              std::span<const std::uint8_t> aad,
                              std::span<const std::uint8_t> plaintext,
                              std::span<const std::uint8_t> m,
                              std::span<const std::uint8_t> ephemeral) {
  auto encapsulated = encapsulate(recipient, m, ephemeral);
  if (!encapsulated) return Err{encapsulated.error().wrappedAs(ErrorKind::crypto)};
  auto ctx = keySchedule(kAeadAes256Gcm, encapsulated->sharedSecret.span(), info);
  if (!ctx) return Err{errCrypto};
  QELA_TRY_ASSIGN(ct, aeadSeal(*ctx, aad, plaintext));
  if (encapsulated->enc.size() != kEncapsulationLen) return Err{errCrypto};
  return SealedBox{std::move(encapsulated->enc), std::move(ct)};
}

// Expands the 64-byte seed into a key pair and keeps only the public half; the seed is enough to
// derive the decapsulation key again in newKEMPrivate.
ScrResult<std::vector<std::uint8_t>> encapsKeyOfSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kKemSeedLen) return Err{errInput};
  auto pair = pq::mlKemKeyGen(seed);
  if (!pair) return Err{errInput};
  return std::move(pair->encapsKey);
}

}  // namespace hpke

// The buffer gets its 32 bytes here and must keep that size, as the function from exchangeOf
// refuses any other.
OpaqueKey::OpaqueKey(const Point& pub, ExchangeFn exchange)
    : m_pub(pub), m_exchange(std::move(exchange)), m_secret(kEcdhSecretLen) {}

// Returns a clone, so a second copy of the secret stays in m_secret until wipeSecret or the next
// exchange; open wipes it when it returns.
ScrResult<SecretBytes> OpaqueKey::ecdh(std::span<const std::uint8_t> peer) {
  // Checked before the copy below, which takes its length from peer while Point has a fixed size.
  QELA_TRY(publicPoint(peer));
  Point copy{};
  std::copy(peer.begin(), peer.end(), copy.begin());
  // Starting from a cleared buffer lets the zero test catch an exchange that reports success
  // without writing anything.
  wipeSecret();
  const bool ok = m_exchange && m_exchange(copy, m_secret.span());
  if (!ok || isZero(m_secret.span())) {
    wipeSecret();
    return Err{errCrypto};
  }
  return m_secret.clone();
}

// The callback and context are captured by value and used at each later exchange, so whatever they
// refer to must stay usable as long as the returned function.
ExchangeFn exchangeOf(scr_ecdh_callback callback, unsigned long long context) {
  return [callback, context](const Point& peer, std::span<std::uint8_t> secretOut) {
    if (callback == nullptr || secretOut.size() != kEcdhSecretLen) return false;
    secureWipe(secretOut);
    if (scr_v3_exchange(callback, context, peer.data(), secretOut.data()) != 0) {
      // A callback may have written part of a secret before it failed.
      secureWipe(secretOut);
      return false;
    }
    return true;
  };
}

// The checks run from format to content, so the error tells a foreign key from a damaged one: 1251
// bytes starting 00 51 give errUnsupported, while 1250 bytes starting 00 50 give errInput.
ScrResult<KemPublic> parseKEMPublic(std::span<const std::uint8_t> blob) {
  // Tested ahead of the size limits, so a key starting with 0x30, the DER SEQUENCE tag that opens
  // an SPKI, is called unsupported at any length.
  if ((blob.size() == kPointLen && blob[0] == 0x04) || (!blob.empty() && blob[0] == 0x30)) {
    return Err{errUnsupported};
  }
  if (blob.size() < 2 || blob.size() > kHybridBlobMax) return Err{errInput};
  if (blob[0] != (kHybridKemID >> 8) || blob[1] != (kHybridKemID & 0xFF)) {
    return Err{errUnsupported};
  }
  if (blob.size() != kHybridPublicLen) return Err{errInput};
  KemPublic pub;
  // Filled before the two checks below because point() and ek() are views into it at fixed
  // offsets, valid only for the full 1251 bytes.
  pub.m_raw.assign(blob.begin(), blob.end());
  QELA_TRY(publicPoint(pub.point()));
  if (!pq::checkMlKemEncapsKey(pub.ek())) return Err{errInput};
  return pub;
}

ScrStatus validKEMEnc(std::span<const std::uint8_t> enc) {
  if (enc.size() == kPointLen && enc[0] == 0x04) return Err{errUnsupported};
  if (enc.size() != kEncapsulationLen) return Err{errInput};
  return publicPoint(enc.subspan(kMlKemCtLen));
}

// The result stores the address of exchange, which must therefore outlive the key. The public blob
// is rebuilt from both halves and parsed like a foreign one, so it meets the same checks.
ScrResult<KemPrivate> newKEMPrivate(std::span<const std::uint8_t> seed, KeyExchange& exchange,
                                    std::optional<std::span<const std::uint8_t>> expected) {
  if (seed.size() != kKemSeedLen) return Err{errInput};
  QELA_TRY(publicPoint(exchange.publicKey()));
  auto pair = pq::mlKemKeyGen(seed);
  if (!pair) return Err{errInput};
  Bytes blob = {kHybridKemID >> 8, kHybridKemID & 0xFF};
  append(blob, pair->encapsKey);
  append(blob, exchange.publicKey());
  QELA_TRY_ASSIGN(pub, parseKEMPublic(blob));
  // Both ranges are bounded, so an expected key of another length also counts as different, an
  // empty one included.
  if (expected && !std::equal(expected->begin(), expected->end(), blob.begin(), blob.end())) {
    return Err{errCrypto};
  }
  return KemPrivate{std::move(pair->decapsKey), &exchange, std::move(pub)};
}

// Only the public point is needed, so the P-256 private key never enters this function. The caller
// has to keep the seed, as the blob can't give it back.
ScrResult<KemKeyPair> kemKeygen(std::span<const std::uint8_t> point) {
  QELA_TRY(publicPoint(point));
  SecretBytes seed(kKemSeedLen);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Err{errCrypto};
  auto ek = hpke::encapsKeyOfSeed(seed.span());
  if (!ek) return Err{errCrypto};  // seed wiped by its destructor on the way out
  Bytes blob = {kHybridKemID >> 8, kHybridKemID & 0xFF};
  append(blob, *ek);
  append(blob, point);
  return KemKeyPair{std::move(seed), std::move(blob)};
}

ScrResult<AgreementKey> publicAgree(std::string_view text) {
  const auto blob = decode64(text, kHybridPublicLen);
  if (!blob) return Err{errEvidence};
  const auto pub = parseKEMPublic(*blob);
  if (!pub) {
    // Just the unsupported kind passes through; errInput from the parser, say for a refused point,
    // becomes errEvidence.
    if (pub.error().kind() == ErrorKind::unsupported) return Err{errUnsupported};
    return Err{errEvidence};
  }
  return AgreementKey{hash(*blob), std::string(text)};
}

// The recipient key is parsed before any randomness is drawn, and m and the ephemeral scalar are
// new on each call, so sealing the same plaintext twice gives different boxes.
ScrResult<SealedBox> seal(std::span<const std::uint8_t> recipient,
                          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plaintext) {
  if (!argumentInRange(info) || !argumentInRange(aad) || !argumentInRange(plaintext)) {
    return Err{errInput};
  }
  QELA_TRY_ASSIGN(pub, parseKEMPublic(recipient));
  SecretBytes m(hpke::kMlKemRandomLen);
  if (RAND_priv_bytes(m.data(), static_cast<int>(m.size())) != 1) return Err{errCrypto};
  QELA_TRY_ASSIGN(ephemeral, randomScalar());
  return hpke::sealWith(pub, info, aad, plaintext, m.span(), ephemeral.span());
}

ScrResult<SecretBytes> open(const KemPrivate& key, const SealedBox& box,
                            std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad) {
  // Whatever the outcome, the P-256 secret the exchange left behind does not outlive the call.
  struct WipeOnExit {
    // The guard is declared ahead of the first check, so it also runs on early refusals. A null
    // exchange is allowed here because the test for it comes later.
    KeyExchange* exchange;
    ~WipeOnExit() {
      if (exchange != nullptr) exchange->wipeSecret();
    }
  } wipe{key.exchange};
  // A ciphertext must hold at least one byte beyond the tag, so 17 to 65552 bytes pass, matching
  // the 1 to 65536 plaintext bytes that seal accepts.
  if (!argumentInRange(info) || !argumentInRange(aad) || box.ct.size() <= kAeadTagLen ||
      box.ct.size() > kSealArgMax + kAeadTagLen) {
    return Err{errInput};
  }
  QELA_TRY(validKEMEnc(box.enc));
  // Refuses a default-constructed KemPrivate, whose dk is empty and whose exchange is null, before
  // decapsulate uses them.
  if (key.dk.empty() || key.exchange == nullptr || !publicPoint(key.exchange->publicKey())) {
    return Err{errInput};
  }
  auto shared = hpke::decapsulate(key, box.enc);
  if (!shared) return Err{shared.error().wrappedAs(ErrorKind::crypto)};
  auto ctx = hpke::keySchedule(hpke::kAeadAes256Gcm, shared->span(), info);
  if (!ctx) return Err{errCrypto};
  return hpke::aeadOpen(*ctx, aad, box.ct);
}

ScrResult<SealedBox> unwrapAndRelease(const KemPrivate& key, const SealedBox& box,
                                      std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> recipient,
                                      std::span<const std::uint8_t> releaseInfo,
                                      std::span<const std::uint8_t> releaseAad) {
  if (box.ct.size() != kSealedKeyLen || !argumentInRange(releaseInfo) ||
      !argumentInRange(releaseAad)) {
    return Err{errInput};
  }
  // The parsed key is discarded, as seal parses it again. Checking it now means a bad recipient is
  // refused before the file key is decrypted.
  QELA_TRY(parseKEMPublic(recipient));
  QELA_TRY_ASSIGN(fileKey, open(key, box, info, aad));
  if (fileKey.size() != SCR_DEK_LEN) return Err{errCrypto};
  return seal(recipient, releaseInfo, releaseAad, fileKey.span());
}

// The encapsulation is checked before ct is decoded, so when both are bad the error concerns enc.
// The 48-byte ct is the one size unwrapAndRelease takes.
ScrResult<SealedBox> releaseBoxContents(const ReleaseBox& box) {
  QELA_TRY_ASSIGN(enc, decode64(box.enc, kEncapsulationLen));
  QELA_TRY(validKEMEnc(enc));
  QELA_TRY_ASSIGN(ct, decode64(box.ct, kSealedKeyLen));
  if (ct.size() != kSealedKeyLen) return Err{errInput};
  return SealedBox{std::move(enc), std::move(ct)};
}

}  // namespace qela::scr
