#pragma once
// Bounded reads and exclusive creation of new files for the standalone page. A new file never
// appears half-written under its final name and an existing file is never replaced.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qela/secret_bytes.h"

namespace qela::app {

// Reads a regular file of at most `limit` bytes. Not a regular file: FileSystemError "Expected
// a regular file"; longer than the limit, also when it grows while being read:
// FileTooLargeError. The bytes may be plaintext, so they come back as SecretBytes.
SecretBytes readFileLimited(const std::string& path, std::size_t limit);

// Creates `path` with exactly `bytes`, readable and writable by the owner only (0600). The bytes
// go to a temporary in the same folder (O_EXCL), are flushed, and the temporary is then moved to
// the final name without replacing anything; on any failure the temporary is removed. A path
// that already names something: FileSystemError "Exclusive create failed".
void writeNewFileExclusive(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qela::app
