#pragma once
// Guarded access to files that other programs of the user, or other users, could reach: a
// reader that takes a whole file only while its identity stays the same, a delete that removes
// a file only while it still has the expected SHA-256 and nobody writes it, new files that
// appear under their name only complete, user-only files and folders (0600 / 0700, the user's
// own, no POSIX ACL), and moves that never replace. Paths are UTF-8 byte strings: strict
// UTF-8, no NUL, 1 to 4,095 bytes. Nothing here follows a link in the last component.
//
// Every change to the disk goes through a FileSystem, so a test can record it and stop an
// operation at a named point.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qela/fs/atomic_file.h"
#include "qela/fs/file_system.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::platform {

inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kIoPieceBytes = 1048576;
inline constexpr std::uint64_t kMaxHashCheckedDelete = 536870912;

bool isStrictUtf8(std::string_view text) noexcept;
// Strict UTF-8 without NUL, 1 to kMaxPathBytes bytes.
bool isValidPath(std::string_view path) noexcept;
// Byte for byte: Linux file systems tell letter case apart, so a case-blind comparison would
// take two files for one.
bool samePath(std::string_view a, std::string_view b) noexcept;

// The path the kernel names for an open descriptor (/proc/self/fd), checked to still lead to
// that same file.
Result<std::string, FileError> finalPathOf(int fd);
// The final path of `path` itself (a link in the last component is not followed).
Result<std::string, FileError> finalPath(std::string_view path);

struct StableFile {
  SecretBytes bytes;
  std::string finalPath;
};

// Whether a read takes a file that another machine serves. The native host refuses them; the
// app's own server-mode containers and copies may well live on a share.
enum class NetworkFiles { refuse, accept };

// The whole regular file of at most `limit` bytes, read in 1 MiB pieces, with its final path.
// Refused: links, FIFOs, folders and anything else that is not a regular file, a file on a
// network file system unless `network` accepts it, a larger file (before reading), and a file
// whose device, inode, size, modification or change time differ after the read. Refusals are
// `permission`, `tooLarge`, or `io`; the buffer of a failed read is wiped.
Result<StableFile, FileError> fileIdentity(FileSystem& fs, std::string_view path,
                                           std::uint64_t limit,
                                           NetworkFiles network = NetworkFiles::refuse);

// fileIdentity's refusals and identity check, but only the lower-case hex SHA-256 of the
// content, hashed piece by piece as it is read; nothing of the file is kept.
Result<std::string, FileError> fileIdentityHash(FileSystem& fs, std::string_view path,
                                                std::uint64_t limit,
                                                NetworkFiles network = NetworkFiles::refuse);

enum class DeleteGuard {
  owned,     // the file is the user's (its owner is the effective user)
  userOnly,  // isUserOnlyFile
};

// Deletes the regular file at `path` (its final path, byte for byte) only when its SHA-256 is
// `expectedSha256` (64 lower-case hex characters) and the guard holds. It is hashed under a
// read lease, which the kernel refuses while anyone has the file open for writing and breaks
// when someone opens it for writing meanwhile; it is unlinked only while the lease is still
// held and the name still leads to the hashed inode. True only when it was deleted.
bool deleteIfHashMatches(FileSystem& fs, std::string_view path, std::string_view expectedSha256,
                         DeleteGuard guard);

// The permission bits of a new file that need not be the user's alone (a container, a backup):
// exactly `bits` where the file system keeps permission bits (set with fchmod once the file
// exists, so the umask does not cut them, and an ACL inherited from the folder removed). On a
// file system whose mount fixes every file's bits (FAT and exFAT refuse even the owner's chmod)
// the file keeps the bits the mount gives.
struct PermissionBits {
  mode_t bits = 0600;
};

// Writes a file that must not exist yet: an unnamed O_TMPFILE in the folder, written in 1 MiB
// pieces and fsynced, then linked to `path` (a taken name is `exists`), then the folder is
// fsynced; so the name appears only complete. Where the file system has no unnamed files, a
// named temporary beside it takes their place, linked, or renamed without replacing where hard
// links are refused (FAT, exFAT), and removed on every failure. `userOnly`: 0600 from creation,
// the owner checked, any inherited POSIX ACL removed, else the write fails. Otherwise the
// folder's default permissions apply.
Status<FileError> writeNewFile(FileSystem& fs, std::string_view path,
                               std::span<const std::uint8_t> bytes, bool userOnly);

// When a new file's name reaches the disk: before its write returns, or with a later
// `syncFolder` of its folder, where one fsync makes the names of many new files durable. Until
// then a crash may lose the name (never leave it on a partial file).
enum class NameSync { now, deferred };

// writeNewFile that, once the temporary is fsynced, reads it back from the start in 1 MiB pieces
// and links it only when it holds exactly `bytes`, no more; a difference is `io`.
Status<FileError> writeNewFileReadBack(FileSystem& fs, std::string_view path,
                                       std::span<const std::uint8_t> bytes, bool userOnly);
// The same with the given permission bits.
Status<FileError> writeNewFileReadBack(FileSystem& fs, std::string_view path,
                                       std::span<const std::uint8_t> bytes, PermissionBits bits,
                                       NameSync sync = NameSync::now);
// fsyncs the folder `path` (not a link), so the names made in it are on the disk.
Status<FileError> syncFolder(FileSystem& fs, std::string_view path);

// A new file at `to` (as writeNewFile, the folder's default permissions) with the content of the
// regular file `from` (not a link, not on a network file system, at most `limit` bytes), copied
// in the kernel where the file systems allow it; refused when `from` changes during the copy.
Status<FileError> copyToNewFile(FileSystem& fs, std::string_view from, std::string_view to,
                                std::uint64_t limit);

// Creates a folder 0700 without ACLs, or accepts an existing one as it is; either must then be
// user-only.
Status<FileError> createUserOnlyDirectory(FileSystem& fs, std::string_view path);
// Makes an existing folder of the user's user-only: 0700 through a descriptor opened without
// following a link, its access and default ACLs removed.
Status<FileError> restrictFolderToUser(FileSystem& fs, std::string_view path);

// A regular file or folder, not a link, owned by the effective user, with no group or other
// permission bits and no POSIX ACL (access, or default on a folder).
bool isUserOnlyFile(std::string_view path);
// Exists, is not a link, and belongs to the effective user.
bool isOwnedPath(std::string_view path);
// A folder (not a link) that belongs to the effective user.
bool isOwnedDirectory(std::string_view path);

// renameat2(RENAME_NOREPLACE) (link and unlink where the file system lacks it); `exists` when
// the destination name is taken.
Status<FileError> moveNoReplace(FileSystem& fs, std::string_view from, std::string_view to);
// Renames `from` over `to` (both in one folder), then fsyncs the folder; whatever held the name
// `to` is gone. Callers check what they replace first.
Status<FileError> moveReplacing(FileSystem& fs, std::string_view from, std::string_view to);
// Replaces `target` with `replacement` (both in one folder with `backup`) so that the protected
// file is never missing: the target is hard-linked to `backup` (which must not exist), the
// replacement is renamed over the target, and the folder is fsynced. Where hard links are
// refused (EPERM, EOPNOTSUPP: FAT, exFAT, some shares) the backup is a new file with the
// target's content and permission bits, whole and fsynced under its name before the rename; so
// after a crash at any point the target's name holds the old file or the new one.
Status<FileError> replaceKeepingBackup(FileSystem& fs, std::string_view target,
                                       std::string_view replacement, std::string_view backup);

}  // namespace qela::platform
