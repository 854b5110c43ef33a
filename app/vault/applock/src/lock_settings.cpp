/*
 * Builds the two lock rows of the settings screen and runs what a tap on them starts. A tap on the
 * method row confirms the current lock first, then opens a setup page whose save goes to AppLock,
 * and only a finished save closes that page with true. A tap on the automatic lock row opens a
 * dialog whose chosen seconds are stored at once. Pages and dialogs report back through the
 * Navigator as a QVariant, where an invalid one means no choice was made. AppLock holds the shared
 * state, and the method row rereads it on revisionChanged.
 */
#include "qela/app/applock/lock_settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "qela/app/applock/app_lock.h"
#include "qela/app/applock/lock_secret_field.h"
#include "qela/app/applock/lock_setup_page.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/shell/app_context.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/app_bar_page.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/navigator.h"

namespace qela::app {
namespace {

constexpr std::chrono::milliseconds kNoticeTime{4000};

// Does nothing when the screen is no longer inside a Navigator.
void showNotice(QWidget* screen, const QString& text) {
  if (auto* nav = ui::Navigator::of(screen)) nav->showSnackBar(text, kNoticeTime);
}

// A page body of at most `width` units, centred.
QWidget* centred(QWidget* child, int width) {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->addStretch(1);
  child->setMaximumWidth(width);
  auto* column = new QVBoxLayout;
  column->addSpacing(24);
  column->addWidget(child);
  column->addStretch(1);
  row->addLayout(column, 1);
  row->addStretch(1);
  return box;
}

// Only StorageError is absorbed here; a missing configuration and a failed read both show as "설정
// 필요".
void refreshMethodRow(AppLock& lock, ui::StatusRow* row) {
  std::optional<AppLockConfig> config;
  try {
    config = lock.readAppLockConfig();
  } catch (const StorageError&) {
    // A failed read counts as no configuration.
  }
  row->setSubtitle(config ? lockMethodTexts(config->method).label : QStringLiteral("설정 필요"));
}

// The save of the "잠금 방식 바꾸기" page; a free coroutine, so nothing it needs lives in a
// closure that the page may drop while it waits.
ui::ScreenTask<> saveAndClose(QWidget& page, AppLock& lock, AppLockMethod method, QString secret) {
  QCoro::Task<> saving = lock.saveAppLock(method, std::move(secret));
  // When the save throws, the pop below is skipped: the page stays open and the exception travels
  // to whoever awaits this task. The true passed to pop is what changeLockMethod waits for.
  co_await std::move(saving);
  if (auto* nav = ui::Navigator::of(&page)) nav->pop(&page, true);
}

// Not the confirmation page's screen work: the tenth wrong entry signs out even when the page
// went while the entry was checked, so it keeps its own check of the page.
QCoro::Task<std::optional<QString>> confirmEntry(AppLock& lock, QPointer<QWidget> page,
                                                 AppLockConfig config, QString text) {
  QCoro::Task<LockAttemptResult> checking = lock.checkAppLockAttempt(config, std::move(text));
  const LockAttemptResult result = co_await std::move(checking);
  // The page may have been closed during the check, so it is looked at only now. Without a page
  // the result still counts, but nothing is popped.
  ui::Navigator* nav = page ? ui::Navigator::of(page) : nullptr;
  if (result.ok) {
    if (nav != nullptr) nav->pop(page, true);
  } else if (result.mustSignOut) {
    if (nav != nullptr) nav->pop(page, false);
    // The sign-out is detached, so it goes on by itself after this coroutine has returned and the
    // page has been popped.
    detach(lock.signOutAfterLockFailures(), "the sign-out after ten wrong entries");
  }
  // The text goes back to LockSecretField::submit, which shows it and clears the entry.
  co_return result.message;
}

}  // namespace

// Joins both limits in one sentence: the grace after leaving the window, and the idle time derived
// from it. A grace of 600 seconds reads as 10 idle minutes, one of 60 as 5.
QString autoLockSubtitle(int graceSeconds) {
  return QStringLiteral("다른 창으로 옮기거나 최소화한 뒤") + QLatin1Char(' ') +
         graceLabel(graceSeconds) + QStringLiteral(" · 입력 없이 ") +
         QString::number(idleLockMinutes(graceSeconds)) + QStringLiteral("분") +
         QStringLiteral(" 지나도 잠김");
}

ui::StatusRow* makeLockMethodRow(AppContext& context, AppLock& lock) {
  // The row is its own action's context, and the action is given before the row exists.
  auto self = std::make_shared<QPointer<ui::StatusRow>>();
  auto* row = new ui::StatusRow({.title = QStringLiteral("잠금 방식"),
                                 .subtitle = QStringLiteral("확인 중"),
                                 .leadingIcon = ui::Icon::lock,
                                 .onTap =
                                     [&context, &lock, self] {
                                       if (*self) {
                                         detach(changeLockMethod(**self, context, lock),
                                                "changing the lock method");
                                       }
                                     },
                                 .chevron = true});
  *self = row;
  // With row as the context object, Qt drops the connection when the row is destroyed, which keeps
  // the captured pointer valid.
  QObject::connect(&lock, &AppLock::revisionChanged, row,
                   [&lock, row] { refreshMethodRow(lock, row); });
  // The first read waits for the event loop, so the row is returned at once with "확인 중". The timer
  // is also bound to the row and does not fire after its deletion.
  QTimer::singleShot(0, row, [&lock, row] { refreshMethodRow(lock, row); });
  return row;
}

// The subtitle is worked out once, here. This row does not listen to revisionChanged;
// changeAutoLock sets the new text itself.
ui::StatusRow* makeAutoLockRow(AppContext& context, AppLock& lock) {
  Q_UNUSED(context);
  const int grace = static_cast<int>(lock.appLockGraceDuration().count());
  auto self = std::make_shared<QPointer<ui::StatusRow>>();
  auto* row =
      new ui::StatusRow({.title = QStringLiteral("자동 잠금"),
                         .subtitle = autoLockSubtitle(grace),
                         .leadingIcon = ui::Icon::history,
                         .onTap =
                             [&lock, self] {
                               if (*self)
                                 detach(changeAutoLock(lock, *self), "changing the automatic lock");
                             },
                         .chevron = true});
  *self = row;
  return row;
}

// Yields true when the user may go on to change the lock. The device method asks through the host,
// the others open a page with a LockSecretField. Every path without a positive answer gives false,
// including a failed read and a missing Navigator.
ui::ScreenTask<bool> confirmCurrentLock(QWidget& screen, AppContext& context, AppLock& lock) {
  std::optional<AppLockConfig> config;
  try {
    config = lock.readAppLockConfig();
  } catch (const StorageError&) {
    co_return false;
  }
  // With no lock configured there is nothing to confirm, so a first setup passes straight through.
  if (!config) co_return true;
  if (config->method == AppLockMethod::device) {
    HostChannel& host = context.host;
    // Made outside the co_await: GCC 12 destroys closures inside a co_await expression twice.
    QCoro::Task<SystemAuthResult> asking = withAppLockSuppressed(
        context.appLockSuppression, [&host] { return systemAuthenticate(host); });
    const SystemAuthResult result = co_await std::move(asking);
    switch (result) {
      case SystemAuthResult::ok:
      // A host that cannot ask passes like a success. A false here would end changeLockMethod, and
      // the device method could not be replaced on such a host.
      case SystemAuthResult::unavailable:
        co_return true;
      case SystemAuthResult::cancelled:
        showNotice(&screen, QStringLiteral("본인 확인이 취소되었습니다."));
        co_return false;
      case SystemAuthResult::failed:
        showNotice(&screen, QStringLiteral("본인 확인에 실패했습니다. 다시 시도해 주세요."));
        co_return false;
    }
    // Reached only by a value outside the enum, which counts as not confirmed.
    co_return false;
  }
  ui::Navigator* nav = ui::Navigator::of(&screen);
  if (nav == nullptr) co_return false;
  const AppLockMethodTexts texts = lockMethodTexts(config->method);
  auto* page = new ui::AppBarPage(QStringLiteral("본인 확인"));
  // The guard is taken before the field is built because the callback captures it. It becomes null
  // once the page is deleted, which confirmEntry checks after its wait.
  const QPointer<QWidget> pageGuard(page);
  auto* field = new LockSecretField(
      config->method,
      [&lock, pageGuard, stored = *config](QString text) {
        return confirmEntry(lock, pageGuard, stored, std::move(text));
      },
      QStringLiteral("확인"), QStringLiteral("confirm-current"));
  auto* view = new ui::StatusView(
      {.title = QStringLiteral("지금 쓰는 ") + texts.label + QStringLiteral(" 입력"),
       .message = QStringLiteral("잠금 방식을 바꾸려면 먼저 본인을 확인해 주세요."),
       .children = {field}});
  view->setMaximumWidth(420);
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->addStretch(1);
  row->addWidget(view, 1);
  row->addStretch(1);
  page->setBody(body);
  const QVariant confirmed = co_await nav->pushForResult(page);
  // confirmEntry pops with true after a correct entry and with false before a sign-out. An invalid
  // result counts as not confirmed.
  co_return confirmed.isValid() && confirmed.toBool();
}

// Three steps in a fixed order: confirm the current lock, let the user set a new one, then
// announce it. Stopping at any step ends quietly here. The row's subtitle is not set here but
// through revisionChanged.
ui::ScreenTask<> changeLockMethod(QWidget& tile, AppContext& context, AppLock& lock) {
  ui::ScreenTask<bool> confirming = confirmCurrentLock(tile, context, lock);
  const bool confirmed = co_await std::move(confirming);
  if (!confirmed) co_return;
  // Looked up only after the confirmation, since the tile may have left its Navigator during the
  // wait.
  ui::Navigator* nav = ui::Navigator::of(&tile);
  if (nav == nullptr) co_return;
  auto* page = new ui::AppBarPage(QStringLiteral("잠금 방식 바꾸기"));
  // The setup inside the page calls its save only while the page holds it.
  auto* setup = new LockSetupPage([&lock, page](AppLockMethod method, QString secret) {
    return LockSetupPage::saveOf(saveAndClose(*page, lock, method, std::move(secret)));
  });
  page->setBody(centred(setup, 380));
  const QVariant changed = co_await nav->pushForResult(page);
  // True comes from saveAndClose after the save has finished, so the notice never appears for a
  // setup that was left or failed to save.
  if (!(changed.isValid() && changed.toBool())) co_return;
  showNotice(&tile, QStringLiteral("잠금 방식을 바꿨습니다."));
}

// Keeps its own check of the row: the grace chosen in the dialog is stored even when the row
// went while the dialog was open.
QCoro::Task<> changeAutoLock(AppLock& lock, ui::StatusRow* tile) {
  // The raw tile pointer is used only before the dialog opens; after the wait, only this guard may
  // be used.
  const QPointer<ui::StatusRow> alive(tile);
  ui::Navigator* nav = ui::Navigator::of(tile);
  if (nav == nullptr) co_return;
  const int current = static_cast<int>(lock.appLockGraceDuration().count());
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("autoLockDialog"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(
      QStringLiteral("#autoLockDialog { background: #FFFFFF; border-radius: 16px; }"));
  card->setFixedWidth(400);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("다른 창으로 옮기거나 최소화한 뒤 잠금"), card);
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold;"));
  column->addWidget(title);
  // The idle time shown belongs to the grace in force when the dialog opened, not to the choice
  // about to be made.
  auto* line = new QLabel(QStringLiteral("현재 설정에서는 QELA 창에서 입력 없이 ") +
                              QString::number(idleLockMinutes(current)) + QStringLiteral("분") +
                              QStringLiteral(" 지나도 잠깁니다."),
                          card);
  line->setWordWrap(true);
  line->setStyleSheet(QStringLiteral("color: #5E6069;"));
  column->addWidget(line);
  QList<QWidget*> rows;
  for (const GraceChoice& choice : kGraceChoices) {
    QLabel* check = nullptr;
    // A stored grace that is not among the choices leaves every row unmarked.
    if (choice.seconds == current) {
      check = new QLabel(ui::iconGlyph(ui::Icon::check));
      check->setStyleSheet(QStringLiteral("color: #6B4D00; font-weight: bold;"));
    }
    const int seconds = choice.seconds;
    auto* row = new ui::StatusRow({.title = QString::fromUtf8(choice.label),
                                   .trailing = check,
                                   .onTap =
                                       [card, seconds] {
                                         if (auto* n = ui::Navigator::of(card)) {
                                           // Closing with the seconds as the result resumes the
                                           // wait in changeAutoLock, which stores them.
                                           n->closeDialog(card, seconds);
                                         }
                                       },
                                   .dense = true});
    row->setObjectName(QStringLiteral("graceChoice-%1").arg(seconds));
    rows.append(row);
  }
  column->addWidget(new ui::GroupedCard(rows, card));
  const QVariant chosen = co_await nav->showDialog(card);
  // Tested with isValid rather than by value: toInt turns an invalid result into 0, so a dismissed
  // dialog would otherwise store a grace of zero seconds.
  if (!chosen.isValid()) co_return;
  const int seconds = chosen.toInt();
  // Stored before the row is checked, so the choice takes effect whether or not there is still a
  // row to update.
  lock.setAppLockGrace(seconds);
  if (alive) alive->setSubtitle(autoLockSubtitle(seconds));
}

// Asks the host over the app lock channel and reduces its reply to a SystemAuthResult. Title and
// subtitle are sent only when given, so without them the host receives an empty map.
QCoro::Task<SystemAuthResult> systemAuthenticate(HostChannel& host, std::optional<QString> title,
                                                 std::optional<QString> subtitle) {
  channels::ChannelMap arguments;
  if (title) arguments.emplace("title", title->toStdString());
  if (subtitle) arguments.emplace("subtitle", subtitle->toStdString());
  QCoro::Task<channels::MethodResult> asking =
      host.invoke(kAppLockChannel, "authenticate", channels::ChannelValue(std::move(arguments)));
  const channels::MethodResult result = co_await std::move(asking);
  switch (result.kind()) {
    case channels::MethodResult::Kind::notImplemented:
      // A host without this call is treated as having no way to ask, which confirmCurrentLock lets
      // pass; an error reply counts as a failed check.
      co_return SystemAuthResult::unavailable;
    case channels::MethodResult::Kind::error:
      co_return SystemAuthResult::failed;
    case channels::MethodResult::Kind::success:
      break;
  }
  const std::string* text = result.value().asString();
  // A success reply that carries no text breaks the channel's contract and throws.
  // confirmCurrentLock does not catch this, so it ends changeLockMethod as well.
  if (text == nullptr) throw std::runtime_error("the app lock channel answered without a text");
  if (*text == "ok") co_return SystemAuthResult::ok;
  if (*text == "unavailable") co_return SystemAuthResult::unavailable;
  if (*text == "cancelled") co_return SystemAuthResult::cancelled;
  // Any other word from the host counts as failed, so an unknown reply never confirms the user.
  co_return SystemAuthResult::failed;
}

}  // namespace qela::app
