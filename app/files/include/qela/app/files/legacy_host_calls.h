#pragma once
// The native host's three calls for the files of server mode, on qela/scr_file. Each reply is
// read member by member; nothing the host did not plainly confirm counts as done. A channel
// failure is the ApiError of HostChannel::invokeScrFile unless a call says otherwise.

#include <qcoro/qcorotask.h>

#include <QString>

#include "qela/app/services/host_channel.h"

namespace qela::app {

// Asks the host to delete a plaintext original whose content still hashes to `expectedSha256`
// (64 lower-case hexadecimal characters). True only for a map whose `deleted` is true; any
// other reply is false: the file was not deleted.
QCoro::Task<bool> removeProtectedOriginal(HostChannel& host, QString sourcePath,
                                          QString expectedSha256);

// Has the host make the opened-copy root user-only. Anything but a map whose `ready` is true,
// a channel failure included, throws FileSystemError "임시 폴더의 접근 권한을 보호하지
// 못했습니다." (with no path): the caller makes no copy folder then.
QCoro::Task<void> protectLegacyOpenedDirectory(HostChannel& host);

struct LegacyCloseResult {
  bool closed = false;
  bool cleanupPending = false;  // the copy is gone, its record or folder is not
  QString reason;               // the host's reason when not closed, else empty
};

// Has the host remove an opened copy, its record and its folder when the copy still hashes to
// `expectedSha256`. `closed` is true only when the host said so; then `cleanupPending` is the
// host's, and true when it was not a boolean (the folder is looked at again rather than
// forgotten).
QCoro::Task<LegacyCloseResult> closeLegacyEdit(HostChannel& host, QString tempPath,
                                               QString expectedSha256);

}  // namespace qela::app
