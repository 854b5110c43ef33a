#pragma once
// The key store of a machine without a TPM: P-256 keys made with OpenSSL, each private key
// sealed by the user-protection key and kept in a user-only file. It never counts as hardware,
// and it counts as the platform's key store only in builds that allow software keys.

#include <filesystem>
#include <memory>

#include "qela/keystore/key_storage_provider.h"
#include "qela/paths/xdg_paths.h"

namespace qela::platform {

class UserProtect;

class SoftwareKeyStorageProvider final : public KeyStorageProvider {
 public:
  struct Config {
    std::filesystem::path keyFolder;  // absolute; created 0700 when missing
    SigningHook signingHook;          // optional
  };

  // `protect` seals the private keys and must outlive the provider.
  SoftwareKeyStorageProvider(Config config, UserProtect& protect);
  ~SoftwareKeyStorageProvider() override;
  SoftwareKeyStorageProvider(const SoftwareKeyStorageProvider&) = delete;
  SoftwareKeyStorageProvider& operator=(const SoftwareKeyStorageProvider&) = delete;

  // <data home>/QELA/SCR/software-keys
  static std::filesystem::path defaultKeyFolder(const XdgPaths& paths);

  Status<KeyStoreError> open() override;
  bool isOpen() const noexcept override;
  ProviderProperties properties() const override;
  Result<std::unique_ptr<PersistedKey>, KeyStoreError> openKey(std::string_view name) override;
  Result<std::unique_ptr<PersistedKey>, KeyStoreError> createKey(std::string_view name,
                                                                 KeyRole role) override;
  Status<KeyStoreError> deleteKey(std::string_view name) override;
  // A software store has no endorsement key: always `notFound`.
  Result<EndorsementKey, KeyStoreError> endorsementKey() override;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qela::platform
