// The service calls of sharing against the fake service: the capability check, the forms the
// replies must have, and ids that never reach a request path unless they are identifiers.

#include "qela/app/share/share_service.h"

#include <gtest/gtest.h>

#include "api_client_fixture.h"

namespace qela::app {
namespace {

class ShareServiceTest : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    restoreLegacy("legacy-token-1", "u1");
    // Drops whatever the setup requested, so that a test finding the log empty speaks only of its
    // own calls.
    m_service.clearLog();
  }
};

// The member has to be the JSON value false. A missing member, the string "false" and the number 0
// all leave sharing on, so a loose conversion to bool in the check would fail here.
TEST_F(ShareServiceTest, OnlyAShareMemberOfExactlyFalseTurnsSharingOff) {
  const struct {
    const char* reply;
    bool disabled;
  } cases[] = {
      {R"({"share": false})", true}, {R"({})", false},  // an older service without the member
      {R"({"share": true})", false}, {R"({"share": "false"})", false},
      {R"({"share": 0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    m_service.script("GET", "/v1/capabilities", qela::testing::ScriptedReply::json(200, c.reply));
    if (c.disabled) {
      const auto e = errorOf(requireSharingEnabled(*m_client, true));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code(), QStringLiteral("FEATURE_DISABLED"));
      EXPECT_EQ(e->message(), QStringLiteral("서버에서 파일 공유가 꺼져 있습니다. 관리자에게 서버 "
                                             "업데이트와 공유 설정을 요청해 주세요."));
    } else {
      run(requireSharingEnabled(*m_client, true));
    }
  }
  // The loop above has logged its capability requests, so the log is emptied before the check that
  // passing false as the second argument sends no request at all.
  m_service.clearLog();
  run(requireSharingEnabled(*m_client, false));
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ShareServiceTest, IdsThatAreNotIdentifiersAreNeverSent) {
  // The ids cover a step up the path, a slash, an empty id, a query mark and excess length. The
  // last is 101 plain letters, so only their number can get it refused.
  for (const QString& id : {QStringLiteral("../files"), QStringLiteral("a/b"), QString(),
                            QStringLiteral("id?x=1"), QString(101, QLatin1Char('a'))}) {
    EXPECT_TRUE(errorOf(listShareGrants(*m_client, id)).has_value());
    EXPECT_TRUE(errorOf(revokeShare(*m_client, id)).has_value());
    EXPECT_TRUE(errorOf(postShareKey(*m_client, id, "v3s:AAAA")).has_value());
  }
  // One check covers all fifteen calls, five ids through three functions: an error alone would not
  // show that the request stayed unsent.
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ShareServiceTest, RepliesMustHaveTheirForm) {
  // Three replies for the three calls below, in order. The first is an object where a list is due.
  // The second has one entry that is no object, which fails the whole list instead of being
  // skipped. The third passes with share_id alone, so the other members are not demanded at this
  // level.
  m_service.script("GET", "/v1/files/file-1/shares",
                   {qela::testing::ScriptedReply::json(200, R"({"shares": []})"),
                    qela::testing::ScriptedReply::json(200, R"([{"share_id": "sh-1"}, 3])"),
                    qela::testing::ScriptedReply::json(200, R"([{"share_id": "sh-1"}])")});
  EXPECT_EQ(errorOf(listShareGrants(*m_client, QStringLiteral("file-1")))->code(),
            QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(errorOf(listShareGrants(*m_client, QStringLiteral("file-1")))->code(),
            QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(run(listShareGrants(*m_client, QStringLiteral("file-1"))).size(), 1u);

  // Both replies have status 200, so the first is refused for its form alone: an array where an
  // object is due.
  m_service.script("POST", "/v1/sessions/sess-1/share",
                   {qela::testing::ScriptedReply::json(200, R"(["file-1"])"),
                    qela::testing::ScriptedReply::json(200, R"({"file_id": "file-1"})")});
  EXPECT_EQ(errorOf(postShareKey(*m_client, QStringLiteral("sess-1"), "v3s:AAAA"))->code(),
            QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(run(postShareKey(*m_client, QStringLiteral("sess-1"), "v3s:AAAA")).at("file_id"),
            "file-1");
  // Without this PC's registration for the user the terminal is null.
  const Json body = Json::parse(m_service.requests().back().body);
  // Comparing the whole body shows that terminal_id is sent as an explicit null, not left out, and
  // that nothing else goes along.
  EXPECT_EQ(body, (Json{{"terminal_id", nullptr}, {"wrapped_dek", "v3s:AAAA"}}));

  // For an error status the service's own message has to reach the caller unchanged.
  m_service.script("DELETE", "/v1/shares/sh-1",
                   qela::testing::ScriptedReply::json(404, R"({"code": "NOT_FOUND",
                                                               "message": "공유가 없습니다."})"));
  EXPECT_EQ(errorOf(revokeShare(*m_client, QStringLiteral("sh-1")))->message(),
            QStringLiteral("공유가 없습니다."));
}

}  // namespace
}  // namespace qela::app
