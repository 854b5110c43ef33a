/*
 * Drives a real FileListView through loads whose end the test decides, and checks what the view
 * then reports. Creating a list starts its first load, which waits in HeldLoader until finish()
 * gives it rows or an error; the result reaches the view before finish() returns, so checks can
 * follow directly. Reloads are requested through the list or through the key it is bound to. The
 * fixture shares one loader and one key among the lists of a test, so with two lists the order of
 * the finish() calls decides which one gets an outcome.
 */
#include "qela/app/file_list/file_list_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <memory>
#include <stdexcept>

#include "qela/app/services/api_error.h"
#include "qela/app/ui/components.h"
#include "qela/app/ui/pending_result.h"
#include "qela/app/ui/plain_controls.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

using nlohmann::json;

// A loader whose loads end only when the test says how.
class HeldLoader {
 public:
  // How one load ends. apiError is looked at first, then otherError; with neither set the load
  // succeeds with rows, so a default Outcome is a successful empty list.
  struct Outcome {
    FileRows rows{};
    std::optional<ApiError> apiError{};
    bool otherError = false;
  };

  ~HeldLoader() {
    // Nothing stays suspended past the test.
    while (!m_gates.empty()) finish({});
  }

  // The returned function keeps a pointer to this object, so the loader must outlive whatever may
  // still call it.
  std::function<QCoro::Task<FileRows>()> function() {
    return [this]() { return load(); };
  }
  int calls() const { return m_calls; }
  int waiting() const { return static_cast<int>(m_gates.size()); }

  // Ends the load that has waited longest; at least one must be waiting. The outcome is stored
  // before the gate opens because the gate carries only its index. The gate is taken off the queue
  // first, since delivering resumes the load at once and the view may start another, which adds a
  // new gate before deliver() returns.
  void finish(Outcome outcome) {
    m_outcomes.push_back(std::move(outcome));
    const ui::PendingResult gate = m_gates.front();
    m_gates.pop_front();
    gate.deliver(static_cast<int>(m_outcomes.size()) - 1);
  }

 private:
  QCoro::Task<FileRows> load() {
    ++m_calls;
    const ui::PendingResult gate;
    m_gates.push_back(gate);
    const QVariant which = co_await gate.wait();
    // Outcomes are kept rather than removed, so the delivered index stays valid: the first
    // finish() delivers 0, the second 1.
    const Outcome& outcome = m_outcomes.at(static_cast<std::size_t>(which.toInt()));
    if (outcome.apiError) throw *outcome.apiError;
    // Any exception that is not an ApiError would do here; it stands for failures that carry no
    // message meant for the user.
    if (outcome.otherError) throw std::runtime_error("connection reset");
    co_return outcome.rows;
  }

  int m_calls = 0;
  std::deque<ui::PendingResult> m_gates;
  std::deque<Outcome> m_outcomes;
};

// Makes a row with a fixed size and time. Without dir the member is left out altogether, so the
// fixture's folderOf reports no folder for it.
FileRow file(const char* name, const char* dir = nullptr) {
  json row{{"name", name}, {"size", 1000}, {"updated_at", 1767398700}};
  if (dir != nullptr) row["dir"] = dir;
  return row;
}

class FileListViewTest : public ::testing::Test {
 protected:
  // Creates a list on the shared key and starts its first load, so a test must call finish()
  // before it expects rows. Passing false gives a list without kind chips, folder and sort.
  std::unique_ptr<FileListView> makeList(bool filtered = true) {
    FileListOptions options{
        .key = key,
        .loader = loader.function(),
        .rowBuilder =
            [this](const FileRow& row) {
              // Counts the row widgets asked for, which shows how much of a long list is really
              // built.
              ++built;
              return new QLabel(rowDisplayName(row));
            },
        .emptyIcon = ui::Icon::folder,
        .emptyTitle = QStringLiteral("아직 보호한 파일이 없습니다"),
        .emptyMessage = QStringLiteral("위의 [파일 보호하기]에서 보호할 파일을 고르세요."),
        .searchable = true,
        .filtered = filtered,
        .folderOf = [](const FileRow& row) -> std::optional<QString> {
          if (!row.contains("dir")) return std::nullopt;
          return QString::fromStdString(row["dir"].get<std::string>());
        }};
    auto list = std::make_unique<FileListView>(std::move(options));
    // A fixed size limits how many cards fit on screen; the test that counts built cards depends
    // on that.
    list->resize(800, 600);
    return list;
  }

  QStringList visibleNames(const FileListView& list) {
    QStringList out;
    for (const FileRow& row : list.visibleRows()) out << rowDisplayName(row);
    return out;
  }

  HeldLoader loader;  // outlives the lists, whose loads it holds
  ui::ListKey key = ui::makeListKey();
  int built = 0;
};

TEST_F(FileListViewTest, RequestsDuringALoadCollapseIntoOneMoreThatShowsItsRows) {
  auto list = makeList();
  ASSERT_EQ(loader.calls(), 1);  // the load of its creation
  EXPECT_TRUE(list->isLoading());
  EXPECT_EQ(list->content(), FileListView::Content::loading);
  // Three requests arrive while the first load is still waiting, two through the list and one
  // through the key. None may start a load of its own now.
  auto first = testing::start(list->reloadList());
  auto second = testing::start(key->reloadList());
  auto third = testing::start(list->reloadList());
  EXPECT_EQ(loader.calls(), 1);
  loader.finish({.rows = {file("old.pdf")}});
  EXPECT_EQ(loader.calls(), 2);  // exactly one more, started after the last request
  loader.finish({.rows = {file("new.pdf"), file("newer.pdf")}});
  EXPECT_EQ(loader.calls(), 2);
  EXPECT_FALSE(list->isLoading());
  EXPECT_EQ(list->countText(), QStringLiteral("전체 2개"));
  // The callers wait for the load that began after their request, not for the one already running,
  // so they are done only once the second load has ended.
  EXPECT_TRUE(first->done && second->done && third->done);
}

TEST_F(FileListViewTest, FailedReloadKeepsTheRowsAndShowsTheBannerUntilALaterSuccess) {
  auto list = makeList();
  loader.finish({.rows = {file("a.pdf"), file("b.png")}});
  auto reload = testing::start(list->reloadList());
  loader.finish({.apiError = ApiError(QStringLiteral("SERVER_ERROR"),
                                      QStringLiteral("서버에 문제가 있습니다."))});
  EXPECT_EQ(list->errorText(), QStringLiteral("서버에 문제가 있습니다."));
  EXPECT_EQ(visibleNames(*list), (QStringList{QStringLiteral("a.pdf"), QStringLiteral("b.png")}));
  EXPECT_EQ(list->content(), FileListView::Content::rows);

  reload = testing::start(list->reloadList());
  loader.finish({.otherError = true});
  // Only an ApiError brings its own text to the banner; the runtime_error's "connection reset" is
  // replaced by the view's fixed message.
  EXPECT_EQ(list->errorText(), FileListView::loadFailedMessage());
  EXPECT_EQ(list->visibleCount(), 2);

  reload = testing::start(list->reloadList());
  loader.finish({.rows = {file("c.pdf")}});
  EXPECT_FALSE(list->errorText().has_value());
  EXPECT_EQ(visibleNames(*list), QStringList{QStringLiteral("c.pdf")});
}

TEST_F(FileListViewTest, FirstLoadFailingOffersTheRetryButton) {
  auto list = makeList();
  loader.finish({.otherError = true});
  EXPECT_EQ(list->content(), FileListView::Content::retry);
  EXPECT_EQ(list->countText(), QStringLiteral("목록 불러오기"));
  EXPECT_FALSE(list->searchShown());
  // The button is looked up by its object name, so renaming it in the components breaks this test.
  auto* retry = list->findChild<QPushButton*>(QStringLiteral("tonalButton"));
  ASSERT_NE(retry, nullptr);
  retry->click();
  EXPECT_EQ(loader.calls(), 2);
  loader.finish({.rows = {}});
  // A successful load of no rows is a different state from a failed first load: it shows the empty
  // text, not the retry button.
  EXPECT_EQ(list->content(), FileListView::Content::empty);
  EXPECT_EQ(list->countText(), QStringLiteral("전체 0개"));
  EXPECT_TRUE(list->chipTexts().isEmpty());  // no chips, sort or search over an empty list
  EXPECT_FALSE(list->sortMenuShown());
  EXPECT_FALSE(list->searchShown());
}

TEST_F(FileListViewTest, ChipsCountAllRowsWhateverTheSearchAndTheEmptyTextFollowsTheFilter) {
  auto list = makeList();
  loader.finish({.rows = {file("a.pdf"), file("b.docx"), file("c.png"), file("d.zip")}});
  EXPECT_EQ(list->chipTexts(), (QStringList{QStringLiteral("전체 4"), QStringLiteral("문서 2"),
                                            QStringLiteral("사진 1"), QStringLiteral("기타 1")}));
  list->setSearchText(QStringLiteral("a."));
  EXPECT_EQ(list->chipTexts().first(), QStringLiteral("전체 4"));
  EXPECT_EQ(list->countText(), QStringLiteral("전체 4개"));  // the total ignores every filter
  EXPECT_EQ(visibleNames(*list), QStringList{QStringLiteral("a.pdf")});

  list->setSearchText(QStringLiteral("zzz"));
  EXPECT_EQ(list->content(), FileListView::Content::noResults);
  EXPECT_EQ(list->emptyMessageShown(), QStringLiteral("파일 이름을 다시 확인해 주세요."));
  list->chooseKind(KindFilter::image);
  // With a kind chosen as well, the advice names both ways out, since changing the search text
  // alone might not bring rows back.
  EXPECT_EQ(list->emptyMessageShown(),
            QStringLiteral("다른 종류를 선택하거나 파일 이름을 다시 확인해 주세요."));
  list->setSearchText({});
  EXPECT_EQ(visibleNames(*list), QStringList{QStringLiteral("c.png")});
}

TEST_F(FileListViewTest, FolderMenuOnlyForTwoFoldersAndAVanishedChoiceShowsAllAgain) {
  auto list = makeList();
  loader.finish({.rows = {file("a.pdf", "C:\\Users\\kim\\work"),
                          file("b.pdf", "C:\\Users\\kim\\work"), file("c.pdf")}});
  // Two rows share one folder and the third has none, which makes one distinct folder and nothing
  // to choose between.
  EXPECT_TRUE(list->folderMenuTexts().isEmpty());

  auto reload = testing::start(list->reloadList());
  loader.finish({.rows = {file("a.pdf", "C:\\Users\\kim\\work"), file("p.png", "/home/kim/사진"),
                          file("c.pdf")}});
  // The entries follow the order of the full paths, not of the labels: "/home/kim/사진" sorts before
  // "C:\Users\kim\work" because '/' has a lower code than 'C'.
  EXPECT_EQ(list->folderMenuTexts(),
            (QStringList{QStringLiteral("모든 폴더"), QStringLiteral("kim › 사진"),
                         QStringLiteral("kim › work")}));
  // Entry 0 is the choice of all folders, so entry 2 is the second folder. c.pdf has no folder and
  // is hidden along with p.png.
  list->chooseFolderEntry(2);
  EXPECT_EQ(visibleNames(*list), QStringList{QStringLiteral("a.pdf")});
  EXPECT_EQ(list->emptyMessageShown(),
            QStringLiteral("다른 종류를 선택하거나 파일 이름을 다시 확인해 주세요."));

  reload = testing::start(list->reloadList());
  loader.finish(
      {.rows = {file("p.png", "/home/kim/사진"), file("q.png", "/tmp/x/y"), file("c.pdf")}});
  EXPECT_EQ(list->visibleCount(), 3);  // the chosen folder is gone: nothing filtered
  EXPECT_EQ(list->folderMenuTexts().size(), 3);
}

TEST_F(FileListViewTest, SortMenuOrdersOnlyFilteredLists) {
  auto list = makeList();
  // Gives the three rows sizes of 10, none and 1000, so that sorting by size must reorder them and
  // put the one without a size last.
  FileRow small = file("small.pdf");
  small["size"] = 10;
  FileRow none = file("none.pdf");
  none.erase("size");
  loader.finish({.rows = {small, none, file("mid.pdf")}});
  EXPECT_TRUE(list->sortMenuShown());
  list->chooseSort(SortOrder::size);
  EXPECT_EQ(visibleNames(*list),
            (QStringList{QStringLiteral("mid.pdf"), QStringLiteral("small.pdf"),
                         QStringLiteral("none.pdf")}));
  list->chooseSort(SortOrder::name);
  auto reload = testing::start(list->reloadList());
  loader.finish({.rows = {file("z.pdf"), file("a.pdf")}});
  // The chosen order outlasts a reload: the new rows arrive as z, a and are shown as a, z.
  EXPECT_EQ(visibleNames(*list), (QStringList{QStringLiteral("a.pdf"), QStringLiteral("z.pdf")}));

  auto plain = makeList(false);
  loader.finish({.rows = {file("z.pdf"), file("a.pdf")}});
  EXPECT_FALSE(plain->sortMenuShown());
  EXPECT_TRUE(plain->chipTexts().isEmpty());
  // An unfiltered list keeps the loader's order, although the rows are the same z and a.
  EXPECT_EQ(visibleNames(*plain), (QStringList{QStringLiteral("z.pdf"), QStringLiteral("a.pdf")}));
}

TEST_F(FileListViewTest, KeyOutlivesItsListAndALateLoadChangesNothing) {
  auto list = makeList();
  EXPECT_TRUE(key->isBound());
  list.reset();  // gone while its first load runs
  EXPECT_FALSE(key->isBound());
  // Resumes a load whose list is already destroyed; the view's code must not touch its members
  // after that wait.
  loader.finish({.rows = {file("a.pdf")}});
  // Reloading through a key with no list finishes without asking the loader, so the count stays at
  // the one load of the creation.
  testing::run(key->reloadList());
  EXPECT_EQ(loader.calls(), 1);
}

TEST_F(FileListViewTest, ListMadeAgainOnTheSameKeyKeepsItWhenTheOldOneGoes) {
  auto old = makeList();
  auto remade = makeList();
  // Loads end oldest first, so this one goes to the old list and the next to the remade one.
  loader.finish({.rows = {file("a.pdf")}});
  loader.finish({.rows = {file("a.pdf")}});
  old.reset();
  // The remade list took over the key, so the old one may release it on destruction only if it is
  // still the one bound.
  ASSERT_TRUE(key->isBound());
  auto reload = testing::start(key->reloadList());
  // Two loads came from creating the lists; the third shows that the key reaches the remade one.
  EXPECT_EQ(loader.calls(), 3);
  loader.finish({.rows = {file("b.pdf")}});
  EXPECT_TRUE(reload->done);
  EXPECT_EQ(visibleNames(*remade), QStringList{QStringLiteral("b.pdf")});
}

TEST_F(FileListViewTest, OnlyTheCardsOnScreenAreBuilt) {
  auto list = makeList();
  list->show();
  FileRows many;
  for (int i = 0; i < 10000; ++i) {
    many.push_back(file(QStringLiteral("file-%1.pdf").arg(i).toUtf8().constData()));
  }
  loader.finish({.rows = std::move(many)});
  // Cards are built as the shown list is laid out and painted, which takes a turn of the event
  // loop.
  QCoreApplication::processEvents();
  EXPECT_EQ(list->visibleCount(), 10000);
  EXPECT_GT(built, 0);
  EXPECT_LT(built, 100);
  built = 0;
  list->setSearchText(QStringLiteral("file-99"));
  QCoreApplication::processEvents();
  // That is 1 + 10 + 100 matches, more than fit on screen, so the cards built must again stay well
  // below the number of rows found.
  EXPECT_EQ(list->visibleCount(), 111);  // file-99, file-990..999, file-9900..9999
  EXPECT_LT(built, 100);
}

TEST_F(FileListViewTest, F5ReloadsWhileTheFocusIsInTheList) {
  auto list = makeList();
  loader.finish({.rows = {file("a.pdf")}});
  list->show();
  list->activateWindow();
  list->setFocus();
  // Keyboard focus takes effect only in an active window, so the key press has to wait for that.
  ASSERT_TRUE(QTest::qWaitForWindowActive(list.get()));
  QTest::keyClick(list.get(), Qt::Key_F5);
  // The reload is left waiting on purpose; the loader's destructor ends it after the list is gone.
  EXPECT_EQ(loader.calls(), 2);
}

// The count, sort, refresh, search and filter row above the rows, and the rows' scroll bars, are
// the app's own controls, in every state of the filters.
TEST_F(FileListViewTest, FilterSearchAndSortControlsAreTheAppsOwn) {
  auto list = makeList();
  list->show();
  std::vector<FileRow> rows;
  for (int i = 0; i < 40; ++i) {
    // Alternating between two folders makes the folder menu appear, so that it is among the
    // controls checked.
    rows.push_back(file(QStringLiteral("문서 %1.pdf").arg(i).toUtf8().constData(),
                        i % 2 ? "/home/kim/work" : "/home/kim/사진"));
  }
  loader.finish({.rows = rows});
  ASSERT_TRUE(list->sortMenuShown());
  ASSERT_FALSE(list->folderMenuTexts().isEmpty());
  EXPECT_EQ(ui::testing::plainControls(*list), std::vector<std::string>{});
  // Types through the search field itself rather than setSearchText(). The text is in all 40
  // names, so the rows stay and the controls are checked again with a search in force.
  list->findChild<ui::SearchField*>()->setText(QStringLiteral("문서"));
  EXPECT_EQ(ui::testing::plainControls(*list), std::vector<std::string>{});
}

}  // namespace
}  // namespace qela::app
