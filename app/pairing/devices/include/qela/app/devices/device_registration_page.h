#pragma once
// The start screen of a signed-in PC that is not an ACTIVE device of the account: it registers
// the PC (or asks about a pending registration), shows whether a phone must approve it, was
// rejected or revoked it, and polls every 3 seconds until the service decides.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "qela/app/devices/device_identity.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace qela::app {

struct AppContext;

namespace ui {
class ErrorBanner;
}

// The panel of the three steps on the phone, headed by the PC's name as the phone will show it.
class RegistrationSteps final : public QWidget {
 public:
  explicit RegistrationSteps(QWidget* parent = nullptr);
  // None while the name is still being read.
  void setComputerName(const std::optional<QString>& name);
  QString nameLine() const;
  // Empty when hidden.
  QString phoneNameLine() const;

 private:
  QLabel* m_name;
  QLabel* m_phoneName;
};

class DeviceRegistrationPage final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};

  DeviceRegistrationPage(AppContext& context, DeviceIdentity& identity, ui::TimerSource& timers,
                         QWidget* parent = nullptr);
  ~DeviceRegistrationPage() override;

  bool isChecking() const { return m_checking; }
  bool isBlocked() const { return m_blocked; }
  bool isRevoked() const { return m_revoked; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  bool isPolling() const { return m_pollTimer && m_pollTimer->isActive(); }
  bool isPollInFlight() const { return m_pollInFlight; }

  ui::ScreenTask<> checkDeviceRegistration();
  ui::ScreenTask<> pollRegistrationStatus();
  void retry();
  ui::ScreenTask<> signOutFromRegistration();

 private:
  void startStatusPolling();
  void stopStatusPolling();
  void refresh();
  ui::ScreenTask<> loadComputerName();

  AppContext& m_context;
  DeviceIdentity& m_identity;
  ui::TimerSource& m_timers;
  std::unique_ptr<ui::RepeatingTimer> m_pollTimer;

  bool m_checking = true;
  bool m_blocked = false;
  bool m_revoked = false;
  std::optional<QString> m_errorText;
  bool m_pollInFlight = false;
  bool m_signingOut = false;

  QStackedLayout* m_stack;
  ui::ErrorBanner* m_banner;
  QWidget* m_pendingIcon;
  QWidget* m_blockedIcon;
  QLabel* m_title;
  QLabel* m_message;
  RegistrationSteps* m_steps;
  QWidget* m_waitRow;
  QPushButton* m_retry;
  QPushButton* m_signOut;
};

}  // namespace qela::app
