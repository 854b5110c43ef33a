#pragma once
// The account and settings page of server mode, and the page of the service's privacy notice.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"

class QPushButton;
class QVBoxLayout;

namespace qela::app {

class ApiClient;
struct AppContext;

namespace ui {
class StatusRow;
}

// The "계정" action of the sign-in page frame: pushes the settings page over `screen`; empty
// while no access token is held, so the frame shows no button.
std::function<void()> openSettingsAction(AppContext& context, QWidget* screen);

// "QELA " + version + " (" + build number + ")".
std::optional<QString> appVersionLabel();

class SettingsPage final : public ui::AppBarPage {
 public:
  explicit SettingsPage(AppContext& context, QWidget* parent = nullptr);

  bool hasReferralRow() const { return m_referralRow != nullptr; }
  ui::StatusRow* row(const QString& title) const;
  QString accountName() const { return m_accountName; }

 private:
  ui::ScreenTask<> loadReferral();
  ui::ScreenTask<> signOut();
  ui::ScreenTask<> openAccountDeletion();
  void openUrl(const QUrl& url);
  void pushPage(QWidget* page);

  AppContext& m_context;
  QString m_accountName;
  QVBoxLayout* m_accountGroup = nullptr;
  QWidget* m_accountCard = nullptr;
  ui::StatusRow* m_referralRow = nullptr;
  QWidget* m_list = nullptr;
  std::function<void()> m_rebuildAccountCard;
};

// Fetches "/v1/legal/privacy"; the reply's `text` must be text.
QCoro::Task<QString> fetchPrivacyText(ApiClient& api);

class PrivacyPage final : public ui::AppBarPage {
 public:
  enum class State { pending, failed, received };

  explicit PrivacyPage(AppContext& context, QWidget* parent = nullptr);
  State state() const { return m_state; }
  QPushButton* retryButton() const { return m_retry; }
  QPushButton* copyButton() const { return m_copy; }
  QString noticeText() const { return m_text; }

 private:
  ui::ScreenTask<> load();
  void present(State state);

  AppContext& m_context;
  State m_state = State::pending;
  QString m_text;
  QWidget* m_body = nullptr;
  QPushButton* m_retry = nullptr;
  QPushButton* m_copy = nullptr;
};

}  // namespace qela::app
