#include "qela/preferences/preferences.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "qela/paths/xdg_paths.h"

namespace qela::platform {
namespace {

using nlohmann::json;

PreferencesError fromFileError(FileError e) {
  switch (e) {
    case FileError::io:
      return PreferencesError::io;
    case FileError::permission:
      return PreferencesError::permission;
    case FileError::tooLarge:
      return PreferencesError::corrupt;
    case FileError::exists:  // only never-replacing writes report it; these replace
      return PreferencesError::io;
  }
  return PreferencesError::io;
}

// JSON keeps the five kinds apart by itself: integers and doubles stay distinct in nlohmann's
// model, and a double is always written with a fraction or exponent.
std::optional<PreferenceValue> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return PreferenceValue(j.get<bool>());
    case json::value_t::number_integer:
      return PreferenceValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return PreferenceValue(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float:
      return PreferenceValue(j.get<double>());
    case json::value_t::string:
      return PreferenceValue(j.get<std::string>());
    case json::value_t::array: {
      std::vector<std::string> list;
      for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
      }
      return PreferenceValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

json toJson(const PreferenceValue& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

}  // namespace

FilePreferences::FilePreferences(std::filesystem::path file, Map values)
    : m_file(std::move(file)), m_values(std::move(values)) {}

std::filesystem::path FilePreferences::defaultFile() {
  // Without a home folder there is no place of the user's: an empty path fails to open.
  auto paths = XdgPaths::resolve(XdgEnvironment::current());
  return paths ? paths->configHome() / "QELA" / "preferences.json" : std::filesystem::path();
}

Result<std::unique_ptr<FilePreferences>, PreferencesError> FilePreferences::open(
    std::filesystem::path file) {
  auto read = readPrivateFile(file, kMaxFileBytes);
  if (!read.ok()) return Err{fromFileError(read.error())};
  Map values;
  if (read->has_value()) {
    const auto& bytes = **read;
    json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err{PreferencesError::corrupt};
    for (const auto& [key, j] : doc.items()) {
      auto v = fromJson(j);
      if (!v) return Err{PreferencesError::corrupt};
      // Parsed text is UTF-8, so its member dumps without error.
      auto member = memberText(key, *v);
      if (!member) return Err{PreferencesError::corrupt};
      values.emplace(key, Stored{std::move(*v), std::move(*member)});
    }
  }
  return std::unique_ptr<FilePreferences>(new FilePreferences(std::move(file), std::move(values)));
}

std::optional<PreferenceValue> FilePreferences::get(std::string_view key) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return it->second.value;
}

Status<PreferencesError> FilePreferences::set(std::string_view key, PreferenceValue value) {
  PreferenceChanges one;
  one.emplace_back(std::string(key), std::move(value));
  return setValues(std::move(one));
}

Status<PreferencesError> FilePreferences::setValues(PreferenceChanges changes) {
  Map changed;
  for (auto& [key, value] : changes) {
    // JSON has no form for these, and a file that cannot be read back would lose every setting.
    if (auto* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
      return Err{PreferencesError::invalid};
    }
    auto member = memberText(key, value);
    if (!member) return Err{PreferencesError::invalid};  // a key or value that is not UTF-8
    changed.insert_or_assign(std::move(key), Stored{std::move(value), std::move(*member)});
  }
  QELA_TRY(save(changed, nullptr));
  for (auto& [key, stored] : changed) m_values.insert_or_assign(key, std::move(stored));
  return {};
}

Status<PreferencesError> FilePreferences::remove(std::string_view key) {
  const auto it = m_values.find(key);
  if (it == m_values.end()) return {};
  QELA_TRY(save({}, &it->first));
  m_values.erase(it);
  return {};
}

std::vector<std::string> FilePreferences::keys() const {
  std::vector<std::string> out;
  out.reserve(m_values.size());
  for (const auto& [k, v] : m_values) out.push_back(k);
  return out;
}

std::optional<std::string> FilePreferences::memberText(const std::string& key,
                                                       const PreferenceValue& value) {
  try {
    return json(key).dump() + ':' + toJson(value).dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Status<PreferencesError> FilePreferences::save(const Map& changed, const std::string* removed) {
  // The compact dump of the whole object is '{', the members in key order joined by ',', and
  // '}'; the members kept from the last write are joined as they are, so a large value that did
  // not change is not escaped again on every write.
  std::size_t size = 2;
  for (const auto& [k, v] : m_values) size += v.member.size() + 1;
  for (const auto& [k, v] : changed) size += v.member.size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  const auto append = [&](const std::string& member) {
    if (text.size() > 1) text += ',';
    text += member;
  };
  auto next = changed.begin();
  for (const auto& [k, v] : m_values) {
    for (; next != changed.end() && next->first < k; ++next) append(next->second.member);
    if (next != changed.end() && next->first == k) {
      append(next->second.member);
      ++next;
    } else if (removed == nullptr || *removed != k) {
      append(v.member);
    }
  }
  for (; next != changed.end(); ++next) append(next->second.member);
  text += '}';
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto written = writeFileAtomically(m_file, std::span<const std::uint8_t>(p, text.size()));
  if (!written.ok()) return Err{fromFileError(written.error())};
  return {};
}

}  // namespace qela::platform
