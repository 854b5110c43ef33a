#pragma once
// The account's protection-passphrase record at the service (`/v1/vault`): the Argon2id salt and
// the check value, a SealedString of the build's check text under the protection key labelled
// with the user id. The account has a passphrase exactly when the service returns a salt.

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <span>

#include "qela/app/services/api_client.h"

namespace qela::app {

struct VaultSettings {
  std::optional<QString> salt;
  std::optional<QString> check;
};

// The 16-character check text every client of the service seals alike (a build setting).
QString vaultCheckText();

// GET /v1/vault; a reply that is not an object: ApiError INVALID_RESPONSE.
QCoro::Task<VaultSettings> fetchVaultSettings(ApiClient& api);
// POST /v1/vault; the service may answer with another device's salt and check, which it kept.
QCoro::Task<VaultSettings> saveVaultSettings(ApiClient& api, QString salt, QString check);
// Reads salt and check (text, null or absent; another type is INVALID_RESPONSE) and, when both
// are there, keeps them under `vault_salt` and `vault_check`; a copy that cannot be written is
// dropped, never a failure of what the service answered.
VaultSettings cacheVaultSettings(platform::Preferences& prefs, const Json& reply);

QString makeVaultCheck(std::span<const std::uint8_t> key, const QString& userId);
// True only when the check opens under the key and the user id and holds the check text.
bool verifyVaultCheck(const QString& check, std::span<const std::uint8_t> key,
                      const QString& userId);

}  // namespace qela::app
