#pragma once
// The service calls of the account screens: e-mail codes, password reset, account deletion and
// referrals. Each goes through ApiClient::request and fails with its ApiErrors; a reply of the
// wrong form fails with the call's own INVALID_RESPONSE text.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

#include "qela/app/services/api_client.h"

namespace qela::app {

struct EmailCodeSent {
  std::optional<QString> email;
  bool alreadyVerified = false;
  qint64 resendAfter = 60;  // seconds
};

// The preference that holds when a code for this purpose and user was last sent (Unix ms).
std::string codeSentKey(ApiClient& api, const QString& purpose);

QCoro::Task<EmailCodeSent> sendEmailCode(ApiClient& api, QString purpose);
QCoro::Task<> verifyEmailCode(ApiClient& api, QString code);

// Seconds until another code may be asked for.
QCoro::Task<qint64> requestPasswordReset(ApiClient& api, QString email);
QCoro::Task<> confirmPasswordReset(ApiClient& api, QString email, QString code, QString password);

// Deletes the account at the service, then this account's pending commits and the session.
QCoro::Task<> deleteAccount(ApiClient& api, QString password);

// The referral code of a partner link opened before sign-up, upper-cased; none for any failure.
QCoro::Task<std::optional<QString>> fetchPendingReferral(ApiClient& api);
// The partner summary; a reply that is not an object fails with a plain std::runtime_error.
QCoro::Task<Json> fetchReferral(ApiClient& api);

}  // namespace qela::app
