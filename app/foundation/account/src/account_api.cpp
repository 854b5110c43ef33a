/*
 * Sends the account requests through ApiClient::requestJson, checks the shape of the replies and
 * keeps the local preferences in step. Plain helper functions build the request options before the
 * first co_await, and the code and password-reset calls then go on only if okReply() accepts the
 * answer. Preferences are written or removed after the service has answered, so a failed request
 * leaves them as they were. Account deletion trusts a normal return from requestJson, and the
 * pending referral lookup turns failures into an empty result.
 */
#include "qela/app/account/account_api.h"

#include <QLoggingCategory>
#include <stdexcept>

#include "qela/app/files/revision_commits.h"
#include "qela/app/services/service_numbers.h"
#include "qela/app/services/text_form.h"

Q_LOGGING_CATEGORY(lcAccount, "qela.app.account", QtWarningMsg)

namespace qela::app {
namespace {

// Used for the two requests that make the service send an e-mail; the others leave the timeout
// unset.
constexpr std::chrono::seconds kMailTimeout{20};

// An empty timeout is passed on as empty, which leaves the limit to ApiClient.
RequestOptions withBody(Json body, std::optional<std::chrono::milliseconds> timeout = {}) {
  RequestOptions options;
  options.timeout = timeout;
  options.body = std::move(body);
  return options;
}

// The bodies are built outside the coroutines: GCC 12 rejects string literals in an
// initializer list inside a coroutine.
RequestOptions sendCodeOptions(const QString& purpose) {
  return withBody(Json{{"purpose", purpose.toStdString()}}, kMailTimeout);
}

// The purpose is fixed here, so a page opened for another purpose has to bring its own verify
// action. The code is trimmed because a pasted one often carries spaces.
RequestOptions verifyCodeOptions(const QString& code) {
  return withBody(Json{{"purpose", "VERIFY_EMAIL"}, {"code", code.trimmed().toStdString()}});
}

RequestOptions resetRequestOptions(const QString& email) {
  return withBody(Json{{"email", email.trimmed().toStdString()}}, kMailTimeout);
}

RequestOptions resetConfirmOptions(const QString& email, const QString& code,
                                   const QString& password) {
  // The address and code are trimmed but the password is sent exactly as typed, since a space can
  // be part of it.
  return withBody(Json{{"email", email.trimmed().toStdString()},
                       {"code", code.trimmed().toStdString()},
                       {"password", password.toStdString()}});
}

RequestOptions deletionOptions(const QString& password) {
  // The confirmation phrase is a constant of the request, not something the user typed; asking for
  // consent is up to the caller.
  return withBody(
      Json{{"password", password.toStdString()}, {"confirmation", "DELETE MY ACCOUNT"}});
}

// Accepts only an object whose "ok" is the boolean true. {"ok": 1} and {"ok": "true"} are both
// refused, so a reply of another form is not taken for success.
bool okReply(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// A missing key, null or a value of another type counts as false. Callers pass replies that
// okReply() has already found to be objects.
bool isTrue(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// A wait the service asks for, cut toward zero and held to what a countdown may show.
qint64 wholeSeconds(const Json& value) {
  // When wholeNumberWithin gives no number the wait becomes 0, so an unusable value does not hold
  // the resend button.
  return wholeNumberWithin(value, 0, kMaxServiceWaitSeconds).value_or(0);
}

// Logs a failed write instead of throwing, because the service call before it has already
// succeeded and must not be reported as failed.
void setPrefLogged(platform::Preferences& prefs, const std::string& key,
                   platform::PreferenceValue value) {
  // A lost write only means a code may be sent again or a value read again from the service.
  if (!prefs.set(key, std::move(value)).ok()) qCWarning(lcAccount) << "a preference was not stored";
}

}  // namespace

// Purpose and user are both part of the key, so a code sent for one account or purpose does not
// hold back another. Purpose VERIFY_EMAIL and user 42 give "code_sent:VERIFY_EMAIL:42"; without a
// stored user id the key ends in the colon.
std::string codeSentKey(ApiClient& api, const QString& purpose) {
  const auto userId = api.prefs().getString("user_id");
  return "code_sent:" + purpose.toStdString() + ":" + userId.value_or(std::string());
}

// The purpose is taken by value because it is used again after the co_await, when a caller's
// string could be gone. The ApiClient is a reference and must outlive the task.
QCoro::Task<EmailCodeSent> sendEmailCode(ApiClient& api, QString purpose) {
  RequestOptions options = sendCodeOptions(purpose);
  const Json reply = co_await api.requestJson(
      QStringLiteral("POST"), QStringLiteral("/v1/auth/send-code"), std::move(options));
  if (!okReply(reply)) {
    throw ApiError(
        QStringLiteral("INVALID_RESPONSE"),
        QStringLiteral("인증 메일 발송 결과를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  platform::Preferences& prefs = api.prefs();
  EmailCodeSent sent;
  // The address in the reply wins over the stored one. If neither exists, email stays empty and
  // the screen has no address to show.
  if (auto it = reply.find("email"); it != reply.end() && it->is_string()) {
    sent.email = QString::fromStdString(it->get<std::string>());
  } else if (auto stored = prefs.getString("email")) {
    sent.email = QString::fromStdString(*stored);
  }
  // An empty address is not written, so it cannot replace a stored one.
  if (sent.email && !sent.email->isEmpty())
    setPrefLogged(prefs, "email", sent.email->toStdString());
  // Stored only after the service has confirmed, so a failed attempt does not count as a recently
  // sent code.
  setPrefLogged(prefs, codeSentKey(api, purpose),
                static_cast<std::int64_t>(api.clock().nowUnixMs()));
  // The flag counts only for the account's own e-mail check; for REGISTER_DEVICE it is ignored, as
  // that code is still needed.
  sent.alreadyVerified =
      purpose == QLatin1String("VERIFY_EMAIL") && isTrue(reply, "already_verified");
  if (sent.alreadyVerified) setPrefLogged(prefs, "email_verified", true);
  // A missing or non-numeric value keeps the default of 60 seconds from EmailCodeSent.
  if (auto it = reply.find("resend_after"); it != reply.end() && it->is_number()) {
    sent.resendAfter = wholeSeconds(*it);
  }
  co_return sent;
}

QCoro::Task<> verifyEmailCode(ApiClient& api, QString code) {
  RequestOptions options = verifyCodeOptions(code);
  const Json reply = co_await api.requestJson(
      QStringLiteral("POST"), QStringLiteral("/v1/auth/verify-code"), std::move(options));
  if (!okReply(reply)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("인증 결과를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  // If the reply accepts the code but does not state that the address is verified, the profile is
  // loaded again to learn it. An exception from that load reaches the caller.
  if (isTrue(reply, "email_verified")) {
    setPrefLogged(api.prefs(), "email_verified", true);
  } else {
    co_await api.refreshProfile();
  }
}

QCoro::Task<qint64> requestPasswordReset(ApiClient& api, QString email) {
  RequestOptions options = resetRequestOptions(email);
  const Json reply = co_await api.requestJson(QStringLiteral("POST"),
                                              QStringLiteral("/v1/auth/password-reset/request"),
                                              std::move(options));
  if (!okReply(reply)) {
    throw ApiError(
        QStringLiteral("INVALID_RESPONSE"),
        QStringLiteral("복구 메일 요청 결과를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  auto it = reply.find("resend_after");
  // Absent or null means 60 seconds, but another non-number is an error: "30" as a string throws
  // here, whereas sendEmailCode() would keep its default.
  if (it == reply.end() || it->is_null()) co_return 60;
  if (!it->is_number()) throw std::runtime_error("resend_after is not a number");
  co_return wholeSeconds(*it);
}

QCoro::Task<> confirmPasswordReset(ApiClient& api, QString email, QString code, QString password) {
  RequestOptions options = resetConfirmOptions(email, code, password);
  const Json reply = co_await api.requestJson(QStringLiteral("POST"),
                                              QStringLiteral("/v1/auth/password-reset/confirm"),
                                              std::move(options));
  if (!okReply(reply)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("비밀번호 변경 결과를 확인하지 못했습니다. 다시 시도해 주세요."));
  }
}

QCoro::Task<> deleteAccount(ApiClient& api, QString password) {
  platform::Preferences& prefs = api.prefs();
  // Worked out before the request, while user_id still names the account being deleted; the prefix
  // limits the clean-up below to its commits.
  const std::string prefix =
      pendingCommitPrefix(api.baseUrl(), prefs.getString("user_id")).toStdString();
  RequestOptions options = deletionOptions(password);
  // The reply is not looked at: returning without an exception counts as deleted. If the call
  // throws, the pending commits and the session stay, and the user can try again.
  co_await api.requestJson(QStringLiteral("DELETE"), QStringLiteral("/v1/account"),
                           std::move(options));
  for (const std::string& key : prefs.keys()) {
    // rfind with position 0 tests only the start of the key, so a key that holds the prefix
    // further in is kept.
    if (key.rfind(prefix, 0) != 0) continue;
    if (!prefs.remove(key).ok()) throw std::runtime_error("a pending commit was not removed");
  }
  // Comes last, because screens that depend on the session may be taken down once it ends.
  co_await api.clearLocalSession();
}

QCoro::Task<std::optional<QString>> fetchPendingReferral(ApiClient& api) {
  // Static, so the pattern is built once and shared by later calls. It asks for 4 to 24 ASCII
  // letters or digits: "ab12" is returned as "AB12", while "abc" gives no code.
  static const TextForm kCode(QStringLiteral("[A-Za-z0-9]{4,24}"));
  try {
    const Json reply =
        co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/referrals/pending"));
    if (!reply.is_object()) co_return std::nullopt;
    auto it = reply.find("code");
    if (it == reply.end() || !it->is_string()) co_return std::nullopt;
    const QString code = QString::fromStdString(it->get<std::string>());
    if (!kCode.matches(code)) co_return std::nullopt;
    co_return code.toUpper();
  } catch (const std::exception&) {
    // The code is an optional extra at sign-up, so a network or service error is treated like
    // having no referral.
    co_return std::nullopt;
  }
}

QCoro::Task<Json> fetchReferral(ApiClient& api) {
  Json reply = co_await api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/referrals/me"));
  if (!reply.is_object()) throw std::runtime_error("the referral summary is not an object");
  co_return reply;
}

}  // namespace qela::app
