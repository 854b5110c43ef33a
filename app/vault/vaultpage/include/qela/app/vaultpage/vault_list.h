#pragma once
// The vault list's rules: which listed items a kind chip and a search text keep and in what
// order, how many items each chip counts, and the subtitle of a row. Pure functions over the
// rows; an item whose name part did not open matches no kind and no search text and sorts last.

#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "qela/app/items/vault_item.h"

namespace qela::app {

// The kept items, sorted by their lower-cased title in UTF-16 code units (no locale collation).
std::vector<const VaultItem*> filterVaultItems(const std::vector<VaultItem>& items,
                                               std::optional<VaultItemType> kind,
                                               const QString& searchText);

// The number of listed items of a kind; all of them for none ("모든 항목").
int vaultKindCount(const std::vector<VaultItem>& items, std::optional<VaultItemType> kind);

// "다른 보호 암호로 저장됨" without a name part; else the subtitle taken from the opened
// contents; else a login's site name; else the type's label.
QString vaultItemSubtitle(const VaultItem& item, const std::map<QString, QString>& subtitles);

// The subtitle the opened contents give: a login's user name, a card's number mask; empty for
// a note and when the field is empty.
QString subtitleFromFields(VaultItemType type, const VaultFields& fields);

}  // namespace qela::app
