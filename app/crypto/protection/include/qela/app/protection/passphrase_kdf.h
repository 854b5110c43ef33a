#pragma once
// PassphraseKdf: the Argon2id run behind every key derived from a passphrase or a share code.
// The app's one is Argon2idKdf, which runs each derivation on a worker of the global thread pool
// so the event loop never stalls for the 64 MiB run; tests hand in their own to count runs or
// to derive quickly.

#include <QCoro/QCoroTask>
#include <array>
#include <cstdint>

#include "qela/app/crypto/passphrase_key.h"
#include "qela/secret_bytes.h"

namespace qela::app {

class PassphraseKdf {
 public:
  virtual ~PassphraseKdf() = default;
  // The 32-byte key; the inputs are the derivation's own copies and are wiped with it.
  virtual QCoro::Task<SecretBytes> derive(SecretBytes secret,
                                          std::array<std::uint8_t, kArgon2SaltBytes> salt,
                                          Argon2Params params) = 0;
};

class Argon2idKdf final : public PassphraseKdf {
 public:
  QCoro::Task<SecretBytes> derive(SecretBytes secret,
                                  std::array<std::uint8_t, kArgon2SaltBytes> salt,
                                  Argon2Params params) override;
};

}  // namespace qela::app
