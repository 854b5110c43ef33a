#pragma once
// PhoneKeyPins: the phone keys this PC trusts for one account on one service, and the relying
// nonces it already accepted, in the preferences under keys scoped by [service base URL, user
// id]. Another account or service sees an empty store. Every change is durable when it returns.

#include <QString>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qela/preferences/preferences.h"

namespace qela::app {

class ApiClient;

class PhoneKeyPins {
 public:
  static constexpr std::size_t kMaxUsedNonces = 500;

  // `userId` none when none is stored; the scope is the account's accountScopeJson.
  PhoneKeyPins(platform::Preferences& prefs, const QString& baseUrl,
               const std::optional<std::string>& userId);
  // The pins of the account signed in at `api` now (its base URL and stored user id).
  static PhoneKeyPins forAccount(ApiClient& api);

  const std::string& scope() const { return m_scope; }
  std::string classicalKey() const { return "phone_pins:" + m_scope; }
  std::string pqKey() const { return "phone_pq_pins:" + m_scope; }
  std::string noncesKey() const { return "used_nonces:" + m_scope; }

  // Device id -> key text. Absent: empty. A stored value that is not a JSON object of strings
  // throws std::runtime_error; it is left as it is.
  std::map<std::string, std::string> classicalPins() const;
  std::map<std::string, std::string> pqPins() const;

  bool isNonceUsed(std::string_view nonce) const;
  // Appends the nonce, keeping the newest kMaxUsedNonces. Throws StorageError when the write
  // fails.
  void markNonceUsed(const std::string& nonce);
  // Pins the phone's classical key and, when given, its post-quantum key; a post-quantum pin
  // of the device from before is dropped when none is given. Throws StorageError.
  void pinPhoneKeys(const std::string& deviceId, const std::string& classicalKey,
                    const std::optional<std::string>& pqKey);

 private:
  std::map<std::string, std::string> readPinMap(const std::string& key) const;
  void writePinMap(const std::string& key, const std::map<std::string, std::string>& pins);

  platform::Preferences& m_prefs;
  std::string m_scope;
};

}  // namespace qela::app
