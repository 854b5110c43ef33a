#pragma once
// In-memory preferences for tests, with a write counter and an injected failure, so a test can
// make the n-th change fail and check what a caller leaves behind. A batch of values is one write;
// one handed over for the background is written at once, and its failure kept for the waiter.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "qela/preferences/preferences.h"

namespace qela::platform {

class MemoryPreferences final : public Preferences {
 public:
  std::optional<PreferenceValue> get(std::string_view key) const override {
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
  }
  Status<PreferencesError> set(std::string_view key, PreferenceValue value) override {
    QELA_TRY(countWrite());
    ++m_changeCount;
    m_values.insert_or_assign(std::string(key), std::move(value));
    return {};
  }
  Status<PreferencesError> setValues(PreferenceChanges changes) override {
    QELA_TRY(countWrite());
    ++m_changeCount;
    for (auto& [key, value] : changes) m_values.insert_or_assign(key, std::move(value));
    return {};
  }
  Result<PreferencesWrite, PreferencesError> setValuesInBackground(
      PreferenceChanges changes) override {
    const Status<PreferencesError> written = countWrite();
    ++m_changeCount;
    for (auto& [key, value] : changes) m_values.insert_or_assign(key, std::move(value));
    const std::lock_guard lock(m_outcomesMutex);
    m_outcomes.push_back(written);
    return PreferencesWrite{m_outcomes.size()};
  }
  // Asked on a worker, as the app does, while the test's thread may hand over more.
  Status<PreferencesError> waitWritten(PreferencesWrite write) const override {
    const std::lock_guard lock(m_outcomesMutex);
    return m_outcomes.at(write.sequence - 1);
  }
  Status<PreferencesError> remove(std::string_view key) override {
    QELA_TRY(countWrite());
    ++m_changeCount;
    auto it = m_values.find(key);
    if (it != m_values.end()) m_values.erase(it);
    return {};
  }
  std::uint64_t changeCount() const override { return m_changeCount; }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : m_values) out.push_back(k);
    return out;
  }

  // The change after `okWrites` more successful ones fails with io, and so does every later one.
  void failAfter(int okWrites) { m_failAfter = okWrites; }
  void stopFailing() { m_failAfter.reset(); }
  int writes() const { return m_writes; }

 private:
  Status<PreferencesError> countWrite() {
    if (m_failAfter) {
      if (*m_failAfter <= 0) return Err{PreferencesError::io};
      --*m_failAfter;
    }
    ++m_writes;
    return {};
  }

  std::map<std::string, PreferenceValue, std::less<>> m_values;
  mutable std::mutex m_outcomesMutex;
  std::vector<Status<PreferencesError>> m_outcomes;  // of the background writes, in order
  std::optional<int> m_failAfter;
  std::uint64_t m_changeCount = 0;
  int m_writes = 0;
};

}  // namespace qela::platform
