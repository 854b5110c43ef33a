#pragma once
// WorkLockSettingsScreen ("작업 잠금(QR)"): shows the service's work lock, sets the length of the
// unlocked window and the unlock method, locks at once and opens the unlock screen. Every change
// is the service's; the screen only shows the policy it answered last.

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>
#include <optional>

#include "qela/app/services/api_client.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/worklock/work_lock.h"

class QVBoxLayout;

namespace qela::app {

class WorkLockSettingsScreen final : public ui::AppBarPage {
 public:
  // `showUnlock` opens the unlock screen over this one ("지금 풀기").
  WorkLockSettingsScreen(ApiClient& api, ShowWorkUnlock showUnlock, QWidget* parent = nullptr);

  // Fetches the policy, as at the start and on "다시 확인".
  void reload();

  const std::optional<WorkLockPolicy>& policy() const { return m_policy; }
  const QString& errorText() const { return m_errorText; }
  bool isBusy() const { return m_busy; }

  // The user's choices, as the controls run them.
  void chooseMinutes(int minutes);
  void chooseMethod(const QString& method);
  void lockNow();
  void unlockNow();

 private:
  using Action = std::function<ui::ScreenTask<Json>(WorkLockSettingsScreen&)>;
  ui::ScreenTask<> runBusy(Action action);
  ui::ScreenTask<Json> send(QString path, Json body);
  ui::ScreenTask<> openUnlock();
  void save(int minutes, const QString& method);
  QString stateLine() const;
  void render();

  ApiClient& m_api;
  ShowWorkUnlock m_showUnlock;
  QVBoxLayout* m_layout;

  std::optional<WorkLockPolicy> m_policy;
  QString m_errorText;
  bool m_busy = false;
};

}  // namespace qela::app
