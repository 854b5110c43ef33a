#pragma once
// WorkUnlockScreen ("작업 잠금 풀기"): unlocks the service's work lock by a phone approval (a QR
// code the registered phone scans) or by the QR code the service mails, handed back as an image
// file. It closes itself with true once the service reports the lock open; leaving it any other
// way gives no result. Times come from the ApiClient's clock, ticks from the injected timers.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "qela/app/services/api_client.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"
#include "qela/app/worklock/work_lock.h"

class QVBoxLayout;

namespace qela::app {

class WorkUnlockScreen final : public ui::AppBarPage {
 public:
  WorkUnlockScreen(ApiClient& api, ui::TimerSource& timers, ui::FilePicker& files,
                   QWidget* parent = nullptr);
  ~WorkUnlockScreen() override;

  // Runs the start of the screen: the status query, then the phone request where it applies.
  void begin();

  const std::optional<WorkLockPolicy>& policy() const { return m_policy; }
  const QString& errorText() const { return m_errorText; }
  bool phonePathActive() const;
  int phoneCountdown() const;
  int mailCountdown() const;
  const QString& qrPayload() const { return m_qrPayload; }
  // An action or a phone poll is waiting for the service.
  bool isWaiting() const { return m_busy || m_polling; }

  // The user's actions, as the buttons run them.
  void startPhoneRequest();
  void requestMail();
  void chooseImage();
  void useMail();
  void usePhone();

 private:
  using Action = std::function<ui::ScreenTask<>(WorkUnlockScreen&)>;
  ui::ScreenTask<> startScreen();
  ui::ScreenTask<> runBusy(Action action);
  ui::ScreenTask<> poll();
  ui::ScreenTask<> verifyImage();
  void tick();
  void setError(const std::exception_ptr& error);
  void announceUnlock(const WorkLockPolicy& policy);
  void render();
  Json deviceBody() const;
  qint64 nowMs() const { return m_api.clock().nowUnixMs(); }

  ApiClient& m_api;
  ui::FilePicker& m_files;
  std::unique_ptr<ui::RepeatingTimer> m_timer;
  QWidget* m_content;
  QVBoxLayout* m_layout;

  std::optional<WorkLockPolicy> m_policy;
  QString m_errorText;
  bool m_mailSent = false;
  // The address the service named, none when it named none.
  std::optional<QString> m_mailSentTo;
  QString m_qrPayload;
  QString m_requestId;
  qint64 m_phoneExpiresAtMs = 0;
  std::optional<qint64> m_resendAllowedAtMs;
  bool m_busy = false;
  bool m_polling = false;
  bool m_useMailInstead = false;
};

// Pushes the unlock screen over `caller`'s navigator and answers whether it unlocked.
QCoro::Task<bool> showWorkUnlockScreen(QWidget* caller, ApiClient& api, ui::TimerSource& timers,
                                       ui::FilePicker& files);

}  // namespace qela::app
