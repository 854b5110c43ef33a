#pragma once
// The row subtitles the opened contents give (a login's user name, a card's number mask). The
// contents of thousands of items open on workers, so the event loop stays free; only the
// subtitle texts come back, every opened field is wiped where it was opened, and each copied
// item key is wiped when its worker is done.

#include <QCoro/QCoroTask>
#include <QString>
#include <map>
#include <span>
#include <vector>

#include "qela/app/items/vault_item.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "qela/secret_bytes.h"

namespace qela::app {

// What one item's subtitle opens from: its sealed contents and a copy of its released key.
struct VaultSubtitleSource {
  QString id;
  VaultItemType type = VaultItemType::login;
  QString secret;
  SecretBytes itemKey;
};

// The items that can give a subtitle: a name part that opened, not a note, and a key the cache
// hands out (none while it is locked).
std::vector<VaultSubtitleSource> vaultSubtitleSources(const std::vector<VaultItem>& items,
                                                      const VaultItemKeyCache& cache);

// Item id to subtitle, non-empty ones only. Contents that do not open, or do not read, give no
// subtitle and a line in the debug log; any other failure is passed on.
std::map<QString, QString> openVaultSubtitles(std::span<const VaultSubtitleSource> sources,
                                              const QString& userId);

// openVaultSubtitles in parts side by side on the thread pool; the first failing part, in the
// sources' order, passes its failure on.
QCoro::Task<std::map<QString, QString>> openVaultSubtitlesOnWorker(
    std::vector<VaultSubtitleSource> sources, QString userId);

}  // namespace qela::app
