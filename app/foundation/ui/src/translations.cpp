#include "qela/app/ui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "qela.app.ui.translations", QtWarningMsg)

namespace qela::app::ui {

QLocale appLocale() { return QLocale(QLocale::Korean, QLocale::SouthKorea); }

bool installStandardDialogTranslations(QCoreApplication& app) {
  static const QString kName = QStringLiteral("qelaStandardDialogTranslations");
  if (app.findChild<QTranslator*>(kName, Qt::FindDirectChildrenOnly) != nullptr) return true;
  // Korean whatever the system's language (LANG may well be C): the app speaks nothing else,
  // and what Qt writes by the default locale (the choosers' file types) follows it too.
  QLocale::setDefault(appLocale());
  auto* translator = new QTranslator(&app);
  translator->setObjectName(kName);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(appLocale(), QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
      !QCoreApplication::installTranslator(translator)) {
    qCWarning(lcTranslations) << "Qt's Korean translations were not found in" << folder;
    delete translator;
    return false;
  }
  return true;
}

}  // namespace qela::app::ui
