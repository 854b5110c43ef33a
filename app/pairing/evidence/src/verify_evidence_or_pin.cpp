/*
 * Checks the phone's evidence against what the page asked for and returns the confirmation code
 * when it passes. If the phone or its new key is not yet pinned, it cancels the session, has the
 * user compare codes, pins the keys on a match and restarts the approval, returning no code. Other
 * refusals leave as exceptions.
 */
#include "qela/app/evidence/verify_evidence_or_pin.h"

#include "qela/app/evidence/device_code_dialog.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/app/services/api_client.h"

namespace qela::app {
namespace {

const char* const kCodesDiffer = "휴대폰에 표시된 기기 확인 코드와 달라 열지 않았습니다.";

// A member of another type reads the same as a missing one, so later code needs no type checks.
std::optional<std::string> optionalString(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

QCoro::Task<std::optional<QString>> verifyEvidenceOrPin(ApprovalContext& page, ApiClient& api,
                                                        Json evidence) {
  PhoneKeyPins pins = PhoneKeyPins::forAccount(api);
  ApprovalExpectation expected;
  expected.actionType = page.actionType().toStdString();
  expected.share = page.shareRequest();
  expected.fileId = page.fileId().toStdString();
  expected.acceptableHashes = {page.approvedSha256().toStdString()};
  expected.relyingNonce = page.relyingNonce().toStdString();
  expected.sessionId = page.sessionId().toStdString();
  expected.userId = page.userId().toStdString();

  // A coroutine cannot co_await inside a catch handler, so the error is copied out and handled
  // after the try block.
  std::optional<ApprovalError> pinRequired;
  try {
    const std::string code =
        verifyApprovalEvidence(expected, evidence.is_object() ? &evidence : nullptr, pins);
    co_return QString::fromStdString(code);
  } catch (const ApprovalError& error) {
    if (error.code() != "PIN_REQUIRED") throw;
    pinRequired = error;
  }

  const Json& shown = *pinRequired->evidence();
  const std::string deviceId = optionalString(shown, "device_id").value_or(std::string());
  const std::string publicKey = optionalString(shown, "public_key").value_or(std::string());
  const std::optional<std::string> pqKey = optionalString(shown, "pq_public_key");
  if (!page.isMounted()) throw *pinRequired;

  // The approval the phone gave is not used: its session ends before the user compares codes,
  // and a new session follows the pinning, so the dialog needs no time limit.
  const std::uint64_t generation = page.pageGeneration();
  // Taken before the first suspension, to be compared once the user has answered. Cancelling must
  // leave the page generation as it is, or the check after it would end the flow.
  const int tick = api.sessionTick();
  co_await page.cancelSession();
  if (!page.isMounted() || page.pageGeneration() != generation) co_return std::nullopt;

  page.showVerifyingPhone();
  const QString phoneName =
      QString::fromStdString(optionalString(shown, "device_name").value_or(std::string("휴대폰")));
  const QString code = QString::fromStdString(pinRequired->confirmationCode().value_or(""));
  const bool same = co_await DeviceCodeDialog::show(page.dialogParent(), phoneName, code);
  // A "no" pins nothing, and it is reported even if the page has gone in the meantime.
  if (!same) throw ApprovalError("DEVICE_BINDING_MISMATCH", kCodesDiffer);

  // The dialog may stay open for long. If the page, its generation or the session tick has changed
  // by then, the "yes" is dropped, since it belonged to the earlier state.
  if (page.isMounted() && page.pageGeneration() == generation && api.sessionTick() == tick) {
    // A failed write throws here, so the approval restarts only once the keys are stored.
    pins.pinPhoneKeys(deviceId, publicKey, pqKey);
    co_await page.restartApproval();
  }
  co_return std::nullopt;
}

}  // namespace qela::app
