// Revision commits: stored before they are sent, sent only for their own account and server,
// and removed only by the reply to the record that is still stored.

#include "qela/app/files/revision_commits.h"

#include "opened_files_fixture.h"

namespace qela::app {
namespace {

using namespace files_testing;
using qela::testing::finish;
using qela::testing::run;
using qela::testing::ScriptedReply;
using qela::testing::start;

// The hash comes from the number's text, so records for 2 and 3 differ in hash and revision, while
// two calls with 2 compare equal. Size 1 fits a one-digit revision.
Json commitRecord(std::int64_t revision) {
  return PendingCommit{"sess-1", sha256Hex(bytesOf(std::to_string(revision))), 1, revision}
      .toJson();
}

class RevisionCommitsTest : public OpenedFilesFixture {
 protected:
  std::string commitPath() const { return std::string("/v1/files/") + kFileId + "/commit"; }
  // These cases are about what the client sends, so they count requests.
  std::size_t commitsSent() const { return m_service.requestCount(commitPath()); }
  void reply(ScriptedReply r) { m_service.script("POST", commitPath(), std::move(r)); }
  // The full preference key, prefix plus file id, so a test can look for a record in m_prefs
  // whoever is signed in.
  std::string key(const char* user) const {
    return pendingCommitPrefix(m_client->baseUrl(), std::string(user)).toStdString() + kFileId;
  }
};

TEST_F(RevisionCommitsTest, TheKeyNamesServerAndOwner) {
  EXPECT_EQ(key("u1"), "commit2:[\"" + m_service.baseUrl() + "\",\"u1\"]:F1");
  // A missing user is written as a bare null, which can't be mistaken for a user whose id is the
  // text "null".
  EXPECT_EQ(pendingCommitPrefix(QStringLiteral("https://s"), std::nullopt).toStdString(),
            "commit2:[\"https://s\",null]:");
}

TEST_F(RevisionCommitsTest, ASlowCommitIsKeptAndFlushedLater) {
  // The first reply's headers take 1500 ms against the 300 ms given here, so the first try ends
  // unanswered and the record stays. The second scripted reply answers the flush.
  RevisionCommits quick(*m_client, *m_paths, std::chrono::milliseconds(300));
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.headerDelay = std::chrono::milliseconds(1500);
  m_service.script("POST", commitPath(),
                   std::vector<ScriptedReply>{slow, ScriptedReply::json(200, "{}")});
  // Storing comes first because retryCommit() sends a record only while it is the stored one.
  quick.storePendingCommit(kFileId, commitRecord(2));
  run(quick.retryCommit(kFileId, commitRecord(2)));
  EXPECT_EQ(quick.loadPendingCommits().count(kFileId), 1u);
  run(quick.flushPendingCommits());
  EXPECT_TRUE(quick.loadPendingCommits().empty());
  EXPECT_EQ(commitsSent(), 2u);
}

TEST_F(RevisionCommitsTest, AnOldReplyNeverRemovesANewerRecord) {
  ScriptedReply late = ScriptedReply::json(200, "{}");
  late.headerDelay = std::chrono::milliseconds(400);
  reply(late);
  m_commits->storePendingCommit(kFileId, commitRecord(2));
  auto first = start(m_commits->retryCommit(kFileId, commitRecord(2)));
  // Revision 3 may be stored only once the request for revision 2 has gone out. Stored earlier, it
  // would stop that request, and the test would no longer cover a late reply. The 400 ms delay
  // leaves room for the change.
  ASSERT_TRUE(QTest::qWaitFor([&] { return commitsSent() == 1; }, 5000));
  m_commits->storePendingCommit(kFileId, commitRecord(3));
  ASSERT_TRUE(finish(first));
  // The accepted reply belongs to revision 2, so the record for revision 3 has to survive it.
  EXPECT_EQ(m_commits->loadPendingCommits().at(kFileId), commitRecord(3));
  // A record that is no longer the stored one is not sent at all.
  run(m_commits->retryCommit(kFileId, commitRecord(2)));
  EXPECT_EQ(commitsSent(), 1u);
}

TEST_F(RevisionCommitsTest, FinalCodesDropTheRecordOtherFailuresKeepIt) {
  struct Case {
    int status;
    const char* code;
    bool dropped;
  };
  // 409 stands on both sides, dropped with REVISION_STALE and kept with SOMETHING_ELSE, which
  // shows that the code in the body decides and the status alone does not.
  const Case cases[] = {{409, "REVISION_STALE", true}, {403, "COMMIT_NOT_ALLOWED", true},
                        {404, "FILE_NOT_FOUND", true}, {400, "INVALID_INPUT", true},
                        {500, "INTERNAL", false},      {409, "SOMETHING_ELSE", false}};
  for (const Case& c : cases) {
    reply(ScriptedReply::json(c.status, std::string("{\"code\":\"") + c.code + "\"}"));
    // Stored anew for each case, since the case before may have dropped it.
    m_commits->storePendingCommit(kFileId, commitRecord(2));
    run(m_commits->retryCommit(kFileId, commitRecord(2)));
    EXPECT_EQ(m_commits->loadPendingCommits().count(kFileId) == 0, c.dropped) << c.code;
  }
}

TEST_F(RevisionCommitsTest, AnotherOwnersRecordIsNeverSent) {
  // The explicit owner files the record under u2 while u1 is signed in. Neither the flush nor a
  // direct retry naming u2 may send it.
  m_commits->storePendingCommit(kFileId, commitRecord(2), std::optional<std::string>("u2"));
  run(m_commits->flushPendingCommits());
  run(m_commits->retryCommit(kFileId, commitRecord(2), std::optional<std::string>("u2")));
  EXPECT_EQ(commitsSent(), 0u);
  EXPECT_TRUE(m_prefs.contains(key("u2")));
  // Nor after the user changes: the first user's record waits for that user.
  m_commits->storePendingCommit(kFileId, commitRecord(2));
  // Changing the stored user_id is enough to change whose records the same RevisionCommits object
  // flushes.
  ASSERT_TRUE(m_prefs.set("user_id", std::string("u2")).ok());
  run(m_commits->flushPendingCommits());
  EXPECT_EQ(commitsSent(), 0u);
  EXPECT_TRUE(m_prefs.contains(key("u1")));
}

TEST_F(RevisionCommitsTest, OlderRecordsAreConvertedOnlyForTheirOwnersFiles) {
  const std::string mine = m_dir.file("mine.qela");
  writeContainer(mine, "x", kUser);
  m_paths->rememberLocalPath(kFileId, mine);
  // The older key holds only the file id, with no server or owner. The owner has to be read from
  // the protected file at the remembered path, so both files are written and remembered before the
  // flush.
  ASSERT_TRUE(m_prefs.set(std::string("commit:") + kFileId, commitRecord(2).dump()).ok());
  // Another owner's file: the older record stays untouched.
  const std::string theirs = m_dir.file("theirs.qela");
  // This header names u2 as the owner, unlike the file above.
  HeaderFields fields{"F2", "t.txt", "u2", sha256Hex(bytesOf("y")), 1, std::nullopt, 1};
  writeBytes(theirs, encryptContainerV2(bytesOf("y"), buildContainerHeader(fields), kGoldenKey));
  m_paths->rememberLocalPath("F2", theirs);
  ASSERT_TRUE(m_prefs.set("commit:F2", commitRecord(4).dump()).ok());

  run(m_commits->flushPendingCommits());
  // One flush converts the F1 record, sends it and removes it on the reply, so neither the old key
  // nor a new record is left.
  EXPECT_FALSE(m_prefs.contains(std::string("commit:") + kFileId));
  EXPECT_EQ(commitsSent(), 1u);
  EXPECT_TRUE(m_commits->loadPendingCommits().empty());
  EXPECT_TRUE(m_prefs.contains("commit:F2"));
  EXPECT_EQ(m_service.requestCount("/v1/files/F2/commit"), 0u);
}

}  // namespace
}  // namespace qela::app
