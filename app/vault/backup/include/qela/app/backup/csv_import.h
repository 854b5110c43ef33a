#pragma once
// The password CSV exports of other applications, read as logins: a reader of RFC 4180-like
// text (quotes, doubled quotes, CR, LF or CRLF line ends, a leading byte-order mark) and the
// mapping of the header's column names to title, site, username, password and notes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <vector>

#include "qela/app/backup/vault_backup.h"

namespace qela::app {

inline constexpr std::size_t kMaxPasswordCsvBytes = 16u << 20;

// The rows of the text; a row whose fields are all empty is left out.
std::vector<QStringList> parseCsv(const QString& text);

// The file's text: UTF-8 with malformed sequences replaced. A file over 16 MiB fails with the
// CSV format message before it is decoded.
QString decodePasswordCsv(const QByteArray& bytes);

// Login records of the rows after the header, in order; rows without a password and repeated
// (site, username, password) rows are skipped. Fewer than two rows: FormatError
// "가져올 비밀번호가 없는 파일입니다."; no password column, or neither a username nor a url one:
// the CSV format message. The rows and the keys of the repeat check are wiped on every way out.
std::vector<VaultRecord> mapCsvRows(const QString& text);

// The login records of a file's bytes: decodePasswordCsv, then mapCsvRows. The bytes (when no
// other holder shares them) and the decoded text are wiped on every way out, failures included.
std::vector<VaultRecord> readPasswordCsv(QByteArray bytes);

}  // namespace qela::app
