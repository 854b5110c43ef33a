// Ten thousand rows in the file list: a search keystroke, a kind filter and a sort, each timed
// from the call until the list has laid out and painted, beside Qt's model/view alone doing the
// same (QStandardItemModel, QSortFilterProxyModel, QListView). A 16 ms timer runs throughout;
// its worst lateness is the longest the UI stood still. Not a test: figures depend on the
// machine.

#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "qela/app/file_list/file_list_view.h"

namespace {

using qela::app::FileListOptions;
using qela::app::FileListView;
using qela::app::FileRow;
using qela::app::FileRows;
using qela::app::KindFilter;
using qela::app::SortOrder;

constexpr int kRows = 10000;
constexpr int kRounds = 40;

const char* const kExtensions[] = {"pdf", "docx", "png", "jpg", "zip", "hwp", "xlsx", "mp4"};

FileRows makeRows() {
  FileRows rows;
  rows.reserve(kRows);
  // Every value follows from i, so each run sorts and filters the same data: row 7 is named
  // Invoice-00007 보고서.mp4. The product i * 104729 fits a 32-bit int up to i = 20505; a larger
  // kRows needs a wider type.
  for (int i = 0; i < kRows; ++i) {
    const QString name = QStringLiteral("%1-%2 보고서.%3")
                             .arg(i % 7 == 0 ? QStringLiteral("Invoice") : QStringLiteral("문서"))
                             .arg(i, 5, 10, QLatin1Char('0'))
                             .arg(QLatin1String(kExtensions[i % 8]));
    rows.push_back(FileRow{{"file_id", "f" + std::to_string(i)},
                           {"name", name.toStdString()},
                           {"size", (i * 7919) % 50'000'000},
                           {"updated_at", 1'760'000'000 + (i * 104729) % 10'000'000},
                           {"dir", "/home/kim/folder" + std::to_string(i % 12)}});
  }
  return rows;
}

// A row as the protected-files tab draws one: name, then size and date below it.
QWidget* buildRow(const FileRow& row) {
  // Returned without a parent, so it belongs to the caller.
  auto* widget = new QWidget;
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new QLabel(qela::app::rowDisplayName(row)));
  column->addWidget(new QLabel(qela::app::formatFileSize(row["size"].get<double>()) +
                               QStringLiteral(" · ") +
                               qela::app::formatShortDateTime(row["updated_at"].get<double>())));
  return widget;
}

struct Figures {
  std::vector<double> ms;
};

// Takes a copy, so the caller keeps its order. An even count gives the upper of the two middle
// values: of 40 timings, the 21st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the steps one after another from the event loop, 40 ms apart, while a 16 ms timer
// notes how late it fires; each step is timed until layout and paint are done.
struct Run {
  std::vector<std::function<void()>> steps;
  // Not owned; must be set before exec(), which repaints it after each step.
  QWidget* painted;
  std::vector<double> stepMs;
  double worstLateMs = 0;

  void exec() {
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    QTimer frame;
    // A coarse timer may drift by 5 percent of its interval, which would be counted as lateness.
    frame.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frame, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      // The gap between two ticks less the period: ticks at 100 ms and 150 ms make 34 ms late. A
      // tick that comes early gives a negative value, which the maximum drops.
      worstLateMs = std::max(worstLateMs, (now - lastTick) / 1e6 - 16.0);
      lastTick = now;
    });
    frame.start(16);
    QEventLoop loop;
    std::size_t next = 0;
    // Each call runs one step and then queues the next through the event loop, so the frame timer
    // can fire in between. The captured locals stay valid because exec() returns only after the
    // loop has quit.
    std::function<void()> runNext = [&] {
      if (next == steps.size()) {
        // The last pause lets the frame timer still report a stall caused by the final step.
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        return;
      }
      QElapsedTimer t;
      t.start();
      steps[next++]();
      // Delivers layout and update events the step has posted; repaint() then paints at once
      // instead of queueing, so both fall inside the measured time.
      QCoreApplication::processEvents();
      painted->repaint();
      stepMs.push_back(t.nsecsElapsed() / 1e6);
      QTimer::singleShot(40, &loop, runNext);
    };
    QTimer::singleShot(100, &loop, runNext);
    loop.exec();
  }
};

// Qt alone: the same filter and order on a proxy over a standard item model.
class KindProxy final : public QSortFilterProxyModel {
 public:
  int kind = -1;  // -1: all
  void setKind(int k) {
    kind = k;
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const QModelIndex index = sourceModel()->index(row, 0, parent);
    // The kind, stored by main under this role, is tested first; a row must pass the text filter
    // as well.
    if (kind >= 0 && index.data(Qt::UserRole + 1).toInt() != kind) return false;
    return QSortFilterProxyModel::filterAcceptsRow(row, parent);
  }
};

void report(const char* what, const Run& run, int perKind) {
  // stepMs must hold three blocks of perKind timings in the order of names: with 40, the sort
  // block is 80 to 119. perKind must be above zero, since the maximum of an empty block would be
  // dereferenced.
  for (int k = 0; k < 3; ++k) {
    std::vector<double> part(run.stepMs.begin() + k * perKind,
                             run.stepMs.begin() + (k + 1) * perKind);
    static const char* const names[] = {"search keystroke", "kind filter", "sort"};
    std::printf("%-22s %-17s median %7.2f ms   max %7.2f ms\n", what, names[k], median(part),
                *std::max_element(part.begin(), part.end()));
  }
  std::printf("%-22s UI stall (16 ms timer late by at most) %.1f ms\n", what, run.worstLateMs);
}

// Each query extends the one before it, until they start over. With case ignored, "in" already
// picks just the 1429 Invoice names made above, while "i" also finds the zip files. The number is
// padded to five digits and stays below 10000, so it starts with 0 and "invoice-0" narrows nothing
// further.
const char* const kQueries[] = {"i",     "in",     "inv",     "invo",
                                "invoi", "invoic", "invoice", "invoice-0"};

}  // namespace

int main(int argc, char** argv) {
  // Read when QApplication is constructed, so it has to be set before; a platform already chosen
  // in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const FileRows rows = makeRows();
  std::printf("%d rows; %d rounds of each step\n", kRows, kRounds);

  {
    FileListOptions options{.loader = [rows]() -> QCoro::Task<FileRows> { co_return rows; },
                            .rowBuilder = buildRow,
                            .searchable = true,
                            .filtered = true,
                            .folderOf = [](const FileRow& row) -> std::optional<QString> {
                              return QString::fromStdString(row["dir"].get<std::string>());
                            }};
    FileListView list(std::move(options));
    list.resize(1000, 700);
    list.show();
    while (!list.hasRows()) QCoreApplication::processEvents();
    // The list's own work alone: the prepared keys filtered and sorted, no widgets.
    {
      qela::app::FileListRows alone;
      alone.setSorted(true);
      alone.setRows(rows, {});
      std::vector<double> searchMs;
      std::vector<double> sortMs;
      for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        alone.setQuery(QString::fromLatin1(kQueries[i % 8]));
        // Undoes the name or size order of the previous round, so this timing includes a change of
        // sort as well as the search.
        alone.setSort(SortOrder::recent);
        (void)alone.visible();
        searchMs.push_back(t.nsecsElapsed() / 1e6);
        // Cleared before the clock restarts, so the sort covers all rows and not the matches of
        // the query.
        alone.setQuery({});
        t.restart();
        alone.setSort(i % 2 ? SortOrder::name : SortOrder::size);
        (void)alone.visible();
        sortMs.push_back(t.nsecsElapsed() / 1e6);
      }
      std::printf("%-22s %-17s median %7.2f ms\n", "FileListRows alone", "search keystroke",
                  median(searchMs));
      std::printf("%-22s %-17s median %7.2f ms\n", "FileListRows alone", "sort all rows",
                  median(sortMs));
    }
    Run run;
    run.painted = list.listView()->viewport();
    for (int i = 0; i < kRounds; ++i) {
      run.steps.push_back([&list, i] { list.setSearchText(QString::fromLatin1(kQueries[i % 8])); });
    }
    for (int i = 0; i < kRounds; ++i) {
      // Round 39 chooses all, so the sort rounds that follow work on every row.
      run.steps.push_back(
          [&list, i] { list.chooseKind(i % 2 ? KindFilter::all : KindFilter::doc); });
    }
    for (int i = 0; i < kRounds; ++i) {
      static const SortOrder sorts[] = {SortOrder::name, SortOrder::size, SortOrder::recent};
      run.steps.push_back([&list, i] { list.chooseSort(sorts[i % 3]); });
    }
    // Sorting and filtering over every row: the search is cleared first.
    run.steps.insert(run.steps.begin() + kRounds, [&list] { list.setSearchText({}); });
    run.exec();
    // Drops the timing of the inserted clearing step, the 41st of 121, so that report() finds
    // three equal blocks.
    run.stepMs.erase(run.stepMs.begin() + kRounds);
    report("FileListView", run, kRounds);
  }

  {
    QStandardItemModel model;
    for (const FileRow& row : rows) {
      const QString name = qela::app::rowDisplayName(row);
      auto* item = new QStandardItem(name);
      // KindProxy filters on this role; the two below serve as sort roles.
      item->setData(static_cast<int>(qela::app::fileKindOf(name)), Qt::UserRole + 1);
      item->setData(row["size"].get<double>(), Qt::UserRole + 2);
      item->setData(row["updated_at"].get<double>(), Qt::UserRole + 3);
      model.appendRow(item);
    }
    KindProxy proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
    QListView view;
    view.setUniformItemSizes(true);
    view.setModel(&proxy);
    view.resize(1000, 700);
    view.show();
    QCoreApplication::processEvents();
    Run run;
    run.painted = view.viewport();
    for (int i = 0; i < kRounds; ++i) {
      run.steps.push_back(
          [&proxy, i] { proxy.setFilterFixedString(QString::fromLatin1(kQueries[i % 8])); });
    }
    for (int i = 0; i < kRounds; ++i) {
      // -1 takes the filter away, and the odd last round ends on it, so the sorts see every row.
      run.steps.push_back([&proxy, i] { proxy.setKind(i % 2 ? -1 : 0); });
    }
    for (int i = 0; i < kRounds; ++i) {
      static const int roles[] = {Qt::DisplayRole, Qt::UserRole + 2, Qt::UserRole + 3};
      run.steps.push_back([&proxy, i] {
        proxy.setSortRole(roles[i % 3]);
        proxy.sort(0, i % 3 == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
      });
    }
    run.steps.insert(run.steps.begin() + kRounds, [&proxy] { proxy.setFilterFixedString({}); });
    run.exec();
    run.stepMs.erase(run.stepMs.begin() + kRounds);
    report("Qt model/view alone", run, kRounds);
  }
  return 0;
}
