// The confirmation and result dialogs of protecting: their texts for each case, the output
// folder and delete-source choices they hand back, and the reveal buttons.
#include "qela/app/files/protect_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "protect_fixture.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/plain_controls.h"
#include "qela/testing/run_task.h"

namespace qela::app {
namespace {

using testkit::buttonLabelled;
using testkit::ScriptedPicker;

// Visibility is judged with isVisibleTo(root), which tells whether a label would show if root were
// shown, so the tests can check a dialog without calling show(). Labels with empty text are left
// out, and a text under a hidden parent does not count.
QStringList visibleTexts(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->isVisibleTo(root) && !l->text().isEmpty()) out << l->text();
  }
  return out;
}

// Uses the same visibility rule as visibleTexts. The tests compare the returned list whole, so a
// changed order of the buttons fails them as much as a changed text does.
QStringList visibleButtons(QWidget* root) {
  QStringList out;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->isVisibleTo(root)) out << b->text();
  }
  return out;
}

class ProtectDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_navigator.resize(1280, 720);
    m_navigator.setFirstRoute(new QWidget);
    m_navigator.show();
  }
  template <typename T>
  T* top() {
    // Gives null when no dialog is open or when the topmost one has another type, so callers
    // assert on it before use.
    return dynamic_cast<T*>(m_navigator.topDialog());
  }

  // Dialogs keep using this picker after they are made: a test may replace its folder function
  // later and the next click follows the new one. Declared before the navigator, it is destroyed
  // after it and after the dialogs shown there.
  ScriptedPicker m_picker;
  ui::Navigator m_navigator;
};

TEST_F(ProtectDialogsTest, ConfirmationTextsFollowTheModeAndCount) {
  const QString note = QStringLiteral("파일마다 따로 보호되며, 열 때도 각각 승인합니다.");
  const QString folderText = QStringLiteral(
      "암호화한 .qela 파일을 원본 옆에 저장합니다.\n다시 열려면 휴대폰 승인이 필요합니다.");
  const QString filesText = QStringLiteral("다시 열려면 휴대폰 승인이 필요합니다.");
  // One name gives a title without a number, while three names give "3개" and two give "2개". The
  // last case differs from the second in its mode as well as its count.
  struct Case {
    QStringList names;
    bool folderMode;
    QString title;
  } cases[] = {
      {{QStringLiteral("보고서.docx")}, false, QStringLiteral("이 파일을 보호할까요?")},
      {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
       false,
       QStringLiteral("3개 파일을 보호할까요?")},
      {{QStringLiteral("a"), QStringLiteral("b")}, true, QStringLiteral("2개 파일을 보호할까요?")},
  };
  for (const Case& c : cases) {
    // The same folder is passed in both modes. In folder mode the dialog must ignore it, which the
    // outputFolder() check below confirms by expecting no value.
    ProtectConfirmDialog dialog(m_picker, c.names, c.folderMode, QStringLiteral("/home/u/문서"));
    const QStringList texts = visibleTexts(&dialog);
    EXPECT_EQ(dialog.title(), c.title);
    EXPECT_TRUE(texts.contains(c.title));
    for (const QString& name : c.names) EXPECT_TRUE(texts.contains(name));
    // The two modes exclude each other: folder mode says that containers go beside their sources,
    // and file mode shows the output folder with its change button instead. Each text is therefore
    // checked for its absence too.
    EXPECT_EQ(texts.contains(folderText), c.folderMode);
    EXPECT_EQ(texts.contains(filesText), !c.folderMode);
    EXPECT_EQ(texts.contains(QStringLiteral("저장 폴더")), !c.folderMode);
    EXPECT_EQ(buttonLabelled(&dialog, QStringLiteral("변경")) != nullptr, !c.folderMode);
    // The note that each file is protected and approved separately makes sense from two files on,
    // so the single-name case must not show it.
    EXPECT_EQ(texts.contains(note), c.names.size() > 1);
    EXPECT_TRUE(texts.contains(QStringLiteral("원본 파일은 그대로 유지됩니다.")));
    EXPECT_EQ(dialog.outputFolder().has_value(), !c.folderMode);
    EXPECT_EQ(dialog.width(), 420);
  }
}

TEST_F(ProtectDialogsTest, TheOutputFolderShowsItsLastPartAndChangesThroughThePicker) {
  ProtectConfirmDialog dialog(m_picker, {QStringLiteral("a")}, false,
                              QStringLiteral("/home/u/문서"));
  // The label is found by its object name, so renaming it in the dialog breaks this lookup. It
  // shows the last part of the path and keeps the full path in its tooltip.
  auto* label = dialog.findChild<QLabel*>(QStringLiteral("outputFolder"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("문서"));
  EXPECT_EQ(label->toolTip(), QStringLiteral("/home/u/문서"));
  // The root path has no last part to show, so the whole path "/" stands in the label instead of
  // an empty text.
  ProtectConfirmDialog atRoot(m_picker, {QStringLiteral("a")}, false, QStringLiteral("/"));
  EXPECT_EQ(atRoot.findChild<QLabel*>(QStringLiteral("outputFolder"))->text(), QStringLiteral("/"));

  // An empty answer is a cancelled picker. As nothing is expected to change there is no condition
  // to wait for, so one turn of the event loop gives the click's task its chance to run before the
  // folder is compared.
  m_picker.folder = [](const QString&, const QString&) { return std::nullopt; };
  buttonLabelled(&dialog, QStringLiteral("변경"))->click();
  QTest::qWait(0);
  EXPECT_EQ(dialog.outputFolder(), QStringLiteral("/home/u/문서"));
  m_picker.folder = [](const QString&, const QString&) {
    return std::optional<QString>(QStringLiteral("/srv/공유"));
  };
  buttonLabelled(&dialog, QStringLiteral("변경"))->click();
  // The click returns before the picker's answer has been taken over, so the new folder is waited
  // for. The label is read only after that.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return dialog.outputFolder() == QStringLiteral("/srv/공유"); }));
  EXPECT_EQ(label->text(), QStringLiteral("공유"));
  // Both clicks are recorded, the cancelled one at index 0 and the successful one at index 1. The
  // second still starts in /home/u/문서, because the cancelled choice left the folder as it was.
  ASSERT_EQ(m_picker.folderTitles.size(), 2);
  EXPECT_EQ(m_picker.folderTitles[1], QStringLiteral("보호파일(.qela)을 저장할 폴더 선택"));
  EXPECT_EQ(m_picker.folderStarts[1], QStringLiteral("/home/u/문서"));
}

TEST_F(ProtectDialogsTest, TheDeleteChoiceStartsOffAndOnlyProtectHandsItBack) {
  // The task stays suspended until the dialog is answered, so it is started here without waiting
  // and finished after the click on the protect button.
  auto shown = qela::testing::start(
      showProtectConfirmDialog(m_navigator, m_picker, {QStringLiteral("a"), QStringLiteral("b")},
                               false, QStringLiteral("/home/u")));
  auto* dialog = top<ProtectConfirmDialog>();
  ASSERT_NE(dialog, nullptr);
  auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("deleteSourceBox"));
  auto* toggle = dialog->findChild<QPushButton*>(QStringLiteral("originalOptionsToggle"));
  // The delete choice is folded away at first, and the arrow in the toggle's text must agree with
  // whether the box can be seen.
  EXPECT_FALSE(box->isVisibleTo(dialog));
  EXPECT_EQ(toggle->text(), QStringLiteral("원본 파일 처리(선택) ▼"));
  toggle->click();
  EXPECT_TRUE(box->isVisibleTo(dialog));
  EXPECT_EQ(toggle->text(), QStringLiteral("원본 파일 처리(선택) ▲"));
  EXPECT_TRUE(
      visibleTexts(dialog).contains(QStringLiteral("선택하면 .qela 보호 파일만 남깁니다.")));
  // Checking the box replaces the hint under it: before the click it says what the option would
  // do, afterwards what will happen once protecting is complete.
  box->click();
  EXPECT_TRUE(
      visibleTexts(dialog).contains(QStringLiteral("보호가 완료되면 원본 파일을 삭제합니다.")));
  buttonLabelled(dialog, QStringLiteral("보호하기"))->click();
  ASSERT_TRUE(qela::testing::finish(shown));
  // There are two layers here: the outer optional is filled when the task has returned, and the
  // inner one when the user confirmed. Both must hold before the choice itself can be read.
  ASSERT_TRUE(shown->value && *shown->value);
  EXPECT_TRUE((*shown->value)->deleteSource);
  EXPECT_EQ((*shown->value)->outputFolder, QStringLiteral("/home/u"));

  // "취소" and a tap beside the dialog give nothing.
  for (bool cancelButton : {true, false}) {
    // Asked in folder mode and without an output folder, so the dismissal is checked on the other
    // form of the dialog too.
    auto again = qela::testing::start(
        showProtectConfirmDialog(m_navigator, m_picker, {QStringLiteral("a")}, true, {}));
    auto* d = top<ProtectConfirmDialog>();
    ASSERT_NE(d, nullptr);
    if (cancelButton) {
      buttonLabelled(d, QStringLiteral("취소"))->click();
    } else {
      // Closing through the navigator stands for a tap beside the dialog. The waiting task must
      // still end, or its caller would hang.
      m_navigator.closeDialog(d);
    }
    ASSERT_TRUE(qela::testing::finish(again));
    // The task did return a value, and that value is an empty choice. Dismissing the dialog is
    // thus told apart from a task that failed or is still waiting.
    ASSERT_TRUE(again->value);
    EXPECT_FALSE(again->value->has_value());
  }
}

// The paths under /d need not exist: the dialogs built from these results only list them, and no
// test using this helper clicks a reveal button. For "a" the source is /d/a and the container
// /d/a.qela.
ProtectResult made(const char* name, OriginalState state, std::optional<QString> message = {}) {
  return {QString::fromUtf8(name), QStringLiteral("/d/") + QString::fromUtf8(name),
          QStringLiteral("/d/") + QString::fromUtf8(name) + QStringLiteral(".qela"), state,
          std::move(message)};
}

// A result without a container path is how the dialog knows that protecting failed. The state is
// kept, since a source is not removed unless its container was made.
ProtectResult notMade(const char* name, QString message) {
  return {QString::fromUtf8(name), QStringLiteral("/d/") + QString::fromUtf8(name), std::nullopt,
          OriginalState::kept, std::move(message)};
}

TEST_F(ProtectDialogsTest, ResultTitlesSayWhatWasMadeAndWhatIsLeft) {
  // The title follows the files that were made. In the second case one of two sources could not be
  // deleted, so it says that originals remain. In the third the file that was not made leaves the
  // title at "deleted", as the one container's source is gone.
  struct Case {
    std::vector<ProtectResult> results;
    QString title;
  } cases[] = {
      {{notMade("a", QStringLiteral("x"))},
       QStringLiteral("파일을 보호하지 못했습니다. 원본은 그대로 남아 있습니다.")},
      {{made("a", OriginalState::deleted), made("b", OriginalState::deleteFailed)},
       QStringLiteral("보호파일을 만들었습니다. 원본은 아직 남아 있습니다.")},
      {{made("a", OriginalState::deleted), notMade("b", QStringLiteral("x"))},
       QStringLiteral("보호파일을 만들었습니다. 원본은 삭제했습니다.")},
  };
  for (auto& c : cases) {
    ProtectResultDialog dialog(c.results, {});
    EXPECT_EQ(dialog.title(), c.title);
    EXPECT_EQ(dialog.width(), 440);
    // Derived from the expected title: false for the first case and true for the other two. The
    // advice on which file to send is pointless when no container exists, so it must be missing
    // there.
    const bool anyMade = c.title.startsWith(QStringLiteral("보호파일을"));
    EXPECT_EQ(visibleTexts(&dialog).contains(
                  QStringLiteral("보내실 때는 이름 끝에 .qela가 붙은 파일을 선택하세요.")),
              anyMade);
  }
}

TEST_F(ProtectDialogsTest, OneResultWithoutAContainerOffersOnlyItsSource) {
  // With a single result the buttons belong to the dialog itself. No container path means no
  // button for the container, which leaves the source's location and the closing button.
  ProtectResultDialog dialog(
      {notMade("a.txt", QStringLiteral("저장 위치 선택을 취소해 보호하지 않았습니다."))}, {});
  EXPECT_EQ(visibleButtons(&dialog),
            (QStringList{QStringLiteral("원본 위치 보기"), QStringLiteral("확인")}));
  EXPECT_TRUE(visibleTexts(&dialog).contains(
      QStringLiteral("저장 위치 선택을 취소해 보호하지 않았습니다.")));

  // The opposite case: the source was deleted, so there is no location left to show and only the
  // container can be revealed.
  ProtectResultDialog deleted({made("b.txt", OriginalState::deleted)}, {});
  EXPECT_EQ(visibleButtons(&deleted),
            (QStringList{QStringLiteral("보호파일 확인"), QStringLiteral("확인")}));
}

TEST_F(ProtectDialogsTest, SeveralResultsListEachWithItsButtons) {
  ProtectResultDialog dialog(
      {made("a.txt", OriginalState::deleted),
       made("b.txt", OriginalState::deleteFailed,
            QStringLiteral("원본을 지우지 못했습니다. 직접 삭제해 주세요.")),
       notMade("c.txt", QStringLiteral("파일을 보호하지 못했습니다. 다시 선택해 주세요."))},
      {});
  const QStringList texts = visibleTexts(&dialog);
  // The counts come from the results: three in all, two with a container, one without. The line
  // about the sources left alone speaks only of the failed one.
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "3개 중 2개 보호파일을 만들었습니다. 보호하지 못한 1개는 원본을 그대로 두었습니다.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("보호파일: 만듦 · 원본: 삭제함")));
  EXPECT_TRUE(texts.contains(QStringLiteral("보호파일: 만듦 · 원본: 삭제하지 못해 남아 있음")));
  EXPECT_TRUE(texts.contains(QStringLiteral("보호파일: 만들지 못함 · 원본: 남아 있음")));
  EXPECT_TRUE(texts.contains(QStringLiteral("원본을 지우지 못했습니다. 직접 삭제해 주세요.")));
  // Buttons are compared within each entry, since a search over the whole dialog could not tell
  // which file a button belongs to. The entries stand in the order of the results.
  const auto entries = dialog.findChildren<QWidget*>(QStringLiteral("resultEntry"));
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(visibleButtons(entries[0]), QStringList{QStringLiteral("보호파일 확인")});
  // This file has both a container and a source that could not be deleted, so both locations are
  // offered.
  EXPECT_EQ(visibleButtons(entries[1]),
            (QStringList{QStringLiteral("보호파일 확인"), QStringLiteral("원본 위치 보기")}));
  EXPECT_EQ(visibleButtons(entries[2]), QStringList{QStringLiteral("원본 위치 보기")});
}

// A folder of thousands of files: each dialog makes a page of its list's rows and the next ones
// as the list is scrolled to its end, in order, until every name or result has its row.
TEST_F(ProtectDialogsTest, TheRowsOfALargeBatchAreMadeAsTheListIsScrolled) {
  // Two full pages and a rest of seven rows, so the list has to grow twice after its first page
  // and the last page is a partial one.
  const std::size_t total = 2 * kRowsPerPage + 7;
  QStringList names;
  std::vector<ProtectResult> results;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    names << QString::fromStdString(name);
    results.push_back(made(name.c_str(), OriginalState::kept));
  }
  // Both dialogs are held as plain widgets so that one loop can drive them. They differ only in
  // the scroll area's name and in how a row is recognised.
  struct Case {
    const char* what;
    std::unique_ptr<QWidget> dialog;
    const char* list;  // the scroll area
    const char* row;   // a row's object name, or none for the plain name labels
  };
  Case cases[] = {
      {"confirmation", std::make_unique<ProtectConfirmDialog>(m_picker, names, true, std::nullopt),
       "sourceNames", nullptr},
      {"result", std::make_unique<ProtectResultDialog>(results, RevealRoutes{}), "resultEntries",
       "resultEntry"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The dialog has to be really shown here, because the scroll bar has no useful range until the
    // rows have been laid out.
    c.dialog->show();
    auto* scroll = c.dialog->findChild<QScrollArea*>(QString::fromUtf8(c.list));
    ASSERT_NE(scroll, nullptr);
    // Queried anew at each call, since rows are added while scrolling. Result rows are found by
    // object name; names have none, so the direct child widgets of the list count as the rows.
    const auto rows = [&] {
      return c.row != nullptr
                 ? scroll->widget()->findChildren<QWidget*>(QString::fromUtf8(c.row))
                 : scroll->widget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    };
    EXPECT_EQ(rows().size(), static_cast<qsizetype>(kRowsPerPage));
    // Two turns should do: one page, then two, then two and seven rows. The limit of five ends the
    // loop when no rows are added, and the size check after it then fails.
    for (int turn = 0; turn < 5 && rows().size() < static_cast<qsizetype>(total); ++turn) {
      QCoreApplication::processEvents();  // the layout takes the new rows in
      // Works only when the range has grown since the last turn: setting a scroll bar to the value
      // it already has signals nothing.
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    const auto all = rows();
    ASSERT_EQ(all.size(), static_cast<qsizetype>(total));
    // Looks at rows 0, 37, 74 and so on. Row i must carry name i, so a page added in the wrong
    // place or twice is noticed.
    for (std::size_t i = 0; i < total; i += 37) {
      // A row of the confirmation is itself a label, while a result row is a widget holding
      // several labels. The cast gives null for the latter, and its texts are then collected from
      // its children.
      const auto* label = qobject_cast<const QLabel*>(all[static_cast<qsizetype>(i)]);
      const QStringList texts = label != nullptr ? QStringList{label->text()}
                                                 : visibleTexts(all[static_cast<qsizetype>(i)]);
      EXPECT_TRUE(texts.contains(names[static_cast<qsizetype>(i)])) << "row " << i;
    }
  }
}

TEST_F(ProtectDialogsTest, AFailedRevealShowsTheLocationAndASuccessClearsIt) {
  bool managerWorks = false;
  QStringList shown;
  // Captures by reference, so flipping managerWorks later changes the answer to the next click.
  // The second route below refuses every time, which leaves the outcome to this one.
  RevealRoutes routes{[&](QString uri) -> QCoro::Task<bool> {
                        shown << uri;
                        co_return managerWorks;
                      },
                      [](QString) -> QCoro::Task<bool> { co_return false; }};
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/qela-result-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const QString folder = QString::fromUtf8(pattern);
  // Only the container is written. a.txt is left out on purpose, so revealing the source meets a
  // missing file.
  testkit::writeText(std::filesystem::path(pattern) / "a.txt.qela", "x");
  ProtectResult result{QStringLiteral("a.txt"), folder + QStringLiteral("/a.txt"),
                       folder + QStringLiteral("/a.txt.qela"), OriginalState::kept, std::nullopt};
  ProtectResultDialog dialog({result}, routes);

  // The source is gone: the file manager is never asked.
  buttonLabelled(&dialog, QStringLiteral("원본 위치 보기"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.errorLine().isEmpty(); }));
  EXPECT_EQ(dialog.errorLine(), QStringLiteral("파일 위치를 열지 못했습니다. 위치: ") + folder +
                                    QStringLiteral("/a.txt"));
  EXPECT_TRUE(shown.isEmpty());
  // Neither way to a file manager works.
  buttonLabelled(&dialog, QStringLiteral("보호파일 확인"))->click();
  // The line still holds the text of the first click, so waiting for it to be filled would succeed
  // at once. The ending .qela shows that the container's location has replaced the source's.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return dialog.errorLine().endsWith(QStringLiteral(".qela")); }));
  managerWorks = true;
  buttonLabelled(&dialog, QStringLiteral("보호파일 확인"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.errorLine().isEmpty(); }));
  // Two clicks on the container reached the file manager, one refused and one accepted. The click
  // on the missing source added nothing.
  EXPECT_EQ(shown.size(), 2);
  std::filesystem::remove_all(pattern);
}

// The names to protect stand in a framed box with room inside it, which scrolls with the app's
// slim bars; the dialog's other controls are the app's own too.
TEST_F(ProtectDialogsTest, TheNamesLieInAFramedBoxWithRoomInsideIt) {
  QStringList names;
  for (int i = 0; i < 12; ++i) names << QStringLiteral("보고서 %1.docx").arg(i);
  auto pending = qela::testing::start(showProtectConfirmDialog(m_navigator, m_picker, names, false,
                                                               QStringLiteral("/home/u/문서")));
  auto* dialog = top<ProtectConfirmDialog>();
  ASSERT_NE(dialog, nullptr);
  // Positions are measured below, and they mean nothing until the pending layout work has been
  // done.
  QCoreApplication::processEvents();
  auto* box = dialog->findChild<QScrollArea*>(QStringLiteral("sourceNames"));
  ASSERT_NE(box, nullptr);
  const QList<QLabel*> labels = box->widget()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), names.size());
  for (const QLabel* name : labels) {
    // Measured from the corner of the scroll area itself, so its frame and padding count as room.
    EXPECT_GE(name->mapTo(box, QPoint(0, 0)).x(), 10) << name->text().toStdString();
  }
  EXPECT_GE(labels.first()->mapTo(box, QPoint(0, 0)).y(), 6);
  // Its frame stands off the white card.
  const QImage drawn = dialog->grab().toImage();
  // The point lies in the leftmost column of the box at half its height, on the frame and away
  // from any rounded corner. Widget and image coordinates agree at a device pixel ratio of 1.
  const QPoint corner = box->mapTo(dialog, QPoint(0, box->height() / 2));
  EXPECT_NE(drawn.pixelColor(corner), QColor(Qt::white));
  EXPECT_EQ(ui::testing::plainControls(*dialog), std::vector<std::string>{});
  // The task still waits for an answer, so the dialog is closed and the task finished before the
  // fixture goes.
  m_navigator.closeDialog(dialog);
  ASSERT_TRUE(qela::testing::finish(pending));
}

}  // namespace
}  // namespace qela::app
