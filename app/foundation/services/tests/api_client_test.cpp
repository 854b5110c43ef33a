/*
 * Runs ApiClient against the scripted service and checks three sides of a call: the value or
 * ApiError it ends with, the requests that reached the service, and what is left in the stores and
 * the session. Tables hold the cases that differ only in data, and their last argument names each
 * row. Tests of a reply cut short use start(), change something while the request is open, and
 * only then collect the error. The closing test needs no client: it checks text patterns alone.
 */
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>

#include "api_client_fixture.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/services/text_form.h"

namespace qela::app {
namespace {

using qela::testing::ScriptedReply;
using namespace std::chrono_literals;

// These texts are written out rather than taken from msg::, so a changed wording in the client
// fails the tables. Rows that expect one append the status to it, as in " (409)".
const QString kDefaultMessage =
    QStringLiteral("요청을 처리하지 못했습니다. 서버 주소를 확인해 주세요.");
const QString kParseMessage =
    QStringLiteral("서버 응답을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요.");
const QString kServerMessage =
    QStringLiteral("서버에 문제가 있습니다. 잠시 후 다시 시도해 주세요.");

// The name becomes part of the test's name, so it must be unique in its table and made of letters
// and digits. An empty retryAfter means that the error must carry no wait at all, which is not the
// same as a wait of 0.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  QString code;
  QString message;
  std::optional<qint64> retryAfter;
};

// Each row runs as a test of its own with a new fixture, so scripts, stores and the request log
// never carry over from one row to the next.
class RequestErrorTable : public ApiClientFixture,
                          public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RequestErrorTable, MapsStatusAndBodyToCodeMessageAndRetryAfter) {
  const ErrorCase& c = GetParam();
  m_service.script("GET", "/v1/things", ScriptedReply::json(c.status, c.body));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), c.code);
  EXPECT_EQ(e->message(), c.message);
  EXPECT_EQ(e->retryAfter(), c.retryAfter);
  // One logged request shows that the client does not retry by itself, not even on 429 or 503.
  EXPECT_EQ(m_service.requestCount("/v1/things"), 1u);
}

// A wait counts only as a JSON number: 12.9 is cut to 12, while the text "12" gives none. A server
// error normally hides what the service said: the 502 row sends a code, a message and a wait, and
// expects none of them back, but MAIL_SEND_FAILED passes through at 503. A body that is not JSON
// gives SERVER_ERROR at 503 and INVALID_RESPONSE at 404 and even at 200. Bytes that are not UTF-8
// get a message without the status.
INSTANTIATE_TEST_SUITE_P(
    Replies, RequestErrorTable,
    ::testing::Values(
        ErrorCase{"CodeAndMessage", 400,
                  R"({"code":"WRONG_PASSWORD","message":"비밀번호가 틀렸습니다."})",
                  QStringLiteral("WRONG_PASSWORD"), QStringLiteral("비밀번호가 틀렸습니다."),
                  std::nullopt},
        ErrorCase{"NoCodeGivesErrorAndDefault", 409, R"({"message":5})", QStringLiteral("ERROR"),
                  kDefaultMessage + QStringLiteral(" (409)"), std::nullopt},
        ErrorCase{"NonObjectBody", 400, "[1,2]", QStringLiteral("ERROR"),
                  kDefaultMessage + QStringLiteral(" (400)"), std::nullopt},
        ErrorCase{"RetryAfterTruncated", 429, R"({"code":"RATE_LIMITED","retry_after":12.9})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"), 12},
        ErrorCase{"RetryAfterTextIgnored", 429, R"({"code":"RATE_LIMITED","retry_after":"12"})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"),
                  std::nullopt},
        // A wait is held to a day, and a negative one is none at all.
        ErrorCase{"RetryAfterHugeIsADay", 429, R"({"code":"RATE_LIMITED","retry_after":1e300})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"),
                  86400},
        ErrorCase{"RetryAfterTwoToTheFiftyThreeIsADay", 429,
                  R"({"code":"RATE_LIMITED","retry_after":9007199254740992})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"),
                  86400},
        ErrorCase{"RetryAfterBeyondInt64IsADay", 429,
                  R"({"code":"RATE_LIMITED","retry_after":18446744073709551615})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"),
                  86400},
        ErrorCase{"RetryAfterNegativeIsZero", 429, R"({"code":"RATE_LIMITED","retry_after":-1})",
                  QStringLiteral("RATE_LIMITED"), kDefaultMessage + QStringLiteral(" (429)"), 0},
        ErrorCase{"RetryAfterNaNTextIgnored", 429,
                  R"({"code":"RATE_LIMITED","retry_after":"NaN"})", QStringLiteral("RATE_LIMITED"),
                  kDefaultMessage + QStringLiteral(" (429)"), std::nullopt},
        ErrorCase{"Unauthorized401WithOtherCode", 401, R"({"code":"WRONG_CODE"})",
                  QStringLiteral("WRONG_CODE"), kDefaultMessage + QStringLiteral(" (401)"),
                  std::nullopt},
        ErrorCase{"MailSendFailedKeepsItsCode", 503,
                  R"({"code":"MAIL_SEND_FAILED","message":"메일을 보내지 못했습니다."})",
                  QStringLiteral("MAIL_SEND_FAILED"), QStringLiteral("메일을 보내지 못했습니다."),
                  std::nullopt},
        ErrorCase{"ServerErrorHidesCode", 502,
                  R"({"code":"UPSTREAM","message":"x","retry_after":3})",
                  QStringLiteral("SERVER_ERROR"), kServerMessage + QStringLiteral(" (502)"),
                  std::nullopt},
        ErrorCase{"HtmlOn503", 503, "<html>busy</html>", QStringLiteral("SERVER_ERROR"),
                  kParseMessage + QStringLiteral(" (503)"), std::nullopt},
        ErrorCase{"HtmlOn404", 404, "<html>nope</html>", QStringLiteral("INVALID_RESPONSE"),
                  kParseMessage + QStringLiteral(" (404)"), std::nullopt},
        ErrorCase{"HtmlOn200", 200, "<html>", QStringLiteral("INVALID_RESPONSE"),
                  kParseMessage + QStringLiteral(" (200)"), std::nullopt},
        ErrorCase{"MalformedUtf8", 200, "\"\xff\"", QStringLiteral("INVALID_RESPONSE"),
                  msg::invalidResponseBody(), std::nullopt},
        ErrorCase{"RedirectIsAnError", 302, "", QStringLiteral("ERROR"),
                  kDefaultMessage + QStringLiteral(" (302)"), std::nullopt}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

struct SuccessCase {
  const char* name;
  int status;
  std::string body;
  Json expected;
};

class RequestSuccessTable : public ApiClientFixture,
                            public ::testing::WithParamInterface<SuccessCase> {};

// requestJson() hands over the decoded value itself, where request() returns a variant that may
// hold raw bytes instead.
TEST_P(RequestSuccessTable, DeliversDecodedJsonOfAny2xx) {
  const SuccessCase& c = GetParam();
  m_service.script("GET", "/v1/things", ScriptedReply::json(c.status, c.body));
  const Json got = run(m_client->requestJson(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  EXPECT_EQ(got, c.expected);
}

// An empty body is delivered as an empty object, neither null nor a parse error, at 200 as well as
// at 204. The top level need not be an object: the body "5" arrives as the number 5.
INSTANTIATE_TEST_SUITE_P(
    Replies, RequestSuccessTable,
    ::testing::Values(SuccessCase{"EmptyBodyIsEmptyObject", 200, "", Json::object()},
                      SuccessCase{"EmptyList", 200, "[]", Json::array()},
                      SuccessCase{"Scalar", 201, "5", Json(5)},
                      SuccessCase{"Object", 204, "", Json::object()},
                      SuccessCase{"Korean", 200, R"({"name":"한글"})", Json{{"name", "한글"}}}),
    [](const ::testing::TestParamInfo<SuccessCase>& p) { return std::string(p.param.name); });

TEST_F(ApiClientFixture, RedirectIsNotFollowed) {
  ScriptedReply redirect = ScriptedReply::json(302, "");
  // The target is scripted to answer 200, so a client that followed the redirect would succeed
  // here. The ERROR code and the single logged request rule that out.
  redirect.headers = {{"Location", m_service.baseUrl() + "/v1/elsewhere"}};
  m_service.script("GET", "/v1/things", redirect);
  m_service.script("GET", "/v1/elsewhere", ScriptedReply::json(200, "{}"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("ERROR"));
  EXPECT_EQ(m_service.requests().size(), 1u);
  EXPECT_EQ(m_service.requestCount("/v1/elsewhere"), 0u);
}

TEST_F(ApiClientFixture, StalledHeadersTimeOut) {
  ApiClientConfig c = config();
  // Far below the 10 s that the headers are held back, so the deadline must pass before the reply
  // can begin.
  c.headerTimeout = 200ms;
  makeClient(c);
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.headerDelay = 10s;
  m_service.script("GET", "/v1/things", slow);
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("TIMEOUT"));
  m_service.stop();
}

TEST_F(ApiClientFixture, PerCallTimeoutOverridesDefault) {
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.headerDelay = 10s;
  m_service.script("GET", "/v1/things", slow);
  RequestOptions o;
  o.timeout = 150ms;
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things"), o));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("TIMEOUT"));
  m_service.stop();
}

TEST_F(ApiClientFixture, StalledBodyTimesOut) {
  ApiClientConfig c = config();
  // The headers arrive in time and the body then stops short, so it is the body's 200 ms that runs
  // out and not the 3000 ms for the headers.
  c.bodyTimeout = 200ms;
  makeClient(c);
  ScriptedReply stall = ScriptedReply::json(200, R"({"items":[1,2,3,4,5,6,7,8]})");
  stall.stallBodyAfter = 6;
  m_service.script("GET", "/v1/things", stall);
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("TIMEOUT"));
  m_service.stop();
}

// A reply of the HTTP client that request() does not read, as the witness client sends.
QNetworkReply* getThings(ApiClient& client, const std::string& caPem, const std::string& base) {
  QNetworkRequest req(QUrl(QString::fromStdString(base) + QStringLiteral("/v1/things")));
  // This request is built without the client's help, so it has to bring the test CA itself; the
  // default configuration does not know it and the handshake would fail.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(caPem)));
  req.setSslConfiguration(ssl);
  // Qt leaves the deletion of a reply to whoever asked for it. Here readBodyBytes() takes that
  // over, because its ReplyReader makes itself the parent of the reply.
  return client.httpClient().get(req);
}

// The reader asks for at most one byte more than the room left, which is enough to notice an
// excess. With a body of 1000 bytes and a limit of 1000 it asks for up to 1001, gets 1000 and
// completes. With 999 the 1000th byte already exceeds the limit, and with 0 the first byte does.
TEST_F(ApiClientFixture, ReadBodyBytesKeepsToItsLimit) {
  const std::string body(1000, 'x');
  struct Case {
    qsizetype limit;
    bool fits;
  };
  for (const Case c : {Case{1000, true}, Case{999, false}, Case{0, false}}) {
    m_service.script("GET", "/v1/things", ScriptedReply::json(200, body));
    auto p = start(m_client->readBodyBytes(
        getThings(*m_client, m_service.caPem(), m_service.baseUrl()), c.limit));
    if (c.fits) {
      ASSERT_TRUE(finish(p)) << c.limit;
      EXPECT_EQ(p->value, QByteArray::fromStdString(body));
    } else {
      auto e = errorOf(p);
      ASSERT_TRUE(e) << c.limit;
      EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
    }
  }
}

TEST_F(ApiClientFixture, ReadBodyBytesOfAReplyThatAlreadyEnded) {
  m_service.script("GET", "/v1/things", ScriptedReply::json(200, "done"));
  QNetworkReply* reply = getThings(*m_client, m_service.caPem(), m_service.baseUrl());
  // The wait runs the event loop until the reply has emitted finished(), before any reader is
  // connected to it. The reader then relies on its constructor, which sees isFinished() and queues
  // onFinished() itself; without that the task would hang until its deadline. The body is still
  // buffered in the reply and is read at that point.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
  auto p = start(m_client->readBodyBytes(reply, 100));
  ASSERT_TRUE(finish(p));
  EXPECT_EQ(p->value, QByteArrayLiteral("done"));
}

TEST_F(ApiClientFixture, ReadBodyBytesOfAStalledBodyTimesOut) {
  ApiClientConfig c = config();
  // No header timeout is passed below, so these 200 ms apply twice: first to the wait for the
  // headers, then, from a restarted timer, to the body. The 64 bytes lie well under the limit of
  // 1000, so size cannot be what ends the call.
  c.bodyTimeout = 200ms;
  makeClient(c);
  ScriptedReply stall = ScriptedReply::json(200, std::string(64, 'y'));
  stall.stallBodyAfter = 6;
  m_service.script("GET", "/v1/things", stall);
  auto e = errorOf(
      m_client->readBodyBytes(getThings(*m_client, m_service.caPem(), m_service.baseUrl()), 1000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("TIMEOUT"));
  m_service.stop();
}

TEST_F(ApiClientFixture, RefusedConnectionIsNetworkError) {
  // Taken while the service still runs, so that its base URL names a port that was in use and is
  // closed by the next line.
  ApiClientConfig c = config();
  m_service.stop();
  makeClient(c);
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("NETWORK_ERROR"));
}

TEST_F(ApiClientFixture, UntrustedCertificateIsNetworkError) {
  ApiClientConfig c = config();
  c.caCertificates.clear();  // the system's anchors do not know the test CA
  makeClient(c);
  // A good reply is ready, so the failure can only come from the handshake. The caller sees the
  // same code as for a refused connection, since in both cases no HTTP exchange took place.
  m_service.script("GET", "/v1/things", ScriptedReply::json(200, "{}"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("NETWORK_ERROR"));
}

// One base URL and path that must be refused, with the code to expect. Base and path vary
// separately because either one alone can make the address unacceptable.
struct UrlCase {
  const char* name;
  std::string base;  // "" = the fake's own, "http" = the fake's over http
  std::string path;
  QString code;
};

class RequestUrlTable : public ApiClientFixture, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(RequestUrlTable, RefusesBeforeAnyConnection) {
  const UrlCase& c = GetParam();
  ApiClientConfig cfg = config();
  if (c.base == "http") {
    // The same port as the HTTPS service, so that a client which did connect would reach the fake.
    cfg.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(m_service.port());
  } else if (!c.base.empty()) {
    cfg.baseUrl = QString::fromStdString(c.base);
  }
  makeClient(cfg);
  // A reply is scripted although none may be fetched: the empty log at the end then shows that the
  // address was refused before anything was sent.
  m_service.script("GET", "/v1/things", ScriptedReply::json(200, "{}"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QString::fromStdString(c.path)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), c.code);
  EXPECT_TRUE(m_service.requests().empty());
}

// Plain http has a code of its own; every other row gives INVALID_URL. A query or fragment may not
// be slipped in through the path, as parameters have their own place in RequestOptions. The
// DotSegment path would resolve to /v1/admin, which still lies under /v1, so it is refused for the
// ".." itself and not for leaving the prefix.
INSTANTIATE_TEST_SUITE_P(
    Urls, RequestUrlTable,
    ::testing::Values(
        UrlCase{"Http", "http", "/v1/things", QStringLiteral("INSECURE_URL")},
        UrlCase{"Ftp", "ftp://127.0.0.1", "/v1/things", QStringLiteral("INVALID_URL")},
        UrlCase{"UserInfo", "https://user@127.0.0.1", "/v1/things", QStringLiteral("INVALID_URL")},
        UrlCase{"QueryInPath", "", "/v1/things?x=1", QStringLiteral("INVALID_URL")},
        UrlCase{"FragmentInPath", "", "/v1/things#f", QStringLiteral("INVALID_URL")},
        UrlCase{"NoHost", "https://", "/v1/things", QStringLiteral("INVALID_URL")},
        UrlCase{"DotSegment", "", "/v1/devices/../admin", QStringLiteral("INVALID_URL")},
        UrlCase{"EmptySegment", "", "/v1/devices//x", QStringLiteral("INVALID_URL")},
        UrlCase{"OutsideV1", "", "/admin", QStringLiteral("INVALID_URL")}),
    [](const ::testing::TestParamInfo<UrlCase>& p) { return std::string(p.param.name); });

// The limit is inclusive: ten bytes pass with maxBytes 10 and eleven do not. Both bodies are valid
// JSON numbers, so length is the only difference between them.
TEST_F(ApiClientFixture, BodyOverMaxBytesIsRefused) {
  m_service.script("GET", "/v1/ten", ScriptedReply::json(200, "1234567890"));
  m_service.script("GET", "/v1/eleven", ScriptedReply::json(200, "12345678901"));
  RequestOptions o;
  o.maxBytes = 10;
  EXPECT_EQ(run(m_client->requestJson(QStringLiteral("GET"), QStringLiteral("/v1/ten"), o)),
            Json(1234567890));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/eleven"), o));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
  EXPECT_EQ(e->message(), msg::invalidResponseBody());
}

TEST_F(ApiClientFixture, BodyOverDefaultCapIsRefused) {
  ApiClientConfig c = config();
  // No maxBytes is given in this test, so this default applies. The body is a valid JSON string of
  // 4002 bytes, quotes included, and would be accepted if it were not for its size.
  c.defaultMaxBody = 1024;
  makeClient(c);
  m_service.script("GET", "/v1/big",
                   ScriptedReply::json(200, "\"" + std::string(4000, 'a') + "\""));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/big")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_RESPONSE"));
}

TEST_F(ApiClientFixture, RawRequestDeliversBytesOnlyFor200) {
  // The length is given explicitly because the data starts with a zero byte; taken as a C string
  // it would be empty. The same holds for the expected value further down.
  m_service.script("GET", "/v1/blob", ScriptedReply::json(200, std::string("\x00\xff\x01", 3)));
  m_service.script("GET", "/v1/created", ScriptedReply::json(201, R"({"ok":true})"));
  m_service.script("GET", "/v1/denied", ScriptedReply::json(403, R"({"code":"DENIED"})"));
  RequestOptions o;
  o.rawBytes = true;
  o.maxBytes = 3;
  const ApiReply blob =
      run(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/blob"), o));
  ASSERT_TRUE(std::holds_alternative<QByteArray>(blob));
  EXPECT_EQ(std::get<QByteArray>(blob), QByteArray("\x00\xff\x01", 3));
  // At 201 the raw option has no effect and the body is decoded as JSON. Its 11 bytes also exceed
  // maxBytes, so the cap of 3 holds only for the bytes of a 200.
  const ApiReply created =
      run(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/created"), o));
  ASSERT_TRUE(std::holds_alternative<Json>(created));
  // An error body of a raw call is read with its own cap, not the 3 bytes meant for the blob.
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/denied"), o));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("DENIED"));
}

TEST_F(ApiClientFixture, SendsTokenContentTypeAndBodyAndNoCookies) {
  restoreLegacy("tok-123");
  ScriptedReply withCookie = ScriptedReply::json(200, "{}");
  // The path "/" makes the cookie fit every later call, so a client that kept cookies would send
  // it with the GET at the end. The POST must therefore run first.
  withCookie.headers = {{"Set-Cookie", "sid=abc; Path=/"}};
  m_service.script("POST", "/v1/things", withCookie);
  m_service.script("PUT", "/v1/blob", ScriptedReply::json(200, "{}"));
  m_service.script("GET", "/v1/things", ScriptedReply::json(200, "{}"));

  RequestOptions post;
  // The type held by the body decides the content type: Json is serialized and sent as
  // application/json, a QByteArray goes out unchanged as application/octet-stream. The GET has no
  // body and still announces application/json.
  post.body = Json{{"a", 1}};
  post.query = {{QStringLiteral("q"), QStringLiteral("x y")}};
  run(m_client->request(QStringLiteral("POST"), QStringLiteral("/v1/things"), post));
  RequestOptions put;
  put.body = QByteArray("raw");
  run(m_client->request(QStringLiteral("PUT"), QStringLiteral("/v1/blob"), put));
  run(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));

  // Each call has ended before the next begins, so the log has them in the order of the run()
  // calls.
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  // The space is sent as %20 and not as a plus sign.
  EXPECT_EQ(log[0].query, "q=x%20y");
  EXPECT_EQ(log[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[1].body, "raw");
  EXPECT_EQ(log[2].header("content-type"), "application/json");
  EXPECT_EQ(log[2].body, "");
  EXPECT_EQ(log[2].header("cookie"), "") << "a cookie from the service was sent back";
}

struct QueryCase {
  const char* name;
  QString value;
  std::string sent;  // what must stand after "email=" in the request line
};

class QueryEncodingTable : public ApiClientFixture,
                           public ::testing::WithParamInterface<QueryCase> {};

// Looks at the query twice: as it was sent, and as the service decodes it. The first pins the
// exact encoding; the second shows that a value cannot turn into another value or into a second
// parameter.
TEST_P(QueryEncodingTable, SendsEveryReservedCharacterPercentEncoded) {
  const QueryCase& c = GetParam();
  m_service.script("GET", "/v1/lookup", ScriptedReply::json(200, "{}"));
  RequestOptions options;
  options.query = {{QStringLiteral("email"), c.value}};
  run(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/lookup"), options));
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/lookup");
  EXPECT_EQ(log[0].query, "email=" + c.sent);
  // What the service reads back is the value as it was given, and nothing else.
  ASSERT_EQ(log[0].params.size(), 1u);
  EXPECT_EQ(log[0].params.begin()->first, "email");
  EXPECT_EQ(log[0].params.begin()->second, c.value.toStdString());
}

// A bare plus is commonly read back as a space, a bare "&" would begin another parameter and a
// bare "#" would cut the query off, so all of them are encoded. Other text is encoded byte by byte
// from its UTF-8 form: 김 is the three bytes EA B9 80 and becomes %EA%B9%80. Letters, digits and
// "-._~" stay as they are, which is why the dots in the addresses remain.
INSTANTIATE_TEST_SUITE_P(
    Values, QueryEncodingTable,
    ::testing::Values(QueryCase{"PlusInEmail", QStringLiteral("a+b@c.d"), "a%2Bb%40c.d"},
                      QueryCase{"Space", QStringLiteral("x y"), "x%20y"},
                      QueryCase{"Ampersand", QStringLiteral("a&b=c"), "a%26b%3Dc"},
                      QueryCase{"Equals", QStringLiteral("="), "%3D"},
                      QueryCase{"Hash", QStringLiteral("a#b"), "a%23b"},
                      QueryCase{"Slash", QStringLiteral("a/b"), "a%2Fb"},
                      QueryCase{"QuestionMark", QStringLiteral("a?b"), "a%3Fb"},
                      QueryCase{"Percent", QStringLiteral("100%"), "100%25"},
                      QueryCase{"SubDelims", QStringLiteral("!$'()*,;:[]"),
                                "%21%24%27%28%29%2A%2C%3B%3A%5B%5D"},
                      QueryCase{"NonAscii", QStringLiteral("김@예.한국"),
                                "%EA%B9%80%40%EC%98%88.%ED%95%9C%EA%B5%AD"},
                      QueryCase{"UnreservedStayAsTheyAre", QStringLiteral("Az09-._~"), "Az09-._~"}),
    [](const ::testing::TestParamInfo<QueryCase>& p) { return std::string(p.param.name); });

TEST_F(ApiClientFixture, QueryOfSeveralKeysIsJoinedInKeyOrder) {
  m_service.script("GET", "/v1/lookup", ScriptedReply::json(200, "{}"));
  RequestOptions options;
  // Given with b first and expected with a first. The "&" and "=" that join the pairs stay bare;
  // only what stands inside a value is encoded, so "1+1" becomes 1%2B1.
  options.query = {{QStringLiteral("b"), QStringLiteral("2 2")},
                   {QStringLiteral("a"), QStringLiteral("1+1")}};
  run(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/lookup"), options));
  const auto log = m_service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "a=1%2B1&b=2%202");
}

TEST_F(ApiClientFixture, ClientThatGoesAwayEndsItsOpenRequestsWithTheirReplies) {
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.headerDelay = 2s;
  m_service.script("GET", "/v1/slow", slow);
  auto pending = start(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/slow")));
  // Waits until the service has seen the request, so that it is truly open when the client is
  // destroyed. The headers are held back for 2 s, which leaves time for the steps below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.requestCount("/v1/slow") == 1; }, 5000));
  // findChild() searches the whole tree below the client, so it also finds a reply whose parent is
  // a ReplyReader. The QPointer turns null when the reply is deleted, which makes the deletion
  // visible without touching the object.
  QPointer<QNetworkReply> reply = m_client->findChild<QNetworkReply*>();
  ASSERT_FALSE(reply.isNull());
  m_client.reset();
  // The reply went with the client, not after its network manager, and the waiter was told.
  EXPECT_TRUE(reply.isNull());
  // Checked with no turn of the event loop in between. ReplyReader::abandon() resumes its waiter
  // directly for this reason: the call that finish() queues would be dropped when the reader is
  // destroyed, and the task would never end.
  ASSERT_TRUE(pending->done);
  EXPECT_THROW(std::rethrow_exception(pending->error), ObjectGone);
  // Nothing of it is left to run later in the event loop.
  QTest::qWait(100);
}

TEST_F(ApiClientFixture, RefusesTokenThatWouldBreakHeader) {
  // The session is restored with this token unchanged, as restoreLegacy() asserts; it is the
  // request that refuses it. Written into the Authorization header, the line break would end that
  // header and begin another one. The empty log shows that nothing was sent.
  restoreLegacy("tok\r\nX-Injected: 1");
  m_service.script("GET", "/v1/things", ScriptedReply::json(200, "{}"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/things")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("INVALID_TOKEN"));
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ApiClientFixture, SignOutDuringRequestGivesSessionChangedEvenOn200) {
  restoreLegacy();
  ScriptedReply slow = ScriptedReply::json(200, R"({"ok":true})");
  // Keeps the request open long enough for the session to be cleared under it. The reply itself is
  // a valid 200, so only the change of session can make the call fail.
  slow.headerDelay = 300ms;
  m_service.script("GET", "/v1/me", slow);
  auto pending = start(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
  run(m_client->clearLocalSession());
  auto e = errorOf(pending);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
  EXPECT_EQ(e->message(), msg::sessionChangedReply());
  // The request is not sent again for the session that replaced the old one.
  EXPECT_EQ(m_service.requestCount("/v1/me"), 1u);
}

TEST_F(ApiClientFixture, UserChangeDuringRawRequestGivesSessionChanged) {
  restoreLegacy();
  ScriptedReply slow = ScriptedReply::json(200, "abc");
  slow.headerDelay = 300ms;
  m_service.script("GET", "/v1/blob", slow);
  RequestOptions o;
  o.rawBytes = true;
  o.maxBytes = 10;
  auto pending = start(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/blob"), o));
  // Only the stored user changes here; the token stays and no sign-out runs. The call must fail
  // all the same, so a request is tied to its user as well as to its token. The 3 bytes fit the
  // cap of 10, which leaves size out as a cause.
  ASSERT_TRUE(m_prefs.set("user_id", std::string("someone-else")).ok());
  auto e = errorOf(pending);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SESSION_CHANGED"));
}

// One error reply and whether it must sign the user out. The reason is what signOutReason() gives
// afterwards, and is empty in the rows that leave the session alone.
struct EndingCase {
  const char* name;
  int status;
  std::string body;
  bool ends;
  QString reason;
};

class SessionEndingTable : public ApiClientFixture,
                           public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SessionEndingTable, EndsLocalSessionOnlyForSessionEndingCodes) {
  const EndingCase& c = GetParam();
  restoreLegacy();
  // The sign-out reason depends on this value: PENDING gives another text, which
  // PendingDeviceGetsRejectedReason covers.
  ASSERT_TRUE(m_prefs.set("device_status", std::string("ACTIVE")).ok());
  m_service.script("GET", "/v1/me", ScriptedReply::json(c.status, c.body));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
  ASSERT_TRUE(e);
  // The end of a session must show in all four places: the token in memory, the token in the
  // store, the signed_out flag and the reason. Rows that do not end it check that none of the four
  // was touched.
  EXPECT_EQ(m_client->accessToken().has_value(), !c.ends);
  EXPECT_EQ(m_store.values().count("token"), c.ends ? 0u : 1u);
  EXPECT_EQ(m_prefs.getBool("signed_out").value_or(false), c.ends);
  EXPECT_EQ(m_client->signOutReason().value_or(QString()), c.reason);
}

const QString kRevoked =
    QStringLiteral("기기 등록이 해제되었거나 로그인이 만료되었습니다. 다시 로그인해 주세요.");

// UNAUTHORIZED ends the session only together with 401: the same code at 403 does not, nor does
// another code at 401. The remaining codes end it at statuses other than 401. The row with 500
// matters because a server error otherwise hides its code from the caller, yet this one must still
// be recognized. ACCOUNT_DISABLED uses the service's message as the reason when there is one, and
// a fixed text when there is none.
INSTANTIATE_TEST_SUITE_P(
    Codes, SessionEndingTable,
    ::testing::Values(
        EndingCase{"Unauthorized401", 401, R"({"code":"UNAUTHORIZED"})", true, kRevoked},
        EndingCase{"Unauthorized403DoesNotEnd", 403, R"({"code":"UNAUTHORIZED"})", false, {}},
        EndingCase{"Other401DoesNotEnd", 401, R"({"code":"TOKEN_EXPIRED_SOON"})", false, {}},
        EndingCase{"SecurityLockedAnyStatus", 423, R"({"code":"SECURITY_LOCKED"})", true, kRevoked},
        EndingCase{"RefreshReusedOn500", 500, R"({"code":"REFRESH_REUSED"})", true, kRevoked},
        EndingCase{"AccountDisabledKeepsMessage", 403,
                   R"({"code":"ACCOUNT_DISABLED","message":"관리자가 중지했습니다."})", true,
                   QStringLiteral("관리자가 중지했습니다.")},
        EndingCase{"AccountDisabledDefault", 403, R"({"code":"ACCOUNT_DISABLED"})", true,
                   QStringLiteral("계정 사용이 중지되었습니다. 관리자에게 문의해 주세요.")}),
    [](const ::testing::TestParamInfo<EndingCase>& p) { return std::string(p.param.name); });

TEST_F(ApiClientFixture, PendingDeviceGetsRejectedReason) {
  restoreLegacy();
  // The reply is the same as in the Unauthorized401 row; only this stored status makes the reason
  // speak of a rejected registration.
  ASSERT_TRUE(m_prefs.set("device_status", std::string("PENDING")).ok());
  m_service.script("GET", "/v1/me", ScriptedReply::json(401, R"({"code":"UNAUTHORIZED"})"));
  // The returned error is not needed, but errorOf() still fails the test if the request succeeds.
  errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
  EXPECT_EQ(
      m_client->signOutReason(),
      QStringLiteral("기기 등록이 거절되었거나 로그인이 만료되었습니다. 다시 로그인해 주세요."));
}

TEST_F(ApiClientFixture, FailedNativeClearReplacesSessionEndingError) {
  restoreLegacy();
  // Takes the place of the successful logout scripted in SetUp(). The caller must then learn that
  // the host failed to clear, and no longer sees the UNAUTHORIZED that began the sign-out.
  m_host.script(kScrLifecycleChannel, "logout", channels::MethodResult::error("X", "y"));
  m_service.script("GET", "/v1/me", ScriptedReply::json(401, R"({"code":"UNAUTHORIZED"})"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("SECURITY_CLEAR_FAILED"));
  EXPECT_EQ(m_store.values().count("token"), 0u) << "the wipe must still happen";
}

// This code is not a sign-out: the device registration goes and the address counts as unverified,
// but the access token stays.
TEST_F(ApiClientFixture, EmailNotVerifiedClearsDeviceRegistrationAndTicks) {
  restoreLegacy();
  ASSERT_TRUE(m_prefs.set("device_id", std::string("dev-1")).ok());
  ASSERT_TRUE(m_prefs.set("device_user_id", std::string("u1")).ok());
  ASSERT_TRUE(m_prefs.set("device_status", std::string("ACTIVE")).ok());
  // Read after restoreLegacy(), so that a tick from restoring is not counted. The request must
  // then add exactly one.
  const int tick = m_client->sessionTick();
  m_service.script("GET", "/v1/me", ScriptedReply::json(403, R"({"code":"EMAIL_NOT_VERIFIED"})"));
  auto e = errorOf(m_client->request(QStringLiteral("GET"), QStringLiteral("/v1/me")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), QStringLiteral("EMAIL_NOT_VERIFIED"));
  // Compared with the optional itself, so a missing key fails too: the true written by
  // restoreLegacy() must have been replaced by false, not removed.
  EXPECT_EQ(m_prefs.getBool("email_verified"), false);
  EXPECT_FALSE(m_prefs.contains("device_id"));
  EXPECT_FALSE(m_prefs.contains("device_status"));
  EXPECT_EQ(m_client->sessionTick(), tick + 1);
  EXPECT_TRUE(m_client->accessToken().has_value());
}

TEST_F(ApiClientFixture, GenerationGuardThrowsAfterSessionReset) {
  restoreLegacy();
  // Both checks remember the session as it is when they are made, so they have to be created
  // before the work they guard. They can be called repeatedly and throw only once the session has
  // changed.
  auto generationCheck = m_client->checkGenerationUnchanged();
  auto sessionCheck = m_client->checkSessionUnchanged();
  EXPECT_NO_THROW(generationCheck());
  EXPECT_NO_THROW(sessionCheck());
  run(m_client->clearLocalSession());
  // Caught by hand rather than with EXPECT_THROW, because the message matters as well: it is what
  // tells the two checks apart.
  try {
    generationCheck();
    ADD_FAILURE() << "no throw";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), QStringLiteral("SESSION_CHANGED"));
    EXPECT_EQ(e.message(), msg::generationChanged());
  }
  try {
    sessionCheck();
    ADD_FAILURE() << "no throw";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.message(), msg::sessionChanged());
  }
}

}  // namespace
}  // namespace qela::app

namespace qela::app {
namespace {

// Every way a value from outside can carry more than its form: none may pass a format check.
TEST(TextFormTest, AWholeTextMatchesAndNothingMayTrailOrLeadIt) {
  const TextForm hex(QStringLiteral("[0-9a-f]{4}"));
  EXPECT_TRUE(hex.matches(QStringLiteral("00af")));
  EXPECT_TRUE(hex.matches(std::string_view("00af")));
  EXPECT_TRUE(isIdentifier(QStringLiteral("sess-1")));
  // A "$" in a regular expression also matches before a final line feed, so a pattern anchored
  // that way would let the first of these through. A zero character would end a C string early,
  // and U+2028 is a line separator outside ASCII.
  const QString extras[] = {QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral(" "),
                            QString(QChar(u'\0')), QString(QChar(0x2028))};
  for (const QString& extra : extras) {
    // Most of these characters are invisible in a test log, so a failure names them in hex: "\r\n"
    // shows as 0d0a.
    SCOPED_TRACE(extra.toUtf8().toHex().toStdString());
    EXPECT_FALSE(hex.matches(QStringLiteral("00af") + extra));
    EXPECT_FALSE(hex.matches(extra + QStringLiteral("00af")));
    EXPECT_FALSE(isIdentifier(QStringLiteral("sess-1") + extra));
    EXPECT_FALSE(isIdentifier(extra + QStringLiteral("sess-1")));
  }
  // An alternation is anchored as a whole, not only its first and last branch.
  const TextForm either(QStringLiteral("ab|cd"));
  // With anchors merely put around it the pattern would read ^ab|cd$, which finds a match in both
  // "abx" and "xcd". Grouping the alternatives first refuses both and still accepts "cd".
  EXPECT_TRUE(either.matches(QStringLiteral("cd")));
  EXPECT_FALSE(either.matches(QStringLiteral("abx")));
  EXPECT_FALSE(either.matches(QStringLiteral("xcd")));
}

}  // namespace
}  // namespace qela::app
