// Not a test: the secure viewer in a real window, to be tried under Xvfb.
//
//   qela_viewer_preview pdf|image|migration
//
// shows a one-page PDF or a PNG made in memory in the viewer page, as a received file opens,
// or the dialog that asks before a version-1 file is migrated.

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <cstring>

#include "qela/app/files/legacy_migration_dialog.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/viewer/secure_viewer_page.h"
#include "viewer_test_documents.h"

int main(int argc, char** argv) {
  using namespace qela::app;
  QApplication app(argc, argv);
  const char* mode = argc < 2 ? "pdf" : argv[1];
  const bool pdf = std::strcmp(mode, "image") != 0;
  ui::Navigator nav;
  nav.setWindowTitle(QStringLiteral("QELA"));
  nav.resize(1280, 720);
  nav.move(10, 10);
  auto* below = new QLabel(QStringLiteral("받은 파일"));
  below->setAlignment(Qt::AlignCenter);
  nav.setFirstRoute(below);
  if (std::strcmp(mode, "migration") == 0) {
    nav.show();
    QCoro::Task<bool> asking = askLegacyMigration(nav);
    return app.exec();
  }
  std::vector<std::uint8_t> bytes;
  if (pdf) {
    bytes = viewer_testing::onePagePdf("Quarterly report - draft");
  } else {
    // A wide grey gradient, so zoom and pan have something to show.
    std::string row;
    for (int i = 0; i < 480; ++i) row.push_back(static_cast<char>(40 + i * 200 / 480));
    bytes = viewer_testing::greyPng(row, 320);
  }
  const char* name = pdf ? "2025 분기 보고서 초안 — 재무팀 검토용 최종본 바로 전 단계의 아주 긴 "
                           "이름을 가진 문서 파일.pdf"
                         : "현장 사진.png";
  auto document = viewerDocumentFor(name, qela::SecretBytes(bytes),
                                    viewerIdentityOf(QStringLiteral("kim.minji@example.com"), {}),
                                    QDateTime::currentDateTime());
  if (!document) return 1;
  nav.push(new SecureViewerPage(std::move(*document)));
  nav.show();
  return app.exec();
}
