#pragma once
// The vault backup file (extension `qelavault`): the compact JSON
//   {"format":"qela-password-backup","v":1,"salt":base64(16 bytes),"data":SealedString}
// whose data seals {"items":[{t, title, site?, fields:{...}}, ...]} under the Argon2id key of a
// backup password (label "qela-password-backup"; "v2:" data opens with the older set). The form,
// the version and the 16-byte salt are checked before any key is derived; the derivation runs on
// the KDF's worker. Plaintext is kept in buffers that wipe themselves.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QString>
#include <cstddef>
#include <vector>

#include "qela/app/items/vault_item.h"
#include "qela/app/protection/passphrase_kdf.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::size_t kMaxVaultBackupBytes = 64u << 20;
inline constexpr char kVaultBackupExtension[] = "qelavault";

// One item carried in or out: a backup entry, or an import record.
struct VaultRecord {
  VaultItemMeta meta;
  VaultFields fields;
};

// "QELA-password-backup-" + yyyyMMdd + ".qelavault".
QString vaultBackupFileName(QDate localDate);

// The UTF-8 JSON {"items":[...]} of the entries: each entry's name JSON with `fields` added.
SecretBytes vaultBackupPlaintext(const std::vector<VaultRecord>& entries);

// The bytes of a new backup file, with a fresh salt and the current Argon2id set. The password
// is its UTF-8, handed to the derivation (which wipes it).
QCoro::Task<QByteArray> buildVaultBackup(PassphraseKdf& kdf, std::vector<VaultRecord> entries,
                                         SecretBytes password);

// The records of a backup file. A file over 64 MiB, not strict UTF-8 JSON, or whose format, v,
// salt (base64 of 16 bytes) or data do not have their form fails with FormatError
// "QELA 비밀번호 백업 파일이 아닙니다." before anything is derived; a wrong password is a
// DecryptError; plaintext that is not an object with a list `items` is FormatError
// "백업 내용을 읽지 못했습니다.". List elements that are not objects are skipped; an item's
// fields are its `fields` object (every value as text), else none.
QCoro::Task<std::vector<VaultRecord>> readVaultBackup(PassphraseKdf& kdf, QByteArray bytes,
                                                      SecretBytes password);

}  // namespace qela::app
