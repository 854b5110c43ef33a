/*
 * Shows the update state and lets the user act on it. UpdateGate swaps its child for
 * UpdateRequiredScreen while an update is required, UpdateBanner offers an optional one, and both
 * contain an UpdateButton that runs the installation. The views rebuild themselves from the
 * controller when it emits changed(), and they share one UpdateUi whose updating flag allows a
 * single update at a time. An update goes from startUpdate through installUpdate and back to
 * confirmInstall for the user's consent. Widgets can vanish at a suspension, so the coroutines
 * hold them by QPointer or ask StillShown.
 */
#include "qela/app/update/update_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "qela/app/shell/app_context.h"
#include "qela/app/shell/app_lifecycle.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"
#include "qela/app/update/update_error.h"

Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

namespace qela::app {
namespace {

constexpr int kColumnWidth = 460;

// Plain text format matters for the policy's message, which comes from the service: markup in it
// is shown as written instead of being rendered.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// The dialog shown while the package downloads: it cannot be dismissed, and shows the share
// received or, while none is known, a line asking to wait.
class ProgressCard final : public QFrame {
 public:
  ProgressCard() {
    setObjectName(QStringLiteral("qelaDialogCard"));
    setStyleSheet(QStringLiteral("#qelaDialogCard { background: #FFFFFF; border-radius: 18px; }"));
    setMinimumWidth(320);
    setMaximumWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(14);
    auto* title = plainLabel(QStringLiteral("업데이트를 내려받고 있어요"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(title);
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    column->addWidget(m_bar);
    m_text = plainLabel({}, this);
    column->addWidget(m_text);
    setProgress(std::nullopt);
  }

  // The value is a share from 0 to 1: 0.4567 sets the bar to 457 of 1000 and the text to "46%".
  void setProgress(std::optional<double> value) {
    if (value) {
      m_bar->setRange(0, 1000);
      m_bar->setValue(static_cast<int>(std::lround(*value * 1000)));
      m_text->setText(QString::number(std::lround(*value * 100)) + QStringLiteral("%"));
    } else {
      // Equal minimum and maximum make Qt show a busy bar without a position.
      m_bar->setRange(0, 0);
      m_text->setText(QStringLiteral("잠시 기다려 주세요."));
    }
  }
  QString progressText() const { return m_text->text(); }

 private:
  QProgressBar* m_bar;
  QLabel* m_text;
};

// Suspends until the event loop has come round, so that pending events and finished click handlers
// are dealt with before the caller goes on.
QCoro::Task<> nextTurn() {
  ui::PendingResult turn;
  QTimer::singleShot(0, [turn] { turn.deliver(true); });
  co_await turn.wait();
}

}  // namespace

// --- UpdateButton ---------------------------------------------------------------------------

UpdateButton::UpdateButton(UpdateUi& ui, bool autoStart, QWidget* parent)
    : QWidget(parent), m_ui(ui), m_autoStart(autoStart) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_button = new QPushButton(this);
  if (m_autoStart) {
    m_button->setObjectName(QStringLiteral("filledButton"));
    m_button->setMinimumHeight(44);
  } else {
    m_button->setObjectName(QStringLiteral("textButton"));
    m_button->setFlat(true);
  }
  layout->addWidget(m_button);
  setBusy(false);
  connect(m_button, &QPushButton::clicked, this, [this] { startUpdate(); });
  connect(&m_ui.controller, &UpdateController::changed, this, [this] { checkAutoStart(); });
  checkAutoStart();
}

// Covers this button alone; UpdateUi::updating is what stops a second button from starting another
// update.
void UpdateButton::setBusy(bool busy) {
  m_busy = busy;
  m_button->setEnabled(!busy);
  const QString label = busy ? QStringLiteral("업데이트 중…") : QStringLiteral("업데이트");
  m_button->setText(m_autoStart ? ui::iconGlyph(ui::Icon::download) + QStringLiteral("  ") + label
                                : label);
}

void UpdateButton::checkAutoStart() {
  // Runs at construction and again on each change, since the policy may arrive only later. Without
  // a package address and digest there is no automatic start, so a browser does not open unasked.
  if (!m_autoStart || m_autoStarted || !m_ui.controller.isSelfUpdatePossible()) return;
  // Set before the timer fires, so that further changes in the meantime do not queue a second
  // start.
  m_autoStarted = true;
  // After the frame that shows the button, and only while it is still shown.
  QTimer::singleShot(0, this, [this] {
    if (ui::StillShown(this)()) startUpdate();
  });
}

// Keeps a pattern of its own rather than a screen task: once started, the update is the app's,
// not the button's. When the button goes meanwhile, the installer still has to end (and remove
// its work folder), the progress dialog it opened still has to close and the app-wide flag
// still has to clear; only the button's own parts ask whether it is still shown.
QCoro::Task<> UpdateButton::startUpdate() {
  UpdateController& controller = m_ui.controller;
  // No suspension lies between this test and setting the flag below, so two clicks cannot both get
  // through.
  if (m_ui.updating || m_busy) co_return;
  if (!controller.isUpdateRequired() && !controller.isUpdateAvailable()) co_return;
  const ui::StillShown shown(this);
  // Held apart from the button, because m_ui cannot be read once the button is gone. The UpdateUi
  // itself must outlive the update.
  UpdateUi& updateUi = m_ui;
  updateUi.updating = true;
  setBusy(true);
  // A copy, since a refresh may replace the controller's policy while this coroutine is suspended.
  // The address for the browser is likewise worked out before the first suspension.
  const std::optional<ReleasePolicy> policy = controller.policy();
  const QUrl fallback = updateDownloadLink(updateUi.updater.settings(), policy);
  QPointer<ProgressCard> card;
  QPointer<ui::Navigator> navigator = ui::Navigator::of(this);
  std::optional<QString> failure;
  try {
    // Without a navigator there is nowhere to show progress or ask for consent, so the download
    // address is opened instead.
    if (controller.isSelfUpdatePossible() && navigator) {
      card = new ProgressCard;
      // The navigator and the card are parameters, not captures: parameters are copied into the
      // coroutine, while captures would die with this temporary lambda at the first suspension. It
      // is detached because the dialog stays up while the installation goes on below.
      detach(
          [](QPointer<ui::Navigator> nav, QWidget* c) -> QCoro::Task<> {
            co_await nav->showDialog(c, false);
          }(navigator, card),
          "update progress dialog");
      // Gives the progress dialog a turn of the event loop before the installer starts its checks.
      co_await nextTurn();
      // Every task below is made in a statement of its own and then awaited: GCC 12 mishandles
      // temporaries (a lambda turned into a std::function, a QString) that live across a
      // suspension.
      ProgressOperation progress = [card](std::optional<double> value) {
        if (card) card->setProgress(value);
      };
      // shown is copied into the lambda and asked before this is used. When the button is gone the
      // answer is no, which installUpdate takes as a cancellation and answers by removing its work
      // folder.
      ConfirmOperation confirm = [this, shown]() -> QCoro::Task<bool> {
        if (!shown()) co_return false;
        co_return co_await confirmInstall();
      };
      // policy holds a value here: isSelfUpdatePossible needs one, and nothing suspended between
      // the copy and that test.
      QCoro::Task<DesktopUpdateResult> install =
          installUpdate(updateUi.updater, confirm, *policy, progress);
      const DesktopUpdateResult result = co_await std::move(install);
      switch (result) {
        case DesktopUpdateResult::started:
          // The script is already running at this point, so the app leaves without any further
          // question.
          updateUi.exitNow();
          break;
        // The install folder cannot be written to, so the user is sent to the download address
        // instead. That is no failure and shows no error dialog.
        case DesktopUpdateResult::downloadPage: {
          QCoro::Task<> open = ui::openUrlQuietly(updateUi.launcher, fallback.toString());
          co_await std::move(open);
          break;
        }
        case DesktopUpdateResult::cancelled:
          break;
      }
    } else {
      QCoro::Task<> open = ui::openUrlQuietly(updateUi.launcher, fallback.toString());
      co_await std::move(open);
    }
  } catch (const UpdateError& e) {
    // This text is written for the user and is shown as it is. Other exceptions are logged and
    // replaced by the general text.
    failure = e.text();
  } catch (const std::exception& e) {
    qCWarning(lcUpdate) << "the update failed:" << e.what();
    failure = updateGeneralFailureText();
  }
  // The error is shown only while the button is; a user who has moved on is not interrupted.
  if (failure && shown() && navigator) {
    auto* dialog = new ui::DialogCard(QStringLiteral("업데이트하지 못했어요"), *failure);
    dialog->addFilledButton(QStringLiteral("확인"), {});
    co_await navigator->showDialog(dialog);
  }
  // Both pointers are tested again, since the card or the navigator may have gone during the waits
  // above.
  if (card && navigator) navigator->closeDialog(card);
  updateUi.updating = false;
  if (shown()) setBusy(false);
}

// True means that no opened copy is left, false that the user declined. An exception passes
// through installUpdate, which removes its work folder, and reaches startUpdate, which shows its
// text.
ui::ScreenTask<bool> UpdateButton::closeOpenedCopies() {
  OpenedFiles& files = m_ui.openedFiles;
  if (!files.hasOpenedFiles()) co_return true;
  // Tasks are made before they are awaited, and the session list is a named copy: GCC 12
  // mishandles temporaries that live across a suspension.
  QCoro::Task<bool> ask = ui::showConfirmDialog(
      *ui::Navigator::of(this), QStringLiteral("열려 있는 파일이 있어요"),
      QStringLiteral(
          "문서 프로그램에서 저장하고 닫아 주세요. 보호파일에 저장한 뒤 업데이트합니다."),
      QStringLiteral("저장하고 계속"));
  const bool go = co_await std::move(ask);
  if (!go) co_return false;
  const QList<OpenedFileSession> sessions = files.openedSessions();
  // Closed one after the other, and the first failure stops the update. Copies closed before it
  // stay closed.
  for (const OpenedFileSession& session : sessions) {
    QCoro::Task<bool> close = files.closeOpenedFileOnce(session);
    if (!co_await std::move(close)) throw UpdateError::closeFailed();
  }
  // Asked again because a file may have been opened, or still be opening, while the others were
  // being closed.
  if (files.hasOpenedFiles()) throw UpdateError::stillOpening();
  // The next dialog is built on a later turn, not inside the click that closed this one.
  co_await nextTurn();
  co_return true;
}

// Keeps a pattern of its own: the last answer is the user's, given in a dialog of the
// navigator, and counts even when the button goes while the question is up. Only the part
// before it is the button's.
QCoro::Task<bool> UpdateButton::confirmInstall() {
  // Looked up while the button is still there; the QPointer below then tells whether the navigator
  // has survived the closing of files.
  ui::Navigator* shownIn = ui::Navigator::of(this);
  if (shownIn == nullptr) co_return false;
  const QPointer<ui::Navigator> navigator(shownIn);
  OpenedFiles& files = m_ui.openedFiles;
  try {
    ui::ScreenTask<bool> closing = closeOpenedCopies();
    if (!co_await std::move(closing)) co_return false;
  } catch (const ObjectGone&) {
    // The button went before the question: nobody is asked.
    co_return false;
  }
  if (!navigator) co_return false;
  QCoro::Task<bool> ask =
      ui::showConfirmDialog(*navigator, QStringLiteral("업데이트 준비가 끝났어요"),
                            QStringLiteral("업데이트를 설치하고 QELA를 다시 엽니다."),
                            QStringLiteral("설치하고 다시 열기"));
  const bool install = co_await std::move(ask);
  // A file opened while the question was up turns a yes into a no, so the update ends as cancelled
  // and the app is not closed over that file.
  co_return install && !files.hasOpenedFiles();
}

// --- UpdateRequiredScreen -------------------------------------------------------------------

UpdateRequiredScreen::UpdateRequiredScreen(UpdateUi& ui, QWidget* parent)
    : QWidget(parent), m_ui(ui) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  scroll->setWidget(page);
  auto* centre = new QHBoxLayout(page);
  // Stretches of 1, 100 and 1 give the column nearly all the width until it reaches its maximum of
  // 460; beyond that the two sides share the rest and keep it centred.
  centre->addStretch(1);
  auto* columnWidget = new QWidget(page);
  columnWidget->setMaximumWidth(kColumnWidth);
  columnWidget->setMinimumWidth(qMin(kColumnWidth, 320));
  centre->addWidget(columnWidget, 100);
  centre->addStretch(1);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(24, 40, 24, 24);
  column->setSpacing(16);
  column->addStretch(1);

  auto* tile = new QLabel(ui::iconGlyph(ui::Icon::update), columnWidget);
  tile->setObjectName(QStringLiteral("updateTile"));
  tile->setFixedSize(72, 72);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(
      QStringLiteral("background: #1F2024; color: #F5B700; border-radius: 18px; font-size: 38px;"));
  column->addWidget(tile, 0, Qt::AlignHCenter);

  auto* title = plainLabel(QStringLiteral("업데이트가 필요합니다"), columnWidget);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
  column->addWidget(title);

  m_message = plainLabel({}, columnWidget);
  m_message->setAlignment(Qt::AlignCenter);
  column->addWidget(m_message);

  // Holds the place of the version note, which refresh() deletes and builds anew, so that a new
  // note appears between the message and the explanation.
  m_noteSlot = new QVBoxLayout;
  m_noteSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(m_noteSlot);

  auto* why = new QWidget;
  auto* whyRow = new QHBoxLayout(why);
  whyRow->setContentsMargins(0, 0, 0, 0);
  whyRow->setSpacing(12);
  whyRow->addWidget(new ui::ToneBadge(ui::Icon::checkCircle, ui::QelaTone::success, 36), 0,
                    Qt::AlignTop);
  auto* whyText = new QVBoxLayout;
  whyText->setSpacing(4);
  auto* heading = plainLabel(QStringLiteral("왜 업데이트해야 하나요?"), why);
  heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
  whyText->addWidget(heading);
  whyText->addWidget(plainLabel(
      QStringLiteral("이전 버전에는 보안·호환성 문제가 있을 수 있어, 지원이 종료된 버전은 "
                     "서버에서 사용을 막고 있습니다. 업데이트 후에도 파일과 보호 설정은 그대로 "
                     "유지됩니다."),
      why));
  whyRow->addLayout(whyText, 1);
  column->addWidget(new ui::Panel(why, QMargins(16, 16, 16, 16), columnWidget));

  // Passing true makes this button start by itself, once the policy allows an installation from
  // within the app.
  m_update = new UpdateButton(m_ui, true, columnWidget);
  column->addWidget(m_update);

  m_recheck = new QPushButton(columnWidget);
  m_recheck->setObjectName(QStringLiteral("textButton"));
  m_recheck->setFlat(true);
  // A forced check makes up to three attempts. refresh() disables this button while a check is
  // running.
  connect(m_recheck, &QPushButton::clicked, this,
          [this] { detach(m_ui.controller.refreshReleasePolicy(true), "release policy check"); });
  column->addWidget(m_recheck, 0, Qt::AlignHCenter);

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  footer->addWidget(new ui::BrandMark(18, columnWidget));
  auto* word = new QLabel(QStringLiteral("QELA"), columnWidget);
  word->setStyleSheet(QStringLiteral("font-weight: bold; color: #5E6069;"));
  footer->addWidget(word);
  footer->addStretch(1);
  column->addLayout(footer);
  column->addStretch(1);

  connect(&m_ui.controller, &UpdateController::changed, this, [this] { refresh(); });
  // changed() reports later changes only, so the first contents are filled in here.
  refresh();
}

// Works from the controller's state alone and can run any number of times. A policy message that
// is missing or blank gives way to the built-in text.
void UpdateRequiredScreen::refresh() {
  const UpdateController& controller = m_ui.controller;
  const QString message = controller.policy() ? controller.policy()->message.trimmed() : QString();
  m_message->setText(!message.isEmpty()
                         ? message
                         : QStringLiteral("QELA의 새 버전이 출시되었습니다. 계속 사용하려면 최신 "
                                          "버전으로 업데이트해 주세요."));
  const QString line = controller.versionLine();
  if (m_note != nullptr) {
    // deleteLater waits for the event loop, so the old note is hidden at once and never shows
    // beside its successor.
    m_note->hide();
    m_note->deleteLater();
    m_note = nullptr;
  }
  // The line is empty without a policy or when the policy names no latest version; then no note is
  // shown.
  if (!line.isEmpty()) {
    m_note = new ui::InlineNote(line, ui::QelaTone::brand, ui::Icon::information);
    m_noteSlot->addWidget(m_note, 0, Qt::AlignHCenter);
  }
  if (controller.checking()) {
    m_recheck->setText(QStringLiteral("◌  확인 중…"));
    m_recheck->setEnabled(false);
  } else {
    m_recheck->setText(ui::iconGlyph(ui::Icon::refresh) + QStringLiteral("  다시 확인"));
    m_recheck->setEnabled(true);
  }
}

QString UpdateRequiredScreen::messageText() const { return m_message->text(); }

QString UpdateRequiredScreen::versionLineText() const {
  // Casting a null pointer gives null, so a screen without a note returns an empty text.
  auto* note = dynamic_cast<ui::InlineNote*>(m_note);
  return note != nullptr ? note->noteText() : QString();
}

// --- UpdateGate -----------------------------------------------------------------------------

UpdateGate::UpdateGate(UpdateUi& ui, QWidget* child, QWidget* parent)
    : QWidget(parent), m_ui(ui), m_child(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_stack = new QStackedWidget(this);
  m_stack->addWidget(m_child);
  layout->addWidget(m_stack);
  connect(&m_ui.controller, &UpdateController::changed, this, [this] { rebuild(); });
  // A return to the app checks again with a single attempt, so an app left open for long also
  // learns of a new minimum version.
  connect(&m_ui.lifecycle, &AppLifecycle::stateChanged, this, [this](LifecycleState state) {
    if (state == LifecycleState::resumed) {
      detach(m_ui.controller.refreshReleasePolicy(false), "release policy check");
    }
  });
  // The cache comes first: its loader never suspends, so a stored policy is in place before the
  // slower fetch answers. A gate built after the first check relies on what the controller already
  // holds.
  if (!m_ui.controller.firstCheckDone()) {
    detach(m_ui.controller.loadCachedReleasePolicy(), "release policy cache");
    detach(m_ui.controller.refreshReleasePolicy(false), "release policy check");
  }
  rebuild();
}

bool UpdateGate::showsRequiredScreen() const {
  return m_screen != nullptr && m_stack->currentWidget() == m_screen;
}

void UpdateGate::rebuild() {
  if (m_ui.controller.isUpdateRequired()) {
    // The same screen stays while the update stays required, so it starts an update once.
    if (m_screen == nullptr) {
      // Made without a parent; addWidget hands it to the stack.
      m_screen = new UpdateRequiredScreen(m_ui);
      m_stack->addWidget(m_screen);
    }
    m_stack->setCurrentWidget(m_screen);
    return;
  }
  // The child stayed in the stack behind the required screen, so it comes back as it was left.
  m_stack->setCurrentWidget(m_child);
  if (m_screen != nullptr) {
    // Detached at once: its coroutines find themselves no longer shown.
    m_stack->removeWidget(m_screen);
    m_screen->hide();
    m_screen->setParent(nullptr);
    m_screen->deleteLater();
  }
}

// --- UpdateBanner ---------------------------------------------------------------------------

UpdateBanner::UpdateBanner(UpdateUi& ui, QWidget* parent) : QWidget(parent), m_ui(ui) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  connect(&m_ui.controller, &UpdateController::changed, this, [this] { rebuild(); });
  rebuild();
}

void UpdateBanner::rebuild() {
  // False also when the update is required. The notice then goes even if its button is busy, and
  // the running update carries on without it until its consent step, where a button no longer
  // shown answers no.
  const bool available = m_ui.controller.isUpdateAvailable();
  // A running update keeps its button; otherwise the notice follows the controller.
  if (available && m_button != nullptr && m_button->isBusy()) return;
  // Both pointers are cleared together because the button sits inside the notice. Keeping m_button
  // would leave the busy test above reading a deleted widget on a later change.
  if (m_notice != nullptr) {
    m_notice->hide();
    m_notice->setParent(nullptr);
    m_notice->deleteLater();
    m_notice = nullptr;
    m_button = nullptr;
  }
  if (!available) return;
  const QString line = m_ui.controller.versionLine();
  m_notice = new QWidget(this);
  auto* column = new QVBoxLayout(m_notice);
  column->setContentsMargins(16, 12, 16, 0);
  column->setSpacing(0);
  // Passing false makes this button wait for a click, since the update is optional here.
  m_button = new UpdateButton(m_ui, false);
  column->addWidget(new ui::NoticeCard(
      line.isEmpty() ? QStringLiteral("업데이트하면 더 안정적으로 사용할 수 있습니다.") : line,
      QStringLiteral("새 버전이 있습니다"), ui::QelaTone::brand, ui::Icon::update, m_button));
  column->addSpacing(12);
  layout()->addWidget(m_notice);
}

// Reads the text back from the card on display, and gives an empty text while there is no notice.
QString UpdateBanner::messageText() const {
  auto* card = m_notice != nullptr ? m_notice->findChild<ui::NoticeCard*>() : nullptr;
  return card != nullptr ? card->message() : QString();
}

}  // namespace qela::app
