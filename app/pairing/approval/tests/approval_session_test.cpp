// The session calls and the kit beneath them: the fake service's routes with path patterns, the
// server model's sessions, and the calls' own checks before anything is sent.

#include "approval_fixture.h"
#include "spoiled_text.h"

namespace qela::app {
namespace {

using qela::testing::LoggedRequest;
using qela::testing::PathParams;
using qela::testing::ScriptedReply;

// Runs the session calls through a real client against a local fake service and checks two things:
// what each call returns and what reached the service. The request log is the main witness,
// because a call that refuses its input must leave no entry there. The server model behind the
// fixture keeps the sessions, so a test can create one, approve it with the kit's phone and then
// spend it. The first test sets up its own service and points the client at it, and has to point
// the client back before that service is destroyed.
class ApprovalSessionTest : public ApprovalFixture {};

TEST_F(ApprovalSessionTest, RoutesMatchWholeSegmentsAndScriptsWin) {
  qela::testing::FakeService service;
  std::vector<std::string> seen;
  // The cancel handler appends under this lock, so the list stays whole even if the service runs
  // its handlers on another thread.
  std::mutex mutex;
  service.route("POST", "/v1/things/{id}/cancel", [&](const LoggedRequest& r, const PathParams& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p.at("id") + "|" + r.body);
    return ScriptedReply::json(200, R"({"route":"cancel"})");
  });
  service.route("GET", "/v1/things/{id}", [](const LoggedRequest&, const PathParams& p) {
    return ScriptedReply::json(200, Json{{"route", "first"}, {"id", p.at("id")}}.dump());
  });
  // The client needs both the address and the certificate of this local service; with the
  // fixture's certificate list alone the TLS connection would not be accepted.
  ApiClientConfig c = config();
  c.baseUrl = QString::fromStdString(service.baseUrl());
  c.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(service.caPem()));
  makeClient(c);
  restoreLegacy();

  const struct {
    const char* method;
    const char* path;
    const char* route;  // "" for none (404)
  } cases[] = {
      {"GET", "/v1/things/a1", "first"},   {"POST", "/v1/things/a1/cancel", "cancel"},
      {"GET", "/v1/things/a1/cancel", ""}, {"GET", "/v1/things", ""},
      {"GET", "/v1/things/a1/b2", ""},     {"POST", "/v1/things/a1", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    RequestOptions options;
    if (std::string(k.method) == "POST") options.body = Json{{"n", 1}};
    auto p = start(
        m_client->requestJson(QString::fromLatin1(k.method), QString::fromLatin1(k.path), options));
    ASSERT_TRUE(qela::testing::finish(p));
    // An empty route text starts with the terminator, which marks a case that no pattern may
    // match: too few segments, too many, or the wrong method.
    if (*k.route == '\0') {
      ASSERT_TRUE(p->error);
      EXPECT_EQ(errorOf(p)->code(), QStringLiteral("NOT_SCRIPTED"));
    } else {
      ASSERT_FALSE(p->error);
      EXPECT_EQ(p->value->at("route"), k.route);
    }
  }
  // Two POST cases were sent, but one entry is expected: the POST without the cancel segment must
  // not fall through to the cancel handler.
  EXPECT_EQ(seen, std::vector<std::string>{R"(a1|{"n":1})"});

  // A later route of the same pattern replaces the first; a script wins for its exact path.
  service.route("GET", "/v1/things/{id}", [](const LoggedRequest&, const PathParams&) {
    return ScriptedReply::json(200, R"({"route":"second"})");
  });
  service.script("GET", "/v1/things/b2", ScriptedReply::json(200, R"({"route":"script"})"));
  EXPECT_EQ(run(m_client->requestJson(QStringLiteral("GET"), QStringLiteral("/v1/things/a1")))
                .at("route"),
            "second");
  EXPECT_EQ(run(m_client->requestJson(QStringLiteral("GET"), QStringLiteral("/v1/things/b2")))
                .at("route"),
            "script");
  // Six requests from the table and two after it make eight.
  EXPECT_EQ(service.requests().size(), 8u);  // routed, scripted and unanswered alike
  // The client's kept-alive connections go before the service, which would wait them out.
  makeClient(config());
}

TEST_F(ApprovalSessionTest, RelyingNoncesAreFreshUnpaddedBase64Url) {
  std::set<QString> seen;
  for (int i = 0; i < 64; ++i) {
    const QString nonce = newRelyingNonce();
    // 43 is the unpadded length of 32 bytes: 256 bits in groups of 6 give 42.7, rounded up. A
    // padded text would have 44 characters and end in '=', which the loop below refuses as well.
    ASSERT_EQ(nonce.size(), 43);
    for (QChar ch : nonce) {
      ASSERT_TRUE(ch.isLetterOrNumber() || ch == QLatin1Char('-') || ch == QLatin1Char('_'))
          << nonce.toStdString();
    }
    seen.insert(nonce);
  }
  // A repeated nonce would collapse in the set and leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(ApprovalSessionTest, CallsSendTheirBodiesAndRefuseAnIdThatIsNoIdentifier) {
  const Json created =
      run(createApprovalSession(*m_client, QStringLiteral("file-1"), QStringLiteral("nonce-1"),
                                ShareRequest{"lee@example.com", 48.0, 1}));
  // The share argument alone turns the request for a file into a SHARE_GRANT.
  EXPECT_EQ(created.at("action_type"), "SHARE_GRANT");
  const QString id = QString::fromStdString(created.at("session_id").get<std::string>());
  EXPECT_EQ(run(getApprovalSession(*m_client, id)).at("status"), "WAITING_QR");
  run(postSessionCancel(*m_client, id));
  EXPECT_EQ(m_model->session(id.toStdString())->status, "CANCELLED");

  // A path that climbs, an extra segment, an empty id, a space, and 101 plain letters, which can
  // fail by length alone.
  for (const QString& bad : {QStringLiteral("../x"), QStringLiteral("a/b"), QString(),
                             QStringLiteral("a b"), QString(101, QLatin1Char('a'))}) {
    SCOPED_TRACE(bad.toStdString());
    EXPECT_EQ(errorOf(getApprovalSession(*m_client, bad))->code(),
              QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(errorOf(getApprovalEvidence(*m_client, bad))->code(),
              QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(errorOf(postSessionCancel(*m_client, bad))->code(),
              QStringLiteral("INVALID_RESPONSE"));
  }
  // Create, get and cancel make three. The fifteen refused calls, three for each of five ids,
  // added nothing.
  EXPECT_EQ(m_service.requests().size(), 3u);

  const auto requests = m_service.requests();
  EXPECT_EQ(Json::parse(requests[0].body),
            (Json{{"terminal_id", "pc-1"},
                  {"file_id", "file-1"},
                  {"share", {{"email", "lee@example.com"}, {"hours", 48.0}, {"max_opens", 1}}},
                  {"relying_nonce", "nonce-1"}}));
  EXPECT_EQ(requests[2].body, "");

  // Without a device id of this account the terminal is JSON null.
  ASSERT_TRUE(m_prefs.set("device_user_id", std::string("someone-else")).ok());
  run(createApprovalSession(*m_client, QStringLiteral("file-1"), QStringLiteral("n"),
                            std::nullopt));
  // A missing share leaves its key out of the body, while a missing terminal keeps its key with
  // the value null.
  EXPECT_EQ(Json::parse(m_service.requests().back().body),
            (Json{{"terminal_id", nullptr}, {"file_id", "file-1"}, {"relying_nonce", "n"}}));
}

TEST_F(ApprovalSessionTest, AnIdWithMoreThanItsFormGoesIntoNoPath) {
  for (const SpoiledText& spoiled : spoiledForms("sess-1")) {
    SCOPED_TRACE(spoiled.how);
    const QString id = QString::fromStdString(spoiled.text);
    EXPECT_EQ(errorOf(getApprovalSession(*m_client, id))->code(),
              QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(errorOf(getApprovalEvidence(*m_client, id))->code(),
              QStringLiteral("INVALID_RESPONSE"));
    EXPECT_EQ(errorOf(postSessionCancel(*m_client, id))->code(),
              QStringLiteral("INVALID_RESPONSE"));
    // This variant hands back nothing to check for an error, so the empty log below is its test.
    cancelApprovalSession(*m_client, id);
  }
  // Gives a request that was sent by mistake time to arrive before the log is read.
  QTest::qWait(50);
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ApprovalSessionTest, ModelConsumesAnApprovalOnceWithItsToken) {
  const Json created = run(createApprovalSession(*m_client, QString::fromLatin1(kVaultFileId),
                                                 QStringLiteral("nonce-2"), std::nullopt));
  EXPECT_EQ(created.at("action_type"), "VAULT_UNLOCK");
  const QString id = QString::fromStdString(created.at("session_id").get<std::string>());
  EXPECT_EQ(errorOf(getApprovalEvidence(*m_client, id))->code(), QStringLiteral("NOT_APPROVED"));
  ASSERT_TRUE(m_model->approve(id.toStdString(), m_phone));
  const Json approval = run(getApprovalEvidence(*m_client, id));
  EXPECT_EQ(approval.at("evidence").at("relying_nonce"), "nonce-2");
  EXPECT_EQ(approval.at("evidence").at("session_id"), id.toStdString());
  // A wrong token is refused without spending the approval: the right token still works two lines
  // further on.
  EXPECT_EQ(errorOf(consumeApproval(*m_client, id, QStringLiteral("wrong")))->code(),
            QStringLiteral("APPROVAL_INVALID"));
  const QString token = QString::fromStdString(approval.at("approval_token").get<std::string>());
  EXPECT_TRUE(run(consumeApproval(*m_client, id, token)).at("items").is_array());
  // The same token a second time gets the same error code as a wrong one.
  EXPECT_EQ(errorOf(consumeApproval(*m_client, id, token))->code(),
            QStringLiteral("APPROVAL_INVALID"));
  // A session that has been consumed can no longer be denied.
  EXPECT_FALSE(m_model->deny(id.toStdString()));
}

}  // namespace
}  // namespace qela::app
