/*
 * Gives the tests their own encoders, signer and message framing, so that expected values do not
 * come from the code under test. Text and hex become bytes through bytesOf and unhex, and b64url
 * turns bytes back into text, as TestSigner does for its public key. Helpers that meet bad input
 * record a non-fatal test failure and return an empty value, so the caller runs on.
 */
#pragma once
// Small helpers shared by the crypto core's tests: hex in and out, and published vector files.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <qela/hex.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qela::scr::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(std::string_view hex) {
  Bytes out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length " << hex.size();
    return out;
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex " << hex;
      return {};
    }
    // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

inline std::string hexOf(std::span<const std::uint8_t> bytes) { return qela::toHex(bytes); }

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A vector file below QELA_TESTDATA_DIR; an unreadable file fails the test.
inline nlohmann::json loadVectors(const std::string& relative) {
  const std::string path = std::string(QELA_TESTDATA_DIR) + "/" + relative;
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    // An empty object rather than null, so a later lookup by key still meets an object.
    return nlohmann::json::object();
  }
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The test's own unpadded base64url encoder, so results are not checked with the code under test.
inline std::string b64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    // Bits already written are not cleared from acc; they drift upwards and the 0x3F mask drops
    // them. One byte 0xFF gives index 63, "_", and leaves two bits.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Pads the leftover bits with zeros on the right to fill six: the two bits left from 0xFF become
  // 110000, index 48, so the whole result is "_w".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}
inline std::string b64url(std::string_view text) { return b64url(bytesOf(text)); }

// A P-256 key made by OpenSSL that signs SHA-256 of a message as r ‖ s with low s.
class TestSigner {
 public:
  TestSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~TestSigner() { EVP_PKEY_free(m_key); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  Bytes spki() const {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is copied out and released with
    // OPENSSL_free.
    const int n = i2d_PUBKEY(m_key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  std::string spkiText() const { return b64url(spki()); }

  Bytes sign(std::span<const std::uint8_t> message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, m_key);
    // Called without a buffer, this only reports the largest possible size. The second call sets n
    // to the real length, which can be smaller because DER integers vary in length, and the parse
    // below relies on that value.
    EVP_DigestSign(md, nullptr, &n, message.data(), message.size());
    Bytes der(n);
    EVP_DigestSign(md, der.data(), &n, message.data(), message.size());
    EVP_MD_CTX_free(md);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    BIGNUM* order = BN_new();
    BIGNUM* half = BN_new();
    BIGNUM* s = BN_dup(ECDSA_SIG_get0_s(sig));
    // The order n of the P-256 group. For a valid signature (r, s), (r, n - s) is valid too, so an
    // s above half the order is swapped for its smaller twin.
    BN_hex2bn(&order, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    BN_rshift1(half, order);
    if (BN_cmp(s, half) > 0) BN_sub(s, order, s);
    Bytes out(64);
    // Each number is padded with leading zeros to 32 bytes, so r and s keep fixed places in the 64
    // bytes even when one of them is short.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(s, out.data() + 32, 32);
    BN_free(s);
    BN_free(half);
    BN_free(order);
    ECDSA_SIG_free(sig);
    return out;
  }

 private:
  EVP_PKEY* m_key;
};

// "QELA/SCR/1/" tag 0x00 length(4) text, assembled by the test for a text it knows is canonical.
inline Bytes framed(std::string_view tag, std::string_view canonicalText) {
  Bytes out;
  const std::string prefix = "QELA/SCR/1/" + std::string(tag);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.push_back(0);
  const auto n = static_cast<std::uint32_t>(canonicalText.size());
  // Writes the length with the highest byte first: 300 becomes 00 00 01 2C. It counts the bytes of
  // the text, not its characters.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), canonicalText.begin(), canonicalText.end());
  return out;
}

}  // namespace qela::scr::test
