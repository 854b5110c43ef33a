#include "reply_reader.h"

#include <utility>

namespace qela::app {
namespace {

// Errors that Qt reports when no HTTP exchange completed: the connection, TLS, proxies, or a
// reply that broke the protocol. Every other error code is Qt's reading of the status itself.
bool isTransportError(QNetworkReply::NetworkError e) {
  const int code = static_cast<int>(e);
  return (code >= 1 && code <= 199) || e == QNetworkReply::ProtocolUnknownError ||
         e == QNetworkReply::ProtocolFailure;
}

}  // namespace

ReplyReader::ReplyReader(QNetworkReply* reply, std::chrono::milliseconds headerTimeout,
                         std::chrono::milliseconds bodyTimeout,
                         std::function<qsizetype(int)> limitFor, QObject* parent)
    : QObject(parent), m_reply(reply), m_bodyTimeout(bodyTimeout), m_limitFor(std::move(limitFor)) {
  m_reply->setParent(this);
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, [this] { finish(HttpOutcome::Kind::timeout); });
  connect(m_reply, &QNetworkReply::metaDataChanged, this, &ReplyReader::onMetaData);
  connect(m_reply, &QNetworkReply::readyRead, this, &ReplyReader::onReadyRead);
  connect(m_reply, &QNetworkReply::finished, this, &ReplyReader::onFinished);
  m_timer.start(headerTimeout);
  // A reply handed over after it ended sends no more signals.
  if (m_reply->isFinished()) {
    QMetaObject::invokeMethod(this, &ReplyReader::onFinished, Qt::QueuedConnection);
  }
}

bool ReplyReader::takeHeaders() {
  if (m_headersIn) return true;
  const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return false;
  m_headersIn = true;
  m_outcome.status = status.toInt();
  m_limit = m_limitFor(m_outcome.status);
  m_timer.start(m_bodyTimeout);
  return true;
}

void ReplyReader::onMetaData() {
  if (!m_done) takeHeaders();
}

void ReplyReader::onReadyRead() {
  if (m_done || !takeHeaders()) return;
  // Collected piece by piece, so a body over the cap is refused before it is all in memory.
  const qsizetype room = m_limit - m_outcome.body.size();
  const QByteArray piece = m_reply->read(room + 1);
  m_outcome.body.append(piece);
  if (m_outcome.body.size() > m_limit) finish(HttpOutcome::Kind::tooLarge);
}

void ReplyReader::onFinished() {
  if (m_done) return;
  if (isTransportError(m_reply->error()) || !takeHeaders()) {
    finish(HttpOutcome::Kind::transport);
    return;
  }
  onReadyRead();
  if (!m_done) finish(HttpOutcome::Kind::complete);
}

void ReplyReader::abandon() {
  finish(HttpOutcome::Kind::abandoned);
  // Also a reply that ended but whose waiter has not run yet: what it said is for nobody now.
  m_outcome.kind = HttpOutcome::Kind::abandoned;
  m_outcome.body.clear();
  delete m_reply;
  m_reply = nullptr;
  resumeWaiter();
}

void ReplyReader::resumeWaiter() {
  if (auto waiter = std::exchange(m_waiter, {})) waiter.resume();
}

void ReplyReader::finish(HttpOutcome::Kind kind) {
  if (m_done) return;
  m_done = true;
  m_timer.stop();
  m_outcome.kind = kind;
  if (kind != HttpOutcome::Kind::complete) {
    m_outcome.body.clear();
    // Nothing more of this reply is looked at; dropping the connection frees it at once.
    m_reply->disconnect(this);
    m_reply->abort();
  }
  QMetaObject::invokeMethod(this, &ReplyReader::resumeWaiter, Qt::QueuedConnection);
}

}  // namespace qela::app
