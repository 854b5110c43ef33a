#pragma once
// The hybrid suite "HPKE-MLKEM768P256-HKDFSHA256-AES256GCM": HPKE (RFC 9180) in base mode with
// the KEM MLKEM768-P256 (0x0050), HKDF-SHA256 and AES-256-GCM, one message per context. Keys of
// other suites are recognised only far enough to be refused with errUnsupported. A private key is
// an ML-KEM-768 seed plus a P-256 key-exchange object, so the P-256 half may stay with the caller.

#include <qela/secret_bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "protocol_types.h"
#include "qela_scr.h"

namespace qela::scr {

inline constexpr std::uint16_t kHybridKemID = 0x0050;
inline constexpr std::size_t kMlKemEkLen = 1184;
inline constexpr std::size_t kMlKemCtLen = 1088;
inline constexpr std::size_t kKemSeedLen = 64;
inline constexpr std::size_t kHybridPublicLen = 2 + kMlKemEkLen + kPointLen;  // 1251
inline constexpr std::size_t kEncapsulationLen = kMlKemCtLen + kPointLen;     // 1153
inline constexpr std::size_t kHybridBlobMax = 4096;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kSealArgMax = 65536;  // info, aad and plaintext of one message
inline constexpr std::size_t kSealedKeyLen = 32 + kAeadTagLen;
static_assert(kHybridPublicLen == SCR_HYBRID_PUBLIC_LEN);
static_assert(kEncapsulationLen == SCR_ENCAPSULATION_LEN);
static_assert(kKemSeedLen == SCR_KEM_SEED_LEN);
static_assert(kSealedKeyLen == SCR_SESSION_CT_MAX);

// A parsed hybrid public key: an owned copy of the 1251 bytes and views into it.
class KemPublic {
 public:
  std::span<const std::uint8_t> raw() const noexcept { return m_raw; }
  std::span<const std::uint8_t> ek() const noexcept { return raw().subspan(2, kMlKemEkLen); }
  std::span<const std::uint8_t> point() const noexcept {
    return raw().subspan(2 + kMlKemEkLen, kPointLen);
  }

 private:
  friend ScrResult<KemPublic> parseKEMPublic(std::span<const std::uint8_t> blob);
  std::vector<std::uint8_t> m_raw;
};

// A P-256 key-exchange object: its public point and Diffie-Hellman with a peer point. The only
// curve is P-256. wipeSecret() overwrites the last shared secret it kept.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  virtual const Point& publicKey() const noexcept = 0;
  virtual ScrResult<SecretBytes> ecdh(std::span<const std::uint8_t> peer) = 0;
  virtual void wipeSecret() noexcept = 0;
};

// Writes the shared secret for `peer` into `secretOut`; false on failure.
using ExchangeFn = std::function<bool(const Point& peer, std::span<std::uint8_t> secretOut)>;

// A key-exchange object that holds no private material: the exchange is the caller's. The last
// secret lives in one 32-byte buffer that the exchange writes into and that is wiped whenever the
// secret is refused or no longer needed.
class OpaqueKey final : public KeyExchange {
 public:
  OpaqueKey(const Point& pub, ExchangeFn exchange);
  const Point& publicKey() const noexcept override { return m_pub; }
  // errInput for a peer publicPoint refuses; errCrypto when the exchange fails or yields an
  // all-zero secret (the buffer is wiped before returning).
  ScrResult<SecretBytes> ecdh(std::span<const std::uint8_t> peer) override;
  void wipeSecret() noexcept override { secureWipe(m_secret.span()); }
  std::span<const std::uint8_t> lastSecret() const noexcept { return m_secret.span(); }

 private:
  Point m_pub;
  ExchangeFn m_exchange;
  SecretBytes m_secret;
};

// The exchange of a caller's C callback: scr_v3_exchange with the context value, the peer point
// and the library's zeroed 32-byte buffer; a non-zero result fails.
ExchangeFn exchangeOf(scr_ecdh_callback callback, unsigned long long context);

// A usable private key: the ML-KEM-768 decapsulation key, the P-256 half (not owned) and the
// public key both answer to.
struct KemPrivate {
  SecretBytes dk;
  KeyExchange* exchange = nullptr;
  KemPublic pub;
};

struct SealedBox {
  std::vector<std::uint8_t> enc;
  std::vector<std::uint8_t> ct;
};

struct KemKeyPair {
  SecretBytes seed;                // 64 bytes, d ‖ z
  std::vector<std::uint8_t> blob;  // 1251 bytes
};

struct AgreementKey {
  std::string hash;  // hash of the blob bytes
  std::string text;  // the base64url text, unchanged
};

// errUnsupported for a bare point, an SPKI or another identifier; errInput for every other
// defect of a 0x0050 blob.
ScrResult<KemPublic> parseKEMPublic(std::span<const std::uint8_t> blob);

// errUnsupported for a classic 65-byte encapsulation; accepts exactly 1153 bytes whose trailing
// 65 bytes are a valid point; errInput otherwise. The ML-KEM ciphertext is not examined.
ScrStatus validKEMEnc(std::span<const std::uint8_t> enc);

// The private key of a seed and a key-exchange object. errCrypto when `expected` is given and
// the key built differs from it.
ScrResult<KemPrivate> newKEMPrivate(std::span<const std::uint8_t> seed, KeyExchange& exchange,
                                    std::optional<std::span<const std::uint8_t>> expected);

// A fresh seed and the blob of that seed with `point`.
ScrResult<KemKeyPair> kemKeygen(std::span<const std::uint8_t> point);

// The agreement-key hash of a base64url blob; errUnsupported unchanged, errEvidence otherwise.
ScrResult<AgreementKey> publicAgree(std::string_view text);

ScrResult<SealedBox> seal(std::span<const std::uint8_t> recipient,
                          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plaintext);

ScrResult<SecretBytes> open(const KemPrivate& key, const SealedBox& box,
                            std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad);

// Opens a 48-byte sealed file key and seals it again to `recipient`; the key is wiped.
ScrResult<SealedBox> unwrapAndRelease(const KemPrivate& key, const SealedBox& box,
                                      std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> recipient,
                                      std::span<const std::uint8_t> releaseInfo,
                                      std::span<const std::uint8_t> releaseAad);

// A ReleaseBox whose enc decodes to an encapsulation validKEMEnc accepts and whose ct decodes
// to 48 bytes.
ScrResult<SealedBox> releaseBoxContents(const ReleaseBox& box);

}  // namespace qela::scr

extern "C" {
// Calls the caller's callback with (context, peer, secretOut) and returns its result unchanged.
int scr_v3_exchange(scr_ecdh_callback callback, unsigned long long context,
                    const unsigned char* peer, unsigned char* secretOut);
}
