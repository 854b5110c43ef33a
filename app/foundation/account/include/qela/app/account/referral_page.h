#pragma once
// The partner's referral page: its code, its personal address and the figures of its referrals,
// loaded once when the page opens and again on retry; nothing is cached between loads.

#include <QString>
#include <nlohmann/json.hpp>

#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/screen_task.h"

class QPushButton;
class QVBoxLayout;

namespace qela::app {

struct AppContext;

// An amount in won: cut toward zero, digits grouped by three, "-" before a negative one.
QString formatWon(const nlohmann::json& value);
// A count as the reply gives it, 0 when null, with "명".
QString formatCount(const nlohmann::json& value);

class ReferralPage final : public ui::AppBarPage {
 public:
  enum class State { running, failed, notPartner, partner };

  explicit ReferralPage(AppContext& context, QWidget* parent = nullptr);

  ui::ScreenTask<> load();
  State state() const { return m_state; }
  QString failureText() const { return m_failure; }
  QPushButton* retryButton() const { return m_retry; }
  QPushButton* copyCodeButton() const { return m_copyCode; }
  QPushButton* copyLinkButton() const { return m_copyLink; }
  // The value shown beside a figure's label, or empty.
  QString figure(const QString& label) const;

 private:
  void present(QWidget* body);
  QWidget* buildPartner(const nlohmann::json& reply);
  void copyWithNotice(const QString& text, const QString& label);

  AppContext& m_context;
  State m_state = State::running;
  QString m_failure;
  QVBoxLayout* m_column = nullptr;
  QWidget* m_body = nullptr;
  QPushButton* m_retry = nullptr;
  QPushButton* m_copyCode = nullptr;
  QPushButton* m_copyLink = nullptr;
  int m_load = 0;
};

}  // namespace qela::app
