// Not a test: the device-code dialog over an empty page in a real window, for a look under
// Xvfb. Usage: qela_device_code_preview [phone name] [code]
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QLabel>

#include "qela/app/evidence/device_code_dialog.h"
#include "qela/app/ui/navigator.h"

namespace {

QCoro::Task<> showOnce(qela::app::ui::Navigator& nav, QString name, QString code) {
  const bool same = co_await qela::app::DeviceCodeDialog::show(nav, name, code);
  QApplication::exit(same ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  const QString name = args.size() > 1 ? args.at(1) : QStringLiteral("Galaxy S24");
  const QString code = args.size() > 2 ? args.at(2) : QStringLiteral("5647-5AA7-5463-474C");
  qela::app::ui::Navigator nav;
  nav.setWindowTitle(QStringLiteral("QELA"));
  nav.setFirstRoute(new QLabel(QStringLiteral("파일 열기 승인")));
  nav.resize(1280, 720);
  nav.show();
  auto task = showOnce(nav, name, code);
  return QApplication::exec();
}
