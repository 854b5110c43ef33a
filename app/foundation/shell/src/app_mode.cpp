/*
 * Turns app modes into their stored, diagnostic and display texts, and keeps the current mode in
 * step with the preferences. loadAppMode() fills the mode silently at start-up; setAppMode()
 * writes it and then notifies.
 */
#include "qela/app/shell/app_mode.h"

namespace qela::app {

QString appModeName(AppMode mode) {
  switch (mode) {
    case AppMode::server:
      return QStringLiteral("server");
    case AppMode::standalone:
      return QStringLiteral("standalone");
  }
  return {};
}

QString appModeText(AppMode mode) { return QStringLiteral("AppMode.") + appModeName(mode); }

QString appModeLabel(AppMode mode) {
  switch (mode) {
    case AppMode::server:
      return QStringLiteral("서버형");
    case AppMode::standalone:
      return QStringLiteral("단독형");
  }
  return {};
}

// Compares with appModeName() itself, so writing and reading cannot drift apart. The match is
// exact: "server" is found, "Server" yields none.
std::optional<AppMode> appModeFromName(const QString& name) {
  for (AppMode mode : {AppMode::server, AppMode::standalone}) {
    if (name == appModeName(mode)) return mode;
  }
  return std::nullopt;
}

AppModeStore::AppModeStore(platform::Preferences& prefs, QObject* parent)
    : QObject(parent), m_prefs(prefs) {}

void AppModeStore::loadAppMode(bool tokenRestored) {
  std::optional<AppMode> stored;
  if (auto name = m_prefs.getString(kAppModePreference)) {
    stored = appModeFromName(QString::fromStdString(*name));
  }
  if (stored) {
    m_mode = stored;
  } else if (tokenRestored) {
    m_mode = AppMode::server;
  } else {
    m_mode.reset();
  }
}

// A failed write returns from here with the old mode kept and no signal. Setting the mode that is
// already current still writes and emits.
Status<platform::PreferencesError> AppModeStore::setAppMode(AppMode mode) {
  QELA_TRY(m_prefs.set(kAppModePreference, appModeName(mode).toStdString()));
  m_mode = mode;
  Q_EMIT modeChanged();
  return {};
}

}  // namespace qela::app
