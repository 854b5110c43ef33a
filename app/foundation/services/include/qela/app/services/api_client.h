#pragma once
// ApiClient: the app's one client of the service's REST API and the holder of the signed-in
// session. Every service call goes through request(), which adds the bearer token, allows only
// https, bounds every wait and every body, refuses a reply that arrived after the session
// changed, and turns every failure into an ApiError. The session operations (restore, sign-in,
// sign-out, device-key renewal, refreshes) live on the same object so the session has one
// owner. Made once by the app shell and handed to whoever needs it.

#include <qcoro/qcorotask.h>

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "qela/app/crypto/pq_signing_key_store.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/host_channel.h"
#include "qela/app/services/pq_proof_cache.h"
#include "qela/app/services/serial_gate.h"
#include "qela/app/services/wall_clock.h"
#include "qela/preferences/preferences.h"
#include "qela/protectedstore/protected_store.h"

namespace qela::app {

using Json = nlohmann::json;
// JSON whose members keep the order they were written in, for bodies whose member order a
// peer fixes.
using OrderedJson = nlohmann::ordered_json;

struct ApiClientConfig {
  // https address of scheme and host only; the build-time setting unless a test gives its own.
  QString baseUrl;
  // Trust anchors for the service's certificate; empty means the system's.
  QList<QSslCertificate> caCertificates;
  // Wait for status and headers when a call gives no time-out of its own.
  std::chrono::milliseconds headerTimeout{8000};
  // Wait for the whole body once the headers are in.
  std::chrono::milliseconds bodyTimeout{15000};
  // Cap on a body when the caller names none, so no reply can take unbounded memory.
  std::size_t defaultMaxBody = 8u << 20;
};

// The build's own settings: the service base URL compiled in.
ApiClientConfig defaultApiClientConfig();

// The text parsed strictly as a URI, or none when it is not one.
std::optional<QUrl> tryParseUri(const QString& text);
// True for 1 to 100 letters, digits, '_' and '-': the form of every identifier that may be put
// into a request path or a header.
bool isIdentifier(const QString& text);
// The JSON text of [service base URL, user id] (null when no user id) that scopes per-account
// storage keys; every key of one account is built from this one writer, so they match byte for
// byte wherever they are made.
QString accountScopeJson(const QString& baseUrl, const std::optional<std::string>& userId);
// The UTF-8 bytes of the JSON text of a value: exactly what request() sends for a JSON body,
// so what a caller signs is what the service receives.
QByteArray jsonBodyBytes(const Json& value);
QByteArray jsonBodyBytes(const OrderedJson& value);

struct RequestOptions {
  // Replaces the URL's query when not empty; keys and values are given as plain text and sent
  // percent-encoded in full, so an e-mail address with "+" arrives as it was given.
  std::map<QString, QString> query;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> maxBytes;
  bool rawBytes = false;  // deliver a 200 body as bytes; needs maxBytes
  std::variant<std::monostate, QByteArray, Json, OrderedJson> body;
};

// The decoded JSON of a reply, or the bytes of a raw 200 reply.
using ApiReply = std::variant<Json, QByteArray>;

// The device-key session: tokens of 43 base64url characters, times in Unix ms.
struct Credentials {
  std::string userId;
  std::string accountRef;
  std::string deviceId;
  std::string accessToken;
  std::string refreshToken;
  std::int64_t accessExpiresMs = 0;
  std::int64_t refreshExpiresMs = 0;

  Json toJson() const;
};

// What subsystem 6 records of the last approval statement it signed with the device key.
struct DeviceSignatureRecord {
  QByteArray message;
  QString baseUrl;
  QByteArray signature;
  std::uint64_t generation = 0;
};

class ApiClient : public QObject {
  Q_OBJECT
 public:
  ApiClient(ApiClientConfig config, platform::Preferences& prefs,
            platform::ProtectedStore& protectedStore, HostChannel& host, const WallClock& clock,
            QObject* parent = nullptr);
  ~ApiClient() override;

  // --- Service calls -----------------------------------------------------------------------
  QCoro::Task<ApiReply> request(QString method, QString path, RequestOptions options = {});
  // request() for calls whose reply is JSON.
  QCoro::Task<Json> requestJson(QString method, QString path, RequestOptions options = {});

  // Session guards: made before an operation's first wait, called after each wait; they throw
  // SESSION_CHANGED once the session they captured has ended.
  std::function<void()> checkGenerationUnchanged() const;
  std::function<void()> checkSessionUnchanged() const;

  // --- Session ------------------------------------------------------------------------------
  QCoro::Task<> restoreSession();
  QCoro::Task<> signIn(QString email, QString password, QString referralCode, bool registering);
  QCoro::Task<> signOut();
  QCoro::Task<> clearLocalSession();
  QCoro::Task<> notifyNativeLogout();
  QCoro::Task<> renewDeviceSession();
  QCoro::Task<> expireAccessIfDue();
  QCoro::Task<> refreshAccount();
  QCoro::Task<> refreshProfile();
  QCoro::Task<QString> refreshDeviceStatus();
  QCoro::Task<Json> fetchDevices();
  void storeSecurityState(const Json& reply);
  void clearDeviceRegistration();

  // Runs a step of stored-session writes after every earlier one has ended, however it ended.
  template <typename T>
  QCoro::Task<T> runSerialized(std::function<QCoro::Task<T>()> step);

  // --- Accessors ----------------------------------------------------------------------------
  const std::optional<std::string>& accessToken() const { return m_accessToken; }
  const std::optional<Credentials>& credentials() const { return m_credentials; }
  bool accessConfirmed() const { return m_accessConfirmed; }
  void setAccessConfirmed(bool confirmed) { m_accessConfirmed = confirmed; }
  bool isRenewing() const { return m_renewing; }
  std::uint64_t generation() const { return m_generation; }
  bool isAccessValid() const;
  bool isDeviceAuthSession() const;
  QString deviceStatus() const;
  bool isDevicePending() const;
  std::optional<QString> currentDeviceId() const;
  QString currentUserId() const;
  std::optional<QString> currentAccountRef() const;
  QString accountScopeKey() const;
  bool isEmailVerified() const;
  const QString& baseUrl() const { return m_config.baseUrl; }
  const WallClock& clock() const { return m_clock; }

  const std::optional<QString>& signOutReason() const { return m_signOutReason; }
  void setSignOutReason(std::optional<QString> reason) { m_signOutReason = std::move(reason); }
  void setOnSessionReset(std::function<void()> callback) { m_onSessionReset = std::move(callback); }
  const std::optional<DeviceSignatureRecord>& lastDeviceSignature() const {
    return m_lastDeviceSignature;
  }
  void setLastDeviceSignature(DeviceSignatureRecord record) {
    m_lastDeviceSignature = std::move(record);
  }

  int sessionTick() const { return m_sessionTick; }
  // Raised when a lock ceremony completed elsewhere changed the session's standing.
  void raiseSessionTick();
  int devicesTick() const { return m_devicesTick; }
  const QStringList& deviceIdList() const { return m_deviceIdList; }
  void setDeviceIdList(QStringList ids);

  // --- Post-quantum proofs of device decisions -----------------------------------------------
  // This PC's ML-DSA-65 signing keys per account scope; lives as long as the client.
  PqSigningKeyStore& pqKeyStore() { return m_pqKeyStore; }
  const PqProofCache& pqProofCache() const { return m_pqProofCache; }
  // Signs the UTF-8 of a device-decision text for the account scope and keeps the signature
  // under the classical proof, where the decision takes its post-quantum proof from. None when
  // the scope has no key (nothing is cached then); a key that cannot be read throws ApiError
  // DEVICE_STORAGE_ERROR.
  std::optional<QString> pqSignCached(const QString& scope, const QString& decisionText,
                                      const QString& classicalProof);

  QNetworkAccessManager& httpClient() { return *m_http; }
  // The body of a reply sent through httpClient() outside request(), under request()'s body
  // deadline and a cap checked piece by piece, so an oversized body is refused before it is all
  // in memory. Takes ownership of `reply`. Longer than `limit` bytes: a format error (ApiError
  // INVALID_RESPONSE); no body in time: TIMEOUT; a broken connection: NETWORK_ERROR. The status
  // is the caller's to read. `headerTimeout`, when given, bounds the wait for the status and
  // headers; the body then has request()'s body deadline.
  QCoro::Task<QByteArray> readBodyBytes(
      QNetworkReply* reply, qsizetype limit,
      std::optional<std::chrono::milliseconds> headerTimeout = std::nullopt);
  platform::Preferences& prefs() { return m_prefs; }

 Q_SIGNALS:
  void sessionTickChanged(int tick);
  void devicesTickChanged(int tick);
  void deviceIdListChanged(const QStringList& ids);

 private:
  QCoro::Task<ApiReply> send(QString method, QString path, RequestOptions options);
  QCoro::Task<> handleErrorReply(int status, const QString& code,
                                 const std::optional<QString>& message);
  void resetDeviceIdList();
  void callSessionReset();
  std::optional<QString> prefString(const char* key) const;
  void setPref(const char* key, platform::PreferenceValue value);
  void removePref(const char* key);
  void writeSecret(const char* key, const std::string& value);
  void deleteSecret(const char* key);
  QCoro::Task<> wipeStoredSession();
  QCoro::Task<> storeSignIn(Json reply, std::uint64_t signInGeneration, bool sameUser);
  QCoro::Task<> storeRenewal(Credentials record, std::function<void()> check);

  ApiClientConfig m_config;
  platform::Preferences& m_prefs;
  platform::ProtectedStore& m_protectedStore;
  HostChannel& m_host;
  const WallClock& m_clock;

  PqSigningKeyStore m_pqKeyStore;
  PqProofCache m_pqProofCache;
  std::optional<DeviceSignatureRecord> m_lastDeviceSignature;
  std::optional<std::string> m_accessToken;
  std::optional<Credentials> m_credentials;
  bool m_accessConfirmed = false;
  bool m_renewing = false;
  std::uint64_t m_generation = 0;
  std::shared_ptr<SerialGate> m_queueTail;
  int m_sessionTick = 0;
  QStringList m_deviceIdList;
  int m_devicesTick = 0;
  std::optional<std::string> m_deviceListFingerprint;
  std::optional<QString> m_signOutReason;
  std::function<void()> m_onSessionReset;
  bool m_closing = false;         // set by the destructor: no request starts any more
  QNetworkAccessManager* m_http;  // child of this object, as is the reader of every open reply
};

}  // namespace qela::app

template <typename T>
QCoro::Task<T> qela::app::ApiClient::runSerialized(std::function<QCoro::Task<T>()> step) {
  std::shared_ptr<SerialGate> previous = m_queueTail;
  auto mine = std::make_shared<SerialGate>();
  m_queueTail = mine;
  // The gate opens however the step ends, and the tail is cleared when nothing queued behind.
  struct Opener {
    ApiClient* client;
    std::shared_ptr<SerialGate> gate;
    ~Opener() {
      gate->open();
      if (client->m_queueTail == gate) client->m_queueTail.reset();
    }
  } opener{this, mine};
  if (previous) co_await previous->wait();
  co_return co_await step();
}
