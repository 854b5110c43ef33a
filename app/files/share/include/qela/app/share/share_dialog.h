#pragma once
// ShareDialog ("공유 · " + the file's name): the owner grants one recipient access to a protected
// file with a share code after a phone approval, sees the file's grants and revokes them. The
// dialog closes with true when the user asks to export the file after a grant, with nothing
// otherwise. Every step after a wait applies its result only while the dialog is still shown;
// one grant or revocation runs at a time.
//
// completeShareGrant is the approval page's share branch: once the approval is consumed it opens
// the owner's file key with the protection key, wraps it with the share code and posts it.

#include <qcoro/qcorotask.h>

#include <QFrame>
#include <QString>
#include <memory>
#include <optional>

#include "qela/app/approval/approval_page_state.h"
#include "qela/app/services/api_client.h"
#include "qela/app/ui/screen_task.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qela::app {

class ClipboardGuard;
class ClipboardWipes;
class PassphraseKdf;
class ProtectionKeys;

namespace ui {
class ErrorBanner;
class Navigator;
class SegmentedChoice;
}  // namespace ui

// What the dialog is handed by whoever shows it.
struct ShareEnvironment {
  // The approval page's services; its branches must hold the share branch.
  ApprovalEnvironment approval;
  // The process's pending clipboard wipes, which the dialog's guard schedules into.
  ClipboardWipes& clipboardWipes;
};

// What the share branch needs once the approval is consumed.
struct ShareGrantServices {
  ApiClient& api;
  ProtectionKeys& protectionKeys;
  PassphraseKdf& kdf;
};

// The share branch for ApprovalBranches::shareGrant.
ApprovalBranch shareGrantBranch(ShareGrantServices services);
QCoro::Task<> completeShareGrant(ShareGrantServices services, ApprovalPageState& page,
                                 ApprovalHandOver handOver);

// The second line of a grant in the history: status, expiry, openings used (of the limit) and
// the last opening.
QString shareGrantSubtitle(const Json& grant);

class ShareDialog final : public QFrame {
 public:
  ShareDialog(ShareEnvironment environment, Json record, QWidget* parent = nullptr);
  ~ShareDialog() override;

  // --- Actions ---------------------------------------------------------------------------------
  ui::ScreenTask<> createShare();
  ui::ScreenTask<> revokeShareFlow(Json grant);
  // "코드 만들기": a new code, readable in the input.
  void fillGeneratedCode();
  ui::ScreenTask<> copyLastCode();
  void reloadGrants();
  void setShowHistory(bool showHistory);

  // --- What it shows, for its callers and tests ------------------------------------------------
  QLineEdit* emailInput() const { return m_email; }
  QLineEdit* codeInput() const { return m_code; }
  QComboBox* validityChoice() const { return m_validity; }
  QComboBox* limitChoice() const { return m_limit; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  const std::optional<QString>& resultText() const { return m_resultText; }
  bool isBusy() const { return m_busy; }
  bool isGranted() const { return m_granted; }
  bool showsHistory() const { return m_showHistory; }
  bool codeHidden() const { return m_codeHidden; }
  bool hasLastCode() const { return m_lastCode.has_value(); }
  // The grants result: none while the request runs.
  const std::optional<Json>& grants() const { return m_grants; }
  bool grantsFailed() const { return m_grantsFailed; }
  QString title() const { return m_title; }

  // Shows the dialog over `navigator` and waits: true for "보호된 파일(.qela) 내보내기".
  using QFrame::show;
  static QCoro::Task<bool> show(ui::Navigator& navigator, ShareEnvironment environment,
                                Json record);

 private:
  void render();
  void renderHistory(QVBoxLayout* layout);
  void setBusy(bool busy);
  ui::ScreenTask<> loadGrants(std::uint64_t request);

  ShareEnvironment m_env;
  Json m_record;
  QString m_title;
  std::unique_ptr<ClipboardGuard> m_guard;

  ui::ErrorBanner* m_banner = nullptr;
  QLabel* m_result = nullptr;
  QToolButton* m_copy = nullptr;
  QLabel* m_intro = nullptr;
  ui::SegmentedChoice* m_segments = nullptr;
  QPushButton* m_newSegment = nullptr;
  QPushButton* m_historySegment = nullptr;
  QWidget* m_newView = nullptr;
  QWidget* m_historyView = nullptr;
  QLineEdit* m_email = nullptr;
  QLineEdit* m_code = nullptr;
  QToolButton* m_generate = nullptr;
  QComboBox* m_validity = nullptr;
  QComboBox* m_limit = nullptr;
  QPushButton* m_closeButton = nullptr;
  QPushButton* m_exportButton = nullptr;
  QPushButton* m_approveButton = nullptr;

  std::optional<QString> m_errorText;
  std::optional<QString> m_resultText;
  std::optional<QString> m_lastCode;
  std::optional<Json> m_grants;
  bool m_grantsFailed = false;
  std::uint64_t m_grantsRequest = 0;
  bool m_busy = false;
  bool m_granted = false;
  bool m_showHistory = false;
  bool m_codeHidden = true;
};

}  // namespace qela::app
