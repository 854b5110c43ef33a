/*
 * Carries SCR file operations to the host channel and turns each reply into a ChannelMap, a list
 * of them, or an exception. The map-returning operations build an argument map and end in
 * invokeScrFile, which goes through call and sorts the outcome by kind. Opening and save recovery
 * also need the bytes of a local file, which readAndInvokeWithFile reads on a worker before it
 * calls the host and then adds to the reply. Listing and cancelling have replies of another shape,
 * so they sort the kinds themselves. The object can disappear during an await, so code that uses
 * it afterwards checks an AwaitGuard first.
 */
#include "qela/app/scr/scr_file_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <cerrno>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_errors.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/worker/worker_task.h"
#include "qela/unique_fd.h"

namespace qela::app {
namespace {

using channels::ChannelBytes;
using channels::ChannelMap;
using channels::ChannelValue;
using channels::MethodResult;

// This text reaches the user, because reportScrError shows any FormatError message that is not
// empty.
[[noreturn]] void throwTooLarge() { throw FormatError("암호화 파일 크기 제한을 초과했습니다."); }

// The whole file, never more than the limit in memory: the size is checked on the open file
// before reading, and the read asks for one byte more than the limit to see a file that grew.
ChannelBytes readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // A file that cannot be read has no message of its own: the page shows its operation's text.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw FormatError("");
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEncryptedFileBytes) throwTooLarge();
  // The spare byte lets the end be seen without growing: a 10-byte file gets an 11-byte buffer,
  // the first read may fill 10, and the next returns 0 and ends the loop.
  ChannelBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FormatError("");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // A full buffer means the file grew after fstat. The buffer doubles, 11 to 22 for example, but
    // stops at the limit plus one; once that last byte is filled, the loop ends and the check
    // below refuses the file.
    if (filled == bytes.size() && filled <= kMaxEncryptedFileBytes) {
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxEncryptedFileBytes + 1));
    }
  }
  if (filled > kMaxEncryptedFileBytes) throwTooLarge();
  bytes.resize(filled);
  return bytes;
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

// The operations reach the host through here and pass `this` along with the call; scrCancel goes
// to m_host directly and leaves it out.
QCoro::Task<MethodResult> ScrFileChannel::call(std::string method, ChannelValue arguments) {
  co_return co_await m_host.invoke(kScrFileChannel, std::move(method), std::move(arguments), this);
}

// Returns only on a success whose value is a map. A missing implementation and a host error become
// ScrChannelError, and a success with an unusable value becomes FormatError.
QCoro::Task<ChannelMap> ScrFileChannel::invokeScrFile(std::string method, ChannelMap arguments) {
  ChannelValue args(std::move(arguments));
  const MethodResult result = co_await call(std::move(method), std::move(args));
  switch (result.kind()) {
    case MethodResult::Kind::notImplemented:
      throw ScrChannelError("NOT_IMPLEMENTED", "");
    case MethodResult::Kind::error:
      throw ScrChannelError(result.errorCode(), result.errorMessage());
    case MethodResult::Kind::success:
      break;
  }
  // Null is told apart from a value of another type: null has a text of its own, while the empty
  // message below lets the caller's default text show.
  if (result.value().isNull()) throw FormatError("native SCR 응답이 없습니다.");
  const ChannelMap* map = result.value().asMap();
  if (map == nullptr) throw FormatError("");
  // The map lives inside the local result, so the caller gets a copy.
  co_return *map;
}

// The file's bytes are not sent to the host. They are joined to its reply under "encryptedFile",
// replacing a member of that name if the host sent one.
QCoro::Task<ChannelMap> ScrFileChannel::readAndInvokeWithFile(QString path, std::string method,
                                                              ChannelMap arguments) {
  // The worker gets its own copy of the path and touches no member, so it can finish even if this
  // object goes away meanwhile.
  auto future = startOnWorker([file = utf8(path)] { return readWholeFile(file); });
  AwaitGuard guard(this);
  const auto outcome = co_await future;
  // Must come before invokeScrFile, which uses m_host. After that call only locals are used, so no
  // second check follows.
  if (!guard) throw ObjectGone();
  ChannelBytes bytes = takeOutcome(outcome);
  if (bytes.size() > kMaxEncryptedFileBytes) throwTooLarge();
  ChannelMap reply = co_await invokeScrFile(std::move(method), std::move(arguments));
  reply.insert_or_assign("encryptedFile", ChannelValue(std::move(bytes)));
  co_return reply;
}

QCoro::Task<ChannelMap> ScrFileChannel::scrProtect(QString sourcePath, QString outputPath) {
  ChannelMap args{{"sourcePath", utf8(sourcePath)}, {"outputPath", utf8(outputPath)}};
  co_return co_await invokeScrFile("protect", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrInspectFile(QString protectedPath) {
  ChannelMap args{{"protectedPath", utf8(protectedPath)}};
  co_return co_await invokeScrFile("inspectFile", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrBeginOpen(QString protectedPath,
                                                     std::optional<QString> resumeEditId) {
  ChannelMap args{{"protectedPath", utf8(protectedPath)}};
  // Without an edit to resume the key is left out altogether, not sent as null.
  if (resumeEditId) args.emplace("resumeEditId", utf8(*resumeEditId));
  co_return co_await readAndInvokeWithFile(protectedPath, "beginOpen", std::move(args));
}

// Takes two host calls: "pendingSave" names the backup file, then that file is read and its bytes
// accompany the reply to "beginSaveRecovery".
QCoro::Task<ChannelMap> ScrFileChannel::scrBeginSaveRecovery(QString editId) {
  ChannelMap pendingArgs{{"editId", utf8(editId)}};
  AwaitGuard guard(this);
  const ChannelMap pending = co_await invokeScrFile("pendingSave", std::move(pendingArgs));
  if (!guard) throw ObjectGone();
  auto backup = pending.find("backupPath");
  // Without a textual backup path there is nothing to read, so the recovery stops before its
  // second call.
  if (backup == pending.end() || backup->second.asString() == nullptr) throw FormatError("");
  const QString backupPath = QString::fromStdString(*backup->second.asString());
  ChannelMap args{{"editId", utf8(editId)}};
  co_return co_await readAndInvokeWithFile(backupPath, "beginSaveRecovery", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrFinishOpen(QString requestId, ChannelBytes approval,
                                                      ChannelBytes release, ChannelBytes integrity,
                                                      ChannelBytes checkpointReceipt) {
  ChannelMap args{{"requestId", utf8(requestId)},
                  {"approval", std::move(approval)},
                  {"release", std::move(release)},
                  {"integrity", std::move(integrity)},
                  {"checkpointReceipt", std::move(checkpointReceipt)}};
  co_return co_await invokeScrFile("finishOpen", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrEditStatus(QString editId) {
  ChannelMap args{{"editId", utf8(editId)}};
  co_return co_await invokeScrFile("editStatus", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrSaveEdit(QString editId) {
  ChannelMap args{{"editId", utf8(editId)}};
  co_return co_await invokeScrFile("saveEdit", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrPendingSave(QString editId) {
  ChannelMap args{{"editId", utf8(editId)}};
  co_return co_await invokeScrFile("pendingSave", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrConfirmSave(QString editId, ChannelMap target) {
  ChannelMap args{{"editId", utf8(editId)}, {"target", std::move(target)}};
  co_return co_await invokeScrFile("confirmSave", std::move(args));
}

QCoro::Task<ChannelMap> ScrFileChannel::scrCloseEdit(QString editId) {
  // discardUnsaved is fixed to false, so a close from here never asks the host to drop unsaved
  // changes.
  ChannelMap args{{"editId", utf8(editId)}, {"discardUnsaved", false}};
  co_return co_await invokeScrFile("closeEdit", std::move(args));
}

// Expects a list, which invokeScrFile would refuse, so the kinds are handled here in the same way.
QCoro::Task<std::vector<ChannelMap>> ScrFileChannel::scrListEdits() {
  const MethodResult result = co_await call("listEdits", ChannelValue());
  switch (result.kind()) {
    case MethodResult::Kind::notImplemented:
      throw ScrChannelError("NOT_IMPLEMENTED", "");
    case MethodResult::Kind::error:
      throw ScrChannelError(result.errorCode(), result.errorMessage());
    case MethodResult::Kind::success:
      break;
  }
  const channels::ChannelList* list = result.value().asList();
  if (list == nullptr) throw FormatError("수정본 목록이 없습니다.");
  // One element that is not a map fails the whole listing instead of being skipped; an empty list
  // gives an empty vector.
  std::vector<ChannelMap> edits;
  edits.reserve(list->size());
  for (const ChannelValue& element : *list) {
    if (element.asMap() == nullptr) throw FormatError("수정본 목록 형식이 다릅니다.");
    edits.push_back(*element.asMap());
  }
  co_return edits;
}

// Only the outcome's kind matters here; a value in a successful reply is ignored.
QCoro::Task<> ScrFileChannel::scrCancel() {
  // The withdrawal a closing page sends on its way out reaches the host after the page is gone.
  const MethodResult result = co_await m_host.invoke(kScrFileChannel, "cancel");
  switch (result.kind()) {
    case MethodResult::Kind::notImplemented:
      throw ScrChannelError("NOT_IMPLEMENTED", "");
    case MethodResult::Kind::error:
      throw ScrChannelError(result.errorCode(), result.errorMessage());
    case MethodResult::Kind::success:
      break;
  }
}

}  // namespace qela::app
