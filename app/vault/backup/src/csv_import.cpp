#include "qela/app/backup/csv_import.h"

#include <QStringDecoder>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/secret_bytes.h"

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

// The field being read, in one buffer as large as the whole text, so that no text of it is left
// behind by a buffer that grew; each ended field is copied out at its exact size.
class FieldBuffer {
 public:
  explicit FieldBuffer(qsizetype capacity) { m_chars.reserve(static_cast<std::size_t>(capacity)); }
  // Every ended field was wiped as it was taken; this is what an interrupted read left.
  ~FieldBuffer() { secureWipe(m_chars.data(), m_chars.size() * sizeof(QChar)); }
  FieldBuffer(const FieldBuffer&) = delete;
  FieldBuffer& operator=(const FieldBuffer&) = delete;

  void append(QChar c) { m_chars.push_back(c); }
  QString take() {
    QString field(m_chars.data(), static_cast<qsizetype>(m_chars.size()));
    secureWipe(m_chars.data(), m_chars.size() * sizeof(QChar));
    m_chars.clear();
    return field;
  }

 private:
  std::vector<QChar> m_chars;
};

// Overwrites the texts it names when it goes, on every way out of its scope. A text that still
// shares its buffer with another holder is left to that holder (wipeText).
class TextsWipe {
 public:
  explicit TextsWipe(std::initializer_list<QString*> texts) : m_texts(texts) {}
  ~TextsWipe() {
    for (QString* text : m_texts) wipeText(*text);
  }
  TextsWipe(const TextsWipe&) = delete;
  TextsWipe& operator=(const TextsWipe&) = delete;

 private:
  std::vector<QString*> m_texts;
};

class RowsWipe {
 public:
  explicit RowsWipe(std::vector<QStringList>& rows) : m_rows(rows) {}
  ~RowsWipe() {
    for (QStringList& row : m_rows) {
      for (QString& field : row) wipeText(field);
    }
    m_rows.clear();
  }
  RowsWipe(const RowsWipe&) = delete;
  RowsWipe& operator=(const RowsWipe&) = delete;

 private:
  std::vector<QStringList>& m_rows;
};

// The bytes of a file, overwritten when it goes unless another holder shares them.
class BytesWipe {
 public:
  explicit BytesWipe(QByteArray& bytes) : m_bytes(bytes) {}
  ~BytesWipe() {
    if (m_bytes.isDetached()) secureWipe(m_bytes.data(), static_cast<std::size_t>(m_bytes.size()));
    m_bytes = QByteArray();
  }
  BytesWipe(const BytesWipe&) = delete;
  BytesWipe& operator=(const BytesWipe&) = delete;

 private:
  QByteArray& m_bytes;
};

// The keys of the rows already taken (site, user name and password of each).
class SeenLogins {
 public:
  SeenLogins() = default;
  ~SeenLogins() {
    while (!m_keys.empty()) {
      auto node = m_keys.extract(m_keys.begin());
      wipeText(node.value());
    }
  }
  SeenLogins(const SeenLogins&) = delete;
  SeenLogins& operator=(const SeenLogins&) = delete;

  // False when the same login came before.
  bool insert(const QString& site, const QString& user, const QString& password) {
    QString key;
    key.reserve(site.size() + user.size() + password.size() + 2);
    key.append(site).append(u'\n').append(user).append(u'\n').append(password);
    const bool added = m_keys.insert(key).second;
    wipeText(key);
    return added;
  }

 private:
  std::set<QString> m_keys;
};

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
  FieldBuffer field(text.size());
  bool inQuotes = false;
  qsizetype i = text.startsWith(QChar(0xFEFF)) ? 1 : 0;
  for (; i < text.size(); ++i) {
    const QChar c = text[i];
    if (inQuotes) {
      if (c == u'"') {
        if (i + 1 < text.size() && text[i + 1] == u'"') {
          field.append(QChar(u'"'));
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
      row.append(field.take());
    } else if (c == u'\r' || c == u'\n') {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      row.append(field.take());
      endRow(rows, row);
    } else {
      field.append(c);
    }
  }
  row.append(field.take());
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
  const RowsWipe rowsWipe(rows);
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
  SeenLogins seen;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const QStringList& row = rows[r];
    QString pass = cell(row, password);
    QString user = cell(row, username).trimmed();
    QString address = cell(row, url).trimmed();
    QString name = cell(row, title).trimmed();
    QString note = cell(row, notes).trimmed();
    // A cell may list several addresses: the first one is the site.
    qsizetype end = 0;
    while (end < address.size() && !address[end].isSpace() && address[end] != u',') ++end;
    QString site = address.left(end);
    const TextsWipe cellsWipe{&pass, &user, &address, &name, &note, &site};
    if (pass.isEmpty()) continue;
    if (!seen.insert(site, user, pass)) continue;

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
  return records;
}

std::vector<VaultRecord> readPasswordCsv(QByteArray bytes) {
  const BytesWipe bytesWipe(bytes);
  QString text = decodePasswordCsv(bytes);
  const TextsWipe textWipe{&text};
  return mapCsvRows(text);
}

}  // namespace qela::app
