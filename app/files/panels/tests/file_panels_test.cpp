/*
 * Checks the panels' wording, button states and callbacks, the rules for plain copies, and the
 * layout of file rows. The panel tests build widgets directly from hand-made entries and read back
 * the views the panels expose. The plain-copy tests run the real flow against a temporary
 * directory, with a scripted folder chooser in place of a dialog and a navigator that holds the
 * tab; the outcome is read from the disk, the collected messages and the snack bar. Table cases
 * name themselves through SCOPED_TRACE, so a failure tells which row broke.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/panels/file_row.h"
#include "qela/app/panels/open_files_panel.h"
#include "qela/app/panels/panel_flows.h"
#include "qela/app/ui/file_picker.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/tone.h"
#include "qela/testing/run_task.h"

namespace qela::app::ui {
namespace {

namespace fs = std::filesystem;
using qela::testing::run;

// A flow's work driven from the test like any task; a tab gone meanwhile just ends it.
QCoro::Task<> plainCopyAsTask(ScreenTask<> task) {
  try {
    co_await std::move(task);
  } catch (const ObjectGone&) {
  }
}

// 2026-03-05 00:07 UTC, which the suite's TZ (Asia/Seoul) shows as 3/5 09:07.
constexpr std::uint64_t kSavedMs = 1772669220000;

// An entry with just an id and a name; each test sets the fields it is about and leaves the rest
// at their defaults.
OpenedFileEntry entry(const char* name = "보고서.docx") {
  OpenedFileEntry e;
  e.fileId = "F1";
  e.displayName = QString::fromUtf8(name);
  return e;
}

// --- Status line -------------------------------------------------------------------------

TEST(OpenedFileStatusLine, FirstRuleThatAppliesWins) {
  struct Case {
    const char* what;
    bool shared;
    bool readOnly;
    OpenedFileStatus status;
    std::optional<std::uint64_t> savedMs;
    std::int64_t revision;
    const char* line;
  };
  // The early rows also meet a later rule's condition, so they show the order and not just the
  // wording: the first is shared, read-only, saving and has a save time, yet only the shared text
  // appears. The last row goes back 9 hours and 1 minute from 09:07, which gives 00:06 on the same
  // day and checks the leading zeros.
  const Case cases[] = {
      {"shared before read-only and saving", true, true, OpenedFileStatus::saving, kSavedMs, 2,
       "공유 파일 · 읽기 전용"},
      {"read-only before saving", false, true, OpenedFileStatus::saving, kSavedMs, 2,
       "열람 중 · 편집하려면 복사본을 저장한 뒤 다시 보호해 주세요"},
      {"saving before saved", false, false, OpenedFileStatus::saving, kSavedMs, 2,
       "보호파일에 저장하는 중…"},
      {"save failed before saved", false, false, OpenedFileStatus::saveFailed, kSavedMs, 2,
       "저장 실패 · 수정본은 남아 있습니다"},
      {"never saved back", false, false, OpenedFileStatus::editing, std::nullopt, 1,
       "편집 중 · 저장하면 자동으로 다시 보호합니다"},
      {"saved: revision and local time", false, false, OpenedFileStatus::editing, kSavedMs, 3,
       "저장됨 · 3번째 버전 · 3/5 09:07"},
      {"single-digit hour and minute keep two digits", false, false, OpenedFileStatus::editing,
       kSavedMs - 9 * 3600 * 1000ull - 60000, 12, "저장됨 · 12번째 버전 · 3/5 00:06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedFileEntry e = entry();
    e.shared = c.shared;
    e.readOnly = c.readOnly;
    e.status = c.status;
    e.lastSavedMs = c.savedMs;
    e.revision = c.revision;
    EXPECT_EQ(openedFileStatusLine(e), QString::fromUtf8(c.line));
    EXPECT_EQ(openedFileSubtitle(e), QString::fromUtf8(c.line));
    // A message of the file stands in the line's place, whatever the rule.
    e.message = QStringLiteral("문서가 아직 열려 있습니다.");
    EXPECT_EQ(openedFileSubtitle(e), QStringLiteral("문서가 아직 열려 있습니다."));
  }
}

// --- Open-files panel ----------------------------------------------------------------------

TEST(OpenFilesPanel, ButtonsFollowTheFileAndHoldWhileClosingOrSaving) {
  struct Case {
    const char* what;
    bool readOnly;
    bool closing;
    bool saveInFlight;
    const char* mainLabel;
    bool enabled;
  };
  // Closing changes the label and outranks read-only, while a running save keeps the label and
  // only disables. Both buttons share one expected state, so a plain copy cannot be started while
  // the file is being closed or saved.
  const Case cases[] = {
      {"editable", false, false, false, "보호 파일에 저장하고 닫기", true},
      {"read-only", true, false, false, "잠그고 닫기", true},
      {"closing", false, true, false, "닫는 중…", false},
      {"read-only closing", true, true, false, "닫는 중…", false},
      {"saving", false, false, true, "보호 파일에 저장하고 닫기", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedFileEntry e = entry();
    e.readOnly = c.readOnly;
    e.closing = c.closing;
    e.saveInFlight = c.saveInFlight;
    OpenFilesPanel panel({e}, {});
    ASSERT_EQ(panel.entries().size(), 1);
    const OpenFileEntryView& view = panel.entries().front();
    // Only a shared file gets the view button; none of these cases is shared.
    EXPECT_EQ(view.viewButton, nullptr);
    ASSERT_NE(view.mainButton, nullptr);
    ASSERT_NE(view.plainCopyButton, nullptr);
    EXPECT_EQ(view.mainButton->text(), QString::fromUtf8(c.mainLabel));
    EXPECT_EQ(view.plainCopyButton->text(), QStringLiteral("보호 없이 복사본 저장"));
    EXPECT_EQ(view.mainButton->isEnabled(), c.enabled);
    EXPECT_EQ(view.plainCopyButton->isEnabled(), c.enabled);
  }
}

// A shared file gets buttons to view it again and to lock it, but none for a plain copy. The
// plainCopy callback reports a failure if it is ever called, and the two others record the file id
// to show that the click carried the right entry.
TEST(OpenFilesPanel, SharedFileIsViewedAgainOrLockedNeverCopiedPlainly) {
  OpenedFileEntry e = entry("받은 계약서.pdf");
  e.shared = true;
  e.readOnly = true;
  std::vector<std::string> viewed;
  std::vector<std::string> closed;
  OpenFilesActions actions;
  actions.openShared = [&](const OpenedFileEntry& f) { viewed.push_back(f.fileId); };
  actions.close = [&](const OpenedFileEntry& f) { closed.push_back(f.fileId); };
  actions.plainCopy = [](const OpenedFileEntry&) { ADD_FAILURE() << "copied"; };
  OpenFilesPanel panel({e}, actions);
  const OpenFileEntryView& view = panel.entries().front();
  EXPECT_EQ(view.plainCopyButton, nullptr);
  ASSERT_NE(view.viewButton, nullptr);
  EXPECT_EQ(view.viewButton->text(), QStringLiteral("열린 파일 보기"));
  view.viewButton->click();
  EXPECT_EQ(viewed, std::vector<std::string>{"F1"});
  ASSERT_NE(view.mainButton, nullptr);
  EXPECT_EQ(view.mainButton->text(), QStringLiteral("잠그고 닫기"));
  view.mainButton->click();
  EXPECT_EQ(closed, std::vector<std::string>{"F1"});
}

TEST(OpenFilesPanel, NoteOnlyWhenAFileCouldBeCopiedPlainly) {
  struct Case {
    const char* what;
    std::vector<bool> shared;
    bool note;
  };
  const Case cases[] = {
      {"only received files", {true, true}, false},
      {"one own file among received", {true, false}, true},
      {"own files", {false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OpenedFileEntry> files;
    for (bool shared : c.shared) {
      OpenedFileEntry e = entry();
      // Gives each entry its own id: F10 for the first, F11 for the second.
      e.fileId += std::to_string(files.size());
      e.shared = shared;
      e.readOnly = shared;
      files.push_back(e);
    }
    OpenFilesPanel panel(files, {});
    EXPECT_EQ(panel.entries().size(), static_cast<qsizetype>(files.size()));
    // The note speaks about plain copies, so it appears as soon as one file is not shared and is
    // missing when all are.
    ASSERT_EQ(panel.note() != nullptr, c.note);
    if (c.note) {
      EXPECT_EQ(panel.note()->text(),
                QStringLiteral(
                    "복사본에는 QELA 보호가 적용되지 않으며, 열려 있는 파일은 닫히지 않습니다."));
    }
  }
}

TEST(OpenFilesPanel, FailedSaveShowsTheErrorIconAndItsMessage) {
  OpenedFileEntry failed = entry();
  failed.status = OpenedFileStatus::saveFailed;
  failed.message = QStringLiteral("보호파일이 바뀌어 저장하지 못했습니다.");
  OpenedFileEntry editing = entry();
  OpenFilesPanel panel({failed, editing}, {});
  const OpenFileEntryView& bad = panel.entries().at(0);
  const OpenFileEntryView& good = panel.entries().at(1);
  EXPECT_EQ(bad.icon->text(), iconGlyph(Icon::error));
  EXPECT_EQ(bad.subtitle->text(), *failed.message);
  const QString error = errorColor().name(QColor::HexRgb);
  // Case is ignored because the colour's hex digits may be written either way in the style sheet.
  EXPECT_TRUE(bad.icon->styleSheet().contains(error, Qt::CaseInsensitive));
  EXPECT_TRUE(bad.subtitle->styleSheet().contains(error, Qt::CaseInsensitive));
  EXPECT_EQ(good.icon->text(), iconGlyph(Icon::editDocument));
  EXPECT_FALSE(good.subtitle->styleSheet().contains(error, Qt::CaseInsensitive));
}

// --- Recovery panel ------------------------------------------------------------------------

TEST(RecoveryPanel, ChoicesWaitWhileTheTabIsBusyAndCarryTheirRecord) {
  RecoverableCopy record;
  record.fileId = "F7";
  record.name = "견적서.xlsx";
  record.documentPath = "/nowhere/opened_a/견적서.xlsx";
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    std::vector<std::string> calls;
    RecoveryActions actions;
    actions.saveAsPlainFile = [&](const RecoverableCopy& r) {
      calls.push_back("plain " + r.fileId);
    };
    actions.discard = [&](const RecoverableCopy& r) { calls.push_back("discard " + r.fileId); };
    actions.approveAndSave = [&](const RecoverableCopy& r) {
      calls.push_back("approve " + r.fileId);
    };
    RecoveryPanel panel({record}, busy, actions);
    ASSERT_EQ(panel.entries().size(), 1);
    const RecoveryEntryView& view = panel.entries().front();
    const QList<QPushButton*> buttons{view.plainFileButton, view.discardButton, view.approveButton};
    EXPECT_EQ(view.plainFileButton->text(), QStringLiteral("일반 파일로 저장"));
    EXPECT_EQ(view.discardButton->text(), QStringLiteral("버리기"));
    EXPECT_EQ(view.approveButton->text(), QStringLiteral("승인 후 저장"));
    for (QPushButton* b : buttons) {
      EXPECT_EQ(b->isEnabled(), !busy);
      b->click();  // a disabled button does not react
    }
    // The idle pass expects one call per button, in the order of the list above, each carrying the
    // id F7 of its record.
    const std::vector<std::string> expected =
        busy ? std::vector<std::string>{}
             : std::vector<std::string>{"plain F7", "discard F7", "approve F7"};
    EXPECT_EQ(calls, expected);
  }
}

// --- Plain copies --------------------------------------------------------------------------

class ScriptedFolderPicker final : public FilePicker {
 public:
  // Left empty, it stands for a cancelled chooser.
  std::optional<QString> folder;
  QStringList titles;
  std::function<void()> whileOpen;  // runs while the chooser is open

  QCoro::Task<std::optional<PickedFile>> pickFile(QWidget*, QString, QStringList,
                                                  QString) override {
    // Only pickFolder is scripted; the other choosers answer as if nothing was picked.
    co_return std::nullopt;
  }
  QCoro::Task<std::vector<PickedFile>> pickFiles(QWidget*, QString, QStringList, QString) override {
    co_return std::vector<PickedFile>{};
  }
  QCoro::Task<std::optional<QString>> pickFolder(QWidget*, QString title, QString) override {
    titles.push_back(title);
    // Runs before the answer is read, so a test can change the surroundings, such as replacing the
    // tab, while the flow is still waiting.
    if (whileOpen) whileOpen();
    std::optional<QString> copy = folder;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> saveBytes(QWidget*, QString, QString, QByteArray,
                                                QString) override {
    co_return std::nullopt;
  }
};

// A file that cannot be opened gives a marker text, so a comparison fails with a readable value
// and does not mistake it for an empty file.
std::string readAll(const fs::path& path) {
  QFile f(QString::fromStdString(path.string()));
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll().toStdString();
}

// Returns void because ASSERT_TRUE needs it; a failed assertion ends this helper, not the test
// that called it.
void writeAll(const fs::path& path, const std::string& text) {
  QFile f(QString::fromStdString(path.string()));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text.data(), static_cast<qint64>(text.size()));
}

// Lays out a miniature cache: an open-files root with one copy folder inside, and a separate
// output folder beside the cache. The tab is shown by a navigator so that the flow can find it for
// the snack bar, and its message callback collects each text in order.
class PlainCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    base = fs::path(m_dir.path().toStdString());
    root = base / "cache/QELA/tmp/qela_open";
    fs::create_directories(root / "opened_abc123");
    copy = root / "opened_abc123" / "메모.txt";
    writeAll(copy, "edited text");
    target = base / "out";
    fs::create_directories(target);
    m_tabWidget = new QWidget;
    m_nav.setFirstRoute(m_tabWidget);
    tab.widget = m_tabWidget;
    tab.picker = &picker;
    tab.openRoot = root;
    tab.setMessage = [this](const QString& text) { messages.push_back(text); };
  }

  void save(const std::string& name) {
    run(plainCopyAsTask(saveAsPlainFile(tab, copy.string(), name)));
  }

  QTemporaryDir m_dir;
  Navigator m_nav;
  QWidget* m_tabWidget = nullptr;
  fs::path base, root, copy, target;
  ScriptedFolderPicker picker;
  PanelTab tab;
  QStringList messages;
};

TEST_F(PlainCopyTest, WritesANewPlainFileAndSaysItIsUnprotected) {
  picker.folder = QString::fromStdString(target.string());
  // An older error in the list makes the later check meaningful: the success path has to send an
  // empty text after it.
  messages.push_back(QStringLiteral("이전 오류"));
  save("메모.txt");
  EXPECT_EQ(picker.titles, QStringList{QStringLiteral("일반 파일을 저장할 폴더 선택")});
  EXPECT_EQ(readAll(target / "메모.txt"), "edited text");
  struct stat st {};
  ASSERT_EQ(::stat((target / "메모.txt").c_str(), &st), 0);
  // The mask drops the file-type bits; 0600 means the owner alone can read and write the plain
  // copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(messages.back(), QString());
  EXPECT_EQ(m_nav.snackBarText(),
            QStringLiteral("일반 파일로 저장했어요. 이 복사본에는 QELA 보호가 적용되지 않습니다."));
  // The copy stays where it was, for the watch and the close.
  EXPECT_EQ(readAll(copy), "edited text");
}

// The exclusive write has to fail on a taken name; the user then sees the general failure line and
// no snack bar.
TEST_F(PlainCopyTest, ExistingNameFailsAndLeavesThatFile) {
  writeAll(target / "메모.txt", "someone else's file");
  picker.folder = QString::fromStdString(target.string());
  save("메모.txt");
  EXPECT_EQ(readAll(target / "메모.txt"), "someone else's file");
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages.back(), QString::fromUtf8(kPlainCopyFailed));
  EXPECT_EQ(m_nav.snackBarText(), QString());
  // Nothing else was left in the folder (no temporary under another name).
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

// Each case is checked twice: plainCopyTarget on its own must throw, and the full flow must turn
// that into exactly one message and no file.
TEST_F(PlainCopyTest, RefusedTargetsWriteNothing) {
  // Its path text lies outside the root, so just the resolved-path check in plainCopyTarget can
  // catch it.
  fs::create_symlink(root, base / "link-to-root");
  struct Case {
    const char* what;
    std::string name;
    fs::path folder;
  };
  const Case cases[] = {
      {"protected-file extension", "메모.qela", target},
      {"extension in mixed case", "메모.QeLa", target},
      {"extension in capitals", "MEMO.QELA", target},
      {"the copies' root", "메모2.txt", root},
      {"a copy folder", "메모2.txt", root / "opened_abc123"},
      {"a link to the root", "메모2.txt", base / "link-to-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)plainCopyTarget(c.folder.string(), c.name, root), FileSystemError);
    messages.clear();
    picker.folder = QString::fromStdString(c.folder.string());
    save(c.name);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.back(), QString::fromUtf8(kPlainCopyFailed));
    EXPECT_FALSE(fs::exists(c.folder / c.name));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 0);
}

TEST(PlainCopyTarget, NameIsSanitisedIntoTheChosenFolder) {
  // A plain text path; where it does not exist, resolving it fails and the decision rests on the
  // text comparison alone.
  const fs::path root = "/home/u/.cache/QELA/tmp/qela_open";
  struct Case {
    const char* name;
    const char* target;
  };
  // The extension rule looks at the end of the name only, so .qela in the middle passes. A name
  // with directories shrinks to its last part, which keeps the target in the chosen folder. A file
  // may share the root's name when it lies elsewhere.
  const Case cases[] = {
      {"report.qela.txt", "/srv/out/report.qela.txt"},
      {"../../etc/passwd", "/srv/out/passwd"},
      {"qela_open", "/srv/out/qela_open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plainCopyTarget("/srv/out", c.name, root), c.target);
  }
  // A folder beside the root whose name merely starts like it is not inside it.
  EXPECT_EQ(plainCopyTarget("/home/u/.cache/QELA/tmp/qela_open2", "a.txt", root),
            "/home/u/.cache/QELA/tmp/qela_open2/a.txt");
}

// A folder is ready to be picked, so the empty title list proves that the check of the copy comes
// first.
TEST_F(PlainCopyTest, MissingCopyFailsBeforeAnyChooser) {
  fs::remove(copy);
  picker.folder = QString::fromStdString(target.string());
  save("메모.txt");
  EXPECT_TRUE(picker.titles.isEmpty());
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages.back(), QString::fromUtf8(kPlainCopyFailed));
}

TEST_F(PlainCopyTest, CancelledChooserEndsQuietly) {
  // picker.folder is still unset here, which the flow sees as a cancelled chooser.
  save("메모.txt");
  EXPECT_EQ(picker.titles.size(), 1);
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(m_nav.snackBarText(), QString());
}

// The chooser does return a folder, yet the flow must stop when it resumes: without its tab it
// neither writes the file nor sends a message.
TEST_F(PlainCopyTest, TabGoneWhileChoosingTouchesNothing) {
  picker.folder = QString::fromStdString(target.string());
  picker.whileOpen = [this] { m_nav.setFirstRoute(new QWidget); };  // the tab is replaced
  save("메모.txt");
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_FALSE(fs::exists(target / "메모.txt"));
}

// --- File row -------------------------------------------------------------------------------

TEST(FileRow, LayoutFollowsTheWidth) {
  struct Case {
    const char* what;
    int width;
    bool compact;
    const char* subtitle;
    FileRow::Layout layout;
    bool showsCompact;
  };
  // Width decides first: from kNarrowWidth up the row is wide even with a two-line subtitle. Below
  // it, compact actions replace the full ones if there are any, and a subtitle with a line break
  // moves the actions under the text.
  const Case cases[] = {
      {"wide", 800, true, "3/5 09:07\n12 KB", FileRow::Layout::wide, false},
      {"narrow with compact actions", 400, true, "3/5 09:07", FileRow::Layout::narrow, true},
      {"narrow without compact actions", 400, false, "3/5 09:07", FileRow::Layout::narrow, false},
      {"narrow, subtitle of two lines", 400, true, "3/5 09:07\n12 KB",
       FileRow::Layout::narrowStacked, true},
      {"just wide enough", FileRow::kNarrowWidth, true, "a\nb", FileRow::Layout::wide, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* actions = new QPushButton(QStringLiteral("열기"));
    QWidget* compact = c.compact ? new QPushButton(QStringLiteral("⋯")) : nullptr;
    FileRow row(QStringLiteral("계약서.pdf"), QString::fromUtf8(c.subtitle), actions, compact);
    row.resize(c.width, 80);
    row.show();
    // Applies the layout now, so the geometry read below is valid without running the event loop.
    row.layout()->activate();
    EXPECT_EQ(row.currentLayout(), c.layout);
    QWidget* shown = c.showsCompact ? compact : actions;
    EXPECT_EQ(row.shownActions(), shown);
    EXPECT_TRUE(shown->isVisible());
    if (compact != nullptr && compact != shown) {
      EXPECT_FALSE(compact->isVisible());
    }
    if (c.layout == FileRow::Layout::narrowStacked) {
      // Under the text, at the right edge.
      EXPECT_GT(shown->geometry().top(), FileRow::kBadgeSize - 1);
      EXPECT_EQ(shown->geometry().right(), row.contentsRect().right());
    } else {
      // Beside the text: the actions start within the badge's height.
      EXPECT_LT(shown->geometry().top(), FileRow::kBadgeSize);
    }
  }
}

TEST(FileRow, BadgeShowsTheKindOfTheName) {
  struct Case {
    const char* name;
    Icon icon;
  };
  // Capital letters do not matter in the extension. A type without an icon of its own and a name
  // without an extension both get the general file icon.
  const Case cases[] = {{"보고서.HWPX", Icon::document},
                        {"scan.tiff", Icon::image},
                        {"photo.HEIC", Icon::image},
                        {"archive.zip", Icon::file},
                        {"README", Icon::file}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRow row(QString::fromUtf8(c.name), QString(), nullptr);
    EXPECT_EQ(row.badgeGlyph(), iconGlyph(c.icon));
  }
}

TEST(FileRow, LongNameTakesTwoLinesWithAnEllipsis) {
  // Repeated six times to be far too long for two lines at a width of 420.
  const QString name =
      QStringLiteral("아주 긴 이름의 분기별 영업 실적 보고서 최종본 수정 ").repeated(6) +
      QStringLiteral(".docx");
  FileRow row(name, QStringLiteral("3/5 09:07"), nullptr);
  row.resize(420, 120);
  row.show();
  // Pending resize and layout events are handled first, as the shown name depends on the final
  // width.
  QCoreApplication::processEvents();
  const QStringList lines = row.shownName().split(QLatin1Char('\n'));
  EXPECT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral("…")));
  // A short name stays whole.
  FileRow shortRow(QStringLiteral("메모.txt"), QString(), nullptr);
  shortRow.resize(420, 80);
  shortRow.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(shortRow.shownName(), QStringLiteral("메모.txt"));
}

}  // namespace
}  // namespace qela::app::ui
