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
      values.emplace(key, std::move(*v));
    }
  }
  return std::unique_ptr<FilePreferences>(new FilePreferences(std::move(file), std::move(values)));
}

std::optional<PreferenceValue> FilePreferences::get(std::string_view key) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

Status<PreferencesError> FilePreferences::set(std::string_view key, PreferenceValue value) {
  // JSON has no form for these, and a file that cannot be read back would lose every setting.
  if (auto* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
    return Err{PreferencesError::invalid};
  }
  Map next = m_values;
  next.insert_or_assign(std::string(key), std::move(value));
  QELA_TRY(save(next));
  m_values = std::move(next);
  return {};
}

Status<PreferencesError> FilePreferences::remove(std::string_view key) {
  if (m_values.find(key) == m_values.end()) return {};
  Map next = m_values;
  next.erase(next.find(key));
  QELA_TRY(save(next));
  m_values = std::move(next);
  return {};
}

std::vector<std::string> FilePreferences::keys() const {
  std::vector<std::string> out;
  out.reserve(m_values.size());
  for (const auto& [k, v] : m_values) out.push_back(k);
  return out;
}

Status<PreferencesError> FilePreferences::save(const Map& values) {
  json doc = json::object();
  for (const auto& [k, v] : values) doc[k] = toJson(v);
  std::string text;
  try {
    text = doc.dump();
  } catch (const json::exception&) {
    return Err{PreferencesError::invalid};  // a key or value that is not UTF-8
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto written = writeFileAtomically(m_file, std::span<const std::uint8_t>(p, text.size()));
  if (!written.ok()) return Err{fromFileError(written.error())};
  return {};
}

}  // namespace qela::platform
