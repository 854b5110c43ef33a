/*
 * Takes one lock secret from the user, as typed text or as a drawn pattern, and hands it to the
 * callback given at construction. Both inputs end in submit, which blocks further entries while
 * the callback runs and then either shows the returned message and resets the input, or leaves the
 * field as it is when there is none. Exactly one input exists: m_edit with m_button for PIN and
 * password, or m_pad for a pattern, and the other pointers are tested for null before use.
 */
#include "qela/app/applock/lock_secret_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "qela/app/applock/pattern_pad.h"
#include "qela/app/ui/tone.h"

Q_LOGGING_CATEGORY(lcSecretField, "qela.app.applock.field", QtWarningMsg)

namespace qela::app {

LockSecretField::LockSecretField(AppLockMethod method, Submit action, const QString& buttonLabel,
                                 const QString& identity, QWidget* parent)
    : QWidget(parent), m_method(method), m_submit(std::move(action)), m_identity(identity) {
  m_column = new QVBoxLayout(this);
  m_column->setContentsMargins(0, 0, 0, 0);
  m_column->setSpacing(10);
  if (method == AppLockMethod::pattern) {
    // This runs before the progress bar and the message label exist, so renewPad must not touch
    // either.
    renewPad();
  } else {
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("lockSecretText"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setStyleSheet(QStringLiteral(
        "QLineEdit { lineedit-password-character: 8226; padding: 8px 10px; border: 1px solid "
        "#D9D7D0; border-radius: 8px; background: #FFFFFF; font-size: 15px; }"));
    m_edit->setPlaceholderText(lockMethodTexts(method).label);
    if (method == AppLockMethod::pin) {
      m_edit->setMaxLength(12);
      // The lower bound is 0 so that a half-typed PIN is acceptable to the validator; QLineEdit
      // emits returnPressed only for acceptable text. The minimum length is not enforced here.
      m_edit->setValidator(new QRegularExpressionValidator(
          QRegularExpression(QStringLiteral("[0-9]{0,12}")), m_edit));
      m_edit->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData |
                                  Qt::ImhNoPredictiveText);
    } else {
      m_edit->setMaxLength(64);
      // The keyboard of a visible password: Qt's password mode asks input methods to hide the
      // text, and the Korean ones then stop composing, so a Korean password could not be typed.
      m_edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                  Qt::ImhNoAutoUppercase);
    }
    m_column->addWidget(m_edit);
    m_button = new QPushButton(buttonLabel, this);
    m_button->setObjectName(QStringLiteral("filledButton"));
    m_button->setMinimumHeight(40);
    m_column->addWidget(m_button);
    connect(m_edit, &QLineEdit::returnPressed, this, [this] { detach(submit(m_edit->text()), "lock entry"); });
    connect(m_button, &QPushButton::clicked, this, [this] { detach(submit(m_edit->text()), "lock entry"); });
    // Focus given to the whole field lands in the text input.
    setFocusProxy(m_edit);
  }
  m_progress = new QProgressBar(this);
  // An empty range makes the bar show endless activity instead of a percentage.
  m_progress->setRange(0, 0);
  m_progress->setTextVisible(false);
  m_progress->setFixedSize(64, 4);
  m_progress->hide();
  m_column->addWidget(m_progress, 0, Qt::AlignHCenter);
  m_message = new QLabel(this);
  m_message->setObjectName(QStringLiteral("lockSecretMessage"));
  m_message->setWordWrap(true);
  m_message->setTextFormat(Qt::PlainText);
  m_message->setAlignment(Qt::AlignCenter);
  m_message->setStyleSheet(QStringLiteral("color: %1;").arg(ui::errorColor().name()));
  m_message->hide();
  m_column->addWidget(m_message);
}

QString LockSecretField::message() const {
  // isHidden looks at the label's own flag, so the message is reported even while a parent is not
  // on screen.
  return m_message->isHidden() ? QString() : m_message->text();
}

void LockSecretField::renewPad() {
  // A new pad for every try: the last drawing goes with the refusal.
  auto* pad =
      new PatternPad([this](QList<int> dots) {
        detach(submit(PatternPad::patternText(dots)), "lock entry");
      }, this);
  // The counter gives each pad its own object name, so a replaced pad that still awaits deletion
  // cannot be mistaken for the new one.
  pad->setObjectName(QStringLiteral("patternPad-%1-%2").arg(m_identity).arg(m_padCounter++));
  pad->setEnabled(!m_busy);
  if (m_pad != nullptr) {
    delete m_column->replaceWidget(m_pad, pad);  // the old pad's layout item
    m_pad->hide();
    // Deletion is deferred because this can be reached from the old pad's own callback, by way of
    // submit.
    m_pad->deleteLater();
  } else {
    m_column->insertWidget(0, pad, 0, Qt::AlignHCenter);
  }
  m_pad = pad;
}

// The text input stays enabled; an Enter pressed meanwhile is dropped by the m_busy check in
// submit.
void LockSecretField::setBusy(bool busy) {
  m_busy = busy;
  m_progress->setVisible(busy);
  if (m_pad != nullptr) m_pad->setEnabled(!busy);
  if (m_button != nullptr) m_button->setEnabled(!busy);
}

// Turns a ScreenTask into the QCoro::Task type that submit awaits from its callback. The task is
// taken by value, so the coroutine frame owns it until it finishes.
QCoro::Task<std::optional<QString>> LockSecretField::answerOf(
    ui::ScreenTask<std::optional<QString>> work) {
  co_return co_await std::move(work);
}

ui::ScreenTask<> LockSecretField::submit(QString text) {
  if (m_busy || text.isEmpty() || !m_submit) co_return;
  setBusy(true);
  m_message->hide();
  std::optional<QString> message;
  try {
    QCoro::Task<std::optional<QString>> running = m_submit(std::move(text));
    // An exception leaves message empty: the field becomes usable again with its entry still in
    // place, and the user sees no text.
    message = co_await std::move(running);
  } catch (const std::exception& e) {
    // The owners turn their failures into messages; anything else is only logged.
    qCWarning(lcSecretField) << "lock entry failed:" << e.what();
  }
  setBusy(false);
  // A message means the entry was refused, so the input starts afresh. Without one, neither the
  // text nor the drawing is touched.
  if (message) {
    m_message->setText(*message);
    m_message->show();
    if (m_edit != nullptr) {
      m_edit->clear();
      m_edit->setFocus();
    } else {
      renewPad();
    }
  }
}

void LockSecretField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_edit != nullptr) m_edit->setFocus();
}

}  // namespace qela::app
