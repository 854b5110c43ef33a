#pragma once
// The TPM 2.0 key store through tpm2-tss (ESYS). Keys are made by the TPM under a storage
// primary key (the standard ECC P-256 template of the owner hierarchy, recreated on open), so
// their private parts exist only wrapped by that TPM; the wrapped blobs are kept in user-only
// files named after the keys. A blob loads on this TPM alone and only while its owner
// hierarchy is unchanged.

#include <filesystem>
#include <memory>
#include <string>

#include "qela/keystore/key_storage_provider.h"
#include "qela/paths/xdg_paths.h"

namespace qela::platform {

class TpmKeyStorageProvider final : public KeyStorageProvider {
 public:
  // The resource manager of the kernel, the only TPM the program itself uses.
  static constexpr const char* kDeviceTcti = "device:/dev/tpmrm0";

  struct Config {
    std::filesystem::path keyFolder;  // absolute; created 0700 when missing
    std::string tcti = kDeviceTcti;   // tests point this at their own swtpm
    SigningHook signingHook;          // optional
  };

  explicit TpmKeyStorageProvider(Config config);
  ~TpmKeyStorageProvider() override;
  TpmKeyStorageProvider(const TpmKeyStorageProvider&) = delete;
  TpmKeyStorageProvider& operator=(const TpmKeyStorageProvider&) = delete;

  // <data home>/QELA/SCR/tpm-keys
  static std::filesystem::path defaultKeyFolder(const XdgPaths& paths);

  Status<KeyStoreError> open() override;
  bool isOpen() const noexcept override;
  ProviderProperties properties() const override;
  Result<std::unique_ptr<PersistedKey>, KeyStoreError> openKey(std::string_view name) override;
  Result<std::unique_ptr<PersistedKey>, KeyStoreError> createKey(std::string_view name,
                                                                 KeyRole role) override;
  Status<KeyStoreError> deleteKey(std::string_view name) override;
  Result<EndorsementKey, KeyStoreError> endorsementKey() override;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qela::platform
