/*
 * Wraps a preferences store for tests: reads and writes go to the inner store, and afterSet, when
 * set, is called with the key on the writing thread before the write returns to its caller. By
 * then the inner store has handled the write, so the hook can read the value back through get()
 * and act before the writing code goes on.
 */
#pragma once
// Preferences that pass every call to another store and run a hook after each successful
// change (each key of a batch in turn), so a test can act at the moment a key is written.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qela/preferences/preferences.h"

namespace qela::app::testkit {

class HookedPreferences final : public platform::Preferences {
 public:
  explicit HookedPreferences(platform::Preferences& inner) : m_inner(inner) {}
  std::function<void(std::string_view)> afterSet;

  std::optional<platform::PreferenceValue> get(std::string_view key) const override {
    return m_inner.get(key);
  }
  Status<platform::PreferencesError> set(std::string_view key,
                                         platform::PreferenceValue value) override {
    auto result = m_inner.set(key, std::move(value));
    if (afterSet) afterSet(key);
    return result;
  }
  Status<platform::PreferencesError> setValues(platform::PreferenceChanges changes) override {
    // The keys are copied out first because changes is moved into the inner store and the hook
    // needs them afterwards.
    std::vector<std::string> keys;
    for (const auto& change : changes) keys.push_back(change.first);
    auto result = m_inner.setValues(std::move(changes));
    if (afterSet) {
      for (const std::string& key : keys) afterSet(key);
    }
    return result;
  }
  Result<platform::PreferencesWrite, platform::PreferencesError> setValuesInBackground(
      platform::PreferenceChanges changes) override {
    std::vector<std::string> keys;
    for (const auto& change : changes) keys.push_back(change.first);
    auto result = m_inner.setValuesInBackground(std::move(changes));
    // ok() here means that the write was taken on; the hook may run before waitWritten() would
    // return.
    if (afterSet && result.ok()) {
      for (const std::string& key : keys) afterSet(key);
    }
    return result;
  }
  Status<platform::PreferencesError> waitWritten(platform::PreferencesWrite write) const override {
    return m_inner.waitWritten(write);
  }
  // Removing a key does not run the hook.
  Status<platform::PreferencesError> remove(std::string_view key) override {
    return m_inner.remove(key);
  }
  std::vector<std::string> keys() const override { return m_inner.keys(); }
  std::uint64_t changeCount() const override { return m_inner.changeCount(); }

 private:
  // Not owned: the inner store must outlive this wrapper.
  platform::Preferences& m_inner;
};

}  // namespace qela::app::testkit
