/*
 * Moves vault records between the page and files the user picks. Both imports ask for the
 * protection key, turn the chosen file into records and hand them to one shared step, which saves
 * them one by one and reloads the list. The export unlocks the vault, opens the items, asks for a
 * new password, builds the whole file in memory and only then asks where to write it. A step the
 * user cancels ends its flow quietly, while other outcomes are told on the snack bar or the error
 * line. The password travels from the dialog to the flow through a shared optional that stays
 * empty on cancel.
 */
#include "qela/app/backup/vault_transfer.h"

#include <fcntl.h>

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "qela/app/backup/csv_import.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/fs/atomic_file.h"
#include "qela/unique_fd.h"

// The default threshold is warning, so the debug line of the export appears only when logging
// rules turn it on for this category.
Q_LOGGING_CATEGORY(lcVaultTransfer, "qela.app.vault.transfer", QtWarningMsg)

namespace qela::app {
namespace {

constexpr std::chrono::milliseconds kSnackTime{4000};

void showSnack(QWidget* page, const QString& text) {
  // When no navigator is found for the page, the text is dropped silently.
  if (ui::Navigator* navigator = ui::Navigator::of(page)) navigator->showSnackBar(text, kSnackTime);
}

// Overwrites a field's text in place, in the buffer the field itself still shares: once the
// dialog closes no holder needs it, and a detached copy would leave the field's own untouched.
// Text a QString does not own (a literal set by code has no capacity) is left alone.
void wipeFieldText(QString& text) noexcept {
  if (!text.isEmpty() && text.capacity() > 0) {
    // data() would detach a shared buffer and only the new copy would be wiped; constData() does
    // not detach, hence the cast. The size is in UTF-16 units, so 12 of them are 24 bytes.
    secureWipe(const_cast<QChar*>(text.constData()),
               static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text = QString();
}

// Raised while it lives, when there is an app lock to hold off.
class ChooserScope {
 public:
  explicit ChooserScope(AppLockSuppression* counter) {
    // Without a counter the optional stays empty and the whole scope does nothing.
    if (counter) m_scope.emplace(*counter);
  }

 private:
  // Ends with this object, so the suppression is also lifted when the chooser throws or its
  // coroutine is destroyed while waiting.
  std::optional<AppLockSuppression::Scope> m_scope;
};

// Touches nothing of the page after the chooser: it reads the file only.
QCoro::Task<std::optional<QByteArray>> readChosenFile(QWidget* page, VaultTransferContext& ctx,
                                                      QString title, QStringList extensions,
                                                      std::size_t limit, FormatError tooLarge) {
  // Declared outside the block so that it outlives the scope: the app lock is held off only while
  // the chooser is open, no longer when the file is read.
  std::optional<ui::PickedFile> picked;
  {
    const ChooserScope scope(ctx.appLockSuppression);
    QCoro::Task<std::optional<ui::PickedFile>> choice =
        ctx.picker.pickFile(page, std::move(title), std::move(extensions), ui::userHomeFolder());
    picked = co_await std::move(choice);
  }
  // None stands for a cancelled choice, which the callers end on without a message; failures are
  // thrown instead.
  if (!picked || picked->path.isEmpty()) co_return std::nullopt;
  QFile file(picked->path);
  // Unbuffered: no copy of the contents stays in the device's own buffer.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw FileSystemError("the chosen file could not be read", {});
  // Refused before it is read, and again should it have grown meanwhile.
  if (static_cast<std::size_t>(file.size()) > limit) throw tooLarge;
  // Asking for one byte beyond the limit makes an oversized file visible: under a 16 MiB limit up
  // to 16777217 bytes are read, and that last byte triggers the refusal. Reading just the limit
  // would pass off a cut file as whole.
  QByteArray bytes = file.read(static_cast<qint64>(limit) + 1);
  if (static_cast<std::size_t>(bytes.size()) > limit) throw tooLarge;
  co_return bytes;
}

}  // namespace

BackupPasswordDialog::BackupPasswordDialog(BackupPasswordMode mode,
                                           std::shared_ptr<std::optional<SecretBytes>> answer,
                                           QWidget* parent)
    : QFrame(parent), m_mode(mode), m_answer(std::move(answer)) {
  const bool set = mode == BackupPasswordMode::set;
  m_title = set ? QStringLiteral("백업 비밀번호 정하기") : QStringLiteral("백업 비밀번호 입력");
  setObjectName(QStringLiteral("qelaBackupPasswordDialog"));
  setStyleSheet(
      QStringLiteral("#qelaBackupPasswordDialog { background: #FFFFFF; border-radius: 18px; }"));
  setMinimumWidth(360);
  setMaximumWidth(480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  auto* title = new QLabel(m_title, this);
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(title);
  auto* text = new QLabel(
      set ? QStringLiteral(
                "백업 파일은 이 비밀번호로 잠깁니다. 서버로 보내지 않으며, 이 비밀번호가 "
                "있어야 다시 가져올 수 있습니다.")
          : QStringLiteral("백업 파일을 만들 때 정한 비밀번호를 입력해 주세요."),
      this);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  column->addWidget(text);
  const auto field = [&](const QString& placeholder) {
    QLineEdit* edit = ui::textField(placeholder, this, ui::FieldEcho::secret);
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(36);
    // reevaluate uses m_confirm, which is created further down, so no text may be set in a field
    // before that.
    connect(edit, &QLineEdit::textChanged, this, [this] { reevaluate(); });
    column->addWidget(edit);
    return edit;
  };
  m_first =
      field(set ? QStringLiteral("백업 비밀번호 (10자 이상)") : QStringLiteral("백업 비밀번호"));
  // In enter mode this stays null, so code that goes over both fields has to test for it.
  if (set) m_second = field(QStringLiteral("한 번 더 입력"));
  // A password field's text may not leave through the selection or drag and drop.
  for (QLineEdit* edit : {m_first, m_second}) {
    if (edit) edit->setDragEnabled(false);
  }

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  m_cancel = ui::cardButton(QStringLiteral("취소"), false, buttons);
  m_confirm = ui::cardButton(set ? QStringLiteral("백업 만들기") : QStringLiteral("가져오기"), true,
                             buttons);
  m_confirm->setDefault(true);
  row->addWidget(m_cancel);
  row->addWidget(m_confirm);
  column->addWidget(buttons);
  connect(m_cancel, &QPushButton::clicked, this, [this] { close(false); });
  connect(m_confirm, &QPushButton::clicked, this, [this] {
    if (m_confirm->isEnabled()) close(true);
  });
  // Return goes through the button's click, which does nothing while the button is disabled, so
  // the key cannot confirm a password that the rules of reevaluate refuse.
  connect(m_first, &QLineEdit::returnPressed, m_confirm, &QPushButton::click);
  if (m_second) connect(m_second, &QLineEdit::returnPressed, m_confirm, &QPushButton::click);
  setFocusProxy(m_first);
  // Sets the starting state: the fields are empty, so the confirm button begins disabled in both
  // modes.
  reevaluate();
}

void BackupPasswordDialog::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Shown as a chooser closes, the window may not have the keys back: without a window manager
  // nothing returns them, and the password would be typed into nowhere.
  if (QWidget* shownIn = window(); !shownIn->isActiveWindow()) shownIn->activateWindow();
  m_first->setFocus(Qt::OtherFocusReason);
}

void BackupPasswordDialog::close(bool confirmed) {
  // Has to run before the fields are overwritten below. On cancel the answer is left untouched,
  // and its emptiness is what askBackupPassword returns.
  if (confirmed && m_answer) *m_answer = utf8Secret(m_first->text());
  for (QLineEdit* edit : {m_first, m_second}) {
    if (edit == nullptr) continue;
    // This copy shares the field's buffer, which is how the wipe reaches the field's own text. It
    // must come before clear(), after which the old buffer could no longer be reached from here.
    // clear() also emits textChanged, so the confirm button goes off again.
    QString text = edit->text();
    wipeFieldText(text);
    edit->clear();
  }
  // Comes last, so nothing here uses the dialog once the navigator has been told to close it.
  if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, confirmed);
}

void BackupPasswordDialog::reevaluate() {
  switch (m_mode) {
    case BackupPasswordMode::set:
      // With nine characters the button stays off; with ten it turns on once both fields hold the
      // same text. m_second is set in this mode, so it needs no null test.
      m_confirm->setEnabled(m_first->text().size() >= 10 && m_first->text() == m_second->text());
      return;
    case BackupPasswordMode::enter:
      m_confirm->setEnabled(!m_first->text().isEmpty());
      return;
  }
}

QCoro::Task<std::optional<SecretBytes>> askBackupPassword(QWidget* over, BackupPasswordMode mode) {
  ui::Navigator* navigator = ui::Navigator::of(over);
  // With no navigator to show the dialog, the caller sees the same result as a cancel.
  if (!navigator) co_return std::nullopt;
  // Shared by the dialog and this coroutine, so the dialog can still write to it if the coroutine
  // is gone, and the coroutine can read it after the dialog is gone.
  auto answer = std::make_shared<std::optional<SecretBytes>>();
  auto* dialog = new BackupPasswordDialog(mode, answer);
  // The awaited result is not needed: whether the answer was filled tells a confirm from a cancel.
  co_await navigator->showDialog(dialog, /*dismissible=*/false);
  co_return std::move(*answer);
}

void writeVaultBackupFile(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  // The folder is opened once and the write gets this descriptor with the bare file name, so it
  // does not look the folder's path up a second time. A folder that cannot be opened is reported
  // like a failed write.
  const UniqueFd folder(::open(QFile::encodeName(info.absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw ui::SaveFailed(path);
  const QByteArray name = QFile::encodeName(info.fileName());
  const auto written = platform::writeFileAtomicallyAt(
      folder.get(), std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())),
      {.mode = platform::WriteMode::replace, .permissions = 0600});
  if (!written.ok()) throw ui::SaveFailed(path);
}

ui::ScreenTask<> importVaultItems(QWidget& page, VaultTransferContext ctx,
                                  std::vector<VaultRecord> records) {
  int count = 0;
  // The exception is kept here because co_await is not allowed inside a catch handler, and
  // handling the failure has to wait.
  std::exception_ptr failure;
  bool declined = false;
  for (VaultRecord& record : records) {
    try {
      // record.meta is part of `records`, which this coroutine owns, so it stays valid while the
      // save is suspended.
      QCoro::Task<bool> save = saveVaultItem(ctx.env, &page, ctx.cache, newVaultItemId(), 0,
                                             record.meta, std::move(record.fields), std::nullopt);
      if (!co_await std::move(save)) {
        // The passphrase prompt was closed or the work lock stayed closed: nothing more is
        // stored, and nothing is reported as imported that was not.
        declined = true;
        break;
      }
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    // Reached only after a save returned true. If the third of five records fails, the count is 2,
    // and the message says that two were imported before the stop.
    ++count;
  }
  // The contents are no longer needed, so they go before the error handling and the reload, both
  // of which may wait.
  records.clear();
  std::optional<QString> message;
  if (failure) {
    QCoro::Task<bool> handling = handleVaultError(ctx.env, &page, failure);
    const bool handled = co_await std::move(handling);
    // A failure that handleVaultError dealt with gets no message here, and none is passed to the
    // reload.
    if (!handled) {
      const QString text = vaultErrorMessage(failure);
      message = count >= 1 ? QString::number(count) +
                                 QStringLiteral("개를 가져온 뒤 멈추었습니다. ") + text
                           : text;
    }
  } else if (!declined) {
    showSnack(&page, QStringLiteral("항목 ") + QString::number(count) +
                         QStringLiteral("개를 가져왔습니다."));
  }
  // Runs after a failure or a declined save as well, since records stored before the stop must
  // appear in the list. The message goes through the reload because a text set beforehand would be
  // cleared by it.
  QCoro::Task<> reloading = ctx.reload(std::move(message));
  co_await std::move(reloading);
}

ui::ScreenTask<> exportVaultBackup(QWidget& page, VaultTransferContext ctx,
                                   std::vector<VaultItem> items) {
  if (items.empty()) co_return;
  // Has to come before the loop, which only looks item keys up in the cache and counts an item
  // without one as left out.
  QCoro::Task<bool> unlock = unlockVaultContents(ctx.env, &page, ctx.cache);
  if (!co_await std::move(unlock)) co_return;
  try {
    const QString userId = ctx.env.api.currentUserId();
    std::vector<VaultRecord> entries;
    int leftOut = 0;
    for (const VaultItem& item : items) {
      std::optional<SecretBytes> key = ctx.cache.vaultItemKey(item.id);
      if (!item.meta || !key) {
        ++leftOut;
        continue;
      }
      // The inner try keeps one unreadable item from ending the export. The three types caught
      // here only raise the count; anything else reaches the outer handler and stops the flow.
      try {
        entries.push_back(
            {*item.meta, openItemSecret(item.secret.toStdString(), key->span(), userId, item.id)});
      } catch (const DecryptError&) {
        ++leftOut;
      } catch (const FormatError&) {
        ++leftOut;
      } catch (const VaultTypeError&) {
        ++leftOut;
      }
    }
    QCoro::Task<std::optional<SecretBytes>> asking =
        askBackupPassword(&page, BackupPasswordMode::set);
    std::optional<SecretBytes> password = co_await std::move(asking);
    if (!password) co_return;
    // Taken before the entries are moved into the build, after which their size no longer tells
    // how many were saved.
    const std::size_t count = entries.size();
    QCoro::Task<QByteArray> building =
        buildVaultBackup(ctx.kdf, std::move(entries), std::move(*password));
    const QByteArray bytes = co_await std::move(building);
    // The bytes are whole before the chooser opens: a cancelled or failed save leaves nothing.
    QCoro::Task<std::optional<QString>> choosing =
        ctx.picker.pickSavePath(&page, QStringLiteral("비밀번호 백업 저장"),
                                vaultBackupFileName(QDate::currentDate()), ui::userHomeFolder());
    const std::optional<QString> path = co_await std::move(choosing);
    if (!path) co_return;
    writeVaultBackupFile(*path, bytes);
    QString text = QStringLiteral("항목 ") + QString::number(count) +
                   QStringLiteral("개를 백업 파일로 저장했습니다.");
    // With ten items of which two could not be opened, the text reports eight saved and then two
    // left out.
    if (leftOut > 0) {
      text += QStringLiteral(" 열 수 없는 항목 ") + QString::number(leftOut) +
              QStringLiteral("개는 백업에 넣지 못했습니다.");
    }
    showSnack(&page, text);
  } catch (...) {
    qCDebug(lcVaultTransfer) << "backup export failed";
    ctx.setError(vaultErrorMessage(std::current_exception()));
  }
}

ui::ScreenTask<> importVaultBackup(QWidget& page, VaultTransferContext ctx) {
  // The key is only tested for presence and then dropped. Asking first means that a refusal ends
  // the flow before a file is chosen.
  QCoro::Task<std::optional<SecretBytes>> obtaining = ctx.env.protection.obtainKey(&page);
  if (!co_await std::move(obtaining)) co_return;
  // Declared outside the try because the saving runs after it: importVaultItems reports its own
  // failures, and a DecryptError from a save must not be shown as a wrong backup password.
  std::vector<VaultRecord> records;
  try {
    QCoro::Task<std::optional<QByteArray>> reading =
        readChosenFile(&page, ctx, QStringLiteral("비밀번호 백업 파일 선택"),
                       {QString::fromLatin1(kVaultBackupExtension)}, kMaxVaultBackupBytes,
                       FormatError("QELA 비밀번호 백업 파일이 아닙니다."));
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes) co_return;
    QCoro::Task<std::optional<SecretBytes>> asking =
        askBackupPassword(&page, BackupPasswordMode::enter);
    std::optional<SecretBytes> password = co_await std::move(asking);
    if (!password) co_return;
    QCoro::Task<std::vector<VaultRecord>> opening =
        readVaultBackup(ctx.kdf, *bytes, std::move(*password));
    records = co_await std::move(opening);
  } catch (const DecryptError&) {
    ctx.setError(QStringLiteral("백업 비밀번호가 맞지 않습니다."));
    co_return;
  } catch (...) {
    ctx.setError(vaultErrorMessage(std::current_exception()));
    co_return;
  }
  // The context is moved away here, so nothing after this line may use it.
  ui::ScreenTask<> importing = importVaultItems(page, std::move(ctx), std::move(records));
  co_await std::move(importing);
}

ui::ScreenTask<> importPasswordCsv(QWidget& page, VaultTransferContext ctx) {
  QCoro::Task<std::optional<SecretBytes>> obtaining = ctx.env.protection.obtainKey(&page);
  if (!co_await std::move(obtaining)) co_return;
  std::vector<VaultRecord> records;
  try {
    QCoro::Task<std::optional<QByteArray>> reading = readChosenFile(
        &page, ctx, QStringLiteral("다른 앱에서 내보낸 비밀번호 CSV 선택"), {QStringLiteral("csv")},
        kMaxPasswordCsvBytes,
        FormatError("비밀번호 CSV 형식을 알아보지 못했습니다. 다른 앱에서 \"비밀번호 "
                    "내보내기(CSV)\"로 만든 파일인지 확인해 주세요."));
    std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes) co_return;
    // Moved, not copied: readPasswordCsv overwrites the bytes only when no other holder shares
    // their buffer, and a copy kept here would be such a holder.
    records = readPasswordCsv(std::move(*bytes));
  } catch (const FormatError& e) {
    // The reader's own text is shown, which tells a file without rows from one whose columns were
    // not recognised.
    ctx.setError(QString::fromStdString(e.message()));
    co_return;
  } catch (...) {
    ctx.setError(vaultErrorMessage(std::current_exception()));
    co_return;
  }
  // A file can be well formed and still give nothing, for instance when the password cell of each
  // row is empty; the reader does not throw for that.
  if (records.empty()) {
    ctx.setError(QStringLiteral("이 파일에는 가져올 비밀번호가 없습니다."));
    co_return;
  }
  ui::Navigator* navigator = ui::Navigator::of(&page);
  if (!navigator) co_return;
  QCoro::Task<bool> confirming = ui::showConfirmDialog(
      *navigator,
      QStringLiteral("비밀번호 ") + QString::number(records.size()) +
          QStringLiteral("개를 가져올까요?"),
      QStringLiteral("로그인 항목으로 암호화해 보관함에 저장합니다. 이미 저장한 항목과 같아도 "
                     "따로 추가됩니다.\n\nCSV 파일은 암호 없이 저장된 파일이라, 가져온 뒤에는 "
                     "지워 두는 것이 좋습니다."),
      QStringLiteral("가져오기"));
  const bool yes = co_await std::move(confirming);
  // Nothing has been stored up to this point, so declining leaves the vault as it was.
  if (!yes) co_return;
  ui::ScreenTask<> importing = importVaultItems(page, std::move(ctx), std::move(records));
  co_await std::move(importing);
}

}  // namespace qela::app
