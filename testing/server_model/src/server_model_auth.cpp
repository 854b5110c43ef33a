// Signing in to the model: an account signs in with its e-mail and password and is then named by
// the bearer token it was given, as the files and sessions routes already read it; a sign-out
// revokes that token. Each account keeps the salt and check of its protection passphrase.

#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"
#include "server_model_text.h"

namespace qela::testing {

// Shared by the model, its handlers and the State, which needs it to forget an account's
// passphrase when the account is deleted. The State's mutex guards it.
struct ServerModel::AuthState {
  struct Vault {
    Json salt;  // null until set
    // Set together with the salt, so testing the salt for null tells about both.
    Json check;
  };
  // Counts successful sign-ins per user id; failed attempts and the token given at sign-up are not
  // included.
  std::map<std::string, int> signIns;
  std::map<std::string, Vault> vaults;
  int signOuts = 0;
};

// The pointer leads into the token map and holds only until that token is revoked, so use it under
// the lock. Null means the request carries no live token.
const ServerModel::State::Account* ServerModel::State::signedInAccount(
    const LoggedRequest& request) const {
  const auto it = accountsByToken.find(bearerOf(request));
  return it == accountsByToken.end() ? nullptr : &it->second;
}

ServerModel::State::AccountRecord& ServerModel::State::ensureAccount(const std::string& user,
                                                                     const std::string& email) {
  const auto [it, added] = accounts.try_emplace(user);
  // The address applies to a new record only, which lets callers pass an empty one for an account
  // that may already exist.
  if (added) it->second.email = email;
  return it->second;
}

std::string ServerModel::State::issueToken(const std::string& user) {
  // With the counter at 4, acct-2 gets "session-4-acct-2". The counter makes each token distinct,
  // so one account can be signed in several times at once.
  const std::string token = "session-" + std::to_string(nextToken++) + "-" + user;
  accountsByToken[token] = Account{user, emailOf(user)};
  return token;
}

// Moves the tokens to the revoked list instead of just dropping them, because the route gate
// refuses only what it finds there.
void ServerModel::State::revokeTokensOf(const std::string& user) {
  for (auto it = accountsByToken.begin(); it != accountsByToken.end();) {
    if (it->second.userId == user) {
      revokedTokens.insert(it->first);
      // erase() returns the next entry; stepping on from the erased one would be invalid.
      it = accountsByToken.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerModel::State::forgetProtectionOf(const std::string& user) { auth->vaults.erase(user); }

void ServerModel::setPassword(const std::string& userId, const std::string& password) {
  std::lock_guard lock(m_state->mutex);
  // Tokens already issued stay valid, unlike after a password reset over HTTP.
  m_state->ensureAccount(userId, {}).password = password;
}

int ServerModel::signIns(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_auth->signIns.find(userId);
  return it == m_auth->signIns.end() ? 0 : it->second;
}

int ServerModel::signOuts() const {
  std::lock_guard lock(m_state->mutex);
  return m_auth->signOuts;
}

ServerModel::Json ServerModel::protectionSettings(const std::string& userId) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_auth->vaults.find(userId);
  // Gives the same two nulls as an entry that exists but has not been set.
  if (it == m_auth->vaults.end()) return Json{{"salt", nullptr}, {"check", nullptr}};
  return Json{{"salt", it->second.salt}, {"check", it->second.check}};
}

void ServerModel::routeAuth(FakeService& service) {
  m_auth = std::make_shared<AuthState>();
  // deleteAccount() reaches the passphrases through this pointer, so it must be set before any
  // account can be deleted.
  m_state->auth = m_auth;
  const std::shared_ptr<State> state = m_state;
  const std::shared_ptr<AuthState> auth = m_auth;

  service.route(
      "POST", "/v1/auth/login", [state, auth](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!hasText(body, "email") || !hasText(body, "password")) {
          return errorReply(400, "BAD_REQUEST", "email and password are required");
        }
        const std::string email = normalisedEmail(body.at("email").get<std::string>());
        // Refers into body, which lives until the handler returns.
        const std::string& password = body.at("password").get_ref<const std::string&>();
        std::lock_guard lock(state->mutex);
        for (const auto& [user, account] : state->accounts) {
          if (normalisedEmail(account.email) != email) continue;
          // Leaves the loop for the common 401, so a wrong password and an unknown address are
          // answered alike.
          if (account.password != password) break;
          ++auth->signIns[user];
          return jsonReply(200, Json{{"token", state->issueToken(user)},
                                     {"user_id", user},
                                     {"email", account.email},
                                     {"email_verified", account.emailVerified}});
        }
        return errorReply(401, "LOGIN_FAILED", "이메일 또는 비밀번호가 올바르지 않습니다.");
      });

  service.route("GET", "/v1/me", [state](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const State::Account* account = state->signedInAccount(request);
    if (account == nullptr) return signInRequired();
    // Read from the account record and not from the token's entry, so an address verified after
    // signing in shows up at once.
    const State::AccountRecord& record = state->accounts.at(account->userId);
    return jsonReply(200, Json{{"user_id", account->userId},
                               {"email", record.email},
                               {"email_verified", record.emailVerified}});
  });

  service.route("POST", "/v1/auth/logout",
                [state, auth](const LoggedRequest& request, const PathParams&) {
                  std::lock_guard lock(state->mutex);
                  ++auth->signOuts;
                  const std::string token = bearerOf(request);
                  // Only a token that was live goes on the revoked list. The sign-out is counted
                  // and answered with ok either way.
                  if (state->accountsByToken.erase(token) > 0) state->revokedTokens.insert(token);
                  return jsonReply(200, Json{{"ok", true}});
                });

  service.route("GET", "/v1/vault", [state, auth](const LoggedRequest& request, const PathParams&) {
    std::lock_guard lock(state->mutex);
    const State::Account* account = state->signedInAccount(request);
    if (account == nullptr) return signInRequired();
    // Creates an empty entry on first reading, which is answered as two nulls and still counts as
    // unset for the POST route.
    const AuthState::Vault& vault = auth->vaults[account->userId];
    return jsonReply(200, Json{{"salt", vault.salt}, {"check", vault.check}});
  });

  service.route("POST", "/v1/vault",
                [state, auth](const LoggedRequest& request, const PathParams&) {
                  const Json body = Json::parse(request.body, nullptr, false);
                  if (!hasText(body, "salt") || !hasText(body, "check")) {
                    return errorReply(400, "BAD_REQUEST", "salt and check are required");
                  }
                  std::lock_guard lock(state->mutex);
                  const State::Account* account = state->signedInAccount(request);
                  if (account == nullptr) return signInRequired();
                  AuthState::Vault& vault = auth->vaults[account->userId];
                  // The first passphrase stays: a second PC of the account must derive the same
                  // key.
                  if (vault.salt.is_null()) vault = {body.at("salt"), body.at("check")};
                  // Answers with what is stored, not with what was sent: if one PC has set salt A
                  // and a second posts salt B, the second gets A back.
                  return jsonReply(200, Json{{"salt", vault.salt}, {"check", vault.check}});
                });
}

}  // namespace qela::testing
