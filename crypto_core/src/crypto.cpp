#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <qela/base64url.h>
#include <qela/ossl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace qela::scr {

namespace {

// n, the order of the P-256 group, and floor(n/2), big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) of 65 bytes }.
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
static_assert(kSpkiPrefix.size() + kPointLen == kSpkiLen);

bool spkiPrefixed(std::span<const std::uint8_t> spki) noexcept {
  return spki.size() == kSpkiLen &&
         std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
}

int compare32(std::span<const std::uint8_t> a, std::span<const std::uint8_t, 32> b) noexcept {
  return std::memcmp(a.data(), b.data(), 32);
}

bool isZero(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t acc = 0;
  for (const std::uint8_t b : bytes) acc = static_cast<std::uint8_t>(acc | b);
  return acc == 0;
}

// One P-256 group for the process: building it costs more than checking a point on it, and it is
// never changed once built, which OpenSSL allows every thread to use at once (openssl-threads(7)).
// Null only when the first build failed to allocate; callers answer errCrypto.
const EC_GROUP* p256() {
  static const ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

// The verifying key of a point publicPoint accepted. The provider checks the point on the curve
// again while importing it.
ossl::PKey verifierKey(const Point& point) {
  Point pub = point;
  char curve[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end()};
  const ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) == 1;
  ossl::PKey key(made);
  if (!ok) return nullptr;
  return key;
}

// The points of the last few signing keys seen in a SubjectPublicKeyInfo, each with its verifying
// key once one was needed. A handful of long-lived keys (the pair's, the phone's, the trust's)
// come with nearly every call, and checking a point or importing it into the provider costs
// about half as much as checking a signature. A point is found by its exact bytes; it passed the
// point check before it was kept.
class SignerPoints {
 public:
  bool knows(std::span<const std::uint8_t> point) {
    std::lock_guard lock(m_mutex);
    return slotOf(point) != nullptr;
  }

  // A reference of its own to the verifying key kept for `point`, or null.
  ossl::PKey keyOf(std::span<const std::uint8_t> point) {
    std::lock_guard lock(m_mutex);
    const Slot* slot = slotOf(point);
    return slot != nullptr && slot->key ? share(slot->key.get()) : nullptr;
  }

  // Keeps a checked point, with its verifying key when there is one, in place of the oldest
  // point kept. Answers a reference of its own to `key`, or `key` itself when it cannot share.
  ossl::PKey keep(const Point& point, ossl::PKey key) {
    std::lock_guard lock(m_mutex);
    Slot* slot = slotOf(point);
    if (slot == nullptr) {
      slot = &m_slots[m_next];
      m_next = (m_next + 1) % m_slots.size();
      slot->point = point;
      slot->used = true;
      slot->key = nullptr;
    }
    if (!key) return nullptr;
    ossl::PKey out = share(key.get());
    if (!out) return key;
    slot->key = std::move(key);
    return out;
  }

 private:
  struct Slot {
    bool used = false;
    Point point{};
    ossl::PKey key;
  };

  Slot* slotOf(std::span<const std::uint8_t> point) {
    for (Slot& slot : m_slots) {
      if (slot.used &&
          std::equal(point.begin(), point.end(), slot.point.begin(), slot.point.end())) {
        return &slot;
      }
    }
    return nullptr;
  }

  static ossl::PKey share(EVP_PKEY* key) {
    return EVP_PKEY_up_ref(key) == 1 ? ossl::PKey(key) : nullptr;
  }

  std::mutex m_mutex;
  std::array<Slot, 16> m_slots;
  std::size_t m_next = 0;
};

// Never destroyed: OpenSSL may already be cleaned up when static objects are.
SignerPoints& signerPoints() {
  static SignerPoints* const points = new SignerPoints;
  return *points;
}

// The point of `bytes` on `group`, or null when publicPoint would refuse it.
ossl::EcPoint decodePoint(const EC_GROUP* group, std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  // The length and the 0x04 lead byte come first: OpenSSL's decoder would also take the
  // compressed and hybrid forms.
  if (bytes.size() != kPointLen || bytes[0] != 0x04) return nullptr;
  ossl::EcPoint point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, point.get()) == 1 ||
      EC_POINT_is_on_curve(group, point.get(), ctx) != 1) {
    return nullptr;
  }
  return point;
}

ossl::SecureBn scalarBn(std::span<const std::uint8_t> scalar) {
  return ossl::SecureBn(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
}

}  // namespace

std::string encode64(std::span<const std::uint8_t> bytes) { return encodeBase64Url(bytes); }

ScrResult<std::vector<std::uint8_t>> decode64(std::string_view text, std::size_t limit) {
  auto bytes = decodeBase64Url(text, limit);
  if (!bytes) return Err{errInput};
  return std::move(bytes).value();
}

ScrStatus publicPoint(std::span<const std::uint8_t> bytes) {
  if (signerPoints().knows(bytes)) return {};
  const EC_GROUP* group = p256();
  const ossl::BnCtx ctx(BN_CTX_new());
  if (group == nullptr || !ctx) return Err{errCrypto};
  if (!decodePoint(group, bytes, ctx.get())) return Err{errInput};
  return {};
}

ScrResult<Point> parseSPKI(std::span<const std::uint8_t> spki) {
  // The one accepted form is pinned byte for byte: its DER framing is the fixed prefix (named
  // curve, 65-byte bit string), so what is left to check is the point. OpenSSL's own parser would
  // also take compressed points and explicit curve parameters, and costs more than the signature
  // check it serves.
  if (!spkiPrefixed(spki)) return Err{errInput};
  const auto pointBytes = spki.subspan(kSpkiPrefix.size());
  QELA_TRY(publicPoint(pointBytes));
  Point point;
  std::copy(pointBytes.begin(), pointBytes.end(), point.begin());
  (void)signerPoints().keep(point, nullptr);
  return point;
}

std::vector<std::uint8_t> spkiOfPoint(const Point& point) {
  std::vector<std::uint8_t> out(kSpkiPrefix.begin(), kSpkiPrefix.end());
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

ScrStatus signatureValues(std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureLen) return Err{errInput};
  const auto r = signature.first(32);
  const auto s = signature.subspan(32);
  if (isZero(r) || compare32(r, kOrder) >= 0) return Err{errInput};
  if (isZero(s) || compare32(s, kHalfOrder) > 0) return Err{errInput};
  return {};
}

ScrStatus verify(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
  if (message.empty() || message.size() > kSignedMessageMax) return Err{errInput};
  QELA_TRY(signatureValues(signature));
  ossl::PKey key =
      spkiPrefixed(spki) ? signerPoints().keyOf(spki.subspan(kSpkiPrefix.size())) : nullptr;
  if (!key) {
    QELA_TRY_ASSIGN(point, parseSPKI(spki));
    key = signerPoints().keep(point, verifierKey(point));
  }
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  ossl::Bn r(BN_bin2bn(signature.data(), 32, nullptr));
  ossl::Bn s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  if (!key || !sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Err{errCrypto};
  }
  (void)r.release();  // owned by sig from here on
  (void)s.release();
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return Err{errCrypto};
  const ossl::MdCtx md(EVP_MD_CTX_new());
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, sha256Digest(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLen), message.data(),
                       message.size()) == 1;
  OPENSSL_free(der);
  if (!ok) return Err{errCrypto};
  return {};
}

ScrResult<std::array<std::uint8_t, kSignatureLen>> derToP1363(std::span<const std::uint8_t> der) {
  if (der.size() < kDerSignatureMin || der.size() > kDerSignatureMax) return Err{errInput};
  const unsigned char* p = der.data();
  const ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != der.data() + der.size()) return Err{errInput};
  // Re-encoding refuses long-form lengths, non-minimal integers and every other DER variant.
  unsigned char* again = nullptr;
  const int againLen = i2d_ECDSA_SIG(sig.get(), &again);
  const bool same =
      againLen == static_cast<int>(der.size()) && std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  if (!same) return Err{errInput};

  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  const ossl::Bn n(BN_bin2bn(kOrder.data(), kOrder.size(), nullptr));
  const ossl::Bn half(BN_bin2bn(kHalfOrder.data(), kHalfOrder.size(), nullptr));
  if (!n || !half || r == nullptr || s == nullptr) return Err{errCrypto};
  if (BN_is_negative(r) || BN_is_zero(r) || BN_cmp(r, n.get()) >= 0) return Err{errInput};
  if (BN_is_negative(s) || BN_is_zero(s) || BN_cmp(s, n.get()) >= 0) return Err{errInput};
  ossl::Bn lowS(BN_dup(s));
  if (!lowS) return Err{errCrypto};
  if (BN_cmp(s, half.get()) > 0 && BN_sub(lowS.get(), n.get(), s) != 1) return Err{errCrypto};

  std::array<std::uint8_t, kSignatureLen> out{};
  if (BN_bn2binpad(r, out.data(), 32) != 32 ||
      BN_bn2binpad(lowS.get(), out.data() + 32, 32) != 32) {
    return Err{errCrypto};
  }
  return out;
}

bool validScalar(std::span<const std::uint8_t> scalar) noexcept {
  return scalar.size() == kScalarLen && !isZero(scalar) && compare32(scalar, kOrder) < 0;
}

ScrResult<SecretBytes> randomScalar() {
  SecretBytes scalar(kScalarLen);
  // Rejection sampling: n is within 2^-32 of 2^256, so a retry is all but never needed.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (RAND_priv_bytes(scalar.data(), static_cast<int>(scalar.size())) != 1) {
      return Err{errCrypto};
    }
    if (validScalar(scalar.span())) return scalar;
  }
  return Err{errCrypto};
}

ScrResult<Point> pointOfScalar(std::span<const std::uint8_t> scalar) {
  if (!validScalar(scalar)) return Err{errInput};
  const EC_GROUP* group = p256();
  const ossl::BnCtx ctx(BN_CTX_new());
  const ossl::SecureBn k = scalarBn(scalar);
  if (group == nullptr || !ctx || !k) return Err{errCrypto};
  const ossl::EcPoint pub(EC_POINT_new(group));
  Point out{};
  if (!pub || EC_POINT_mul(group, pub.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx.get()) != out.size()) {
    return Err{errCrypto};
  }
  return out;
}

ScrResult<SecretBytes> ecdh(std::span<const std::uint8_t> scalar,
                            std::span<const std::uint8_t> peer) {
  const EC_GROUP* group = p256();
  const ossl::BnCtx ctx(BN_CTX_new());
  if (group == nullptr || !ctx) return Err{errCrypto};
  const ossl::EcPoint peerPoint = decodePoint(group, peer, ctx.get());
  if (!peerPoint) return Err{errInput};
  if (!validScalar(scalar)) return Err{errCrypto};
  const ossl::SecureBn k = scalarBn(scalar);
  const ossl::SecretEcPoint shared(EC_POINT_new(group));
  const ossl::SecureBn x(BN_secure_new());
  SecretBytes secret(kEcdhSecretLen);
  if (!k || !shared || !x ||
      EC_POINT_mul(group, shared.get(), nullptr, peerPoint.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, shared.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), secret.data(), static_cast<int>(secret.size())) !=
          static_cast<int>(secret.size())) {
    return Err{errCrypto};
  }
  if (isZero(secret.span())) return Err{errCrypto};
  return secret;
}

}  // namespace qela::scr
