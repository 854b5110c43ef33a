// Accounts as the model keeps them: sign-up, the six-digit codes the service mails (to verify
// the e-mail address or to reset the password), the password reset itself and the referral
// lookups. Each code is the newest of its account and purpose, is taken once and expires.

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"
#include "server_model_text.h"

namespace qela::testing {

namespace {

// Counted from sending, with the end excluded: a code sent at 1000 is accepted up to 1299 and
// expired at 1300.
constexpr std::int64_t kCodeValidSeconds = 300;
// Shorter than the validity, so a new code can replace one that has not expired yet.
constexpr std::int64_t kResendAfterSeconds = 60;
constexpr std::size_t kMinPasswordLength = 10;

}  // namespace

// Has no mutex of its own: the handlers and the model's methods reach it while holding the State's
// mutex.
struct ServerModel::AccountState {
  struct MailedCode {
    // Empty means that nothing has been mailed yet, which is how mailCode() tells a fresh entry
    // from a real one.
    std::string code;
    std::int64_t sentAt = 0;
    bool used = false;
  };
  // The newest code of each account and purpose.
  std::map<std::pair<std::string, std::string>, MailedCode> codes;
  // Belongs to the model as a whole and not to an account; the lookup route reports it as null
  // while unset.
  std::optional<std::string> pendingReferral;
  // Only counts up, so the id of a deleted account is not given to a later sign-up.
  int nextAccount = 1;

  // Mails a new code of the purpose to the account, unless the last one went out too recently:
  // the refusal then.
  std::optional<ScriptedReply> mailCode(State& state, const std::string& userId,
                                        const std::string& purpose);
  // Takes the account's newest code of the purpose once; the refusal when it is not that code.
  std::optional<ScriptedReply> takeCode(const State& state, const std::string& userId,
                                        const std::string& purpose, const std::string& given);
  // The result points at a key inside state.accounts, so use it under the lock and copy it before
  // the account can be erased. Null when no account has the address.
  static const std::string* userIdByEmail(const State& state, const std::string& email);
};

namespace {

using Json = nlohmann::json;

// Keeps leading zeros, so the text is six characters long whatever the number: a random value of
// 4294000042 leaves 42 after the modulo and becomes "000042".
std::string sixDigits() {
  std::uint32_t value = 0;
  // RAND_bytes reports success with 1; on any other result the value must not be used as a code.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("server model: no random bytes");
  }
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000));
  return text;
}

// Characters, not bytes: a UTF-8 text's lead bytes.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have 10 as their top two bits and are skipped. A Hangul syllable
    // takes three bytes and counts once, so ten of them meet the minimum length.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Built by hand because the client also gets retry_after, the number of seconds left to wait.
ScriptedReply codeTooSoon(std::int64_t retryAfter) {
  return jsonReply(429, Json{{"code", "CODE_TOO_SOON"},
                             {"message", "잠시 후 다시 요청해 주세요."},
                             {"retry_after", retryAfter}});
}

// Shared by takeCode() and the reset confirmation, so a wrong code and an unknown address get the
// same answer.
ScriptedReply codeInvalid() {
  return errorReply(400, "CODE_INVALID", "인증 코드가 올바르지 않습니다.");
}

ScriptedReply passwordTooShort() {
  return errorReply(400, "PASSWORD_TOO_SHORT", "비밀번호는 10자 이상이어야 합니다.");
}

}  // namespace

std::optional<ScriptedReply> ServerModel::AccountState::mailCode(State& state,
                                                                 const std::string& userId,
                                                                 const std::string& purpose) {
  // Creates a blank entry on first use. The wait is kept per account and purpose, so a recent
  // VERIFY_EMAIL code does not delay a REGISTER_DEVICE one.
  MailedCode& code = codes[{userId, purpose}];
  // With a code sent at 1000, a request at 1020 is refused with 1000 + 60 - 1020 = 40 seconds
  // left, and one at 1060 goes through. A code already used still counts for the wait.
  if (!code.code.empty() && state.now < code.sentAt + kResendAfterSeconds) {
    return codeTooSoon(code.sentAt + kResendAfterSeconds - state.now);
  }
  // Overwrites the whole entry, so the previous code stops working at once and the used mark
  // starts afresh.
  code = {sixDigits(), state.now, false};
  state.mails.push_back({state.emailOf(userId), purpose, code.code, state.now});
  return std::nullopt;
}

std::optional<ScriptedReply> ServerModel::AccountState::takeCode(const State& state,
                                                                 const std::string& userId,
                                                                 const std::string& purpose,
                                                                 const std::string& given) {
  const auto it = codes.find({userId, purpose});
  // Checked before the age, so only someone who sends the right, unused code learns that it has
  // expired. A wrong guess does not use the code up.
  if (it == codes.end() || it->second.used || it->second.code != given) return codeInvalid();
  if (state.now >= it->second.sentAt + kCodeValidSeconds) {
    return errorReply(400, "CODE_EXPIRED", "인증 코드가 만료되었습니다. 코드를 다시 받아 주세요.");
  }
  it->second.used = true;
  return std::nullopt;
}

const std::string* ServerModel::AccountState::userIdByEmail(const State& state,
                                                            const std::string& email) {
  for (const auto& [user, record] : state.accounts) {
    // Both sides are normalised here because the records keep the address as it was given at
    // sign-up.
    if (normalisedEmail(record.email) == normalisedEmail(email)) return &user;
  }
  return nullptr;
}

// Removes what the state holds under the user's id. The caller holds the mutex and passes a string
// that lives outside these containers, because entries holding the same id are erased on the way.
// The mailed codes are kept elsewhere and are left to the caller.
void ServerModel::State::deleteAccount(const std::string& user) {
  // Revoking puts the tokens on the revoked list, so a client still using one is told to sign in
  // again.
  revokeTokensOf(user);
  accounts.erase(user);
  forgetDevicesOf(user);
  forgetProtectionOf(user);
  // The predicate also drops the content hash, since the file id is known only while the entry is
  // still there.
  std::erase_if(files, [&](const StoredFile& f) {
    if (f.ownerId == user) fileHashes.erase(f.fileId);
    return f.ownerId == user;
  });
  std::erase_if(shares, [&](const StoredShare& s) { return s.ownerId == user; });
  std::erase_if(sessions, [&](const Session& s) {
    // Reports are keyed by session id, so they have to go together with the session that names
    // them.
    if (s.userId == user) openedReports.erase(s.id);
    return s.userId == user;
  });
  seededHistory.erase(user);
  vaultItems.erase(user);
  workLocks.erase(user);
  std::erase_if(workUnlockRequests, [&](const WorkUnlockRequest& r) { return r.userId == user; });
}

void ServerModel::routeAccount(FakeService& service) {
  // Created before the handlers that capture it; setPendingReferral() relies on this having run,
  // which the model's constructor sees to.
  m_account = std::make_shared<AccountState>();
  const std::shared_ptr<State> state = m_state;
  const std::shared_ptr<AccountState> codes = m_account;
  using namespace server_paths;

  service.route("POST", kRegister, [state, codes](const LoggedRequest& request, const PathParams&) {
    const Json body = Json::parse(request.body, nullptr, false);
    // The referral code is optional, but one that is sent has to pass the same text check as the
    // other fields.
    if (!hasText(body, "email") || !hasText(body, "password") ||
        (body.contains("referral_code") && !hasText(body, "referral_code"))) {
      return errorReply(400, "BAD_REQUEST", "email and password are required");
    }
    const std::string email = body.at("email").get<std::string>();
    const std::size_t at = email.find('@');
    // Asks only for an @ with something after it: "a@" has its @ at 1 and a size of 2, so it is
    // refused.
    if (at == std::string::npos || at + 1 == email.size()) {
      return errorReply(400, "INVALID_EMAIL", "이메일 주소를 정확히 입력해 주세요.");
    }
    const std::string password = body.at("password").get<std::string>();
    if (characterCount(password) < kMinPasswordLength) return passwordTooShort();
    std::lock_guard lock(state->mutex);
    // The check and the creation below share one lock, so two sign-ups with the same address
    // cannot both succeed.
    if (AccountState::userIdByEmail(*state, email) != nullptr) {
      return errorReply(409, "EMAIL_EXISTS", "이미 등록된 이메일입니다.");
    }
    const std::string user = "acct-" + std::to_string(codes->nextAccount++);
    State::AccountRecord& record = state->ensureAccount(user, email);
    record.emailVerified = false;
    record.password = password;
    record.referralCode = body.value("referral_code", std::string());
    // The new account is signed in straight away, before its address is verified. The record must
    // exist by now, because issueToken() looks the address up by user id.
    return jsonReply(200, Json{{"token", state->issueToken(user)},
                               {"user_id", user},
                               {"email", email},
                               {"email_verified", false}});
  });

  service.route("POST", kSendCode, [state, codes](const LoggedRequest& request, const PathParams&) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string purpose =
        hasText(body, "purpose") ? body.at("purpose").get<std::string>() : "";
    // PASSWORD_RESET is not accepted here; its codes are mailed by the reset route, which works
    // without a sign-in.
    if (purpose != "VERIFY_EMAIL" && purpose != "REGISTER_DEVICE") {
      return errorReply(400, "BAD_REQUEST", "purpose is VERIFY_EMAIL or REGISTER_DEVICE");
    }
    std::lock_guard lock(state->mutex);
    const State::Account* account = state->signedInAccount(request);
    if (account == nullptr) return signInRequired();
    // at() throws when there is no record, so a live token must belong to an existing account;
    // deleteAccount() keeps to this by revoking the tokens as well.
    const State::AccountRecord& record = state->accounts.at(account->userId);
    // Answers without mailing, so no code is replaced and no waiting time starts.
    if (purpose == "VERIFY_EMAIL" && record.emailVerified) {
      return jsonReply(200,
                       Json{{"ok", true}, {"email", record.email}, {"already_verified", true}});
    }
    if (auto refused = codes->mailCode(*state, account->userId, purpose)) return *refused;
    return jsonReply(
        200, Json{{"ok", true}, {"email", record.email}, {"resend_after", kResendAfterSeconds}});
  });

  service.route(
      "POST", kVerifyCode, [state, codes](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!hasText(body, "purpose") || !hasText(body, "code")) {
          return errorReply(400, "BAD_REQUEST", "purpose and code are required");
        }
        std::lock_guard lock(state->mutex);
        const State::Account* account = state->signedInAccount(request);
        if (account == nullptr) return signInRequired();
        const std::string purpose = body.at("purpose").get<std::string>();
        // A purpose for which nothing was mailed to this account has no entry and is answered like
        // a wrong code.
        if (auto refused = codes->takeCode(*state, account->userId, purpose,
                                           body.at("code").get<std::string>())) {
          return *refused;
        }
        State::AccountRecord& record = state->accounts.at(account->userId);
        // For any other purpose the code is just marked as used, and the reply reports the
        // verification state as it stands.
        if (purpose == "VERIFY_EMAIL") record.emailVerified = true;
        return jsonReply(200, Json{{"ok", true}, {"email_verified", record.emailVerified}});
      });

  service.route(
      "POST", kResetRequest, [state, codes](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!hasText(body, "email")) return errorReply(400, "BAD_REQUEST", "email is required");
        std::lock_guard lock(state->mutex);
        // An unknown address is answered as a known one: the reply tells nobody who has an
        // account.
        if (const std::string* user =
                AccountState::userIdByEmail(*state, body.at("email").get<std::string>())) {
          if (auto refused = codes->mailCode(*state, *user, "PASSWORD_RESET")) return *refused;
        }
        return jsonReply(200, Json{{"ok", true}, {"resend_after", kResendAfterSeconds}});
      });

  service.route(
      "POST", kResetConfirm, [state, codes](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!hasText(body, "email") || !hasText(body, "code") || !hasText(body, "password")) {
          return errorReply(400, "BAD_REQUEST", "email, code and password are required");
        }
        const std::string password = body.at("password").get<std::string>();
        // Tested before the code is taken, so a password that is too short does not cost the user
        // the mailed code.
        if (characterCount(password) < kMinPasswordLength) return passwordTooShort();
        std::lock_guard lock(state->mutex);
        const std::string* user =
            AccountState::userIdByEmail(*state, body.at("email").get<std::string>());
        if (user == nullptr) return codeInvalid();
        if (auto refused = codes->takeCode(*state, *user, "PASSWORD_RESET",
                                           body.at("code").get<std::string>())) {
          return *refused;
        }
        // The pointer stays valid for the revocation below, since neither step removes the account
        // whose key it points at.
        state->accounts.at(*user).password = password;
        // Signed out everywhere: whoever knew the old password holds no session any more.
        state->revokeTokensOf(*user);
        return jsonReply(200, Json{{"ok", true}});
      });

  service.route(
      "DELETE", kAccount, [state, codes](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        // hasText() has to come first, because value() throws on JSON that is not an object. The
        // confirmation must match the phrase exactly.
        if (!hasText(body, "password") ||
            body.value("confirmation", Json()) != "DELETE MY ACCOUNT") {
          return errorReply(400, "BAD_REQUEST",
                            "password and the confirmation \"DELETE MY ACCOUNT\" are required");
        }
        std::lock_guard lock(state->mutex);
        const State::Account* account = state->signedInAccount(request);
        if (account == nullptr) return signInRequired();
        // A copy, because the account pointer refers to a token entry that deleteAccount() erases.
        const std::string user = account->userId;
        if (state->accounts.at(user).password != body.at("password").get<std::string>()) {
          return errorReply(403, "PASSWORD_INCORRECT", "비밀번호가 올바르지 않습니다.");
        }
        state->deleteAccount(user);
        // The codes live outside the State, so they are dropped here; the first half of each key
        // is the user id.
        std::erase_if(codes->codes, [&](const auto& entry) { return entry.first.first == user; });
        return jsonReply(200, Json{{"ok", true}});
      });

  service.route("GET", kPendingReferral, [state, codes](const LoggedRequest&, const PathParams&) {
    std::lock_guard lock(state->mutex);
    // Reading does not clear the referral, and no sign-in is asked for.
    return jsonReply(
        200, Json{{"code", codes->pendingReferral ? Json(*codes->pendingReferral) : Json()}});
  });

  service.route("GET", kReferralSummary, [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const State::Account* account = state->signedInAccount(request);
    if (account == nullptr) return signInRequired();
    const Json& summary = state->accounts.at(account->userId).referralSummary;
    // An account with no summary set is reported as not being a partner.
    return jsonReply(200, summary.is_null() ? Json{{"partner", false}} : summary);
  });
}

std::vector<ServerModel::Mail> ServerModel::mails() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->mails;
}

// Searches from the newest mail back, so after a resend it gives the code that still works. The
// log does not show whether a code was used or has expired.
std::optional<std::string> ServerModel::lastMailed(const std::string& email,
                                                   const std::string& purpose) const {
  std::lock_guard lock(m_state->mutex);
  for (auto it = m_state->mails.rbegin(); it != m_state->mails.rend(); ++it) {
    if (it->purpose == purpose && normalisedEmail(it->to) == normalisedEmail(email)) {
      return it->text;
    }
  }
  return std::nullopt;
}

std::optional<ServerModel::AccountView> ServerModel::account(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_state->accounts.find(userId);
  if (it == m_state->accounts.end()) return std::nullopt;
  // The values follow the order of the view's fields, and the last one, the number of live tokens,
  // is counted up below.
  AccountView view{userId,
                   it->second.email,
                   it->second.emailVerified,
                   it->second.password,
                   it->second.referralCode,
                   0};
  for (const auto& [token, account] : m_state->accountsByToken) {
    if (account.userId == userId) ++view.liveTokens;
  }
  return view;
}

std::vector<ServerModel::AccountView> ServerModel::accounts() const {
  std::vector<std::string> users;
  {
    // Only the ids are gathered under this lock. It is released before account() takes the same
    // mutex again, and a user deleted in between is simply left out.
    std::lock_guard lock(m_state->mutex);
    for (const auto& [user, record] : m_state->accounts) users.push_back(user);
  }
  std::vector<AccountView> views;
  for (const std::string& user : users) {
    if (std::optional<AccountView> view = account(user)) views.push_back(std::move(*view));
  }
  return views;
}

std::optional<ServerModel::AccountView> ServerModel::accountByEmail(
    const std::string& email) const {
  std::string user;
  {
    std::lock_guard lock(m_state->mutex);
    const std::string* found = AccountState::userIdByEmail(*m_state, email);
    if (found == nullptr) return std::nullopt;
    // Copied before the lock is released, since the pointer leads into the account map.
    user = *found;
  }
  return account(user);
}

void ServerModel::setPendingReferral(std::optional<std::string> code) {
  std::lock_guard lock(m_state->mutex);
  m_account->pendingReferral = std::move(code);
}

void ServerModel::setReferralSummary(const std::string& userId, Json summary) {
  std::lock_guard lock(m_state->mutex);
  // Creates the account without an e-mail address if it does not exist; an existing one keeps its
  // address.
  m_state->ensureAccount(userId, {}).referralSummary = std::move(summary);
}

}  // namespace qela::testing
