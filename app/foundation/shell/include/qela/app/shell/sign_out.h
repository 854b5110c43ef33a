#pragma once
// The user's own sign-out, offered by the main shell and by the settings page, each with its
// own confirmation texts.

#include <qcoro/qcorotask.h>

#include <QString>

class QWidget;

namespace qela::app {

struct AppContext;

struct SignOutTexts {
  QString title;
  QString text;
  QString confirmLabel;
};

// Asks with `texts` over the navigator that holds `screen`; on yes closes every opened copy and
// then ends the session, whether or not the screen is still shown by then. Copies that could
// not be closed do not keep the user signed in: they stay on disk for recovery, the failure is
// shown as a snack bar, and the sign-out goes on. Yields whether the user confirmed.
QCoro::Task<bool> confirmAndSignOut(AppContext& context, QWidget* screen, SignOutTexts texts);

}  // namespace qela::app
