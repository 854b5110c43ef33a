// Not a test: shows a filled file list in a window titled "QELA" for a look under Xvfb.
//   file_list_preview <width> <height> [search text] [all|doc|image|other] [folder entry]

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "qela/app/file_list/file_list_view.h"
#include "qela/app/ui/components.h"
#include "qela/testing/preview_window.h"

namespace {

using qela::app::FileRow;
using qela::app::FileRows;

// Builds the rows the preview's loader hands to the list. The entries differ in extension, size,
// time and folder so that the kind, sort and folder choices have something to act on; the last one
// has a long name and a long folder to show how the layout copes. Times are seconds since the
// epoch and sizes are bytes, so 1280 reads as 1.3 KB.
FileRows sampleRows() {
  struct Sample {
    const char* name;
    double size;
    double updated;
    const char* dir;
  };
  const Sample samples[] = {
      {"2026 사업계획서.docx", 1310720, 1767398700, "C:\\Users\\kim\\Documents\\기획"},
      {"계약서_최종본.pdf", 482304, 1793165400, "C:\\Users\\kim\\Documents\\계약"},
      {"분기 보고서 Q3.xlsx", 1280, 1790000000, "C:\\Users\\kim\\Documents\\기획"},
      {"제주 워크숍.jpg", 5347738, 1785000000, "C:\\Users\\kim\\Pictures"},
      {"신분증 사본.png", 912384, 1780000000, "C:\\Users\\kim\\Pictures"},
      {"회의록 2026-10-28.hwp", 38912, 1793100000, "C:\\Users\\kim\\Documents\\기획"},
      {"급여명세서 보고.pdf", 204800, 1792000000, "C:\\Users\\kim\\Documents\\계약"},
      {"backup-keys.zip", 10485760, 1700000000, "D:\\백업"},
      {"연구 보고서 초안 (공동 작성, 최종 검토 전에 다시 확인할 것).docx", 2621440, 1791000000,
       "C:\\Users\\kim\\Documents\\연구\\공동 프로젝트 2026 하반기"},
  };
  FileRows rows;
  for (const Sample& s : samples) {
    rows.push_back(
        FileRow{{"name", s.name}, {"size", s.size}, {"updated_at", s.updated}, {"dir", s.dir}});
  }
  return rows;
}

// Makes the widget for one row: a bold name above a line of size, time and shortened folder. It
// reads "size", "updated_at" and "dir" without checking for them, so a row passed here must carry
// all three with the right types, as those of sampleRows() do.
QWidget* buildRow(const FileRow& row) {
  auto* widget = new QWidget;
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* name = new QLabel(qela::app::rowDisplayName(row));
  name->setStyleSheet(QStringLiteral("font-weight: bold;"));
  column->addWidget(name);
  column->addWidget(new QLabel(
      qela::app::formatFileSize(row["size"].get<double>()) + QStringLiteral(" · ") +
      qela::app::formatShortDateTime(row["updated_at"].get<double>()) + QStringLiteral(" · ") +
      qela::app::folderLabel(QString::fromStdString(row["dir"].get<std::string>()))));
  return widget;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* list = new qela::app::FileListView(
      {.loader = []() -> QCoro::Task<FileRows> { co_return sampleRows(); },
       .rowBuilder = buildRow,
       .emptyIcon = qela::app::ui::Icon::folder,
       .emptyTitle = QStringLiteral("아직 보호한 파일이 없습니다"),
       .emptyMessage = QStringLiteral("위의 [파일 보호하기]에서 보호할 파일을 고르세요."),
       .header = new qela::app::ui::SectionTitle(QStringLiteral("내 보호파일"),
                                                 QStringLiteral("휴대폰 승인으로만 열립니다.")),
       .searchable = true,
       .filtered = true,
       .folderOf = [](const FileRow& row) -> std::optional<QString> {
         return QString::fromStdString(row["dir"].get<std::string>());
       }});
  // Adding the list to the layout also makes it a child of content, which then owns it.
  column->addWidget(list);
  // The choices are made once the window is up, as a user would make them.
  QTimer::singleShot(0, list, [list, args] {
    // The first two arguments after the program name are the width and height, so the search text
    // is at index 3. Arguments are positional: to choose a kind without searching, pass an empty
    // text in its place.
    if (args.size() > 3) list->setSearchText(args[3]);
    if (args.size() > 4) {
      const QString kind = args[4];
      // A word other than doc, image or other selects all kinds, so a mistyped one shows the
      // unfiltered list.
      list->chooseKind(kind == QLatin1String("doc")     ? qela::app::KindFilter::doc
                       : kind == QLatin1String("image") ? qela::app::KindFilter::image
                       : kind == QLatin1String("other") ? qela::app::KindFilter::other
                                                        : qela::app::KindFilter::all);
    }
    // toInt() gives 0 for text that is not a number, and entry 0 of the folder menu stands for all
    // folders.
    if (args.size() > 5) list->chooseFolderEntry(args[5].toInt());
  });
  auto window = qela::testing::PreviewWindow::ofContent(
      content, qela::testing::PreviewWindow::sizeFromArguments(args));
  if (!window.show()) return 1;
  return app.exec();
}
