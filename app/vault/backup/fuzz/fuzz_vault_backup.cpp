// Fuzzes the vault backup file and the password CSV reader. The first byte picks what the rest
// is:
//   0: a backup file. Its reading derives no key when the file is refused as not a backup
//      (form, version or salt), and exactly one otherwise.
//   1: the plaintext inside a backup, sealed here under the test key so the reading reaches it.
//      Accepted records, written to a backup again and read back, are the same records, and
//      their plaintext is the same bytes both times.
//   2: CSV bytes. The rows the reader gives, written again as quoted CSV (the line end from the
//      next byte), read back as the same rows; the login mapping refuses or returns records.
// The key derivation is a stand-in that counts its runs and never suspends, so each task ends
// before its call returns.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/backup/csv_import.h"
#include "qela/app/backup/vault_backup.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/protection/share_key_wrap.h"

namespace app = qela::app;

namespace qela::app {
// The services' strict address reading, which the CSV mapping's site names use; their source
// would bring the whole network client into the fuzzer for these lines.
std::optional<QUrl> tryParseUri(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}
}  // namespace qela::app

namespace {

const QString kPassword = QStringLiteral("백업 비밀번호");
constexpr char kNotABackup[] = "QELA 비밀번호 백업 파일이 아닙니다.";

class CountingKdf final : public app::PassphraseKdf {
 public:
  QCoro::Task<qela::SecretBytes> derive(qela::SecretBytes,
                                        std::array<std::uint8_t, app::kArgon2SaltBytes>,
                                        app::Argon2Params) override {
    ++runs;
    co_return key();
  }
  static qela::SecretBytes key() {
    qela::SecretBytes out(32);
    for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = static_cast<std::uint8_t>(i);
    return out;
  }
  int runs = 0;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error,
                    bool& done) {
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

// The task's value, or what it threw rethrown.
template <typename T>
T finished(QCoro::Task<T>&& task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto driver = drive<T>(std::move(task), value, error, done);
  if (!done) std::abort();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

bool sameRecords(const std::vector<app::VaultRecord>& a, const std::vector<app::VaultRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].meta == b[i].meta) || !(a[i].fields == b[i].fields)) return false;
  }
  return true;
}

std::vector<app::VaultRecord> read(const QByteArray& file, int& runs) {
  CountingKdf kdf;
  auto records = finished(app::readVaultBackup(kdf, file, app::utf8Secret(kPassword)));
  runs = kdf.runs;
  return records;
}

void checkFile(const QByteArray& file) {
  CountingKdf kdf;
  try {
    (void)finished(app::readVaultBackup(kdf, file, app::utf8Secret(kPassword)));
  } catch (const app::FormatError& e) {
    if (e.message() == kNotABackup) {
      if (kdf.runs != 0) std::abort();
      return;
    }
  } catch (const app::AppError&) {
  }
  if (kdf.runs != 1) std::abort();
}

QByteArray sealedBackup(std::span<const std::uint8_t> plain) {
  const qela::SecretBytes key = CountingKdf::key();
  const std::string data = app::sealString(plain, key.span(), "qela-password-backup");
  return QByteArray::fromStdString(
      R"({"format":"qela-password-backup","v":1,"salt":"AAECAwQFBgcICQoLDA0ODw==","data":")" +
      data + "\"}");
}

void checkPlaintext(std::span<const std::uint8_t> plain) {
  int runs = 0;
  std::vector<app::VaultRecord> records;
  try {
    records = read(sealedBackup(plain), runs);
  } catch (const app::FormatError&) {
    return;
  }
  const qela::SecretBytes written = app::vaultBackupPlaintext(records);
  CountingKdf kdf;
  std::vector<app::VaultRecord> copies;
  for (const app::VaultRecord& record : records) {
    copies.push_back(app::VaultRecord{record.meta, record.fields.clone()});
  }
  const QByteArray rebuilt =
      finished(app::buildVaultBackup(kdf, std::move(copies), app::utf8Secret(kPassword)));
  const std::vector<app::VaultRecord> again = read(rebuilt, runs);
  if (kdf.runs != 1 || runs != 1 || !sameRecords(records, again)) std::abort();
  const qela::SecretBytes rewritten = app::vaultBackupPlaintext(again);
  if (written.size() != rewritten.size() ||
      !std::equal(written.data(), written.data() + written.size(), rewritten.data())) {
    std::abort();
  }
}

QString quotedCsv(const std::vector<QStringList>& rows, const QString& lineEnd) {
  QString out;
  for (const QStringList& row : rows) {
    for (qsizetype i = 0; i < row.size(); ++i) {
      if (i > 0) out += u',';
      QString field = row[i];
      field.replace(u'"', QStringLiteral("\"\""));
      out += u'"' + field + u'"';
    }
    out += lineEnd;
  }
  return out;
}

void checkCsv(std::uint8_t style, const QByteArray& bytes) {
  const QString text = app::decodePasswordCsv(bytes);
  const std::vector<QStringList> rows = app::parseCsv(text);
  static const std::array<QString, 3> kLineEnds = {QStringLiteral("\r\n"), QStringLiteral("\n"),
                                                   QStringLiteral("\r")};
  if (app::parseCsv(quotedCsv(rows, kLineEnds[style % 3])) != rows) std::abort();
  try {
    (void)app::mapCsvRows(text);
  } catch (const app::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  switch (data[0] % 3) {
    case 0:
      checkFile(rest);
      break;
    case 1:
      checkPlaintext(std::span<const std::uint8_t>(data + 1, size - 1));
      break;
    default:
      if (size >= 2) checkCsv(data[1], rest.mid(1));
      break;
  }
  return 0;
}
