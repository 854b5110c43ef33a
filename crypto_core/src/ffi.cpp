// Exports for JSON operations, result release, the approving side's sealing and key creation,
// and requester session opening.

#include <cstdlib>
#include <cstring>

#include "ffi_shim.h"
#include "hybrid.h"
#include "json_api.h"
#include "library.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

// Takes a request of 1 to SCR_JSON_MAX bytes and, on success, gives the caller a malloc'd buffer
// that scr_free releases. Operations work on the session store of the library() instance, the one
// scr_session_open uses too.
int scr_json(const unsigned char* request, unsigned long long requestLen, unsigned char** out,
             unsigned long long* outLen) {
  return guarded([&]() -> int {
    // Unlike the other exports, neither pointer is written unless both are present.
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    // Cleared before the request is looked at, so each later failure leaves NULL and 0 for the
    // caller instead of a stale pointer it might free.
    ffi::clearResult(out, outLen);
    if (!inRange(request, requestLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    const auto copy = ffi::input(request, requestLen);
    const auto result = jsonOperation(copy, library().sessions);
    if (!result) return code(result.error());
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}

// The caller passes back the length it was given, because a malloc'd pointer doesn't carry one.
// The wipe has to precede free, after which the bytes may no longer be touched.
void scr_free(unsigned char* p, unsigned long long n) {
  if (p == nullptr) return;
  // A length outside the range of JSON results cannot be the one this library handed out, so
  // nothing is written through it.
  if (n >= 1 && n <= SCR_FREE_WIPE_MAX) qela::secureWipe(p, n);
  std::free(p);
}

void scr_v3_bytes_free(unsigned char* p, unsigned long long n) {
  if (p == nullptr) return;
  if (n <= SCR_CONTAINER_MAX) qela::secureWipe(p, n);
  std::free(p);
}

// Seals one message to a hybrid public key. The caller supplies both output buffers: enc of
// exactly SCR_ENCAPSULATION_LEN bytes and ct with room for the plaintext plus a 16-byte tag, so a
// 32-byte plaintext needs ctCap of at least 48.
int scr_encrypt(const unsigned char* recipient, unsigned long long recipientLen,
                const unsigned char* info, unsigned long long infoLen, const unsigned char* aad,
                unsigned long long aadLen, const unsigned char* plain, unsigned long long plainLen,
                unsigned char* enc, unsigned long long encCap, unsigned long long* encLen,
                unsigned char* ct, unsigned long long ctCap, unsigned long long* ctLen) {
  return guarded([&]() -> int {
    if (enc == nullptr || encLen == nullptr || ct == nullptr || ctLen == nullptr) {
      return SCR_ERR_INPUT;
    }
    *encLen = 0;
    *ctLen = 0;
    // Capacities are checked before anything is written into the caller's buffers.
    if (encCap != SCR_ENCAPSULATION_LEN || plainLen < 1 || plainLen > SCR_ENCRYPT_PLAIN_MAX ||
        ctCap < plainLen + 16 || ctCap > SCR_ENCRYPT_CT_MAX) {
      return SCR_ERR_INPUT;
    }
    // Both buffers are zeroed before the inputs are copied, so an input must not overlap enc or
    // ct: a plaintext lying inside ct would be sealed as zeros. Clearing all of ctCap also leaves
    // zeros beyond ctLen.
    std::memset(enc, 0, SCR_ENCAPSULATION_LEN);
    std::memset(ct, 0, ctCap);
    if (!inRange(recipient, recipientLen, SCR_HYBRID_PUBLIC_LEN) ||
        !inRange(info, infoLen, SCR_JSON_MAX) || !inRange(aad, aadLen, SCR_JSON_MAX) ||
        !inRange(plain, plainLen, SCR_ENCRYPT_PLAIN_MAX)) {
      return SCR_ERR_INPUT;
    }
    const auto recipientCopy = ffi::input(recipient, recipientLen);
    const auto infoCopy = ffi::input(info, infoLen);
    const auto aadCopy = ffi::input(aad, aadLen);
    // The plaintext is the one secret input, so its copy lives in SecretBytes while the other
    // three are ordinary vectors.
    const qela::SecretBytes plainCopy(std::span<const std::uint8_t>(plain, plainLen));
    const auto sealed = seal(recipientCopy, infoCopy, aadCopy, plainCopy.span());
    if (!sealed) return code(sealed.error());
    std::memcpy(enc, sealed->enc.data(), sealed->enc.size());
    std::memcpy(ct, sealed->ct.data(), sealed->ct.size());
    *encLen = sealed->enc.size();
    *ctLen = sealed->ct.size();
    return SCR_OK;
  });
}

// Creates a seed and the public blob that joins its ML-KEM key with the caller's P-256 point.
// seedOut and point carry no length, so they must span SCR_KEM_SEED_LEN and SCR_P256_POINT_LEN
// bytes.
int scr_kem_keygen(const unsigned char* point, unsigned char* seedOut, unsigned char* publicKey,
                   unsigned long long publicCap, unsigned long long* publicLen) {
  return guarded([&]() -> int {
    if (seedOut == nullptr || publicKey == nullptr || publicLen == nullptr) return SCR_ERR_INPUT;
    *publicLen = 0;
    std::memset(seedOut, 0, SCR_KEM_SEED_LEN);
    if (publicCap != SCR_HYBRID_PUBLIC_LEN) return SCR_ERR_INPUT;
    // Cleared only after publicCap has been checked, since a smaller buffer would be overrun.
    std::memset(publicKey, 0, SCR_HYBRID_PUBLIC_LEN);
    if (point == nullptr) return SCR_ERR_INPUT;
    const auto pointCopy = ffi::input(point, SCR_P256_POINT_LEN);
    const auto pair = kemKeygen(pointCopy);
    if (!pair) return code(pair.error());
    std::memcpy(seedOut, pair->seed.data(), SCR_KEM_SEED_LEN);
    std::memcpy(publicKey, pair->blob.data(), SCR_HYBRID_PUBLIC_LEN);
    *publicLen = SCR_HYBRID_PUBLIC_LEN;
    return SCR_OK;
  });
}

// Recovers a file key through a stored session, which the handle and request hash select. The
// result is written only on success; on failure outDEK, if given, holds zeros.
int scr_session_open(const unsigned char* handle, const unsigned char* requestHash,
                     const unsigned char* enc, unsigned long long encLen, const unsigned char* ct,
                     unsigned long long ctLen, const unsigned char* info,
                     unsigned long long infoLen, const unsigned char* aad,
                     unsigned long long aadLen, unsigned char* outDEK) {
  return guarded([&]() -> int {
    if (outDEK == nullptr) return SCR_ERR_INPUT;
    std::memset(outDEK, 0, SCR_DEK_LEN);
    if (handle == nullptr || requestHash == nullptr ||
        !inRange(enc, encLen, SCR_ENCAPSULATION_LEN) || !inRange(ct, ctLen, SCR_SESSION_CT_MAX) ||
        !inRange(info, infoLen, SCR_JSON_MAX) || !inRange(aad, aadLen, SCR_JSON_MAX)) {
      return SCR_ERR_INPUT;
    }
    // Both texts are read by fixed length, so they need no terminating NUL but must have
    // SCR_HANDLE_LEN and SCR_REQUEST_HASH_LEN readable bytes.
    const std::string handleText(reinterpret_cast<const char*>(handle), SCR_HANDLE_LEN);
    const std::string hashText(reinterpret_cast<const char*>(requestHash), SCR_REQUEST_HASH_LEN);
    const SealedBox box{ffi::input(enc, encLen), ffi::input(ct, ctLen)};
    const auto infoCopy = ffi::input(info, infoLen);
    const auto aadCopy = ffi::input(aad, aadLen);
    const auto fileKey = library().sessions.open(handleText, hashText, box, infoCopy, aadCopy);
    if (!fileKey) return code(fileKey.error());
    std::memcpy(outDEK, fileKey->data(), SCR_DEK_LEN);
    return SCR_OK;
  });
}
