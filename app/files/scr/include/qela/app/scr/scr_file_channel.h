#pragma once
// ScrFileChannel: the app's stateless client of the host's file channel "qela/scr_file", one
// wrapper per method with exactly its argument keys. Failures: ScrChannelError for the host's
// error or not-implemented answers, FormatError for a reply that is missing or of the wrong
// kind. The container of an opening travels whole in memory, read on a worker and never past
// kMaxEncryptedFileBytes. It belongs to the page that made it: a method whose page went away
// while it waited (for a worker's read, or for the host to take the call) ends with ObjectGone
// and calls the host no more; only scrCancel, the withdrawal a closing page sends, still goes.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qela/app/services/host_channel.h"
#include "qela/channels/channel_value.h"

namespace qela::app {

// The largest container the app opens: the host refuses to write a larger one.
inline constexpr std::uint64_t kMaxEncryptedFileBytes = 67'239'976;

class ScrFileChannel : public QObject {
 public:
  explicit ScrFileChannel(HostChannel& host) : m_host(host) {}

  // The method's reply map; "native SCR 응답이 없습니다." when it answered without a value.
  QCoro::Task<channels::ChannelMap> invokeScrFile(std::string method,
                                                  channels::ChannelMap arguments);
  // Reads the file at `path` on a worker, then invokes the method; the reply gains the member
  // `encryptedFile` with the bytes read. A file over the limit, checked before and after
  // reading, fails with "암호화 파일 크기 제한을 초과했습니다." and the host is not called.
  QCoro::Task<channels::ChannelMap> readAndInvokeWithFile(QString path, std::string method,
                                                          channels::ChannelMap arguments);

  QCoro::Task<channels::ChannelMap> scrProtect(QString sourcePath, QString outputPath);
  QCoro::Task<channels::ChannelMap> scrInspectFile(QString protectedPath);
  QCoro::Task<channels::ChannelMap> scrBeginOpen(QString protectedPath,
                                                 std::optional<QString> resumeEditId);
  QCoro::Task<channels::ChannelMap> scrBeginSaveRecovery(QString editId);
  QCoro::Task<channels::ChannelMap> scrFinishOpen(QString requestId,
                                                  channels::ChannelBytes approval,
                                                  channels::ChannelBytes release,
                                                  channels::ChannelBytes integrity,
                                                  channels::ChannelBytes checkpointReceipt);
  QCoro::Task<channels::ChannelMap> scrEditStatus(QString editId);
  QCoro::Task<channels::ChannelMap> scrSaveEdit(QString editId);
  QCoro::Task<channels::ChannelMap> scrPendingSave(QString editId);
  QCoro::Task<channels::ChannelMap> scrConfirmSave(QString editId, channels::ChannelMap target);
  QCoro::Task<channels::ChannelMap> scrCloseEdit(QString editId);
  // "수정본 목록이 없습니다." without a list, "수정본 목록 형식이 다릅니다." for an element that
  // is not a map.
  QCoro::Task<std::vector<channels::ChannelMap>> scrListEdits();
  QCoro::Task<> scrCancel();

 private:
  QCoro::Task<channels::MethodResult> call(std::string method, channels::ChannelValue arguments);

  HostChannel& m_host;
};

}  // namespace qela::app
