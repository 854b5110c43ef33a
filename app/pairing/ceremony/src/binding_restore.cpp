/*
 * Carries a checkpoint nonce from the host to the witness and the receipt back, checking that the
 * session and account are still the ones the run began with. The two halves, startBindingRestore
 * and finishRestoreBinding, can be awaited on their own; restoreDeviceBinding chains them around
 * the witness request. It notes the session generation first and compares it after the host's
 * first answer, and the finishing half makes the same comparison around its own call. Failures
 * gather in one exception pointer, which cancelNativePairing turns into the error that is finally
 * thrown.
 */
#include "qela/app/ceremony/binding_restore.h"

#include <exception>
#include <string>
#include <utility>

#include "qela/app/ceremony/ceremony_resumption.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/services/text_form.h"

namespace qela::app {
namespace {

bool isCheckpointNonce(const std::string& text) {
  static const TextForm kNonce(QStringLiteral("[A-Za-z0-9_-]{43}"));
  return kNonce.matches(text);
}

// A missing reference on either side counts as a mismatch, so a host reply without accountRef is
// refused even when the session knows no account.
bool sameAccount(const ApiClient& api, const std::string* accountRef) {
  const std::optional<QString> current = api.currentAccountRef();
  return accountRef != nullptr && current && QString::fromStdString(*accountRef) == *current;
}

[[noreturn]] void throwGenerationChanged() {
  throw ApiError(QStringLiteral("SESSION_CHANGED"), msg::generationChanged());
}

}  // namespace

QCoro::Task<channels::ChannelMap> startBindingRestore(ApiClient& api, HostChannel& host) {
  const std::optional<QString> accountRef = api.currentAccountRef();
  if (!api.isDeviceAuthSession() || !accountRef || accountRef->isEmpty()) {
    throw ApiError(QStringLiteral("SCR_PAIR_REQUIRED"),
                   QStringLiteral("Windows PC와 Android 휴대폰을 먼저 연결해 주세요."));
  }
  co_return co_await host.beginRestore(accountRef->toStdString());
}

QCoro::Task<channels::ChannelMap> finishRestoreBinding(ApiClient& api, HostChannel& host,
                                                       QByteArray receipt) {
  // Read before the host call, so that a session change during the wait shows up as a different
  // number below.
  const std::uint64_t generation = api.generation();
  AwaitGuard guard(&api);
  channels::ChannelBytes bytes(receipt.begin(), receipt.end());
  channels::ChannelMap reply = co_await host.finishRestore(std::move(bytes));
  // The client may have been destroyed during the wait, so nothing may touch api before this test.
  if (!guard) throw ObjectGone();
  const auto bound = reply.find("bound");
  const std::string* userId = channels::stringAt(reply, "userId");
  const QString preferredUser = api.currentUserId();
  // bound must be present, boolean and true. An empty current user id is refused as well, so an
  // empty userId from the host cannot match it.
  if (api.generation() != generation || bound == reply.end() || bound->second.asBool() == nullptr ||
      !*bound->second.asBool() || !sameAccount(api, channels::stringAt(reply, "accountRef")) ||
      userId == nullptr || preferredUser.isEmpty() ||
      QString::fromStdString(*userId) != preferredUser) {
    throw ApiError(QStringLiteral("SESSION_CHANGED"),
                   QStringLiteral("기기 연결이 현재 로그인 계정과 다릅니다. 다시 확인해 주세요."));
  }
  co_return reply;
}

QCoro::Task<> restoreDeviceBinding(ApiClient& api, HostChannel& host, WitnessClient& witness) {
  // 1. Nothing is sent without a witness to ask.
  (void)witness.witnessBaseUrl();
  // 2.
  const std::uint64_t generation = api.generation();
  AwaitGuard guard(&api);
  // C++ forbids co_await inside a catch handler, so the handlers only store the failure and the
  // clean-up is awaited after the try block.
  std::exception_ptr failure;
  try {
    // 3.
    const channels::ChannelMap started = co_await startBindingRestore(api, host);
    if (!guard) throw ObjectGone();
    // 4. A nonce of another form is not the one this session's restore was given.
    const std::string* nonce = channels::stringAt(started, "checkpointNonce");
    if (api.generation() != generation ||
        !sameAccount(api, channels::stringAt(started, "accountRef")) || nonce == nullptr ||
        !isCheckpointNonce(*nonce)) {
      throwGenerationChanged();
    }
    // 5.
    QByteArray receipt = co_await witness.requestSecurityCheckpoint(QString::fromStdString(*nonce));
    if (!guard) throw ObjectGone();
    // 6.
    (void)co_await finishRestoreBinding(api, host, std::move(receipt));
    if (!guard) throw ObjectGone();
    co_return;
  } catch (const ObjectGone&) {
    // The client is gone with the session; nothing is left to clear or to report to.
    throw;
  } catch (const ApiError&) {
    failure = std::current_exception();
  } catch (const nlohmann::json::exception&) {
    failure = std::make_exception_ptr(
        ApiError(QStringLiteral("INVALID_RESPONSE"),
                 QStringLiteral("보안 검증 응답을 확인하지 못했습니다. 다시 시도해 주세요.")));
  } catch (...) {
    failure = std::current_exception();
  }
  // 7.
  const ReportedFailure reported = co_await cancelNativePairing(api, host, failure);
  std::rethrow_exception(reported.failure);
}

}  // namespace qela::app
