/*
 * Checks signatures that arrive as base64 text with their public keys, and turns keys into a short
 * code for comparison. Text goes through one base64 decoder; the decoded key's length then selects
 * Ed25519 or DER-encoded P-256, while post-quantum input must have the exact ML-DSA-65 sizes. The
 * P-256 path reads all DER strictly before OpenSSL sees any of it. The verifiers that take base64
 * answer false on any failure, whereas verifyEcdsaP256 and hybridKeyFingerprint throw on malformed
 * input.
 */
#include "qela/app/crypto/phone_signatures.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <vector>

#include "primitives.h"
#include "qela/app/crypto/post_quantum.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/base64.h"
#include "qela/base64url.h"
#include "qela/hex.h"
#include "qela/ossl.h"

namespace qela::app {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Hashed ahead of the two keys only when a second key is present, which separates that input from
// a classical key hashed alone. Changing it changes the code of every such pair.
constexpr std::string_view kHybridLabel = "QELA-HYBRID-KEY|1|";
// DER contents of the two object identifiers (RFC 5480, 2.1.1 and 2.1.1.1).
constexpr std::array<std::uint8_t, 7> kIdEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE,
                                                     0x3D, 0x03, 0x01, 0x07};
// Whole identifier bytes as they stand in the encoding: 0x30 is tag number 16 with the constructed
// bit 0x20 set.
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;

[[noreturn]] void malformed() { throw FormatError("malformed DER"); }

// A strict DER reader (X.690, 10.1): one-byte tags, definite lengths in their shortest form.
class DerReader {
 public:
  // Keeps a view and copies nothing, so the input must outlive the reader and the spans it hands
  // out.
  explicit DerReader(Bytes in) : m_in(in) {}

  // Returns the contents of the next element and steps past it; a different tag or a truncated
  // element throws. The result can feed another reader, which is how nested sequences are walked.
  Bytes expect(std::uint8_t tag) {
    if (m_pos + 2 > m_in.size() || m_in[m_pos] != tag) malformed();
    std::size_t length = m_in[m_pos + 1];
    m_pos += 2;
    if (length >= 0x80) {
      const std::size_t count = length & 0x7F;
      // 0x80 is the indefinite form; our values are far shorter than 64 KiB.
      if (count == 0 || count > 2 || m_pos + count > m_in.size()) malformed();
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | m_in[m_pos + i];
      m_pos += count;
      // Refuses lengths that had a shorter form: 81 7F should be plain 7F, and 82 00 FF should be
      // 81 FF. 82 01 00 passes and gives 256.
      if (length < 0x80 || (count == 2 && length < 0x100)) malformed();
    }
    // The earlier checks keep m_pos within the input, so this subtraction cannot wrap.
    if (length > m_in.size() - m_pos) malformed();
    const Bytes value = m_in.subspan(m_pos, length);
    m_pos += length;
    return value;
  }

  // Has to follow the last expected field of every level, or trailing bytes would go unnoticed.
  void expectEnd() const {
    if (m_pos != m_in.size()) malformed();
  }

 private:
  Bytes m_in;
  std::size_t m_pos = 0;
};

void checkOid(Bytes oid) {
  // Each sub-identifier ends in a byte below 0x80 and never starts with the padding byte 0x80.
  if (oid.empty() || (oid.back() & 0x80) != 0) malformed();
  // True where a sub-identifier begins. In 2A 86 48, 2A stands alone, 86 begins a new one and 48
  // ends it, so a later 0x80 is refused only in first position.
  bool start = true;
  for (const std::uint8_t b : oid) {
    if (start && b == 0x80) malformed();
    start = (b & 0x80) == 0;
  }
}

bool equalBytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// The INTEGER's magnitude, or none for a negative value; a non-minimal encoding throws.
std::optional<Bytes> unsignedInteger(Bytes value) {
  if (value.empty()) malformed();
  // The first nine bits must not all be equal. 00 7F is refused because 7F is already positive,
  // while 00 80 needs its zero to stay positive; likewise FF 80 is refused and FF 7F is a proper
  // negative.
  if (value.size() > 1 && ((value[0] == 0x00 && (value[1] & 0x80) == 0) ||
                           (value[0] == 0xFF && (value[1] & 0x80) != 0))) {
    malformed();
  }
  if ((value[0] & 0x80) != 0) return std::nullopt;
  return value;
}

// The P-256 key of the point, or none when the point does not decode or is the identity.
ossl::PKey p256Key(Bytes point) {
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::EcPoint decoded(group ? EC_POINT_new(group.get()) : nullptr);
  if (!decoded) throw std::runtime_error("P-256 unavailable");
  // OpenSSL's decoding also rejects coordinates that are not on the curve. The empty case is
  // tested first, so point.data() is read only when there are bytes.
  if (point.empty() ||
      EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), decoded.get()) == 1) {
    return nullptr;
  }
  // Writes the point again as 1 + 32 + 32 bytes, so a compressed input reaches the key import in
  // the same form as an uncompressed one.
  std::array<std::uint8_t, 65> uncompressed{};
  if (EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED,
                         uncompressed.data(), uncompressed.size(),
                         nullptr) != uncompressed.size()) {
    return nullptr;
  }
  ossl::ParamBld build(OSSL_PARAM_BLD_new());
  char groupName[] = "prime256v1";
  // The builder holds pointers to these buffers until OSSL_PARAM_BLD_to_param, so groupName and
  // uncompressed must stay alive up to that call. A size of 0 makes OpenSSL measure the string
  // itself.
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(),
                                       uncompressed.size()) != 1) {
    throw std::runtime_error("P-256 key parameters");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(build.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return ossl::PKey(key);
}

// A null md is for Ed25519, which hashes internally and works only through the one-shot call.
// Comparing with 1 matters because OpenSSL reports a mismatch as 0 and some errors as negative
// values.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, Bytes signature, Bytes message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool verifyEd25519(Bytes publicKey, Bytes signature, Bytes message) {
  // Yields null for a key that is not 32 bytes long, which ends as false.
  ossl::PKey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  return key && digestVerify(key.get(), nullptr, signature, message);
}

// The phone's keys and signatures in either base64 alphabet, with or without their "=": the
// phone's runtime may write standard base64 or base64url, and both name the same bytes. One text
// keeps to one alphabet; padding only where it ends the text at a multiple of four characters;
// no bits left over. Anything else is no encoding of a key or signature at all.
std::optional<std::vector<std::uint8_t>> decodePhoneBase64(std::string_view text,
                                                           std::size_t maxBytes) {
  // Text with none of the four distinguishing characters takes the standard path; the alphabets
  // agree on the other 62, so the bytes are the same.
  const bool urlAlphabet = text.find_first_of("-_") != std::string_view::npos;
  if (urlAlphabet && text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::size_t end = text.size();
  while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  // "QUI=" and "QUI" both pass, but "QQ=" has padding and only three characters, so it is refused.
  if (end != text.size() && text.size() % 4 != 0) return std::nullopt;
  const std::string_view data = text.substr(0, end);
  if (urlAlphabet) return decodeBase64Url(data, maxBytes);
  std::string padded(data);
  // Restores the padding stripped above: 43 characters, a 32-byte key, gain one "=". The outer
  // remainder turns 4 into 0 when the length is already a multiple of four.
  padded.append((4 - data.size() % 4) % 4, '=');
  return decodeBase64(padded, maxBytes);
}

std::vector<std::uint8_t> decodeKeyOrThrow(std::string_view text) {
  auto key = decodePhoneBase64(text, kMaxPhoneKeyBytes);
  if (!key) throw FormatError("public key is not base64");
  return std::move(*key);
}

}  // namespace

std::string hybridKeyFingerprint(std::string_view classicalKeyBase64,
                                 std::optional<std::string_view> pqKeyBase64) {
  // Hashing decoded bytes rather than text gives a key the same code in either alphabet, padded or
  // not.
  const std::vector<std::uint8_t> classical = decodeKeyOrThrow(classicalKeyBase64);
  std::array<std::uint8_t, 32> digest{};
  if (pqKeyBase64) {
    const std::vector<std::uint8_t> pq = decodeKeyOrThrow(*pqKeyBase64);
    digest = detail::sha256({detail::asBytes(kHybridLabel), classical, pq});
  } else {
    digest = detail::sha256({classical});
  }
  // Eight digest bytes become 16 hex digits, grouped in fours with hyphens before digits 4, 8 and
  // 12: 19 characters in the form XXXX-XXXX-XXXX-XXXX.
  const std::string hex = toHex(std::span(digest).first(8));
  std::string code;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    const char c = hex[i];
    code += c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return code;
}

bool verifyPhonePqSignature(std::string_view pqKeyBase64, std::span<const std::uint8_t> message,
                            std::string_view signatureBase64Url) noexcept {
  try {
    const auto key = decodePhoneBase64(pqKeyBase64, pq::kMlDsa65PublicKeyBytes);
    const auto signature = decodePhoneBase64(signatureBase64Url, pq::kMlDsa65SignatureBytes);
    // The decoding limit bounds the size from above; these comparisons also refuse anything
    // shorter.
    if (!key || key->size() != pq::kMlDsa65PublicKeyBytes || !signature ||
        signature->size() != pq::kMlDsa65SignatureBytes) {
      return false;
    }
    // ML-DSA binds the context into the signature, so one made under another context does not
    // verify.
    return mlDsa65Verify(*key, message, *signature, detail::asBytes(pq::kMlDsaApprovalContext));
  } catch (...) {
    return false;
  }
}

bool verifyPqApprovalText(std::string_view pqKeyBase64, std::string_view approvalTextUtf8,
                          std::string_view signatureBase64Url) noexcept {
  return verifyPhonePqSignature(pqKeyBase64, detail::asBytes(approvalTextUtf8), signatureBase64Url);
}

bool verifyEcdsaP256(std::span<const std::uint8_t> publicKeyDer,
                     std::span<const std::uint8_t> signatureDer,
                     std::span<const std::uint8_t> message) {
  // Expected key layout: a sequence holding a sequence of two object identifiers, then a bit
  // string. Key and signature are both parsed in full before any verdict, so malformed DER throws
  // even when the key is of another kind, and callers must expect both outcomes.
  DerReader spki(publicKeyDer);
  DerReader fields(spki.expect(kTagSequence));
  spki.expectEnd();
  DerReader algorithm(fields.expect(kTagSequence));
  const Bytes bitString = fields.expect(kTagBitString);
  fields.expectEnd();
  const Bytes algorithmOid = algorithm.expect(kTagOid);
  const Bytes curveOid = algorithm.expect(kTagOid);
  algorithm.expectEnd();
  checkOid(algorithmOid);
  checkOid(curveOid);
  // The first byte of a bit string counts its unused bits. A point is whole bytes, so it must be
  // 0, and it is dropped before the point is decoded.
  if (bitString.empty() || bitString[0] != 0) malformed();

  DerReader signature(signatureDer);
  DerReader integers(signature.expect(kTagSequence));
  signature.expectEnd();
  const auto r = unsignedInteger(integers.expect(kTagInteger));
  const auto s = unsignedInteger(integers.expect(kTagInteger));
  integers.expectEnd();

  // Another algorithm naming P-256 as its parameter (id-ecDH, id-ecMQV) is not a signing key.
  if (!equalBytes(algorithmOid, kIdEcPublicKey) || !equalBytes(curveOid, kPrime256v1)) {
    return false;
  }
  // A negative value is well-formed DER but can never belong to a valid signature, hence false
  // instead of an exception.
  if (!r || !s) return false;
  const ossl::PKey key = p256Key(bitString.subspan(1));
  if (!key) return false;
  // The signature was read strictly above, so OpenSSL's own DER check sees the same value.
  return digestVerify(key.get(), EVP_sha256(), signatureDer, message);
}

bool verifyPhoneSignature(std::string_view publicKeyBase64, std::string_view signedTextUtf8,
                          std::string_view proofBase64Url) noexcept {
  try {
    const auto key = decodePhoneBase64(publicKeyBase64, kMaxPhoneKeyBytes);
    const auto proof = decodePhoneBase64(proofBase64Url, kMaxPhoneSignatureBytes);
    if (!key || !proof) return false;
    const Bytes message = detail::asBytes(signedTextUtf8);
    // A raw Ed25519 key is 32 bytes. A P-256 key in the DER layout takes 59 with a compressed
    // point and 91 with an uncompressed one, so length alone tells them apart.
    if (key->size() == 32) return verifyEd25519(*key, *proof, message);
    return verifyEcdsaP256(*key, *proof, message);
  } catch (...) {
    // Malformed DER from verifyEcdsaP256 ends here as a plain refusal; an exception leaving a
    // noexcept function would terminate the process.
    return false;
  }
}

}  // namespace qela::app
