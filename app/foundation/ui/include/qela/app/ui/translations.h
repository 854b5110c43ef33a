#pragma once
// The texts Qt itself draws (the file and folder choosers, the buttons of its standard dialogs,
// the context menus of text fields) in Korean, like every text of the app's own.

#include <QLocale>

class QCoreApplication;

namespace qela::app::ui {

// The app's own locale, Korean in South Korea, whatever the process was started with.
QLocale appLocale();

// Makes the app's locale the default one and loads Qt's own Korean translations from Qt's
// translations folder into the application, once for the process. False when they are not
// installed: Qt's texts then stay in English.
bool installStandardDialogTranslations(QCoreApplication& app);

}  // namespace qela::app::ui
