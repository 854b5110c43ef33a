#include "qela/app/files/local_path_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"
#include "qela/app/services/api_error.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

constexpr std::string_view kPathsKey = "paths";

}  // namespace

const LocalPathRegistry::StoredMap& LocalPathRegistry::readMap(std::string_view key) const {
  std::optional<std::string> text = m_api.prefs().getString(key);
  auto cached = m_maps.find(key);
  if (cached != m_maps.end() && cached->second.text == text) return cached->second;
  // First read, or another writer (a sign-out's clean-up, another registry) changed the value.
  StoredMap read;
  if (text) {
    const Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) throw StorageError("stored path map is not a JSON object");
    for (const auto& [fileId, path] : parsed.items()) {
      if (!path.is_string()) throw StorageError("stored path is not a text");
      std::string value = path.get<std::string>();
      std::string member = memberText(fileId, value);
      read.entries.emplace(fileId, Entry{std::move(value), std::move(member)});
    }
  }
  read.text = std::move(text);
  if (cached == m_maps.end()) cached = m_maps.emplace(std::string(key), StoredMap{}).first;
  cached->second = std::move(read);
  return cached->second;
}

std::string LocalPathRegistry::memberText(const std::string& fileId, const std::string& path) {
  return Json(fileId).dump() + ':' + Json(path).dump();
}

void LocalPathRegistry::store(std::string_view key, StoredMap& map, const std::string* changedId,
                              const Entry* entry) {
  // The members' texts joined in key order are the object's compact dump, so a change costs a
  // copy of the text rather than a parse and a dump of the whole map.
  std::string joined = "{";
  joined.reserve(map.text.value_or(std::string()).size() + (entry ? entry->member.size() : 0) + 2);
  const auto append = [&](const std::string& member) {
    if (joined.size() > 1) joined += ',';
    joined += member;
  };
  bool placed = entry == nullptr;
  for (const auto& [id, stored] : map.entries) {
    if (!placed && *changedId < id) {
      append(entry->member);
      placed = true;
    }
    if (changedId == nullptr || id != *changedId) append(stored.member);
  }
  if (!placed) append(entry->member);
  joined += '}';
  if (!m_api.prefs().set(key, joined).ok()) throw StorageError("path map could not be stored");
  map.text = std::move(joined);
}

void LocalPathRegistry::changeEntry(std::string_view key, const std::string& fileId,
                                    const std::optional<std::string>& path) {
  (void)readMap(key);
  StoredMap& map = m_maps.find(key)->second;
  const auto old = map.entries.find(fileId);
  if (!path) {
    if (old == map.entries.end()) return;
    store(key, map, &fileId, nullptr);
    map.entries.erase(old);
    return;
  }
  // Rewriting the same value would leave the same text: the sync sets every entry it holds.
  if (old != map.entries.end() && old->second.path == *path) return;
  Entry entry{*path, memberText(fileId, *path)};
  store(key, map, &fileId, &entry);
  map.entries.insert_or_assign(fileId, std::move(entry));
}

LocalPaths LocalPathRegistry::pathsOf(const StoredMap& map) {
  LocalPaths paths;
  for (const auto& [fileId, entry] : map.entries) paths.emplace_hint(paths.end(), fileId, entry.path);
  return paths;
}

LocalPaths LocalPathRegistry::loadLocalPaths() const { return pathsOf(readMap(kPathsKey)); }

void LocalPathRegistry::rememberLocalPath(const std::string& fileId, const std::string& path) {
  changeEntry(kPathsKey, fileId, path);
}

void LocalPathRegistry::forgetLocalPath(const std::string& fileId) {
  changeEntry(kPathsKey, fileId, std::nullopt);
}

QString LocalPathRegistry::desktopPathsKey(const std::string& userId) const {
  return QStringLiteral("desktop_paths:") + accountScopeJson(m_api.baseUrl(), userId);
}

void LocalPathRegistry::setAccountLocalPath(const std::string& userId, const std::string& fileId,
                                            const std::string& path) {
  changeEntry(desktopPathsKey(userId).toStdString(), fileId, path);
}

void LocalPathRegistry::recordLocalPath(const std::string& fileId, const std::string& path) {
  if (const auto user = m_api.prefs().getString("user_id")) {
    setAccountLocalPath(*user, fileId, path);
  }
  rememberLocalPath(fileId, path);
}

LocalPaths LocalPathRegistry::mergeDesktopPaths(const std::string& userId,
                                                const LocalPaths& paths) {
  const std::string key = desktopPathsKey(userId).toStdString();
  StoredMap merged = readMap(key);
  for (const auto& [fileId, path] : paths) {
    merged.entries.insert_or_assign(fileId, Entry{path, memberText(fileId, path)});
  }
  store(key, merged, nullptr, nullptr);
  m_maps.insert_or_assign(key, merged);
  return pathsOf(merged);
}

QCoro::Task<> LocalPathRegistry::syncLocalPaths() {
  const auto user = m_api.prefs().getString("user_id");
  if (!user) co_return;
  const int tick = m_api.sessionTick();
  const LocalPaths merged = mergeDesktopPaths(*user, loadLocalPaths());
  const auto unchanged = [&] {
    return m_api.prefs().getString("user_id") == user && m_api.sessionTick() == tick;
  };
  for (const auto& [fileId, path] : merged) {
    if (!unchanged()) co_return;
    rememberLocalPath(fileId, path);
  }
}

bool LocalPathRegistry::fileExists(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A folder opens for reading too; only a file can be the protected file.
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

QCoro::Task<Json> LocalPathRegistry::listFiles() {
  Json reply = co_await m_api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/files"));
  if (!reply.is_array()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  co_return reply;
}

QCoro::Task<> LocalPathRegistry::deleteFileRecord(QString fileId) {
  if (!isIdentifier(fileId)) throw FormatError(std::string(kHeaderInvalid));
  (void)co_await m_api.request(QStringLiteral("DELETE"), QStringLiteral("/v1/files/") + fileId);
}

QCoro::Task<Json> LocalPathRegistry::fetchCapabilities() {
  co_return co_await m_api.requestJson(QStringLiteral("GET"), QStringLiteral("/v1/capabilities"));
}

}  // namespace qela::app
