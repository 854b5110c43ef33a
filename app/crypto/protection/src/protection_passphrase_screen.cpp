/*
 * Shows the dialog that creates or enters the protection passphrase and turns the typed text into
 * a key. The caller and the screen share a slot: the screen puts the key there before it closes,
 * and a cancelled dialog leaves it empty. Creating derives a key from a new salt and saves that
 * salt with a check value; entering derives from the stored salt and verifies the check. If the
 * service answers a save with a different salt, the open screen switches from creating to entering
 * and tries the same text again.
 */
#include "qela/app/protection/protection_passphrase_screen.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/protection/share_code_strength.h"
#include "qela/app/protection/share_key_wrap.h"
#include "qela/app/ui/auth_frame.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"

// This is the definition of the category that vault_settings.cpp declares; it stands outside the
// namespace so that both name the same function.
Q_LOGGING_CATEGORY(lcProtection, "qela.app.protection", QtWarningMsg)

namespace qela::app {
namespace {

// Counted in UTF-16 code units, as QString::size() does: a precomposed Hangul syllable is one
// unit, while a character outside the basic plane is two.
constexpr qsizetype kMinPassphraseUnits = 8;
constexpr int kMaxBodyHeight = 540;

// Kept in one function because the checkbox handler recognises this message by comparing it with
// the error on display.
QString writtenDownMissing() {
  return QStringLiteral("보호 암호를 따로 적어 두었는지 확인해 주세요.");
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps Qt from guessing that a string is rich text and reading markup in it.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLineEdit* secretField(const QString& label, const char* name, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromUtf8(name));
  field->setAccessibleName(label);
  field->setEchoMode(QLineEdit::Password);
  // The mask is "•" whatever the style's own character is.
  field->setStyleSheet(
      QStringLiteral("QLineEdit { lineedit-password-character: 8226; "
                     "padding: 7px 10px; border: 1px solid #D9D6CE; "
                     "border-radius: 8px; background: #FFFFFF; }"));
  // Nothing typed here may be predicted, corrected or remembered by an input method.
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                             Qt::ImhNoAutoUppercase);
  return field;
}

}  // namespace

// Takes the vault record apart into salt and check and builds the widgets for both modes at once;
// applyMode() then shows those that the current mode needs. The result slot is shared with
// askProtectionPassphrase(), which reads it after the dialog has closed.
ProtectionPassphraseScreen::ProtectionPassphraseScreen(ApiClient& api, PassphraseKdf& kdf,
                                                       VaultSettings settings, KeySlot result,
                                                       QWidget* parent)
    : QFrame(parent),
      m_api(api),
      m_kdf(kdf),
      m_salt(std::move(settings.salt)),
      m_check(std::move(settings.check)),
      m_result(std::move(result)) {
  setObjectName(QStringLiteral("protectionPassphraseScreen"));
  setStyleSheet(
      QStringLiteral("#protectionPassphraseScreen { background: #FFFFFF; "
                     "border-radius: 18px; }"));
  setMinimumWidth(420);
  setMaximumWidth(520);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 22, 24, 18);
  auto* scroll = new QScrollArea(this);
  m_scroll = scroll;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: #FFFFFF; }"));
  auto* body = new QWidget(scroll);
  m_body = body;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(10);
  scroll->setWidget(body);
  // Only the body scrolls. The buttons are added to the outer layout below, so they stay visible
  // when the form is taller than the window.
  outer->addWidget(scroll, 1);

  m_title = plainLabel({}, body);
  m_title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  column->addWidget(m_title);
  column->addWidget(new ui::SecretKindNote(ui::SecretKind::protection, body));
  m_banner = new ui::ErrorBanner(
      {}, [this] { setError({}); }, body);
  column->addWidget(m_banner);
  m_explanation = plainLabel({}, body);
  column->addWidget(m_explanation);

  column->addWidget(plainLabel(QStringLiteral("보호 암호"), body));
  auto* fieldRow = new QHBoxLayout;
  m_passphrase = secretField(QStringLiteral("보호 암호"), "passphraseField", body);
  m_showText = new QToolButton(body);
  m_showText->setObjectName(QStringLiteral("showTextButton"));
  m_showText->setAutoRaise(true);
  fieldRow->addWidget(m_passphrase, 1);
  fieldRow->addWidget(m_showText);
  column->addLayout(fieldRow);
  m_hint = plainLabel(QStringLiteral("8자 이상"), body);
  m_hint->setStyleSheet(QStringLiteral("color: #6B6E76; font-size: 12px;"));
  column->addWidget(m_hint);

  m_confirmationLabel = plainLabel(QStringLiteral("보호 암호 확인"), body);
  column->addWidget(m_confirmationLabel);
  m_confirmation = secretField(QStringLiteral("보호 암호 확인"), "confirmationField", body);
  column->addWidget(m_confirmation);
  // Reserves the notice's place in the column, because applyMode() deletes and recreates the
  // notice whenever it runs.
  m_noticeSlot = new QVBoxLayout;
  m_noticeSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(m_noticeSlot);
  m_writtenDown = new QCheckBox(QStringLiteral("보호 암호를 따로 적어 두었습니다"), body);
  column->addWidget(m_writtenDown);
  column->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 10, 0, 0);
  buttons->addStretch(1);
  m_cancel = ui::cardButton(QStringLiteral("취소"), false, this);
  m_primary = ui::cardButton({}, true, this);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_primary);
  outer->addLayout(buttons);

  connect(m_showText, &QToolButton::clicked, this, [this] { setShowText(!m_showTextOn); });
  connect(m_writtenDown, &QCheckBox::toggled, this, [this](bool on) {
    // Ticking the box removes only the message about the box; an error about the passphrase itself
    // stays.
    if (on && m_error == writtenDownMissing()) setError({});
  });
  connect(m_cancel, &QPushButton::clicked, this, [this] {
    // Closing with an empty QVariant and an untouched slot is what makes a cancelled dialog return
    // no key.
    if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, {});
  });
  connect(m_primary, &QPushButton::clicked, this, [this] { detach(submitProtectionPassphrase(), "protection passphrase"); });
  // Enter submits from the passphrase field in enter mode and from the confirmation in create
  // mode; the mode can change while the screen is open, so each checks it when pressed.
  connect(m_passphrase, &QLineEdit::returnPressed, this, [this] {
    if (!isCreateMode()) detach(submitProtectionPassphrase(), "protection passphrase");
  });
  connect(m_confirmation, &QLineEdit::returnPressed, this, [this] {
    if (isCreateMode()) detach(submitProtectionPassphrase(), "protection passphrase");
  });

  // These calls need every widget above to exist: setShowText() and applyMode() write to both
  // fields, and fitBody() measures the form after the mode has hidden or shown its parts.
  setShowText(false);
  applyMode();
  m_body->installEventFilter(this);
  fitBody();
  setFocusProxy(m_passphrase);
}

QString ProtectionPassphraseScreen::title() const { return m_title->text(); }

// Brings every text and widget in line with isCreateMode(). It runs in the constructor and again
// when a save reveals another device's salt, so it has to work on a screen already in use,
// including one that is busy.
void ProtectionPassphraseScreen::applyMode() {
  const bool create = isCreateMode();
  m_title->setText(create ? QStringLiteral("보호 암호 만들기") : QStringLiteral("보호 암호 입력"));
  m_explanation->setText(
      create ? QStringLiteral("로그인 비밀번호·PC 잠금과 다른 값으로 정하세요. 단어 몇 개를 "
                              "이어 문장처럼 만들면 기억하기 쉽습니다.\n이 암호는 서버에 "
                              "저장되지 않으며, 잊어버리면 보호파일을 복구할 수 없습니다.")
             : QStringLiteral("처음 보호 암호를 만들 때 정한 값을 입력해 주세요. 로그인 "
                              "비밀번호나 PC 잠금 PIN과는 다릅니다.\n한 번 입력하면 앱을 닫기 "
                              "전까지 보호파일과 비밀번호 보관함에서 다시 묻지 않습니다."));
  m_hint->setVisible(create);
  m_confirmationLabel->setVisible(create);
  m_confirmation->setVisible(create);
  m_writtenDown->setVisible(create);
  // The field is hidden in enter mode, so a copy of the passphrase must not linger in it.
  if (!create) m_confirmation->clear();
  // The notice is given its list of fields on construction, so a mode change replaces it instead
  // of updating it.
  delete m_notice;
  QList<QLineEdit*> watched{m_passphrase};
  if (create) watched.append(m_confirmation);
  m_notice = new ui::HangulInputNotice(watched, m_confirmation->parentWidget());
  m_noticeSlot->addWidget(m_notice);
  applyBusy();
}

// Takes the body's preferred height up to the cap: a form of 400 pixels gets a minimum of 400, one
// of 600 gets 540 and scrolls for the rest.
void ProtectionPassphraseScreen::fitBody() {
  // The whole form shows without scrolling in the program's window; a smaller one scrolls.
  m_scroll->setMinimumHeight(std::min(m_body->sizeHint().height(), kMaxBodyHeight));
}

bool ProtectionPassphraseScreen::eventFilter(QObject* watched, QEvent* event) {
  // The form grows and shrinks with the error banner, the Korean-input notice and the mode.
  if (watched == m_body && event->type() == QEvent::LayoutRequest) fitBody();
  // The event is only observed; passing it on lets the body still lay itself out.
  return QFrame::eventFilter(watched, event);
}

// Sets widgets from m_busy and the mode, so it must be called after either changes. Cancel is
// disabled as well, which keeps the dialog from being cancelled in the middle of a derivation or
// save.
void ProtectionPassphraseScreen::applyBusy() {
  m_passphrase->setEnabled(!m_busy);
  m_confirmation->setEnabled(!m_busy);
  m_writtenDown->setEnabled(!m_busy);
  m_cancel->setEnabled(!m_busy);
  m_primary->setEnabled(!m_busy);
  m_primary->setText(m_busy           ? QStringLiteral("확인하는 중…")
                     : isCreateMode() ? QStringLiteral("만들기")
                                      : QStringLiteral("확인"));
}

// The text is kept beside the banner so that the checkbox handler can tell which error is showing;
// an empty text means no error.
void ProtectionPassphraseScreen::setError(const QString& text) {
  m_error = text;
  m_banner->setMessage(text);
}

// Both fields switch together, so the confirmation is not left masked while the passphrase is
// readable, or the reverse.
void ProtectionPassphraseScreen::setShowText(bool shown) {
  m_showTextOn = shown;
  const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
  m_passphrase->setEchoMode(mode);
  m_confirmation->setEchoMode(mode);
  m_showText->setText(shown ? QStringLiteral("숨기기") : QStringLiteral("표시"));
  m_showText->setToolTip(shown ? QStringLiteral("숨기기") : QStringLiteral("표시"));
}

// The slot is filled before the dialog closes, because closing lets askProtectionPassphrase() go
// on and read it. The fields are cleared first so the typed text does not stay in the closed
// screen's widgets.
void ProtectionPassphraseScreen::closeWithKey(SecretBytes key) {
  *m_result = std::move(key);
  m_passphrase->clear();
  m_confirmation->clear();
  if (ui::Navigator* nav = ui::Navigator::of(this)) nav->closeDialog(this, true);
}

// Checks the input, derives the key and either closes with it or shows an error. The local checks
// run before the screen becomes busy, so refused input costs neither a derivation nor a request.
// After each wait the session is compared with the one seen at submission.
ui::ScreenTask<> ProtectionPassphraseScreen::submitProtectionPassphrase() {
  // The button, the Enter key and direct callers all arrive here, so a second submission during a
  // running one is dropped at this point.
  if (m_busy) co_return;
  const QString passphrase = m_passphrase->text();
  if (passphrase.size() < kMinPassphraseUnits) {
    setError(QStringLiteral("보호 암호는 8자 이상 입력해 주세요."));
    co_return;
  }
  // Enter mode skips these checks: an existing passphrase has to be accepted as it is, even if
  // today's rules would refuse it.
  if (isCreateMode()) {
    if (const auto weak = checkShareCodeStrength(passphrase)) {
      setError(*weak);
      co_return;
    }
    if (m_confirmation->text() != passphrase) {
      setError(QStringLiteral("두 번 입력한 보호 암호가 서로 다릅니다."));
      co_return;
    }
    if (!m_writtenDown->isChecked()) {
      setError(writtenDownMissing());
      co_return;
    }
  }
  // Set before the first wait, so no other submission can start while this one is suspended.
  m_busy = true;
  setError({});
  applyBusy();

  // A key made for a session that ended meanwhile is never handed out.
  ApiClient& api = m_api;
  // The lambda below reads only locals of this coroutine, not members of the screen.
  PassphraseKdf& kdf = m_kdf;
  const std::string userId = api.prefs().getString("user_id").value_or(std::string());
  const std::optional<std::string> token = api.accessToken();
  const QString baseUrl = api.baseUrl();
  // The tick tells apart two sessions of the same user: signing out and in again changes it even
  // if the user id and address are the same.
  const int sessionTick = api.sessionTick();
  const auto holds = [&] {
    return api.prefs().getString("user_id").value_or(std::string()) == userId &&
           api.accessToken() == token && api.baseUrl() == baseUrl &&
           api.sessionTick() == sessionTick;
  };
  // The user id is sealed into the check and needed again to verify it, so a check made for one
  // account does not verify for another.
  const QString label = QString::fromStdString(userId);
  bool closed = false;
  try {
    bool enter = !isCreateMode();
    if (!enter) {
      // Each attempt to create uses a new salt, also when the same passphrase is submitted again
      // after a failed save.
      const QString salt = QString::fromStdString(newSalt());
      SecretBytes key = co_await deriveKeyFromPassphrase(kdf, passphrase, salt);
      if (holds()) {
        const QString check = makeVaultCheck(key.span(), label);
        const VaultSettings reply = co_await saveVaultSettings(api, salt, check);
        if (holds()) {
          // The returned salt shows whose record the service holds. If A was sent and A comes
          // back, this key is the account's key; if B comes back, a record already existed and the
          // key derived from A is of no use.
          if (reply.salt == salt) {
            closeWithKey(std::move(key));
            closed = true;
          } else {
            // Another device created the account's passphrase first; this one must be it.
            m_salt = reply.salt;
            m_check = reply.check;
            // Changes the wording of a later mismatch: the user did not mistype, but another
            // device's passphrase applies.
            m_tookServiceSalt = true;
            applyMode();
            // The same typed text is tried at once against the other device's record, so a user
            // who chose the same passphrase on both does not have to type it again.
            enter = true;
          }
        }
      }
    }
    if (enter && holds()) {
      // The stored check is passed along because the derivation parameters are chosen from it.
      // After a switch from create mode the salt has a value, since saveVaultSettings() refuses a
      // reply without one.
      SecretBytes key = co_await deriveKeyFromPassphrase(kdf, passphrase, *m_salt, m_check);
      if (holds()) {
        // A wrong passphrase still yields a key, so only the check can tell it from the right one.
        if (verifyVaultCheck(m_check.value_or(QString()), key.span(), label)) {
          closeWithKey(std::move(key));
          closed = true;
        } else {
          setError(m_tookServiceSalt ? QStringLiteral("다른 기기에서 이미 보호 암호를 "
                                                      "설정했습니다. 그 보호 암호를 입력해 "
                                                      "주세요.")
                                     : QStringLiteral("보호 암호가 올바르지 않습니다."));
        }
      }
    }
  } catch (const ApiError& e) {
    // An error that belongs to an ended session is not shown to the present one.
    if (holds()) {
      setError(e.code() == QLatin1String("INVALID_INPUT")
                   ? QStringLiteral("보호 암호를 저장하지 못했습니다. 다시 시도해 주세요.")
                   : e.message());
    }
  } catch (const std::exception& e) {
    if (holds()) {
      qCDebug(lcProtection).noquote()
          << QStringLiteral("vault passphrase failed: ") + QString::fromUtf8(e.what());
      setError(QStringLiteral("보호 암호를 처리하지 못했습니다. 다시 시도해 주세요."));
    }
  }
  // Every outcome except a handed-over key makes the form usable again. If the session changed,
  // that happens without a message, and the user can submit anew under the current session.
  if (!closed) {
    m_busy = false;
    applyBusy();
  }
}

// Returns the key, or nothing when the dialog was cancelled. The answer of the dialog itself is
// not read; the slot alone decides.
QCoro::Task<std::optional<SecretBytes>> askProtectionPassphrase(ui::Navigator& navigator,
                                                                ApiClient& api, PassphraseKdf& kdf,
                                                                VaultSettings settings) {
  // Shared ownership lets the screen and this coroutine finish in either order without the slot
  // disappearing under the other.
  auto slot = std::make_shared<std::optional<SecretBytes>>();
  auto* screen = new ProtectionPassphraseScreen(api, kdf, std::move(settings), slot);
  co_await navigator.showDialog(screen, /*dismissible=*/false);
  co_return std::move(*slot);
}

}  // namespace qela::app
