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

// A change handed to the store's writer, by its place in the order of the store's writes.
struct PreferencesWrite {
  std::uint64_t sequence = 0;
};

class Preferences {
 public:
  virtual ~Preferences() = default;

  virtual std::optional<PreferenceValue> get(std::string_view key) const = 0;
  // Each change is durable when it returns success; on failure nothing changed.
  virtual Status<PreferencesError> set(std::string_view key, PreferenceValue value) = 0;
  // All the values at once: durable together when it returns success; on failure none changed.
  virtual Status<PreferencesError> setValues(PreferenceChanges changes) = 0;
  // The values at once for every read, and on disk soon after: they are written in order with
  // every other change and together with those made meanwhile, so a run of many changes costs a
  // few writes, not one each. Refused, with nothing changed, only for a value that cannot be
  // stored. A failed write leaves the values in memory, where the next write stores them.
  virtual Result<PreferencesWrite, PreferencesError> setValuesInBackground(
      PreferenceChanges changes) = 0;
  // Waits, on any thread, until that write was tried; success once its values are on disk.
  virtual Status<PreferencesError> waitWritten(PreferencesWrite write) const = 0;
  virtual Status<PreferencesError> remove(std::string_view key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  // Grows with every change of the values in memory, so that a reader who kept what it read can
  // tell that nothing changed since without reading (and copying) it again.
  virtual std::uint64_t changeCount() const = 0;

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

// The preferences as one JSON object in a 0600 file, rewritten whole for every write. One
// thread of the store's does the writes, in order; a change that returns success only once
// durable waits for its write there.
class FilePreferences final : public Preferences {
 public:
  // Largest preferences file we read; larger is refused as corrupt.
  static constexpr std::size_t kMaxFileBytes = 8u << 20;

  // A missing file opens empty; an unreadable or malformed one is an error, never "empty".
  static Result<std::unique_ptr<FilePreferences>, PreferencesError> open(
      std::filesystem::path file);
  // $XDG_CONFIG_HOME/QELA/preferences.json (or ~/.config when unset).
  static std::filesystem::path defaultFile();
  // Writes what is still to be written before it returns.
  ~FilePreferences() override;
  FilePreferences(const FilePreferences&) = delete;
  FilePreferences& operator=(const FilePreferences&) = delete;

  std::optional<PreferenceValue> get(std::string_view key) const override;
  Status<PreferencesError> set(std::string_view key, PreferenceValue value) override;
  // One replacement of the file for all of them, so a crash leaves all or none.
  Status<PreferencesError> setValues(PreferenceChanges changes) override;
  Result<PreferencesWrite, PreferencesError> setValuesInBackground(
      PreferenceChanges changes) override;
  Status<PreferencesError> waitWritten(PreferencesWrite write) const override;
  Status<PreferencesError> remove(std::string_view key) override;
  std::vector<std::string> keys() const override;
  std::uint64_t changeCount() const override { return m_changeCount; }

 private:
  using Values = std::map<std::string, PreferenceValue, std::less<>>;
  // Each stored value's member `"key":value` in the file's compact JSON text, by key.
  using Members = std::map<std::string, std::string, std::less<>>;
  struct Batch;
  class Writer;

  FilePreferences(std::filesystem::path file, Values values, Members members);
  // `"key":value` in compact JSON, for a key and value checked as storable.
  static std::string memberText(const std::string& key, const PreferenceValue& value);
  // A change the caller waits for: in memory only once it is on disk.
  Status<PreferencesError> writeNow(Batch batch);

  Values m_values;  // read and changed on the callers' thread
  std::uint64_t m_changeCount = 0;
  std::unique_ptr<Writer> m_writer;
};

}  // namespace qela::platform
