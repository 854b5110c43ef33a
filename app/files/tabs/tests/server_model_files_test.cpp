// The service model's file state over real requests: what the end-to-end road relies on.

#include <gtest/gtest.h>

#include "qela/evidence/approval_phone.h"
#include "tabs_fixture.h"

namespace qela::app::tabs_testing {
namespace {

// Two distinct hashes of SHA-256 length, so a commit can be told from the registration by content.
const std::string kHash1(64, '1');
const std::string kHash2(64, '2');

// Speaks to the service model through the real client, while state that no reply shows, such as
// approval tokens, is read from the model itself.
class ServerModelFilesTest : public TabsFixture {
 protected:
  // Sends one request and waits for its JSON reply. A null body means that none is sent, which is
  // how the GET calls use it.
  Json call(const char* method, const std::string& path, Json body = nullptr) {
    RequestOptions options;
    if (!body.is_null()) options.body = std::move(body);
    return run(m_client->requestJson(QString::fromLatin1(method), QString::fromStdString(path),
                                     std::move(options)));
  }
  // The counterpart of call for requests that must be refused; the tests compare the code of the
  // error it gives back.
  std::optional<ApiError> failure(const char* method, const std::string& path, Json body) {
    RequestOptions options;
    options.body = std::move(body);
    return errorOf(m_client->requestJson(QString::fromLatin1(method), QString::fromStdString(path),
                                         std::move(options)));
  }
  // A session asked, approved by the phone and consumed; the consume reply.
  Json approvedOpening(const std::string& fileId, Json share = nullptr) {
    // A share, when given, is part of what is asked, so the phone approves it together with the
    // opening.
    Json ask{{"terminal_id", "dev-1"}, {"file_id", fileId}};
    if (!share.is_null()) ask["share"] = share;
    // Remembered because later commits and share posts must name this session. The next
    // approvedOpening overwrites it, so copy it first if it is still needed.
    lastSession = call("POST", "/v1/sessions", ask).at("session_id").get<std::string>();
    // Approval comes before consuming, since the token sent below is there only once the phone has
    // approved.
    EXPECT_TRUE(model->approve(lastSession, phone));
    return call("POST", "/v1/approvals/consume",
                Json{{"session_id", lastSession},
                     {"approval_token", model->session(lastSession)->approvalToken}});
  }

  // One phone serves all approvals of a test.
  evidence::ApprovalPhone phone;
  std::string lastSession;
};

// Walks one file through registering, opening and committing. A single consumed session carries
// several commits, and a refused one does not use it up.
TEST_F(ServerModelFilesTest, CommitsOnlyALaterRevisionAfterAnOpening) {
  const Json registered = call("POST", "/v1/files",
                               Json{{"terminal_id", "dev-1"},
                                    {"name", "a.txt"},
                                    {"sha256", kHash1},
                                    {"size", 5},
                                    {"dek", "v3:key"}});
  const std::string id = registered.at("file_id");
  EXPECT_EQ(call("GET", "/v1/files").size(), 1u);

  // The reply hands over the key given at registration along with the file's current hash; shared
  // is false for the owner.
  const Json consumed = approvedOpening(id);
  EXPECT_EQ(consumed.at("dek"), "v3:key");
  EXPECT_EQ(consumed.at("shared"), false);
  EXPECT_EQ(consumed.at("file").at("sha256"), kHash1);

  const std::string commit = "/v1/files/" + id + "/commit";
  Json body{{"terminal_id", "dev-1"},
            {"session_id", lastSession},
            {"sha256", kHash2},
            {"size", 9},
            {"revision", 1}};
  // Revision 1 is already stale right after registration, so the first commit that can succeed is
  // 2.
  EXPECT_EQ(failure("POST", commit, body)->code(), QStringLiteral("REVISION_STALE"));
  body["revision"] = 2;
  call("POST", commit, body);
  // Checked in the model and then in the listing, so the stored state and what clients are told
  // cannot drift apart.
  EXPECT_EQ(model->file(id)->current().revision, 2);
  EXPECT_EQ(model->file(id)->current().sha256, kHash2);
  EXPECT_EQ(call("GET", "/v1/files").at(0).at("sha256"), kHash2);
  // The same revision again is stale; a later one than the next is taken, as a second save
  // may replace a first whose commit never came; a commit needs an opening of that very file.
  EXPECT_EQ(failure("POST", commit, body)->code(), QStringLiteral("REVISION_STALE"));
  // Skips 3 on purpose: the number has to be later, not the next one.
  body["revision"] = 4;
  call("POST", commit, body);
  EXPECT_EQ(model->file(id)->current().revision, 4);
  // Revision 5 would be acceptable after 4, so the unknown session is the only reason left for the
  // refusal.
  body["session_id"] = "sess-none";
  body["revision"] = 5;
  EXPECT_EQ(failure("POST", commit, body)->code(), QStringLiteral("SESSION_NOT_FOUND"));
}

// Follows one grant from the owner's approval to the recipient's last opening, changing accounts
// on the same client along the way.
TEST_F(ServerModelFilesTest, AGrantIsPostedOnceAndEveryApprovedOpeningSpendsOne) {
  const std::string id = model->seedFile(kUser, "a.pdf", kHash1, 5);
  // The address is in capitals while the account has it in small letters; the share must still
  // reach that account.
  approvedOpening(id, Json{{"email", "LEE@example.com"}, {"hours", 24.0}, {"max_opens", 1}});
  // Kept apart because the recipient's opening below replaces lastSession.
  const std::string grant = lastSession;
  const Json posted = call("POST", "/v1/sessions/" + grant + "/share",
                           Json{{"terminal_id", "dev-1"}, {"wrapped_dek", "v3s:wrapped"}});
  EXPECT_EQ(posted.at("file_id"), id);
  // The grant's session takes one share only, even when a different wrapped key is sent the second
  // time.
  EXPECT_EQ(failure("POST", "/v1/sessions/" + grant + "/share",
                    Json{{"terminal_id", "dev-1"}, {"wrapped_dek", "v3s:again"}})
                ->code(),
            QStringLiteral("SHARE_EXISTS"));
  const std::string shareId = posted.at("share_id");
  // Hours become seconds counted from the model's time: 1,760,000,000 + 24 * 3600 = 1,760,086,400.
  EXPECT_EQ(model->share(shareId)->expiresAt, 1'760'000'000 + 24 * 3600);

  // From here on the client speaks as the recipient.
  restoreLegacy("token-2", "u2");
  const Json received = call("GET", "/v1/shares/received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("owner_email"), kEmail);
  // Approving the grant was not an opening of the share, so the count starts at zero.
  EXPECT_EQ(received[0].at("opens"), 0);
  // A received file stays out of the recipient's own list.
  EXPECT_EQ(call("GET", "/v1/files").size(), 0u);

  const Json opened = approvedOpening(id);
  // The recipient gets the key wrapped for the share, never the one the owner's file was
  // registered with.
  EXPECT_EQ(opened.at("dek"), "v3s:wrapped");
  EXPECT_EQ(opened.at("shared"), true);
  // 1 allowed and 1 used: the count and the status change in the same step.
  EXPECT_EQ(model->share(shareId)->opens, 1);
  EXPECT_EQ(model->share(shareId)->status, "EXHAUSTED");
  // The one opening is spent: a second approval consumes nothing.
  Json ask{{"terminal_id", "dev-1"}, {"file_id", id}};
  // Asking and approving still succeed on a spent share; the refusal comes when the approval is
  // consumed.
  const std::string again = call("POST", "/v1/sessions", ask).at("session_id");
  ASSERT_TRUE(model->approve(again, phone));
  EXPECT_EQ(
      failure("POST", "/v1/approvals/consume",
              Json{{"session_id", again}, {"approval_token", model->session(again)->approvalToken}})
          ->code(),
      QStringLiteral("SHARE_NOT_ACTIVE"));

  // Back to the owner, whose history holds the grant and none of the recipient's sessions.
  restoreLegacy("token-1", kUser);
  const Json history = call("GET", "/v1/history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("action_type"), "SHARE_GRANT");
  EXPECT_EQ(history[0].at("status"), "CONSUMED");
  EXPECT_EQ(history[0].at("share_request").at("max_opens"), 1);
  EXPECT_EQ(history[0].at("t0"), 1'760'000'000);
}

}  // namespace
}  // namespace qela::app::tabs_testing
