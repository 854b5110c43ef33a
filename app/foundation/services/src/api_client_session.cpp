// The session half of ApiClient: restore, sign-in, sign-out and the stores behind them.

#include <QLoggingCategory>

#include "qela/app/services/api_client.h"
#include "qela/app/services/text_form.h"
#include "qela/app/services/await_guard.h"

Q_DECLARE_LOGGING_CATEGORY(lcFoundation)

namespace qela::app {
namespace {

constexpr const char* kSecretToken = "token";
constexpr const char* kSecretCredentials = "scr_credentials";

// Stops a sign-in whose generation has been overtaken. serverLogout() looks for this same code to
// tell an expected end from a failure.
[[noreturn]] void throwSessionChanged() {
  throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::sessionChanged());
}

// All or nothing: one missing or wrongly typed field, or a record whose user_id differs from the
// stored preference, gives nullopt, and restoreSession() then clears the local session. Without a
// stored user id no record is accepted, since there is nothing to match it against.
std::optional<Credentials> parseStoredCredentials(const std::string& text,
                                                  const std::optional<QString>& userId) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // turns into nullopt.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !userId) return std::nullopt;
  auto text_ = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library holds non-negative integers as unsigned, and reading one above INT64_MAX as
    // signed would wrap it: 9223372036854775808 would become a negative expiry. Such a number
    // counts as missing instead.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto uid = text_("user_id");
  auto access = text_("access_token");
  auto refresh = text_("refresh_token");
  auto device = text_("device_id");
  auto account = text_("account_ref");
  auto accessExp = integer("access_expires_ms");
  auto refreshExp = integer("refresh_expires_ms");
  if (!uid || QString::fromStdString(*uid) != *userId || !access || !refresh || !device ||
      !account || !accessExp || !refreshExp) {
    return std::nullopt;
  }
  // The initializer is positional and its order differs from the reading order above: account and
  // device come before the two tokens. Swapped strings would still compile.
  return Credentials{*uid, *account, *device, *access, *refresh, *accessExp, *refreshExp};
}

// Started by signOut and awaited after the local wipe; its reply is only ever logged.
QCoro::Task<> serverLogout(ApiClient* client) {
  // Both handlers log and swallow, so a server that refuses or cannot be reached does not make the
  // local sign-out fail.
  try {
    RequestOptions options;
    co_await client->request(QStringLiteral("POST"), QStringLiteral("/v1/auth/logout"),
                             std::move(options));
  } catch (const ApiError& e) {
    // This very sign-out changes the session, so SESSION_CHANGED is the expected answer.
    if (e.code() != QLatin1String("SESSION_CHANGED")) {
      qCWarning(lcFoundation).noquote() << "server logout failed:" << e.code();
    }
  } catch (const std::exception& e) {
    qCWarning(lcFoundation) << "server logout failed:" << e.what();
  }
}

}  // namespace

// --- Stores ----------------------------------------------------------------------------------

std::optional<QString> ApiClient::prefString(const char* key) const {
  auto v = m_prefs.getString(key);
  if (!v) return std::nullopt;
  return QString::fromStdString(*v);
}

// Turns a failed write into StorageError, on which signIn() and restoreSession() base their
// recovery. wipeStoredSession() calls m_prefs directly instead, because it must carry on after a
// failure.
void ApiClient::setPref(const char* key, platform::PreferenceValue value) {
  if (!m_prefs.set(key, std::move(value)).ok()) throw StorageError("preferences write failed");
}

void ApiClient::removePref(const char* key) {
  if (!m_prefs.remove(key).ok()) throw StorageError("preferences write failed");
}

void ApiClient::writeSecret(const char* key, const std::string& value) {
  if (!m_protectedStore.write(key, value).ok()) {
    throw StorageError("protected store write failed");
  }
}

void ApiClient::deleteSecret(const char* key) {
  if (!m_protectedStore.remove(key).ok()) throw StorageError("protected store write failed");
}

// --- Notifiers and accessors -----------------------------------------------------------------

void ApiClient::raiseSessionTick() {
  // Counted up before the signal, so a receiver that reads the member sees the value it was sent.
  ++m_sessionTick;
  Q_EMIT sessionTickChanged(m_sessionTick);
}

void ApiClient::setDeviceIdList(QStringList ids) {
  m_deviceIdList = std::move(ids);
  Q_EMIT deviceIdListChanged(m_deviceIdList);
}

void ApiClient::resetDeviceIdList() { setDeviceIdList({}); }

void ApiClient::callSessionReset() {
  if (m_onSessionReset) m_onSessionReset();
}

// Needs a confirmation, full credentials and an unexpired access token; a session that holds only
// the plain token gives false. The end is exclusive: with an expiry of 1000, a clock at 999 passes
// and one at 1000 does not.
bool ApiClient::isAccessValid() const {
  return m_accessConfirmed && m_credentials && m_clock.nowUnixMs() < m_credentials->accessExpiresMs;
}

// Loaded credentials decide at once; otherwise the stored preferences do. An absent preference
// equals neither text, so with nothing stored the answer is false.
bool ApiClient::isDeviceAuthSession() const {
  return m_credentials.has_value() || prefString("auth_mode") == QLatin1String("scr") ||
         prefString("token_kind") == QLatin1String("bootstrap");
}

QString ApiClient::deviceStatus() const {
  return prefString("device_status").value_or(QStringLiteral("UNREGISTERED"));
}

bool ApiClient::isDevicePending() const { return deviceStatus() == QLatin1String("PENDING"); }

// The stored device id counts only while its recorded owner is the current user. With owner "u1"
// and user "u2" the result is none, even though an id is stored.
std::optional<QString> ApiClient::currentDeviceId() const {
  const auto owner = prefString("device_user_id");
  if (!owner || owner != prefString("user_id")) return std::nullopt;
  return prefString("device_id");
}

QString ApiClient::currentUserId() const { return prefString("user_id").value_or(QString()); }

// Loaded credentials win over the preference, which storeSecurityState() writes or removes at
// sign-in.
std::optional<QString> ApiClient::currentAccountRef() const {
  if (m_credentials) return QString::fromStdString(m_credentials->accountRef);
  return prefString("account_ref");
}

// A JSON array keeps the two parts apart whatever characters they hold, and keeps a missing user
// distinct from one named "null": base "b" gives ["b","u1"] with a user and ["b",null] without.
QString accountScopeJson(const QString& baseUrl, const std::optional<std::string>& userId) {
  const Json scope = Json::array({baseUrl.toStdString(), userId ? Json(*userId) : Json(nullptr)});
  return QString::fromStdString(scope.dump());
}

QString ApiClient::accountScopeKey() const {
  return accountScopeJson(m_config.baseUrl, m_prefs.getString("user_id"));
}

bool ApiClient::isEmailVerified() const {
  return m_prefs.getBool("email_verified").value_or(false);
}

// The id goes first, so if a later removal throws, currentDeviceId() already has nothing to
// return.
void ApiClient::clearDeviceRegistration() {
  removePref("device_id");
  removePref("device_user_id");
  removePref("device_status");
}

// Checks the whole reply before the first write, so a refused reply leaves these three preferences
// as they were.
void ApiClient::storeSecurityState(const Json& reply) {
  // A missing key takes the given default, while a key that is present but not a string gives
  // nullopt and is refused below. A reply without either field is thus stored as "legacy" for
  // both.
  auto textOr = [&](const char* key, const char* absent) -> std::optional<std::string> {
    auto it = reply.find(key);
    if (it == reply.end()) return std::string(absent);
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto authMode = textOr("auth_mode", "legacy");
  const auto tokenKind = textOr("token_kind", "legacy");
  std::optional<std::string> accountRef;
  bool accountRefOk = true;
  // The reference may be absent, but one that is present in the wrong form makes the whole reply
  // invalid rather than being ignored.
  if (auto it = reply.find("account_ref"); it != reply.end()) {
    static const TextForm kHex64(QStringLiteral("[0-9a-f]{64}"));
    accountRefOk = it->is_string() && kHex64.matches(it->get<std::string>());
    if (accountRefOk) accountRef = it->get<std::string>();
  }
  if (!authMode || (*authMode != "legacy" && *authMode != "scr") || !tokenKind ||
      (*tokenKind != "legacy" && *tokenKind != "bootstrap" && *tokenKind != "access") ||
      !accountRefOk) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("계정 보안 상태를 확인하지 못했습니다. 다시 로그인해 주세요."));
  }
  setPref("auth_mode", *authMode);
  setPref("token_kind", *tokenKind);
  if (accountRef) {
    setPref("account_ref", *accountRef);
  } else {
    // A reference left from an earlier account would otherwise still be returned by
    // currentAccountRef().
    removePref("account_ref");
  }
}

// --- Native logout ---------------------------------------------------------------------------

QCoro::Task<> ApiClient::notifyNativeLogout() {
  AwaitGuard guard(this);
  channels::MethodResult result = co_await m_host.invoke(kScrLifecycleChannel, "logout");
  if (!guard) throw ObjectGone();
  // Only an error reply counts as failure. A host that does not implement the channel passes, so
  // sign-in and sign-out still work there.
  if (result.kind() == channels::MethodResult::Kind::error) {
    throw ApiError(QStringLiteral("SECURITY_CLEAR_FAILED"), msg::securityClearFailed());
  }
}

// --- Restore ---------------------------------------------------------------------------------

QCoro::Task<> ApiClient::restoreSession() {
  // All session state in memory is dropped before the first suspension, so nothing that runs
  // during the wait sees the old session.
  resetDeviceIdList();
  m_signOutReason.reset();
  m_deviceListFingerprint.reset();
  // Overtakes a sign-in still under way: storeSignIn() compares this number and gives up when it
  // has moved.
  ++m_generation;
  m_accessToken.reset();
  m_credentials.reset();
  m_accessConfirmed = false;

  AwaitGuard guard(this);
  co_await notifyNativeLogout();
  if (!guard) throw ObjectGone();

  // The flag is set by the wipe and also for the length of a sign-in's writes, so a sign-in cut
  // off halfway is not restored from its partial data.
  if (m_prefs.getBool("signed_out").value_or(false)) co_return;

  // The handler below only records the need to clear, because co_await is not allowed inside a
  // catch block.
  bool clear = false;
  // A restore that fails midway leaves no session in memory, so the app starts signed out; the
  // stores keep what they hold, and the next start tries again.
  try {
    auto stored = m_protectedStore.read(kSecretCredentials);
    if (!stored.ok()) {
      // An unreadable credentials record ends in a sign-out, whereas a failed read of the plain
      // token further down throws and leaves the stores alone.
      clear = true;
    } else if (stored->has_value()) {
      auto record = parseStoredCredentials(**stored, prefString("user_id"));
      if (!record) {
        clear = true;
      } else {
        try {
          // Runs before the members are set. If a removal fails, the handler resets both and the
          // session is cleared.
          clearDeviceRegistration();
          // Copied before the next line moves the record away. m_accessConfirmed stays false, so
          // isAccessValid() does not yet accept these credentials.
          m_accessToken = record->accessToken;
          m_credentials = std::move(record);
        } catch (const StorageError&) {
          m_accessToken.reset();
          m_credentials.reset();
          clear = true;
        }
      }
    } else {
      auto token = m_protectedStore.read(kSecretToken);
      if (!token.ok()) throw StorageError("protected store read failed");
      if (token->has_value()) m_accessToken = **token;
      // Older builds kept the token among the plain preferences.
      if (auto legacy = m_prefs.getString(kSecretToken)) {
        // Written to the protected store before the preference is removed: a failure in between
        // leaves the old copy, and the next start repeats the move. A token found here also
        // replaces one just read from the protected store.
        writeSecret(kSecretToken, *legacy);
        removePref(kSecretToken);
        m_accessToken = *legacy;
      }
      // The device registration survives only with a token, a verified email and an owner equal to
      // the current user. Two absent ids compare equal, so that last test alone does not clear
      // anything.
      if (!m_accessToken || !isEmailVerified() ||
          prefString("device_user_id") != prefString("user_id")) {
        clearDeviceRegistration();
      }
    }
  } catch (...) {
    m_accessToken.reset();
    m_credentials.reset();
    throw;
  }
  if (clear) {
    // A record that is damaged or another user's ends in a clean sign-out, never half a session.
    co_await clearLocalSession();
    if (!guard) throw ObjectGone();
  }
}

// --- Sign-in ---------------------------------------------------------------------------------

QCoro::Task<> ApiClient::signIn(QString email, QString password, QString referralCode,
                                bool registering) {
  // The email loses surrounding blanks, but the password is sent just as typed, since blanks may
  // belong to it.
  Json body = {{"email", email.trimmed().toStdString()}, {"password", password.toStdString()}};
  if (registering && !referralCode.isEmpty()) {
    body["referral_code"] = referralCode.toUpper().toStdString();
  }
  RequestOptions options;
  options.body = std::move(body);
  AwaitGuard guard(this);
  const QString path =
      registering ? QStringLiteral("/v1/auth/register") : QStringLiteral("/v1/auth/login");
  Json reply = co_await requestJson(QStringLiteral("POST"), path, std::move(options));
  if (!guard) throw ObjectGone();

  auto isText = [&](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string();
  };
  if (!reply.is_object() || !isText("token") || !isText("user_id") || !isText("email")) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("로그인 응답이 올바르지 않습니다. 관리자에게 문의해 주세요."));
  }
  // Must be worked out before storeSignIn() overwrites user_id. With no stored user it is false,
  // so "paths" is removed.
  const bool sameUser = m_prefs.getString("user_id") == reply["user_id"].get<std::string>();

  const QString storageMessage =
      registering ? QStringLiteral(
                        "계정 정보는 저장됐지만 이 기기에 로그인 정보를 저장하지 못했습니다. 앱을 "
                        "다시 열어 로그인해 주세요.")
                  : QStringLiteral(
                        "계정 확인은 완료했지만 이 기기에 로그인 정보를 저장하지 못했습니다. 앱을 "
                        "다시 열어 시도해 주세요.");

  // The number kept here is this attempt's ticket. If a sign-out or another sign-in raises
  // m_generation during the waits below, storeSignIn() sees the difference and stops.
  const std::uint64_t signInGeneration = ++m_generation;
  m_accessToken.reset();
  m_credentials.reset();
  m_accessConfirmed = false;
  callSessionReset();
  // An error from the host leaves signIn() here, before any of the new account's data is stored.
  co_await notifyNativeLogout();
  if (!guard) throw ObjectGone();

  bool storageFailed = false;
  try {
    // Set before the stored work is queued, so a stop at any point from here on makes the next
    // start come up signed out.
    setPref("signed_out", true);
    // Made outside the co_await: GCC 12 destroys closures inside a co_await expression twice.
    auto stored = runSerialized<void>([this, reply, signInGeneration, sameUser]() {
      return storeSignIn(reply, signInGeneration, sameUser);
    });
    co_await std::move(stored);
  } catch (const StorageError&) {
    // Only noted here, so that the guard is checked before a member is touched and the user gets a
    // message saying the server side did succeed.
    storageFailed = true;
  }
  if (!guard) throw ObjectGone();
  if (storageFailed) {
    m_accessToken.reset();
    throw ApiError(QStringLiteral("AUTH_STORAGE_ERROR"), storageMessage);
  }
  // Reached only once everything is stored, so listeners do not react to a sign-in that failed.
  raiseSessionTick();
}

// The reply is taken by value because the coroutine keeps its own copy, independent of the closure
// that started it. The signed_out flag works as the commit mark: true through all the writes, and
// false as the last one.
QCoro::Task<> ApiClient::storeSignIn(Json reply, std::uint64_t signInGeneration, bool sameUser) {
  // If signIn() took generation 5 and a sign-out has since made it 6, this stops before the first
  // write, so the wiped stores are not filled again.
  if (m_generation != signInGeneration) {
    m_accessToken.reset();
    throwSessionChanged();
  }
  setPref("signed_out", true);
  m_accessToken.reset();
  clearDeviceRegistration();
  // restoreSession() looks at this record before the plain token, so an old one left here would
  // take precedence over the new sign-in.
  deleteSecret(kSecretCredentials);
  storeSecurityState(reply);
  if (!sameUser) removePref("paths");
  setPref("user_id", reply["user_id"].get<std::string>());
  setPref("email", reply["email"].get<std::string>());
  const auto verified = reply.find("email_verified");
  // A missing or non-boolean field is stored as not verified.
  setPref("email_verified",
          verified != reply.end() && verified->is_boolean() && verified->get<bool>());
  const std::string token = reply["token"].get<std::string>();
  writeSecret(kSecretToken, token);
  // Held in memory only after the protected store has taken it, so a failed write does not leave a
  // session that the next start could not restore.
  m_accessToken = token;
  // At this point signed_out is still true, so giving up leaves data that restoreSession() will
  // not load.
  if (m_generation != signInGeneration) {
    m_accessToken.reset();
    throwSessionChanged();
  }
  try {
    setPref("signed_out", false);
  } catch (const StorageError&) {
    // The commit failed and the stored flag was last written as true, so the token in memory must
    // go as well.
    m_accessToken.reset();
    throw;
  }
  m_signOutReason.reset();
  co_return;
}

// --- Sign-out --------------------------------------------------------------------------------

QCoro::Task<> ApiClient::clearLocalSession() {
  // Memory is emptied and the generation raised before the first wait, which ends a pending
  // sign-in and keeps others from using the old tokens meanwhile.
  ++m_generation;
  m_lastDeviceSignature.reset();
  m_accessToken.reset();
  m_credentials.reset();
  m_accessConfirmed = false;
  resetDeviceIdList();
  m_deviceListFingerprint.reset();
  callSessionReset();

  AwaitGuard guard(this);
  std::optional<ApiError> kept;
  try {
    co_await notifyNativeLogout();
  } catch (const ApiError& e) {
    // An error from the host is held back until the stores are wiped and the tick is raised;
    // thrown at once, it would leave the tokens stored.
    kept = e;
  }
  if (!guard) throw ObjectGone();

  auto wiped = runSerialized<void>([this]() { return wipeStoredSession(); });
  co_await std::move(wiped);
  if (!guard) throw ObjectGone();
  raiseSessionTick();
  if (kept) throw *kept;
}

QCoro::Task<> ApiClient::wipeStoredSession() {
  // Every removal is tried even when one before it failed: a failed preference write must
  // never leave the tokens behind for the next start to restore.
  bool prefsFailed = !m_prefs.set("signed_out", true).ok();
  for (const char* key : {"user_id", "email", "email_verified", "paths", "device_id",
                          "device_user_id", "device_status", "vault_salt", "vault_check",
                          kSecretToken, "auth_mode", "token_kind", "account_ref"}) {
    // Unlike ||, the |= operator always evaluates its right side, so a failure does not skip the
    // removals after it.
    prefsFailed |= !m_prefs.remove(key).ok();
  }
  if (prefsFailed) qCWarning(lcFoundation) << "sign-out: some preferences could not be removed";
  // Each result gets its own variable, because joining the two calls with || would skip the second
  // once the first had failed.
  const bool tokenFailed = !m_protectedStore.remove(kSecretToken).ok();
  const bool credentialsFailed = !m_protectedStore.remove(kSecretCredentials).ok();
  // Leftover values are only logged and the sign-out still completes; a signed_out flag that was
  // written keeps restoreSession() from loading them.
  if (tokenFailed || credentialsFailed) {
    qCWarning(lcFoundation).noquote()
        << QStringLiteral("로그아웃 완료: 보안 저장소의 잔여 값은 다음 로그인 때 덮어씁니다.");
  }
  co_return;
}

QCoro::Task<> ApiClient::signOut() {
  std::optional<QCoro::Task<>> server;
  // A QCoro task starts running when it is called, so the logout request begins while the token is
  // still there. Without a token there is no server session to end, and no request is made.
  if (m_accessToken) server.emplace(serverLogout(this));
  m_signOutReason.reset();
  AwaitGuard guard(this);
  std::exception_ptr failure;
  try {
    co_await clearLocalSession();
  } catch (...) {
    // Kept for later, so the server task is awaited even after a failed wipe; co_await is not
    // allowed inside the handler.
    failure = std::current_exception();
  }
  if (server) co_await std::move(*server);
  if (!guard) throw ObjectGone();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qela::app
