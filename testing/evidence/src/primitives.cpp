/*
 * Turns JSON into one canonical text, frames it with a tag and a length, and hashes or signs the
 * framed bytes through OpenSSL. Data runs from canonicalJson through frame to domainHash or a
 * signature, with b64 and unb64 carrying binary values as text. Equal values must give equal
 * bytes, so whatever has more than one spelling is either normalized or refused. Failures throw
 * std::runtime_error, except in opensslVerify, which answers false. Key objects generate fresh
 * keys when constructed.
 */
#include "qela/evidence/primitives.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <qela/ossl.h>
#include <qela/pq/mlkem768.h>

#include <algorithm>
#include <stdexcept>

namespace qela::evidence {

namespace {

// Being noreturn lets callers end a branch or a function with it and return no value.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// UTF-8 to UTF-16 code units; the strings the kit writes are valid UTF-8.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07;
      n = 4;
    } else {
      fail("canonicalJson: invalid UTF-8");
    }
    // Must come before the loop, which reads n - 1 bytes past the lead byte. For C3 A9 the loop
    // computes (3 << 6) | 0x29 = 0xE9.
    if (i + n > s.size()) fail("canonicalJson: truncated UTF-8");
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, giving
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

void appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below, so compare it as unsigned. Bytes from 0x80 up are copied unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes without any whitespace and calls itself for nested values. A refused value throws, and
// canonicalJson then returns nothing.
void append(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      // The largest number accepted is 9007199254740991; up to there a reader that holds numbers
      // as doubles still gets each integer exactly.
      if (n >= (std::uint64_t{1} << 53)) fail("canonicalJson: number of 2^53 or more");
      out += std::to_string(n);
      return;
    }
    // nlohmann stores a plain int such as 1 as signed and a std::uint64_t as unsigned. Both cases
    // print the same digits, so the C++ type does not affect the hash.
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || n >= (std::int64_t{1} << 53)) fail("canonicalJson: number out of range");
      out += std::to_string(n);
      return;
    }
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // nlohmann orders keys by UTF-8 bytes; the canonical order is by UTF-16 code units.
      std::vector<std::pair<std::u16string, std::string>> sorted;
      // The orders differ beyond 16 bits: U+FFFD sorts before U+1F600 in UTF-8 (EF < F0) but after
      // it in UTF-16 (FFFD > D83D).
      for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace_back(utf16(it.key()), it.key());
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [_, key] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        append(out, v.at(key));
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      fail("canonicalJson: value outside the strict subset");
  }
  fail("canonicalJson: unknown value");
}

ossl::PKey generateP256() {
  ossl::PKey key(EVP_EC_gen("P-256"));
  if (!key) fail("P-256 key generation failed");
  return key;
}

// (r, s) of a DER signature, each as 32 big-endian bytes.
Bytes derToRaw(const Bytes& der, bool highS) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) fail("ECDSA signature DER unreadable");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // get0 lends r and s; they belong to `sig` and must not be freed or changed, which is why s is
  // duplicated below.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  ossl::Bn half(BN_dup(n));
  BN_rshift1(half.get(), half.get());
  ossl::Bn sv(BN_dup(s));
  const bool isHigh = BN_cmp(sv.get(), half.get()) > 0;
  // For order n, (r, s) and (r, n - s) verify alike, so flipping s picks the wanted half and keeps
  // the signature valid. With n = 13 and half = 6, s = 9 becomes 4.
  if (isHigh != highS) BN_sub(sv.get(), n, sv.get());
  Bytes out(64);
  // Short values are padded with leading zeros, so r always fills bytes 0 to 31 and s bytes 32 to
  // 63.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(sv.get(), out.data() + 32, 32) != 32) {
    fail("ECDSA signature value too long");
  }
  return out;
}

}  // namespace

std::string canonicalJson(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

Bytes canonicalBytes(const Json& value) {
  const std::string s = canonicalJson(value);
  return Bytes(s.begin(), s.end());
}

// Layout: prefix, tag, a zero byte, the length as four big-endian bytes, then the text. A 300-byte
// text under "pair" has the length 00 00 01 2C and a frame of 11 + 4 + 1 + 4 + 300 = 320 bytes.
// The zero byte marks the tag's end, so tags must not contain one, and the text must be shorter
// than 4 GiB.
Bytes frameText(std::string_view tag, std::span<const std::uint8_t> text) {
  static constexpr std::string_view kPrefix = "QELA/SCR/1/";
  Bytes out(kPrefix.begin(), kPrefix.end());
  out.insert(out.end(), tag.begin(), tag.end());
  out.push_back(0);
  const auto len = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes frame(std::string_view tag, const Json& value) {
  return frameText(tag, canonicalBytes(value));
}

// The same value under two tags gives unrelated hashes, so a hash made for one kind of record
// cannot stand for another.
std::string domainHash(std::string_view tag, const Json& value) {
  return sha256Hex(frame(tag, value));
}

Bytes sha256(std::span<const std::uint8_t> bytes) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }
std::string sha256Hex(std::string_view text) {
  return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Uses the URL alphabet without padding characters.
std::string b64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One byte left over gives two characters and two bytes give three, the unused low bits being
  // zero: 0xFF becomes "_w".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string b64(std::string_view text) {
  return b64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes unb64(std::string_view text) {
  auto index = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    fail("unb64: not base64url");
  };
  // A single character left over holds just 6 bits, too few for a byte.
  if (text.size() % 4 == 1) fail("unb64: impossible length");
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // Old bits shift out at the top of the accumulator. That does no harm, as at most 12 bits are
    // still pending at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(index(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Refuses text whose unused low bits are not zero. "_x" also decodes to 0xFF but encodes back as
  // "_w", so each byte string has exactly one accepted text.
  if (b64(out) != text) fail("unb64: not the canonical encoding");
  return out;
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("RAND_bytes failed");
  return out;
}

// 32 bytes give a nonce of 43 characters; randomHashText below has the 64 hex digits of a SHA-256
// result and can stand where one is expected.
std::string randomNonce() { return b64(randomBytes(32)); }
std::string randomHashText() { return hex(randomBytes(32)); }

struct SigningKey::Impl {
  ossl::PKey key;
};

SigningKey::SigningKey() : m_impl(std::make_unique<Impl>()) {
  m_impl->key = generateP256();
  // With a null pointer i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(m_impl->key.get(), &der);
  if (len <= 0) fail("SPKI encoding failed");
  m_spki.assign(der, der + len);
  OPENSSL_free(der);
  // The encoded point ends the SPKI: 26 bytes of header and 65 of point make 91. The leading 0x04
  // marks the uncompressed form, x and y following.
  m_point.assign(m_spki.end() - 65, m_spki.end());
  if (m_spki.size() != 91 || m_point[0] != 0x04) fail("unexpected SPKI form");
}

// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from key has no Impl and must not sign or agree.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null buffer only reports the largest possible size. The second call signs and
  // sets the actual DER length, which can be shorter, hence the resize.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_impl->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    fail("ECDSA signing failed");
  }
  Bytes der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1) {
    fail("ECDSA signing failed");
  }
  der.resize(len);
  return derToRaw(der, false);
}

// Takes the low-S signature and replaces s by n - s, giving the other valid form for the same
// message.
Bytes SigningKey::signHighS(std::span<const std::uint8_t> message) const {
  const Bytes low = sign(message);
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::Bn s(BN_bin2bn(low.data() + 32, 32, nullptr));
  BN_sub(s.get(), EC_GROUP_get0_order(group.get()), s.get());
  Bytes out = low;
  BN_bn2binpad(s.get(), out.data() + 32, 32);
  return out;
}

Bytes SigningKey::agree(std::span<const std::uint8_t> peerPoint) const {
  ossl::PKey peer(EVP_PKEY_new());
  // The new key has no curve until the parameters are copied, and the encoded point can only be
  // read once it has one.
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), m_impl->key.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPoint.data(), peerPoint.size()) != 1) {
    fail("bad peer point");
  }
  const ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(m_impl->key.get(), nullptr));
  Bytes secret(32);
  std::size_t len = secret.size();
  // The result is the raw 32-byte shared secret with no hash or key derivation applied.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) {
    fail("P-256 exchange failed");
  }
  return secret;
}

// The blob is a 2-byte prefix, the ML-KEM-768 encapsulation key and the P-256 point: 2 + 1184 + 65
// = 1251 bytes. The seed is kept, and the ML-KEM key pair is derived from it.
HybridKey::HybridKey() : m_seed(randomBytes(64)) {
  auto pair = qela::pq::mlKemKeyGen(m_seed);
  if (!pair.ok()) fail("ML-KEM-768 key generation failed");
  m_blob = {0x00, 0x50};
  m_blob.insert(m_blob.end(), pair->encapsKey.begin(), pair->encapsKey.end());
  m_blob.insert(m_blob.end(), m_ec.point().begin(), m_ec.point().end());
  if (m_blob.size() != 1251) fail("hybrid blob of the wrong size");
}

bool opensslVerify(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  // The two reads below take 32 bytes each, so the length must be known before them.
  if (signature.size() != 64) return false;
  const unsigned char* p = spki.data();
  ossl::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success `sig` owns r and s, so they are freed here only when the call fails.
  if (ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_DigestVerify expects DER, so the raw pair is encoded again. Both forms of s are accepted,
  // so results of sign and signHighS verify alike.
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace qela::evidence
