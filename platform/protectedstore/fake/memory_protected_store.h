#pragma once
// In-memory protected store for tests, with an injected failure after a number of changes and
// an injected read failure, so callers' handling of a store that fails midway can be checked.

#include <map>
#include <optional>

#include "qela/protectedstore/protected_store.h"

namespace qela::platform {

class MemoryProtectedStore final : public ProtectedStore {
 public:
  Result<std::optional<std::string>, ProtectedStoreError> read(std::string_view key) override {
    if (m_failReads) return Err{ProtectedStoreError::io};
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status<ProtectedStoreError> write(std::string_view key, std::string_view value) override {
    QELA_TRY(countWrite());
    m_values.insert_or_assign(std::string(key), std::string(value));
    return {};
  }
  Status<ProtectedStoreError> remove(std::string_view key) override {
    QELA_TRY(countWrite());
    auto it = m_values.find(key);
    if (it != m_values.end()) m_values.erase(it);
    return {};
  }

  // The change after `okWrites` more successful ones fails with io, and so does every later one.
  void failAfter(int okWrites) { m_failAfter = okWrites; }
  void stopFailing() {
    m_failAfter.reset();
    m_failReads = false;
  }
  void failReads() { m_failReads = true; }
  const std::map<std::string, std::string, std::less<>>& values() const { return m_values; }

 private:
  Status<ProtectedStoreError> countWrite() {
    if (m_failAfter) {
      if (*m_failAfter <= 0) return Err{ProtectedStoreError::io};
      --*m_failAfter;
    }
    return {};
  }

  std::map<std::string, std::string, std::less<>> m_values;
  std::optional<int> m_failAfter;
  bool m_failReads = false;
};

}  // namespace qela::platform
