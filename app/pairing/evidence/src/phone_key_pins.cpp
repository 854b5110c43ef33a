/*
 * Keeps, per account and in the preferences, the phone keys the user has confirmed and the
 * approval nonces already spent. Keys are two JSON objects stored as text, one classical and one
 * post-quantum, each from device id to key text; nonces are a list of strings. Each call reads the
 * preferences anew, and stored data of the wrong form raises an error instead of passing for
 * empty.
 */
#include "qela/app/evidence/phone_key_pins.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "qela/app/services/api_client.h"
#include "qela/app/services/api_error.h"

namespace qela::app {

PhoneKeyPins::PhoneKeyPins(platform::Preferences& prefs, const QString& baseUrl,
                           const std::optional<std::string>& userId)
    : m_prefs(prefs), m_scope(accountScopeJson(baseUrl, userId).toStdString()) {}

PhoneKeyPins PhoneKeyPins::forAccount(ApiClient& api) {
  // The scope is fixed here from the user id stored at this moment; after a change of account a
  // new object is needed.
  return PhoneKeyPins(api.prefs(), api.baseUrl(), api.prefs().getString("user_id"));
}

std::map<std::string, std::string> PhoneKeyPins::classicalPins() const {
  return readPinMap(classicalKey());
}

std::map<std::string, std::string> PhoneKeyPins::pqPins() const { return readPinMap(pqKey()); }

std::map<std::string, std::string> PhoneKeyPins::readPinMap(const std::string& key) const {
  const auto stored = m_prefs.get(key);
  // A missing entry is the normal state before the first pin, unlike an unreadable one.
  if (!stored) return {};
  const auto* text = std::get_if<std::string>(&*stored);
  if (text == nullptr) throw std::runtime_error("phone pins are not stored as text");
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends in
  // the same error as an array or a number.
  const Json pins = Json::parse(*text, nullptr, false);
  if (!pins.is_object()) throw std::runtime_error("phone pins are not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [deviceId, value] : pins.items()) {
    if (!value.is_string()) throw std::runtime_error("a phone pin is not a string");
    out.emplace(deviceId, value.get<std::string>());
  }
  return out;
}

void PhoneKeyPins::writePinMap(const std::string& key,
                               const std::map<std::string, std::string>& pins) {
  const Json object(pins);
  if (!m_prefs.set(key, object.dump()).ok()) {
    throw StorageError("the phone pins could not be stored");
  }
}

namespace {

// A used-nonce list of another type is not "empty": that would let a spent approval through.
std::vector<std::string> readNonces(const platform::Preferences& prefs, const std::string& key) {
  const auto stored = prefs.get(key);
  if (!stored) return {};
  const auto* list = std::get_if<std::vector<std::string>>(&*stored);
  if (list == nullptr) throw std::runtime_error("the used nonces are not a list of texts");
  return *list;
}

}  // namespace

bool PhoneKeyPins::isNonceUsed(std::string_view nonce) const {
  const auto nonces = readNonces(m_prefs, noncesKey());
  return std::find(nonces.begin(), nonces.end(), nonce) != nonces.end();
}

void PhoneKeyPins::markNonceUsed(const std::string& nonce) {
  // Reading first means that a list of the wrong type throws before anything is overwritten.
  auto nonces = readNonces(m_prefs, noncesKey());
  nonces.push_back(nonce);
  // New nonces go to the end, so the excess is cut from the front, oldest first: one entry over
  // the limit drops just the first.
  if (nonces.size() > kMaxUsedNonces) {
    nonces.erase(nonces.begin(),
                 nonces.begin() + static_cast<std::ptrdiff_t>(nonces.size() - kMaxUsedNonces));
  }
  if (!m_prefs.set(noncesKey(), std::move(nonces)).ok()) {
    throw StorageError("the used approval nonces could not be stored");
  }
}

void PhoneKeyPins::pinPhoneKeys(const std::string& deviceId, const std::string& classicalKey,
                                const std::optional<std::string>& pqKey) {
  // Both maps are read before either is written, so an unreadable one stops the pinning with
  // nothing changed.
  auto classical = classicalPins();
  auto pq = pqPins();
  classical[deviceId] = classicalKey;
  // Pinning again without a post-quantum key has to remove the earlier one, or the old key would
  // still be expected of this phone.
  pq.erase(deviceId);
  if (pqKey) pq[deviceId] = *pqKey;
  // The post-quantum map first: a crash between the writes leaves the phone unpinned (asked
  // again), never pinned without the post-quantum key it showed.
  writePinMap(this->pqKey(), pq);
  writePinMap(this->classicalKey(), classical);
}

}  // namespace qela::app
