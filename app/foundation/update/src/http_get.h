#pragma once
// One HTTPS GET on a network client of its own, closed when the GET ends: no token, no cookies,
// no cache, redirects never followed. Its deadlines are judged on the injected clock (a timer
// only wakes the check), and its body is capped; a body may be streamed into a sink instead of
// memory. Only a 200 body is read; any other status ends the GET as soon as it is known.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qela::platform {
class Clock;
}

namespace qela::app {

struct HttpGetLimits {
  // From sending to the complete body; none: no bound of its own.
  std::optional<std::chrono::milliseconds> total;
  // Until status and headers are in.
  std::chrono::milliseconds head{30000};
  // Between two pieces of the body; none: no bound of its own.
  std::optional<std::chrono::milliseconds> idle;
  std::int64_t maxBody = 0;
};

struct HttpGetOutcome {
  enum class Kind { complete, timeout, transport, tooLarge, sinkFailed };
  Kind kind = Kind::transport;
  int status = 0;
  QByteArray contentType;
  // The 200 body when no sink took it.
  QByteArray body;
};

// Takes one piece of a 200 body, the bytes received so far and the declared length (none when
// the reply declares no positive length); false stops the GET with sinkFailed.
using BodySink =
    std::function<bool(QByteArrayView piece, std::int64_t received, std::optional<std::int64_t>)>;

QCoro::Task<HttpGetOutcome> httpGet(const platform::Clock& clock, QUrl url,
                                    QList<QSslCertificate> caCertificates, HttpGetLimits limits,
                                    BodySink sink = {});

}  // namespace qela::app
