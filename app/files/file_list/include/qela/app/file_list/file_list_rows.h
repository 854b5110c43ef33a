#pragma once
// The rows of a file list and what the lists share about them: display name, time, kind,
// folder label, date and size texts, and the visible rows under a search text, a kind, a folder
// and a sort order. Each row's keys are worked out once when the rows arrive, so a keystroke
// only compares prepared texts.

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qela::app {

using FileRow = nlohmann::json;
using FileRows = std::vector<FileRow>;
// The folder a row's file lies in, none without one.
using RowFolder = std::function<std::optional<QString>(const FileRow&)>;

enum class FileKind { doc, image, other };
enum class KindFilter { all, doc, image, other };
enum class SortOrder { recent, name, size };

// "doc", "image" or "other" by the extension after the last ".", in any case.
FileKind fileKindOf(const QString& fileName);
// The row's `name`, else `file_name`, else the empty text.
QString rowDisplayName(const FileRow& row);
// The row's `updated_at`, else `created_at` (Unix seconds), else 0.
double rowTime(const FileRow& row);
// The last two parts of a path ("docs › 2024"), the only one or two when fewer.
QString folderLabel(const QString& path);
// "1/3 09:05" in local time; the empty text for none.
QString formatShortDateTime(std::optional<double> unixSeconds);
// "1023 B", "1.3 KB", "1.0 MB": one decimal, ties rounded up.
QString formatFileSize(std::optional<double> size);

// The loaded rows with their prepared keys, and the choices that decide which are visible.
class FileListRows {
 public:
  struct Counts {
    int all = 0;
    int doc = 0;
    int image = 0;
    int other = 0;
  };

  // folderOf: none when the list is not filtered by folder.
  void setRows(FileRows rows, const RowFolder& folderOf);
  const FileRows& rows() const { return m_rows; }
  const FileRow& row(int index) const { return m_rows[static_cast<std::size_t>(index)]; }

  void setQuery(const QString& searchText);
  void setKind(KindFilter kind) { m_kind = kind; }
  void setSort(SortOrder sort) { m_sort = sort; }
  // The chosen folder stays chosen even while it filters nothing.
  void setChosenFolder(std::optional<QString> folder) { m_chosenFolder = std::move(folder); }
  void setSorted(bool sorted) { m_sorted = sorted; }

  KindFilter kind() const { return m_kind; }
  SortOrder sort() const { return m_sort; }
  const std::optional<QString>& chosenFolder() const { return m_chosenFolder; }
  // The distinct folders of all rows, ascending.
  const QStringList& folders() const { return m_folders; }
  // The chosen folder while it is one of at least two; else none.
  std::optional<QString> activeFolder() const;
  // Kind counts over all loaded rows, whatever the search text.
  const Counts& counts() const { return m_counts; }

  // Indexes into rows() of the rows that pass the search, kind and folder, in display order.
  std::vector<int> visible() const;

 private:
  struct Keys {
    QString lowerName;
    FileKind kind;
    std::optional<QString> folder;
    double time;
    double size;
  };

  FileRows m_rows;
  std::vector<Keys> m_keys;
  QStringList m_folders;
  Counts m_counts;
  QString m_query;
  KindFilter m_kind = KindFilter::all;
  SortOrder m_sort = SortOrder::recent;
  std::optional<QString> m_chosenFolder;
  bool m_sorted = false;
};

}  // namespace qela::app
