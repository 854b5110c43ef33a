#pragma once
// The audit head kept in the app's preferences under "standalone_audit_head", as the JSON text
// of [seq, hash].

#include "qela/app/crypto/audit_log.h"

namespace qela::platform {
class Preferences;
}

namespace qela::app {

class PreferencesAuditHeadStore final : public AuditHeadStore {
 public:
  explicit PreferencesAuditHeadStore(platform::Preferences& preferences);

  // A head stored as another type than text reads as "", so verification reports it as a
  // mismatch rather than as a missing head.
  std::optional<std::string> loadHead() override;
  // Throws std::runtime_error when the preferences refuse the change.
  void storeHead(const std::string& headJson) override;

 private:
  platform::Preferences& m_preferences;
};

}  // namespace qela::app
