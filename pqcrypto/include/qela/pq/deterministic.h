#pragma once
// The internal algorithms of FIPS 203 and FIPS 204 with their randomness supplied by the caller:
// for known-answer tests and for the crypto core's hybrid suite, which derives its ML-KEM
// randomness itself. Application code uses mlkem768.h, mldsa65.h or app.h, which draw fresh
// randomness on every call.

#include <cstdint>
#include <span>
#include <vector>

#include "qela/pq/errors.h"
#include "qela/pq/mldsa65.h"
#include "qela/pq/mlkem768.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::pq {

// ML-KEM.KeyGen_internal(d, z), FIPS 203 Algorithm 16.
MlKemKeyPair mlKemKeyGenInternal(std::span<const std::uint8_t, 32> d,
                                 std::span<const std::uint8_t, 32> z);

// ML-KEM.Encaps_internal(ek, m), FIPS 203 Algorithm 17, after the checks of mlKemEncaps.
Result<MlKemEncapsulation, PqError> mlKemEncapsInternal(std::span<const std::uint8_t> ek,
                                                        std::span<const std::uint8_t, 32> m);

// ML-DSA.KeyGen_internal(xi), FIPS 204 Algorithm 6.
MlDsaKeyPair mlDsaKeyGenInternal(std::span<const std::uint8_t, 32> xi);

// ML-DSA.Sign_internal(sk, M', rnd), FIPS 204 Algorithm 7. kSecretKeyLength for a key that is
// not 4032 bytes, kSecretKeyEncoding for an s1 or s2 coefficient outside [-4, 4].
Result<std::vector<std::uint8_t>, PqError> mlDsaSignInternal(
    std::span<const std::uint8_t> sk, std::span<const std::uint8_t> messagePrime,
    std::span<const std::uint8_t, 32> rnd);

// Sign_internal from line 7 on, with mu = H(tr ‖ M', 64) computed by the caller (FIPS 204 6.2,
// external mu).
Result<std::vector<std::uint8_t>, PqError> mlDsaSignMuInternal(
    std::span<const std::uint8_t> sk, std::span<const std::uint8_t, 64> mu,
    std::span<const std::uint8_t, 32> rnd);

// ML-DSA.Verify_internal(pk, M', sigma), FIPS 204 Algorithm 8; false for any defect.
bool mlDsaVerifyInternal(std::span<const std::uint8_t> pk,
                         std::span<const std::uint8_t> messagePrime,
                         std::span<const std::uint8_t> signature) noexcept;

// Verify_internal with mu supplied by the caller.
bool mlDsaVerifyMuInternal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, 64> mu,
                           std::span<const std::uint8_t> signature) noexcept;

}  // namespace qela::pq
