/*
 * Checks the logic beneath the file list without creating a widget: the functions that turn a
 * row's JSON into a kind, name, time or label, and FileListRows, which decides which rows show and
 * in what order. The function tests run tables of input and expected result. The FileListRows
 * tests load sampleRows() with dirOf() as the source of folders, change the query, kind, folder or
 * sort, and compare the names that namesOf() reads back. Those settings live in the object beside
 * the rows, so they stay in force across a later setRows() and combine with one another.
 */
#include "qela/app/file_list/file_list_rows.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>

namespace qela::app {
namespace {

using nlohmann::json;

struct KindCase {
  const char* name;
  FileKind kind;
};

// Only the text after the last dot counts: "photo.jpg.zip" is judged by "zip" and is other. A
// leading dot is enough, so ".png" is an image, while "pdf" has no dot and "trailing." has nothing
// after it, which makes both other.
TEST(FileKindOf, ReadsTheLastExtensionInAnyCase) {
  const KindCase cases[] = {
      {"report.PDF", FileKind::doc},       {"계약서.hwpx", FileKind::doc},
      {"slides.Key", FileKind::doc},       {"budget.numbers", FileKind::doc},
      {"photo.HEIC", FileKind::image},     {"scan.tiff", FileKind::image},
      {".png", FileKind::image},           {"photo.jpg.zip", FileKind::other},
      {"archive.tar.gz", FileKind::other}, {"README", FileKind::other},
      {"trailing.", FileKind::other},      {"pdf", FileKind::other},
      {"notes.md.bak", FileKind::other},   {"", FileKind::other},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(fileKindOf(QString::fromUtf8(c.name)), c.kind) << c.name;
  }
}

TEST(RowFields, NameFallsBackToFileNameAndTimeToCreatedAt) {
  EXPECT_EQ(rowDisplayName(json{{"name", "a.pdf"}, {"file_name", "b.pdf"}}),
            QStringLiteral("a.pdf"));
  EXPECT_EQ(rowDisplayName(json{{"file_name", "b.pdf"}}), QStringLiteral("b.pdf"));
  // A null member counts as missing, so the fallback applies just as when the key is absent.
  EXPECT_EQ(rowDisplayName(json{{"name", nullptr}, {"file_name", "b.pdf"}}),
            QStringLiteral("b.pdf"));
  EXPECT_EQ(rowDisplayName(json::object()), QString());
  EXPECT_EQ(rowTime(json{{"updated_at", 500}, {"created_at", 300}}), 500);
  EXPECT_EQ(rowTime(json{{"created_at", 300}}), 300);
  // Times may be integers or fractions; the half second survives the fallback to created_at.
  EXPECT_EQ(rowTime(json{{"updated_at", nullptr}, {"created_at", 300.5}}), 300.5);
  EXPECT_EQ(rowTime(json::object()), 0);
}

TEST(FolderLabel, KeepsTheLastTwoPartsOfEitherSlash) {
  // Empty parts between slashes are dropped, which is why "//server//share//" gives two parts and
  // "C:\" gives one. A path made of slashes alone has no part to show and comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\kim\\Documents", "kim › Documents"},
      {"/home/kim/docs/2024", "docs › 2024"},
      {"C:\\Users/kim\\문서", "kim › 문서"},
      {"/home/kim", "home › kim"},
      {"docs", "docs"},
      {"C:\\", "C:"},
      {"//server//share//", "server › share"},
      {"///", "///"},
      {"", ""},
  };
  for (const auto& [path, label] : cases) {
    EXPECT_EQ(folderLabel(QString::fromUtf8(path)), QString::fromUtf8(label)) << path;
  }
}

TEST(FormatShortDateTime, WritesLocalMonthDayHourMinute) {
  // ctest runs the suite in Asia/Seoul (UTC+9, no summer time); elsewhere the texts differ.
  ASSERT_EQ(qgetenv("TZ"), QByteArray("Asia/Seoul")) << "run through ctest, which sets TZ";
  EXPECT_EQ(formatShortDateTime(std::nullopt), QString());
  EXPECT_EQ(formatShortDateTime(1767398700), QStringLiteral("1/3 09:05"));
  EXPECT_EQ(formatShortDateTime(1793165400), QStringLiteral("10/28 14:30"));
  // Cut to whole milliseconds, never rounded into the next minute.
  EXPECT_EQ(formatShortDateTime(1798729199.9999), QStringLiteral("12/31 23:59"));
  // Nine hours earlier is 15:05 on January 2 in UTC but 00:05 on January 3 in Seoul, so this fails
  // if the date is taken in UTC.
  EXPECT_EQ(formatShortDateTime(1767398700 - 9 * 3600), QStringLiteral("1/3 00:05"));
}

TEST(FormatFileSize, OneDecimalWithTiesRoundedUp) {
  // Bytes are cut to a whole number, so 1023.9 gives 1023. The unit is chosen before rounding:
  // 1048575 is still below one MB, and its 1023.999 KB rounds to "1024.0 KB". MB is the largest
  // unit here, so 1073741824 stays at 1024.0 MB.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "0 B"}, {0, "0 B"},
      {1023, "1023 B"},      {1023.9, "1023 B"},
      {1024, "1.0 KB"},      {1280, "1.3 KB"},  // 1.25: a tie, up
      {1536, "1.5 KB"},      {3840, "3.8 KB"},  // 3.75: a tie, up
      {1075, "1.0 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},   {1310720, "1.3 MB"},  // 1.25 MB
      {5347738, "5.1 MB"},   {1073741824, "1024.0 MB"},
  };
  for (const auto& [size, text] : cases) {
    // A missing size is printed as -1 in a failure message, which tells it from the case of 0.
    EXPECT_EQ(formatFileSize(size), QString::fromUtf8(text)) << size.value_or(-1);
  }
}

// Rows named for what they test; folders come from the rows' own "dir" member here.
FileRows sampleRows() {
  // The order matters, as tests pick rows by index and expect it back from unsorted lists. Row 1
  // has only file_name and created_at, row 2 has no size and an updated_at older than its
  // created_at, and row 3 has no time and a null folder.
  return {
      json{{"name", "Budget.xlsx"}, {"size", 2048}, {"updated_at", 300}, {"dir", "/a/work"}},
      json{{"file_name", "beach.JPG"}, {"size", 9000}, {"created_at", 500}, {"dir", "/a/photos"}},
      json{
          {"name", "budget-old.zip"}, {"updated_at", 100}, {"created_at", 900}, {"dir", "/a/work"}},
      json{{"name", "메모.txt"}, {"size", 10}, {"dir", nullptr}},
  };
}

RowFolder dirOf() {
  return [](const FileRow& row) -> std::optional<QString> {
    if (!row.contains("dir") || !row["dir"].is_string()) return std::nullopt;
    return QString::fromStdString(row["dir"].get<std::string>());
  };
}

QStringList namesOf(const FileListRows& rows) {
  QStringList out;
  // visible() yields indexes into the loaded rows, not the rows themselves, so each is looked up
  // with row().
  for (int i : rows.visible()) out << rowDisplayName(rows.row(i));
  return out;
}

TEST(FileListRowsTest, SearchIgnoresCaseAndEndSpacesAndMatchesAnywhere) {
  FileListRows rows;
  rows.setRows(sampleRows(), dirOf());
  const std::pair<const char*, QStringList> cases[] = {
      {"BUDGET", {QStringLiteral("Budget.xlsx"), QStringLiteral("budget-old.zip")}},
      {"  get-o ", {QStringLiteral("budget-old.zip")}},
      {"jpg", {QStringLiteral("beach.JPG")}},
      {"메모", {QStringLiteral("메모.txt")}},
      {"   ",
       {QStringLiteral("Budget.xlsx"), QStringLiteral("beach.JPG"),
        QStringLiteral("budget-old.zip"), QStringLiteral("메모.txt")}},
      {"nothing", {}},
  };
  for (const auto& [query, expected] : cases) {
    rows.setQuery(QString::fromUtf8(query));
    EXPECT_EQ(namesOf(rows), expected) << query;  // unsorted: the loader's order
  }
}

TEST(FileListRowsTest, KindsFilterAndChipCountsIgnoreTheSearch) {
  FileListRows rows;
  rows.setRows(sampleRows(), dirOf());
  rows.setQuery(QStringLiteral("budget"));
  EXPECT_EQ(rows.counts().all, 4);
  // The two documents are Budget.xlsx and 메모.txt; the second is counted although the query
  // "budget" hides it.
  EXPECT_EQ(rows.counts().doc, 2);
  EXPECT_EQ(rows.counts().image, 1);
  EXPECT_EQ(rows.counts().other, 1);
  rows.setKind(KindFilter::doc);
  EXPECT_EQ(namesOf(rows), QStringList{QStringLiteral("Budget.xlsx")});
  rows.setKind(KindFilter::other);
  EXPECT_EQ(namesOf(rows), QStringList{QStringLiteral("budget-old.zip")});
  rows.setQuery({});
  rows.setKind(KindFilter::image);
  EXPECT_EQ(namesOf(rows), QStringList{QStringLiteral("beach.JPG")});
}

TEST(FileListRowsTest, FolderFiltersOnlyAmongTwoOrMoreAndAVanishedOneFiltersNothing) {
  FileListRows rows;
  rows.setRows(sampleRows(), dirOf());
  // Folders come back sorted and without duplicates: /a/work is met first and twice, yet is listed
  // once and after /a/photos. The null folder adds no entry.
  EXPECT_EQ(rows.folders(), (QStringList{QStringLiteral("/a/photos"), QStringLiteral("/a/work")}));
  rows.setChosenFolder(QStringLiteral("/a/work"));
  EXPECT_EQ(rows.activeFolder(), QStringLiteral("/a/work"));
  EXPECT_EQ(namesOf(rows),
            (QStringList{QStringLiteral("Budget.xlsx"), QStringLiteral("budget-old.zip")}));

  // A reload without that folder: every row shows, the choice itself stays.
  rows.setRows({sampleRows()[1], sampleRows()[3], json{{"name", "x.pdf"}, {"dir", "/b"}}}, dirOf());
  EXPECT_FALSE(rows.activeFolder().has_value());
  EXPECT_EQ(rows.visible().size(), 3u);
  EXPECT_EQ(rows.chosenFolder(), QStringLiteral("/a/work"));

  // One folder only: choosing it filters nothing.
  rows.setRows({sampleRows()[0], sampleRows()[2], sampleRows()[3]}, dirOf());
  // Both remaining folder values are /a/work, which is still the chosen one. With a single folder
  // the filter is off, so 메모.txt shows too although it has no folder.
  EXPECT_EQ(rows.folders().size(), 1);
  EXPECT_FALSE(rows.activeFolder().has_value());
  EXPECT_EQ(rows.visible().size(), 3u);
}

TEST(FileListRowsTest, SortsAndTheirFallbacks) {
  FileListRows rows;
  rows.setSorted(true);
  rows.setRows(sampleRows(), dirOf());
  rows.setSort(SortOrder::recent);  // updated_at, else created_at, else 0
  // The times compared are 500, 300, 100 and 0. budget-old.zip counts as 100, since its created_at
  // of 900 is used only when updated_at is missing.
  EXPECT_EQ(namesOf(rows),
            (QStringList{QStringLiteral("beach.JPG"), QStringLiteral("Budget.xlsx"),
                         QStringLiteral("budget-old.zip"), QStringLiteral("메모.txt")}));
  rows.setSort(SortOrder::size);  // without size last
  EXPECT_EQ(namesOf(rows),
            (QStringList{QStringLiteral("beach.JPG"), QStringLiteral("Budget.xlsx"),
                         QStringLiteral("메모.txt"), QStringLiteral("budget-old.zip")}));
  rows.setSort(SortOrder::name);  // lower-cased, code-unit order
  // "budget-old.zip" comes before "budget.xlsx" because '-' has a lower code than '.', and the
  // Hangul name follows the Latin ones.
  EXPECT_EQ(namesOf(rows),
            (QStringList{QStringLiteral("beach.JPG"), QStringLiteral("budget-old.zip"),
                         QStringLiteral("Budget.xlsx"), QStringLiteral("메모.txt")}));
}

}  // namespace
}  // namespace qela::app
