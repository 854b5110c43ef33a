/*
 * Reads the body of a reply that was sent elsewhere: hands it to a ReplyReader, suspends until
 * that ends, and turns every outcome but a complete one into an exception.
 */
#include <QNetworkReply>
#include <QPointer>

#include "qela/app/services/api_client.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "reply_reader.h"

namespace qela::app {

QCoro::Task<QByteArray> ApiClient::readBodyBytes(
    QNetworkReply* reply, qsizetype limit, std::optional<std::chrono::milliseconds> headerTimeout) {
  // Without a deadline of their own, headers count against the same deadline as the body.
  struct Release {
    // A QPointer, since the reader is a child of the client and can be destroyed while this
    // coroutine is suspended.
    QPointer<ReplyReader> reader;
    ~Release() {
      if (reader) reader->deleteLater();
    }
  } held{new ReplyReader(
      reply, headerTimeout.value_or(m_config.bodyTimeout), m_config.bodyTimeout,
      [limit](int) { return limit; }, this)};
  AwaitGuard guard(this);
  co_await held.reader->wait();
  // Tested before outcome() is read: the client or the reader may have gone during the wait.
  if (!guard || !held.reader) throw ObjectGone();
  const HttpOutcome outcome = held.reader->outcome();
  switch (outcome.kind) {
    case HttpOutcome::Kind::complete:
      co_return outcome.body;
    case HttpOutcome::Kind::tooLarge:
      throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
    case HttpOutcome::Kind::timeout:
      throw ApiError(QStringLiteral("TIMEOUT"), msg::noReply());
    case HttpOutcome::Kind::transport:
      throw ApiError(QStringLiteral("NETWORK_ERROR"), msg::cannotConnect());
    case HttpOutcome::Kind::abandoned:
      break;
  }
  throw ObjectGone();
}

}  // namespace qela::app
