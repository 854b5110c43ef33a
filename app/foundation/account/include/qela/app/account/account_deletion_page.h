#pragma once
// Deletes the signed-in account at the service for good. It refuses while protected files are
// open or edited copies wait for recovery on this PC, and asks for the login password, a ticked
// consent and a last confirmation first. While the deletion runs the page cannot be left.

#include <QString>

#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace qela::app {

struct AppContext;

namespace ui {
class ErrorBanner;
}

class AccountDeletionPage final : public ui::AppBarPage {
 public:
  explicit AccountDeletionPage(AppContext& context, QWidget* parent = nullptr);

  ui::ScreenTask<> submit();

  bool isBusy() const { return m_busy; }
  QString errorText() const { return m_error; }
  QLineEdit* passwordField() const { return m_password; }
  QCheckBox* consentBox() const { return m_consent; }
  QPushButton* deleteButton() const { return m_delete; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void applyBusy();
  void setError(const QString& text);

  AppContext& m_context;
  bool m_busy = false;
  bool m_guardSet = false;
  QString m_error;
  ui::ErrorBanner* m_banner = nullptr;
  QLineEdit* m_password = nullptr;
  QCheckBox* m_consent = nullptr;
  QPushButton* m_delete = nullptr;
};

}  // namespace qela::app
