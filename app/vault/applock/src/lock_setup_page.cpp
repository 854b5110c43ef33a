/*
 * Takes the user through choosing a lock method, entering a new secret and entering it again, then
 * passes the method and secret to the save callback. The page shows one step at a time: handlers
 * change m_step, m_method and m_first, then call rebuild(), which replaces the whole body to
 * match. The first entry is kept as bytes in m_first only until the repeat has been saved or the
 * user picks a method anew. A wrong repeat or a failed save keeps the confirm step and m_first, so
 * the user can simply try again.
 */
#include "qela/app/applock/lock_setup_page.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/ui/components.h"

Q_LOGGING_CATEGORY(lcLockSetup, "qela.app.applock.setup", QtWarningMsg)

namespace qela::app {
namespace {

// Plain text format keeps Qt from reading markup into the text, which its automatic detection
// might otherwise do.
QLabel* textLabel(const QString& text, const QString& style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

ui::Icon methodIcon(AppLockMethod method) {
  switch (method) {
    case AppLockMethod::pin:
      return ui::Icon::keyboard;
    case AppLockMethod::password:
      return ui::Icon::asterisk;
    case AppLockMethod::pattern:
      return ui::Icon::dotGrid;
    case AppLockMethod::device:
      return ui::Icon::lock;
  }
  // Reached only for a value that matches none of the enumerators; every case above returns by
  // itself.
  return ui::Icon::lock;
}

// Tiles appear in this order. AppLockMethod::device has an icon above but gets no tile here.
constexpr AppLockMethod kOffered[] = {AppLockMethod::pin, AppLockMethod::password,
                                      AppLockMethod::pattern};

}  // namespace

LockSetupPage::LockSetupPage(Save save, QWidget* parent)
    : QWidget(parent), m_save(std::move(save)) {
  setObjectName(QStringLiteral("lockSetupPage"));
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

// Finds a tile by the object name that rebuild() gives it, so both must build the name in the same
// way. Outside the choosing step the result is null.
QWidget* LockSetupPage::methodTile(AppLockMethod method) const {
  if (m_step != Step::choosing || m_body == nullptr) return nullptr;
  return m_body->findChild<QWidget*>(QStringLiteral("lockMethod-") +
                                     QString::fromUtf8(lockMethodName(method).data()));
}

// A method that isConfiguredMethod() refuses leaves the page as it was. Otherwise any earlier
// first entry is dropped, so a repeat is never compared with a secret entered for another method.
void LockSetupPage::choose(AppLockMethod method) {
  if (!isConfiguredMethod(method)) return;
  m_method = method;
  m_first.reset();
  m_step = Step::first;
  rebuild();
}

void LockSetupPage::chooseAgain() {
  m_method.reset();
  m_first.reset();
  m_step = Step::choosing;
  rebuild();
}

// Runs from inside handlers of the very widgets it replaces, such as a tile tap, the button click
// or a field's action. The old body therefore leaves the page now but is destroyed later from the
// event loop; deleting it here would pull the sender away under its own handler.
void LockSetupPage::rebuild() {
  if (m_body != nullptr) {
    // Replaced at once; a field whose action is still running finds itself detached.
    m_body->hide();
    m_body->setParent(nullptr);
    m_body->deleteLater();
  }
  // The old field goes with the old body, so the pointer must not outlive this point. It stays
  // null in the choosing step, which the focus check at the end relies on.
  m_field = nullptr;
  m_prompt.clear();
  m_body = new QWidget(this);
  auto* column = new QVBoxLayout(m_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  switch (m_step) {
    case Step::choosing: {
      QList<QWidget*> tiles;
      for (AppLockMethod method : kOffered) {
        const AppLockMethodTexts texts = lockMethodTexts(method);
        auto* tile = new ui::StatusRow({.title = texts.label,
                                        .subtitle = texts.description,
                                        .leadingIcon = methodIcon(method),
                                        .onTap = [this, method] { choose(method); },
                                        .chevron = true});
        tile->setObjectName(QStringLiteral("lockMethod-") +
                            QString::fromUtf8(lockMethodName(method).data()));
        tiles.append(tile);
      }
      column->addWidget(new ui::GroupedCard(tiles, m_body));
      break;
    }
    case Step::first:
    case Step::confirm: {
      // Needs m_method to be set: choose() sets it before entering Step::first, takeFirst() moves
      // to Step::confirm only with a method, and chooseAgain() clears it together with the step.
      const AppLockMethod method = *m_method;
      const AppLockMethodTexts texts = lockMethodTexts(method);
      const bool pattern = method == AppLockMethod::pattern;
      const QString name = QString::fromUtf8(lockMethodName(method).data());
      if (m_step == Step::first) {
        m_prompt = pattern
                       ? QStringLiteral("새 패턴을 그려 주세요 (점 4개 이상)")
                       : QStringLiteral("새 ") + texts.object + QStringLiteral(" 입력해 주세요 (") +
                             texts.description + QStringLiteral(")");
      } else {
        m_prompt = pattern ? QStringLiteral("확인을 위해 같은 패턴을 한 번 더 그려 주세요")
                           : QStringLiteral("확인을 위해 같은 ") + texts.object +
                                 QStringLiteral(" 한 번 더 입력해 주세요");
      }
      column->addWidget(textLabel(m_prompt, QStringLiteral("font-weight: bold;"), m_body));
      if (m_step == Step::first) {
        column->addWidget(textLabel(QStringLiteral("이 PC에서 QELA를 열 때 씁니다. 로그인 "
                                                   "비밀번호·보호 암호와 다르게 정하세요."),
                                    QStringLiteral("color: #5E6069;"), m_body));
        // The lambda is no coroutine itself. It moves the text into the by-value parameter of
        // takeFirst(), whose coroutine frame then owns it.
        m_field = new LockSecretField(
            method, [this](QString text) { return takeFirst(std::move(text)); },
            QStringLiteral("다음"), QStringLiteral("first-") + name, m_body);
      } else {
        m_field = new LockSecretField(
            method, [this](QString text) { return LockSecretField::answerOf(confirmAndSave(std::move(text))); },
            QStringLiteral("저장"), QStringLiteral("confirm-") + name, m_body);
      }
      column->addWidget(m_field);
      auto* other = new QPushButton(QStringLiteral("다른 방식 고르기"), m_body);
      other->setObjectName(QStringLiteral("chooseOtherMethod"));
      other->setFlat(true);
      connect(other, &QPushButton::clicked, this, [this] { chooseAgain(); });
      column->addWidget(other, 0, Qt::AlignHCenter);
      break;
    }
  }
  m_layout->addWidget(m_body);
  // The constructor also calls rebuild(), before the page is shown; focus is taken only when a
  // visible page changes its step.
  if (m_field != nullptr && isVisible()) m_field->setFocus();
}

// Returns the refusal text when the secret is not valid, leaving step and field in place. On
// success it stores the bytes before rebuild() swaps in the confirm field, and returns no text.
QCoro::Task<std::optional<QString>> LockSetupPage::takeFirst(QString text) {
  if (!m_method) co_return std::nullopt;
  if (auto refusal = validateLockSecret(*m_method, text)) co_return refusal;
  m_first = secretUtf8(text);
  m_step = Step::confirm;
  rebuild();
  co_return std::nullopt;
}

// Turns a ScreenTask into a QCoro::Task. The work is taken by value so that it lives in this
// coroutine's frame for as long as it is awaited.
QCoro::Task<> LockSetupPage::saveOf(ui::ScreenTask<> work) { co_await std::move(work); }

ui::ScreenTask<std::optional<QString>> LockSetupPage::confirmAndSave(QString text) {
  if (!m_method || !m_first) co_return std::nullopt;
  const SecretBytes second = secretUtf8(text);
  // Both sides went through secretUtf8(), so bytes are compared with bytes of the same encoding.
  if (!constantTimeEqual(second.span(), m_first->span())) {
    co_return QStringLiteral("처음 입력한 것과 다릅니다. 다시 입력해 주세요.");
  }
  bool saved = false;
  // Covers both the call of m_save and the awaited task, so an exception from either becomes the
  // retry message below. Only types derived from std::exception are caught; others pass on to the
  // awaiter.
  try {
    QCoro::Task<> saving = m_save(*m_method, std::move(text));
    co_await std::move(saving);
    saved = true;
  } catch (const std::exception& e) {
    qCWarning(lcLockSetup) << "the lock could not be saved:" << e.what();
  }
  if (!saved) co_return QStringLiteral("잠금을 저장하지 못했습니다. 다시 시도해 주세요.");
  // With m_first gone, submitting again ends at the check at the top instead of saving a second
  // time.
  m_first.reset();
  co_return std::nullopt;
}

}  // namespace qela::app
