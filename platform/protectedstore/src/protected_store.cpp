/*
 * Keeps texts in one sealed file and goes through the whole file on every call. load reads,
 * unseals and parses it into a map; write and remove change that map and hand it to save, which
 * turns it back into JSON, seals it and replaces the file. A failed load ends the call before
 * save, so a file that is damaged or refused is never overwritten with fewer entries. No entries
 * are kept between calls, so each instance sees what another one stored before.
 */
#include "qela/protectedstore/protected_store.h"

#include <map>
#include <nlohmann/json.hpp>

#include "qela/fs/atomic_file.h"
#include "qela/paths/xdg_paths.h"
#include "qela/secret_bytes.h"

namespace qela::platform {
namespace {

using nlohmann::json;

// Binds the sealed file to this use of the user key.
constexpr std::string_view kPurpose = "QELA protected store v1";

// A view, not a copy: the text must outlive the use of the bytes.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ProtectedStoreError fromFileError(FileError e) {
  switch (e) {
    case FileError::io:
      return ProtectedStoreError::io;
    case FileError::permission:
      return ProtectedStoreError::permission;
    // A file above kMaxFileBytes, 1 << 20 or 1048576 bytes, is treated as malformed content and
    // not as a failed read.
    case FileError::tooLarge:
      return ProtectedStoreError::corrupt;
    case FileError::exists:  // only never-replacing writes report it; these replace
      return ProtectedStoreError::io;
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new one is not handled.
  return ProtectedStoreError::io;
}

ProtectedStoreError fromProtectError(ProtectError e) {
  switch (e) {
    case ProtectError::io:
      return ProtectedStoreError::io;
    case ProtectError::permission:
      return ProtectedStoreError::permission;
    case ProtectError::corrupt:
      return ProtectedStoreError::corrupt;
  }
  return ProtectedStoreError::io;
}

// Entries whose strings are wiped when the map goes away.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  // Has to be asked for, since the declared destructor suppresses it. Moving hands over the map's
  // nodes, so load can return its entries without a second copy of the values.
  Entries(Entries&&) = default;
  ~Entries() {
    for (auto& [k, v] : map) secureWipe(v.data(), v.size());
  }
  std::map<std::string, std::string, std::less<>> map;
};

Result<Entries, ProtectedStoreError> load(const std::filesystem::path& file, UserProtect& up) {
  auto raw = readPrivateFile(file, FileProtectedStore::kMaxFileBytes);
  if (!raw.ok()) return Err{fromFileError(raw.error())};
  Entries entries;
  // No file yet means an empty store, which lets the first write succeed; every other trouble in
  // load is an error.
  if (!raw->has_value()) return entries;
  // The purpose must be the same one save sealed with, so changing kPurpose would shut out
  // existing files.
  auto plain = up.unprotect(**raw, asBytes(kPurpose));
  if (!plain.ok()) return Err{fromProtectError(plain.error())};
  // The last argument turns exceptions off: bad text gives a discarded value, which the next line
  // reports as corrupt.
  json doc = json::parse(plain->data(), plain->data() + plain->size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err{ProtectedStoreError::corrupt};
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return Err{ProtectedStoreError::corrupt};
    // A reference to the document's own string, so the wipe after the copy into the map clears
    // that string and not a temporary.
    auto& s = value.get_ref<std::string&>();
    entries.map.emplace(key, s);
    secureWipe(s.data(), s.size());
  }
  return entries;
}

Status<ProtectedStoreError> save(const std::filesystem::path& file, UserProtect& up,
                                 const Entries& entries) {
  json doc = json::object();
  for (const auto& [k, v] : entries.map) doc[k] = v;
  std::string text;
  try {
    // dump throws on text that is not UTF-8, which is how such a key or value gets noticed.
    text = doc.dump();
  } catch (const json::exception&) {
    return Err{ProtectedStoreError::corrupt};  // not UTF-8; refused before anything changes
  }
  for (auto& [k, v] : doc.items()) {
    auto& s = v.get_ref<std::string&>();
    secureWipe(s.data(), s.size());
  }
  auto blob = up.protect(asBytes(text), asBytes(kPurpose));
  // Wiped before the result is looked at, so the JSON text is cleared when sealing fails as well.
  secureWipe(text.data(), text.size());
  if (!blob.ok()) return Err{fromProtectError(blob.error())};
  auto written = writeFileAtomically(file, *blob);
  if (!written.ok()) return Err{fromFileError(written.error())};
  return {};
}

}  // namespace

FileProtectedStore::FileProtectedStore(std::filesystem::path file, UserProtect protector)
    : m_file(std::move(file)), m_protector(std::move(protector)) {}

std::filesystem::path FileProtectedStore::defaultFile() {
  // Without a home folder there is no place of the user's: an empty path fails to open.
  auto paths = XdgPaths::resolve(XdgEnvironment::current());
  return paths ? paths->configHome() / "QELA" / "protected-store.bin" : std::filesystem::path();
}

Result<std::optional<std::string>, ProtectedStoreError> FileProtectedStore::read(
    std::string_view key) {
  // A store that cannot be loaded returns its error here, so an empty optional below always means
  // an absent key.
  QELA_TRY_ASSIGN(entries, load(m_file, m_protector));
  auto it = entries.map.find(key);
  if (it == entries.map.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status<ProtectedStoreError> FileProtectedStore::write(std::string_view key,
                                                      std::string_view value) {
  QELA_TRY_ASSIGN(entries, load(m_file, m_protector));
  auto it = entries.map.find(key);
  if (it != entries.map.end()) {
    // Must come before assign, which may move a longer value to a new buffer and free the old one
    // with the secret still in it.
    secureWipe(it->second.data(), it->second.size());
    it->second.assign(value);
  } else {
    entries.map.emplace(std::string(key), std::string(value));
  }
  return save(m_file, m_protector, entries);
}

Status<ProtectedStoreError> FileProtectedStore::remove(std::string_view key) {
  QELA_TRY_ASSIGN(entries, load(m_file, m_protector));
  auto it = entries.map.find(key);
  // Nothing changed, so the file is not sealed and written again.
  if (it == entries.map.end()) return {};
  // An erased entry is out of reach of the wipe in the destructor of Entries, so it is wiped here
  // first.
  secureWipe(it->second.data(), it->second.size());
  entries.map.erase(it);
  return save(m_file, m_protector, entries);
}

}  // namespace qela::platform
