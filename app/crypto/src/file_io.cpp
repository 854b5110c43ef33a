#include "qela/app/crypto/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/fs/atomic_file.h"
#include "qela/unique_fd.h"

namespace qela::app {

SecretBytes readFileLimited(const std::string& path, std::size_t limit) {
  // O_NONBLOCK so that a FIFO under the chosen name cannot stall the open; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileSystemError("Cannot open file", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileSystemError("Cannot open file", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileSystemError("Expected a regular file", path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw FileTooLargeError();

  // One byte more than fstat saw, so the usual read ends at EOF without a second buffer.
  SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > limit) throw FileTooLargeError();
      // The file may have grown since fstat: look for more, one byte past the limit at most.
      bytes.resize(std::min(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Read failed", path, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) throw FileTooLargeError();
  bytes.resize(used);
  return bytes;
}

void writeNewFileExclusive(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw FileSystemError("Exclusive create failed", path, EINVAL);
  }
  // The folder is the user's choice, so it is not held to the private-folder rules.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw FileSystemError("Exclusive create failed", path, errno);
  const auto written = platform::writeFileAtomicallyAt(
      dir.get(), name, bytes, {.mode = platform::WriteMode::noReplace, .permissions = 0600});
  if (written.ok()) return;
  switch (written.error()) {
    case platform::FileError::exists:
      throw FileSystemError("Exclusive create failed", path, EEXIST);
    case platform::FileError::permission:
      throw FileSystemError("Exclusive create failed", path);
    case platform::FileError::io:
    case platform::FileError::tooLarge:
      break;
  }
  throw FileSystemError("Write failed", path);
}

}  // namespace qela::app
