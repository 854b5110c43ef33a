#pragma once
// The completion's verification step: the evidence checks, and for a phone not yet pinned the
// comparison of its device confirmation code by the user, the pinning, and a new approval.

#include <qcoro/qcorotask.h>

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "qela/app/evidence/approval_evidence.h"

namespace qela::app {

class ApiClient;

namespace ui {
class Navigator;
}

// What the verification needs of the approval page; the page implements it. The object must
// outlive every verification it is handed to (the verification asks it again after each of its
// waits); once the page is gone it answers isMounted() false.
class ApprovalContext {
 public:
  virtual ~ApprovalContext() = default;

  virtual QString sessionId() const = 0;
  virtual QString relyingNonce() const = 0;
  // The stored user id kept when the completion began; empty when none.
  virtual QString userId() const = 0;
  virtual QString fileId() const = 0;
  virtual QString actionType() const = 0;
  virtual QString approvedSha256() const = 0;
  virtual std::optional<ShareRequest> shareRequest() const = 0;

  // Still shown (mounted and not closing).
  virtual bool isMounted() const = 0;
  // Bumped by every start, close and dispose.
  virtual std::uint64_t pageGeneration() const = 0;
  // The navigator that shows the device-code dialog over the page.
  virtual ui::Navigator& dialogParent() = 0;

  // Cancels the current session at the service and waits; a failure is thrown.
  virtual QCoro::Task<> cancelSession() = 0;
  // The page shows VERIFYING_PHONE, its session and deadline cleared.
  virtual void showVerifyingPhone() = 0;
  // A new start with a new session and relying nonce; waited for.
  virtual QCoro::Task<> restartApproval() = 0;
};

// The device confirmation code when the evidence verified and the phone was pinned already;
// none when a new phone was confirmed and a new session started, or the page changed meanwhile.
// Refusals throw ApprovalError (the user's "다릅니다" too: DEVICE_BINDING_MISMATCH); other
// errors pass through.
QCoro::Task<std::optional<QString>> verifyEvidenceOrPin(ApprovalContext& page, ApiClient& api,
                                                        Json evidence);

}  // namespace qela::app
