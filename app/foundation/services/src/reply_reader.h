#pragma once
// ReplyReader: follows one QNetworkReply to its end under our own two deadlines (status and
// headers, then the whole body) and a body cap chosen by status. It never follows a redirect;
// a reply that carries an HTTP status is a reply, whatever error Qt attaches to the status.
// Readers are children of the ApiClient that sent their request: a reply never outlives the
// network manager it came from.

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <functional>

namespace qela::app {

struct HttpOutcome {
  // abandoned: the client went away before the reply ended.
  enum class Kind { complete, timeout, transport, tooLarge, abandoned };
  Kind kind = Kind::transport;
  int status = 0;
  QByteArray body;
};

class ReplyReader : public QObject {
  Q_OBJECT
 public:
  // Takes ownership of the reply. `limitFor` gives the body cap for a status.
  ReplyReader(QNetworkReply* reply, std::chrono::milliseconds headerTimeout,
              std::chrono::milliseconds bodyTimeout, std::function<qsizetype(int)> limitFor,
              QObject* parent);

  bool isDone() const { return m_done; }
  const HttpOutcome& outcome() const { return m_outcome; }

  // co_await reader->wait() ends once the reply has ended. The waiter resumes on a later turn
  // of the event loop, never inside a signal of the reply.
  struct Wait {
    ReplyReader* reader;
    bool await_ready() const noexcept { return reader->m_done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { reader->m_waiter = handle; }
    void await_resume() const noexcept {}
  };
  Wait wait() { return Wait{this}; }

  // Drops the reply at once and resumes the waiter at once with the outcome abandoned, so that
  // nobody waits for a reader that is about to go.
  void abandon();

 private:
  void onMetaData();
  void onReadyRead();
  void onFinished();
  bool takeHeaders();
  void finish(HttpOutcome::Kind kind);
  void resumeWaiter();

  QNetworkReply* m_reply;
  std::chrono::milliseconds m_bodyTimeout;
  std::function<qsizetype(int)> m_limitFor;
  QTimer m_timer;
  bool m_headersIn = false;
  qsizetype m_limit = 0;
  bool m_done = false;
  HttpOutcome m_outcome;
  std::coroutine_handle<> m_waiter;
};

}  // namespace qela::app
