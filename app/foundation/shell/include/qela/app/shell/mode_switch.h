#pragma once
// The confirmed switch between server and standalone mode. It keeps the session: switching to
// standalone and back returns to the same signed-in account.

#include <qcoro/qcorotask.h>

#include <QWidget>

#include "qela/app/shell/app_mode.h"

namespace qela::app {

struct AppContext;

QString modeSwitchTitle(AppMode target);
QString modeSwitchBody(AppMode target);

// Asks first; on yes, and only while `screen` is still shown, closes every pushed page and
// dialog, closes the opened copies, forgets the protection key and stores the new mode.
QCoro::Task<> switchAppMode(AppContext& context, QWidget* screen, AppMode target);

}  // namespace qela::app
