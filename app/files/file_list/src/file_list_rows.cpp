/*
 * Reads loosely typed JSON rows into comparison keys, then filters and orders them by index.
 * Missing or mistyped name, time and size fields fall back to defaults instead of rejecting a row.
 * setRows derives the keys, the kind counts and the folder list in one pass; visible then works on
 * those keys and the current choices alone. The indexes it returns point into the row vector and
 * hold only until the next setRows. The formatting functions share none of this state and work on
 * plain values.
 */
#include "qela/app/file_list/file_list_rows.h"

#include <QDateTime>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qela::app {
namespace {

// A numeric string such as "12" counts as no number, so the caller moves on to its fallback.
std::optional<double> numberAt(const FileRow& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Null counts as missing, but an empty string is a value and ends the search for a name. A value
// of another type is shown as its JSON text, so the number 42 becomes "42".
std::optional<QString> textAt(const FileRow& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// One decimal, a tie rounded up, for a value of at least 1. The digits of the double's exact
// decimal expansion decide, so 1.25 (1280 B) gives 1.3 where printf's rounding of the binary
// value gives 1.2.
QString oneDecimalTiesUp(double value) {
  if (value >= 1e15) return QString::number(value, 'f', 1);  // beyond any file; no ties there
  // Below the bound above, the whole part has at most 15 digits, so with the point and 330
  // decimals the text fits the buffer, and the tenths fit a long long.
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.330f", value);
  const QString text = QString::fromLatin1(digits);
  const qsizetype point = text.indexOf(QLatin1Char('.'));
  // Whole tenths as an integer, so the rounding adds exactly one.
  long long tenths = (text.left(point) + text.mid(point + 1, 1)).toLongLong();
  // For 1.25 the tenths are 12 and the next digit is 5, giving 13 and "1.3". Carries work the same
  // way: 1023.999 has tenths 10239 and becomes "1024.0".
  if (text.at(point + 2) >= QLatin1Char('5')) ++tenths;
  return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

}  // namespace

FileKind fileKindOf(const QString& fileName) {
  // Only the last dot counts: "a.tar.gz" is looked up as "gz" and ends as other, while ".pdf" is a
  // doc. A name without a dot has an empty extension, which is in neither set.
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  static const QSet<QString> docs = {
      QStringLiteral("pdf"),    QStringLiteral("doc"),  QStringLiteral("docx"),
      QStringLiteral("hwp"),    QStringLiteral("hwpx"), QStringLiteral("txt"),
      QStringLiteral("rtf"),    QStringLiteral("ppt"),  QStringLiteral("pptx"),
      QStringLiteral("xls"),    QStringLiteral("xlsx"), QStringLiteral("csv"),
      QStringLiteral("md"),     QStringLiteral("key"),  QStringLiteral("pages"),
      QStringLiteral("numbers")};
  static const QSet<QString> images = {QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                       QStringLiteral("png"),  QStringLiteral("heic"),
                                       QStringLiteral("heif"), QStringLiteral("gif"),
                                       QStringLiteral("webp"), QStringLiteral("bmp"),
                                       QStringLiteral("tif"),  QStringLiteral("tiff")};
  if (docs.contains(ext)) return FileKind::doc;
  if (images.contains(ext)) return FileKind::image;
  return FileKind::other;
}

QString rowDisplayName(const FileRow& row) {
  if (auto name = textAt(row, "name")) return *name;
  if (auto name = textAt(row, "file_name")) return *name;
  return {};
}

double rowTime(const FileRow& row) {
  if (auto t = numberAt(row, "updated_at")) return *t;
  if (auto t = numberAt(row, "created_at")) return *t;
  return 0;
}

QString folderLabel(const QString& path) {
  QStringList parts;
  // Both separators are accepted, even mixed: "C:\a/b\c" gives C:, a, b, c and the label "b › c".
  // The inner split drops the empty pieces that doubled or leading separators leave.
  for (const QString& part : path.split(QLatin1Char('\\'))) {
    for (const QString& piece : part.split(QLatin1Char('/'), Qt::SkipEmptyParts)) parts << piece;
  }
  // A path made of separators alone has no parts and is returned unchanged.
  if (parts.isEmpty()) return path;
  if (parts.size() >= 3) parts = parts.mid(parts.size() - 2);
  return parts.join(QStringLiteral(" › "));
}

QString formatShortDateTime(std::optional<double> unixSeconds) {
  // A value that is no time at all shows as none rather than as a made-up date.
  if (!unixSeconds || !std::isfinite(*unixSeconds)) return {};
  const double ms = std::trunc(*unixSeconds * 1000);
  // This bound also keeps the cast to qint64 below in range.
  if (std::fabs(ms) > 8.64e15) return {};
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::LocalTime);
  return local.toString(QStringLiteral("M/d HH:mm"));
}

QString formatFileSize(std::optional<double> size) {
  double v = size.value_or(0);
  // A missing or non-finite size reads as "0 B".
  if (!std::isfinite(v)) v = 0;
  if (v < 1024)
    return QString::number(static_cast<long long>(std::trunc(v))) + QStringLiteral(" B");
  // Dividing by 1024 is exact in binary floating point, so a tie in the size is still a tie when
  // it reaches the rounding.
  if (v >= 1048576) return oneDecimalTiesUp(v / 1024 / 1024) + QStringLiteral(" MB");
  return oneDecimalTiesUp(v / 1024) + QStringLiteral(" KB");
}

// The search text, kind, sort and chosen folder survive the change and apply to the new rows. An
// empty folderOf leaves each row without a folder, which also makes activeFolder none.
void FileListRows::setRows(FileRows rows, const RowFolder& folderOf) {
  m_rows = std::move(rows);
  m_keys.clear();
  m_keys.reserve(m_rows.size());
  m_counts = {};
  QSet<QString> folders;
  for (const FileRow& row : m_rows) {
    const QString name = rowDisplayName(row);
    Keys keys{.lowerName = name.toLower(),
              .kind = fileKindOf(name),
              .folder = folderOf ? folderOf(row) : std::nullopt,
              .time = rowTime(row),
              .size = numberAt(row, "size").value_or(0)};
    if (keys.folder) folders.insert(*keys.folder);
    ++m_counts.all;
    switch (keys.kind) {
      case FileKind::doc:
        ++m_counts.doc;
        break;
      case FileKind::image:
        ++m_counts.image;
        break;
      case FileKind::other:
        ++m_counts.other;
        break;
    }
    m_keys.push_back(std::move(keys));
  }
  m_folders = QStringList(folders.begin(), folders.end());
  // A QSet has no dependable order, and the folder menu finds its entries by their position in
  // this list.
  std::sort(m_folders.begin(), m_folders.end());
}

void FileListRows::setQuery(const QString& searchText) { m_query = searchText.trimmed().toLower(); }

std::optional<QString> FileListRows::activeFolder() const {
  // The choice is not cleared when a reload drops its folder; it filters again once the folder
  // comes back among at least two.
  if (m_chosenFolder && m_folders.size() >= 2 && m_folders.contains(*m_chosenFolder)) {
    return m_chosenFolder;
  }
  return std::nullopt;
}

std::vector<int> FileListRows::visible() const {
  const std::optional<QString> folder = activeFolder();
  std::vector<int> out;
  out.reserve(m_keys.size());
  for (std::size_t i = 0; i < m_keys.size(); ++i) {
    const Keys& k = m_keys[i];
    if (!m_query.isEmpty() && !k.lowerName.contains(m_query)) continue;
    switch (m_kind) {
      case KindFilter::all:
        break;
      case KindFilter::doc:
        if (k.kind != FileKind::doc) continue;
        break;
      case KindFilter::image:
        if (k.kind != FileKind::image) continue;
        break;
      case KindFilter::other:
        if (k.kind != FileKind::other) continue;
        break;
    }
    // With a folder active, a row that has none fails this comparison and is left out.
    if (folder && k.folder != folder) continue;
    out.push_back(static_cast<int>(i));
  }
  // Unsorted lists keep the order in which the rows were loaded.
  if (!m_sorted) return out;
  const auto& keys = m_keys;
  // Stable sorting keeps loaded order among equal keys. Names compare by code unit, so "10.txt"
  // comes before "9.txt"; a row without a size counts as 0.
  switch (m_sort) {
    case SortOrder::name:
      std::stable_sort(out.begin(), out.end(),
                       [&](int a, int b) { return keys[a].lowerName < keys[b].lowerName; });
      break;
    case SortOrder::size:
      std::stable_sort(out.begin(), out.end(),
                       [&](int a, int b) { return keys[a].size > keys[b].size; });
      break;
    case SortOrder::recent:
      std::stable_sort(out.begin(), out.end(),
                       [&](int a, int b) { return keys[a].time > keys[b].time; });
      break;
  }
  return out;
}

}  // namespace qela::app
