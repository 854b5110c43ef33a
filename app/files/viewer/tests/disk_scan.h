#pragma once
// What the "nothing reaches the disk" tests look for: a random marker planted in a document's
// plaintext, searched in every regular file under a folder.

#include <sys/stat.h>

#include <QProcessEnvironment>
#include <QString>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qela/hex.h"

namespace qela::app::disk_scan {

inline constexpr std::uintmax_t kLargestScanned = 256u << 20;

// The environment of a child whose files must all land under `root`: HOME, the XDG folders and
// TMPDIR there, Qt offscreen, and of ours only what it needs to run.
inline QProcessEnvironment isolatedEnvironment(const std::filesystem::path& root) {
  QProcessEnvironment env;
  const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (mine.contains(QString::fromLatin1(kept)))
      env.insert(QString::fromLatin1(kept), mine.value(QString::fromLatin1(kept)));
  }
  const auto at = [&](const char* name) { return QString::fromStdString((root / name).string()); };
  env.insert(QStringLiteral("HOME"), at("home"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), at("config"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), at("data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), at("cache"));
  env.insert(QStringLiteral("XDG_STATE_HOME"), at("state"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), at("runtime"));
  env.insert(QStringLiteral("TMPDIR"), at("tmp"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

inline std::string randomMarker() {
  std::random_device device;
  std::vector<std::uint8_t> raw(16);
  for (auto& b : raw) b = static_cast<std::uint8_t>(device());
  return "QM" + toHex(raw);
}

inline bool holds(const std::filesystem::path& file, const std::string& marker) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return content.find(marker) != std::string::npos;
}

// Regular files under `root` (links not followed) that hold the marker; with `since`, only
// those whose content or inode changed at or after it.
inline std::vector<std::string> filesHolding(const std::filesystem::path& root,
                                             const std::string& marker,
                                             std::optional<std::time_t> since) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uintmax_t>(st.st_size) > kLargestScanned) continue;
    if (since && std::max(st.st_mtime, st.st_ctime) < *since) continue;
    if (holds(it->path(), marker)) found.push_back(it->path().string());
  }
  return found;
}

// The files under `root` and the files of /tmp and /dev/shm changed since `since` that hold
// the marker.
inline std::vector<std::string> leaks(const std::filesystem::path& root, const std::string& marker,
                                      std::time_t since) {
  std::vector<std::string> all = filesHolding(root, marker, std::nullopt);
  for (const char* shared : {"/tmp", "/dev/shm"}) {
    for (std::string& hit : filesHolding(shared, marker, since)) {
      if (std::find(all.begin(), all.end(), hit) == all.end()) all.push_back(std::move(hit));
    }
  }
  return all;
}

}  // namespace qela::app::disk_scan
