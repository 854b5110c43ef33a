/*
 * Exchanges the account's salt and check with the service and makes and verifies that check.
 * Fetching and saving both end in cacheVaultSettings(), which reads the reply and also writes it
 * to the preferences. The check is a fixed text sealed under the protection key, so a passphrase
 * can be tested without storing it or its key.
 */
#include "qela/app/protection/vault_settings.h"

#include <QLoggingCategory>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/protection/protection_config.h"

Q_DECLARE_LOGGING_CATEGORY(lcProtection)

namespace qela::app {
namespace {

// Returns a view, so the QByteArray has to outlive every use of the span.
std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

ApiError invalidReply(const char* message) {
  return ApiError(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(message));
}

constexpr const char* kFetchFailed = "보호 암호 설정을 확인하지 못했습니다.";
constexpr const char* kSaveFailed = "보호 암호 설정을 저장하지 못했습니다.";

// A missing member and a null one both mean "not set", while any other type is an error:
// {"salt":null} gives nothing, {"salt":5} throws INVALID_RESPONSE.
std::optional<QString> textMember(const Json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  // The fetch message fits here because saveVaultSettings() has already made sure that both
  // members are strings.
  if (!it->is_string()) throw invalidReply(kFetchFailed);
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QString vaultCheckText() { return QString::fromLatin1(kVaultCheckText); }

// An empty object is a valid reply and means that the account has no passphrase yet; an array or a
// bare value throws.
QCoro::Task<VaultSettings> fetchVaultSettings(ApiClient& api) {
  const Json reply = co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/vault"));
  if (!reply.is_object()) throw invalidReply(kFetchFailed);
  co_return cacheVaultSettings(api.prefs(), reply);
}

// Returns the record in the service's reply, which need not be the one sent. The caller has to
// compare the salts before it uses its new key.
QCoro::Task<VaultSettings> saveVaultSettings(ApiClient& api, QString salt, QString check) {
  RequestOptions options;
  options.body = Json{{"salt", salt.toStdString()}, {"check", check.toStdString()}};
  const Json reply = co_await api.requestJson(QStringLiteral("POST"), QStringLiteral("/v1/vault"),
                                              std::move(options));
  // Stricter than fetching: after a save both values must be there, since the caller compares the
  // salt and may go on to verify against the check.
  if (!reply.is_object() || !reply.contains("salt") || !reply["salt"].is_string() ||
      !reply.contains("check") || !reply["check"].is_string()) {
    throw invalidReply(kSaveFailed);
  }
  co_return cacheVaultSettings(api.prefs(), reply);
}

VaultSettings cacheVaultSettings(platform::Preferences& prefs, const Json& reply) {
  VaultSettings settings{textMember(reply, "salt"), textMember(reply, "check")};
  // A record with only one of the two values is returned but not cached, and an earlier cached
  // pair is left as it was.
  if (settings.salt && settings.check) {
    // Only a copy that nothing reads back: the service holds the record. A copy that cannot be
    // written must not turn what the service stored into a failure (a retry would then meet
    // the stored passphrase as another device's), so it is dropped rather than left half new.
    if (!prefs.set("vault_salt", settings.salt->toStdString()).ok() ||
        !prefs.set("vault_check", settings.check->toStdString()).ok()) {
      qCWarning(lcProtection) << "the protection passphrase record was not cached";
      (void)prefs.remove("vault_salt");
      (void)prefs.remove("vault_check");
    }
  }
  return settings;
}

// The user id goes into the seal, so verification needs the same id as well as the same key.
QString makeVaultCheck(std::span<const std::uint8_t> key, const QString& userId) {
  const QByteArray text = vaultCheckText().toLatin1();
  return QString::fromStdString(sealString(bytesOf(text), key, userId.toStdString()));
}

// A wrong key, another user's id or a damaged check shows up as a DecryptError and becomes false.
// Other exceptions pass through to the caller.
bool verifyVaultCheck(const QString& check, std::span<const std::uint8_t> key,
                      const QString& userId) {
  try {
    const SecretBytes plain = openSealed(check.toStdString(), key, userId.toStdString());
    const QByteArray expected = vaultCheckText().toLatin1();
    // The comparison takes the same time wherever the bytes differ.
    return constantTimeEqual(plain.span(), bytesOf(expected));
  } catch (const DecryptError&) {
    return false;
  }
}

}  // namespace qela::app
