/*
 * Builds both folders by path arithmetic alone, the root on top of the temporary folder, so a
 * cache home refused for one is refused for both.
 */
#include "qela/paths/opened_copy_root.h"

namespace qela::platform {

std::filesystem::path openedCopyTemporaryFolder(const std::filesystem::path& cacheHome) {
  if (cacheHome.empty() || !cacheHome.is_absolute()) return {};
  return cacheHome.lexically_normal() / "QELA" / "tmp";
}

std::filesystem::path openedCopyRoot(const std::filesystem::path& cacheHome) {
  std::filesystem::path temporary = openedCopyTemporaryFolder(cacheHome);
  return temporary.empty() ? temporary : temporary / "qela_open";
}

}  // namespace qela::platform
