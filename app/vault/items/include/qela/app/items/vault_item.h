#pragma once
// The vault's item record: the three types with their ordered content fields, the name part
// (`meta`) with its compact JSON, the contents map, item ids, and the small text rules that the
// screens and the backup share (card mask, site name, effective title). Pure computation; the
// sealing of the three parts is in item_sealing.h.

#include <QString>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qela/app/errors/app_error.h"

namespace qela::app {

enum class VaultItemType { login, card, note };

// Always listed in this order (kind chips, the editor's type choice).
inline constexpr std::array<VaultItemType, 3> kVaultItemTypes{
    VaultItemType::login, VaultItemType::card, VaultItemType::note};

QString vaultTypeTag(VaultItemType type);
QString vaultTypeLabel(VaultItemType type);

struct VaultFieldSpec {
  QString key;
  QString label;
  bool secret;
};

// The content fields of a type, in the order they are shown and written.
const std::vector<VaultFieldSpec>& vaultFieldSpecs(VaultItemType type);

// The first type whose tag equals the value; anything else (missing, null, unknown, not text)
// reads as a note.
VaultItemType vaultItemTypeFromTag(const nlohmann::json& value);

struct VaultItemMeta {
  VaultItemType type = VaultItemType::note;
  QString title;
  QString site;  // a login's site as typed (trimmed); empty otherwise

  friend bool operator==(const VaultItemMeta&, const VaultItemMeta&) = default;
};

// Compact JSON with the members t, title and (only when not empty) site, in that order.
std::string vaultMetaJson(const VaultItemMeta& meta);
// Reads any object by the rules above; title and site are the text form of their values, empty
// when missing or null.
VaultItemMeta readVaultMeta(const nlohmann::json& object);

// The text form a member's value is read as: a string as it is, anything else as its compact
// JSON (a number as its decimal text).
QString jsonTextForm(const nlohmann::json& value);
QString jsonTextForm(const nlohmann::ordered_json& value);

// An item's contents: field key to text, in the order given. The values are secrets: the
// buffers this object alone holds are overwritten when it lets go of them. Copies are explicit.
class VaultFields {
 public:
  using Entry = std::pair<QString, QString>;

  VaultFields() = default;
  VaultFields(std::initializer_list<Entry> entries);
  ~VaultFields();
  VaultFields(VaultFields&& other) noexcept = default;
  VaultFields& operator=(VaultFields&& other) noexcept;
  VaultFields(const VaultFields&) = delete;
  VaultFields& operator=(const VaultFields&) = delete;

  VaultFields clone() const;
  // Replaces the value of a key that is there, else appends the pair.
  void set(const QString& key, QString value);
  std::optional<QString> value(const QString& key) const;
  // The value, or empty text when the key is absent.
  QString text(const QString& key) const { return value(key).value_or(QString()); }
  const std::vector<Entry>& entries() const { return m_entries; }
  bool empty() const { return m_entries.empty(); }
  std::size_t size() const { return m_entries.size(); }
  void clear();

  friend bool operator==(const VaultFields& a, const VaultFields& b) {
    return a.m_entries == b.m_entries;
  }

 private:
  std::vector<Entry> m_entries;
};

// Overwrites a text's buffer when no other QString shares it (a shared buffer belongs to its
// other holders, who wipe it themselves), then empties it.
void wipeText(QString& text) noexcept;

// One row of the vault list, still sealed apart from its name part.
struct VaultItem {
  QString id;
  QString secret;  // the sealed contents as the service returned them
  std::int64_t version = 0;
  std::optional<VaultItemMeta> meta;  // none when the name part did not open
};

// Plaintext that is JSON but not an object, or an item list member of the wrong kind. No screen
// shows its message.
class VaultTypeError : public AppError {
 public:
  explicit VaultTypeError(std::string description)
      : AppError("TYPE_ERROR", std::move(description)) {}
};

// "pv_" + the first 22 characters of the base64url text of 17 random bytes: 25 URL-safe
// characters, used in service paths as they are.
QString newVaultItemId();

// Four bullets and a space before the last four digits, when at least four decimal digits are
// left after removing every other character; else empty text.
QString cardNumberMask(const QString& number);
// The lower-case host of a site text, without a leading "www." ("https://" is assumed when no
// scheme is given); empty when blank or not a URI.
QString siteNameFromUrl(const QString& site);
// The trimmed title; for a login with an empty one the site name of its site.
QString effectiveTitle(const QString& title, VaultItemType type, const QString& site);

}  // namespace qela::app
