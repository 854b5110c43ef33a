// Signing in to the model: the accounts the test added sign in with their e-mail and password
// and are then named by their bearer token, as the files and sessions routes already read it;
// each account keeps the salt and check of its protection passphrase.

#include <algorithm>
#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"

namespace qela::testing {

struct ServerModel::AuthState {
  struct Vault {
    Json salt;  // null until set
    Json check;
  };
  std::map<std::string, std::string> passwords;  // by user id
  std::map<std::string, int> signIns;
  std::map<std::string, Vault> vaults;
  int signOuts = 0;
};

namespace {

using Json = nlohmann::json;

std::string normalisedEmail(std::string text) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), [&](char c) {
               return space(static_cast<unsigned char>(c));
             }));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool hasText(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body.at(key).is_string();
}

ScriptedReply signInRequired() { return errorReply(401, "UNAUTHORIZED", "로그인이 필요합니다."); }

}  // namespace

void ServerModel::setPassword(const std::string& userId, const std::string& password) {
  std::lock_guard lock(m_state->mutex);
  m_auth->passwords[userId] = password;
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

void ServerModel::routeAuth(FakeService& service) {
  m_auth = std::make_shared<AuthState>();
  const std::shared_ptr<State> state = m_state;
  const std::shared_ptr<AuthState> auth = m_auth;
  // The account a bearer token names; none for a missing or unknown token.
  const auto accountByToken = [](const State& model,
                                 const LoggedRequest& request) -> const State::Account* {
    const std::string authorization = request.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return nullptr;
    const auto it = model.accountsByToken.find(authorization.substr(kBearer.size()));
    return it == model.accountsByToken.end() ? nullptr : &it->second;
  };

  service.route(
      "POST", "/v1/auth/login", [state, auth](const LoggedRequest& request, const PathParams&) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!hasText(body, "email") || !hasText(body, "password")) {
          return errorReply(400, "BAD_REQUEST", "email and password are required");
        }
        const std::string email = normalisedEmail(body.at("email").get<std::string>());
        const std::string& password = body.at("password").get_ref<const std::string&>();
        std::lock_guard lock(state->mutex);
        for (const auto& [token, account] : state->accountsByToken) {
          if (normalisedEmail(account.email) != email) continue;
          const auto known = auth->passwords.find(account.userId);
          if (known == auth->passwords.end() || known->second != password) break;
          ++auth->signIns[account.userId];
          return jsonReply(200, Json{{"token", token},
                                     {"user_id", account.userId},
                                     {"email", account.email},
                                     {"email_verified", true}});
        }
        return errorReply(401, "LOGIN_FAILED", "이메일 또는 비밀번호가 올바르지 않습니다.");
      });

  service.route("GET", "/v1/me",
                [state, accountByToken](const LoggedRequest& request, const PathParams&) {
                  std::lock_guard lock(state->mutex);
                  const State::Account* account = accountByToken(*state, request);
                  if (account == nullptr) return signInRequired();
                  return jsonReply(200, Json{{"user_id", account->userId},
                                             {"email", account->email},
                                             {"email_verified", true}});
                });

  service.route("POST", "/v1/auth/logout", [state, auth](const LoggedRequest&, const PathParams&) {
    std::lock_guard lock(state->mutex);
    ++auth->signOuts;
    return jsonReply(200, Json{{"ok", true}});
  });

  service.route("GET", "/v1/vault",
                [state, auth, accountByToken](const LoggedRequest& request, const PathParams&) {
                  std::lock_guard lock(state->mutex);
                  const State::Account* account = accountByToken(*state, request);
                  if (account == nullptr) return signInRequired();
                  const AuthState::Vault& vault = auth->vaults[account->userId];
                  return jsonReply(200, Json{{"salt", vault.salt}, {"check", vault.check}});
                });

  service.route("POST", "/v1/vault",
                [state, auth, accountByToken](const LoggedRequest& request, const PathParams&) {
                  const Json body = Json::parse(request.body, nullptr, false);
                  if (!hasText(body, "salt") || !hasText(body, "check")) {
                    return errorReply(400, "BAD_REQUEST", "salt and check are required");
                  }
                  std::lock_guard lock(state->mutex);
                  const State::Account* account = accountByToken(*state, request);
                  if (account == nullptr) return signInRequired();
                  AuthState::Vault& vault = auth->vaults[account->userId];
                  // The first passphrase stays: a second PC of the account must derive the same
                  // key.
                  if (vault.salt.is_null()) vault = {body.at("salt"), body.at("check")};
                  return jsonReply(200, Json{{"salt", vault.salt}, {"check", vault.check}});
                });
}

}  // namespace qela::testing
