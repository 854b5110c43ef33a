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
#include <filesystem>
#include <stdexcept>

#include "qela/app/crypto/audit_log.h"
#include "qela/app/crypto/file_io.h"
#include "qela/app/crypto/recovery_envelope.h"
#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/standalone/standalone_dialogs.h"
#include "qela/app/standalone_tasks/standalone_tasks.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

const char* const kSaveFailed =
    "저장하지 못했습니다. 같은 이름의 파일이 없는 쓰기 가능한 폴더를 선택해 주세요. 쓰기가 "
    "중단된 경우 선택한 폴더에 미완성 파일이 남을 수 있습니다.";

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool endsWithQelao(const std::string& name) {
  const std::string lowered = lower(name);
  return lowered.size() >= 6 && lowered.compare(lowered.size() - 6, 6, ".qelao") == 0;
}

std::string joined(const QString& folder, const std::string& name) {
  return (std::filesystem::path(folder.toStdString()) / name).string();
}

QPushButton* actionButton(const QString& label, const char* kind, QWidget* parent) {
  if (std::string_view(kind) == "outlinedButton") return ui::outlinedButton(label, parent);
  auto* button = new QPushButton(label, parent);
  button->setObjectName(QString::fromUtf8(kind));
  if (std::string_view(kind) == "filledButton") {
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: #F5B700; color: #1F1A10; border-radius: 10px; "
                       "padding: 8px 18px; font-weight: bold; border: none; }"
                       "QPushButton:disabled { background: #E6E4DE; color: #9A9CA3; }"));
  } else {
    button->setFlat(true);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: #6B4D00; border: none; padding: 6px 12px; }"
                       "QPushButton:disabled { color: #9A9CA3; }"));
  }
  return button;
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

// The key the platform locks the screen with.
QString screenLockHint() {
#if defined(Q_OS_MACOS)
  return QStringLiteral("화면 잠그기: Control+Command+Q");
#else
  return QStringLiteral("화면 잠그기: Win+L");
#endif
}

}  // namespace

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
  auto* adminRow = new QHBoxLayout;
  addAction(adminRow, body, QStringLiteral("감사 기록 내보내기"), "outlinedButton",
            [](StandalonePage& self) { return self.exportAuditLog(); });
  addAction(adminRow, body, QStringLiteral("기관 복구로 열기"), "outlinedButton",
            [](StandalonePage& self) { return self.openWithRecoveryAction(); });
  addAction(adminRow, body, QStringLiteral("기관 복구 키 만들기"), "textButton",
            [](StandalonePage& self) { return self.createRecoveryKeyAction(); });
  adminRow->addStretch(1);
  column->addLayout(adminRow);

  QLabel* hint = textLabel(screenLockHint(), body);
  hint->setStyleSheet(QStringLiteral("color: #6E7078;"));
  column->addWidget(hint);
  column->addStretch(1);
}

void StandalonePage::start(Task task) {
  // runStandaloneTask catches every failure; nobody needs to await it.
  detach(runStandaloneTask(std::move(task)), "standalone action");
}

void StandalonePage::setBusy(bool busy) {
  m_busy = busy;
  for (QAbstractButton* action : m_actions) action->setEnabled(!busy);
  m_progressLabel->setVisible(busy);
  m_progress->setVisible(busy);
}

void StandalonePage::setStandaloneStatus(const QString& text, bool isError) {
  m_statusIsError = isError;
  m_statusText = text;
  m_status->setText(text);
  m_status->setStyleSheet(isError ? QStringLiteral("color: %1;").arg(ui::errorColor().name())
                                  : QString());
  m_status->setVisible(!text.isEmpty());
}

ui::ScreenTask<> StandalonePage::runStandaloneTask(Task task) {
  if (m_busy) co_return;
  setBusy(true);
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
  setBusy(false);
}

ui::ScreenTask<> StandalonePage::standaloneFileAction(StandaloneAction mode) {
  AuditQueue& audit = m_services.auditQueue;
  const bool protect = mode == StandaloneAction::kProtect;
  QCoro::Task<std::optional<ui::PickedFile>> picking =
      protect ? m_services.picker.pickFile(this, QStringLiteral("보호할 파일 선택"), {},
                                           ui::userHomeFolder())
              : m_services.picker.pickFile(this, QStringLiteral("복원할 .qelao 파일 선택"),
                                           {QStringLiteral("qelao")}, ui::userHomeFolder());
  const std::optional<ui::PickedFile> picked = co_await std::move(picking);
  if (!picked) co_return;
  if (picked->path.isEmpty()) throw StandaloneError("이 PC에 있는 파일을 선택해 주세요.");
  const std::string name = picked->name.toStdString();
  if (!protect && !endsWithQelao(name)) {
    throw StandaloneError("복원하려면 .qelao 파일을 선택해 주세요.");
  }
  if (protect && endsWithQelao(name)) throw StandaloneError("이미 보호된 .qelao 파일입니다.");

  // The result is wiped by its destructor on every way out of here, also when a step throws or
  // the page goes away.
  std::optional<SecretBytes> result =
      co_await processStandaloneFile(picked->path.toStdString(), name, mode);
  if (!result) co_return;
  QCoro::Task<> recording =
      audit.recordAuditEvent(protect ? AuditEvent::kFileProtected : AuditEvent::kFileOpened, name);
  co_await std::move(recording);
  const std::string outName = standaloneOutputName(name, mode);
  // A protected copy is most often kept beside its original.
  const QString startFolder =
      protect ? QFileInfo(picked->path).absolutePath() : ui::userHomeFolder();
  QCoro::Task<std::optional<QString>> choosing = m_services.picker.pickFolder(
      this, QStringLiteral("저장할 폴더 선택: ") + fromUtf8(outName), startFolder);
  const std::optional<QString> folder = co_await std::move(choosing);
  if (!folder) co_return;
  co_await writeIntoFolder(*folder, outName, result->span());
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
                                              StandaloneServices::RecoveryKeySource recoveryKey) {
  std::optional<SecretBytes> result;
  try {
    if (protect) {
      const std::optional<std::vector<std::uint8_t>> key =
          recoveryKey ? recoveryKey() : std::nullopt;
      std::optional<std::span<const std::uint8_t>> keySpan;
      if (key) keySpan = std::span<const std::uint8_t>(*key);
      QCoro::Task<std::vector<std::uint8_t>> sealing =
          protectStandalone(bytes.span(), passphrase.span(), keySpan);
      std::vector<std::uint8_t> sealed = co_await std::move(sealing);
      result.emplace(std::span<const std::uint8_t>(sealed));
      secureWipe(sealed);
    } else {
      QCoro::Task<SecretBytes> opening = restoreStandalone(bytes.span(), passphrase.span());
      result.emplace(co_await std::move(opening));
    }
  } catch (...) {
    result.reset();
  }
  passphrase.wipe();
  if (!result) {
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

// Recovers on a worker and records how it ended, whether or not the page still stands.
QCoro::Task<SecretBytes> recoverStandaloneAndRecord(AuditQueue& audit, std::string name,
                                                    std::string keyId, SecretBytes bytes,
                                                    RecoveryOpenDialog::Shares shares) {
  // The master and the plaintext are wiped by their destructors, also on failure.
  std::optional<SecretBytes> plaintext;
  try {
    const SecretBytes master = combineRecoveryShares(shares.first.span(), shares.second.span());
    shares.first.wipe();
    shares.second.wipe();
    QCoro::Task<SecretBytes> recovering =
        recoverStandaloneInBackground(bytes.span(), master.span());
    plaintext.emplace(co_await std::move(recovering));
  } catch (...) {
    plaintext.reset();
  }
  if (!plaintext) {
    QCoro::Task<> recording =
        audit.recordAuditEvent(AuditEvent::kRecoveryFailed, name, "복구 키 " + keyId);
    co_await std::move(recording);
    throw StandaloneError(
        "복구하지 못했습니다. 서로 다른 두 보관자의 복구 조각이 맞는지, 이 파일의 복구 키 "
        "식별자와 같은지 확인해 주세요.");
  }
  QCoro::Task<> recording = audit.recordAuditEvent(AuditEvent::kFileRecovered, name,
                                                   "복구 키 " + keyId + " · 보관자 두 사람");
  co_await std::move(recording);
  co_return std::move(*plaintext);
}

}  // namespace

ui::ScreenTask<std::optional<SecretBytes>> StandalonePage::processStandaloneFile(
    std::string path, std::string name, StandaloneAction mode) {
  AuditQueue& audit = m_services.auditQueue;
  const bool protect = mode == StandaloneAction::kProtect;
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) co_return std::nullopt;
  QCoro::Task<std::optional<SecretBytes>> asking =
      askPassphrase(*navigator, protect ? PassphraseMode::set : PassphraseMode::enter);
  std::optional<SecretBytes> passphrase = co_await std::move(asking);
  if (!passphrase) co_return std::nullopt;

  SecretBytes bytes = readFileLimited(path, protect ? kProtectReadLimit : kRestoreReadLimit);
  QCoro::Task<SecretBytes> running =
      sealOrOpenStandalone(audit, protect, std::move(name), std::move(bytes),
                           std::move(*passphrase), m_services.recoveryPublicKey);
  co_return co_await std::move(running);
}

ui::ScreenTask<> StandalonePage::createRecoveryKeyAction() {
  AuditQueue& audit = m_services.auditQueue;
  const RecoveryKey key = createRecoveryKey();
  QCoro::Task<> recording =
      audit.recordAuditEvent(AuditEvent::kRecoveryKeyCreated, {}, "식별자 " + key.keyId);
  co_await std::move(recording);
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator == nullptr) co_return;
  // The key outlives the dialog (this frame waits for it); the page may not.
  auto* dialog = new RecoveryKeyDialog(
      key, [page = QPointer<StandalonePage>(this), &key]() -> QCoro::Task<std::optional<QString>> {
        if (!page) co_return std::nullopt;
        co_return co_await page->saveRecoveryPublicKey(key);
      });
  // A tap outside must not close it: the shares would be gone before anyone wrote them down.
  QCoro::Task<QVariant> showing = navigator->showDialog(dialog, false);
  co_await std::move(showing);
}

ui::ScreenTask<std::optional<QString>> StandalonePage::saveRecoveryPublicKey(
    const RecoveryKey& key) {
  AuditQueue& audit = m_services.auditQueue;
  const std::string name = recoveryPublicKeyFileName(key);
  const std::vector<std::uint8_t> content = recoveryPublicKeyFileContent(key);
  const std::string keyId = key.keyId;  // the dialog may close while the writer runs
  QCoro::Task<std::optional<QString>> choosing = m_services.picker.pickFolder(
      this, QStringLiteral("공개키를 저장할 폴더 선택: ") + fromUtf8(name), ui::userHomeFolder());
  const std::optional<QString> folder = co_await std::move(choosing);
  if (!folder) co_return std::nullopt;
  try {
    QCoro::Task<> writing = writeNewFileInBackground(joined(*folder, name), content);
    co_await std::move(writing);
  } catch (const FileSystemError&) {
    co_return QStringLiteral(
        "저장하지 못했습니다. 같은 이름의 파일이 없는 쓰기 가능한 폴더를 선택해 주세요.");
  }
  QCoro::Task<> recording =
      audit.recordAuditEvent(AuditEvent::kRecoveryPublicKeySaved, {}, "식별자 " + keyId);
  co_await std::move(recording);
  co_return QStringLiteral("공개키를 저장했습니다: ") + fromUtf8(name);
}

ui::ScreenTask<> StandalonePage::openWithRecoveryAction() {
  AuditQueue& audit = m_services.auditQueue;
  QCoro::Task<std::optional<ui::PickedFile>> picking =
      m_services.picker.pickFile(this, QStringLiteral("기관 복구로 열 .qelao 파일 선택"),
                                 {QStringLiteral("qelao")}, ui::userHomeFolder());
  const std::optional<ui::PickedFile> picked = co_await std::move(picking);
  if (!picked) co_return;
  const std::string name = picked->name.toStdString();
  if (picked->path.isEmpty() || !endsWithQelao(name)) {
    throw StandaloneError("이 PC에 있는 .qelao 파일을 선택해 주세요.");
  }
  SecretBytes bytes = readFileLimited(picked->path.toStdString(), kRestoreReadLimit);
  std::optional<std::string> keyId;
  try {
    keyId = recoveryKeyIdOfFile(bytes.span());
  } catch (const LegacyRecoveryError&) {
    throw StandaloneError(
        "이 파일은 이전 형식의 기관 복구 정보로 보호되어 기관 복구로 열 수 없습니다. 보호 "
        "암호로 복원한 뒤 다시 보호해 주세요.");
  } catch (const FormatError&) {
    throw StandaloneError("보호파일을 읽지 못했습니다. 파일이 손상되지 않았는지 확인해 주세요.");
  }
  if (!keyId) throw StandaloneError("이 파일에는 기관 복구 정보가 없습니다.");
  QCoro::Task<std::optional<RecoveryOpenDialog::Shares>> asking =
      askRecoveryShares(*ui::Navigator::of(this), fromUtf8(*keyId));
  std::optional<RecoveryOpenDialog::Shares> shares = co_await std::move(asking);
  if (!shares) co_return;

  QCoro::Task<SecretBytes> recovering = recoverStandaloneAndRecord(
      audit, name, *keyId, std::move(bytes), std::move(*shares));
  // Wiped by its destructor, also when the page goes away.
  const SecretBytes plaintext = co_await std::move(recovering);
  co_await saveCopyToFolder(standaloneOutputName(name, StandaloneAction::kRestore),
                            plaintext.span());
}

ui::ScreenTask<> StandalonePage::exportAuditLog() {
  AuditQueue& audit = m_services.auditQueue;
  QCoro::Task<> recording = audit.recordAuditEvent(AuditEvent::kAuditExported);
  co_await std::move(recording);
  // A log of a million records takes seconds to read and hash: not on the UI thread.
  QCoro::Task<AuditQueue::AuditReading> reading = audit.readAuditLog();
  const AuditQueue::AuditReading read = co_await std::move(reading);
  const AuditChainResult& result = read.chain;
  const std::vector<std::uint8_t>& exported = read.exported;
  const std::tm now = m_services.localTime();
  co_await saveCopyToFolder(auditExportName(now), exported);
  if (result.intact) {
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
  const std::optional<QString> folder = co_await std::move(choosing);
  if (!folder) co_return;
  co_await writeIntoFolder(*folder, name, bytes);
  setStandaloneStatus(QStringLiteral("저장 완료: ") + fromUtf8(name));
}

ui::ScreenTask<> StandalonePage::writeIntoFolder(QString folder, std::string name,
                                                 std::span<const std::uint8_t> bytes) {
  try {
    QCoro::Task<> writing = writeNewFileInBackground(joined(folder, name), bytes);
    co_await std::move(writing);
  } catch (const FileSystemError&) {
    throw StandaloneError(kSaveFailed);
  }
}

}  // namespace qela::app
