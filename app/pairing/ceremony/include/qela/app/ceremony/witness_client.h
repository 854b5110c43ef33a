#pragma once
// WitnessClient: the PC's client of the independent witness, which signs checkpoints of this
// PC's audit state and confirms frozen ceremonies. Requests go through the ApiClient's HTTP
// client, but never carry the service's bearer token, never follow a redirect and read at most
// 64 KiB; the base URL (a build setting, empty when none is deployed) keeps its own path prefix.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>

#include "qela/app/services/api_client.h"

namespace qela::app {

struct WitnessSettings {
  // https only, with a host and without user information, query or fragment; empty for none.
  QString baseUrl;
  // Trust anchors for the witness's certificate; empty means the system's.
  QList<QSslCertificate> caCertificates;
  // Wait for the status and headers; the body then has the ApiClient's body deadline.
  std::chrono::milliseconds responseTimeout{8000};
};

// The build's own witness base URL.
WitnessSettings defaultWitnessSettings();

inline constexpr qsizetype kWitnessReplyLimit = 65536;

class WitnessClient : public QObject {
  Q_OBJECT
 public:
  WitnessClient(ApiClient& api, WitnessSettings settings, QObject* parent = nullptr);

  // The parsed base URL; ApiError SCR_WITNESS_NOT_CONFIGURED when it is empty or not valid.
  QUrl witnessBaseUrl() const;
  // The body of a 200 reply that is not empty. SCR_WITNESS_UNAVAILABLE for any other status or
  // an empty body; TIMEOUT, NETWORK, INVALID_RESPONSE (over 64 KiB) and SESSION_CHANGED (the
  // session generation moved meanwhile) as ApiError.
  QCoro::Task<QByteArray> postToWitness(QString path, OrderedJson object);
  // The witness's receipt for a checkpoint nonce the host issued, as received; SCR_PAIR_REQUIRED
  // without a known account or for a nonce that is not 43 base64url characters.
  QCoro::Task<QByteArray> requestSecurityCheckpoint(QString nonce);

 private:
  ApiClient& m_api;
  WitnessSettings m_settings;
};

}  // namespace qela::app
