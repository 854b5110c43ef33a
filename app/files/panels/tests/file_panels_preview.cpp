// Not a test: shows the sections of the protected-files tab (kept folders, left copies, open
// files), a received-files panel and a few list rows in a window titled "QELA" for a look under
// Xvfb.
//   file_panels_preview <width> <height>

#include <QApplication>
#include <QDateTime>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "qela/app/file_list/file_list_rows.h"
#include "qela/app/panels/file_row.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/panels/protected_file_panels.h"
#include "qela/app/ui/components.h"
#include "qela/testing/preview_window.h"

namespace {

using namespace qela::app;
using namespace qela::app::ui;

// Milliseconds since the epoch, as lastSavedMs expects: 3 minutes give 3 * 60000 = 180000 ms
// before now. The count is widened to 64 bits before the multiplication. Expects a count that is
// not negative, since the cast is to an unsigned type.
std::uint64_t minutesAgo(int minutes) {
  return static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()) -
         static_cast<std::uint64_t>(minutes) * 60000;
}

// Four entries that bring out different looks: one with a save time and revision, one with its
// save running, one whose message replaces the failure line, and a read-only one being closed.
std::vector<OpenedFileEntry> ownFiles() {
  std::vector<OpenedFileEntry> files(4);
  files[0].displayName = QStringLiteral("2026 사업계획서.docx");
  files[0].revision = 4;
  files[0].lastSavedMs = minutesAgo(3);
  files[1].displayName = QStringLiteral("회의록 2026-10-28.hwp");
  files[1].status = OpenedFileStatus::saving;
  files[1].saveInFlight = true;
  files[2].displayName = QStringLiteral("분기 보고서 Q3.xlsx");
  files[2].status = OpenedFileStatus::saveFailed;
  files[2].message =
      QStringLiteral("보호파일이 다른 곳에서 바뀌어 저장하지 못했습니다. 수정본은 남아 있습니다.");
  files[3].displayName = QStringLiteral("계약서_최종본.pdf");
  files[3].readOnly = true;
  files[3].closing = true;
  return files;
}

std::vector<OpenedFileEntry> receivedFiles() {
  std::vector<OpenedFileEntry> files(1);
  files[0].displayName = QStringLiteral("받은 견적서.pdf");
  files[0].shared = true;
  files[0].readOnly = true;
  return files;
}

std::vector<RecoverableCopy> leftCopies() {
  std::vector<RecoverableCopy> records(2);
  records[0].name = "연구 보고서 초안.docx";
  records[1].name = "제주 워크숍 일정.txt";
  return records;
}

// The row is given full buttons and a compact one, and picks between them by its width.
QWidget* sampleRow(const char* name, const QString& subtitle) {
  auto* open = new QPushButton(QStringLiteral("열기"));
  auto* more = new QPushButton(QStringLiteral("공유"));
  auto* compact = new QPushButton(QStringLiteral("⋯"));
  return new ui::FileRow(QString::fromUtf8(name), subtitle, ui::FileRow::actionRow({open, more}),
                         compact);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  // Lets the body follow the viewport's width, so the rows lay themselves out for the size given
  // on the command line.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("previewBody"));
  // The id selector keeps the background on the body alone; without it the rule would reach the
  // child widgets too.
  body->setStyleSheet(QStringLiteral("#previewBody { background: #F7F6F2; }"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(12);

  column->addWidget(
      new NoticeCard(QString::fromUtf8(kUnresolvedNotice) +
                         QStringLiteral("/home/kim/.cache/QELA/tmp/qela_open/opened_x7Qk2m"),
                     QString(), QelaTone::warning));
  // The panels are built directly, with no manager and no callbacks; false leaves the buttons
  // enabled as for an idle tab.
  column->addWidget(new RecoveryPanel(leftCopies(), false, {}));
  column->addWidget(new OpenFilesPanel(ownFiles(), {}));
  column->addWidget(new SectionTitle(QStringLiteral("받은 파일")));
  column->addWidget(new OpenFilesPanel(receivedFiles(), {}));
  column->addWidget(new SectionTitle(QStringLiteral("내 보호파일")));
  // Two hours ago, in seconds, which is the unit this formatter takes.
  const QString when =
      formatShortDateTime(static_cast<double>(QDateTime::currentSecsSinceEpoch() - 7200));
  column->addWidget(sampleRow("계약서_최종본.pdf", QStringLiteral("471.0 KB · ") + when));
  column->addWidget(sampleRow("제주 워크숍.jpg", QStringLiteral("5.1 MB · ") + when));
  // A long name and a subtitle with a line break, to see the name cut and, in a narrow window, the
  // actions moved below the text.
  column->addWidget(sampleRow(
      "연구 보고서 초안 (공동 작성, 최종 검토 전에 다시 확인할 것, 2026 하반기 공동 프로젝트 "
      "자료 모음).docx",
      QStringLiteral("2.5 MB · ") + when + QStringLiteral("\n연구 › 공동 프로젝트")));
  column->addWidget(sampleRow("backup-keys.zip", QStringLiteral("10.0 MB · ") + when));
  // Takes up spare height, so the sections stay at the top of a tall window.
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);

  auto window = qela::testing::PreviewWindow::ofContent(
      content, qela::testing::PreviewWindow::sizeFromArguments(QApplication::arguments()));
  if (!window.show()) return 1;
  return QApplication::exec();
}
