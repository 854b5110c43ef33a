// Not a test: the dialog an opening that failed before its approval shows, in a real window,
// to be tried under Xvfb.
//
//   qela_open_preview [other-file]
//
// shows it with the generic text, or with the text of a container of another file.

#include <QApplication>
#include <QLabel>
#include <cstring>

#include "qela/app/open/open_protected_file.h"
#include "qela/app/open/unreadable_file_dialog.h"
#include "qela/app/ui/navigator.h"

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  const bool otherFile = argc >= 2 && std::strcmp(argv[1], "other-file") == 0;
  ui::Navigator nav;
  nav.setWindowTitle(QStringLiteral("QELA"));
  nav.resize(1280, 720);
  nav.move(10, 10);
  auto* below = new QLabel(QStringLiteral("보호된 파일"));
  below->setAlignment(Qt::AlignCenter);
  nav.setFirstRoute(below);
  nav.show();
  const std::string_view text = otherFile ? kOtherFilePicked : kUnreadableFile;
  QCoro::Task<bool> asking = askAfterUnreadableFile(
      nav, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return app.exec();
}
