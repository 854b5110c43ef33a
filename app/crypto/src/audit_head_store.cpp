/*
 * Keeps the audit log's head as one preferences string, which AuditLog replaces after each flushed
 * append and compares with the last record when it verifies the chain.
 */
#include "qela/app/crypto/audit_head_store.h"

#include <stdexcept>

#include "qela/preferences/preferences.h"

namespace qela::app {

PreferencesAuditHeadStore::PreferencesAuditHeadStore(platform::Preferences& preferences)
    : m_preferences(preferences) {}

std::optional<std::string> PreferencesAuditHeadStore::loadHead() {
  if (!m_preferences.contains(kAuditHeadKey)) return std::nullopt;
  // A present key without a readable string gives "", which verification counts as a mismatch;
  // nullopt would skip the comparison.
  return m_preferences.getString(kAuditHeadKey).value_or("");
}

void PreferencesAuditHeadStore::storeHead(const std::string& headJson) {
  if (!m_preferences.set(kAuditHeadKey, headJson).ok()) {
    throw std::runtime_error("audit head not stored");
  }
}

}  // namespace qela::app
