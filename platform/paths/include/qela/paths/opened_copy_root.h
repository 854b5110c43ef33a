#pragma once
// The folders of the decrypted copies of server mode, named in one place because two sides
// meet there: the app makes the copies, the native host guards the root and removes them.
//   <cache home>/QELA/tmp            the user's temporary folder, never the shared /tmp
//   <cache home>/QELA/tmp/qela_open  the root of the copy folders

#include <filesystem>

namespace qela::platform {

// Both are empty when `cacheHome` is not an absolute path, so nothing lands in the working folder.
std::filesystem::path openedCopyTemporaryFolder(const std::filesystem::path& cacheHome);
std::filesystem::path openedCopyRoot(const std::filesystem::path& cacheHome);

}  // namespace qela::platform
