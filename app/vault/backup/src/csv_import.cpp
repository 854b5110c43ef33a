#include "qela/app/backup/csv_import.h"

#include <QStringDecoder>
#include <array>
#include <optional>
#include <set>

#include "qela/app/crypto/standalone_errors.h"

namespace qela::app {
namespace {

FormatError unknownCsvFormat() {
  return FormatError(
      "비밀번호 CSV 형식을 알아보지 못했습니다. 다른 앱에서 \"비밀번호 내보내기(CSV)\"로 만든 "
      "파일인지 확인해 주세요.");
}

void endRow(std::vector<QStringList>& rows, QStringList& row) {
  for (const QString& field : row) {
    if (!field.isEmpty()) {
      rows.push_back(std::move(row));
      break;
    }
  }
  row = QStringList();
}

std::optional<qsizetype> columnOf(const QStringList& header,
                                  std::initializer_list<const char*> aliases) {
  for (qsizetype i = 0; i < header.size(); ++i) {
    for (const char* alias : aliases) {
      if (header[i] == QLatin1String(alias)) return i;
    }
  }
  return std::nullopt;
}

QString cell(const QStringList& row, std::optional<qsizetype> column) {
  if (!column || *column >= row.size()) return {};
  return row[*column];
}

}  // namespace

std::vector<QStringList> parseCsv(const QString& text) {
  std::vector<QStringList> rows;
  QStringList row;
  QString field;
  bool inQuotes = false;
  qsizetype i = text.startsWith(QChar(0xFEFF)) ? 1 : 0;
  for (; i < text.size(); ++i) {
    const QChar c = text[i];
    if (inQuotes) {
      if (c == u'"') {
        if (i + 1 < text.size() && text[i + 1] == u'"') {
          field.append(u'"');
          ++i;
        } else {
          inQuotes = false;
        }
      } else {
        field.append(c);
      }
      continue;
    }
    if (c == u'"') {
      inQuotes = true;
    } else if (c == u',') {
      row.append(std::move(field));
      field = QString();
    } else if (c == u'\r' || c == u'\n') {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      row.append(std::move(field));
      field = QString();
      endRow(rows, row);
    } else {
      field.append(c);
    }
  }
  row.append(std::move(field));
  endRow(rows, row);
  return rows;
}

QString decodePasswordCsv(const QByteArray& bytes) {
  if (static_cast<std::size_t>(bytes.size()) > kMaxPasswordCsvBytes) throw unknownCsvFormat();
  // Malformed sequences become U+FFFD; a leading byte-order mark stays for parseCsv to drop.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  return decoder.decode(bytes);
}

std::vector<VaultRecord> mapCsvRows(const QString& text) {
  std::vector<QStringList> rows = parseCsv(text);
  if (rows.size() < 2) throw FormatError("가져올 비밀번호가 없는 파일입니다.");
  QStringList header = rows.front();
  for (QString& name : header) name = name.trimmed().toLower();
  const auto title = columnOf(header, {"title", "name"});
  const auto url = columnOf(header, {"url", "login_uri", "website", "urls", "login url"});
  const auto username = columnOf(header, {"username", "login_username", "login name", "email"});
  const auto password = columnOf(header, {"password", "login_password"});
  const auto notes = columnOf(header, {"notes", "note", "comments"});
  if (!password || (!username && !url)) throw unknownCsvFormat();

  std::vector<VaultRecord> records;
  std::set<QString> seen;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const QStringList& row = rows[r];
    const QString pass = cell(row, password);
    const QString user = cell(row, username).trimmed();
    const QString address = cell(row, url).trimmed();
    const QString name = cell(row, title).trimmed();
    const QString note = cell(row, notes).trimmed();
    // A cell may list several addresses: the first one is the site.
    qsizetype end = 0;
    while (end < address.size() && !address[end].isSpace() && address[end] != u',') ++end;
    const QString site = address.left(end);
    if (pass.isEmpty()) continue;
    if (!seen.insert(site + u'\n' + user + u'\n' + pass).second) continue;

    VaultRecord record;
    record.meta.type = VaultItemType::login;
    record.meta.site = site;
    if (!name.isEmpty()) {
      record.meta.title = name;
    } else if (const QString host = siteNameFromUrl(site); !host.isEmpty()) {
      record.meta.title = host;
    } else {
      record.meta.title = user;
    }
    if (!user.isEmpty()) record.fields.set(QStringLiteral("username"), user);
    record.fields.set(QStringLiteral("password"), pass);
    if (!note.isEmpty()) record.fields.set(QStringLiteral("memo"), note);
    records.push_back(std::move(record));
  }
  for (QStringList& row : rows) {
    for (QString& f : row) wipeText(f);
  }
  return records;
}

}  // namespace qela::app
