// Shows one of the vault's screens in a window of the program's size, to be looked at on a real
// X server (Xvfb) and captured from outside:
//   qela_vault_preview editor|generator|view|backup [WIDTH]
// It stays up until it is closed.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QVBoxLayout>
#include <cstdio>

#include "qela/app/backup/vault_transfer.h"
#include "qela/app/itemview/password_generator_dialog.h"
#include "qela/app/itemview/vault_item_editor.h"
#include "qela/app/itemview/vault_item_view.h"
#include "qela/app/ui/links.h"
#include "qela/app/ui/navigator.h"

namespace {

class NoLauncher final : public qela::app::ui::UrlLauncher {
 public:
  bool openUrl(const QUrl&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
  if (mode != "editor" && mode != "generator" && mode != "view" && mode != "backup") {
    std::fprintf(stderr, "usage: %s editor|generator|view|backup [WIDTH]\n", argv[0]);
    return 2;
  }
  const int width = argc > 2 ? QByteArray(argv[2]).toInt() : 1280;
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }"));
  auto* navigator = new ui::Navigator;
  auto* page = new QLabel(QStringLiteral("비밀번호 보관함"));
  page->setAlignment(Qt::AlignCenter);
  navigator->setFirstRoute(page);
  window.setCentralWidget(navigator);
  window.resize(width, 720);
  window.move(10, 10);
  window.show();

  NoLauncher launcher;
  if (mode == "editor" || mode == "generator") {
    auto* editor = new VaultItemEditor(std::nullopt, nullptr);
    navigator->push(editor);
    editor->installBackGuard();
    editor->siteField()->setText(QStringLiteral("www.shop.example/login"));
    Q_EMIT editor->siteField()->textEdited(editor->siteField()->text());
    auto* user = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("username")));
    user->setText(QStringLiteral("kim@example.com"));
    Q_EMIT user->textEdited(user->text());
    auto* pw = qobject_cast<QLineEdit*>(editor->fieldEditor(QStringLiteral("password")));
    pw->setText(QStringLiteral("Shop-2026-pass"));
    Q_EMIT pw->textEdited(pw->text());
    if (mode == "generator") [[maybe_unused]]
      auto shown = navigator->showDialog(new PasswordGeneratorDialog);
  } else if (mode == "view") {
    const VaultFields fields{{QStringLiteral("username"), QStringLiteral("kim@example.com")},
                             {QStringLiteral("password"), QStringLiteral("Shop-2026-pass")},
                             {QStringLiteral("memo"), QStringLiteral("두 번째 계정은 메모에")}};
    auto* view = new VaultItemView({VaultItemType::login, QStringLiteral("쇼핑몰"),
                                    QStringLiteral("https://www.shop.example/login")},
                                   fields, launcher);
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 16, 16, 32);
    column->addWidget(view);
    navigator->push(holder);
  } else {
    auto* dialog = new BackupPasswordDialog(BackupPasswordMode::set);
    [[maybe_unused]] auto shown = navigator->showDialog(dialog, false);
    dialog->passwordField()->setText(QStringLiteral("backup-pass"));
    dialog->confirmationField()->setText(QStringLiteral("backup-pa"));
  }
  return app.exec();
}
