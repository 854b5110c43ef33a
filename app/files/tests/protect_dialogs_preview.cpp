// Shows a dialog of protecting over a window of the program's size and writes it as a PNG, so
// its Korean texts and layout can be looked at on a real X server; with a number of seconds it
// then stays open for a capture from outside.
// "many" confirms a dozen files, whose names scroll in their box.
//   qela_protect_dialogs_preview OUT.png confirm|folder|result|single|many [SECONDS]

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "qela/app/files/protect_dialogs.h"
#include "qela/app/ui/cancelling_file_picker.h"
#include "qela/app/ui/form_controls.h"
#include "qela/app/ui/navigator.h"

namespace {

using namespace qela;

app::ProtectResult result(const char* name, bool made, app::OriginalState state,
                          const char* message = nullptr) {
  const QString source = QStringLiteral("/home/사용자/문서/") + QString::fromUtf8(name);
  app::ProtectResult r{QString::fromUtf8(name), source, std::nullopt, state, std::nullopt};
  if (made) r.protectedPath = source + QStringLiteral(".qela");
  if (message != nullptr) r.message = QString::fromUtf8(message);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QByteArray which = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  if (argc < 3 ||
      (which != "confirm" && which != "folder" && which != "result" && which != "single" &&
       which != "many")) {
    std::fprintf(stderr, "usage: %s OUTPUT.png confirm|folder|result|single|many [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  app::CancellingFilePicker files;
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("QELA"));
  window.setStyleSheet(QStringLiteral("QMainWindow { background: #F7F6F2; }") +
                       app::ui::appStyleSheet());
  auto* navigator = new app::ui::Navigator;
  navigator->setFirstRoute(new QWidget);
  window.setCentralWidget(navigator);
  window.resize(1280, 720);
  window.move(10, 10);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  // Never a real file manager: the location line of a failed reveal is what is shown.
  app::RevealRoutes noFileManager{[](QString) -> QCoro::Task<bool> { co_return false; },
                                  [](QString) -> QCoro::Task<bool> { co_return false; }};
  QStringList names{QStringLiteral("2025 사업계획서.docx"), QStringLiteral("견적서_최종.xlsx"),
                    QStringLiteral("회의록 (3월).pdf")};
  if (which == "many") {
    for (int month = 1; month <= 9; ++month) {
      names << QStringLiteral("주간 보고서 (%1월).docx").arg(month);
    }
  }
  if (which == "confirm" || which == "folder" || which == "many") {
    (void)app::showProtectConfirmDialog(*navigator, files, names, which == "folder",
                                        QStringLiteral("/home/사용자/문서"));
    QTest::qWait(100);
    if (auto* d = dynamic_cast<app::ProtectConfirmDialog*>(navigator->topDialog())) {
      d->toggleOriginalOptions();
      d->setDeleteSource(which == "confirm");
    }
  } else if (which == "result") {
    std::vector<app::ProtectResult> results{
        result("2025 사업계획서.docx", true, app::OriginalState::deleted),
        result("견적서_최종.xlsx", true, app::OriginalState::deleteFailed,
               "원본이 변경됐거나 사용 중이라 삭제하지 않았습니다. 원본을 확인하고 문서 프로그램을 "
               "닫아 주세요."),
        result("회의록 (3월).pdf", false, app::OriginalState::kept,
               "파일을 읽거나 저장하지 못했습니다. 저장 공간과 파일 접근 권한을 확인해 주세요.")};
    (void)app::showProtectResultDialog(*navigator, std::move(results), noFileManager);
    QTest::qWait(100);
    if (auto* d = dynamic_cast<app::ProtectResultDialog*>(navigator->topDialog())) {
      d->reveal(QStringLiteral("/home/사용자/문서/회의록 (3월).pdf"));
    }
  } else {
    std::vector<app::ProtectResult> results{result("회의록 (3월).pdf", false,
                                                   app::OriginalState::kept,
                                                   "저장 위치 선택을 취소해 보호하지 않았습니다.")};
    (void)app::showProtectResultDialog(*navigator, std::move(results), noFileManager);
  }
  QTest::qWait(500);
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) return 1;
  if (argc > 3) QTest::qWait(std::atoi(argv[3]) * 1000);
  return 0;
}
