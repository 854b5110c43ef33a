#pragma once
// The app mode (server or standalone) and its store: the only state of the app that outlives a
// sign-out besides the preferences of other modules. The store is one object made at start-up;
// the root view and the mode gate follow its changes.

#include <QObject>
#include <QString>
#include <optional>

#include "qela/preferences/preferences.h"
#include "qela/result.h"

namespace qela::app {

enum class AppMode { server, standalone };

// The stored form: "server" or "standalone".
QString appModeName(AppMode mode);
// "AppMode.server", "AppMode.standalone".
QString appModeText(AppMode mode);
// "서버형", "단독형".
QString appModeLabel(AppMode mode);
std::optional<AppMode> appModeFromName(const QString& name);

inline constexpr const char* kAppModePreference = "app_mode";

class AppModeStore final : public QObject {
  Q_OBJECT

 public:
  explicit AppModeStore(platform::Preferences& prefs, QObject* parent = nullptr);

  std::optional<AppMode> mode() const { return m_mode; }

  // The stored mode; without one (or with an unknown name) server when a session was restored,
  // else none so that the user chooses. Does not notify.
  void loadAppMode(bool tokenRestored);
  // Stores the mode first; only a stored mode becomes current and is announced.
  Status<platform::PreferencesError> setAppMode(AppMode mode);

 Q_SIGNALS:
  void modeChanged();

 private:
  platform::Preferences& m_prefs;
  std::optional<AppMode> m_mode;
};

}  // namespace qela::app
