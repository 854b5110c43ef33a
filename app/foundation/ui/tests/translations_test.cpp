/*
 * Checks that Qt's own file chooser shows Korean labels after installation, and that installing
 * twice leaves one translator, counted among the application's children. The dialog is built after
 * the call so that its labels are already translated.
 */
#include "qela/app/ui/translations.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>

namespace qela::app::ui {
namespace {

TEST(StandardDialogTranslations, QtsOwnChooserSpeaksKoreanOnceInstalled) {
  ASSERT_TRUE(installStandardDialogTranslations(*QCoreApplication::instance()));
  // A second call installs nothing more.
  ASSERT_TRUE(installStandardDialogTranslations(*QCoreApplication::instance()));
  EXPECT_EQ(QCoreApplication::instance()->findChildren<QTranslator*>().size(), 1);

  QFileDialog dialog(nullptr, QStringLiteral("보호할 파일 선택"));
  // A native dialog would have no Qt child widgets to search for labels.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("취소"));
  QStringList labels;
  for (auto* label : dialog.findChildren<QLabel*>()) labels.append(label->text());
  // On failure prints every label that was found.
  EXPECT_TRUE(labels.contains(QStringLiteral("다음에서 찾기:"))) << labels.join(u'|').toStdString();
}

}  // namespace
}  // namespace qela::app::ui
