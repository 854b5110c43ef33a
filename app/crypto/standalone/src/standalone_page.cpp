/*
 * Runs the offline page: it protects and restores files, opens them with two recovery shares,
 * manages this PC's institution key and exports the audit log. Each action button goes through
 * start to runStandaloneTask, which admits one task at a time, turns its exceptions into status
 * text and refreshes the key state at the end. Tasks wait for pickers and dialogs through askUser,
 * which hides the progress bar while the user is deciding. Sealing, opening, recovery and key
 * changes live in free coroutines that take the services and not the page, so their audit records
 * do not depend on the page. Protected, restored and recovered content is recorded before the user
 * is offered a place to save it.
 */
#include "qela/app/standalone/standalone_page.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/standalone/institution_recovery.h"
#include "qela/app/standalone/standalone_dialogs.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"
#include "qela/base64.h"

namespace qela::app {
namespace {

const char* const kSaveFailed =
    "저장하지 못했습니다. 같은 이름의 파일이 없는 쓰기 가능한 폴더를 선택해 주세요. 쓰기가 "
    "중단된 경우 선택한 폴더에 미완성 파일이 남을 수 있습니다.";

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Changes just the ASCII letters A to Z. Bytes of multi-byte UTF-8 characters lie outside that
// range, so Korean file names pass through intact, and the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool endsWithQelao(const std::string& name) {
  const std::string lowered = lower(name);
  // The length test comes first because size() - 6 would wrap around for a shorter name.
  // "Report.QELAO" matches, "a.qela" does not.
  return lowered.size() >= 6 && lowered.compare(lowered.size() - 6, 6, ".qelao") == 0;
}

std::string joined(const QString& folder, const std::string& name) {
  // The path operator drops the folder when `name` is absolute, so `name` has to be a bare file
  // name.
  return (std::filesystem::path(folder.toStdString()) / name).string();
}

QPushButton* actionButton(const QString& label, const char* kind, QWidget* parent) {
  // Compared as string_view because `kind` is a char pointer and == on pointers would compare
  // addresses. A kind that is neither outlined nor filled, such as "textButton", becomes an
  // unfilled card button.
  if (std::string_view(kind) == "outlinedButton") return ui::outlinedButton(label, parent);
  return ui::cardButton(label, std::string_view(kind) == "filledButton", parent);
}

QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* heading(const QString& text, QWidget* parent) {
  QLabel* label = textLabel(text, parent);
  label->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold;"));
  return label;
}

// Shown inside the recovery dialog, not in the page status. The same text covers a mistyped share,
// shares that do not belong together and a file that does not open.
const char* const kRecoveryFailed =
    "복구하지 못했습니다. 서로 다른 두 보관자의 복구 조각이 맞는지, 이 파일의 복구 키 식별자와 "
    "같은지 확인해 주세요.";

// The audit log has no record kind of its own yet for setting or clearing this PC's
// institution key; until it has, both are recorded as the public key's save with a detail that
// tells which change it was.
AuditEvent institutionKeySetEvent() { return AuditEvent::kRecoveryPublicKeySaved; }
AuditEvent institutionKeyClearedEvent() { return AuditEvent::kRecoveryPublicKeySaved; }

// What an institution key change leaves in the audit log.
std::string institutionKeyDetail(const std::optional<std::string>& keyId, const char* change) {
  // With key id "ab12" the detail reads "식별자 ab12 · " followed by the change; without an id it is
  // the change alone. The parentheses matter: + binds tighter than ?:, so without them the change
  // would be appended in the empty case only.
  return (keyId ? "식별자 " + *keyId + " · " : std::string()) + change;
}

}  // namespace

QString screenLockHint(const QString& currentDesktop) {
#if defined(Q_OS_WIN)
  Q_UNUSED(currentDesktop);
  return QStringLiteral("화면 잠그기: Win+L");
#elif defined(Q_OS_MACOS)
  Q_UNUSED(currentDesktop);
  return QStringLiteral("화면 잠그기: Control+Command+Q");
#else
  // The desktops that keep Control+Alt+L; GNOME, KDE and most others lock with Super+L.
  static const QStringList kControlAltL = {QStringLiteral("XFCE"), QStringLiteral("X-CINNAMON"),
                                           QStringLiteral("CINNAMON"), QStringLiteral("MATE")};
  // The variable is a colon-separated list, compared without regard to case: "X-Cinnamon" gives
  // Ctrl+Alt+L, while "ubuntu:GNOME" matches nothing and falls through to Super+L, as does an
  // empty value.
  for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (kControlAltL.contains(desktop.trimmed().toUpper())) {
      return QStringLiteral("화면 잠그기: Ctrl+Alt+L");
    }
  }
  return QStringLiteral("화면 잠그기: Super+L");
#endif
}

StandalonePage::StandalonePage(StandaloneServices services,
                               std::function<void(QWidget*)> switchToServer, QWidget* parent)
    : QWidget(parent),
      m_services(std::move(services)),
      m_switchToServer(std::move(switchToServer)) {
  setObjectName(QStringLiteral("standalonePage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("qelaAppBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(16, 6, 8, 6);
  barRow->addWidget(new ui::BrandMark(28, bar));
  auto* title = new QLabel(QStringLiteral("QELA 단독형"), bar);
  title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 18px;"));
  barRow->addWidget(title);
  barRow->addStretch(1);
  auto* switchButton = new ui::AdaptiveActionButton(
      QStringLiteral("서버형으로 바꾸기"), ui::Icon::swap,
      [this] {
        // Leaving for server mode is refused while a task runs, on top of the button being
        // disabled through m_actions.
        if (!m_busy && m_switchToServer) m_switchToServer(this);
      },
      1.0, bar);
  switchButton->setObjectName(QStringLiteral("switchToServer"));
  barRow->addWidget(switchButton);
  m_actions.append(switchButton);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  ui::styleScrollBars(scroll);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(32, 24, 32, 24);
  column->setSpacing(14);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  column->addWidget(heading(QStringLiteral("인터넷 없이 이 PC에서 파일 보호"), body));
  column->addWidget(textLabel(
      QStringLiteral("파일마다 정한 보호 암호로 엽니다. 휴대폰과 네트워크가 필요 없습니다. 원본은 "
                     "그대로 두고 선택한 폴더에 새 파일을 저장하며, 기존 파일을 덮어쓰지 "
                     "않습니다."),
      body));

  // Each button made here is also added to m_actions, the list setBusy switches on and off. A
  // button created without this helper has to be appended by hand, as the switch button is. The
  // task receives the page as an argument when it starts and captures nothing.
  const auto addAction = [this](QHBoxLayout* row, QWidget* owner, const QString& label,
                                const char* kind, Task task) {
    QPushButton* button = actionButton(label, kind, owner);
    connect(button, &QPushButton::clicked, this, [this, task] { start(task); });
    row->addWidget(button);
    m_actions.append(button);
  };
  auto* fileRow = new QHBoxLayout;
  addAction(fileRow, body, QStringLiteral("파일 보호"), "filledButton",
            [](StandalonePage& self) { return self.standaloneFileAction(StandaloneAction::kProtect); });
  addAction(fileRow, body, QStringLiteral("보호 파일 복원"), "outlinedButton",
            [](StandalonePage& self) { return self.standaloneFileAction(StandaloneAction::kRestore); });
  fileRow->addStretch(1);
  column->addLayout(fileRow);

  m_progressLabel = textLabel(QStringLiteral("작업 진행 중"), body);
  m_progress = new QProgressBar(body);
  // Equal minimum and maximum make Qt show a moving busy indicator, as the tasks report no
  // percentage.
  m_progress->setRange(0, 0);
  m_progress->setTextVisible(false);
  m_progress->setAccessibleName(QStringLiteral("작업 진행 중"));
  m_progress->setMaximumHeight(6);
  m_progressLabel->hide();
  m_progress->hide();
  column->addWidget(m_progressLabel);
  column->addWidget(m_progress);

  m_status = textLabel({}, body);
  m_status->setObjectName(QStringLiteral("standaloneStatus"));
  m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_status->hide();
  column->addWidget(m_status);

  auto* divider = new QFrame(body);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: #E2E0DA;"));
  column->addWidget(divider);
  column->addWidget(heading(QStringLiteral("기관 관리"), body));
  column->addWidget(textLabel(
      QStringLiteral("파일을 보호·복원할 때마다 이 PC에 기록이 남습니다. 보호 암호를 잊은 파일은 "
                     "복구 조각을 가진 두 보관자가 함께 있어야 열 수 있습니다."),
      body));
  // Three buttons do not fit beside each other in a small window; the last goes below.
  auto* adminRow = new QHBoxLayout;
  addAction(adminRow, body, QStringLiteral("감사 기록 내보내기"), "outlinedButton",
            [](StandalonePage& self) { return self.exportAuditLog(); });
  addAction(adminRow, body, QStringLiteral("기관 복구로 열기"), "outlinedButton",
            [](StandalonePage& self) { return self.openWithRecoveryAction(); });
  adminRow->addStretch(1);
  column->addLayout(adminRow);

  m_institutionKey = textLabel({}, body);
  m_institutionKey->setObjectName(QStringLiteral("institutionKeyState"));
  column->addWidget(m_institutionKey);
  auto* keyRow = new QHBoxLayout;
  addAction(keyRow, body, QStringLiteral("기관 복구 키 만들기"), "textButton",
            [](StandalonePage& self) { return self.createRecoveryKeyAction(); });
  addAction(keyRow, body, QStringLiteral("공개키 파일로 설정"), "textButton",
            [](StandalonePage& self) { return self.setInstitutionKeyFromFile(); });
  addAction(keyRow, body, QStringLiteral("기관 복구 해제"), "textButton",
            [](StandalonePage& self) { return self.clearInstitutionKey(); });
  // Takes the button added just above, so the clear action must remain the last addAction before
  // this line; otherwise showInstitutionKey would hide a different button.
  m_clearInstitutionKey = m_actions.last();
  keyRow->addStretch(1);
  column->addLayout(keyRow);
  // Needs both the state label and m_clearInstitutionKey, so it cannot move above the creation of
  // either.
  showInstitutionKey();

  QLabel* hint = textLabel(screenLockHint(qEnvironmentVariable("XDG_CURRENT_DESKTOP")), body);
  hint->setStyleSheet(QStringLiteral("color: #6E7078;"));
  column->addWidget(hint);
  column->addStretch(1);
}

void StandalonePage::start(Task task) {
  // runStandaloneTask catches every failure; nobody needs to await it.
  detach(runStandaloneTask(std::move(task)), "standalone action");
}

// A plain flag without nesting: runStandaloneTask sets it on entry and drops it at the end, and
// tasks must not touch it themselves.
void StandalonePage::setBusy(bool busy) {
  m_busy = busy;
  for (QAbstractButton* action : m_actions) action->setEnabled(!busy);
  showProgress();
}

// While a picker or dialog is open the task is still busy, so the buttons stay disabled, but
// nothing is being worked on and the bar is hidden.
bool StandalonePage::showsProgress() const { return m_busy && m_userWaits == 0; }

void StandalonePage::showProgress() {
  m_progressLabel->setVisible(showsProgress());
  m_progress->setVisible(showsProgress());
}

// Awaits something the user has to answer, with the progress bar hidden meanwhile. An exception is
// held back until the wait count is lowered and the bar redrawn, then rethrown to the task;
// otherwise a failing picker would leave the bar hidden for good.
template <typename T>
ui::ScreenTask<T> StandalonePage::askUser(QCoro::Task<T> asking) {
  ++m_userWaits;
  showProgress();
  // An optional, so T needs no default constructor and the answer outlives the try block.
  std::optional<T> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await std::move(asking));
  } catch (...) {
    failure = std::current_exception();
  }
  --m_userWaits;
  showProgress();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*answer);
}

QString StandalonePage::institutionKeyText() const { return m_institutionKey->text(); }

void StandalonePage::showInstitutionKey() {
  // Three states come out of one load: a key is set, none is set, or the setting cannot be read.
  // An unreadable setting must not be shown as off, because protecting then fails instead of
  // sealing without recovery data.
  const InstitutionRecoveryKey& key = m_services.institutionKey;
  bool unreadable = false;
  std::optional<std::vector<std::uint8_t>> publicKey;
  try {
    publicKey = key.load();
  } catch (...) {
    unreadable = true;
  }
  if (unreadable) {
    m_institutionKey->setText(
        QStringLiteral("기관 복구: 설정을 읽지 못했습니다. 다시 설정하거나 해제할 때까지 파일을 "
                       "보호할 수 없습니다."));
  } else if (publicKey) {
    m_institutionKey->setText(
        QStringLiteral("기관 복구: 켜짐 · 복구 키 식별자 %1 · 새로 보호하는 파일은 두 보관자의 "
                       "복구 조각으로도 열 수 있습니다.")
            .arg(fromUtf8(recoveryKeyIdText(*publicKey))));
  } else {
    m_institutionKey->setText(
        QStringLiteral("기관 복구: 꺼짐 · 새로 보호하는 파일은 보호 암호로만 열 수 있습니다."));
  }
  m_institutionKey->setStyleSheet(
      unreadable ? QStringLiteral("color: %1;").arg(ui::errorColor().name()) : QString());
  // Also offered for an unreadable setting, since clearing it is one way to make protecting
  // possible again.
  m_clearInstitutionKey->setVisible(unreadable || publicKey.has_value());
}

void StandalonePage::setStandaloneStatus(const QString& text, bool isError) {
  m_statusIsError = isError;
  m_statusText = text;
  m_status->setText(text);
  m_status->setStyleSheet(isError ? QStringLiteral("color: %1;").arg(ui::errorColor().name())
                                  : QString());
  // Empty text hides the line; runStandaloneTask uses this to remove the previous result.
  m_status->setVisible(!text.isEmpty());
}

ui::ScreenTask<> StandalonePage::runStandaloneTask(Task task) {
  // The check and setBusy follow each other without a wait in between, so two clicks cannot both
  // get through.
  if (m_busy) co_return;
  setBusy(true);
  // exportAuditLog relies on this reset: it looks at the status text to learn whether its own copy
  // was saved, and an old message would mislead it.
  setStandaloneStatus({});
  std::optional<QString> failure;
  try {
    co_await task(*this);
  } catch (const StandaloneError& e) {
    failure = QString::fromStdString(e.message());
  } catch (const FileTooLargeError&) {
    failure = QStringLiteral("파일이 허용 크기를 넘었습니다. 더 작은 파일을 선택해 주세요.");
  } catch (const FileSystemError&) {
    failure =
        QStringLiteral("파일에 접근하지 못했습니다. 파일과 폴더의 접근 권한을 확인해 주세요.");
  } catch (const std::filesystem::filesystem_error&) {
    failure =
        QStringLiteral("파일에 접근하지 못했습니다. 파일과 폴더의 접근 권한을 확인해 주세요.");
  } catch (...) {
    failure = QStringLiteral("작업을 완료하지 못했습니다. 파일과 선택 위치를 확인해 주세요.");
  }
  if (failure) setStandaloneStatus(*failure, true);
  // A protect may have found the key setting unreadable; the page says so from now on.
  showInstitutionKey();
  // Comes after every handler, including the catch-all, so a failed task frees the buttons just
  // like a finished one.
  setBusy(false);
}

// Runs in fixed order: pick, check the name, ask for the passphrase and process, record, choose a
// folder, write. Cancelling at any question ends the action quietly with an empty status.
ui::ScreenTask<> StandalonePage::standaloneFileAction(StandaloneAction mode) {
  AuditQueue& audit = m_services.auditQueue;
  const bool protect = mode == StandaloneAction::kProtect;
  QCoro::Task<std::optional<ui::PickedFile>> picking =
      protect ? m_services.picker.pickFile(this, QStringLiteral("보호할 파일 선택"), {},
                                           ui::userHomeFolder())
              : m_services.picker.pickFile(this, QStringLiteral("복원할 .qelao 파일 선택"),
                                           {QStringLiteral("qelao")}, ui::userHomeFolder());
  const std::optional<ui::PickedFile> picked = co_await askUser(std::move(picking));
  if (!picked) co_return;
  // A picked entry without a local path cannot be read by the file functions used below.
  if (picked->path.isEmpty()) throw StandaloneError("이 PC에 있는 파일을 선택해 주세요.");
  const std::string name = picked->name.toStdString();
  // The two checks mirror each other: restoring wants the .qelao ending, protecting refuses it so
  // that a file is not wrapped twice.
  if (!protect && !endsWithQelao(name)) {
    throw StandaloneError("복원하려면 .qelao 파일을 선택해 주세요.");
  }
  if (protect && endsWithQelao(name)) throw StandaloneError("이미 보호된 .qelao 파일입니다.");

  // The result is wiped by its destructor on every way out of here, also when a step throws or
  // the page goes away.
  std::optional<SecretBytes> result =
      co_await processStandaloneFile(picked->path.toStdString(), name, mode);
  // None means the passphrase was not given. A failed sealing or opening does not come back here;
  // it arrives as an exception.
  if (!result) co_return;
  QCoro::Task<> recording =
      audit.recordAuditEvent(protect ? AuditEvent::kFileProtected : AuditEvent::kFileOpened, name);
  // Awaited before a folder is offered: if the record cannot be written, the exception ends the
  // action and nothing is saved. The record therefore stands even when the user then cancels the
  // folder choice.
  co_await std::move(recording);
  const std::string outName = standaloneOutputName(name, mode);
  // A protected copy is most often kept beside its original.
  const QString startFolder =
      protect ? QFileInfo(picked->path).absolutePath() : ui::userHomeFolder();
  QCoro::Task<std::optional<QString>> choosing = m_services.picker.pickFolder(
      this, QStringLiteral("저장할 폴더 선택: ") + fromUtf8(outName), startFolder);
  const std::optional<QString> folder = co_await askUser(std::move(choosing));
  if (!folder) co_return;
  co_await writeIntoFolder(*folder, outName, result->span());
  // The write has finished, so the content is no longer needed and does not have to wait for the
  // end of the coroutine.
  result->wipe();
  setStandaloneStatus((protect ? QStringLiteral("보호 파일 저장 완료: ")
                               : QStringLiteral("복원 파일 저장 완료: ")) +
                      fromUtf8(outName));
}

namespace {

// Seals or opens on a worker; a failed opening is recorded whether or not the page still
// stands, so nothing of the page is touched here.
QCoro::Task<SecretBytes> sealOrOpenStandalone(AuditQueue& audit, bool protect, std::string name,
                                              SecretBytes bytes, SecretBytes passphrase,
                                              const InstitutionRecoveryKey& institutionKey) {
  // Doubles as the success flag. Failure is handled after the try block because C++ does not allow
  // co_await inside a catch handler, and recording a failed opening has to wait.
  std::optional<SecretBytes> result;
  try {
    if (protect) {
      // Read afresh for each file, so a changed setting applies at once. If it cannot be read,
      // load throws and the protection fails, rather than yielding a file without the expected
      // recovery data; no key at all is fine and gives an empty keySpan.
      const std::optional<std::vector<std::uint8_t>> key = institutionKey.load();
      std::optional<std::span<const std::uint8_t>> keySpan;
      // The span points into `key`, which therefore has to live in this scope until the sealing
      // below has finished.
      if (key) keySpan = std::span<const std::uint8_t>(*key);
      QCoro::Task<std::vector<std::uint8_t>> sealing =
          protectStandalone(bytes.span(), passphrase.span(), keySpan);
      std::vector<std::uint8_t> sealed = co_await std::move(sealing);
      result.emplace(std::span<const std::uint8_t>(sealed));
      // `result` has been built from the vector by now, so the intermediate buffer can be wiped.
      secureWipe(sealed);
    } else {
      QCoro::Task<SecretBytes> opening = restoreStandalone(bytes.span(), passphrase.span());
      result.emplace(co_await std::move(opening));
    }
  } catch (...) {
    result.reset();
  }
  // Done on success and failure alike, and before the wait for the audit record, so the passphrase
  // is not held during it.
  passphrase.wipe();
  if (!result) {
    // A failed restore is recorded, a failed protection is not. If that record cannot be written,
    // its exception replaces the message below.
    if (!protect) {
      QCoro::Task<> recording = audit.recordAuditEvent(AuditEvent::kOpenFailed, name);
      co_await std::move(recording);
    }
    throw StandaloneError(protect ? "보호하지 못했습니다. 파일과 보호 암호를 확인해 주세요."
                                  : "복원하지 못했습니다. 보호 암호가 맞는지, 파일이 손상되지 "
                                    "않았는지 확인해 주세요.");
  }
  co_return std::move(*result);
}

// Recovers on a worker and records how it ended, whether or not the page still stands: the
// plaintext, or none when the shares did not open the file. Only a record that cannot be written
// throws.
QCoro::Task<std::optional<SecretBytes>> recoverStandaloneAndRecord(
    AuditQueue& audit, std::string name, std::string keyId, std::span<const std::uint8_t> file,
    SecretBytes first, SecretBytes second) {
  // The master, the shares and the plaintext are wiped by their destructors, also on failure.
  std::optional<SecretBytes> plaintext;
  try {
    // Combining sits inside the try block, so shares that cannot be combined count and are
    // recorded as a failed recovery, just like shares that yield the wrong key.
    const SecretBytes master = combineRecoveryShares(first.span(), second.span());
    // Both shares are wiped as soon as the master exists, before the longer wait. `file` is a
    // borrowed span, which the caller must keep alive until this coroutine ends.
    first.wipe();
    second.wipe();
    QCoro::Task<SecretBytes> recovering = recoverStandaloneInBackground(file, master.span());
    plaintext.emplace(co_await std::move(recovering));
  } catch (...) {
    plaintext.reset();
  }
  if (!plaintext) {
    QCoro::Task<> recording =
        audit.recordAuditEvent(AuditEvent::kRecoveryFailed, name, "복구 키 " + keyId);
    co_await std::move(recording);
    co_return std::nullopt;
  }
  QCoro::Task<> recording = audit.recordAuditEvent(AuditEvent::kFileRecovered, name,
                                                   "복구 키 " + keyId + " · 보관자 두 사람");
  // The plaintext is handed over after its record is written; if writing fails, the exception
  // leaves and the plaintext is destroyed with this frame.
  co_await std::move(recording);
  co_return std::move(plaintext);
}

// How the holders' attempts in the recovery dialog ended for the page: the plaintext of the
// one that opened the file, or the failure that stops the action.
struct RecoveryOutcome {
  std::optional<SecretBytes> plaintext;
  // Set when an audit record could not be written, for instance. Both fields are empty when the
  // dialog is left without a successful attempt, which openWithRecoveryAction treats as a cancel.
  std::exception_ptr failure;
};

// One attempt with the two shares typed: none closes the dialog (recovered, or stopped by a
// record that could not be written), the recovery message keeps it open for another try.
QCoro::Task<std::optional<QString>> tryRecoveryShares(AuditQueue& audit, std::string name,
                                                      std::string keyId,
                                                      std::shared_ptr<const SecretBytes> file,
                                                      std::shared_ptr<RecoveryOutcome> outcome,
                                                      SecretBytes first, SecretBytes second) {
  std::optional<SecretBytes> plaintext;
  try {
    QCoro::Task<std::optional<SecretBytes>> recovering =
        recoverStandaloneAndRecord(audit, std::move(name), std::move(keyId), file->span(),
                                   std::move(first), std::move(second));
    plaintext = co_await std::move(recovering);
  } catch (...) {
    // Kept for the page instead of thrown: RecoveryOpenDialog::submit expects failures as a return
    // value and re-enables its buttons after a normal return. Returning none closes the dialog,
    // and openWithRecoveryAction rethrows the exception.
    outcome->failure = std::current_exception();
    co_return std::nullopt;
  }
  if (!plaintext) co_return QString::fromUtf8(kRecoveryFailed);
  outcome->plaintext = std::move(plaintext);
  co_return std::nullopt;
}

// Records a change of this PC's institution key, then makes it (`publicKey` none clears it),
// whether or not the page still stands: no change goes unrecorded, and a record that cannot be
// written stops the change. A key file that cannot be written or removed is FileSystemError.
QCoro::Task<> recordAndChangeInstitutionKey(AuditQueue& audit, InstitutionRecoveryKey& key,
                                            std::optional<std::vector<std::uint8_t>> publicKey,
                                            std::string detail) {
  QCoro::Task<> recording = audit.recordAuditEvent(
      publicKey ? institutionKeySetEvent() : institutionKeyClearedEvent(), {}, std::move(detail));
  // Waiting here is what keeps the order; starting the change before the record is confirmed could
  // leave a change without a trace. The reverse can happen: when the key file then cannot be
  // changed, the record already exists.
  co_await std::move(recording);
  if (publicKey) {
    key.set(*publicKey);
  } else {
    key.clear();
  }
}

// The page's own work behind an action of the recovery-key dialog, as long as the page stands.
QCoro::Task<std::optional<QString>> onPage(
    QPointer<StandalonePage> page,
    std::function<ui::ScreenTask<std::optional<QString>>(StandalonePage&)> work) {
  // With the page gone there is nothing to do; none leaves the message in the dialog's panel as it
  // was.
  if (!page) co_return std::nullopt;
  // `work` is held by value in this frame, so the function object lasts until the task it returned
  // has finished.
  co_return co_await work(*page);
}

}  // namespace

ui::ScreenTask<std::optional<SecretBytes>> StandalonePage::processStandaloneFile(
    std::string path, std::string name, StandaloneAction mode) {
  AuditQueue& audit = m_services.auditQueue;
  const bool protect = mode == StandaloneAction::kProtect;
  ui::Navigator* navigator = ui::Navigator::of(this);
  // Without a navigator no passphrase can be asked, and the caller sees the same result as for a
  // cancel.
  if (navigator == nullptr) co_return std::nullopt;
  QCoro::Task<std::optional<SecretBytes>> asking =
      askPassphrase(*navigator, protect ? PassphraseMode::set : PassphraseMode::enter);
  std::optional<SecretBytes> passphrase = co_await askUser(std::move(asking));
  if (!passphrase) co_return std::nullopt;

  // Read after the passphrase is given, so a cancel costs no file access. The limit depends on the
  // direction; a larger file raises FileTooLargeError, which runStandaloneTask explains.
  SecretBytes bytes = readFileLimited(path, protect ? kProtectReadLimit : kRestoreReadLimit);
  // Receives the queue and the key store by reference and everything else by value, with no
  // pointer to the page, so the record of a failed opening does not need the page.
  QCoro::Task<SecretBytes> running =
      sealOrOpenStandalone(audit, protect, std::move(name), std::move(bytes),
                           std::move(*passphrase), m_services.institutionKey);
  co_return co_await std::move(running);
}

ui::ScreenTask<> StandalonePage::createRecoveryKeyAction() {
  AuditQueue& audit = m_services.auditQueue;
  const RecoveryKey key = createRecoveryKey();
  QCoro::Task<> recording =
      audit.recordAuditEvent(AuditEvent::kRecoveryKeyCreated, {}, "식별자 " + key.keyId);
  // The creation is recorded before the shares are shown. If that fails, the dialog does not open
  // and the new key is lost along with this frame, so no key gets handed out unrecorded.
  co_await std::move(recording);
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) co_return;
  // The key outlives the dialog (this frame waits for it); the page may not. Each action uses
  // the key only before its first wait.
  const QPointer<StandalonePage> page(this);
  auto* dialog = new RecoveryKeyDialog(
      key,
      [page, &key] {
        return onPage(page, [&key](StandalonePage& p) { return p.saveRecoveryPublicKey(key); });
      },
      [page, &key] {
        return onPage(page, [&key](StandalonePage& p) -> ui::ScreenTask<std::optional<QString>> {
          return p.setInstitutionKeyFromDialog(key);
        });
      });
  // A tap outside must not close it: the shares would be gone before anyone wrote them down.
  QCoro::Task<QVariant> showing = navigator->showDialog(dialog, false);
  // The answer is ignored, as the dialog's only result is that it was closed. This await also
  // keeps `key` alive for the two callbacks that refer to it.
  co_await askUser(std::move(showing));
}

ui::ScreenTask<std::optional<QString>> StandalonePage::saveRecoveryPublicKey(
    const RecoveryKey& key) {
  AuditQueue& audit = m_services.auditQueue;
  // Everything needed from `key` is copied before the first wait, because the reference is no
  // longer good once createRecoveryKeyAction has ended.
  const std::string name = recoveryPublicKeyFileName(key);
  const std::vector<std::uint8_t> content = recoveryPublicKeyFileContent(key);
  const std::string keyId = key.keyId;  // the dialog may close while the writer runs
  QCoro::Task<std::optional<QString>> choosing = m_services.picker.pickFolder(
      this, QStringLiteral("공개키를 저장할 폴더 선택: ") + fromUtf8(name), ui::userHomeFolder());
  // Awaited without askUser: createRecoveryKeyAction already wraps the whole dialog in it, so the
  // progress bar is hidden.
  const std::optional<QString> folder = co_await std::move(choosing);
  if (!folder) co_return std::nullopt;
  // Only file errors are worded here. Other exceptions go on to RecoveryPublicKeyPanel::runAction,
  // which shows its own failure text.
  try {
    QCoro::Task<> writing = writeNewFileInBackground(joined(*folder, name), content);
    co_await std::move(writing);
  } catch (const FileSystemError&) {
    co_return QStringLiteral(
        "저장하지 못했습니다. 같은 이름의 파일이 없는 쓰기 가능한 폴더를 선택해 주세요.");
  }
  QCoro::Task<> recording =
      audit.recordAuditEvent(AuditEvent::kRecoveryPublicKeySaved, {}, "식별자 " + keyId);
  // Recorded after the write, unlike a key change, so a cancelled or failed save leaves no record
  // of a saved key.
  co_await std::move(recording);
  co_return QStringLiteral("공개키를 저장했습니다: ") + fromUtf8(name);
}

ui::ScreenTask<std::optional<QString>> StandalonePage::setInstitutionKeyFromDialog(
    const RecoveryKey& key) {
  // Decoded with the expected length, so text of another size is rejected before it can become
  // this PC's key. This is also the last use of `key` before the wait.
  const std::optional<std::vector<std::uint8_t>> publicKey =
      decodeBase64(key.publicKeyText, kRecoveryPublicKeyLength);
  if (!publicKey) throw FormatError("Invalid recovery public key.");
  // The message is returned instead of thrown so that it appears beside the button in the dialog;
  // the page status lies behind it. The text setInstitutionKey returns is dropped for the shorter
  // one below.
  try {
    co_await setInstitutionKey(*publicKey);
  } catch (const StandaloneError& e) {
    co_return QString::fromStdString(e.message());
  }
  co_return QStringLiteral("이 PC에서 새로 보호하는 파일에 이 복구 키를 씁니다.");
}

ui::ScreenTask<> StandalonePage::setInstitutionKeyFromFile() {
  QCoro::Task<std::optional<ui::PickedFile>> picking =
      m_services.picker.pickFile(this, QStringLiteral("기관 복구 공개키 파일 선택"),
                                 {QStringLiteral("txt")}, ui::userHomeFolder());
  const std::optional<ui::PickedFile> picked = co_await askUser(std::move(picking));
  if (!picked) co_return;
  if (picked->path.isEmpty()) throw StandaloneError("이 PC에 있는 파일을 선택해 주세요.");
  std::vector<std::uint8_t> publicKey;
  try {
    // A public key file is small, so 4096 bytes is enough and a large file picked by mistake is
    // not loaded.
    const SecretBytes text = readFileLimited(picked->path.toStdString(), 4096);
    publicKey = parseRecoveryPublicKeyText(text.span());
  } catch (const FormatError&) {
    throw StandaloneError(
        "기관 복구 공개키 파일이 아닙니다. 기관에서 받은 qela-recovery-로 시작하는 .pub.txt "
        "파일을 선택해 주세요.");
  } catch (const FileTooLargeError&) {
    // Same wording as for a malformed file: a file over the limit is simply not a key file, and
    // the general advice from runStandaloneTask to choose a smaller one would mislead. Other file
    // errors are left to that handler.
    throw StandaloneError(
        "기관 복구 공개키 파일이 아닙니다. 기관에서 받은 qela-recovery-로 시작하는 .pub.txt "
        "파일을 선택해 주세요.");
  }
  const QString done = co_await setInstitutionKey(std::move(publicKey));
  setStandaloneStatus(done);
}

ui::ScreenTask<QString> StandalonePage::setInstitutionKey(std::vector<std::uint8_t> publicKey) {
  // Taken before publicKey is moved into the call below; the detail and the closing message both
  // need it.
  const std::string keyId = recoveryKeyIdText(publicKey);
  try {
    QCoro::Task<> changing = recordAndChangeInstitutionKey(
        m_services.auditQueue, m_services.institutionKey, std::move(publicKey),
        institutionKeyDetail(keyId, "이 PC의 기관 복구 키로 설정"));
    co_await std::move(changing);
  } catch (const FileSystemError&) {
    // Refreshed on failure too, so the label shows what is stored now. runStandaloneTask would do
    // so only at its end, which for a change made in the recovery-key dialog is after the dialog
    // closes.
    showInstitutionKey();
    throw StandaloneError(
        "기관 복구 키를 이 PC에 설정하지 못했습니다. 이 PC의 저장 공간과 앱 폴더 권한을 확인해 "
        "주세요.");
  }
  showInstitutionKey();
  co_return QStringLiteral("이 PC의 기관 복구 키를 설정했습니다: 식별자 %1. 새로 보호하는 파일은 "
                           "두 보관자의 복구 조각으로도 열 수 있습니다.")
      .arg(fromUtf8(keyId));
}

ui::ScreenTask<> StandalonePage::clearInstitutionKey() {
  InstitutionRecoveryKey& institutionKey = m_services.institutionKey;
  // A setting that cannot be read is cleared too; its record then names no key.
  std::optional<std::string> keyId;
  // With nothing to clear, no audit record is written; the label is refreshed in case the page
  // still showed a key.
  if (!institutionKey.isSet()) {
    showInstitutionKey();
    co_return;
  }
  try {
    // The id has to be read before the change, since afterwards there is no key left to name in
    // the record.
    if (const std::optional<std::vector<std::uint8_t>> publicKey = institutionKey.load()) {
      keyId = recoveryKeyIdText(*publicKey);
    }
  } catch (const AppError&) {
    keyId.reset();
  }
  try {
    QCoro::Task<> changing =
        recordAndChangeInstitutionKey(m_services.auditQueue, institutionKey, std::nullopt,
                                      institutionKeyDetail(keyId, "이 PC의 기관 복구 키 해제"));
    co_await std::move(changing);
  } catch (const FileSystemError&) {
    showInstitutionKey();
    throw StandaloneError(
        "기관 복구 키를 해제하지 못했습니다. 이 PC의 앱 폴더 권한을 확인해 주세요.");
  }
  showInstitutionKey();
  setStandaloneStatus(QStringLiteral("기관 복구 키를 해제했습니다. 새로 보호하는 파일에는 기관 "
                                     "복구 정보가 들어가지 않습니다."));
}

ui::ScreenTask<> StandalonePage::openWithRecoveryAction() {
  AuditQueue& audit = m_services.auditQueue;
  QCoro::Task<std::optional<ui::PickedFile>> picking =
      m_services.picker.pickFile(this, QStringLiteral("기관 복구로 열 .qelao 파일 선택"),
                                 {QStringLiteral("qelao")}, ui::userHomeFolder());
  const std::optional<ui::PickedFile> picked = co_await askUser(std::move(picking));
  if (!picked) co_return;
  const std::string name = picked->name.toStdString();
  if (picked->path.isEmpty() || !endsWithQelao(name)) {
    throw StandaloneError("이 PC에 있는 .qelao 파일을 선택해 주세요.");
  }
  // Held through a shared pointer because each attempt keeps its own reference, so the bytes stay
  // valid for a running recovery even if this frame is gone.
  auto file = std::make_shared<const SecretBytes>(
      readFileLimited(picked->path.toStdString(), kRestoreReadLimit));
  std::optional<std::string> keyId;
  // Looked up before any share is asked for: the holders need the id to find the right shares, and
  // a file that recovery cannot open is turned away here.
  try {
    keyId = recoveryKeyIdOfFile(file->span());
  } catch (const LegacyRecoveryError&) {
    throw StandaloneError(
        "이 파일은 이전 형식의 기관 복구 정보로 보호되어 기관 복구로 열 수 없습니다. 보호 "
        "암호로 복원한 뒤 다시 보호해 주세요.");
  } catch (const FormatError&) {
    throw StandaloneError("보호파일을 읽지 못했습니다. 파일이 손상되지 않았는지 확인해 주세요.");
  }
  if (!keyId) throw StandaloneError("이 파일에는 기관 복구 정보가 없습니다.");
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) co_return;

  // The shares are tried while the dialog stays open: a combination that fails is recorded and
  // shown there, so the holders correct a share instead of typing both again.
  auto outcome = std::make_shared<RecoveryOutcome>();
  // Captures the audit queue by reference and the rest by value, and not the page. The name, id,
  // file and outcome are passed anew on each call, because the dialog may call this several times.
  RecoveryOpenDialog::Attempt attempt = [&audit, name, id = *keyId, file, outcome](
                                            SecretBytes first, SecretBytes second) {
    return tryRecoveryShares(audit, name, id, file, outcome, std::move(first), std::move(second));
  };
  QCoro::Task<bool> asking = recoverWithShares(*navigator, fromUtf8(*keyId), std::move(attempt));
  co_await askUser(std::move(asking));
  // Checked before the plaintext: an attempt stopped by a failed record also closes the dialog,
  // and must end as an error and not look like a cancel.
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!outcome->plaintext) co_return;
  // Wiped by its destructor, also when the page goes away.
  const SecretBytes plaintext = std::move(*outcome->plaintext);
  outcome->plaintext.reset();
  // The span points into `plaintext`, which stays in this frame until the copy is written. The
  // recovery itself is already recorded, whether or not the user goes on to choose a folder.
  co_await saveCopyToFolder(standaloneOutputName(name, StandaloneAction::kRestore),
                            plaintext.span());
}

ui::ScreenTask<> StandalonePage::exportAuditLog() {
  AuditQueue& audit = m_services.auditQueue;
  QCoro::Task<> recording = audit.recordAuditEvent(AuditEvent::kAuditExported);
  // Finished before the log is read, so the exported copy contains the record of its own export.
  co_await std::move(recording);
  // A log of a million records takes seconds to read and hash: not on the UI thread.
  QCoro::Task<AuditQueue::AuditReading> reading = audit.readAuditLog();
  const AuditQueue::AuditReading read = co_await std::move(reading);
  // These references point into `read`, which must stay in scope while the copy is being saved.
  const AuditChainResult& result = read.chain;
  const std::vector<std::uint8_t>& exported = read.exported;
  const std::tm now = m_services.localTime();
  co_await saveCopyToFolder(auditExportName(now), exported);
  if (result.intact) {
    // saveCopyToFolder returns nothing, so its status text tells whether a copy was written: the
    // status was empty when the task began, and a cancelled folder choice leaves it without this
    // prefix. The prefix must match the text set there.
    if (statusText().startsWith(QStringLiteral("저장 완료"))) {
      setStandaloneStatus(QStringLiteral("감사 기록 %1건을 내보냈습니다. 순번과 해시가 모두 이어져 "
                                         "있습니다.")
                              .arg(result.count));
    }
  } else {
    setStandaloneStatus(QStringLiteral("기록을 내보냈지만 순번 %1에서 기록이 어긋나 있습니다. "
                                       "지워졌거나 고쳐진 줄이 있습니다. 보안 담당자에게 알려 "
                                       "주세요.")
                            .arg(result.brokenAt.value_or(result.count + 1)),
                        true);
  }
}

ui::ScreenTask<> StandalonePage::saveCopyToFolder(std::string name,
                                                  std::span<const std::uint8_t> bytes) {
  QCoro::Task<std::optional<QString>> choosing = m_services.picker.pickFolder(
      this, QStringLiteral("저장할 폴더 선택: ") + fromUtf8(name), ui::userHomeFolder());
  const std::optional<QString> folder = co_await askUser(std::move(choosing));
  // A cancel leaves the status untouched, which exportAuditLog depends on.
  if (!folder) co_return;
  co_await writeIntoFolder(*folder, name, bytes);
  setStandaloneStatus(QStringLiteral("저장 완료: ") + fromUtf8(name));
}

ui::ScreenTask<> StandalonePage::writeIntoFolder(QString folder, std::string name,
                                                 std::span<const std::uint8_t> bytes) {
  try {
    // `bytes` is only a view, so callers keep the data in their own frame while they await this.
    QCoro::Task<> writing = writeNewFileInBackground(joined(folder, name), bytes);
    co_await std::move(writing);
  } catch (const FileSystemError&) {
    // Turned into a StandaloneError so that the user reads about the folder and the file name, not
    // the general access message runStandaloneTask gives for a FileSystemError.
    throw StandaloneError(kSaveFailed);
  }
}

}  // namespace qela::app
