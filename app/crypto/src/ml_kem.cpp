#include "ml_kem.h"

#include <stdexcept>

#include "qela/pq/mlkem768.h"

namespace qela::app::detail {
namespace {

static_assert(kMlKemEncapsKeyLength == pq::kMlKem768EncapsKeyBytes);
static_assert(kMlKemDecapsKeyLength == pq::kMlKem768DecapsKeyBytes);
static_assert(kMlKemCiphertextLength == pq::kMlKem768CiphertextBytes);

// Inputs are checked by the callers, so an error here is a fault of the module itself (or a
// failed random source) and surfaces as a plain runtime error.
template <typename T>
T valueOf(Result<T, pq::PqError> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(what);
  return std::move(r).value();
}

}  // namespace

MlKemKeyPair mlKemKeyPairFromSeed(std::span<const std::uint8_t> seed64) {
  if (seed64.size() != pq::kMlKemSeedBytes) throw std::invalid_argument("ML-KEM seed length");
  pq::MlKemKeyPair pair = valueOf(pq::mlKemKeyGen(seed64), "ML-KEM key generation failed");
  return {std::move(pair.encapsKey), std::move(pair.decapsKey)};
}

bool mlKemEncapsKeyIsValid(std::span<const std::uint8_t> encapsulationKey) {
  return pq::isValidMlKemEncapsKey(encapsulationKey);
}

MlKemEncapsulation mlKemEncapsulate(std::span<const std::uint8_t> encapsulationKey) {
  pq::MlKemEncapsulation e =
      valueOf(pq::mlKemEncaps(encapsulationKey), "ML-KEM encapsulation failed");
  return {std::move(e.ciphertext), std::move(e.sharedSecret)};
}

SecretBytes mlKemDecapsulate(std::span<const std::uint8_t> decapsulationKey,
                             std::span<const std::uint8_t> ciphertext) {
  return valueOf(pq::mlKemDecaps(decapsulationKey, ciphertext), "ML-KEM decapsulation failed");
}

}  // namespace qela::app::detail
