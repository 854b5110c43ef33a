// Protecting files in server mode against the fake service: which sources a batch takes, the
// name clash, a work lock mid-batch, what each failure takes back, and removing the source
// through the real host's file channel.
#include "qela/app/files/protect_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <set>

#include "legacy_host_calls_kit.h"
#include "protect_fixture.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/base64.h"
#include "qela/testing/server_model.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

using namespace testkit;
using qela::testing::ScriptedReply;

// These texts are compared whole with what the user sees, so a changed wording in the program has
// to be changed here as well.
const QString kFileSystemMessage = QStringLiteral(
    "파일을 읽거나 저장하지 못했습니다. 저장 공간과 파일 접근 권한을 확인해 주세요.");
const QString kTooLarge = QStringLiteral(
    "PC에서는 1 GB 이하인 파일만 보호할 수 있습니다. 파일을 나눠 다시 시도해 주세요.");
const QString kNothingToProtect = QStringLiteral(
    "보호할 파일이 없습니다. 이미 보호된 .qela 파일은 아래 목록에서 바로 열 수 있습니다.");

// Makes the paths relative to the given folder and puts them in a set, because a directory listing
// has no fixed order. A path listed twice would not be noticed here.
std::set<std::string> names(const QStringList& paths, const fs::path& under) {
  std::set<std::string> out;
  for (const QString& p : paths) {
    out.insert(fs::path(p.toStdString()).lexically_relative(under).string());
  }
  return out;
}

// A key of 32 equal bytes makes a test repeatable, and another fill gives another key.
SecretBytes keyOf(std::uint8_t fill) {
  SecretBytes key(32);
  std::fill(key.data(), key.data() + key.size(), fill);
  return key;
}

std::string textOf(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(ProtectKeysTest, DataKeyIsSealedUnderTheProtectionKeyForTheOwner) {
  const SecretBytes dataKey = newFileDataKey();
  // The data key is held as base64 text. Decoding it must give exactly 32 bytes, and a second call
  // must give a different key.
  const auto raw = decodeBase64(textOf(dataKey), 64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_NE(textOf(newFileDataKey()), textOf(dataKey));

  const SecretBytes key = keyOf(9);
  // What is sealed is the decoded key and not its base64 text: opening gives back the 32 raw
  // bytes. The four-iterator form of std::equal below also fails when the lengths differ.
  const std::string sealed = sealFileKey(dataKey, key.span(), "u_1");
  EXPECT_EQ(sealed.rfind("v3:", 0), 0u);
  const SecretBytes opened = openSealed(sealed, key.span(), "u_1");
  EXPECT_TRUE(std::equal(opened.data(), opened.data() + opened.size(), raw->begin(), raw->end()));
  // The owner is bound into the sealed text, so the right key with another user's id must not open
  // it.
  EXPECT_THROW((void)openSealed(sealed, key.span(), "u_2"), std::exception);
}

// Folder mode: regular files below the folder, links never followed.
TEST(ProtectListingTest, TakesRegularFilesWithoutDotNamesContainersOrLinks) {
  char pattern[] = "/tmp/qela-listing-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  // A sibling of the root whose name only starts with the root's, so nothing in it lies below the
  // listed folder.
  const fs::path outside = root.string() + "-outside";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(root / ".git");
  fs::create_directories(outside);
  // The dot rule looks at the file's own name: .hidden and sub/.f are dropped but .git/config is
  // taken. The container rule looks at the last extension in any letter case, so B.QELA and c.Qela
  // go while d.qela.txt stays.
  for (const char* f : {"a.txt", ".hidden", "B.QELA", "c.Qela", "d.qela.txt", "sub/e.pdf", "sub/.f",
                        "sub/deeper/g", ".git/config"}) {
    writeText(root / f, "x");
  }
  writeText(outside / "secret.txt", "x");
  // Three links that must all be passed over: one to a file already listed, one to a folder
  // outside, and one back to the root. Following the second would add secret.txt, and following
  // the third would lead round in a circle.
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_symlink(outside, root / "escape");
  fs::create_symlink(root, root / "sub" / "loop");
  // A named pipe is no regular file. Opening one for reading would block until a writer came, so
  // it must be dropped before anything tries to read it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(
      names(listFolderSources(q(root)), root),
      (std::set<std::string>{"a.txt", "d.qela.txt", "sub/e.pdf", "sub/deeper/g", ".git/config"}));
  // A missing folder is an error and not an empty list, so the user is not told that there is
  // merely nothing to protect.
  EXPECT_THROW((void)listFolderSources(q(root / "missing")), FileSystemError);

  // A folder that cannot be listed fails the listing; root reads it anyway, so this part runs
  // in the unprivileged rerun.
  if (::geteuid() != 0) {
    // One unreadable folder deep in the tree fails the whole listing, so files are not left out
    // silently. The mode is restored afterwards, as the clean-up could not empty the folder
    // otherwise.
    ASSERT_EQ(::chmod((root / "sub" / "deeper").c_str(), 0), 0);
    EXPECT_THROW((void)listFolderSources(q(root)), FileSystemError);
    ::chmod((root / "sub" / "deeper").c_str(), 0700);
  }
  fs::remove_all(root);
  fs::remove_all(outside);
}

class ProtectBatchTest : public ProtectFixture {};

TEST_F(ProtectBatchTest, FolderModeProtectsEveryTakenFileBesideItsSource) {
  const fs::path folder = m_home / "docs";
  // The listing order is the file system's, so both files hold the same bytes and either
  // registration reply fits either file.
  file("docs/a.txt", "same");
  file("docs/sub/b.txt", "same");
  file("docs/.hidden", "h");
  file("docs/old.QELA", "q");
  fs::create_symlink(m_home / "docs" / "a.txt", folder / "link.txt");
  m_picker.folder = [&](const QString&, const QString&) { return q(folder); };
  scriptRegistrations({{"a.txt", "same"}, {"b.txt", "same"}});

  QString title;
  // The callback sees the confirmation dialog before it is accepted, which is the moment to read
  // its title and set its options.
  runBatch(true, [&](ProtectConfirmDialog& d) {
    title = d.title();
    d.setDeleteSource(false);
  });
  // Five entries lie in the tree, but the dot file, the container with upper-case extension and
  // the link are dropped, which leaves two.
  EXPECT_EQ(title, QStringLiteral("2개 파일을 보호할까요?"));
  EXPECT_EQ(m_picker.folderTitles.front(), QStringLiteral("보호할 폴더 선택"));
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(m_protector->total(), 2);
  EXPECT_EQ(m_protector->done(), 2);
  ProtectResultDialog* dialog = resultDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(entryCount(dialog), 2);
  EXPECT_EQ(dialog->title(), QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다."));
  EXPECT_FALSE(fs::exists(folder / "link.txt.qela"));
  EXPECT_FALSE(fs::exists(folder / ".hidden.qela"));
  EXPECT_FALSE(fs::exists(folder / "old.QELA.qela"));
  for (const char* c : {"a.txt.qela", "sub/b.txt.qela"}) {
    ASSERT_TRUE(fs::exists(folder / c)) << c;
    // The header must name the signed-in account and the hash of the source's bytes. The equal
    // contents let one expected hash serve both files.
    const ContainerHeader header = readContainerHeaderFile((folder / c).string());
    EXPECT_EQ(header["owner"], "u1");
    EXPECT_EQ(header["sha256"], sha256Of("same"));
  }
  EXPECT_TRUE(fs::exists(folder / "a.txt"));  // delete-source starts off
}

TEST_F(ProtectBatchTest, PickedContainersAndRepeatsAreDroppedAndNothingLeftIsAnError) {
  const fs::path a = file("a.txt", "alpha");
  m_picker.files = {{QStringLiteral("x.QeLa"), q(m_home / "x.QeLa")},
                    {QStringLiteral("y.qela"), q(m_home / "y.qela")}};
  // No dialog is expected here: with both picks being containers nothing is left, so the batch
  // ends with the error before the confirmation and before a key is asked for.
  runBatch(false, nullptr);
  EXPECT_EQ(m_protector->errorText(), kNothingToProtect);
  EXPECT_EQ(m_navigator->dialogCount(), 0);
  EXPECT_EQ(m_keys.asked, 0);

  // Three picks, of which the container and the second a.txt are dropped. One file is left, so the
  // title is the one for a single file.
  m_picker.files = {{QStringLiteral("a.txt"), q(a)},
                    {QStringLiteral("x.qela"), q(m_home / "x.qela")},
                    {QStringLiteral("a.txt"), q(a)}};
  scriptRegistrations({{"a.txt", "alpha"}});
  QString title;
  std::optional<QString> folder;
  runBatch(false, [&](ProtectConfirmDialog& d) {
    title = d.title();
    folder = d.outputFolder();
  });
  EXPECT_EQ(title, QStringLiteral("이 파일을 보호할까요?"));
  // The proposed output folder is the one the picked file lies in.
  EXPECT_EQ(folder, q(m_home));
  EXPECT_EQ(registrations(), 1u);
  // The error of the batch before must be cleared by a batch that works, since both run on the
  // same protector.
  EXPECT_TRUE(m_protector->errorText().isEmpty());
  EXPECT_TRUE(fs::exists(m_home / "a.txt.qela"));
}

TEST_F(ProtectBatchTest, FailuresBeforeTheDialogEndTheBatchWithTheTabsText) {
  // A pick that is not a local file.
  m_picker.files = {{QStringLiteral("cloud.docx"), QString()}};
  runBatch(false, nullptr);
  EXPECT_EQ(
      m_protector->errorText(),
      QStringLiteral("선택한 파일을 가져오지 못했습니다. 기기에 내려받은 뒤 다시 선택해 주세요."));
  // A folder that cannot be listed.
  m_picker.folder = [&](const QString&, const QString&) { return q(m_home / "gone"); };
  runBatch(true, nullptr);
  EXPECT_EQ(
      m_protector->errorText(),
      QStringLiteral("파일에 접근하지 못했습니다. 폴더의 접근 권한과 파일 위치를 확인해 주세요."));
  // An empty folder.
  fs::create_directories(m_home / "empty");
  m_picker.folder = [&](const QString&, const QString&) { return q(m_home / "empty"); };
  runBatch(true, nullptr);
  EXPECT_EQ(m_protector->errorText(), kNothingToProtect);
  // Cancelling the picker ends it silently.
  m_picker.folder = nullptr;
  // Runs last on purpose: the tab still shows the error of the empty folder, so an empty text
  // afterwards proves that a cancelled pick clears it as well.
  runBatch(true, nullptr);
  EXPECT_TRUE(m_protector->errorText().isEmpty());
  EXPECT_EQ(registrations(), 0u);
}

TEST_F(ProtectBatchTest, CancellingTheDialogOrTheKeyEndsTheBatchBeforeAnythingIsSent) {
  m_picker.files = {{QStringLiteral("a.txt"), q(file("a.txt", "alpha"))}};
  // Started by hand, because this batch is to be cancelled in the dialog and not confirmed.
  auto pending = start(m_protector->protectSelectedFiles(false));
  ProtectConfirmDialog* dialog = waitForDialog<ProtectConfirmDialog>();
  ASSERT_NE(dialog, nullptr);
  buttonLabelled(dialog, QStringLiteral("취소"))->click();
  ASSERT_TRUE(finish(pending));
  // The protection key is asked for only after the confirmation, so cancelling must leave the
  // count at zero and the protector free for another batch.
  EXPECT_EQ(m_keys.asked, 0);
  EXPECT_FALSE(m_protector->isProtecting());
  EXPECT_EQ(m_navigator->dialogCount(), 0);

  // The same pick is confirmed this time, but the key is not given. The count of one belongs to
  // this batch alone, and no registration may have gone out without a key.
  m_keys.give = false;
  runBatch(false, [](ProtectConfirmDialog&) {});
  EXPECT_EQ(m_keys.asked, 1);
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(m_navigator->dialogCount(), 0);
}

TEST_F(ProtectBatchTest, AClosedWorkLockStopsTheBatchBeforeThePicker) {
  m_service.script("GET", "/v1/work-unlock",
                   ScriptedReply::json(200, R"({"enforced":true,"locked":true})"));
  // A second set of services whose unlock screen counts its calls and reports that the lock stayed
  // closed. The protector built from it takes the place of the fixture's own.
  ProtectServices services{*m_client,
                           *m_channel,
                           *m_paths,
                           m_keys,
                           m_picker,
                           [this](QWidget*, ApiClient&) -> QCoro::Task<bool> {
                             ++m_unlockScreens;
                             co_return false;
                           }};
  m_protector = std::make_unique<FileProtector>(std::move(services), m_tab);
  runBatch(false, nullptr);
  // The lock is checked before anything else: the unlock screen came once, and as it was not
  // passed, the user was not asked for files.
  EXPECT_EQ(m_unlockScreens, 1);
  EXPECT_EQ(m_picker.fileChoices, 0);
}

// A name taken by an existing container asks for another folder once.
TEST_F(ProtectBatchTest, ANameClashAsksForAFolderTheSameFolderFailsACancelStops) {
  const fs::path a = file("in/a.txt", "alpha");
  const fs::path b = file("in/b.txt", "beta");
  const fs::path c = file("in/c.txt", "gamma");
  // Containers already stand at the first three target names, while d.txt has a free one. Their
  // text "taken" lets the checks below see that they were not overwritten.
  file("in/a.txt.qela", "taken");
  file("in/b.txt.qela", "taken");
  file("in/c.txt.qela", "taken");
  fs::create_directories(m_home / "other");
  m_picker.files = {{QStringLiteral("a.txt"), q(a)},
                    {QStringLiteral("b.txt"), q(b)},
                    {QStringLiteral("c.txt"), q(c)},
                    {QStringLiteral("d.txt"), q(file("in/d.txt", "delta"))}};
  scriptRegistrations(
      {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"d.txt", "delta"}});
  // a: another folder; b: the same folder again; c: cancelled.
  std::vector<std::optional<QString>> answers = {q(m_home / "other"), q(m_home / "in"),
                                                 std::nullopt};
  m_picker.folder = [&](const QString&, const QString&) {
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  };
  runBatch(false, [](ProtectConfirmDialog&) {});

  ASSERT_EQ(m_picker.folderTitles.size(), 3);
  EXPECT_EQ(m_picker.folderTitles[0],
            QStringLiteral(
                "다른 저장 폴더 선택 (a.txt.qela: 같은 이름의 파일이 있거나 쓸 수 없는 폴더)"));
  // The picker opens in the folder where the clash happened, and its title names the container
  // that could not be placed.
  EXPECT_EQ(m_picker.folderStarts[0], q(m_home / "in"));
  EXPECT_TRUE(fs::exists(m_home / "other" / "a.txt.qela"));
  // The stored path must follow the folder the user chose, or the container could not be found
  // again from the list.
  EXPECT_EQ(recordedPath("f1"), (m_home / "other" / "a.txt.qela").string());
  EXPECT_FALSE(deleted("f1"));
  // b failed and c was cancelled: both registrations taken back, the taken names untouched.
  EXPECT_TRUE(deleted("f2"));
  EXPECT_TRUE(deleted("f3"));
  EXPECT_EQ(readText(m_home / "in" / "b.txt.qela"), "taken");
  EXPECT_EQ(readText(m_home / "in" / "c.txt.qela"), "taken");
  // d got no result: the batch stopped at c. It was prepared while c was written, so its
  // registration was taken back, and nothing of it was written.
  EXPECT_EQ(registrations(), 4u);
  EXPECT_TRUE(deleted("f4"));
  EXPECT_FALSE(fs::exists(m_home / "in" / "d.txt.qela"));
  // The files done are a, which was made, and b, which failed. The cancelled c is not counted,
  // although it does get an entry in the result dialog.
  EXPECT_EQ(m_protector->done(), 2);

  ProtectResultDialog* dialog = resultDialog();
  ASSERT_NE(dialog, nullptr);
  // Entries for a, b and c. The summary counts these three results and not the four picks, so it
  // reads one made of three.
  EXPECT_EQ(entryCount(dialog), 3);
  QStringList texts;
  for (QLabel* l : dialog->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(kFileSystemMessage));
  EXPECT_TRUE(texts.contains(QStringLiteral("저장 위치 선택을 취소해 보호하지 않았습니다.")));
  EXPECT_TRUE(
      texts.contains(QStringLiteral("3개 중 1개 보호파일을 만들었습니다. 보호하지 못한 "
                                    "2개는 원본을 그대로 두었습니다.")));
}

TEST_F(ProtectBatchTest, WorkLockedOnTheThirdOfFiveGivesTwoResults) {
  std::vector<ui::PickedFile> picks;
  std::vector<std::pair<std::string, std::string>> registered;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    picks.push_back({QString::fromStdString(name), q(file(name, "content " + name))});
    // Only the first two files get a successful registration; the third is to be refused, and the
    // last two must not be sent at all.
    if (i <= 2) registered.push_back({name, "content " + name});
  }
  m_picker.files = picks;
  scriptRegistrations(registered);
  // Replies are given in order, two successes and then the refusal. The file id is the first two
  // characters of the name, so f1.txt becomes f1.
  std::vector<ScriptedReply> replies;
  for (const auto& [name, content] : registered) {
    replies.push_back(ScriptedReply::json(
        200, Json({{"file_id", name.substr(0, 2)}, {"name", name}, {"sha256", sha256Of(content)}})
                 .dump()));
  }
  replies.push_back(ScriptedReply::json(403, R"({"code":"WORK_LOCKED","message":"잠김"})"));
  m_service.script("POST", "/v1/files", replies);

  runBatch(false, [](ProtectConfirmDialog&) {});
  // Three requests: two accepted and the refused one. The closed lock must stop the batch there,
  // with no attempt at the fourth or fifth file.
  EXPECT_EQ(registrations(), 3u);
  EXPECT_EQ(m_unlockScreens, 1);
  EXPECT_EQ(m_navigator->snackBarText(),
            QStringLiteral("남은 파일은 다시 선택해서 보호해 주세요."));
  // The total keeps all five picks while only two count as done. The refused file gets no result
  // entry; the notice asks for the rest to be picked again.
  EXPECT_EQ(m_protector->total(), 5);
  EXPECT_EQ(m_protector->done(), 2);
  ProtectResultDialog* dialog = resultDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(entryCount(dialog), 2);
  EXPECT_TRUE(fs::exists(m_home / "f2.txt.qela"));
  EXPECT_FALSE(fs::exists(m_home / "f3.txt.qela"));
}

class ProtectGroupTest : public ProtectFixture {
 protected:
  // `count` files p1.txt, p2.txt, ... picked, with their registrations f1, f2, ... scripted.
  void pickFiles(int count) {
    std::vector<ui::PickedFile> picks;
    std::vector<std::pair<std::string, std::string>> registered;
    for (int i = 1; i <= count; ++i) {
      const std::string name = "p" + std::to_string(i) + ".txt";
      picks.push_back({QString::fromStdString(name), q(file(name, "content " + name))});
      registered.push_back({name, "content " + name});
    }
    m_picker.files = picks;
    scriptRegistrations(registered);
  }
  QStringList resultTexts() {
    QStringList texts;
    ProtectResultDialog* dialog = resultDialog();
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line keeps the null pointer from being used.
    EXPECT_NE(dialog, nullptr);
    if (dialog == nullptr) return texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) texts.push_back(label->text());
    return texts;
  }
};

// The paths of a batch go to the preferences' writer while the next files are done; one whose
// write fails fails its file at the batch's end, as a path that could not be recorded does:
// the registration is taken back and the result says the file was not protected. Each file
// here takes longer than a group waits (the clock moves as each is done), so each path is
// written alone.
TEST_F(ProtectGroupTest, APathThatCannotBeStoredFailsItsFileAndTakesTheRegistrationBack) {
  pickFiles(3);
  // The protector is also the context object, so the connection ends with it. Each signal moves
  // the test clock by 60, which makes every file look slow without any real waiting.
  QObject::connect(m_protector.get(), &FileProtector::changed, m_protector.get(),
                   [this] { m_clock.now += 60; });
  // Every write from the second path on fails.
  m_hooked.afterSet = [&](std::string_view key) {
    if (key == "paths") m_prefs.failAfter(0);
  };

  runBatch(false, [](ProtectConfirmDialog&) {});
  m_hooked.afterSet = nullptr;
  m_prefs.stopFailing();
  // All three were registered, since a failed write is noticed only when the batch ends and does
  // not stop the files after it.
  EXPECT_EQ(registrations(), 3u);
  EXPECT_FALSE(deleted("f1"));
  EXPECT_TRUE(deleted("f2"));
  EXPECT_TRUE(deleted("f3"));
  EXPECT_FALSE(m_protector->isProtecting());
  EXPECT_EQ(entryCount(resultDialog()), 3);
  const QStringList texts = resultTexts();
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "3개 중 1개 보호파일을 만들었습니다. 보호하지 못한 2개는 원본을 그대로 두었습니다.")))
      << texts.join(QLatin1Char('\n')).toStdString();
  // Both files whose path was not stored carry the message, and the one stored before the failure
  // does not.
  EXPECT_EQ(texts.count(QStringLiteral("파일을 보호하지 못했습니다. 다시 선택해 주세요.")), 2);
  EXPECT_EQ(recordedPath("f1"), (m_home / "p1.txt.qela").string());
}

// Files done quicker than a group waits have their paths recorded together: the whole batch in
// one write of the preferences, each path in place.
TEST_F(ProtectGroupTest, TheFilesOfAQuickBatchHaveTheirPathsStoredInOneWrite) {
  pickFiles(3);
  // Setting up the fixture may write preferences too, so only the difference counts.
  const int writesBefore = m_prefs.writes();
  runBatch(false, [](ProtectConfirmDialog&) {});
  EXPECT_EQ(m_prefs.writes() - writesBefore, 1);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(recordedPath("f" + std::to_string(i)),
              (m_home / ("p" + std::to_string(i) + ".txt.qela")).string());
  }
  EXPECT_TRUE(resultTexts().contains(QStringLiteral("3개 중 3개 보호파일을 만들었습니다.")));
}

// The account is compared with each file's owner when its path is recorded: one changed after
// the files were written fails them all before their paths are stored, their registrations
// taken back and their containers left on disk.
TEST_F(ProtectGroupTest, AnAccountChangedBeforeTheGroupIsRecordedFailsItsFilesKeepingContainers) {
  pickFiles(2);
  QObject::connect(m_protector.get(), &FileProtector::changed, m_protector.get(), [this] {
    // At this moment both containers are on disk but no path has been recorded. Changing the
    // account any earlier would test another step.
    if (m_protector->done() == 2) {
      EXPECT_TRUE(m_prefs.set("user_id", "u2").ok());
    }
  });
  runBatch(false, [](ProtectConfirmDialog&) {});
  EXPECT_TRUE(deleted("f1"));
  EXPECT_TRUE(deleted("f2"));
  // Nothing may be stored for the old account's files once another user is signed in, or they
  // would turn up among that user's paths.
  EXPECT_FALSE(recordedPath("f1"));
  EXPECT_FALSE(recordedPath("f2"));
  EXPECT_TRUE(fs::exists(m_home / "p1.txt.qela"));
  EXPECT_TRUE(fs::exists(m_home / "p2.txt.qela"));
  const QStringList texts = resultTexts();
  EXPECT_TRUE(texts.contains(
      QStringLiteral("파일을 보호하지 못했습니다. 원본은 그대로 남아 있습니다.")));
  // One message for each file, as the whole group fails together and not just the first file
  // compared.
  EXPECT_EQ(texts.count(QStringLiteral("로그인 계정이 변경되었습니다. 원본 파일은 유지됩니다.")),
            2);
}

// A protector deleted mid-batch ends the batch after the file in work; the paths of the files it
// wrote, that one included, are recorded all the same.
TEST_F(ProtectGroupTest, ThePathsOfFilesWrittenBeforeTheProtectorWentAreRecorded) {
  pickFiles(3);
  QObject::connect(m_protector.get(), &FileProtector::changed, m_protector.get(), [this] {
    // The deletion waits for the next turn of the event loop, because destroying the protector
    // inside its own signal would pull it away from under the code that is emitting.
    if (m_protector->done() == 1) QTimer::singleShot(0, [this] { m_protector.reset(); });
  });
  auto pending = start(m_protector->protectSelectedFiles(false));
  ProtectConfirmDialog* dialog = waitForDialog<ProtectConfirmDialog>();
  ASSERT_NE(dialog, nullptr);
  buttonLabelled(dialog, QStringLiteral("보호하기"))->click();
  ASSERT_TRUE(finish(pending));
  // Null by now, so everything below is read from the preferences and the service and not from the
  // protector.
  EXPECT_EQ(m_protector, nullptr);
  // The paths may be stored after the batch's task has returned, so the second one is waited for.
  // Both paths are compared after that.
  EXPECT_TRUE(QTest::qWaitFor([&] { return recordedPath("f2").has_value(); }, 5000));
  EXPECT_EQ(recordedPath("f1"), (m_home / "p1.txt.qela").string());
  EXPECT_EQ(recordedPath("f2"), (m_home / "p2.txt.qela").string());
  EXPECT_FALSE(deleted("f1") || deleted("f2"));
  // The third was prepared while the second was written; the batch never came to it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return deleted("f3"); }, 5000));
  EXPECT_EQ(registrations(), 3u);
  EXPECT_FALSE(recordedPath("f3"));
  EXPECT_FALSE(fs::exists(m_home / "p3.txt.qela"));
}

// A large next file is not prepared while one is written (two would be in memory at once): a
// batch stopped at its first file has registered only that one.
TEST_F(ProtectBatchTest, ALargeNextFileIsNotPreparedAhead) {
  // The taken name makes a.txt ask for a folder, and the picker below cancels, so the batch stops
  // at its first file.
  file("in/a.txt.qela", "taken");
  // One byte over 1 MiB. In the clash test the small d.txt was already registered when the batch
  // stopped at c; here the count must stay at one.
  const std::string large(1024 * 1024 + 1, 'L');
  m_picker.files = {{QStringLiteral("a.txt"), q(file("in/a.txt", "alpha"))},
                    {QStringLiteral("b.bin"), q(file("in/b.bin", large))}};
  scriptRegistrations({{"a.txt", "alpha"}, {"b.bin", large}});
  m_picker.folder = [](const QString&, const QString&) { return std::nullopt; };
  runBatch(false, [](ProtectConfirmDialog&) {});
  EXPECT_EQ(registrations(), 1u);
  EXPECT_TRUE(deleted("f1"));
  EXPECT_EQ(m_protector->done(), 0);
}

// What each failure takes back, with a small cap standing in for the gibibyte.
class ProtectUndoTest : public ProtectFixture {
 protected:
  static constexpr std::uint64_t kCap = 4096;
  void SetUp() override {
    ProtectFixture::SetUp();
    // Replaces the protector made by the base fixture with one that has the small cap, so the
    // limits can be reached with a few kilobytes.
    makeProtector(kCap);
  }
  // The failure of one file, or none when it gave a result.
  std::optional<QString> failureOf(const fs::path& source, bool deleteSource,
                                   std::optional<QString> outputFolder = std::nullopt,
                                   std::optional<ProtectResult>* result = nullptr) {
    // Runs one file without picker or dialogs. An AppError comes back as its code and message
    // joined by "|", for example "SERVER_ERROR|" and the text, so a table row can name both in one
    // string. An exception of another type escapes and fails the test.
    const SecretBytes key = keyOf(3);
    auto pending =
        start(m_protector->protectOneFile(q(source), key, deleteSource, std::move(outputFolder)));
    EXPECT_TRUE(finish(pending));
    if (!pending->error) {
      // The result is moved out only when the caller passed a place for it, and no value is
      // returned, which stands for success.
      if (result != nullptr) *result = std::move(*pending->value);
      return std::nullopt;
    }
    try {
      std::rethrow_exception(pending->error);
    } catch (const AppError& e) {
      return QString::fromStdString(e.code() + "|" + e.message());
    }
    return QStringLiteral("?");
  }
};

TEST_F(ProtectUndoTest, EachFailureTakesBackWhatItMust) {
  // Exactly 4096 bytes, the largest source allowed. The first row adds one byte and is refused
  // before anything is registered.
  const std::string full(kCap, 'x');
  struct Row {
    const char* what;
    // Called inside the loop and not when the table is built, so the scripts and files of one row
    // do not disturb the row before it.
    std::function<fs::path()> arrange;
    bool deleteSource;
    QString failure;
    // Tells whether a registration was sent at all, even if the service refused it. The next field
    // tells whether it was taken back.
    bool registered;
    bool registrationDeleted;
    bool containerLeft;
  };
  const Row rows[] = {
      {"source over the cap", [&] { return file("big.bin", full + "y"); }, false,
       QStringLiteral("FORMAT_ERROR|") + kTooLarge, false, false, false},
      {"unreadable source", [&] { return m_home / "missing.txt"; }, false,
       QStringLiteral("FILE_SYSTEM_ERROR|"), false, false, false},
      {"registration refused",
       [&] {
         // The request is counted, but the service registered nothing, so there must be no attempt
         // to delete.
         m_service.script("POST", "/v1/files",
                          ScriptedReply::json(500, R"({"code":"SERVER","message":"서버 오류"})"));
         return file("r.txt", "r");
       },
       false, QStringLiteral("SERVER_ERROR|"), true, false, false},
      {"container over the cap",
       [&] {
         // The source just fits, but its container carries a header as well and goes over the cap.
         // That comes to light after the registration, which must then be deleted.
         scriptRegistrations({{"edge.bin", full}});
         return file("edge.bin", full);
       },
       false, QStringLiteral("FORMAT_ERROR|") + kTooLarge, true, true, false},
      {"save location cancelled",
       [&] {
         // The default name is taken and no folder is scripted in the picker, so the question for
         // another folder counts as cancelled.
         scriptRegistrations({{"w.txt", "w"}});
         file("w.txt.qela", "taken");
         return file("w.txt", "w");
       },
       false, QStringLiteral("SAVE_LOCATION_CANCELLED|"), true, true, false},
      {"a reply that names another hash",
       [&] {
         // A container under that header would never open to the source's content.
         m_service.script(
             "POST", "/v1/files",
             ScriptedReply::json(
                 200, Json({{"file_id", "f1"}, {"name", "v.txt"}, {"sha256", sha256Of("other")}})
                          .dump()));
         // The registration reply was scripted by hand in this row, so the reply to its deletion
         // has to be scripted too.
         m_service.script("DELETE", "/v1/files/f1", ScriptedReply::json(200, "{}"));
         return file("v.txt", "v");
       },
       true,
       QStringLiteral("INVALID_RESPONSE|서버 응답을 처리하지 못했습니다. 다시 시도해 주세요."),
       true, true, false},
      {"account changed before the path is recorded",
       [&] {
         scriptRegistrations({{"s.txt", "s"}});
         file("s.txt.qela", "taken");
         fs::create_directories(m_home / "else");
         // The folder question comes after the registration and before the path is recorded, so
         // the picker is used as the moment to change the account. The container is then written
         // into the chosen folder and stays, although the registration is taken back.
         m_picker.folder = [&](const QString&, const QString&) {
           (void)m_prefs.set("user_id", "u2");
           return std::optional<QString>(q(m_home / "else"));
         };
         return file("s.txt", "s");
       },
       true,
       QStringLiteral("SESSION_CHANGED|로그인 계정이 변경되었습니다. 원본 파일은 유지됩니다."),
       true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m_service.clearLog();
    // One row signs in as u2, so each starts again as u1, and with no stored paths.
    ASSERT_TRUE(m_prefs.set("user_id", "u1").ok());
    (void)m_prefs.remove("paths");
    const fs::path source = row.arrange();
    // Taken after the row has arranged its files, so its source and any file holding the name are
    // not mistaken for something the protector left behind.
    const std::set<fs::path> filesBefore = [&] {
      std::set<fs::path> s;
      for (const auto& e : fs::recursive_directory_iterator(m_home)) s.insert(e.path());
      return s;
    }();
    const std::optional<QString> failure = failureOf(source, row.deleteSource);
    ASSERT_TRUE(failure);
    // The code always, the message where the row names one.
    EXPECT_TRUE(row.failure.endsWith(QLatin1Char('|')) ? failure->startsWith(row.failure)
                                                       : *failure == row.failure)
        << failure->toStdString();
    // The log was cleared at the start of the row, so this is the row's own count.
    EXPECT_EQ(registrations(), row.registered ? 1u : 0u);
    EXPECT_EQ(deleted("f1"), row.registrationDeleted);
    if (fs::exists(source)) {
      EXPECT_FALSE(readText(source).empty());  // the source stays
    }
    EXPECT_TRUE(m_paths->loadLocalPaths().empty());
    std::set<fs::path> added;
    for (const auto& e : fs::recursive_directory_iterator(m_home)) {
      if (!filesBefore.contains(e.path())) added.insert(e.path());
    }
    // Compares the whole tree with the earlier snapshot, so a half-written or temporary file left
    // behind fails a row just as a finished container would.
    EXPECT_EQ(!added.empty(), row.containerLeft);
    for (const auto& p : added) fs::remove(p);
    m_picker.folder = nullptr;
  }
}

TEST_F(ProtectUndoTest, AfterThePathIsRecordedTheRegistrationAndContainerStay) {
  // From here on a problem no longer throws: the container is valid and its path stored, so the
  // trouble with the source is reported in the result's state and message.
  struct Row {
    const char* what;
    std::function<void()> arrange;
    OriginalState state;
    QString message;
    bool removalAsked;
  };
  const Row rows[] = {
      {"account changed before removal",
       [&] {
         // Storing the paths is the last step before the source is removed, so the account changes
         // exactly between the two.
         m_hooked.afterSet = [&](std::string_view key) {
           if (key == "paths") (void)m_prefs.set("user_id", "u2");
         };
       },
       OriginalState::kept, QStringLiteral("로그인 계정이 바뀌어 원본을 삭제하지 않았습니다."),
       false},
      {"removal refused",
       [&] {
         // The host answers properly but says that it did not delete the file, which means the
         // source was changed or is in use. An error reply, as in the next row, gives a different
         // message.
         m_host.script(kScrFileChannel, "removeProtectedOriginal",
                       channels::MethodResult::success(channels::ChannelMap{{"deleted", false}}));
       },
       OriginalState::deleteFailed,
       QStringLiteral("원본이 변경됐거나 사용 중이라 삭제하지 않았습니다. 원본을 확인하고 문서 "
                      "프로그램을 닫아 주세요."),
       true},
      {"removal failed",
       [&] {
         m_host.script(kScrFileChannel, "removeProtectedOriginal",
                       channels::MethodResult::error("SCR_INPUT", "x"));
       },
       OriginalState::deleteFailed, QStringLiteral("원본을 지우지 못했습니다. 직접 삭제해 주세요."),
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m_service.clearLog();
    m_host.clearCalls();
    ASSERT_TRUE(m_prefs.set("user_id", "u1").ok());
    // A new name for each row, k1.txt to k3.txt, because the container of the row before stays and
    // would cause a name clash.
    const std::string name = "k" + std::to_string(++n) + ".txt";
    const fs::path source = file(name, "keep " + name);
    scriptRegistrations({{name, "keep " + name}});
    row.arrange();
    std::optional<ProtectResult> result;
    EXPECT_EQ(failureOf(source, true, std::nullopt, &result), std::nullopt);
    // The hook would otherwise change the account in the following rows too, and removal would not
    // be asked for there.
    m_hooked.afterSet = nullptr;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->originalState, row.state);
    EXPECT_EQ(result->message, row.message);
    EXPECT_EQ(result->protectedPath, q(source) + QStringLiteral(".qela"));
    // The container is usable, so the registration it depends on has to stay even though removing
    // the source failed.
    EXPECT_FALSE(deleted("f1"));
    EXPECT_EQ(recordedPath("f1"), source.string() + ".qela");
    EXPECT_TRUE(fs::exists(source.string() + ".qela"));
    EXPECT_TRUE(fs::exists(source));
    // After the account change the host must not be asked at all. In the other two rows it is
    // asked once, without another try.
    EXPECT_EQ(m_host.callsOf(kScrFileChannel, "removeProtectedOriginal").size(),
              row.removalAsked ? 1u : 0u);
  }
}

// Protecting against the service model, which keeps what was registered.
class ProtectModelTest : public ProtectFixture {
 protected:
  void SetUp() override {
    ProtectFixture::SetUp();
    // Built on the service that the base fixture has set up. Registrations made here get the ids
    // file-1, file-2 and so on, where the scripted tests have f1 and f2.
    model = std::make_unique<qela::testing::ServerModel>(m_service, "u1");
  }
  std::unique_ptr<qela::testing::ServerModel> model;
};

TEST_F(ProtectModelTest, AReplyForOtherContentWritesNothingTakesTheRegistrationBackAndSaysSo) {
  std::string upper = sha256Of("plan");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The content "plan" has four bytes. A size of 5 is wrong, and the text "4" has the right number
  // in the wrong type. The upper-case hash has the same value as the real one but is refused too,
  // so the comparison is exact.
  const struct {
    const char* what;
    Json members;
  } rows[] = {
      {"another content's hash", Json{{"sha256", sha256Of("other")}}},
      {"the hash in upper case", Json{{"sha256", upper}}},
      {"another size", Json{{"size", 5}}},
      {"a size that is no integer", Json{{"size", "4"}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path source = file("plan" + std::to_string(++n) + ".txt", "plan");
    m_picker.files = {ui::PickedFile{q(source.filename()), q(source)}};
    // Changes the members of the reply only: the model has still registered the file, so there is
    // something to take back.
    model->setRegistrationReplyMembers(row.members);
    runBatch(false, [](ProtectConfirmDialog&) {});
    // Each row registers one file, so row n has the id file-n.
    const std::string id = "file-" + std::to_string(n);
    ASSERT_TRUE(model->file(id).has_value());
    // The model keeps a deleted file's record and marks it, which is why it can be found and then
    // checked.
    EXPECT_TRUE(model->file(id)->deleted);
    EXPECT_FALSE(fs::exists(source.string() + ".qela"));
    EXPECT_TRUE(m_paths->loadLocalPaths().empty());
    ProtectResultDialog* dialog = resultDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(),
              QStringLiteral("파일을 보호하지 못했습니다. 원본은 그대로 남아 있습니다."));
    bool shown = false;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      shown = shown || label->text() ==
                           QStringLiteral("서버 응답을 처리하지 못했습니다. 다시 시도해 주세요.");
    }
    EXPECT_TRUE(shown);
    // Closed so that the next row finds its own result dialog and not this one.
    m_navigator->closeDialog(dialog);
  }
  // The reply as the service should give it: the container is made.
  model->setRegistrationReplyMembers(Json::object());
  const fs::path source = file("right.txt", "right");
  m_picker.files = {ui::PickedFile{QStringLiteral("right.txt"), q(source)}};
  runBatch(false, [](ProtectConfirmDialog&) {});
  EXPECT_TRUE(fs::exists(source.string() + ".qela"));
  // The four rows used file-1 to file-4, so this is the fifth registration, and it must stay.
  EXPECT_FALSE(model->file("file-5")->deleted);
}

// Deleting the source through the real host's file channel.
class ProtectRealHostTest : public ProtectFixture {
 protected:
  void SetUp() override {
    ProtectFixture::SetUp();
    // The protector is built again with the real host's channel and the program's own size limit,
    // so removal acts on real files instead of scripted replies.
    makeProtector(kMaxProtectBytes, &m_realHost.channel());
  }
  testkit::RealFileHost m_realHost;
};

TEST_F(ProtectRealHostTest, AnUnchangedSourceIsDeletedAChangedOrHeldOneIsKept) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    OriginalState state;
  };
  // Kept outside the row so that the open descriptor outlives the function that opens it and is
  // still held when the removal is tried.
  std::optional<UniqueFd> writer;
  const Row rows[] = {
      {"unchanged", [](const fs::path&) {}, OriginalState::deleted},
      {"changed after it was read",
       [&](const fs::path& source) {
         // The path is captured by value, since the hook runs after this function has returned.
         // The source is rewritten once the path is stored, just before its removal.
         m_hooked.afterSet = [source](std::string_view key) {
           if (key == "paths") writeText(source, "edited meanwhile");
         };
       },
       OriginalState::deleteFailed},
      {"held open by a writer",
       [&](const fs::path& source) {
         // Nothing is written through this descriptor. That a writer could still change the file
         // is enough for the source to be kept.
         writer.emplace(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
       },
       OriginalState::deleteFailed},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "d" + std::to_string(++n) + ".docx";
    const std::string content = "document " + name;
    const fs::path source = file(name, content);
    scriptRegistrations({{name, content}});
    row.arrange(source);
    const SecretBytes key = keyOf(5);
    const ProtectResult result =
        run(m_protector->protectOneFile(q(source), key, true, std::nullopt));
    // Both the hook and the open descriptor are dropped before the next row, which would otherwise
    // be disturbed by them.
    m_hooked.afterSet = nullptr;
    writer.reset();
    EXPECT_EQ(result.originalState, row.state);
    // The file on disk must agree with the reported state, so a result cannot claim a deletion
    // that did not happen.
    EXPECT_EQ(fs::exists(source), row.state != OriginalState::deleted);
    // The container stays and holds the source as it was read.
    ASSERT_TRUE(result.protectedPath);
    // Also holds for the row whose source was edited: the header has the hash of the first
    // content, because the container was finished before the edit.
    EXPECT_EQ(readContainerHeaderFile(result.protectedPath->toStdString())["sha256"],
              sha256Of(content));
    EXPECT_FALSE(deleted("f1"));
  }
}

}  // namespace
}  // namespace qela::app
