/*
 * Runs a single GET to its end and reports how it ended in an outcome value. The coroutine builds
 * an Exchange, starts it and waits on its PendingResult, while the reply's signals and a repeating
 * timer drive the exchange from the event loop. Headers, body pieces, the reply's end and passed
 * deadlines lead to finish(), which settles the outcome once and sets m_finished; later handlers
 * then return at once. start() must run before the wait, because the handlers and finish() use
 * m_reply without a null check.
 */
#include "http_get.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <memory>

#include "qela/app/ui/pending_result.h"
#include "qela/clock/clock.h"

namespace qela::app {
namespace {

// How often a running GET looks at the clock; deadlines are seconds, so this is plenty.
constexpr std::chrono::milliseconds kWake{100};

class NoCookieJar final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Qt numbers connection and proxy errors from 1 to 199 and starts the errors that stem from an
// HTTP status above them. A 404, which Qt reports as 203, is therefore no transport error and
// keeps its status.
bool isTransportError(QNetworkReply::NetworkError e) {
  const int code = static_cast<int>(e);
  return (code >= 1 && code <= 199) || e == QNetworkReply::ProtocolUnknownError ||
         e == QNetworkReply::ProtocolFailure;
}

// Follows one reply to its end; lives on the coroutine's frame through a unique_ptr.
class Exchange final : public QObject {
 public:
  Exchange(const platform::Clock& clock, HttpGetLimits limits, BodySink sink)
      : m_clock(clock), m_limits(limits), m_sink(std::move(sink)) {
    m_manager.setCookieJar(new NoCookieJar(&m_manager));
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The destructor deletes the reply, so the manager must not delete it first.
    m_manager.setAutoDeleteReplies(false);
    // The total and head bounds run from construction, not from start(), so the two belong close
    // together.
    m_started = m_clock.ticksMs();
    m_lastActivity = m_started;
  }

  ~Exchange() override {
    if (m_reply != nullptr) {
      // abort() emits finished at once, so the signals are cut first to keep them out of an object
      // being destroyed. An abort still queued by finish() is dropped when the reply is deleted.
      m_reply->disconnect(this);
      m_reply->abort();
      delete m_reply;
    }
  }

  void start(const QUrl& url, const QList<QSslCertificate>& ca) {
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!ca.isEmpty()) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      ssl.setCaCertificates(ca);
      req.setSslConfiguration(ssl);
    }
    m_reply = m_manager.get(req);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] { takeHeaders(); });
    connect(m_reply, &QNetworkReply::readyRead, this, [this] { readPieces(); });
    connect(m_reply, &QNetworkReply::finished, this, [this] { onFinished(); });
    connect(&m_wake, &QTimer::timeout, this, [this] { checkDeadlines(); });
    m_wake.start(kWake);
  }

  ui::PendingResult& done() { return m_done; }
  const HttpGetOutcome& outcome() const { return m_outcome; }

 private:
  // True once the status is known; repeated calls do nothing more. Each handler calls it, so none
  // depends on which signal comes first. It may itself end the GET and still return true, so
  // callers look at m_finished again before going on.
  bool takeHeaders() {
    if (m_headersIn) return true;
    if (m_finished) return false;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return false;
    m_headersIn = true;
    m_lastActivity = m_clock.ticksMs();
    m_outcome.status = status.toInt();
    m_outcome.contentType = m_reply->rawHeader("Content-Type");
    bool known = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // A missing or zero length leaves m_declared empty, and onFinished() then has no length to
    // compare with.
    if (known && length > 0) m_declared = length;
    // Only a 200 body is ever looked at; the rest of another reply is not worth waiting for.
    if (m_outcome.status != 200) finish(HttpGetOutcome::Kind::complete);
    return true;
  }

  void readPieces() {
    if (m_finished || !takeHeaders()) return;
    while (!m_finished && m_reply->bytesAvailable() > 0) {
      // One byte more than the room left is asked for, so that an oversized body shows itself.
      // With maxBody 10 and 8 bytes received, up to 3 are read: 2 make 10 and pass, 3 make 11 and
      // are refused. One read takes at most 1 MiB.
      const qint64 room = m_limits.maxBody - m_received;
      const QByteArray piece = m_reply->read(std::min<qint64>(room + 1, 1 << 20));
      if (piece.isEmpty()) break;
      m_lastActivity = m_clock.ticksMs();
      m_received += piece.size();
      // Refused as soon as it is over, before anything beyond the cap is kept or written.
      if (m_received > m_limits.maxBody) {
        finish(HttpGetOutcome::Kind::tooLarge);
        return;
      }
      if (m_sink) {
        if (!m_sink(piece, m_received, m_declared)) {
          finish(HttpGetOutcome::Kind::sinkFailed);
          return;
        }
      } else {
        m_outcome.body.append(piece);
      }
    }
  }

  void onFinished() {
    if (m_finished) return;
    if (isTransportError(m_reply->error()) || !takeHeaders()) {
      finish(HttpGetOutcome::Kind::transport);
      return;
    }
    // Bytes may still be buffered when finished arrives; they are drained before the total is
    // compared with the declared length.
    readPieces();
    if (m_finished) return;
    // A reply cut short of its declared length did not deliver the body.
    if (m_reply->error() != QNetworkReply::NoError || (m_declared && m_received != *m_declared)) {
      finish(HttpGetOutcome::Kind::transport);
      return;
    }
    finish(HttpGetOutcome::Kind::complete);
  }

  // Before the headers the head bound applies, after them the idle bound, and the total bound
  // throughout. A deadline is noticed at the next wake, so a bound of 8000 ms may end the GET
  // about 100 ms late.
  void checkDeadlines() {
    if (m_finished) return;
    const std::uint64_t now = m_clock.ticksMs();
    // The first comparison guards the unsigned subtraction: a tick value below the start would
    // wrap to a huge number and count as a timeout.
    const auto passed = [now](std::uint64_t since, std::chrono::milliseconds bound) {
      return now >= since && now - since >= static_cast<std::uint64_t>(bound.count());
    };
    if ((m_limits.total && passed(m_started, *m_limits.total)) ||
        (!m_headersIn && passed(m_started, m_limits.head)) ||
        (m_headersIn && m_limits.idle && passed(m_lastActivity, *m_limits.idle))) {
      finish(HttpGetOutcome::Kind::timeout);
    }
  }

  // The first call decides the outcome. A partial body is dropped, but status and content type
  // stay, so a timeout during a 200 body still carries status 200 and callers must look at the
  // kind first.
  void finish(HttpGetOutcome::Kind kind) {
    if (m_finished) return;
    m_finished = true;
    m_wake.stop();
    m_outcome.kind = kind;
    if (kind != HttpGetOutcome::Kind::complete) m_outcome.body.clear();
    m_reply->disconnect(this);
    // Aborted on a later turn: the reply may be inside one of its own signals now.
    if (!m_reply->isFinished()) {
      QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
    // The waiter resumes on a later turn, never inside a signal of the reply.
    QTimer::singleShot(0, this, [this] { m_done.deliver(true); });
  }

  const platform::Clock& m_clock;
  HttpGetLimits m_limits;
  BodySink m_sink;
  QNetworkAccessManager m_manager;
  QNetworkReply* m_reply = nullptr;
  QTimer m_wake;
  ui::PendingResult m_done;
  HttpGetOutcome m_outcome;
  std::uint64_t m_started = 0;
  // Tick of the headers or of the latest body piece, whichever came last; the idle bound counts
  // from here.
  std::uint64_t m_lastActivity = 0;
  std::int64_t m_received = 0;
  std::optional<std::int64_t> m_declared;
  bool m_headersIn = false;
  bool m_finished = false;
};

}  // namespace

// The clock is held by reference and must outlive the task; the other arguments are kept in the
// coroutine's frame. A URL that is not https ends as transport with status 0, before anything is
// sent.
QCoro::Task<HttpGetOutcome> httpGet(const platform::Clock& clock, QUrl url,
                                    QList<QSslCertificate> caCertificates, HttpGetLimits limits,
                                    BodySink sink) {
  if (url.scheme() != QLatin1String("https")) {
    co_return HttpGetOutcome{HttpGetOutcome::Kind::transport, 0, {}, {}};
  }
  // Deleted on a later turn: the waiter resumes inside the exchange's own callback.
  ui::DeletedLater<Exchange> exchange(new Exchange(clock, limits, std::move(sink)));
  exchange->start(url, caCertificates);
  co_await exchange->done().wait();
  // The outcome is copied into the result here, since the reference points into the exchange that
  // is about to go.
  co_return exchange->outcome();
}

}  // namespace qela::app
