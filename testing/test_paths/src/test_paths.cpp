#include "qela/testing/test_paths.h"

#include <mutex>
#include <set>
#include <string>

namespace qela_test_paths {
namespace {

// Each path made once and kept to the end of the program, so callers may hold it as a C string
// as they held the literal it stands for.
const char* kept(const char* root, const char* relative) {
  static std::mutex mutex;
  static std::set<std::string> paths;
  std::string path = root;
  if (relative[0] != '\0') path.append("/").append(relative);
  const std::lock_guard<std::mutex> lock(mutex);
  return paths.insert(std::move(path)).first->c_str();
}

}  // namespace

const char* buildPath(const char* relative) { return kept(QELA_TEST_BUILD_ROOT, relative); }

const char* sourcePath(const char* relative) { return kept(QELA_TEST_SOURCE_ROOT, relative); }

const char* testdataPath(const char* relative) { return kept(QELA_TEST_DATA_ROOT, relative); }

}  // namespace qela_test_paths
