// What the service tells anyone, with or without a token: its privacy notice, and the release
// policy of each platform that the app's update check reads.

#include <utility>

#include "qela/testing/server_model.h"
#include "server_model_state.h"

namespace qela::testing {

// Kept behind its own shared pointer but guarded by the mutex in State, so each access here takes
// that mutex first. The setters and getters below dereference m_notices unchecked, so routeNotices
// must have run before them.
struct ServerModel::NoticeState {
  std::string privacyNotice =
      "QELA 개인정보처리 안내\n\n서비스는 계정의 이메일 주소, 등록한 기기, 파일 열람·공유 "
      "기록을 보관합니다. 보호 암호와 파일 내용은 서버로 보내지 않습니다.";
  std::map<std::string, Json> releasePolicies;  // by platform
  int privacyReads = 0;
  // Counts requests by platform, whether or not the platform has a policy.
  std::map<std::string, int> releaseReads;
};

void ServerModel::routeNotices(FakeService& service) {
  m_notices = std::make_shared<NoticeState>();
  // The handlers hold copies of the shared pointers instead of this, so the state they touch lives
  // as long as they do.
  const std::shared_ptr<State> state = m_state;
  const std::shared_ptr<NoticeState> notices = m_notices;
  using namespace server_paths;

  service.route("GET", kPrivacy, [state, notices](const LoggedRequest&, const PathParams&) {
    std::lock_guard lock(state->mutex);
    ++notices->privacyReads;
    return jsonReply(200, Json{{"text", notices->privacyNotice}});
  });

  service.route("GET", kReleasePolicy,
                [state, notices](const LoggedRequest&, const PathParams& params) {
                  std::lock_guard lock(state->mutex);
                  const std::string& platform = params.at("platform");
                  // Counted before the lookup, so a 404 counts too: two requests for a platform
                  // without a policy make releasePolicyReads answer 2.
                  ++notices->releaseReads[platform];
                  const auto it = notices->releasePolicies.find(platform);
                  if (it == notices->releasePolicies.end()) {
                    return errorReply(404, "NOT_FOUND", "no release policy for this platform");
                  }
                  return jsonReply(200, it->second);
                });
}

void ServerModel::setPrivacyNotice(std::string text) {
  std::lock_guard lock(m_state->mutex);
  m_notices->privacyNotice = std::move(text);
}

std::string ServerModel::privacyNotice() const {
  std::lock_guard lock(m_state->mutex);
  return m_notices->privacyNotice;
}

void ServerModel::setReleasePolicy(const std::string& platform, Json policy) {
  std::lock_guard lock(m_state->mutex);
  // A null policy removes the entry, and the route answers 404 for that platform again; any other
  // value replaces what was stored.
  if (policy.is_null()) {
    m_notices->releasePolicies.erase(platform);
  } else {
    m_notices->releasePolicies[platform] = std::move(policy);
  }
}

int ServerModel::privacyNoticeReads() const {
  std::lock_guard lock(m_state->mutex);
  return m_notices->privacyReads;
}

int ServerModel::releasePolicyReads(const std::string& platform) const {
  std::lock_guard lock(m_state->mutex);
  const auto it = m_notices->releaseReads.find(platform);
  // The lookup adds no entry, and a platform not yet asked for reads as 0.
  return it == m_notices->releaseReads.end() ? 0 : it->second;
}

}  // namespace qela::testing
