#pragma once
// The two app-lock rows of the settings page's "잠금 설정" section: the lock method, whose
// change first confirms the current lock and then runs the lock setup, and the automatic lock
// with its choice of grace period. Also the system authentication over `qela/app_lock`, asked
// only for a stored `device` method; nothing answers that channel here, so it is unavailable
// and no prompt appears.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>
#include <optional>

#include "qela/app/ui/screen_task.h"

namespace qela::app {

struct AppContext;
class AppLock;
class HostChannel;

namespace ui {
class StatusRow;
}

enum class SystemAuthResult { ok, cancelled, unavailable, failed };

inline constexpr const char* kAppLockChannel = "qela/app_lock";

// "잠금 방식": "확인 중" until the first read, then the method's label or "설정 필요"; read
// again after every change of the lock.
ui::StatusRow* makeLockMethodRow(AppContext& context, AppLock& lock);
// "자동 잠금": the grace period and the idle minutes it implies.
ui::StatusRow* makeAutoLockRow(AppContext& context, AppLock& lock);

// Work of the tile the user tapped: it ends where it waits once the tile is gone.
ui::ScreenTask<> changeLockMethod(QWidget& tile, AppContext& context, AppLock& lock);
QCoro::Task<> changeAutoLock(AppLock& lock, ui::StatusRow* tile);
// True when the current lock was confirmed or there is none.
ui::ScreenTask<bool> confirmCurrentLock(QWidget& screen, AppContext& context, AppLock& lock);
// A host error counts as failed, a channel without a handler as unavailable; an answer that is
// not a text is passed on as a failure (std::runtime_error).
QCoro::Task<SystemAuthResult> systemAuthenticate(HostChannel& host,
                                                 std::optional<QString> title = std::nullopt,
                                                 std::optional<QString> subtitle = std::nullopt);

QString autoLockSubtitle(int graceSeconds);

}  // namespace qela::app
