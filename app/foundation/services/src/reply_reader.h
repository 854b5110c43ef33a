#pragma once
// ReplyReader: follows one QNetworkReply to its end under our own two deadlines (status and
// headers, then the whole body) and a body cap chosen by status. It never follows a redirect;
// a reply that carries an HTTP status is a reply, whatever error Qt attaches to the status.

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace qela::app {

struct HttpOutcome {
  enum class Kind { complete, timeout, transport, tooLarge };
  Kind kind = Kind::transport;
  int status = 0;
  QByteArray body;
};

class ReplyReader : public QObject {
  Q_OBJECT
 public:
  // Takes ownership of the reply. `limitFor` gives the body cap for a status.
  ReplyReader(QNetworkReply* reply, std::chrono::milliseconds headerTimeout,
              std::chrono::milliseconds bodyTimeout, std::function<qsizetype(int)> limitFor);

  bool isDone() const { return m_done; }
  const HttpOutcome& outcome() const { return m_outcome; }

 Q_SIGNALS:
  void done();

 private:
  void onMetaData();
  void onReadyRead();
  void onFinished();
  bool takeHeaders();
  void finish(HttpOutcome::Kind kind);

  QNetworkReply* m_reply;
  std::chrono::milliseconds m_bodyTimeout;
  std::function<qsizetype(int)> m_limitFor;
  QTimer m_timer;
  bool m_headersIn = false;
  qsizetype m_limit = 0;
  bool m_done = false;
  HttpOutcome m_outcome;
};

}  // namespace qela::app
