/*
 * Selects, orders, counts and labels vault items for display. An item without meta has no type or
 * title to match, so it appears only when neither a kind nor a search text is set. The subtitle
 * functions work as a pair: subtitleFromFields() derives a text from opened fields, and
 * vaultItemSubtitle() prefers such a text over its own fallbacks.
 */
#include "qela/app/vaultpage/vault_list.h"

#include <algorithm>
#include <utility>

namespace qela::app {
namespace {

// An item without a name part sorts as U+FFFF: after every named item.
QString sortKey(const VaultItem& item) {
  return item.meta ? item.meta->title.toLower() : QString(QChar(0xFFFF));
}

}  // namespace

// The returned pointers aim into the caller's vector and dangle once it is destroyed or
// reallocated.
std::vector<const VaultItem*> filterVaultItems(const std::vector<VaultItem>& items,
                                               std::optional<VaultItemType> kind,
                                               const QString& searchText) {
  // A blank search matches everything. " Git " becomes "git" and finds a title "GitHub".
  const QString query = searchText.trimmed().toLower();
  // Each key is lower-cased once, not at every comparison of the sort.
  std::vector<std::pair<QString, const VaultItem*>> kept;
  for (const VaultItem& item : items) {
    if (kind && (!item.meta || item.meta->type != *kind)) continue;
    if (!query.isEmpty()) {
      if (!item.meta) continue;
      if (!item.meta->title.toLower().contains(query) &&
          !item.meta->site.toLower().contains(query)) {
        continue;
      }
    }
    kept.emplace_back(sortKey(item), &item);
  }
  // QString's operator< compares UTF-16 code units, which is the order wanted here.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const VaultItem*> sorted;
  sorted.reserve(kept.size());
  for (const auto& [key, item] : kept) sorted.push_back(item);
  return sorted;
}

// Without a kind, items lacking meta are counted too, so the counts by kind can add up to less
// than this total.
int vaultKindCount(const std::vector<VaultItem>& items, std::optional<VaultItemType> kind) {
  if (!kind) return static_cast<int>(items.size());
  return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const VaultItem& item) {
    return item.meta && item.meta->type == *kind;
  }));
}

// Falls back step by step: opened subtitle, then a login's site name, then the type's label.
QString vaultItemSubtitle(const VaultItem& item, const std::map<QString, QString>& subtitles) {
  if (!item.meta) return QStringLiteral("다른 보호 암호로 저장됨");
  if (const auto it = subtitles.find(item.id); it != subtitles.end()) return it->second;
  if (item.meta->type == VaultItemType::login) {
    const QString site = siteNameFromUrl(item.meta->site);
    if (!site.isEmpty()) return site;
  }
  return vaultTypeLabel(item.meta->type);
}

// An empty result means there is nothing to show; openVaultSubtitles() leaves it out of its map.
QString subtitleFromFields(VaultItemType type, const VaultFields& fields) {
  switch (type) {
    case VaultItemType::login:
      return fields.text(QStringLiteral("username"));
    case VaultItemType::card:
      return cardNumberMask(fields.text(QStringLiteral("number")));
    case VaultItemType::note:
      return {};
  }
  return {};
}

}  // namespace qela::app
