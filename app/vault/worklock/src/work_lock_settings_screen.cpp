/*
 * Draws the work-lock settings and sends the user's choices to the service. Fetching, saving and
 * locking all pass through runBusy, which lets one request run at a time, keeps the policy read
 * from the reply and redraws. Unlocking waits for the unlock screen and then fetches again. render
 * builds the body anew from m_policy, m_errorText and m_busy, so a change to one of them shows
 * only after the next render. The constructor draws without fetching; the first policy comes from
 * a call of reload.
 */
#include "qela/app/worklock/work_lock_settings_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/services/api_error.h"
#include "qela/app/shell/detach.h"
#include "qela/app/ui/card_button.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/tone.h"
#include "screen_parts.h"

namespace qela::app {
namespace {

// The position here is also the segment's index: render uses it both to mark the current value and
// to turn a click back into minutes.
constexpr int kMinuteChoices[] = {5, 10, 15};

using work_lock_parts::button;
using work_lock_parts::label;
using work_lock_parts::Look;

QString secondaryStyle() {
  return QStringLiteral("color: %1;").arg(ui::secondaryTextColor().name());
}

// A section's heading above its choice.
QLabel* heading(const QString& text, const QString& name) {
  return label(text, name, QStringLiteral("font-weight: bold; margin-top: 8px;"));
}

// A single choice whose segments are named for the tests; none is chosen when `current` is no
// segment's index.
ui::SegmentedChoice* choice(const QStringList& labels, const QStringList& names, int current,
                            bool enabled, std::function<void(int)> onChoose) {
  auto* segments = new ui::SegmentedChoice(labels, std::move(onChoose));
  segments->setCurrent(current);
  for (int i = 0; i < names.size(); ++i) {
    // names must run in the order of labels, with no more entries, as each name is given to the
    // segment of the same index.
    segments->segment(i)->setObjectName(names[i]);
    segments->segment(i)->setEnabled(enabled);
  }
  return segments;
}

// The service's message where it gave one; the user never sees a library's English text.
QString errorTextOf(const std::exception_ptr& error) {
  try {
    // The error must not be null; runBusy calls this inside its catch block, where there is a
    // current exception.
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return QString::fromStdString(e.message());
  } catch (...) {
    return QStringLiteral("연결을 확인하고 다시 시도해 주세요.");
  }
}

// Empties a layout and the rows nested in it. Widgets leave the screen at once (a button may be
// running its own click) and are deleted later.
void clearLayout(QLayout* layout) {
  // takeAt hands the item over to this loop, and deleting an item does not delete its widget, so
  // widgets are dealt with separately. A nested layout is its own item: it is emptied first and
  // then deleted below. A stretch is neither and is just deleted.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

}  // namespace

WorkLockSettingsScreen::WorkLockSettingsScreen(ApiClient& api, ShowWorkUnlock showUnlock,
                                               QWidget* parent)
    : AppBarPage(QStringLiteral("작업 잠금(QR)"), parent),
      m_api(api),
      m_showUnlock(std::move(showUnlock)) {
  auto* content = new QWidget;
  content->setMaximumWidth(560);
  m_layout = new QVBoxLayout(content);
  m_layout->setContentsMargins(16, 16, 16, 32);
  m_layout->setSpacing(10);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  // The stretches on both sides keep the content centred once the window is wider than its maximum
  // of 560.
  centre->addStretch();
  centre->addWidget(content, 1);
  centre->addStretch();
  setBody(body);
  // There is no policy yet, so this first drawing shows just the retry button.
  render();
}

void WorkLockSettingsScreen::reload() {
  // This lambda is itself a coroutine, so it captures nothing: captures live in the lambda object,
  // which may be gone after a wait, while the parameter is kept in the coroutine's own frame.
  detach(runBusy([](WorkLockSettingsScreen& self) -> ui::ScreenTask<Json> {
           RequestOptions options;
           options.query[QStringLiteral("device_id")] =
               self.m_api.currentDeviceId().value_or(QString());
           co_return co_await self.m_api.requestJson(QStringLiteral("GET"),
                                                     QStringLiteral("/v1/work-unlock"), options);
         }),
         "work lock settings fetch");
}

ui::ScreenTask<> WorkLockSettingsScreen::runBusy(Action action) {
  // A request made while another is running is dropped, not queued. The flag is set before the
  // first wait, so a quick second click already meets it.
  if (m_busy) co_return;
  m_busy = true;
  m_errorText.clear();
  render();
  try {
    const Json reply = co_await action(*this);
    // Whatever the action was, its reply is read as a complete policy. Members it lacks fall back
    // to their defaults instead of keeping their former values.
    m_policy = WorkLockPolicy::fromJson(reply);
  } catch (...) {
    // m_policy stays as it was, so after a failed change the last known settings are drawn under
    // the error.
    m_errorText = errorTextOf(std::current_exception());
  }
  // Reached after success and failure alike; the redraw must follow the reset, or the controls
  // would stay disabled.
  m_busy = false;
  render();
}

ui::ScreenTask<Json> WorkLockSettingsScreen::send(QString path, Json body) {
  const auto id = m_api.currentDeviceId();
  // A missing device id goes out as null here, whereas the query in reload sends an empty text.
  body["device_id"] = id ? Json(id->toStdString()) : Json(nullptr);
  RequestOptions options;
  options.body = std::move(body);
  co_return co_await m_api.requestJson(QStringLiteral("POST"), path, std::move(options));
}

void WorkLockSettingsScreen::save(int minutes, const QString& method) {
  // method may refer to the text inside m_policy, which runBusy replaces, so the lambda takes a
  // copy. It is no coroutine itself: send takes its arguments by value and needs nothing from the
  // lambda during the wait.
  detach(runBusy([minutes, method](WorkLockSettingsScreen& self) {
           return self.send(QStringLiteral("/v1/work-unlock/settings"),
                            Json{{"minutes", minutes}, {"method", method.toStdString()}});
         }),
         "work lock settings save");
}

void WorkLockSettingsScreen::chooseMinutes(int minutes) {
  // The service gets both settings in each save, so the one not being changed is taken from the
  // last policy. Without a policy there is nothing to fill it with, and the choice is ignored.
  if (m_policy) save(minutes, m_policy->method);
}

void WorkLockSettingsScreen::chooseMethod(const QString& method) {
  if (m_policy) save(m_policy->minutes, method);
}

void WorkLockSettingsScreen::lockNow() {
  detach(runBusy([](WorkLockSettingsScreen& self) {
           return self.send(QStringLiteral("/v1/work-unlock/lock"), Json::object());
         }),
         "work lock now");
}

void WorkLockSettingsScreen::unlockNow() { detach(openUnlock(), "work unlock from settings"); }

ui::ScreenTask<> WorkLockSettingsScreen::openUnlock() {
  (void)co_await m_showUnlock(this, m_api);
  // The screen's answer is not needed, since the service is asked for the state however the screen
  // was left.
  reload();
}

QString WorkLockSettingsScreen::stateLine() const {
  // Needs a policy; render calls this only after its early return for a missing one.
  if (m_policy->isClosed()) return QStringLiteral("지금 잠겨 있어요.");
  if (m_policy->enforced) {
    // Seconds are rounded up to whole minutes: 61 gives 120 / 60 = 2, 60 gives 119 / 60 = 1, and 0
    // stays 0.
    return QStringLiteral("지금 풀려 있어요 · ") +
           QString::number((m_policy->remainingSec + 59) / 60) + QStringLiteral("분 남음");
  }
  return QStringLiteral(
      "지금은 작업 잠금을 쓰지 않고 있어요. 시간과 방식은 미리 정해 둘 수 있어요.");
}

void WorkLockSettingsScreen::render() {
  clearLayout(m_layout);
  if (!m_errorText.isEmpty()) {
    auto* error = label(m_errorText, QStringLiteral("error"));
    error->setStyleSheet(QStringLiteral("color: #c62828;"));
    m_layout->addWidget(error);
  }
  // Until a fetch has succeeded there are no values to show, so the choices are left out and only
  // a new attempt is offered.
  if (!m_policy) {
    auto* retry = button(QStringLiteral("다시 확인"), QStringLiteral("retry"), Look::filled,
                         [this] { reload(); });
    retry->setEnabled(!m_busy);
    m_layout->addWidget(retry, 0, Qt::AlignLeft);
    m_layout->addStretch();
    return;
  }
  const WorkLockPolicy& p = *m_policy;
  m_layout->addWidget(label(stateLine(), QStringLiteral("state")));

  m_layout->addWidget(
      heading(QStringLiteral("풀린 뒤 잠길 때까지"), QStringLiteral("minutesLabel")));
  QStringList minuteLabels;
  QStringList minuteNames;
  // Stays -1 when the service reports a length that is not offered, such as 20, and then no
  // segment is marked.
  int chosenMinutes = -1;
  for (int i = 0; i < static_cast<int>(std::size(kMinuteChoices)); ++i) {
    minuteLabels << QString::number(kMinuteChoices[i]) + QStringLiteral("분");
    minuteNames << QStringLiteral("minutes%1").arg(kMinuteChoices[i]);
    if (p.minutes == kMinuteChoices[i]) chosenMinutes = i;
  }
  m_layout->addWidget(choice(minuteLabels, minuteNames, chosenMinutes, !m_busy,
                             [this](int i) { chooseMinutes(kMinuteChoices[i]); }));

  if (p.desktop) {
    m_layout->addWidget(heading(QStringLiteral("푸는 방법"), QStringLiteral("methodLabel")));
    // The order must match the labels and names below, because a click returns only the index. A
    // method not listed gives -1 from indexOf, so neither segment is marked.
    const QStringList methods = {QStringLiteral("EMAIL"), QStringLiteral("PHONE")};
    ui::SegmentedChoice* method =
        choice({QStringLiteral("메일 QR"), QStringLiteral("휴대폰 승인")},
               {QStringLiteral("methodEmail"), QStringLiteral("methodPhone")},
               static_cast<int>(methods.indexOf(p.method)), !m_busy,
               [this, methods](int i) { chooseMethod(methods[i]); });
    // choice enables all segments alike, so the phone segment is narrowed afterwards; it needs a
    // registered phone as well as an idle screen.
    method->segment(1)->setEnabled(!m_busy && p.phoneAvailable);
    m_layout->addWidget(method);
    if (!p.phoneAvailable) {
      m_layout->addWidget(label(QStringLiteral("계정에 등록된 휴대폰이 있어야 해요"),
                                QStringLiteral("phoneNote"), secondaryStyle()));
    }
  }
  m_layout->addWidget(label(
      QStringLiteral("풀린 동안 파일 보호·열기·공유를 할 때마다 다시 그 시간만큼 늘어나서, 작업 "
                     "중에는 잠기지 않아요. 편집 저장은 잠금과 상관없어요."),
      QStringLiteral("note"), secondaryStyle()));
  // Locking and unlocking are offered only while the lock is enforced; the settings above can be
  // changed either way.
  if (p.enforced) {
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 8, 0, 0);
    actions->setSpacing(8);
    auto* lock = button(QStringLiteral("지금 잠그기"), QStringLiteral("lockNow"), Look::outlined,
                        [this] { lockNow(); });
    auto* unlock = button(QStringLiteral("지금 풀기"), QStringLiteral("unlockNow"), Look::filled,
                          [this] { unlockNow(); });
    lock->setEnabled(!m_busy);
    unlock->setEnabled(!m_busy);
    unlock->setDefault(true);
    actions->addStretch(1);
    actions->addWidget(lock);
    actions->addWidget(unlock);
    m_layout->addLayout(actions);
  }
  m_layout->addStretch();
}

}  // namespace qela::app
