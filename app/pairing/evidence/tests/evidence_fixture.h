#pragma once
// A signed-in account's pins in memory preferences, a kit phone, and the session it approves;
// ask() and expectation() describe the same request, so untouched evidence passes.

#include <gtest/gtest.h>

#include <string>

#include "memory_preferences.h"
#include "qela/app/evidence/approval_evidence.h"
#include "qela/app/evidence/phone_key_pins.h"
#include "qela/evidence/approval_phone.h"

namespace qela::app {

inline const std::string kFileHash(64, 'a');
inline const QString kBaseUrl = QStringLiteral("https://service.test");

struct ApprovalCase {
  std::string actionType = std::string(kFileDecrypt);
  std::string fileId = "file-01";
  std::optional<ShareRequest> share;
  std::string relyingNonce = "Nonce_0123456789abcdefghijklmnopqrstuvwxyzAB";
  std::string sessionId = "sess-1";
  std::string userId = "user-7";

  evidence::ApprovalAsk ask() const {
    evidence::ApprovalAsk a{sessionId, relyingNonce, userId, fileId, actionType, kFileHash, {}};
    if (share) a.share = share->toJson();
    return a;
  }
  ApprovalExpectation expectation() const {
    return ApprovalExpectation{actionType,   share,     fileId, {kFileHash},
                               relyingNonce, sessionId, userId};
  }
};

inline ShareRequest aShare() { return ShareRequest{"kim@example.com", 24.0, std::nullopt}; }

// The ApprovalError a call throws, or a failure.
template <typename F>
std::optional<ApprovalError> approvalErrorOf(F&& call) {
  try {
    call();
  } catch (const ApprovalError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected an ApprovalError, got " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected an ApprovalError, the call passed";
  return std::nullopt;
}

inline void pinPhone(PhoneKeyPins& pins, const evidence::ApprovalPhone& phone) {
  pins.pinPhoneKeys(phone.deviceId(), phone.publicKeyText(), phone.pqPublicKeyText());
}

}  // namespace qela::app
