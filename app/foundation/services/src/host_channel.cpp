/*
 * Carries calls from coroutines to the native host and turns the host's replies into values or
 * ApiError. Every call passes through invoke(), which first returns to the event loop and then
 * calls the invoker synchronously. The pairing calls go on through invokeScrPair(), which demands
 * a non-empty map, while file calls use invokeScrFile(), which accepts any value and passes on the
 * host's own error. The small named methods only pack their arguments under the keys sent to the
 * host. cancelPairing() alone among them hands back the raw result.
 */
#include "qela/app/services/host_channel.h"

#include <qcoro/qcorotimer.h>

#include <chrono>

#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"

namespace qela::app {

using namespace std::chrono_literals;

// The invoker is used by reference and not owned, so it must outlive this object.
HostChannel::HostChannel(channels::MethodInvoker& invoker, QObject* parent)
    : QObject(parent), m_invoker(invoker) {}

// Strings and arguments are taken by value because the coroutine suspends before using them, and
// references to a caller's temporaries could dangle by then.
QCoro::Task<channels::MethodResult> HostChannel::invoke(std::string channel, std::string method,
                                                        channels::ChannelValue arguments,
                                                        QObject* caller) {
  AwaitGuard guard(this);
  // Without a caller the second guard watches this object too, so the check below needs no special
  // case.
  AwaitGuard callerGuard(caller != nullptr ? caller : this);
  // A zero-length sleep still suspends, so the host is not called from within the caller's own
  // stack. Either object may be destroyed meanwhile, hence the check before m_invoker is touched.
  co_await QCoro::sleepFor(0ms);
  if (!guard || !callerGuard) throw ObjectGone();
  co_return m_invoker.invoke(channel, method, arguments);
}

QCoro::Task<channels::ChannelMap> HostChannel::invokeScrPair(
    std::string method, std::optional<channels::ChannelMap> arguments) {
  // With no arguments the host receives a default-constructed value, not an empty map.
  channels::ChannelValue args;
  if (arguments) args = std::move(*arguments);
  channels::MethodResult result = co_await invoke(kScrPairChannel, std::move(method), args);
  switch (result.kind()) {
    case channels::MethodResult::Kind::notImplemented:
      throw ApiError(QStringLiteral("SCR_UNAVAILABLE"),
                     QStringLiteral("이 기기에서 강화 보안을 사용할 수 없습니다. Windows PC와 "
                                    "Android 휴대폰을 사용해 주세요."));
    // The host's own code and message are dropped here for one fixed error; invokeScrFile() passes
    // them through instead.
    case channels::MethodResult::Kind::error:
      throw ApiError(QStringLiteral("SCR_VERIFICATION_REQUIRED"),
                     QStringLiteral("기기 보안 확인을 완료하지 못했습니다. 연결과 기기 등록 "
                                    "상태를 확인해 주세요."));
    case channels::MethodResult::Kind::success:
      break;
  }
  // The pointer refers into result, so the map is copied out before that local ends. An empty map
  // is refused like a missing one, so callers can count on at least one entry.
  const channels::ChannelMap* map = result.value().asMap();
  if (map == nullptr || map->empty()) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"),
                   QStringLiteral("기기 보안 응답을 확인하지 못했습니다. 다시 시도해 주세요."));
  }
  co_return *map;
}

QCoro::Task<channels::ChannelValue> HostChannel::invokeScrFile(
    std::string method, std::optional<channels::ChannelMap> arguments) {
  channels::ChannelValue args;
  if (arguments) args = std::move(*arguments);
  channels::MethodResult result = co_await invoke(kScrFileChannel, std::move(method), args);
  switch (result.kind()) {
    case channels::MethodResult::Kind::notImplemented:
      // The host answers a key set it does not take the same way, so this is never retried.
      throw ApiError(
          QStringLiteral("SCR_UNAVAILABLE"),
          QStringLiteral("파일 작업을 완료하지 못했어요. 승인과 복구 목록을 확인해 주세요."));
    case channels::MethodResult::Kind::error:
      // Callers see whatever code the host chose, so they cannot assume a fixed set from this
      // method.
      throw ApiError(QString::fromStdString(result.errorCode()),
                     QString::fromStdString(result.errorMessage()));
    case channels::MethodResult::Kind::success:
      break;
  }
  // The value is not checked for type or emptiness, which is left to the caller.
  co_return result.value();
}

QCoro::Task<channels::ChannelMap> HostChannel::beginRestore(std::string accountRef) {
  channels::ChannelMap args{{"accountRef", std::move(accountRef)}};
  co_return co_await invokeScrPair("beginRestore", std::move(args));
}

QCoro::Task<channels::ChannelMap> HostChannel::finishRestore(
    channels::ChannelBytes checkpointReceipt) {
  channels::ChannelMap args{{"checkpointReceipt", std::move(checkpointReceipt)}};
  co_return co_await invokeScrPair("finishRestore", std::move(args));
}

QCoro::Task<channels::ChannelMap> HostChannel::frozenCeremonyStatus() {
  co_return co_await invokeScrPair("frozenCeremonyStatus", std::nullopt);
}

QCoro::Task<channels::ChannelMap> HostChannel::freezePreparedAudit(
    channels::ChannelBytes prepared, channels::ChannelBytes evidence) {
  channels::ChannelMap args{{"prepared", std::move(prepared)}, {"evidence", std::move(evidence)}};
  co_return co_await invokeScrPair("freezePreparedAudit", std::move(args));
}

QCoro::Task<channels::ChannelMap> HostChannel::beginConfirmation() {
  co_return co_await invokeScrPair("beginConfirmation", std::nullopt);
}

QCoro::Task<channels::ChannelMap> HostChannel::completeInitialCeremony(
    channels::ChannelBytes evidence, channels::ChannelBytes witness,
    std::optional<channels::ChannelBytes> confirmation) {
  channels::ChannelMap args{{"evidence", std::move(evidence)}, {"witness", std::move(witness)}};
  // When there is no confirmation the key is left out altogether rather than sent as an empty
  // value.
  if (confirmation) args.emplace("confirmation", std::move(*confirmation));
  co_return co_await invokeScrPair("completeInitialCeremony", std::move(args));
}

QCoro::Task<channels::ChannelMap> HostChannel::completeLockCeremony(
    channels::ChannelBytes evidence, channels::ChannelBytes witness,
    channels::ChannelBytes confirmation) {
  // Here the confirmation is a required argument, so the host always gets all three keys.
  channels::ChannelMap args{{"evidence", std::move(evidence)},
                            {"witness", std::move(witness)},
                            {"confirmation", std::move(confirmation)}};
  co_return co_await invokeScrPair("completeLockCeremony", std::move(args));
}

QCoro::Task<channels::MethodResult> HostChannel::cancelPairing() {
  // Bypasses invokeScrPair(), so an error or unimplemented reply does not throw; the caller has to
  // look at the result's kind.
  co_return co_await invoke(kScrPairChannel, "cancel");
}

}  // namespace qela::app
