#pragma once
// ApprovalPage: the full-window page on which the user approves, with the registered phone, the
// opening of a protected file, a share grant or the unlock of the vault. It shows the session's
// QR code, match code, countdown and steps, and closes with the result its pusher reads: the
// consume reply (a Json) for the vault, true for a granted share, the migration note or none for
// a file. While the approval is being completed it cannot be closed or left.

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <memory>

#include "qela/app/approval/approval_page_state.h"

class QToolButton;
class QVBoxLayout;

namespace qela::app {

class ApprovalPage final : public QWidget {
 public:
  ApprovalPage(ApprovalEnvironment environment, ApprovalRequest request, QWidget* parent = nullptr);
  ~ApprovalPage() override;

  // Holds back navigation while processing and runs the first start; called once the page
  // lies in its navigator.
  void begin();

  ApprovalPageState& state() { return *m_state; }
  QToolButton* closeButton() const { return m_close; }
  QString title() const { return m_title; }
  // The QR code's side for the current window: 200 units, 180 when it is 600 tall or less.
  int qrSide() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* statusView();
  QWidget* matchCode();

  std::unique_ptr<ApprovalPageState> m_state;
  QString m_title;
  QToolButton* m_close;
  QWidget* m_content;
  QVBoxLayout* m_layout;
  bool m_shownOnce = false;
  int m_renderedQrSide = 0;
};

// 0 for WAITING_QR, STARTING, START_FAILED and UNSUPPORTED; 1 for PENDING_A1; 2 otherwise.
int approvalStepIndex(ApprovalStatus status);

// Pushes the page over `caller`'s navigator, starts it and waits for its result (invalid when
// the page closed without one).
QCoro::Task<QVariant> showApprovalPage(QWidget* caller, ApprovalEnvironment environment,
                                       ApprovalRequest request);

}  // namespace qela::app
