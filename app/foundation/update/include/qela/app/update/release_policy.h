#pragma once
// The release policy: which builds the service still accepts and which is the newest, read
// without a session token on a client of its own, and its JSON form in the preferences cache.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "qela/app/update/update_settings.h"

namespace qela::platform {
class Clock;
}

namespace qela::app {

struct ReleasePolicy {
  QString platform;
  std::int64_t minimumVersionCode = 0;
  QString minimumVersionName;
  std::int64_t latestVersionCode = 0;
  QString latestVersionName;
  QString storeUrl;
  QString message;
  QString downloadUrl;
  QString sha256;

  bool operator==(const ReleasePolicy&) const = default;
};

// The policy a JSON value describes; none when it is not an object or a required member is
// missing or of another type (an integer must be written without a point or exponent).
std::optional<ReleasePolicy> readReleasePolicy(const nlohmann::json& value);
// The JSON text of the nine members in their fixed order, as the cache keeps it.
std::string releasePolicyJsonText(const ReleasePolicy& policy);

// base URL without its trailing "/"s + "/v1/app/releases/" + platform.
QUrl releasePolicyUrl(const QString& baseUrl, const QString& platform);

// A query that did not end in 200 or 404, or a 200 body that is not JSON text.
class ReleasePolicyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One GET of the release policy, bounded by settings.policyTimeout in all and by
// settings.maxPolicyBytes; 404 and JSON of the wrong shape yield none, any other failure throws
// ReleasePolicyError.
QCoro::Task<std::optional<ReleasePolicy>> fetchReleasePolicy(const UpdateSettings& settings,
                                                             const platform::Clock& clock,
                                                             QString platform);

// The body of a 200 reply read as the Content-Type names it; none when the charset is unknown
// or the bytes are not text in it.
std::optional<QString> decodePolicyBody(const QByteArray& body, const QByteArray& contentType);

}  // namespace qela::app
