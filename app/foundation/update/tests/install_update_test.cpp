/*
 * Runs installUpdate from start to end against a scripted service and checks both the outcome and
 * what is left on disk. A case prepares replies and settings, calls install(), which folds a
 * result or an error into one variant, and then looks at the work folders, the scripts that were
 * started, the confirmations and the requests made. Later cases check the address rules and the
 * default settings without installing anything.
 */
#include "qela/app/update/update_error.h"
#include "qela/app/update/update_installer.h"
#include "update_fixture.h"

namespace qela::app {
namespace {

// GoogleTest builds a new object for each case, so the counters below start afresh there. Within
// one case they add up over several install() calls.
class InstallUpdateTest : public UpdateFixture {
 protected:
  // The result of installUpdate, or the text of the error it raised ("" for another error).
  std::variant<DesktopUpdateResult, QString> install(const ReleasePolicy& policy) {
    // The updater takes its own copy of the settings, so a case has to change them before it calls
    // install().
    Updater updater(settings, clock);
    std::optional<DesktopUpdateResult> result;
    std::exception_ptr error;
    EXPECT_TRUE(runToEnd(installUpdate(
                             updater,
                             [this]() -> QCoro::Task<bool> {
                               // Counted so that cases can tell whether the user was asked at all,
                               // and how often.
                               ++confirmations;
                               // The work folder is complete when the user is asked.
                               const auto folders = workFolders();
                               EXPECT_EQ(folders.size(), 1u);
                               // The ASSERT macros return from the function, which a coroutine
                               // does not allow, so a plain check guards folders[0] instead.
                               if (!folders.empty()) {
                                 EXPECT_TRUE(std::filesystem::exists(folders[0] / "install.sh"));
                                 EXPECT_TRUE(
                                     std::filesystem::exists(folders[0] / "release" / "qela"));
                               }
                               co_return confirm;
                             },
                             policy, [this](std::optional<double> p) { progress.push_back(p); }),
                         result, error));
    if (!error) return *result;
    try {
      std::rethrow_exception(error);
    } catch (const UpdateError& e) {
      // The text lets a case compare with the exact UpdateError it expects. The plain
      // std::runtime_error thrown by the updater ends up as "" below.
      return e.text();
    } catch (const std::exception&) {
      return QString();
    }
  }

  // The answer the confirmation gives; set it to false before install() to decline.
  bool confirm = true;
  int confirmations = 0;
  // Every progress report in order; an empty value stands for a download of undeclared length.
  std::vector<std::optional<double>> progress;
};

TEST_F(InstallUpdateTest, InstallsASignedPackageThroughItsScript) {
  servePackage("good.zip");
  const auto outcome = install(policyFor("good.zip"));
  // std::get throws if install() returned an error text, so an unexpected failure cannot pass as a
  // result.
  ASSERT_EQ(std::get<DesktopUpdateResult>(outcome), DesktopUpdateResult::started);
  ASSERT_EQ(startedScripts.size(), 1u);
  const auto folders = workFolders();
  // Has to be an ASSERT, because folders[0] is read next.
  ASSERT_EQ(folders.size(), 1u);
  const std::filesystem::path work = folders[0];
  EXPECT_EQ(startedScripts[0], work / "install.sh");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(work.filename().string().rfind("qela-update-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // The folder stays after a successful start because the script still needs it, and it must still
  // be the user's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((settings.workRoot).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fileText(work / "release" / "qela"), "#!/bin/sh\necho new program\n");
  EXPECT_EQ(fileText(work / "release" / "docs" / "readme.txt"), "new readme\n");
  ASSERT_EQ(::stat((work / "release" / "qela").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so equality with 0755 also proves
  // those are clear. The mask 0777 used above would not show them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Stored with set-user-id, set-group-id and sticky bits: none of them survives.
  ASSERT_EQ(::stat((work / "release" / "setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string script = fileText(work / "install.sh");
  // The updater runs inside this test process, so the id the script must wait for is the test's
  // own.
  EXPECT_NE(script.find("pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(script.find("program='" + settings.programPath.string() + "'\n"), std::string::npos);
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_EQ(confirmations, 1);
  ASSERT_FALSE(progress.empty());
  // The last report must be exactly 1.0, reached when the received bytes equal the declared
  // length.
  EXPECT_EQ(progress.back(), std::optional<double>(1.0));
  // The program's folder is left alone until the script runs.
  EXPECT_EQ(fileText(settings.programPath), "#!/bin/sh\necho old program\n");
}

TEST_F(InstallUpdateTest, RefusesMalformedDigestOrVersionBeforeAnyRequest) {
  servePackage("good.zip");
  const QString refused = UpdateError::badVerificationInfo().text();
  ReleasePolicy upper = policyFor("good.zip");
  // The digest is hex text and only the lower-case form, the one hashFile produces, is accepted.
  upper.sha256 = upper.sha256.toUpper();
  ReleasePolicy shortDigest = policyFor("good.zip");
  // One digit short: 63 instead of 64.
  shortDigest.sha256.chop(1);
  ReleasePolicy longVersion = policyFor("good.zip");
  // One character over the longest version name allowed; the 32-character case below covers the
  // other side of the limit.
  longVersion.latestVersionName = QString(33, QLatin1Char('1'));
  ReleasePolicy slash = policyFor("good.zip");
  slash.latestVersionName = QStringLiteral("2.0/0");
  ReleasePolicy space = policyFor("good.zip");
  space.latestVersionName = QStringLiteral("2.0 0");
  // Each of these policies has one thing wrong and is otherwise good, so a refusal can be put down
  // to that one field.
  for (const ReleasePolicy& p : {upper, shortDigest, longVersion, slash, space}) {
    EXPECT_EQ(std::get<QString>(install(p)), refused)
        << p.sha256.toStdString() << " " << p.latestVersionName.toStdString();
  }
  ReleasePolicy longest = policyFor("good.zip");
  longest.latestVersionName = QString(32, QLatin1Char('1'));
  // 32 characters pass the form check and fail only at the signature, which names 2.0.0.
  EXPECT_EQ(std::get<QString>(install(longest)),
            UpdateError::signature(settings.makerDomain).text());
  // The count covers all six installs. The five malformed policies asked for nothing, and the
  // sixth made one request, for the signature, and never got to the package.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(InstallUpdateTest, ABuildWithoutASigningKeyTellsSoAndInstallsNothing) {
  servePackage("good.zip");
  settings.signingKey.clear();
  EXPECT_EQ(std::get<QString>(install(policyFor("good.zip"))),
            UpdateError::noSigningKey(settings.makerDomain).text());
  EXPECT_TRUE(workFolders().empty());
  EXPECT_EQ(fileText(settings.programPath), "#!/bin/sh\necho old program\n");
}

TEST_F(InstallUpdateTest, ADigestThatDiffersRemovesTheWorkFolder) {
  // The signature vouches for good.zip's digest; another package is served in its place.
  servePackage("good.zip");
  testing::ScriptedReply other;
  // This archive would also fail to unpack. Getting the digest error and not the unpack error
  // shows that the digest is checked first.
  other.body = readGolden("no-program.zip");
  other.contentType = "application/zip";
  service.script("GET", "/releases/good.zip", other);
  EXPECT_EQ(std::get<QString>(install(policyFor("good.zip"))), UpdateError::packageDigest().text());
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(startedScripts.empty());
}

TEST_F(InstallUpdateTest, ArchivesReachingOutsideReleaseAreRefused) {
  // All four end in the same unpack error, whichever check in unpackInto stops them, so the name
  // is added to the messages.
  const char* const packages[] = {"dotdot.zip", "absolute.zip", "link.zip", "no-program.zip"};
  for (const char* name : packages) {
    servePackage(name);
    EXPECT_EQ(std::get<QString>(install(policyFor(name))), UpdateError::unpack().text()) << name;
    EXPECT_TRUE(workFolders().empty()) << name;
  }
  // The error text alone would not show whether something was written before the refusal, so the
  // places outside the work folder are looked at too.
  EXPECT_FALSE(std::filesystem::exists("/tmp/qela-update-golden-absolute"));
  EXPECT_FALSE(std::filesystem::exists(settings.workRoot / "outside-dotdot"));
  EXPECT_FALSE(std::filesystem::exists(settings.workRoot / "outside-link"));
  EXPECT_FALSE(std::filesystem::exists(settings.workRoot.parent_path() / "outside-link"));
  // The user is asked only after unpacking has worked.
  EXPECT_EQ(confirmations, 0);
  EXPECT_TRUE(startedScripts.empty());
}

TEST_F(InstallUpdateTest, ADeclinedConfirmationLeavesNoFolder) {
  servePackage("good.zip");
  confirm = false;
  EXPECT_EQ(std::get<DesktopUpdateResult>(install(policyFor("good.zip"))),
            DesktopUpdateResult::cancelled);
  // The confirmation saw a complete work folder, so the empty list below means that it was
  // removed, not that it was never made.
  EXPECT_EQ(confirmations, 1);
  EXPECT_TRUE(workFolders().empty());
  EXPECT_TRUE(startedScripts.empty());
}

TEST_F(InstallUpdateTest, AnUnwritableProgramFolderOpensTheDownloadPageWithoutDownloading) {
  servePackage("good.zip");
  // Nothing, not even root, makes folders in /proc/self.
  settings.installFolder = "/proc/self";
  EXPECT_EQ(std::get<DesktopUpdateResult>(install(policyFor("good.zip"))),
            DesktopUpdateResult::downloadPage);
  // Not even the signature is fetched: the write check comes before all network use.
  EXPECT_TRUE(service.requests().empty());
  // The probe never outlives the check.
  for (const auto& e : std::filesystem::directory_iterator(program.path() / "bin")) {
    EXPECT_EQ(e.path().filename().string().rfind(".qela-update-", 0), std::string::npos);
  }
}

TEST_F(InstallUpdateTest, PackageDownloadFailuresRemoveTheWorkFolder) {
  servePackage("good.zip");
  // A 404 means "no signature" for the signature file, but for the package it is a failed
  // download.
  service.script("GET", "/releases/good.zip", testing::ScriptedReply::json(404, "{}"));
  EXPECT_EQ(std::get<QString>(install(policyFor("good.zip"))),
            UpdateError::packageDownload().text());
  EXPECT_TRUE(workFolders().empty());

  // Serves the package properly again, so the second failure comes from the size limit alone.
  servePackage("good.zip");
  // Less than the package needs, so the fetch ends as tooLarge, which gives the same error as a
  // bad status.
  settings.maxPackageBytes = 100;
  EXPECT_EQ(std::get<QString>(install(policyFor("good.zip"))),
            UpdateError::packageDownload().text());
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(InstallUpdateTest, ADownloadIdleForThirtySecondsStops) {
  servePackage("good.zip");
  testing::ScriptedReply stalled;
  stalled.body = readGolden("good.zip");
  stalled.contentType = "application/zip";
  // The reply stops after 100 bytes with the connection still open, so only the idle limit can end
  // the download.
  stalled.stallBodyAfter = 100;
  service.script("GET", "/releases/good.zip", stalled);
  Updater updater(settings, clock);
  std::optional<DesktopUpdateResult> result;
  std::exception_ptr error;
  bool done = false;
  // The task and the results are passed as parameters because a coroutine keeps its parameters
  // alive but not the captures of a temporary lambda. It is not run to its end here, since the
  // test has to move the clock while the download hangs.
  [](QCoro::Task<DesktopUpdateResult> t, auto& r, auto& e,
     bool& d) -> QCoro::Task<> {
    try {
      r.emplace(co_await std::move(t));
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(installUpdate(
                  updater, []() -> QCoro::Task<bool> { co_return true; }, policyFor("good.zip"),
                  [this](std::optional<double> p) { progress.push_back(p); }),
              result, error, done);
  // The first bytes must have arrived before the clock moves; otherwise the advance would count
  // against the wait for the reply's head and not against the idle time.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !progress.empty(); }, 10000));
  // The limit is approached from both sides: 29 seconds must leave the download running, and one
  // more makes 30 and must stop it. The short real wait gives a timer that fires too early the
  // chance to show itself.
  clock.advance(29000);
  QTest::qWait(300);
  EXPECT_FALSE(done);
  clock.advance(1000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  ASSERT_TRUE(error);
  // downloadUpdate reports a timeout as std::runtime_error.
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(InstallUpdateTest, AWorkRootOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  servePackage("good.zip");
  // Made in advance with mode 0700, so that the owner is the only thing wrong with it.
  std::filesystem::create_directories(settings.workRoot);
  ::chmod(settings.workRoot.c_str(), 0700);
  ASSERT_EQ(::chown(settings.workRoot.c_str(), 65534, 65534), 0);
  // The refusal is a plain std::runtime_error from createWorkFolder, which install() turns into an
  // empty text. Root could write to the folder all the same, so it is the ownership check that
  // refuses.
  EXPECT_EQ(std::get<QString>(install(policyFor("good.zip"))), QString());
  EXPECT_TRUE(workFolders().empty());
}

struct UrlCase {
  const char* url;
  bool official;
};

TEST_F(InstallUpdateTest, OnlyHttpsOnTheOfficialHostAndPortIsOfficial) {
  // The default HTTPS port, so that an address with no port and one with ":443" both match.
  settings.port = 443;
  settings.officialHosts = {QStringLiteral("qela.test"), QStringLiteral("www.qela.test")};
  // Upper-case letters in the host make no difference. The refused addresses vary the port, the
  // scheme, the user part and the host; "qela.test.evil.test" shows that the whole host must match
  // and not just its beginning.
  const UrlCase cases[] = {
      {"https://qela.test/u/qela.zip", true},
      {"https://qela.test:443/u/qela.zip", true},
      {"https://WWW.qela.test/u/qela.zip", true},
      {"https://qela.test:8443/u/qela.zip", false},
      {"http://qela.test/u/qela.zip", false},
      {"https://user@qela.test/u/qela.zip", false},
      {"https://evil.test/u/qela.zip", false},
      {"https://qela.test.evil.test/u/qela.zip", false},
      {"not a url", false},
  };
  for (const UrlCase& c : cases) {
    // Stays true unless officialUpdateUrl throws. Any other kind of exception leaves the loop and
    // fails the test.
    bool official = true;
    try {
      officialUpdateUrl(settings, QString::fromUtf8(c.url));
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.text(), QStringLiteral("공식 업데이트 주소가 아니에요."));
      official = false;
    }
    EXPECT_EQ(official, c.official) << c.url;
  }
}

TEST_F(InstallUpdateTest, StoreLinkIsTrimmedAndOtherwiseTheDownloadPage) {
  settings.port = 443;
  // The store's host is not in this list and its link is still accepted below, so store links do
  // not depend on officialHosts.
  settings.officialHosts = {QStringLiteral("qela.test")};
  ReleasePolicy p = policyFor("good.zip");
  p.storeUrl = QStringLiteral("  https://apps.apple.com/app/qela  ");
  EXPECT_EQ(updateDownloadLink(settings, p),
            QUrl(QStringLiteral("https://apps.apple.com/app/qela")));
  p.storeUrl = QStringLiteral("https://qela.test/get");
  EXPECT_EQ(updateDownloadLink(settings, p), QUrl(QStringLiteral("https://qela.test/get")));
  p.storeUrl = QStringLiteral("https://unlisted.test/get");
  // An address that is not accepted falls back to the download page without an error, unlike in
  // officialUpdateUrl.
  EXPECT_EQ(updateDownloadLink(settings, p), settings.downloadPage);
  p.storeUrl = QStringLiteral("http://apps.apple.com/app/qela");
  EXPECT_EQ(updateDownloadLink(settings, p), settings.downloadPage);
  // With no policy at all there is still a page to open.
  EXPECT_EQ(updateDownloadLink(settings, std::nullopt), settings.downloadPage);
}

}  // namespace
}  // namespace qela::app

namespace qela::app {
namespace {

TEST(UpdateSettingsTest, TheBuildsOwnSettingsNameThisProgramAndTheUsersCache) {
  const UpdateSettings s = defaultUpdateSettings(
      QStringLiteral("https://api.qela.example"),
      QUrl(QStringLiteral("https://qela.example/download")), QStringLiteral("qela.example"));
  // The values themselves are the packager's; they are all there.
  EXPECT_FALSE(s.platform.isEmpty());
  EXPECT_GT(s.port, 0);
  EXPECT_FALSE(s.officialHosts.isEmpty());
  EXPECT_EQ(s.serviceBaseUrl, QStringLiteral("https://api.qela.example"));
  // This test binary is the running program here.
  EXPECT_EQ(s.programPath.filename(), "app_update_tests");
  EXPECT_EQ(s.installFolder, s.programPath.parent_path());
  EXPECT_TRUE(s.workRoot.is_absolute());
  EXPECT_EQ(s.workRoot.filename(), "tmp");
  EXPECT_EQ(s.workRoot.parent_path().filename(), "QELA");
  // Without a starter, startInstallScript would return false and no update could begin.
  EXPECT_TRUE(s.startScript);
}

}  // namespace
}  // namespace qela::app
