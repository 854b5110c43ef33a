// Protecting a file with the host and registering the container with the service. A container
// whose registration did not succeed stays on disk and in pendingRegistration until a retry is
// accepted; nothing here ever deletes the source or the container.

#include <QFileInfo>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/scr/scr_file_controller.h"
#include "qela/app/services/api_error.h"

namespace qela::app {

using channels::ChannelMap;
using channels::ChannelValue;

namespace {

// The JSON of a channel value as the host produced it from its JSON document.
OrderedJson jsonOf(const ChannelValue& value) {
  // Lists and maps convert their members through this same function, so a single bytes value at
  // any depth reaches the throw at the end and refuses the whole document.
  switch (value.kind()) {
    case ChannelValue::Kind::null:
      return nullptr;
    case ChannelValue::Kind::boolean:
      return *value.asBool();
    case ChannelValue::Kind::int32:
    case ChannelValue::Kind::int64:
      return *value.asInteger();
    case ChannelValue::Kind::real:
      return *value.asDouble();
    case ChannelValue::Kind::string:
      return *value.asString();
    case ChannelValue::Kind::bytes:
      break;
    case ChannelValue::Kind::list: {
      OrderedJson list = OrderedJson::array();
      for (const ChannelValue& v : *value.asList()) list.push_back(jsonOf(v));
      return list;
    }
    case ChannelValue::Kind::map: {
      OrderedJson object = OrderedJson::object();
      for (const auto& [k, v] : *value.asMap()) object[k] = jsonOf(v);
      return object;
    }
  }
  // The host turns no JSON document into bytes here.
  throw FormatError("");
}

// Text compared as text and integers as integers (a revision 1 is not "1" or 1.0); the local
// target came from the host, the echo from the service.
bool sameMember(const ChannelValue& local, const OrderedJson& echoed) {
  // The kind of the local value selects the comparison, and the echo must be of the same kind: a
  // local "1" does not match an echoed 1.
  if (const std::string* s = local.asString()) return echoed.is_string() && echoed == *s;
  if (const std::optional<std::int64_t> n = local.asInteger()) {
    // An echo that is no integer gives an empty optional, which is unequal to n, so no separate
    // test of its type is needed.
    return jsonInteger(&echoed) == n;
  }
  if (const bool* b = local.asBool()) return echoed.is_boolean() && echoed.get<bool>() == *b;
  if (local.isNull()) return echoed.is_null();
  // Reals, bytes, lists and maps have no comparison here and count as different, so a target
  // holding one is refused even if the service echoes it faithfully.
  return false;
}

// One error for every kind of mismatch. Its text asks the user to keep the edited copy, because
// the service may already have recorded something by the time the echo is compared.
[[noreturn]] void throwTargetMismatch() {
  throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                 QStringLiteral("저장 결과가 현재 보호파일과 다릅니다. 수정본을 지우지 말고 최신 "
                                "보호파일을 확인해 주세요."));
}

}  // namespace

// Sends the container's description and accepts the answer only if the echoed target equals the
// local one. Success therefore means that the service recorded this target and not merely that it
// replied.
QCoro::Task<OrderedJson> ScrFileController::postSecurityFile(
    ChannelMap header, ChannelMap manifest, ChannelMap target, std::optional<QString> sessionId,
    std::optional<QString> expectedPreviousHash) {
  OrderedJson body = OrderedJson::object();
  body["header"] = jsonOf(ChannelValue(header));
  body["manifest"] = jsonOf(ChannelValue(manifest));
  // The hash is repeated outside the manifest, taken from the target itself so that the two cannot
  // differ. If the target has none, an explicit null is sent.
  auto sha = target.find("file_sha256");
  body["file_sha256"] = sha == target.end() ? OrderedJson(nullptr) : jsonOf(sha->second);
  // Both members are left out entirely when not given, not sent as null. The registration of a
  // newly protected file passes neither.
  if (sessionId) body["session_id"] = sessionId->toStdString();
  if (expectedPreviousHash) body["expected_previous_sha256"] = expectedPreviousHash->toStdString();
  std::optional<OrderedJson> sent(std::move(body));
  const OrderedJson reply = co_await scrRequest(
      m_api, QStringLiteral("POST"), QStringLiteral("/v1/security/files"), std::move(sent));
  const OrderedJson* echoed = memberOf(reply, "target");
  // With equal sizes, finding each echoed key locally proves the two sets of keys the same. An
  // echo of three members for a target of four is refused here already.
  if (echoed == nullptr || !echoed->is_object() || echoed->size() != target.size()) {
    throwTargetMismatch();
  }
  for (const auto& [key, value] : echoed->items()) {
    auto local = target.find(key);
    if (local == target.end() || !sameMember(local->second, value)) throwTargetMismatch();
  }
  co_return reply;
}

// Shared by first registration, retry and recheck. The reply is taken by value because the retry
// passes the content of m_pendingRegistration, which is reset here on success.
ui::ScreenTask<> ScrFileController::registerScrFile(ChannelMap reply, ScrOperationScope scope) {
  // 1.
  const ChannelMap target = requireMap(reply.count("target") ? &reply.at("target") : nullptr);
  // An absent key is passed on as null, so requireMap deals with it and at() is not called for a
  // key that is not there.
  const ChannelMap header = requireMap(reply.count("header") ? &reply.at("header") : nullptr);
  const ChannelMap manifest = requireMap(reply.count("manifest") ? &reply.at("manifest") : nullptr);
  (void)requireText(reply, "protectedPath");
  // 2.
  requireSameScope(scope);
  (void)co_await postSecurityFile(header, manifest, target);
  // Tested before the pending entry is cleared: if the account changed during the post, the entry
  // stays and no success is shown.
  requireSameScope(scope);
  // 3.
  m_pendingRegistration.reset();
  m_infoText = QStringLiteral("파일을 보호하고 등록했어요.");
  notify();
}

ui::ScreenTask<> ScrFileController::scrProtectAndRegister(QString sourcePath, QString outputPath) {
  // There is only one slot for a pending registration. Protecting another file while it is filled
  // would overwrite the record needed to retry the first.
  std::function<bool()> precondition = [this] {
    return !approvalActive() && !m_pendingRegistration;
  };
  // The lambda is a coroutine, and its captures live in the closure and not in the coroutine
  // frame. The closure must therefore outlive the run, which is why it is handed over to
  // runOperation.
  Steps steps = [sourcePath, outputPath](ScrFileController& self,
                                         ScrOperationScope scope) -> ui::ScreenTask<> {
    self.requireSameScope(scope);
    ChannelMap reply = co_await self.m_channel.scrProtect(sourcePath, outputPath);
    self.requireSameScope(scope);
    self.m_lastScope = scope;
    // Stored before the service is asked, because the container already exists at this point. If
    // registration throws, this entry is what retryScrRegistration sends again.
    self.m_pendingRegistration = reply;
    co_await self.registerScrFile(std::move(reply), scope);
  };
  ui::ScreenTask<> running =
      runOperation(std::move(precondition), std::move(steps),
                   QStringLiteral("파일을 보호하지 못했습니다. 원본과 저장 위치를 확인해 주세요."));
  co_await std::move(running);
}

ui::ScreenTask<> ScrFileController::retryScrRegistration() {
  std::function<bool()> precondition = [this] { return m_pendingRegistration.has_value(); };
  Steps steps = [](ScrFileController& self, ScrOperationScope scope) -> ui::ScreenTask<> {
    // Passes a copy and leaves the member in place, so another failure keeps the entry for the
    // next attempt.
    co_await self.registerScrFile(*self.m_pendingRegistration, scope);
  };
  ui::ScreenTask<> running = runOperation(
      std::move(precondition), std::move(steps),
      QStringLiteral("보호파일 등록에 실패했습니다. 파일을 보존하고 다시 시도해 주세요."));
  co_await std::move(running);
}

// Registers a container that already exists: the host reads its description from the file in place
// of protecting a source. From there the path is that of a new file, including the pending entry
// on failure.
ui::ScreenTask<> ScrFileController::recheckScrRegistration(QString protectedPath) {
  std::function<bool()> precondition = [this] {
    return !approvalActive() && !m_pendingRegistration;
  };
  Steps steps = [protectedPath](ScrFileController& self,
                                ScrOperationScope scope) -> ui::ScreenTask<> {
    ChannelMap reply = co_await self.m_channel.scrInspectFile(protectedPath);
    self.requireSameScope(scope);
    self.m_pendingRegistration = reply;
    co_await self.registerScrFile(std::move(reply), scope);
  };
  ui::ScreenTask<> running =
      runOperation(std::move(precondition), std::move(steps),
                   QStringLiteral("보호파일 등록을 확인하지 못했습니다. 파일을 보존해 주세요."));
  co_await std::move(running);
}

ui::ScreenTask<> ScrFileController::scrProtectFlow(ScrPickers pickers) {
  // 1. Tested before the first dialog and after each one; a failed test ends without a word.
  if (!m_api.isAccessValid() || !m_api.currentAccountRef()) co_return;
  const ScrOperationScope captured{*m_api.currentAccountRef(), m_api.sessionTick()};
  // 2.
  const std::optional<QString> source = co_await pickScrPath(pickers, false, QString(), QString());
  if (!source || !flowStillCurrent(captured)) co_return;
  // 3.
  const QFileInfo info(*source);
  // The full name is kept and the suffix added, so "report.pdf" becomes "report.pdf.qela",
  // suggested in the folder of the source.
  const QString suggested = info.fileName() + QStringLiteral(".qela");
  // 4.
  const std::optional<QString> output =
      co_await pickScrPath(pickers, true, suggested, info.absolutePath());
  if (!output || !flowStillCurrent(captured)) co_return;
  // 5.
  co_await scrProtectAndRegister(*source, *output);
}

// Unlike the protect flow, this one asks only for an account before the dialog; scrReady() is
// tested after it, together with the captured scope.
ui::ScreenTask<> ScrFileController::scrRecheckFlow(ScrPickers pickers) {
  if (!m_api.currentAccountRef()) co_return;
  const ScrOperationScope captured{*m_api.currentAccountRef(), m_api.sessionTick()};
  const std::optional<QString> path = co_await pickScrPath(pickers, false, QString(), QString());
  if (!path) co_return;
  if (scrReady() && flowStillCurrent(captured)) co_await recheckScrRegistration(*path);
}

}  // namespace qela::app
