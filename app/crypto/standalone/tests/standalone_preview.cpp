// Shows the standalone page and its dialogs in a window of the program's size (or the size
// given), for a look on a real X server. The choosers answer from files made in a fresh folder;
// "chooser" opens Qt's own file chooser instead. The window stays up for HOLD_MS after the PNG.
// "key-set" shows the page with an institution key set for this PC. Qt's own texts speak Korean
// as in the program.
// "recovery-key-end" sets the new key for this PC and shows the dialog's end.
//   qela_standalone_preview OUT.png page|key-set|passphrase|recovery-key|recovery-key-end|
//                           recovery-open|recovery-failed|chooser [WIDTH HEIGHT [HOLD_MS]]

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <fstream>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/app/standalone/institution_recovery.h"
#include "qela/app/standalone/standalone_dialogs.h"
#include "qela/app/standalone/standalone_page.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/translations.h"
#include "qela/testing/preview_window.h"

namespace {

using namespace qela;
namespace fs = std::filesystem;

// Holds the audit head in memory, so each run starts without one: loadHead gives nullopt until the
// first storeHead, and nothing outlives the process.
class MapHeadStore final : public app::AuditHeadStore {
 public:
  std::optional<std::string> loadHead() override { return m_head; }
  void storeHead(const std::string& headJson) override { m_head = headJson; }

 private:
  std::optional<std::string> m_head;
};

// Answers from queues; an empty queue is a cancel.
class QueuePicker final : public app::ui::FilePicker {
 public:
  // Each call uses up one queued file, so a mode must queue its file before it clicks the button
  // that asks for one.
  QCoro::Task<std::optional<app::ui::PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                           QString) override {
    if (files.empty()) co_return std::nullopt;
    auto answer = files.front();
    files.pop_front();
    co_return answer;
  }
  // This and the two overrides below answer as cancelled in each mode; saveBytes drops the bytes
  // it is given and writes nothing.
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<app::ui::PickedFile>> pickFiles(QWidget*, QString, QStringList,
                                                          QString) override {
    co_return {};
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
  std::deque<app::ui::PickedFile> files;
};

// Compares the whole label, with any leading mark as in "▸ 공개키 보기", and gives nullptr when no
// button matches. Most callers click the result at once, so the labels in main have to follow the
// texts of the page and dialogs exactly.
QPushButton* buttonOf(QWidget* parent, const QString& label) {
  for (auto* button : parent->findChildren<QPushButton*>()) {
    if (button->text() == label) return button;
  }
  return nullptr;
}

// Runs the event loop until the named dialog is on top, for at most 60 seconds, since a dialog may
// open only after other work is done. The wait's own result is dropped: after a timeout the caller
// gets whatever is on top then, or nullptr.
QWidget* waitForDialog(app::ui::Navigator& navigator, const char* name) {
  (void)QTest::qWaitFor(
      [&] {
        return navigator.topDialog() != nullptr &&
               navigator.topDialog()->objectName() == QString::fromUtf8(name);
      },
      60'000);
  return navigator.topDialog();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Needs the application object, and comes before any widget is built.
  app::ui::installStandardDialogTranslations(application);
  const auto args = testing::PreviewArgs::parse(
      argc, argv,
      {.shot = true,
       .modes = {"page", "key-set", "passphrase", "recovery-key", "recovery-key-end",
                 "recovery-open", "recovery-failed", "chooser"},
       .more = "[WIDTH HEIGHT [HOLD_MS]]"});
  // The exit code is 2 for refused arguments, and 1 when the window can't be shown or the picture
  // can't be saved.
  if (!args) return 2;
  const QByteArray& mode = args->mode();
  // Declared before the log and the queue, so it is destroyed after them: the audit file's folder
  // is still there while the queue finishes its last jobs.
  QTemporaryDir folder;
  const fs::path root = folder.path().toStdString();
  std::ofstream(root / "보고서.txt") << "기밀 보고서 본문";

  // The order of head, log and queue matters. Locals are destroyed in reverse, so the queue waits
  // for its worker first, while the log and head that the worker uses still exist.
  MapHeadStore head;
  app::AuditLog log(root / "audit.jsonl", head, app::systemUnixMicros, [] {
    return app::AuditIdentity{"preview", "pc"};
  });
  app::AuditQueue queue(log);
  QueuePicker picker;
  app::ui::QtFilePicker qtPicker;
  // A file protected for a fresh recovery key, for the dialog of the two holders' shares.
  const app::RecoveryKey key = app::createRecoveryKey();
  // The kit gives the public key as Base64 text, while sealing and setting the key both take the
  // raw bytes.
  const QByteArray publicKey = QByteArray::fromBase64(QByteArray::fromStdString(key.publicKeyText));
  {
    const std::string plain = "계약서 본문";
    // Sealed right here on the main thread, before there is a window to block. The passphrase
    // length is 27, the literal's characters without its closing null.
    const auto sealed = app::sealStandaloneFile(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
        std::span(reinterpret_cast<const std::uint8_t*>("preview passphrase 20 chars"), 27),
        std::span(reinterpret_cast<const std::uint8_t*>(publicKey.constData()),
                  static_cast<std::size_t>(publicKey.size())));
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // mode opens it. Binary mode keeps the sealed bytes as they are.
    std::ofstream(root / "보호-계약서.pdf.qelao", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()),
               static_cast<std::streamsize>(sealed.size()));
  }
  // Pairs the bare name with the full path under the temporary folder, as a chooser's answer
  // would. The name must be one of the files written above.
  const auto local = [&](const char* name) {
    return app::ui::PickedFile{QString::fromUtf8(name),
                               QString::fromStdString((root / name).string())};
  };

  // The key's file lies in the temporary folder too, so a key set by "key-set" or
  // "recovery-key-end" goes away with the run.
  app::InstitutionRecoveryKey institutionKey(root / "data" / "institution.pub.txt");
  // Set before the page is built, so the page finds the key from its start.
  if (mode == "key-set") {
    institutionKey.set(std::vector<std::uint8_t>(publicKey.begin(), publicKey.end()));
  }
  // The cast gives both branches of the conditional the common base type; QtFilePicker and
  // QueuePicker are otherwise unrelated. The result stays a reference, so files queued later still
  // reach the page.
  app::StandaloneServices services{
      mode == "chooser" ? static_cast<app::ui::FilePicker&>(qtPicker) : picker, log, queue,
      institutionKey, [] {
        // A fixed clock keeps the picture the same from day to day. tm_year counts from 1900, so
        // 126 is the year 2026.
        std::tm t{};
        t.tm_year = 126;
        return t;
      }};
  auto* page = new app::StandalonePage(std::move(services), [](QWidget*) {});
  // Without a WIDTH above 0 the program's own window size is used.
  const QSize size = args->number(0, 0) > 0 ? QSize(args->number(0, 0), args->number(1, 0))
                                            : testing::kProgramWindowSize;
  testing::PreviewWindow window(page, size);
  app::ui::Navigator& navigator = window.navigator();
  if (!window.show()) return 1;

  if (mode == "passphrase") {
    // Queued before the click: with an empty queue the page would see a cancel and no passphrase
    // dialog would follow.
    picker.files.push_back(local("보고서.txt"));
    buttonOf(page, QStringLiteral("파일 보호"))->click();
    waitForDialog(navigator, "passphraseDialog");
  } else if (mode == "recovery-key" || mode == "recovery-key-end") {
    buttonOf(page, QStringLiteral("기관 복구 키 만들기"))->click();
    QWidget* dialog = waitForDialog(navigator, "recoveryKeyDialog");
    if (mode == "recovery-key-end" && dialog != nullptr) {
      // Its end: the public key's actions, this PC's set and the key itself.
      buttonOf(dialog, QStringLiteral("이 PC에 설정"))->click();
      buttonOf(dialog, QStringLiteral("▸ 공개키 보기"))->click();
      // Lets the event loop lay out the newly shown key, so that the maximum read below covers the
      // dialog's full height.
      QTest::qWait(300);
      QScrollBar* bar = dialog->findChild<QScrollArea*>()->verticalScrollBar();
      bar->setValue(bar->maximum());
    }
  } else if (mode == "recovery-open" || mode == "recovery-failed") {
    picker.files.push_back(local("보호-계약서.pdf.qelao"));
    buttonOf(page, QStringLiteral("기관 복구로 열기"))->click();
    QWidget* dialog = waitForDialog(navigator, "recoveryOpenDialog");
    if (mode == "recovery-failed" && dialog != nullptr) {
      // The share's length is passed along, so the conversion doesn't depend on a closing null.
      const QString share = QString::fromUtf8(reinterpret_cast<const char*>(key.shareA.data()),
                                              static_cast<qsizetype>(key.shareA.size()));
      // The same share goes into both fields, so they don't form the pair of A and B that recovery
      // needs, and the dialog has a failure to show.
      dialog->findChild<QLineEdit*>(QStringLiteral("firstShareField"))->setText(share);
      dialog->findChild<QLineEdit*>(QStringLiteral("secondShareField"))->setText(share);
      buttonOf(dialog, QStringLiteral("복구"))->click();
      // A message in the dialog is the sign that the attempt has ended. If the cast gives nullptr,
      // the condition holds at once and the wait is skipped.
      auto* open = dynamic_cast<app::RecoveryOpenDialog*>(dialog);
      (void)QTest::qWaitFor([&] { return open == nullptr || !open->message().isEmpty(); }, 60'000);
    }
  } else if (mode == "chooser") {
    buttonOf(page, QStringLiteral("파일 보호"))->click();
  }
  // Gives the last changes, or the chooser that has no wait of its own, a second to be painted
  // before the picture is taken.
  QTest::qWait(1000);
  if (!window.saveShot(args->shotPath())) return 1;
  // HOLD_MS is 0 when not given. The wait runs the event loop, so the window still answers while
  // it stays up.
  QTest::qWait(args->number(2, 0));
  window.close();
  return 0;
}
