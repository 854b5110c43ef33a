/*
 * Wraps three host calls as coroutines, each sending a method name with optional path and digest
 * arguments and reading flags from the reply map. A flag that is missing or not a boolean counts
 * as false, so success needs an explicit true. The host is held by reference and must outlive the
 * awaited task.
 */
#include "qela/app/files/legacy_host_calls.h"

#include <QFile>
#include <optional>
#include <string>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/services/api_error.h"

namespace qela::app {
namespace {

// Paths go to the host in the file system's own encoding, as the host opens them.
std::string pathArgument(const QString& path) { return QFile::encodeName(path).toStdString(); }

bool isTrue(const channels::ChannelValue& reply, std::string_view key) {
  const channels::ChannelValue* member = reply.find(key);
  const bool* value = member != nullptr ? member->asBool() : nullptr;
  return value != nullptr && *value;
}

}  // namespace

QCoro::Task<bool> removeProtectedOriginal(HostChannel& host, QString sourcePath,
                                          QString expectedSha256) {
  std::optional<channels::ChannelMap> arguments(channels::ChannelMap{
      {"sourcePath", pathArgument(sourcePath)}, {"expectedSHA256", expectedSha256.toStdString()}});
  std::string method = "removeProtectedOriginal";
  const channels::ChannelValue reply =
      co_await host.invokeScrFile(std::move(method), std::move(arguments));
  co_return isTrue(reply, "deleted");
}

// A reply without a true "ready" and an ApiError both end in the one FileSystemError below. Other
// exceptions pass through unchanged.
QCoro::Task<void> protectLegacyOpenedDirectory(HostChannel& host) {
  bool ready = false;
  try {
    std::string method = "protectLegacyOpenedDirectory";
    std::optional<channels::ChannelMap> none;
    const channels::ChannelValue reply =
        co_await host.invokeScrFile(std::move(method), std::move(none));
    ready = isTrue(reply, "ready");
  } catch (const ApiError&) {
    ready = false;
  }
  if (!ready) throw FileSystemError("임시 폴더의 접근 권한을 보호하지 못했습니다.", std::string());
}

QCoro::Task<LegacyCloseResult> closeLegacyEdit(HostChannel& host, QString tempPath,
                                               QString expectedSha256) {
  std::optional<channels::ChannelMap> arguments(channels::ChannelMap{
      {"tempPath", pathArgument(tempPath)}, {"expectedSHA256", expectedSha256.toStdString()}});
  std::string method = "closeLegacyEdit";
  const channels::ChannelValue reply =
      co_await host.invokeScrFile(std::move(method), std::move(arguments));
  LegacyCloseResult result;
  if (!isTrue(reply, "closed")) {
    const channels::ChannelValue* reason = reply.find("reason");
    const std::string* text = reason != nullptr ? reason->asString() : nullptr;
    // The reason is optional, so a refusal without text leaves it at its default.
    if (text != nullptr) result.reason = QString::fromStdString(*text);
    co_return result;
  }
  result.closed = true;
  const channels::ChannelValue* pending = reply.find("cleanupPending");
  const bool* flag = pending != nullptr ? pending->asBool() : nullptr;
  // Here a missing flag counts as true: after a close, cleanup is considered done only when the
  // host says false outright.
  result.cleanupPending = flag == nullptr || *flag;
  co_return result;
}

}  // namespace qela::app
