/*
 * Reads the service's work lock and decides whether a protected operation may start.
 * ensureWorkUnlocked fetches the policy, passes an open lock and hands a closed one to the unlock
 * screen it was given. isWorkLockedError recognises the same lock later, when the service refuses
 * the operation itself.
 */
#include "qela/app/worklock/work_lock.h"

#include <cmath>

#include "qela/app/services/api_error.h"
#include "qela/app/ui/still_shown.h"

namespace qela::app {
namespace {

bool literallyTrue(const Json& o, const char* key) {
  const auto it = o.find(key);
  // The type is checked before the value, so the text "true" or the number 1 counts as false.
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::optional<qint64> integerPart(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Converting a double outside the range of qint64 is undefined, so NaN, infinities and huge
  // values are turned away first. What remains is cut toward zero: 12.9 becomes 12.
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return std::nullopt;
  return static_cast<qint64>(std::trunc(v));
}

}  // namespace

WorkLockPolicy WorkLockPolicy::fromJson(const Json& o) {
  WorkLockPolicy p;
  // The defaults are not enforced, so a reply that is no object reads as an open lock.
  if (!o.is_object()) return p;
  p.enforced = literallyTrue(o, "enforced");
  p.locked = literallyTrue(o, "locked");
  p.desktop = literallyTrue(o, "desktop");
  p.phoneAvailable = literallyTrue(o, "phone_available");
  if (const auto m = integerPart(o, "minutes")) p.minutes = static_cast<int>(*m);
  if (const auto r = integerPart(o, "remaining_sec")) p.remainingSec = *r;
  const auto method = o.find("method");
  if (method != o.end() && method->is_string()) {
    p.method = QString::fromStdString(method->get<std::string>());
  }
  return p;
}

QCoro::Task<WorkLockPolicy> fetchWorkLockPolicy(ApiClient& api) {
  RequestOptions options;
  options.query[QStringLiteral("device_id")] = api.currentDeviceId().value_or(QString());
  const Json reply = co_await api.requestJson(
      QStringLiteral("GET"), QStringLiteral("/v1/work-unlock"), std::move(options));
  co_return WorkLockPolicy::fromJson(reply);
}

// No screen of its own: the caller's screens await it as a QCoro::Task, so it keeps its own
// check before it hands the caller to the unlock screen.
QCoro::Task<bool> ensureWorkUnlocked(QWidget* caller, ApiClient& api, ShowWorkUnlock show) {
  const ui::StillShown shown(caller);
  WorkLockPolicy policy;
  try {
    policy = co_await fetchWorkLockPolicy(api);
  } catch (...) {
    // The service refuses locked work itself; the caller handles its WORK_LOCKED answer.
    co_return true;
  }
  if (!policy.isClosed()) co_return true;
  // The caller is checked only where a screen is needed. An open lock or a failed query answers
  // true even if the caller closed meanwhile, so callers check again themselves, as saveVaultItem
  // does.
  if (!shown()) co_return false;
  co_return co_await show(caller, api);
}

bool isWorkLockedError(const std::exception_ptr& error) {
  // std::rethrow_exception must not be given a null pointer.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.code() == QStringLiteral("WORK_LOCKED");
  } catch (...) {
    return false;
  }
}

}  // namespace qela::app
