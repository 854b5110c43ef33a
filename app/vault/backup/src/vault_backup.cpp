/*
 * Writes vault records as a password-sealed JSON file and reads such a file back. Writing draws a
 * salt, derives a key from the password, renders the records as JSON and seals that text under the
 * key. Reading checks the outer JSON first, derives the key with the salt found there, opens the
 * sealed text and rebuilds the records. The two directions share no state, so the reader gets
 * everything but the password from the file itself. Format string and label must therefore stay
 * equal on both sides, or files already written stop opening.
 */
#include "qela/app/backup/vault_backup.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "qela/app/crypto/passphrase_key.h"
#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/items/secret_json.h"
#include "qela/base64.h"

namespace qela::app {
namespace {

constexpr std::string_view kBackupFormat = "qela-password-backup";
constexpr std::string_view kBackupLabel = "qela-password-backup";

FormatError notABackup() { return FormatError("QELA 비밀번호 백업 파일이 아닙니다."); }
FormatError unreadableContents() { return FormatError("백업 내용을 읽지 못했습니다."); }

struct BackupEnvelope {
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  std::string data;
};

// Everything a key derivation would be spent on is checked here first.
BackupEnvelope parseEnvelope(const QByteArray& bytes) {
  if (static_cast<std::size_t>(bytes.size()) > kMaxVaultBackupBytes) throw notABackup();
  nlohmann::json doc;
  try {
    // The parser throws on invalid UTF-8 as well as on broken syntax, so both end in the same
    // refusal.
    doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const nlohmann::json::exception&) {
    throw notABackup();
  }
  if (!doc.is_object()) throw notABackup();
  const auto format = doc.find("format");
  const auto version = doc.find("v");
  const auto salt = doc.find("salt");
  const auto data = doc.find("data");
  // In each group the end test and the type test stand before the read: an end iterator must not
  // be dereferenced, and get throws on the wrong type. A version written as 1.0 parses as a float
  // and is refused.
  if (format == doc.end() || !format->is_string() || format->get<std::string>() != kBackupFormat ||
      version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      salt == doc.end() || !salt->is_string() || data == doc.end() || !data->is_string()) {
    throw notABackup();
  }
  const auto saltBytes = decodeBase64(salt->get<std::string>(), kArgon2SaltBytes);
  // The exact size matters because the copy below fills a fixed array: a longer salt would write
  // past its end.
  if (!saltBytes || saltBytes->size() != kArgon2SaltBytes) throw notABackup();
  BackupEnvelope envelope;
  std::copy(saltBytes->begin(), saltBytes->end(), envelope.salt.begin());
  envelope.data = data->get<std::string>();
  return envelope;
}

// Parses into the ordered document type, so the members of `fields` reach readVaultFields in the
// file's order; the plain type would sort them by name.
std::vector<VaultRecord> recordsOf(const SecretBytes& plain) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(plain.data(), plain.data() + plain.size());
  } catch (const nlohmann::json::exception&) {
    throw unreadableContents();
  }
  const auto items = doc.is_object() ? doc.find("items") : doc.end();
  if (!doc.is_object() || items == doc.end() || !items->is_array()) {
    // Parsing copied the plaintext into the document's own strings, so they are overwritten before
    // this throw too.
    wipeJson(doc);
    throw unreadableContents();
  }
  std::vector<VaultRecord> records;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    VaultRecord record;
    // The name part's reading rules take the plain document type.
    nlohmann::json nameMembers = nlohmann::json::object();
    for (const char* key : {"t", "title", "site"}) {
      // Only members that are present are copied, so a missing `site` stays missing and does not
      // arrive as null.
      if (const auto it = item.find(key); it != item.end()) nameMembers[key] = *it;
    }
    record.meta = readVaultMeta(nameMembers);
    if (const auto fields = item.find("fields"); fields != item.end() && fields->is_object()) {
      record.fields = readVaultFields(*fields);
    }
    records.push_back(std::move(record));
  }
  wipeJson(doc);
  return records;
}

}  // namespace

QString vaultBackupFileName(QDate localDate) {
  return QStringLiteral("QELA-password-backup-") + localDate.toString(QStringLiteral("yyyyMMdd")) +
         u'.' + QLatin1String(kVaultBackupExtension);
}

SecretBytes vaultBackupPlaintext(const std::vector<VaultRecord>& entries) {
  SecretJsonWriter out(4096);
  out.raw("{\"items\":[");
  bool first = true;
  for (const VaultRecord& entry : entries) {
    if (!first) out.raw(",");
    first = false;
    std::string meta = vaultMetaJson(entry.meta);
    // For example {"title":"A"} becomes {"title":"A","fields":{...}}. This needs vaultMetaJson to
    // end exactly at its brace and to hold at least one member, or the comma that follows would
    // break the JSON.
    meta.pop_back();  // the closing brace: `fields` joins the same object
    out.raw(meta);
    out.raw(",\"fields\":");
    const SecretBytes fields = vaultFieldsJson(entry.fields);
    out.raw(std::string_view(reinterpret_cast<const char*>(fields.data()), fields.size()));
    out.raw("}");
  }
  out.raw("]}");
  return out.take();
}

// The KDF is held by reference across the wait and must outlive the task; entries and password are
// the coroutine's own.
QCoro::Task<QByteArray> buildVaultBackup(PassphraseKdf& kdf, std::vector<VaultRecord> entries,
                                         SecretBytes password) {
  std::array<std::uint8_t, kArgon2SaltBytes> saltBytes{};
  const SecretBytes random = secureRandomBytes(kArgon2SaltBytes);
  std::copy(random.span().begin(), random.span().end(), saltBytes.begin());
  const std::string salt = encodeBase64(saltBytes);
  QCoro::Task<SecretBytes> derivation =
      kdf.derive(std::move(password), saltBytes, kCurrentArgon2Params);
  const SecretBytes key = co_await std::move(derivation);
  // Rendered only once the key is there, so the JSON plaintext does not sit in memory during the
  // derivation.
  const SecretBytes plain = vaultBackupPlaintext(entries);
  const std::string data = sealString(plain.span(), key.span(), kBackupLabel);
  // The parts are joined without escaping, which holds only while salt and data contain no quote,
  // backslash or control character.
  std::string file = "{\"format\":\"qela-password-backup\",\"v\":1,\"salt\":\"";
  file += salt;
  file += "\",\"data\":\"";
  file += data;
  file += "\"}";
  co_return QByteArray::fromStdString(file);
}

QCoro::Task<std::vector<VaultRecord>> readVaultBackup(PassphraseKdf& kdf, QByteArray bytes,
                                                      SecretBytes password) {
  const BackupEnvelope envelope = parseEnvelope(bytes);
  // A "v2:" data was sealed under the older set.
  QCoro::Task<SecretBytes> derivation =
      kdf.derive(std::move(password), envelope.salt, argon2ParamsFor(envelope.data));
  const SecretBytes key = co_await std::move(derivation);
  // The file carries no separate password check: a wrong password shows only here, after a full
  // derivation.
  const SecretBytes plain = openSealed(envelope.data, key.span(), kBackupLabel);
  co_return recordsOf(plain);
}

}  // namespace qela::app
