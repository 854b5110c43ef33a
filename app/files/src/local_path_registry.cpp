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

LocalPaths LocalPathRegistry::readMap(std::string_view key) const {
  const auto text = m_api.prefs().getString(key);
  if (!text) return {};
  const Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) throw StorageError("stored path map is not a JSON object");
  LocalPaths map;
  for (const auto& [fileId, path] : parsed.items()) {
    if (!path.is_string()) throw StorageError("stored path is not a text");
    map.emplace(fileId, path.get<std::string>());
  }
  return map;
}

void LocalPathRegistry::writeMap(std::string_view key, const LocalPaths& map) {
  Json object = Json::object();
  for (const auto& [fileId, path] : map) object[fileId] = path;
  if (!m_api.prefs().set(key, object.dump()).ok()) {
    throw StorageError("path map could not be stored");
  }
}

LocalPaths LocalPathRegistry::loadLocalPaths() const { return readMap(kPathsKey); }

void LocalPathRegistry::rememberLocalPath(const std::string& fileId, const std::string& path) {
  LocalPaths map = readMap(kPathsKey);
  map[fileId] = path;
  writeMap(kPathsKey, map);
}

void LocalPathRegistry::forgetLocalPath(const std::string& fileId) {
  LocalPaths map = readMap(kPathsKey);
  map.erase(fileId);
  writeMap(kPathsKey, map);
}

QString LocalPathRegistry::desktopPathsKey(const std::string& userId) const {
  return QStringLiteral("desktop_paths:") + accountScopeJson(m_api.baseUrl(), userId);
}

void LocalPathRegistry::setAccountLocalPath(const std::string& userId, const std::string& fileId,
                                            const std::string& path) {
  const std::string key = desktopPathsKey(userId).toStdString();
  LocalPaths map = readMap(key);
  map[fileId] = path;
  writeMap(key, map);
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
  LocalPaths map = readMap(key);
  for (const auto& [fileId, path] : paths) map[fileId] = path;
  writeMap(key, map);
  return map;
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
