#pragma once
// Preferences: the app's plain key-value settings (no secrets). Values are typed: bool, integer,
// double, string or string list; a read of another type than the one stored yields none. Keys
// are any text (they contain ':' and '/').

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qela/fs/atomic_file.h"
#include "qela/result.h"

namespace qela::platform {

using PreferenceValue =
    std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;
// Keys and the values they take, in order; a key given twice takes its last value.
using PreferenceChanges = std::vector<std::pair<std::string, PreferenceValue>>;

enum class PreferencesError {
  io,          // the file could not be read or written
  permission,  // the file or its folder is not the user's alone
  corrupt,     // the stored file is malformed or too large
  invalid,     // the value cannot be stored (text that is not UTF-8, a non-finite double)
};

class Preferences {
 public:
  virtual ~Preferences() = default;

  virtual std::optional<PreferenceValue> get(std::string_view key) const = 0;
  // Each change is durable when it returns success; on failure nothing changed.
  virtual Status<PreferencesError> set(std::string_view key, PreferenceValue value) = 0;
  // All the values at once: durable together when it returns success; on failure none changed.
  virtual Status<PreferencesError> setValues(PreferenceChanges changes) = 0;
  virtual Status<PreferencesError> remove(std::string_view key) = 0;
  virtual std::vector<std::string> keys() const = 0;

  bool contains(std::string_view key) const { return get(key).has_value(); }
  std::optional<bool> getBool(std::string_view key) const { return typed<bool>(key); }
  std::optional<std::int64_t> getInt(std::string_view key) const {
    return typed<std::int64_t>(key);
  }
  std::optional<double> getDouble(std::string_view key) const { return typed<double>(key); }
  std::optional<std::string> getString(std::string_view key) const {
    return typed<std::string>(key);
  }
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const {
    return typed<std::vector<std::string>>(key);
  }

 private:
  template <typename T>
  std::optional<T> typed(std::string_view key) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    if (auto* p = std::get_if<T>(&*v)) return std::move(*p);
    return std::nullopt;
  }
};

// The preferences as one JSON object in a 0600 file, rewritten whole on every change.
class FilePreferences final : public Preferences {
 public:
  // Largest preferences file we read; larger is refused as corrupt.
  static constexpr std::size_t kMaxFileBytes = 8u << 20;

  // A missing file opens empty; an unreadable or malformed one is an error, never "empty".
  static Result<std::unique_ptr<FilePreferences>, PreferencesError> open(
      std::filesystem::path file);
  // $XDG_CONFIG_HOME/QELA/preferences.json (or ~/.config when unset).
  static std::filesystem::path defaultFile();

  std::optional<PreferenceValue> get(std::string_view key) const override;
  Status<PreferencesError> set(std::string_view key, PreferenceValue value) override;
  // One replacement of the file for all of them, so a crash leaves all or none.
  Status<PreferencesError> setValues(PreferenceChanges changes) override;
  Status<PreferencesError> remove(std::string_view key) override;
  std::vector<std::string> keys() const override;

 private:
  // A value with its member `"key":value` in the file's compact JSON text.
  struct Stored {
    PreferenceValue value;
    std::string member;
  };
  using Map = std::map<std::string, Stored, std::less<>>;
  FilePreferences(std::filesystem::path file, Map values);
  // None when the key or value is not UTF-8.
  static std::optional<std::string> memberText(const std::string& key,
                                               const PreferenceValue& value);
  // Writes the stored values with `changed` set and `removed` left out.
  Status<PreferencesError> save(const Map& changed, const std::string* removed);

  std::filesystem::path m_file;
  Map m_values;
};

}  // namespace qela::platform
