/*
 * Drives the standalone page through its own buttons inside a real navigator, with the audit log,
 * audit queue and institution key kept in a temporary folder. Each test queues answers for the
 * file and folder choosers, presses a button by its label, fills in the dialog that comes up and
 * waits until the page is idle. It then compares the status line, the files written and the audit
 * entries. The page reports through the event loop, so results are read after a wait and not
 * straight after a click. Chooser answers left unused stay queued for the next action, which some
 * tests rely on and others clear.
 */
#include "qela/app/standalone/standalone_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/standalone/institution_recovery.h"
#include "qela/app/standalone/standalone_dialogs.h"
#include "qela/app/standalone/standalone_mode.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An upper bound and not a delay: the waits using it return as soon as their condition holds, so
// only a failing test takes this long.
constexpr int kWorkTimeoutMs = 120'000;  // Argon2id over 64 MiB under the sanitizers
// 20 code points with its spaces, so it passes the dialog's minimum of 15.
const QString kPassphrase = QStringLiteral("이 파일의 보호 암호는 스무 자입니다");

// Keeps the audit log's head in memory, apart from audit.jsonl. Each test starts with no head, and
// a test that rewrites the log file leaves the head as it was.
class MapHeadStore final : public AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return m_head; }
  void storeHead(const std::string& headJson) override { m_head = headJson; }

 private:
  std::optional<std::string> m_head;
};

// Answers the page's choosers from queues; an empty queue is a cancel.
class FakePicker final : public ui::FilePicker {
 public:
  // Notes what the page asked for before it answers, so a cancelled chooser is counted too.
  // Nothing here suspends, so the answer is ready by the time the call returns.
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString title,
                                                      QStringList extensions,
                                                      QString startFolder) override {
    fileTitles.append(title);
    fileExtensions.append(extensions);
    fileStartFolders.append(startFolder);
    if (files.empty()) co_return std::nullopt;
    // Copied out before the pop, since a reference to the front would dangle once the element is
    // gone.
    auto answer = files.front();
    files.pop_front();
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString title,
                                                 QString startFolder) override {
    folderTitles.append(title);
    folderStartFolders.append(startFolder);
    if (folders.empty()) co_return std::nullopt;
    auto answer = folders.front();
    folders.pop_front();
    co_return answer;
  }
  // The page never asks for these.
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    // Fails the running test but still returns an empty answer, so the page can finish its action
    // instead of hanging.
    ADD_FAILURE() << "unexpected pickFiles";
    co_return {};
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    ADD_FAILURE() << "unexpected saveBytes";
    co_return std::nullopt;
  }

  // The elements are optional so that a cancel can be queued explicitly, ahead of later answers. A
  // nullopt entry and an empty queue look the same to the page.
  std::deque<std::optional<ui::PickedFile>> files;
  std::deque<std::optional<QString>> folders;
  // One entry per chooser shown, in order, so the sizes also tell how many times the page asked.
  QStringList fileTitles;
  QList<QStringList> fileExtensions;
  QStringList fileStartFolders;
  QStringList folderTitles;
  QStringList folderStartFolders;
};

// The part of an audit line that the tests compare. The defaulted equality lets whole lists be
// checked with one EXPECT_EQ, order and count included.
struct AuditEntry {
  std::string event;
  std::string file;
  std::string detail;
  bool operator==(const AuditEntry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch readably, so
// it has to stay in the same namespace as AuditEntry.
void PrintTo(const AuditEntry& e, std::ostream* os) {
  *os << "{" << e.event << ", " << e.file << ", " << e.detail << "}";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and not an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held before, which the export test uses to put an altered log in
// place. The folder has to exist already.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Builds one page per test with its services around it. The page is handed references to picker,
// log, queue and institutionKey, so these have to outlive the navigator that holds the page.
class StandalonePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "qela-spage-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
    // writable string; root is taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "in");
    fs::create_directories(root / "out");
    // Each reading of the clock is one higher than the last, so records get distinct, rising times
    // without depending on the real time.
    log = std::make_unique<AuditLog>(
        root / "audit.jsonl", head, [this] { return ++clock; },
        [] {
          return AuditIdentity{"tester", "pc"};
        });
    queue = std::make_unique<AuditQueue>(*log);
    nav = std::make_unique<ui::Navigator>();
    nav->resize(1000, 800);
    // The data folder is not created here, so every test begins with no institution key set. A
    // test that writes the key file itself has to create the folder first.
    institutionKey =
        std::make_unique<InstitutionRecoveryKey>(root / "data" / "institution.pub.txt");
    page = new StandalonePage(StandaloneServices{picker, *log, *queue, *institutionKey,
                                                 [] {
                                                   // A fixed local time for the export's file name. tm
                                                   // counts years from 1900 and months from 0, so 126,
                                                   // 11, 15 and 9 mean 2026-12-15 09:00, which appears
                                                   // as 2026-12-15T090000.
                                                   std::tm t{};
                                                   t.tm_year = 126;
                                                   t.tm_mon = 11;
                                                   t.tm_mday = 15;
                                                   t.tm_hour = 9;
                                                   return t;
                                                 }},
                              [this](QWidget*) { ++switchRequests; });
    // From here the page lives as long as the navigator keeps it as first route; `page` is a plain
    // pointer and dangles once another route takes its place.
    nav->setFirstRoute(page);
    nav->show();
  }

  // The navigator goes first because its page refers to the queue, and the queue goes before the
  // log it was built on. The folder is removed last, once neither the page nor the queue can use
  // it.
  void TearDown() override {
    nav.reset();
    queue.reset();
    fs::remove_all(root);
  }

  // Finds a page button by its exact visible text, so changing a label in the page means changing
  // it here. A missing button is reported, but the nullptr then returned would be dereferenced by
  // the callers' click().
  QPushButton* action(const QString& label) {
    for (auto* button : page->findChildren<QPushButton*>()) {
      if (button->text() == label) return button;
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    return nullptr;
  }

  // Runs the event loop until the topmost dialog has this object name. Another dialog on top does
  // not count. On a timeout it returns nullptr after a non-fatal failure, so callers assert on the
  // result before they use it.
  QWidget* waitForDialog(const char* name) {
    const bool shown = QTest::qWaitFor(
        [&] {
          return nav->topDialog() != nullptr &&
                 nav->topDialog()->objectName() == QString::fromUtf8(name);
        },
        kWorkTimeoutMs);
    EXPECT_TRUE(shown) << "dialog " << name << " did not appear";
    return shown ? nav->topDialog() : nullptr;
  }

  // The check is non-fatal and nullptr can come back, so a renamed child shows its name in the
  // output before the caller fails on it.
  template <typename T>
  T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  QPushButton* buttonIn(QWidget* dialog, const QString& label) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->text() == label) return button;
    }
    ADD_FAILURE() << "no dialog button " << label.toStdString();
    return nullptr;
  }

  // `set` tells the two forms of the dialog apart: choosing a passphrase has a confirmation field
  // and a 보호 button, entering an existing one has neither field nor that button but 복원. A failed
  // ASSERT leaves this helper only; the calling test runs on.
  void enterPassphrase(const QString& passphrase, bool set) {
    QWidget* dialog = waitForDialog("passphraseDialog");
    ASSERT_NE(dialog, nullptr);
    child<QLineEdit>(dialog, "passphraseField")->setText(passphrase);
    if (set) child<QLineEdit>(dialog, "confirmField")->setText(passphrase);
    buttonIn(dialog, set ? QStringLiteral("보호") : QStringLiteral("복원"))->click();
  }

  // Relies on a click marking the page busy before it returns; otherwise the wait would end at
  // once and the checks after it would run too early. An action that ends without any dialog is
  // waited for in the same way.
  void waitIdle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, kWorkTimeoutMs));
  }

  // Reads the records straight from the log and drops fields such as the time, so that expected
  // lists can be written out in full. Tests call it when no action is running, so that pending
  // records are already in the file.
  std::vector<AuditEntry> audit() {
    std::vector<AuditEntry> entries;
    for (const std::string& line : log->readAuditLines()) {
      const Json record = Json::parse(line);
      entries.push_back({record["event"].get<std::string>(), record["file"].get<std::string>(),
                         record["detail"].get<std::string>()});
    }
    return entries;
  }

  // Describes a file in in/ without creating or checking it, so a test can also choose one that
  // does not exist.
  ui::PickedFile local(const std::string& name) {
    return {QString::fromStdString(name), QString::fromStdString((root / "in" / name).string())};
  }

  QString outFolder() const { return QString::fromStdString((root / "out").string()); }

  // Protects in/`name` into out/ and returns the protected file's path.
  fs::path protect(const std::string& name) {
    // Both answers are queued before the click because the choosers take them without waiting. The
    // file is taken first, and the folder after the passphrase has been entered.
    picker.files.push_back(local(name));
    picker.folders.push_back(outFolder());
    action(QStringLiteral("파일 보호"))->click();
    enterPassphrase(kPassphrase, true);
    waitIdle();
    // The page's own naming function gives the expected name, for example 보호-보고서.txt.qelao for
    // 보고서.txt.
    const std::string outName = standaloneOutputName(name, StandaloneAction::kProtect);
    EXPECT_EQ(page->statusText(),
              QStringLiteral("보호 파일 저장 완료: ") + QString::fromStdString(outName));
    return root / "out" / outName;
  }

  fs::path root;
  MapHeadStore head;
  std::int64_t clock = 1'765'000'000'000'000;
  std::unique_ptr<AuditLog> log;
  std::unique_ptr<AuditQueue> queue;
  FakePicker picker;
  std::unique_ptr<InstitutionRecoveryKey> institutionKey;
  int switchRequests = 0;
  std::unique_ptr<ui::Navigator> nav;
  StandalonePage* page = nullptr;
};

TEST_F(StandalonePageTest, ProtectedFileRestoresToAnOwnerOnlyCopyAndBothAreRecorded) {
  writeFile(root / "in" / "보고서.txt", "기밀 보고서 본문");
  const fs::path sealed = protect("보고서.txt");
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_EQ(readAll(sealed).substr(0, 4), "QELS");
  EXPECT_EQ(readAll(root / "in" / "보고서.txt"), "기밀 보고서 본문");  // the original stays
  EXPECT_EQ(picker.fileTitles.last(), QStringLiteral("보호할 파일 선택"));
  EXPECT_TRUE(picker.fileExtensions.last().isEmpty());

  // Moved into in/ because local() builds its paths there. It also leaves out/ empty for the
  // restored copy.
  fs::rename(sealed, root / "in" / sealed.filename());
  picker.files.push_back(local(sealed.filename().string()));
  picker.folders.push_back(outFolder());
  action(QStringLiteral("보호 파일 복원"))->click();
  enterPassphrase(kPassphrase, false);
  waitIdle();
  // Restoring drops .qelao and puts 복원- in front, so the 보호- from protecting stays in the name.
  const fs::path restored = root / "out" / "복원-보호-보고서.txt";
  EXPECT_EQ(page->statusText(), QStringLiteral("복원 파일 저장 완료: 복원-보호-보고서.txt"));
  EXPECT_FALSE(page->statusIsError());
  EXPECT_EQ(readAll(restored), "기밀 보고서 본문");
  struct stat info {};
  ASSERT_EQ(::stat(restored.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky. Only read and write for the owner may be left, whatever the umask of the test run.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(picker.fileTitles.last(), QStringLiteral("복원할 .qelao 파일 선택"));
  EXPECT_EQ(picker.fileExtensions.last(), QStringList{QStringLiteral("qelao")});
  EXPECT_EQ(picker.folderTitles.last(), QStringLiteral("저장할 폴더 선택: 복원-보호-보고서.txt"));
  EXPECT_EQ(audit(), (std::vector<AuditEntry>{{"FILE_PROTECTED", "보고서.txt", ""},
                                              {"FILE_OPENED", "보호-보고서.txt.qelao", ""}}));
  EXPECT_TRUE(log->verifyAuditChain().intact);
}

TEST_F(StandalonePageTest, ChoosersStartInTheHomeAndAProtectIsSavedFromBesideItsOriginal) {
  const QString home = QDir::homePath();
  ASSERT_NE(QDir(home).canonicalPath(), QDir::current().canonicalPath())
      << "run from another folder than the home, or the two cannot be told apart";
  writeFile(root / "in" / "a.txt", "plain");
  const fs::path sealed = protect("a.txt");
  ASSERT_EQ(picker.fileStartFolders, QStringList{home});
  // The original is in in/, so the folder chooser after a protect opens there, although the file
  // chooser opened in the home.
  ASSERT_EQ(picker.folderStartFolders, QStringList{QString::fromStdString((root / "in").string())});

  fs::rename(sealed, root / "in" / sealed.filename());
  picker.files.push_back(local(sealed.filename().string()));
  picker.folders.push_back(outFolder());
  action(QStringLiteral("보호 파일 복원"))->click();
  enterPassphrase(kPassphrase, false);
  waitIdle();
  ASSERT_EQ(page->statusText(), QStringLiteral("복원 파일 저장 완료: 복원-보호-a.txt"));

  // A queued cancel: the export still shows its folder chooser, so its start folder is recorded
  // even though nothing is saved.
  picker.folders.push_back(std::nullopt);
  action(QStringLiteral("감사 기록 내보내기"))->click();
  waitIdle();
  picker.files.push_back(local(sealed.filename().string()));
  // This file was protected with no institution key set, so the action ends without a share dialog
  // or a folder chooser. It adds a third file entry below but no fourth folder entry.
  action(QStringLiteral("기관 복구로 열기"))->click();
  waitIdle();
  EXPECT_EQ(picker.fileStartFolders, (QStringList{home, home, home}));
  EXPECT_EQ(picker.folderStartFolders,
            (QStringList{QString::fromStdString((root / "in").string()), home, home}));
}

TEST_F(StandalonePageTest, WrongPassphraseIsRecordedAndAnExistingFileIsNeverReplaced) {
  writeFile(root / "in" / "a.txt", "plain");
  const fs::path sealed = protect("a.txt");
  fs::rename(sealed, root / "in" / sealed.filename());

  // A wrong passphrase: OPEN_FAILED and the restore message, nothing saved.
  picker.files.push_back(local(sealed.filename().string()));
  picker.folders.push_back(outFolder());
  action(QStringLiteral("보호 파일 복원"))->click();
  // This has 11 code points, fewer than the 15 a new passphrase needs. The restore form lets it
  // through, so the failure comes from opening the file and is recorded as OPEN_FAILED.
  enterPassphrase(QStringLiteral("틀린 보호 암호입니다"), false);
  waitIdle();
  EXPECT_EQ(page->statusText(), QStringLiteral("복원하지 못했습니다. 보호 암호가 맞는지, 파일이 "
                                               "손상되지 않았는지 확인해 주세요."));
  EXPECT_TRUE(page->statusIsError());
  // The folder is asked for after the file has been opened. The answer queued above is therefore
  // still there, and the next restore uses it without queuing one of its own.
  EXPECT_EQ(picker.folders.size(), 1U);  // no folder was asked for

  // A folder that already holds the output name: the save message, that file unchanged.
  writeFile(root / "out" / "복원-보호-a.txt", "earlier");
  picker.files.push_back(local(sealed.filename().string()));
  action(QStringLiteral("보호 파일 복원"))->click();
  enterPassphrase(kPassphrase, false);
  waitIdle();
  EXPECT_TRUE(page->statusText().startsWith(QStringLiteral("저장하지 못했습니다.")));
  EXPECT_TRUE(page->statusIsError());
  EXPECT_EQ(readAll(root / "out" / "복원-보호-a.txt"), "earlier");

  // A cancelled folder choice after a protect: recorded, nothing written, no status.
  picker.files.push_back(local("a.txt"));
  action(QStringLiteral("파일 보호"))->click();
  enterPassphrase(kPassphrase, true);
  waitIdle();
  EXPECT_EQ(page->statusText(), QString());
  // The first protected file was moved to in/, so a file of this name here could only come from
  // the cancelled save.
  EXPECT_FALSE(fs::exists(root / "out" / "보호-a.txt.qelao"));
  // Records follow the cryptographic step and not the save: the restore that could not be saved
  // still counts as FILE_OPENED, and the cancelled protect as FILE_PROTECTED.
  EXPECT_EQ(audit(), (std::vector<AuditEntry>{{"FILE_PROTECTED", "a.txt", ""},
                                              {"OPEN_FAILED", "보호-a.txt.qelao", ""},
                                              {"FILE_OPENED", "보호-a.txt.qelao", ""},
                                              {"FILE_PROTECTED", "a.txt", ""}}));
}

TEST_F(StandalonePageTest, RecoveryKeyProtectsFilesThatBothHoldersOpenTogether) {
  action(QStringLiteral("기관 복구 키 만들기"))->click();
  QWidget* dialog = waitForDialog("recoveryKeyDialog");
  ASSERT_NE(dialog, nullptr);
  QString shareA;
  QString shareB;
  // The shares are picked out by their prefix, so the order of the text boxes and any others in
  // the dialog do not matter.
  for (auto* value : dialog->findChildren<QPlainTextEdit*>()) {
    const QString text = value->toPlainText();
    if (text.startsWith(QStringLiteral("QELA-RK2-A-"))) shareA = text;
    if (text.startsWith(QStringLiteral("QELA-RK2-B-"))) shareB = text;
  }
  ASSERT_FALSE(shareA.isEmpty());
  ASSERT_FALSE(shareB.isEmpty());
  // The prefix QELA-RK2-A- is 11 characters long and the next 16 are the key's identifier. The
  // same identifier is expected in the file name, the page text and the audit details.
  const std::string keyId = shareA.mid(11, 16).toStdString();
  // A tap outside does not close the only place the shares exist.
  QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
  ASSERT_EQ(nav->topDialog(), dialog);

  picker.folders.push_back(outFolder());
  buttonIn(dialog, QStringLiteral("공개키 파일로 저장"))->click();
  auto* message = child<QLabel>(dialog, "publicKeyMessage");
  const std::string pubName = "qela-recovery-" + keyId + ".pub.txt";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !message->text().isEmpty(); }, kWorkTimeoutMs));
  EXPECT_EQ(message->text(),
            QStringLiteral("공개키를 저장했습니다: ") + QString::fromStdString(pubName));
  EXPECT_EQ(picker.folderTitles.last(),
            QStringLiteral("공개키를 저장할 폴더 선택: ") + QString::fromStdString(pubName));
  buttonIn(dialog, QStringLiteral("두 사람이 각자 보관했습니다"))->click();
  waitIdle();
  // Making a key pair and saving its public half does not set it on this PC; the line stays at off
  // until the file is chosen with the separate action below.
  EXPECT_EQ(page->institutionKeyText(),
            QStringLiteral("기관 복구: 꺼짐 · 새로 보호하는 파일은 보호 암호로만 열 수 있습니다."));

  // The saved public-key file is what an institution hands its other PCs to set.
  picker.files.push_back(ui::PickedFile{QString::fromStdString(pubName),
                                        QString::fromStdString((root / "out" / pubName).string())});
  action(QStringLiteral("공개키 파일로 설정"))->click();
  waitIdle();
  EXPECT_EQ(picker.fileTitles.last(), QStringLiteral("기관 복구 공개키 파일 선택"));
  EXPECT_EQ(picker.fileExtensions.last(), QStringList{QStringLiteral("txt")});
  EXPECT_FALSE(page->statusIsError()) << page->statusText().toStdString();
  EXPECT_TRUE(page->institutionKeyText().contains(QString::fromStdString(keyId)));
  writeFile(root / "in" / "계약서.pdf", "%PDF contract");
  const fs::path sealed = protect("계약서.pdf");
  // The protected file must name the key that was just set. Both readAll temporaries live until
  // the end of the full expression, so the span stays valid during the call.
  EXPECT_EQ(
      recoveryKeyIdOfFile(std::span(reinterpret_cast<const std::uint8_t*>(readAll(sealed).data()),
                                    readAll(sealed).size())),
      std::optional<std::string>(keyId));
  fs::rename(sealed, root / "in" / sealed.filename());

  // A combination that fails keeps the dialog open with its message and both shares, so the
  // holders correct one instead of typing both again; the right pair then opens the file.
  picker.files.push_back(local(sealed.filename().string()));
  // The failed try asks for no folder, so this one answer is left for the try that succeeds. The
  // file is chosen once for both tries.
  picker.folders.push_back(outFolder());
  action(QStringLiteral("기관 복구로 열기"))->click();
  auto* open = dynamic_cast<RecoveryOpenDialog*>(waitForDialog("recoveryOpenDialog"));
  ASSERT_NE(open, nullptr);
  auto* first = child<QLineEdit>(open, "firstShareField");
  auto* second = child<QLineEdit>(open, "secondShareField");
  EXPECT_EQ(first->echoMode(), QLineEdit::Password);
  EXPECT_EQ(second->echoMode(), QLineEdit::Password);
  const QString recoveryMessage = QStringLiteral(
      "복구하지 못했습니다. 서로 다른 두 보관자의 복구 조각이 맞는지, 이 파일의 복구 "
      "키 식별자와 같은지 확인해 주세요.");
  first->setText(shareA);
  second->setText(shareA);  // the same share twice
  buttonIn(open, QStringLiteral("복구"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !open->message().isEmpty(); }, kWorkTimeoutMs));
  EXPECT_EQ(open->message(), recoveryMessage);
  EXPECT_EQ(nav->topDialog(), open);
  EXPECT_EQ(first->text(), shareA);
  EXPECT_EQ(second->text(), shareA);
  // The whole dialog belongs to one running action, so a failed try does not end it and its
  // message appears in the dialog instead of the page's status line.
  EXPECT_TRUE(page->isBusy());
  EXPECT_EQ(page->statusText(), QString());
  // Holder 2 corrects the share, typed in groups over two lines, B before A in no matter.
  second->setText(shareB.left(30) + QStringLiteral(" \n ") + shareB.mid(30));
  buttonIn(open, QStringLiteral("복구"))->click();
  waitIdle();
  EXPECT_EQ(nav->topDialog(), nullptr);
  EXPECT_EQ(page->statusText(), QStringLiteral("저장 완료: 복원-보호-계약서.pdf"));
  EXPECT_EQ(readAll(root / "out" / "복원-보호-계약서.pdf"), "%PDF contract");

  // Cancelled after a failed try: the shares do not stay in the fields.
  picker.files.push_back(local(sealed.filename().string()));
  action(QStringLiteral("기관 복구로 열기"))->click();
  open = dynamic_cast<RecoveryOpenDialog*>(waitForDialog("recoveryOpenDialog"));
  ASSERT_NE(open, nullptr);
  first = child<QLineEdit>(open, "firstShareField");
  second = child<QLineEdit>(open, "secondShareField");
  first->setText(shareB);
  second->setText(shareB);
  buttonIn(open, QStringLiteral("복구"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !open->message().isEmpty(); }, kWorkTimeoutMs));
  // The dialog may be deleted by the time the page is idle. The QPointer then turns null and there
  // is nothing to check; if the field still exists, it must have been emptied.
  const QPointer<QLineEdit> firstAfter(first);
  buttonIn(open, QStringLiteral("취소"))->click();
  waitIdle();
  if (firstAfter) {
    EXPECT_TRUE(firstAfter->text().isEmpty());
  }
  EXPECT_EQ(page->statusText(), QString());

  EXPECT_EQ(picker.fileTitles.last(), QStringLiteral("기관 복구로 열 .qelao 파일 선택"));
  const std::string recoveryDetail = "복구 키 " + keyId;
  // Each wrong pair leaves its own RECOVERY_FAILED, while the cancel adds nothing. Setting the
  // public key uses the same event as saving it and differs in the detail text.
  EXPECT_EQ(
      audit(),
      (std::vector<AuditEntry>{
          {"RECOVERY_KEY_CREATED", "", "식별자 " + keyId},
          {"RECOVERY_PUBLIC_KEY_SAVED", "", "식별자 " + keyId},
          {"RECOVERY_PUBLIC_KEY_SAVED", "", "식별자 " + keyId + " · 이 PC의 기관 복구 키로 설정"},
          {"FILE_PROTECTED", "계약서.pdf", ""},
          {"RECOVERY_FAILED", "보호-계약서.pdf.qelao", recoveryDetail},
          {"FILE_RECOVERED", "보호-계약서.pdf.qelao", recoveryDetail + " · 보관자 두 사람"},
          {"RECOVERY_FAILED", "보호-계약서.pdf.qelao", recoveryDetail}}));
}

TEST_F(StandalonePageTest, AuditExportCopiesTheLogAndReportsABrokenChainEvenWithoutAFolder) {
  // Written directly to the log to give it a first record, which is the one altered further down.
  log->appendAuditRecord(AuditEvent::kFileProtected, "a.txt", "");
  const std::string exportName = "qela-audit-2026-12-15T090000.jsonl";

  // Intact, no folder: nothing to report.
  action(QStringLiteral("감사 기록 내보내기"))->click();
  waitIdle();
  EXPECT_EQ(page->statusText(), QString());

  picker.folders.push_back(outFolder());
  action(QStringLiteral("감사 기록 내보내기"))->click();
  waitIdle();
  // The three are the record added above, the one from the export that got no folder, and this
  // export's own, which is written before the copy is made.
  EXPECT_EQ(page->statusText(),
            QStringLiteral("감사 기록 3건을 내보냈습니다. 순번과 해시가 모두 이어져 있습니다."));
  EXPECT_FALSE(page->statusIsError());
  EXPECT_EQ(picker.folderTitles.last(),
            QStringLiteral("저장할 폴더 선택: ") + QString::fromStdString(exportName));
  EXPECT_EQ(readAll(root / "out" / exportName), readAll(root / "audit.jsonl"));

  // A changed line: the broken-chain message as an error, also when no folder is chosen.
  std::string text = readAll(root / "audit.jsonl");
  // Both names are five characters long, so the line stays valid JSON of the same length and only
  // its content no longer fits the chain. It is the first record, hence number 1 in the message.
  text.replace(text.find("a.txt"), 5, "b.txt");
  writeFile(root / "audit.jsonl", text);
  action(QStringLiteral("감사 기록 내보내기"))->click();
  waitIdle();
  EXPECT_EQ(page->statusText(),
            QStringLiteral("기록을 내보냈지만 순번 1에서 기록이 어긋나 있습니다. 지워졌거나 고쳐진 "
                           "줄이 있습니다. 보안 담당자에게 알려 주세요."));
  EXPECT_TRUE(page->statusIsError());
  EXPECT_EQ(audit().back().event, "AUDIT_EXPORTED");
}

// One choice the page must refuse. `what` labels the row in a failure, `button` starts the action
// and `status` is the exact message expected.
struct Refusal {
  const char* what;
  const char* button;
  // A function and not a value, because the temporary folder is not known when the table is built.
  // The lambdas capture nothing, so they convert to plain function pointers.
  std::optional<ui::PickedFile> (*file)(const fs::path& in);
  const char* status;
  // Tells when the refusal comes: false if the choice is turned down before the passphrase dialog,
  // true if the problem shows up after it, as with a file too large or gone.
  bool asksPassphrase;
};

const Refusal kRefusals[] = {
    {"protecting an already protected name, any case", "파일 보호",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       // No such file is created; the name alone is enough to refuse it, with the extension
       // compared without regard to case.
       return ui::PickedFile{QStringLiteral("A.QelaO"),
                             QString::fromStdString((in / "A.QelaO").string())};
     },
     "이미 보호된 .qelao 파일입니다.", false},
    {"restoring a name without the extension", "보호 파일 복원",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       return ui::PickedFile{QStringLiteral("a.txt"),
                             QString::fromStdString((in / "a.txt").string())};
     },
     "복원하려면 .qelao 파일을 선택해 주세요.", false},
    {"a choice that is not on this PC", "파일 보호",
     [](const fs::path&) -> std::optional<ui::PickedFile> {
       // An empty path stands for a choice without a local file.
       return ui::PickedFile{QStringLiteral("remote.txt"), QString()};
     },
     "이 PC에 있는 파일을 선택해 주세요.", false},
    {"recovery of a name without the extension", "기관 복구로 열기",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       return ui::PickedFile{QStringLiteral("a.txt"),
                             QString::fromStdString((in / "a.txt").string())};
     },
     "이 PC에 있는 .qelao 파일을 선택해 주세요.", false},
    {"recovery of a damaged file", "기관 복구로 열기",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       return ui::PickedFile{QStringLiteral("junk.qelao"),
                             QString::fromStdString((in / "junk.qelao").string())};
     },
     "보호파일을 읽지 못했습니다. 파일이 손상되지 않았는지 확인해 주세요.", false},
    {"protecting a file over 64 MiB", "파일 보호",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       return ui::PickedFile{QStringLiteral("big.bin"),
                             QString::fromStdString((in / "big.bin").string())};
     },
     "파일이 허용 크기를 넘었습니다. 더 작은 파일을 선택해 주세요.", true},
    {"protecting a file that vanished", "파일 보호",
     [](const fs::path& in) -> std::optional<ui::PickedFile> {
       return ui::PickedFile{QStringLiteral("gone.txt"),
                             QString::fromStdString((in / "gone.txt").string())};
     },
     "파일에 접근하지 못했습니다. 파일과 폴더의 접근 권한을 확인해 주세요.", true},
};

TEST_F(StandalonePageTest, RefusedChoicesShowTheirMessageAndRecordNothing) {
  writeFile(root / "in" / "a.txt", "x");
  writeFile(root / "in" / "junk.qelao", "not a protected file");
  // writeFile returns nothing, so the comma operator creates the empty file first and then yields
  // its path. Resizing makes it one byte over the limit without writing the content out.
  fs::resize_file((writeFile(root / "in" / "big.bin", ""), root / "in" / "big.bin"),
                  kProtectReadLimit + 1);
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    picker.files.push_back(r.file(root / "in"));
    // A folder is on offer in every row, so an action that wrongly went on to save would leave a
    // file in out/ and fail the last check. It is cleared after each row to keep the queue from
    // growing.
    picker.folders.push_back(outFolder());
    action(QString::fromUtf8(r.button))->click();
    // The true fits because the rows that reach the dialog are protects; a restore row would need
    // the form without a confirmation.
    if (r.asksPassphrase) enterPassphrase(kPassphrase, true);
    waitIdle();
    EXPECT_EQ(page->statusText(), QString::fromUtf8(r.status));
    EXPECT_TRUE(page->statusIsError());
    picker.folders.clear();
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fs::is_empty(root / "out"));
}

TEST_F(StandalonePageTest, SecondPressWhileAnActionRunsDoesNothing) {
  writeFile(root / "in" / "a.txt", "x");
  picker.files.push_back(local("a.txt"));
  action(QStringLiteral("파일 보호"))->click();
  QWidget* dialog = waitForDialog("passphraseDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(page->isBusy());
  for (auto* button : page->findChildren<QAbstractButton*>()) {
    // The class name is compared exactly, so other kinds of button in the page are left out; the
    // switch button is therefore matched by its object name.
    if (button->objectName() == QStringLiteral("switchToServer") ||
        button->metaObject()->className() == QByteArray("QPushButton")) {
      EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
  }
  // click() on a disabled button does nothing, so switchRequests has to stay at 0 until the action
  // is over.
  page->findChild<QAbstractButton*>(QStringLiteral("switchToServer"))->click();
  // Goes past the disabled buttons and asks the page directly for a second task while the first
  // still waits in its dialog.
  const ui::ScreenTask<> again =
      page->runStandaloneTask([](StandalonePage&) -> ui::ScreenTask<> { co_return; });
  EXPECT_EQ(picker.fileTitles.size(), 1);
  EXPECT_EQ(switchRequests, 0);
  buttonIn(dialog, QStringLiteral("취소"))->click();
  waitIdle();
  EXPECT_TRUE(action(QStringLiteral("파일 보호"))->isEnabled());
  EXPECT_EQ(page->statusText(), QString());
  page->findChild<QAbstractButton*>(QStringLiteral("switchToServer"))->click();
  EXPECT_EQ(switchRequests, 1);
}

// One submission of the dialog and the errors it must show; an empty string means that field shows
// no error.
struct PassphraseCase {
  QString passphrase;
  QString confirmation;
  QString fieldError;
  QString confirmError;
};

TEST_F(StandalonePageTest, PassphraseDialogCountsCodePointsAndRequiresTheSameConfirmation) {
  const PassphraseCase cases[] = {
      {QString(), QString(), QStringLiteral("보호 암호를 입력해 주세요."), QString()},
      // 14 Hangul syllables are 42 UTF-8 bytes and still too short.
      {QStringLiteral("가나다라마바사아자차카타파하"),
       QStringLiteral("가나다라마바사아자차카타파하"),
       QStringLiteral("보호 암호는 15자 이상이어야 합니다."), QString()},
      {kPassphrase, kPassphrase + QStringLiteral("!"), QString(),
       QStringLiteral("두 번 입력한 보호 암호가 서로 다릅니다.")},
  };
  writeFile(root / "in" / "a.txt", "x");
  picker.files.push_back(local("a.txt"));
  action(QStringLiteral("파일 보호"))->click();
  QWidget* dialog = waitForDialog("passphraseDialog");
  ASSERT_NE(dialog, nullptr);
  auto* field = child<QLineEdit>(dialog, "passphraseField");
  auto* confirm = child<QLineEdit>(dialog, "confirmField");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(confirm->echoMode(), QLineEdit::Password);
  // focusWidget() gives the dialog's own focus child, so this holds even when the test window is
  // not the active one.
  EXPECT_EQ(dialog->focusWidget(), field);  // focused first
  for (const PassphraseCase& c : cases) {
    SCOPED_TRACE(c.fieldError.toStdString() + c.confirmError.toStdString());
    field->setText(c.passphrase);
    confirm->setText(c.confirmation);
    buttonIn(dialog, QStringLiteral("보호"))->click();
    // The same dialog serves all cases, so each one also checks that the error from the case
    // before has gone.
    ASSERT_EQ(nav->topDialog(), dialog);  // still open
    QStringList shown;
    for (auto* label : dialog->findChildren<QLabel*>(QStringLiteral("fieldError"))) {
      // Labels without an error stay in the dialog but hidden. isHidden() looks at the label's own
      // state and does not depend on its window being visible.
      if (!label->isHidden()) shown.append(label->text());
    }
    QStringList expected;
    if (!c.fieldError.isEmpty()) expected.append(c.fieldError);
    if (!c.confirmError.isEmpty()) expected.append(c.confirmError);
    EXPECT_EQ(shown, expected);
  }
  // Enter in the first field moves on; Enter in the confirmation submits.
  field->setText(QStringLiteral("가나다라마바사아자차카타파하거"));  // 15 code points
  confirm->clear();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(dialog->focusWidget(), confirm);
  ASSERT_EQ(nav->topDialog(), dialog);
  confirm->setText(field->text());
  QTest::keyClick(confirm, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return nav->topDialog() != dialog; }, kWorkTimeoutMs));
  waitIdle();
  EXPECT_EQ(audit().size(), 1U);  // FILE_PROTECTED; no folder was chosen
}

TEST_F(StandalonePageTest, EnterThatChoseTheFileDoesNotActOnThePassphraseDialog) {
  writeFile(root / "in" / "a.txt", "x");
  // A single byte is enough for a restore here: the dialog comes up before the content matters,
  // and the action is cancelled.
  writeFile(root / "in" / "a.qelao", "x");
  struct ModeCase {
    const char* name;
    const char* button;
    ui::PickedFile file;
  };
  const ModeCase cases[] = {{"protect", "파일 보호", local("a.txt")},
                            {"restore", "보호 파일 복원", local("a.qelao")}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    picker.files.push_back(c.file);
    action(QString::fromUtf8(c.button))->click();
    QWidget* dialog = waitForDialog("passphraseDialog");
    ASSERT_NE(dialog, nullptr);
    QWidget* field = dialog->focusWidget();
    ASSERT_EQ(field, child<QLineEdit>(dialog, "passphraseField"));
    const auto errorsShown = [&] {
      QStringList shown;
      for (auto* label : dialog->findChildren<QLabel*>(QStringLiteral("fieldError"))) {
        if (!label->isHidden()) shown.append(label->text());
      }
      return shown;
    };
    // The chooser closed on the press; the key is still down and X11 repeats it as a release
    // and a press of the same time, unflagged, until it is let go, all of it on the field that
    // has just taken the focus.
    const auto deliver = [&](QEvent::Type type, quint64 time) {
      // The auto-repeat argument is left at its default of false, so the dialog cannot recognise
      // these presses by isAutoRepeat().
      QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
      event.setTimestamp(time);
      // The focus is looked up for every event, so if one of them moved it, the next would land on
      // the new field as it would with a real keyboard.
      QCoreApplication::sendEvent(dialog->focusWidget(), &event);
    };
    // Five pairs, at 5000, 5040, 5080, 5120 and 5160, each release sharing its time with the press
    // after it. The release at 5210 has no press and stands for the key being let go.
    for (quint64 time = 5000; time < 5200; time += 40) {
      deliver(QEvent::KeyRelease, time);
      deliver(QEvent::KeyPress, time);
    }
    deliver(QEvent::KeyRelease, 5210);
    EXPECT_EQ(errorsShown(), QStringList());
    EXPECT_EQ(nav->topDialog(), dialog);
    EXPECT_EQ(dialog->focusWidget(), field);

    // Enter pressed in the dialog itself submits, and the empty passphrase is refused then.
    QTest::keyClick(field, Qt::Key_Return);
    // Protecting has a second field, so the first Enter moves there and the second submits. The
    // restore form has one field and submits at once.
    if (QString::fromUtf8(c.name) == QStringLiteral("protect")) {
      ASSERT_EQ(dialog->focusWidget(), child<QLineEdit>(dialog, "confirmField"));
      QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    }
    EXPECT_EQ(errorsShown(), QStringList{QStringLiteral("보호 암호를 입력해 주세요.")});
    buttonIn(dialog, QStringLiteral("취소"))->click();
    waitIdle();
  }
  EXPECT_TRUE(audit().empty());
}

TEST_F(StandalonePageTest, ActionStopsQuietlyWhenThePageGoesAwayDuringSealing) {
  writeFile(root / "in" / "a.txt", "x");
  picker.files.push_back(local("a.txt"));
  picker.folders.push_back(outFolder());
  action(QStringLiteral("파일 보호"))->click();
  enterPassphrase(kPassphrase, true);
  // Becomes null when the page is deleted. After the route is replaced the fixture's `page` must
  // not be used, so the checks below go through picker, log and the folder.
  QPointer<StandalonePage> gone(page);
  nav->setFirstRoute(new QLabel(QStringLiteral("server mode")));  // as a mode switch does
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, kWorkTimeoutMs));
  // Work already handed to the thread pool cannot be taken back, so it is left to finish first.
  // The two rounds of events then deliver its result and whatever that posts in turn, which is
  // when a page action running on would show.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(picker.folderTitles.size(), 0);  // no folder asked, nothing saved
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fs::is_empty(root / "out"));
}

TEST_F(StandalonePageTest, UnreadableInstitutionKeyStopsProtectingInsteadOfDroppingTheEnvelope) {
  writeFile(root / "in" / "a.txt", "x");
  // The second value is valid base64 but decodes to just 3 bytes, so it gets past the decoding and
  // has to be refused for its length.
  const std::string badKeys[] = {"not base64 at all!", "AAAA\n"};  // undecodable; wrong length
  for (const std::string& bad : badKeys) {
    SCOPED_TRACE(bad);
    fs::create_directories(institutionKey->file().parent_path());
    writeFile(institutionKey->file(), bad);
    picker.files.push_back(local("a.txt"));
    picker.folders.push_back(outFolder());
    action(QStringLiteral("파일 보호"))->click();
    enterPassphrase(kPassphrase, true);
    waitIdle();
    // The passphrase is still asked for; protecting then fails as a whole instead of producing a
    // file that the institution could not recover.
    EXPECT_EQ(page->statusText(),
              QStringLiteral("보호하지 못했습니다. 파일과 보호 암호를 확인해 주세요."));
    EXPECT_EQ(page->institutionKeyText(),
              QStringLiteral("기관 복구: 설정을 읽지 못했습니다. 다시 설정하거나 해제할 때까지 "
                             "파일을 보호할 수 없습니다."));
    // No folder was asked for, so the queued answer is still there and is dropped before the next
    // key.
    picker.folders.clear();
  }
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fs::is_empty(root / "out"));
}

}  // namespace
}  // namespace qela::app
