/*
 * Builds the cards with which the offline mode asks for a passphrase, shows a new recovery key and
 * takes two recovery shares. Each card ends through closeWith, which hands a QVariant to the
 * navigator: an invalid value means cancelled, `true` means the card did its job. The free
 * coroutines askPassphrase and recoverWithShares show a card, wait for that value and turn it into
 * a typed result. Secrets travel beside the QVariant, through a shared SecretBytes or as arguments
 * of the attempt callback. Work behind a button is passed in as a callback, so the cards know
 * nothing of files or the audit log.
 */
#include "qela/app/standalone/standalone_dialogs.h"

#include <QByteArray>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextOption>
#include <QVBoxLayout>
#include <tuple>

#include "qela/app/crypto/recovery_kit.h"
#include "qela/app/crypto/standalone_file.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

namespace qela::app {
namespace {

constexpr int kCardWidth = 460;
constexpr int kWideCardWidth = 560;

// The navigator draws the card; the name only tells the dialogs apart.
void sizeCard(QFrame* card, const char* name, int width) {
  card->setObjectName(QString::fromUtf8(name));
  // The wide dialogs show share texts; at their full width a share fits in two lines.
  card->setMinimumWidth(width == kWideCardWidth ? kWideCardWidth : 320);
  // A wide card gets 560 as both minimum and maximum, so its width is fixed; an ordinary card may
  // shrink from 460 down to 320.
  card->setMaximumWidth(width);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* titleLabel(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  return label;
}

QLabel* errorLabel(QWidget* parent) {
  QLabel* label = plainLabel({}, parent);
  label->setObjectName(QStringLiteral("fieldError"));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
  label->hide();
  return label;
}

// Empty text hides the label, so passing an empty string is how callers take back an earlier
// error.
void showError(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

QLineEdit* hiddenField(const QString& label, const char* name, QWidget* parent) {
  QLineEdit* field = ui::textField(label, parent, ui::FieldEcho::secret);
  field->setObjectName(QString::fromUtf8(name));
  field->setPlaceholderText(label);
  return field;
}

QHBoxLayout* buttonRow(QVBoxLayout* column) {
  auto* row = new QHBoxLayout;
  // The stretch goes in first, so buttons added later line up at the right edge.
  row->setContentsMargins(0, 6, 0, 0);
  row->addStretch(1);
  column->addLayout(row);
  return row;
}

// Pass an empty QVariant to report a cancel; any valid value counts as an answer in askPassphrase
// and recoverWithShares. Without a navigator around the card nothing happens.
void closeWith(QWidget* card, QVariant value) {
  if (ui::Navigator* nav = ui::Navigator::of(card)) nav->closeDialog(card, std::move(value));
}

// The field's text as UTF-8, without a copy left behind; the field keeps its text.
SecretBytes textOf(QLineEdit* field) {
  QByteArray utf8 = field->text().toUtf8();
  SecretBytes bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(utf8.data()), static_cast<std::size_t>(utf8.size())));
  // Must stay below the construction of `bytes`, which reads from this buffer.
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return bytes;
}

// Unlike textOf this empties the field, so it suits a final submit and not an attempt the user may
// have to correct.
SecretBytes takeText(QLineEdit* field) {
  SecretBytes bytes = textOf(field);
  field->clear();
  return bytes;
}

// A selectable monospace value that wraps anywhere: share texts and the public key are long
// runs without spaces that a label would cut off.
QPlainTextEdit* monospaceValue(const QString& text, int lines, QWidget* parent) {
  auto* value = new QPlainTextEdit(text, parent);
  value->setReadOnly(true);
  value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  value->setWordWrapMode(QTextOption::WrapAnywhere);
  value->setFrameShape(QFrame::NoFrame);
  value->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: #F7F6F2; border-radius: 6px; }"));
  value->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui::styleScrollBars(value);
  const int lineHeight = QFontMetrics(value->font()).lineSpacing();
  // The height is fixed by line count plus 12 extra pixels: with a line spacing of 17, three lines
  // give 17 * 3 + 12 = 63. Longer text scrolls inside the box.
  value->setFixedHeight(lineHeight * lines + 12);
  return value;
}

// A scrollable body for the longer dialogs, so they fit a small window.
QVBoxLayout* scrollableColumn(QFrame* card) {
  // Two layouts result: `outer` belongs to the card and holds the scroll area, while the returned
  // column belongs to the scrolled body. Callers get the body through column->parentWidget() and
  // reach `outer` through the card's layout(), which lets them put buttons below the scrolling
  // part.
  auto* outer = new QVBoxLayout(card);
  outer->setContentsMargins(24, 22, 24, 18);
  auto* scroll = new QScrollArea(card);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                     "{ background: #FFFFFF; }"));
  ui::styleScrollBars(scroll);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(12);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  // A scroll area can shrink far below its content, so the card needs a floor of its own to stay
  // usable.
  card->setMinimumHeight(360);
  return column;
}

}  // namespace

PassphraseDialog::PassphraseDialog(PassphraseMode mode, std::shared_ptr<SecretBytes> passphrase,
                                   QWidget* parent)
    : QFrame(parent), m_mode(mode), m_passphrase(std::move(passphrase)) {
  // Setting a passphrase adds the advice text and a second field; entering one leaves m_confirm
  // and m_confirmError unset, which is why submitPassphraseDialog tests both for null.
  const bool set = mode == PassphraseMode::set;
  sizeCard(this, "passphraseDialog", kCardWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  column->addWidget(titleLabel(
      set ? QStringLiteral("보호 암호 정하기") : QStringLiteral("보호 암호 입력"), this));
  if (set) {
    column->addWidget(plainLabel(QStringLiteral("15자 이상으로 정하세요. 복원할 때 필요하며 앱에 "
                                                "저장되지 않습니다. 잊으면 열 수 없습니다."),
                                 this));
  }
  m_field = hiddenField(QStringLiteral("보호 암호"), "passphraseField", this);
  column->addWidget(m_field);
  m_fieldError = errorLabel(this);
  column->addWidget(m_fieldError);
  if (set) {
    m_confirm = hiddenField(QStringLiteral("보호 암호 확인"), "confirmField", this);
    column->addWidget(m_confirm);
    m_confirmError = errorLabel(this);
    column->addWidget(m_confirmError);
    // Enter in the first field moves on to the confirmation instead of submitting, since a submit
    // at that point would just report a mismatch.
    connect(m_field, &QLineEdit::returnPressed, m_confirm, [this] { m_confirm->setFocus(); });
    connect(m_confirm, &QLineEdit::returnPressed, this, [this] { submitPassphraseDialog(); });
  } else {
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submitPassphraseDialog(); });
  }
  QHBoxLayout* row = buttonRow(column);
  QPushButton* cancel = ui::cardButton(QStringLiteral("취소"), false, this);
  QPushButton* submit =
      ui::cardButton(set ? QStringLiteral("보호") : QStringLiteral("복원"), true, this);
  row->addWidget(cancel);
  row->addWidget(submit);
  connect(cancel, &QPushButton::clicked, this, [this] { closeWith(this, {}); });
  connect(submit, &QPushButton::clicked, this, [this] { submitPassphraseDialog(); });
  // Lets askPassphrase focus the dialog as a whole and have the cursor land in the passphrase
  // field.
  setFocusProxy(m_field);
}

void PassphraseDialog::submitPassphraseDialog() {
  QString fieldError;
  QString confirmError;
  const QString text = m_field->text();
  if (text.isEmpty()) {
    fieldError = QStringLiteral("보호 암호를 입력해 주세요.");
  } else if (m_mode == PassphraseMode::set) {
    // Counts code points, not UTF-16 units: eight emoji outside the basic plane are 16 units in a
    // QString but count as 8 here, so they are too short. The length is checked when setting a
    // passphrase and not when entering one, so an existing file is judged by whether it opens.
    if (static_cast<std::size_t>(text.toUcs4().size()) < kMinPassphraseCodePoints) {
      fieldError = QStringLiteral("보호 암호는 15자 이상이어야 합니다.");
    }
    // Checked independently of the length, so both messages can appear after one submit.
    if (text != m_confirm->text())
      confirmError = QStringLiteral("두 번 입력한 보호 암호가 서로 다릅니다.");
  }
  // Both labels are rewritten on each submit, which also removes an error that no longer applies.
  showError(m_fieldError, fieldError);
  if (m_confirmError != nullptr) showError(m_confirmError, confirmError);
  if (!fieldError.isEmpty() || !confirmError.isEmpty()) return;
  *m_passphrase = takeText(m_field);
  // The shared slot is filled and the fields are cleared before closing, because askPassphrase
  // reads the slot once the valid answer arrives.
  if (m_confirm != nullptr) m_confirm->clear();
  closeWith(this, true);
}

QCoro::Task<std::optional<SecretBytes>> askPassphrase(ui::Navigator& navigator,
                                                      PassphraseMode mode) {
  // The slot is shared by the dialog and this coroutine, so it stays valid whichever of the two
  // goes first.
  auto passphrase = std::make_shared<SecretBytes>();
  auto* dialog = new PassphraseDialog(mode, passphrase);
  QCoro::Task<QVariant> shown = navigator.showDialog(dialog);
  // Has to sit between starting the dialog and awaiting it: the await comes back when the dialog
  // has closed, too late to set the focus.
  dialog->setFocus();
  const QVariant answer = co_await std::move(shown);
  // submitPassphraseDialog closes with a valid value after filling the slot, so an invalid answer
  // means there is no passphrase to return.
  if (!answer.isValid()) co_return std::nullopt;
  co_return std::move(*passphrase);
}

RecoveryPublicKeyPanel::RecoveryPublicKeyPanel(const QString& label, const QString& failureText,
                                               const char* messageName, Action run, QWidget* parent)
    : QWidget(parent), m_failureText(failureText), m_run(std::move(run)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  m_button = ui::outlinedButton(label, this);
  m_message = plainLabel({}, this);
  m_message->setObjectName(QString::fromUtf8(messageName));
  row->addWidget(m_button);
  row->addWidget(m_message, 1);
  connect(m_button, &QPushButton::clicked, this,
          [this] { detach(runAction(), "recovery public key action"); });
}

// Runs the callback and shows its outcome beside the button. Returned text replaces the message,
// an exception shows the fixed failure text, and an empty result, such as a cancelled folder
// choice, leaves the earlier message standing.
ui::ScreenTask<> RecoveryPublicKeyPanel::runAction() {
  // Keeps a second click from starting the action again while the first one waits for a picker or
  // a file.
  m_button->setEnabled(false);
  std::optional<QString> text;
  bool failed = false;
  try {
    // Called inside the try block, so a callback that throws before it returns a task is handled
    // like one that fails later.
    QCoro::Task<std::optional<QString>> task = m_run();
    text = co_await std::move(task);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    m_message->setText(m_failureText);
  } else if (text) {
    m_message->setText(*text);
  }
  m_button->setEnabled(true);
}

// Copies what it needs from `key` into its widgets here and keeps no reference to it. The one
// button closes with `true`; there is no cancel, because closing ends the only display of the
// shares.
RecoveryKeyDialog::RecoveryKeyDialog(const RecoveryKey& key, RecoveryPublicKeyPanel::Action save,
                                     RecoveryPublicKeyPanel::Action setForThisPc, QWidget* parent)
    : QFrame(parent) {
  sizeCard(this, "recoveryKeyDialog", kWideCardWidth);
  QVBoxLayout* column = scrollableColumn(this);
  QWidget* body = column->parentWidget();
  column->addWidget(titleLabel(QStringLiteral("기관 복구 키"), body));
  column->addWidget(plainLabel(
      QStringLiteral("조각 A와 조각 B를 서로 다른 보관자가 각자 받아 적어 따로 보관하세요. "
                     "한 사람이 두 조각을 모두 갖지 않게 하고, 이 창을 닫으면 다시 볼 수 "
                     "없습니다. 공개키만으로는 파일을 열 수 없습니다."),
      body));
  const auto text = [](const SecretBytes& bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
  };
  // The last value is the height in text lines: one for the short identifier, three for each
  // share.
  const std::tuple<QString, QString, int> rows[] = {
      {QStringLiteral("복구 키 식별자"), QString::fromStdString(key.keyId), 1},
      {QStringLiteral("조각 A (보관자 1)"), text(key.shareA), 3},
      {QStringLiteral("조각 B (보관자 2)"), text(key.shareB), 3},
  };
  for (const auto& [label, value, lines] : rows) {
    QLabel* heading = plainLabel(label, body);
    heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
    column->addWidget(heading);
    column->addWidget(monospaceValue(value, lines, body));
  }
  QLabel* publicHeading = plainLabel(QStringLiteral("양자내성 하이브리드 공개키"), body);
  publicHeading->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(publicHeading);
  column->addWidget(new RecoveryPublicKeyPanel(
      QStringLiteral("공개키 파일로 저장"),
      QStringLiteral("공개키를 저장하지 못했습니다. 다시 시도해 주세요."), "publicKeyMessage",
      std::move(save), body));
  column->addWidget(plainLabel(
      QStringLiteral("이 PC에서 보호하는 파일을 두 보관자가 열 수 있게 하려면 이 PC에 설정하세요. "
                     "다른 PC에는 저장한 공개키 파일로 설정합니다."),
      body));
  column->addWidget(
      new RecoveryPublicKeyPanel(QStringLiteral("이 PC에 설정"),
                                 QStringLiteral("이 PC에 설정하지 못했습니다. 다시 시도해 주세요."),
                                 "thisPcKeyMessage", std::move(setForThisPc), body));
  QPushButton* toggle = ui::cardButton(QStringLiteral("▸ 공개키 보기"), false, body);
  toggle->setObjectName(QStringLiteral("publicKeyToggle"));
  toggle->setCheckable(true);
  QPlainTextEdit* publicKey = monospaceValue(QString::fromStdString(key.publicKeyText), 8, body);
  publicKey->setObjectName(QStringLiteral("publicKeyText"));
  publicKey->hide();
  // The public key starts folded and the toggle swaps both the arrow and the visibility. Using
  // publicKey as context ends the connection when that widget is destroyed.
  connect(toggle, &QPushButton::toggled, publicKey, [toggle, publicKey](bool open) {
    toggle->setText(open ? QStringLiteral("▾ 공개키 보기") : QStringLiteral("▸ 공개키 보기"));
    publicKey->setVisible(open);
  });
  column->addWidget(toggle, 0, Qt::AlignLeft);
  column->addWidget(publicKey);
  column->addStretch(1);
  // layout() is the card's outer layout, not the scrolled column, so the button stays in view
  // however far the body is scrolled. The cast relies on scrollableColumn having installed a
  // QVBoxLayout there.
  QHBoxLayout* row = buttonRow(qobject_cast<QVBoxLayout*>(layout()));
  QPushButton* done = ui::cardButton(QStringLiteral("두 사람이 각자 보관했습니다"), true, this);
  row->addWidget(done);
  connect(done, &QPushButton::clicked, this, [this] { closeWith(this, true); });
}

RecoveryOpenDialog::RecoveryOpenDialog(const QString& keyId, Attempt attempt, QWidget* parent)
    : QFrame(parent), m_attempt(std::move(attempt)) {
  sizeCard(this, "recoveryOpenDialog", kWideCardWidth);
  QVBoxLayout* column = scrollableColumn(this);
  QWidget* body = column->parentWidget();
  column->addWidget(titleLabel(QStringLiteral("기관 복구로 열기"), body));
  column->addWidget(
      plainLabel(QStringLiteral("이 파일의 복구 키 식별자는 ") + keyId +
                     QStringLiteral(" 입니다. 두 보관자가 각자 자기 조각을 직접 "
                                    "입력하세요. 복구한 사실은 감사 기록에 남습니다."),
                 body));
  m_first = hiddenField(QStringLiteral("보관자 1의 복구 조각"), "firstShareField", body);
  m_second = hiddenField(QStringLiteral("보관자 2의 복구 조각"), "secondShareField", body);
  column->addWidget(m_first);
  column->addWidget(m_second);
  m_message = errorLabel(body);
  m_message->setObjectName(QStringLiteral("recoveryMessage"));
  column->addWidget(m_message);
  column->addStretch(1);
  QHBoxLayout* row = buttonRow(qobject_cast<QVBoxLayout*>(layout()));
  m_cancel = ui::cardButton(QStringLiteral("취소"), false, this);
  m_recover = ui::cardButton(QStringLiteral("복구"), true, this);
  row->addWidget(m_cancel);
  row->addWidget(m_recover);
  connect(m_cancel, &QPushButton::clicked, this, [this] { closeWith(this, {}); });
  connect(m_recover, &QPushButton::clicked, this, [this] { detach(submit(), "recovery attempt"); });
}

// Tests isHidden() and not isVisible(): the latter is also false while a parent is not shown,
// which would lose a message that has been set.
QString RecoveryOpenDialog::message() const {
  return m_message->isHidden() ? QString() : m_message->text();
}

void RecoveryOpenDialog::clearShares() {
  m_first->clear();
  m_second->clear();
}

ui::ScreenTask<> RecoveryOpenDialog::submit() {
  // The disabled button doubles as the mark of a running attempt, so a further call returns
  // without trying the shares twice.
  if (!m_recover->isEnabled()) co_return;
  showError(m_message, {});
  m_recover->setEnabled(false);
  m_cancel->setEnabled(false);
  m_recover->setText(QStringLiteral("복구하는 중…"));
  // textOf leaves the fields filled, so after a failed attempt the holders can correct one share.
  // The attempt gets its own SecretBytes and does not depend on the fields afterwards.
  QCoro::Task<std::optional<QString>> attempt = m_attempt(textOf(m_first), textOf(m_second));
  const std::optional<QString> failure = co_await std::move(attempt);
  // No message means the dialog's work is over, so the shares are cleared and the card closes. Any
  // message keeps it open with the fields as typed.
  if (!failure) {
    clearShares();
    closeWith(this, true);
    co_return;
  }
  showError(m_message, *failure);
  m_recover->setText(QStringLiteral("복구"));
  m_recover->setEnabled(true);
  m_cancel->setEnabled(true);
}

QCoro::Task<bool> recoverWithShares(ui::Navigator& navigator, const QString& keyId,
                                    RecoveryOpenDialog::Attempt attempt) {
  auto* dialog = new RecoveryOpenDialog(keyId, std::move(attempt));
  // The dialog may already be deleted when the await returns, so it is reached through a QPointer.
  const QPointer<RecoveryOpenDialog> alive(dialog);
  QCoro::Task<QVariant> shown = navigator.showDialog(dialog);
  const QVariant answer = co_await std::move(shown);
  // However it closed (cancelled, tapped outside, torn down), the shares do not stay.
  if (alive) alive->clearShares();
  // True tells that an attempt ended the dialog, not what it produced; the caller's callback has
  // to keep the result itself.
  co_return answer.isValid();
}

}  // namespace qela::app
