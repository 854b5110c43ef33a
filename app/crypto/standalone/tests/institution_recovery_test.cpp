// This PC's institution recovery key: set from a new key's dialog or from a public-key file,
// cleared from the page, and what protecting then writes; through the services the program
// builds its standalone page on, in a fresh data folder.

#include "qela/app/standalone/institution_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "memory_preferences.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/standalone/standalone_dialogs.h"
#include "qela/app/standalone/standalone_mode.h"
#include "qela/app/standalone/standalone_page.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/base64.h"

namespace qela::app::institution_testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kWorkTimeoutMs = 120'000;  // Argon2id over 64 MiB under the sanitizers
const QString kPassphrase = QStringLiteral("이 파일의 보호 암호는 스무 자입니다");

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view without a copy: the string must outlive the span. A temporary is good only until the end
// of the full expression that makes it.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns the key's base64 text back into its 1216 raw bytes, the form that set() takes and load()
// returns.
std::vector<std::uint8_t> publicKeyOf(const RecoveryKey& key) {
  return decodeBase64(key.publicKeyText, 1216).value();
}

// mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
// string, and afterwards it is the path returned. The caller removes the folder.
fs::path freshFolder(const char* name) {
  std::string pattern = fs::temp_directory_path() / (std::string(name) + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

TEST(InstitutionRecoveryKeyTest, OnlyAWholeValidRecoveryPublicKeyIsTaken) {
  const std::vector<std::uint8_t> key = publicKeyOf(createRecoveryKey());
  std::vector<std::uint8_t> badCoefficient = key;
  // The first 12-bit coefficient of the ML-KEM key set to 4095 (not below 3329).
  badCoefficient[32] = 0xFF;
  // Coefficients are packed low bits first: byte 32 gives the low eight bits and the low half of
  // byte 33 the high four, so 255 + 15 * 256 = 4095. The OR leaves the upper half of byte 33,
  // which belongs to the next coefficient, as it was.
  badCoefficient[33] |= 0x0F;
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  // A 1216-byte key is 1624 base64 characters, so both line breaks fall inside the text. 1215
  // bytes make 1620 characters of well-formed base64 without padding, so that case has to be
  // refused for its length and not for its encoding.
  const Case cases[] = {
      {"the file as the dialog saves it", encodeBase64(key) + "\n", true},
      {"broken over lines by hand", encodeBase64(key).insert(100, "\r\n  ").insert(900, "\n"),
       true},
      {"one byte short", encodeBase64(std::span(key).first(1215)), false},
      {"one byte over", encodeBase64(std::vector<std::uint8_t>(1217, 1)), false},
      {"an ML-KEM key out of range", encodeBase64(badCoefficient), false},
      {"not base64", "qela-recovery public key", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.taken) {
      EXPECT_EQ(parseRecoveryPublicKeyText(bytesOf(c.text)), key);
    } else {
      EXPECT_THROW(parseRecoveryPublicKeyText(bytesOf(c.text)), FormatError);
    }
  }
}

// Walks one key file through its life: unset, set, replaced, a refused replacement, cleared. The
// steps build on each other, so their order matters.
TEST(InstitutionRecoveryKeyTest, SetReplacesTheKeyWholeForTheUserAloneAndClearRemovesIt) {
  const fs::path root = freshFolder("qela-irk");
  // The data folder and the folders above it do not exist yet on a new PC.
  InstitutionRecoveryKey institutionKey(root / "share" / "QELA Standalone" / "key.pub.txt");
  EXPECT_EQ(institutionKey.load(), std::nullopt);
  EXPECT_NO_THROW(institutionKey.clear());  // nothing set: nothing to do

  // Two separately created keys, so that load() can show whether the second really took the place
  // of the first.
  const std::vector<std::uint8_t> first = publicKeyOf(createRecoveryKey());
  const std::vector<std::uint8_t> second = publicKeyOf(createRecoveryKey());
  institutionKey.set(first);
  EXPECT_EQ(institutionKey.load(), first);
  EXPECT_EQ(readAll(institutionKey.file()), encodeBase64(first) + "\n");
  institutionKey.set(second);
  EXPECT_EQ(institutionKey.load(), second);
  struct stat info {};
  ASSERT_EQ(::stat(institutionKey.file().c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries and keeps the permission, set-id
  // and sticky bits. 0600 lets the owner alone read and write the file; 0700 below does the same
  // for its folder.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(institutionKey.file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // Nothing but the key file is left in the folder: no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(institutionKey.file().parent_path()),
                          fs::directory_iterator()),
            1);

  EXPECT_THROW(institutionKey.set(std::span(second).first(1215)), FormatError);
  EXPECT_EQ(institutionKey.load(), second);  // a refused key leaves the one set

  institutionKey.clear();
  EXPECT_EQ(institutionKey.load(), std::nullopt);
  EXPECT_FALSE(fs::exists(institutionKey.file()));
  fs::remove_all(root);
}

// The desktop name may be a colon-separated list, as in "ubuntu:GNOME", and an empty name gets the
// Super+L hint.
TEST(ScreenLockHintTest, NamesTheKeyOfThisPlatformsDesktop) {
  const struct {
    const char* desktop;
    const char* hint;
  } cases[] = {
      {"GNOME", "화면 잠그기: Super+L"},
      {"ubuntu:GNOME", "화면 잠그기: Super+L"},
      {"KDE", "화면 잠그기: Super+L"},
      {"XFCE", "화면 잠그기: Ctrl+Alt+L"},
      {"X-Cinnamon", "화면 잠그기: Ctrl+Alt+L"},
      {"MATE", "화면 잠그기: Ctrl+Alt+L"},
      {"", "화면 잠그기: Super+L"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screenLockHint(QString::fromUtf8(c.desktop)), QString::fromUtf8(c.hint)) << c.desktop;
    EXPECT_FALSE(screenLockHint(QString::fromUtf8(c.desktop)).contains(QStringLiteral("Win")));
  }
}

// Answers the page's choosers from queues; an empty queue is a cancel.
class QueuePicker final : public ui::FilePicker {
 public:
  QCoro::Task<std::optional<ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                      QString) override {
    if (files.empty()) co_return std::nullopt;
    // This copies the entry, which must happen before pop_front() destroys the original.
    auto answer = files.front();
    files.pop_front();
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    if (folders.empty()) co_return std::nullopt;
    auto answer = folders.front();
    folders.pop_front();
    co_return answer;
  }
  QCoro::Task<std::vector<ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                     QString) override {
    // Multiple choice and saving bytes have no queue here and answer as if cancelled.
    co_return {};
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  // Fill these before clicking the button that opens the chooser: an answer queued too late counts
  // as a cancel, and one left over goes to the next chooser.
  std::deque<ui::PickedFile> files;
  std::deque<QString> folders;
};

// The program's standalone services in a fresh data folder: the audit log, its head in the
// preferences and this PC's institution key all where the app keeps them.
class InstitutionRecoveryRoadTest : public ::testing::Test {
 protected:
  // XDG_DATA_HOME points into the fresh root before the services are built, so whenever they look
  // up the data folder they find the test's own. keyFile() relies on this.
  void SetUp() override {
    root = freshFolder("qela-irroad");
    fs::create_directories(root / "in");
    fs::create_directories(root / "out");
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // optional stays empty when the variable was not set, which is different from being set to an
    // empty value.
    if (previous != nullptr) previousDataHome = previous;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto owned = std::make_unique<QueuePicker>();
    // Kept as a plain pointer because ownership moves into the mode on the next line. It must not
    // be used after mode is reset.
    picker = owned.get();
    mode = std::make_unique<StandaloneMode>(preferences, std::move(owned));
    nav = std::make_unique<ui::Navigator>();
    nav->resize(1000, 800);
    page = new StandalonePage(mode->services(), [](QWidget*) {});
    nav->setFirstRoute(page);
    nav->show();
  }

  // The navigator goes before the mode because the page handed to it works on the mode's services.
  // The folder is removed last, when nothing built on it is left.
  void TearDown() override {
    nav.reset();
    mode.reset();
    if (previousDataHome) {
      ::setenv("XDG_DATA_HOME", previousDataHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root);
  }

  // Matches the whole label and skips buttons that were explicitly hidden. The first match is
  // returned; if there is none, a failure is recorded and the result is null.
  QPushButton* buttonIn(QWidget* parent, const QString& label) {
    for (auto* button : parent->findChildren<QPushButton*>()) {
      if (button->text() == label && !button->isHidden()) return button;
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    return nullptr;
  }

  // Waits until the navigator's top dialog has the given object name, so a different dialog on top
  // does not count. The long timeout leaves room for key work before the dialog appears. Null
  // comes with a recorded failure.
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

  // The assertion ends this helper alone; after a timeout the calling test carries on with its
  // next line.
  void waitIdle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isBusy(); }, kWorkTimeoutMs));
  }

  // Describes a file under in/ without creating it, so the caller must have put it there first.
  ui::PickedFile local(const std::string& name) {
    return {QString::fromStdString(name), QString::fromStdString((root / "in" / name).string())};
  }

  // Protects in/`name` into out/ and returns the protected file's bytes.
  std::string protect(const std::string& name) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the page reads it.
    std::ofstream(root / "in" / name) << "기밀 " << name;
    // Both answers are queued before the click: first the file to protect, then the folder to save
    // into.
    picker->files.push_back(local(name));
    picker->folders.push_back(QString::fromStdString((root / "out").string()));
    buttonIn(page, QStringLiteral("파일 보호"))->click();
    QWidget* dialog = waitForDialog("passphraseDialog");
    // The failure is already recorded by waitForDialog(); the empty result keeps the lines below
    // from using a null dialog.
    if (dialog == nullptr) return {};
    dialog->findChild<QLineEdit*>(QStringLiteral("passphraseField"))->setText(kPassphrase);
    dialog->findChild<QLineEdit*>(QStringLiteral("confirmField"))->setText(kPassphrase);
    buttonIn(dialog, QStringLiteral("보호"))->click();
    waitIdle();
    // The output name is built from the input name: "메모.txt" becomes "보호-메모.txt.qelao".
    const fs::path sealed = root / "out" / ("보호-" + name + ".qelao");
    EXPECT_TRUE(fs::exists(sealed)) << page->statusText().toStdString();
    const std::string bytes = readAll(sealed);
    // Moved to in/ so that a later step can pick it with local(). The bytes were read above, while
    // the file was still at its old path.
    fs::rename(sealed, root / "in" / sealed.filename());
    return bytes;
  }

  // Spelled out here instead of asked of the services, so a change of the key's place on disk
  // makes the tests fail.
  fs::path keyFile() const {
    return root / "data" / "QELA Standalone" / "institution-recovery.pub.txt";
  }

  fs::path root;
  std::optional<std::string> previousDataHome;
  // Declared before mode and so destroyed after it, which keeps the preferences alive as long as
  // the mode built on them.
  platform::MemoryPreferences preferences;
  QueuePicker* picker = nullptr;
  std::unique_ptr<StandaloneMode> mode;
  std::unique_ptr<ui::Navigator> nav;
  StandalonePage* page = nullptr;
};

// One long sequence on a single page: create and set a key, protect, recover with both shares,
// clear, protect again, export. The audit list at the end depends on these steps and their order,
// so a step added here also needs its record there.
TEST_F(InstitutionRecoveryRoadTest, KeySetForThisPcProtectsRecoverablyUntilItIsCleared) {
  EXPECT_EQ(page->institutionKeyText(),
            QStringLiteral("기관 복구: 꺼짐 · 새로 보호하는 파일은 보호 암호로만 열 수 있습니다."));
  EXPECT_TRUE(buttonIn(page, QStringLiteral("공개키 파일로 설정")) != nullptr);

  // A new key, set for this PC from its dialog.
  buttonIn(page, QStringLiteral("기관 복구 키 만들기"))->click();
  QWidget* dialog = waitForDialog("recoveryKeyDialog");
  ASSERT_NE(dialog, nullptr);
  QString shareA;
  QString shareB;
  // The shares are told apart by their prefix, so the order of the text boxes in the dialog does
  // not matter.
  for (auto* value : dialog->findChildren<QPlainTextEdit*>()) {
    const QString text = value->toPlainText();
    if (text.startsWith(QStringLiteral("QELA-RK2-A-"))) shareA = text;
    if (text.startsWith(QStringLiteral("QELA-RK2-B-"))) shareB = text;
  }
  // The prefix "QELA-RK2-A-" is 11 characters long, so the identifier is the 16 characters that
  // follow it.
  const std::string keyId = shareA.mid(11, 16).toStdString();
  buttonIn(dialog, QStringLiteral("이 PC에 설정"))->click();
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("thisPcKeyMessage"));
  ASSERT_NE(message, nullptr);
  // The label stays empty until setting the key has ended, so its first text is the signal to go
  // on. Checking the wording separately shows the actual message if it is a different one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !message->text().isEmpty(); }, kWorkTimeoutMs));
  EXPECT_EQ(message->text(), QStringLiteral("이 PC에서 새로 보호하는 파일에 이 복구 키를 씁니다."));
  buttonIn(dialog, QStringLiteral("두 사람이 각자 보관했습니다"))->click();
  waitIdle();
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_EQ(page->institutionKeyText(),
            QStringLiteral("기관 복구: 켜짐 · 복구 키 식별자 ") + QString::fromStdString(keyId) +
                QStringLiteral(" · 새로 보호하는 파일은 두 보관자의 복구 조각으로도 열 수 "
                               "있습니다."));

  // Protected now, the file carries the envelope, and the two holders open it together.
  const std::string withEnvelope = protect("계약서.txt");
  // The identifier read from the protected file must equal the one in the share, which ties the
  // envelope to the key just created.
  EXPECT_EQ(recoveryKeyIdOfFile(bytesOf(withEnvelope)), std::optional<std::string>(keyId));
  // protect() has moved the sealed file into in/, where local() looks for it.
  picker->files.push_back(local("보호-계약서.txt.qelao"));
  picker->folders.push_back(QString::fromStdString((root / "out").string()));
  buttonIn(page, QStringLiteral("기관 복구로 열기"))->click();
  QWidget* open = waitForDialog("recoveryOpenDialog");
  ASSERT_NE(open, nullptr);
  open->findChild<QLineEdit*>(QStringLiteral("firstShareField"))->setText(shareA);
  open->findChild<QLineEdit*>(QStringLiteral("secondShareField"))->setText(shareB);
  buttonIn(open, QStringLiteral("복구"))->click();
  waitIdle();
  // The restored name is the sealed name with "복원-" in front and without ".qelao", so the "보호-"
  // from protecting stays in it.
  EXPECT_EQ(page->statusText(), QStringLiteral("저장 완료: 복원-보호-계약서.txt"));
  EXPECT_EQ(readAll(root / "out" / "복원-보호-계약서.txt"), "기밀 계약서.txt");

  // Cleared: the next file has no envelope.
  buttonIn(page, QStringLiteral("기관 복구 해제"))->click();
  waitIdle();
  EXPECT_FALSE(page->statusIsError()) << page->statusText().toStdString();
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(page->institutionKeyText(),
            QStringLiteral("기관 복구: 꺼짐 · 새로 보호하는 파일은 보호 암호로만 열 수 있습니다."));
  // Made after the clearing and under a new name, so the result cannot be mistaken for the earlier
  // file with its envelope.
  const std::string withoutEnvelope = protect("메모.txt");
  EXPECT_EQ(recoveryKeyIdOfFile(bytesOf(withoutEnvelope)), std::nullopt);

  // The export lists both changes, in a chain that holds.
  picker->folders.push_back(QString::fromStdString((root / "out").string()));
  buttonIn(page, QStringLiteral("감사 기록 내보내기"))->click();
  waitIdle();
  EXPECT_TRUE(page->statusText().startsWith(QStringLiteral("감사 기록 ")))
      << page->statusText().toStdString();
  std::vector<std::string> exported;
  // The export is found by the start of its name because out/ also holds the restored file.
  for (const auto& entry : fs::directory_iterator(root / "out")) {
    if (entry.path().filename().string().starts_with("qela-audit-")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line);
        // Event and detail are joined by a space, so a record with an empty detail ends in one, as
        // "FILE_PROTECTED " does below.
        exported.push_back(record["event"].get<std::string>() + " " +
                           record["detail"].get<std::string>());
      }
    }
  }
  // The whole list is compared, so a missing, extra or reordered record fails the test. Setting
  // and clearing the key share one event name and differ in the detail. The export holds its own
  // record as the last line.
  const std::vector<std::string> expected = {
      "RECOVERY_KEY_CREATED 식별자 " + keyId,
      "RECOVERY_PUBLIC_KEY_SAVED 식별자 " + keyId + " · 이 PC의 기관 복구 키로 설정",
      "FILE_PROTECTED ",
      "FILE_RECOVERED 복구 키 " + keyId + " · 보관자 두 사람",
      "RECOVERY_PUBLIC_KEY_SAVED 식별자 " + keyId + " · 이 PC의 기관 복구 키 해제",
      "FILE_PROTECTED ",
      "AUDIT_EXPORTED ",
  };
  EXPECT_EQ(exported, expected);
}

// Both files go through the page's own button, so this covers the message shown as well as the
// refusal.
TEST_F(InstitutionRecoveryRoadTest, FileThatIsNoPublicKeyIsRefusedAndChangesNothing) {
  const std::vector<std::uint8_t> key = publicKeyOf(createRecoveryKey());
  // The first 400 characters are still well-formed base64 but decode to 300 bytes instead of 1216.
  // The second file, at 5000 characters, is over three times as long as a real key's 1624.
  std::ofstream(root / "in" / "qela-recovery-x.pub.txt") << encodeBase64(key).substr(0, 400);
  std::ofstream(root / "in" / "big.pub.txt") << std::string(5000, 'A');
  for (const char* name : {"qela-recovery-x.pub.txt", "big.pub.txt"}) {
    SCOPED_TRACE(name);
    // Setting a key from a file asks for a file alone, so no folder is queued.
    picker->files.push_back(local(name));
    buttonIn(page, QStringLiteral("공개키 파일로 설정"))->click();
    waitIdle();
    EXPECT_TRUE(page->statusIsError());
    EXPECT_EQ(page->statusText(),
              QStringLiteral("기관 복구 공개키 파일이 아닙니다. 기관에서 받은 qela-recovery-로 "
                             "시작하는 .pub.txt 파일을 선택해 주세요."));
    // Checked after both files, so neither refusal may leave a key file behind.
    EXPECT_FALSE(fs::exists(keyFile()));
  }
  // Nothing was changed, so nothing was recorded.
  EXPECT_FALSE(fs::exists(root / "data" / "QELA Standalone" / "qela-standalone-audit.jsonl"));
}

}  // namespace
}  // namespace qela::app::institution_testing
