/*
 * Defines what a vault item consists of: the tag, label and field list of each type, the small
 * JSON object with type, title and site, and the VaultFields container that clears its texts
 * through wipeText. Reading is lenient: an unknown type becomes a note and a missing text becomes
 * empty, so readVaultMeta returns a usable value for whatever JSON it gets. The helpers at the end
 * make item ids, card masks and the titles that stand in for an empty name.
 */
#include "qela/app/items/vault_item.h"

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/services/api_client.h"
#include "qela/base64url.h"
#include "qela/json_text.h"

namespace qela::app {

QString vaultTypeTag(VaultItemType type) {
  switch (type) {
    case VaultItemType::login:
      return QStringLiteral("login");
    case VaultItemType::card:
      return QStringLiteral("card");
    case VaultItemType::note:
      return QStringLiteral("note");
  }
  return QStringLiteral("note");
}

QString vaultTypeLabel(VaultItemType type) {
  switch (type) {
    case VaultItemType::login:
      return QStringLiteral("로그인");
    case VaultItemType::card:
      return QStringLiteral("카드");
    case VaultItemType::note:
      return QStringLiteral("보안 메모");
  }
  return QStringLiteral("보안 메모");
}

// The lists are static, so the returned reference stays valid. Their order is the order of the
// editor's rows, and the last value of an entry marks a secret. A key used by several types, as
// memo is by all three, lets a typed text carry over when the type changes.
const std::vector<VaultFieldSpec>& vaultFieldSpecs(VaultItemType type) {
  static const std::vector<VaultFieldSpec> kLogin{
      {QStringLiteral("username"), QStringLiteral("아이디"), false},
      {QStringLiteral("password"), QStringLiteral("비밀번호"), true},
      {QStringLiteral("memo"), QStringLiteral("메모"), true}};
  static const std::vector<VaultFieldSpec> kCard{
      {QStringLiteral("holder"), QStringLiteral("카드 이름"), false},
      {QStringLiteral("number"), QStringLiteral("카드 번호"), true},
      {QStringLiteral("expiry"), QStringLiteral("유효기간"), false},
      {QStringLiteral("cvc"), QStringLiteral("CVC"), true},
      {QStringLiteral("pin"), QStringLiteral("비밀번호"), true},
      {QStringLiteral("memo"), QStringLiteral("메모"), true}};
  static const std::vector<VaultFieldSpec> kNote{
      {QStringLiteral("memo"), QStringLiteral("내용"), true}};
  switch (type) {
    case VaultItemType::login:
      return kLogin;
    case VaultItemType::card:
      return kCard;
    case VaultItemType::note:
      return kNote;
  }
  return kNote;
}

// Compares against vaultTypeTag, so reading and writing share one set of tags. A value that is not
// a string, or matches no tag, gives note.
VaultItemType vaultItemTypeFromTag(const nlohmann::json& value) {
  if (value.is_string()) {
    const QString tag = QString::fromStdString(value.get_ref<const std::string&>());
    for (const VaultItemType type : kVaultItemTypes) {
      if (vaultTypeTag(type) == tag) return type;
    }
  }
  return VaultItemType::note;
}

// A string yields its bare content, without quotes or escapes; other values yield their JSON text,
// so 42 becomes "42" and true becomes "true".
QString jsonTextForm(const nlohmann::json& value) {
  if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
  return QString::fromStdString(value.dump());
}

QString jsonTextForm(const nlohmann::ordered_json& value) {
  if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
  return QString::fromStdString(value.dump());
}

namespace {

// The caller must have checked that this is an object. A missing member and a null one both read
// as empty text.
QString memberText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return jsonTextForm(*it);
}

void appendMember(std::string& out, std::string_view key, const QString& value) {
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value.toStdString());
}

}  // namespace

// Members come in the fixed order t, title, site, and an empty site is left out, as in
// {"t":"note","title":"Wifi"}. readVaultMeta turns the absent site back into an empty text.
std::string vaultMetaJson(const VaultItemMeta& meta) {
  std::string out = "{";
  appendMember(out, "t", vaultTypeTag(meta.type));
  out += ',';
  appendMember(out, "title", meta.title);
  if (!meta.site.isEmpty()) {
    out += ',';
    appendMember(out, "site", meta.site);
  }
  out += '}';
  return out;
}

VaultItemMeta readVaultMeta(const nlohmann::json& object) {
  VaultItemMeta meta;
  if (!object.is_object()) return meta;
  const auto t = object.find("t");
  meta.type = t == object.end() ? VaultItemType::note : vaultItemTypeFromTag(*t);
  meta.title = memberText(object, "title");
  meta.site = memberText(object, "site");
  return meta;
}

void wipeText(QString& text) noexcept {
  // Calling data() on a shared QString would detach it first, and the wipe would then hit a fresh
  // copy. A shared text is therefore just let go here. The size counts UTF-16 units, so 8
  // characters are 16 bytes.
  if (!text.isEmpty() && text.isDetached()) {
    secureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text = QString();
}

VaultFields::VaultFields(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set(e.first, e.second);
}

VaultFields::~VaultFields() { clear(); }

VaultFields& VaultFields::operator=(VaultFields&& other) noexcept {
  // Moving onto itself must be skipped, because clear() would destroy the very entries to be kept.
  if (this != &other) {
    clear();
    m_entries = std::move(other.m_entries);
    other.m_entries.clear();
  }
  return *this;
}

VaultFields VaultFields::clone() const {
  VaultFields copy;
  copy.m_entries.reserve(m_entries.size());
  // Deep copies, so each holder wipes a buffer of its own.
  for (const Entry& e : m_entries) {
    copy.m_entries.emplace_back(e.first, QString(e.second.constData(), e.second.size()));
  }
  return copy;
}

// Replacing in place keeps a key unique and leaves it at its first position.
void VaultFields::set(const QString& key, QString value) {
  for (Entry& e : m_entries) {
    if (e.first == key) {
      wipeText(e.second);
      e.second = std::move(value);
      return;
    }
  }
  m_entries.emplace_back(key, std::move(value));
}

// None means the key is absent, which differs from a key stored with empty text.
std::optional<QString> VaultFields::value(const QString& key) const {
  for (const Entry& e : m_entries) {
    if (e.first == key) return e.second;
  }
  return std::nullopt;
}

void VaultFields::clear() {
  for (Entry& e : m_entries) wipeText(e.second);
  m_entries.clear();
}

QString newVaultItemId() {
  // 17 bytes encode to more than 22 full base64url characters, so the 22 kept carry 6 random bits
  // each, 132 in total. With 16 bytes the last character would carry just 2.
  const SecretBytes random = secureRandomBytes(17);
  const std::string text = encodeBase64Url(random.span());
  return QStringLiteral("pv_") + QString::fromLatin1(text.substr(0, 22));
}

QString cardNumberMask(const QString& number) {
  QString digits;
  for (const QChar c : number) {
    // Spaces and dashes drop out, so "1234-5678" gives the mask ending in 5678. With fewer than
    // four digits the mask stays empty.
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
  }
  QString mask;
  if (digits.size() >= 4) mask = QStringLiteral("•••• ") + digits.right(4);
  wipeText(digits);
  return mask;
}

QString siteNameFromUrl(const QString& site) {
  QString text = site.trimmed();
  if (text.isEmpty()) return {};
  if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("https://"));
  const std::optional<QUrl> uri = tryParseUri(text);
  if (!uri) return {};
  QString host = uri->host().toLower();
  if (host.startsWith(QStringLiteral("www."))) host.remove(0, 4);
  return host;
}

// A blank title falls back to the site's host for a login alone. An empty result tells the editor
// that the item cannot be saved yet.
QString effectiveTitle(const QString& title, VaultItemType type, const QString& site) {
  const QString trimmed = title.trimmed();
  if (trimmed.isEmpty() && type == VaultItemType::login) return siteNameFromUrl(site);
  return trimmed;
}

}  // namespace qela::app
