/*
 * Reads device records out of service replies, sends the rename, revoke and approve or reject
 * requests, and signs the decisions with this device's Ed25519 key. The key is rebuilt from a
 * stored seed each time it is needed, and a seed is created on first use. For a decision, a fresh
 * challenge is fetched, bound into a text together with the ids, signed, and posted with the
 * proof. Server ids pass through devicePath() before they become part of a URL.
 */
#include "qela/app/devices/device_service.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <cmath>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/services/api_error.h"
#include "qela/app/services/await_guard.h"
#include "qela/app/services/json_text.h"
#include "qela/base64.h"
#include "qela/base64url.h"
#include "qela/ossl.h"
#include "qela/secret_bytes.h"

namespace qela::app {
namespace {

// The length of an Ed25519 private seed.
constexpr std::size_t kSeedBytes = 32;

// The id of a device as it goes into a path; a reply's id of another form is a reply fault.
QString devicePath(const QString& deviceId) {
  if (!isIdentifier(deviceId)) {
    throw ApiError(QStringLiteral("INVALID_RESPONSE"), msg::invalidResponseBody());
  }
  return QStringLiteral("/v1/devices/") + deviceId;
}

// A text that holds the seed, wiped once it is no longer needed.
struct WipedText {
  // The destructor also runs when an exception leaves the scope, so the failing paths in
  // keyFromStore() wipe the text as well.
  std::string text;
  ~WipedText() { secureWipe(text.data(), text.size()); }
};

// The seed is read and written as standard base64 in buffers of our own, so no copy of its text
// is left in a temporary that nobody wipes.
ossl::PKey keyFromStore(platform::ProtectedStore& store) {
  // A failed read and a missing value are kept apart: only a missing one leads to a new seed.
  // Treating a failed read as missing would overwrite the existing device key.
  auto stored = store.read("sign_seed");
  if (!stored.ok()) throw StorageError("the protected store could not be read");
  SecretBytes seed(kSeedBytes);
  if (stored.value()) {
    WipedText text{std::move(*stored.value())};
    std::optional<std::vector<std::uint8_t>> decoded = decodeBase64(text.text, kSeedBytes);
    const bool ok = decoded && decoded->size() == kSeedBytes;
    if (ok) std::memcpy(seed.data(), decoded->data(), kSeedBytes);
    // Wiped before the form check throws, so a decoded seed of the wrong length is not left in
    // memory either.
    if (decoded) secureWipe(*decoded);
    if (!ok) throw StorageError("the stored device signing seed has another form");
  } else {
    seed = secureRandomBytes(kSeedBytes);
    // Sized in advance so the encoder writes into this buffer directly; 32 bytes take 44
    // characters in padded base64.
    WipedText text{std::string(base64EncodedLength(kSeedBytes), '\0')};
    encodeBase64Into(seed.span(), text.text);
    // The seed must be stored before the key is handed out. Otherwise a signature or public key
    // could be given away that no later call can reproduce.
    if (!store.write("sign_seed", text.text).ok()) {
      throw StorageError("the protected store could not be written");
    }
  }
  ossl::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw StorageError("the device signing key could not be made");
  return key;
}

}  // namespace

bool DeviceRecord::isPhone() const {
  return platform == QLatin1String("ANDROID") || platform == QLatin1String("IOS");
}

// Tolerates incomplete input: a value that is not an object gives a default record, and a
// last_seen_at that is missing or not a number leaves lastSeenAt unset.
DeviceRecord DeviceRecord::fromJson(const Json& object) {
  DeviceRecord record;
  if (!object.is_object()) return record;
  record.deviceId = textOf(object, "device_id");
  record.name = textOf(object, "name");
  record.platform = textOf(object, "platform");
  record.status = textOf(object, "status");
  const auto seen = object.find("last_seen_at");
  if (seen != object.end() && seen->is_number()) record.lastSeenAt = seen->get<double>();
  return record;
}

QList<DeviceRecord> deviceRecords(const Json& list) {
  QList<DeviceRecord> records;
  if (!list.is_array()) return records;
  for (const Json& item : list) records.append(DeviceRecord::fromJson(item));
  return records;
}

int activePhoneCount(const QList<DeviceRecord>& devices) {
  return static_cast<int>(std::count_if(devices.begin(), devices.end(),
                                        [](const DeviceRecord& d) { return d.isActivePhone(); }));
}

// Both strings are taken by value so that the coroutine owns them while it is suspended, whatever
// the caller does with its own.
QCoro::Task<> renameDevice(ApiClient& api, QString deviceId, QString name) {
  RequestOptions options;
  options.body = Json{{"name", name.toStdString()}};
  co_await api.request(QStringLiteral("PATCH"), devicePath(deviceId), std::move(options));
}

QCoro::Task<> revokeDevice(ApiClient& api, QString deviceId) {
  co_await api.request(QStringLiteral("DELETE"), devicePath(deviceId));
}

// Builds the exact text that gets signed. Approving d2 from d1 as user u1 with challenge c9 gives
// QELA-DEVICE|1|APPROVE|u1|d1|d2|c9. Word, order and separators are all covered by the signature,
// so any change here makes a different proof.
QString deviceDecisionText(bool approve, const QString& userId, const QString& ownDeviceId,
                           const QString& targetDeviceId, const QString& challenge) {
  return QStringLiteral("QELA-DEVICE|1|") +
         QStringList{approve ? QStringLiteral("APPROVE") : QStringLiteral("REJECT"), userId,
                     ownDeviceId, targetDeviceId, challenge}
             .join(QLatin1Char('|'));
}

QString DeviceSigner::signWithDeviceKey(const QString& text) {
  const ossl::PKey key = keyFromStore(m_store);
  const QByteArray message = text.toUtf8();
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts it only
  // through the one-shot EVP_DigestSign. Its signature is 64 bytes long, and another length counts
  // as a failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.constData()),
                     static_cast<std::size_t>(message.size())) != 1 ||
      length != signature.size()) {
    throw StorageError("the device signing key could not sign");
  }
  return QString::fromStdString(encodeBase64Url(signature));
}

// Goes through the same store lookup as signing, so calling this first already creates and stores
// the seed.
QByteArray DeviceSigner::publicKey() {
  const ossl::PKey key = keyFromStore(m_store);
  QByteArray out(32, '\0');
  std::size_t length = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != 32) {
    throw StorageError("the device public key could not be read");
  }
  return out;
}

// Returns the device signature. The result of pqSignCached() is dropped here;
// decideDeviceRegistration() later looks in pqProofCache() under the same proof string.
QString signDeviceDecision(ApiClient& api, DeviceSigner& signer, const QString& text) {
  const QString scope = api.accountScopeKey();
  const QString proof = signer.signWithDeviceKey(text);
  (void)api.pqSignCached(scope, text, proof);
  return proof;
}

QCoro::Task<> decideDeviceRegistration(ApiClient& api, DeviceSigner& signer, QString targetDeviceId,
                                       bool approve) {
  const QString path = devicePath(targetDeviceId);
  AwaitGuard guard(&api);
  // Records the session now and is called after the await, so a decision begun in one session is
  // not signed in another.
  const auto sameSession = api.checkSessionUnchanged();
  const Json target = co_await api.requestJson(QStringLiteral("GET"), path);
  if (!guard) throw ObjectGone();
  sameSession();
  const QString challenge = textOf(target, "registration_challenge");
  // Without a challenge there is nothing to sign, which is taken to mean that the request was
  // already decided.
  if (challenge.isEmpty()) {
    throw ApiError(QStringLiteral("DEVICE_NOT_PENDING"),
                   QStringLiteral("이미 처리된 기기 요청입니다. 목록을 새로고침해 주세요."));
  }
  const std::optional<QString> ownDeviceId = api.currentDeviceId();
  const QString text = deviceDecisionText(
      approve, api.currentUserId(), ownDeviceId.value_or(QString()), targetDeviceId, challenge);
  const QString proof = signDeviceDecision(api, signer, text);

  // With no own device id the body carries null, while the signed text has an empty field in that
  // place.
  Json body = {{"device_id", ownDeviceId ? Json(ownDeviceId->toStdString()) : Json(nullptr)},
               {"challenge", challenge.toStdString()},
               {"proof", proof.toStdString()}};
  // The additional proof is sent only if the cache has one; the request goes out without the field
  // otherwise.
  if (const auto pq = api.pqProofCache().find(proof)) body["pq_proof"] = pq->toStdString();
  RequestOptions options;
  options.body = std::move(body);
  co_await api.request(QStringLiteral("POST"),
                       path + (approve ? QStringLiteral("/approve") : QStringLiteral("/reject")),
                       std::move(options));
}

QString formatLastSeen(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return {};
  // Seconds become whole milliseconds with the rest cut off: 1700000000.9876 gives 1700000000987.
  // NaN was turned away above, as it would pass the range test below.
  const double ms = std::trunc(*seconds * 1000.0);
  // Outside what a date can show, nothing is shown rather than a wrong date.
  if (std::fabs(ms) > 8.64e15) return {};
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms))
      .toLocalTime()
      .toString(QStringLiteral("yyyy.MM.dd HH:mm"));
}

}  // namespace qela::app
