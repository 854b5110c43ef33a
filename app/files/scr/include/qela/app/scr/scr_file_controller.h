#pragma once
// ScrFileController: the state of the device-key file page and its operations: protecting and
// registering a file, opening one after the phone approved, and saving, registering and closing
// the host's edit sessions. Every operation captures its
// scope (the account and the session tick) and drops what it learned once the scope ended; a
// failure becomes the page's error line only while its scope still holds. Lives exactly as long
// as the page; dispose() once when the page closes. Its operations are work of the controller
// (ui::ScreenTask): once the page, and with it the controller, is deleted they end where they
// wait.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qela/app/ceremony/witness_client.h"
#include "qela/app/scr/scr_file_channel.h"
#include "qela/app/scr/scr_replies.h"
#include "qela/app/services/api_client.h"
#include "qela/app/ui/page_timer.h"
#include "qela/app/ui/screen_task.h"
#include "qela/channels/channel_value.h"

class QWidget;

namespace qela::app {

class AppLockSuppression;
namespace ui {
class FilePicker;
}

struct ScrOperationScope {
  QString accountRef;
  int sessionGeneration = 0;
};

// What the page's file and folder dialogs run on.
struct ScrPickers {
  ui::FilePicker& picker;
  AppLockSuppression& suppression;
  QWidget* over = nullptr;
};

class ScrFileController : public QObject {
  Q_OBJECT
 public:
  // `timers` drives the approval poll; none: Qt's own timers.
  ScrFileController(ApiClient& api, ScrFileChannel& channel, WitnessClient& witness,
                    ui::TimerSource* timers = nullptr, QObject* parent = nullptr);
  ~ScrFileController() override;

  // --- Operation scope ------------------------------------------------------------------
  bool scrReady() const;
  ScrOperationScope beginScrOperation() const;
  bool scopeStillValid(const ScrOperationScope& scope) const;
  void requireSameScope(const ScrOperationScope& scope) const;
  void reportScrError(std::exception_ptr error, const ScrOperationScope& scope,
                      const QString& defaultText);
  // Stops everything; a closed page cancels the host's pending open request. Once only.
  void dispose();

  // --- Protect and register ----------------------------------------------------------------
  ui::ScreenTask<> scrProtectFlow(ScrPickers pickers);
  ui::ScreenTask<> scrProtectAndRegister(QString sourcePath, QString outputPath);
  ui::ScreenTask<> retryScrRegistration();
  ui::ScreenTask<> scrRecheckFlow(ScrPickers pickers);
  ui::ScreenTask<> recheckScrRegistration(QString protectedPath);
  // The service's reply once it echoed `target` unchanged.
  QCoro::Task<OrderedJson> postSecurityFile(
      channels::ChannelMap header, channels::ChannelMap manifest, channels::ChannelMap target,
      std::optional<QString> sessionId = std::nullopt,
      std::optional<QString> expectedPreviousHash = std::nullopt);

  // --- Opening after approval -------------------------------------------------------------
  ui::ScreenTask<> scrOpenFlow(ScrPickers pickers);
  ui::ScreenTask<> startScrApproval(QString protectedPath, std::optional<QString> resumeEditId);
  ui::ScreenTask<> pollScrApproval();
  ui::ScreenTask<> cancelScrApprovalAction();
  bool approvalActive() const { return m_activeRequestId.has_value() && m_approvalQr.has_value(); }

  // --- Edit sessions ----------------------------------------------------------------------
  // Reads the host's edit sessions into edits(); a list with a bad entry keeps the old one. Does
  // not look at busy, so it also ends other operations.
  ui::ScreenTask<> reloadScrEdits();
  // Seals the opened copy into the next revision, keeps the host's reply as keptSave and
  // registers it; with a save of this edit already kept, registers that one again.
  ui::ScreenTask<> saveScrEdit(QString editId);
  ui::ScreenTask<> retryScrSaveRegistration();
  // Registers the save the host kept from an earlier run.
  ui::ScreenTask<> registerKeptScrSave(QString editId);
  // Approves again the revision that the kept save replaced (the kept backup goes up as the
  // request's file) and then registers the kept save under that approval.
  ui::ScreenTask<> reapproveScrSaveTarget(QString editId);
  // Closes the edit session; a copy with unsaved changes stays open.
  ui::ScreenTask<> closeScrEdit(QString editId);

  // The QR text of a request; "QR 승인 요청 형식이 다릅니다." for a value out of form.
  static QString scrApprovalUri(const QString& requestId, const QString& requestHash,
                                const QString& qrToken);

  // --- What the page shows ------------------------------------------------------------------
  bool busy() const { return m_busy; }
  bool polling() const { return m_polling; }
  bool disposed() const { return m_disposed; }
  const std::optional<QString>& errorText() const { return m_errorText; }
  const std::optional<QString>& infoText() const { return m_infoText; }
  const std::optional<QString>& approvalQr() const { return m_approvalQr; }
  const std::optional<channels::ChannelMap>& openedEdit() const { return m_openedEdit; }
  const std::optional<channels::ChannelMap>& pendingRegistration() const {
    return m_pendingRegistration;
  }
  const std::optional<channels::ChannelMap>& keptSave() const { return m_keptSave; }
  const std::vector<channels::ChannelMap>& edits() const { return m_edits; }
  int operationGeneration() const { return m_operationGeneration; }
  bool pollTimerRunning() const { return m_pollTimer != nullptr && m_pollTimer->isActive(); }
  static constexpr std::chrono::milliseconds kPollInterval{1000};

 Q_SIGNALS:
  void changed();

 private:
  using BeginCall = std::function<QCoro::Task<channels::ChannelMap>()>;
  // The steps of an operation run as work of the controller: they end where they wait once it
  // is gone.
  using Steps = std::function<ui::ScreenTask<>(ScrFileController&, ScrOperationScope)>;

  void onScopeChanged();
  void notify() { Q_EMIT changed(); }
  void stopPollTimer();
  std::int64_t nowMs() const { return m_api.clock().nowUnixMs(); }
  // Runs an operation in the frame every busy operation shares.
  ui::ScreenTask<> runOperation(std::function<bool()> precondition, Steps steps,
                                QString defaultText);
  ui::ScreenTask<> registerScrFile(channels::ChannelMap reply, ScrOperationScope scope);
  // Registers keptSave with the service under its request and confirms it at the host.
  ui::ScreenTask<> registerScrSave(ScrOperationScope scope);
  ui::ScreenTask<> beginScrApproval(BeginCall beginCall);
  ui::ScreenTask<> withdrawStartedRequest(ScrOperationScope scope, int generation);
  QCoro::Task<OrderedJson> postSecurityAction(channels::ChannelBytes signedAction,
                                              std::string requestHash, std::string requestId);
  QCoro::Task<> uploadEncryptedFile(QString requestId, channels::ChannelBytes bytes,
                                    std::int64_t expiresMs);
  QCoro::Task<OrderedJson> getSecurityAction(std::string requestId, std::string requestHash);
  ui::ScreenTask<> completeScrApproval(OrderedJson reply, ScrOperationScope scope, int generation,
                                    std::string requestId, std::string requestHash);
  QCoro::Task<OrderedJson> consumeSecurityAction(std::string requestId, std::string requestHash,
                                                 std::string approvalNonce);
  void checkScrRequestAlive(const ScrOperationScope& scope, int generation,
                            const std::string& requestId) const;
  ui::ScreenTask<> cancelScrRequest(ScrOperationScope scope, int generation,
                                 std::optional<std::string> requestId);
  QCoro::Task<> cancelSecurityAction(std::string requestId);
  // True while the flow's captured account and tick still hold with a valid access.
  bool flowStillCurrent(const ScrOperationScope& captured) const;

  ApiClient& m_api;
  ScrFileChannel& m_channel;
  WitnessClient& m_witness;

  std::unique_ptr<ui::TimerSource> m_ownTimers;
  ui::TimerSource& m_timers;
  // Made once and only stopped: a tick may stop the timer that runs it.
  std::unique_ptr<ui::RepeatingTimer> m_pollTimer;
  std::optional<ScrOperationScope> m_requestScope;
  std::optional<ScrOperationScope> m_lastScope;
  int m_operationGeneration = 0;
  bool m_polling = false;
  bool m_disposed = false;
  bool m_busy = false;
  std::optional<QString> m_errorText;
  std::optional<QString> m_infoText;
  std::optional<QString> m_approvalQr;
  std::optional<std::string> m_activeRequestId;
  std::optional<std::string> m_activeRequestHash;
  std::optional<std::int64_t> m_activeExpiresMs;
  std::optional<channels::ChannelMap> m_beginReply;
  std::optional<channels::ChannelMap> m_openedEdit;
  std::optional<channels::ChannelMap> m_pendingRegistration;
  std::optional<channels::ChannelMap> m_keptSave;
  std::vector<channels::ChannelMap> m_edits;
  QMetaObject::Connection m_tickConnection;
};

// The page's dialogs, run with the app lock suppressed. Folder mode: "보호파일을 저장할 폴더
// 선택" from `initialFolder`, giving the folder, "/" and `suggestedName`. File mode: "파일 선택",
// giving the chosen local file. None when cancelled or not a local file.
QCoro::Task<std::optional<QString>> pickScrPath(ScrPickers pickers, bool folderMode,
                                                QString suggestedName, QString initialFolder);

}  // namespace qela::app
