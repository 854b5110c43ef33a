/*
 * Produces the values a PC registers with. The device key comes from a keyed hash of the machine
 * id and falls back to the installation id when there is no usable machine id. The installation id
 * and the credential share one path that reads the protected store and creates the value only if
 * it is absent. The free functions at the end are pure text steps, with no store access.
 */
#include "qela/app/devices/device_identity.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSysInfo>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/services/api_error.h"

Q_LOGGING_CATEGORY(lcDevices, "qela.app.devices", QtWarningMsg)

namespace qela::app {
namespace {

// Bytes past this limit are not read and so do not affect the derived id.
constexpr qint64 kMachineIdMaxBytes = 256;
constexpr std::size_t kRandomBytes = 32;
// Fixed for good: changing it makes every PC register as a new device.
const QByteArray kDeviceKeyLabel = QByteArrayLiteral("QELA desktop device key v1");

}  // namespace

DeviceIdentity::DeviceIdentity(platform::ProtectedStore& store, DeviceIdentitySources sources)
    : m_store(store), m_sources(std::move(sources)) {
  // Filled in once here so that computerName() can call it without a check.
  if (!m_sources.hostName) m_sources.hostName = [] { return QSysInfo::machineHostName(); };
}

// The order protects the identity. A failed read throws instead of making a new value, which could
// replace one that exists, and a new value is returned only after its write succeeded, so no
// caller registers with one that a restart would lose.
QString DeviceIdentity::storedOrNew(const char* key, bool urlAlphabet) {
  auto stored = m_store.read(key);
  if (!stored.ok()) throw StorageError("the protected store could not be read");
  // An empty stored value counts as absent and is replaced.
  if (stored.value() && !stored.value()->empty()) return QString::fromStdString(*stored.value());
  const SecretBytes bytes = secureRandomBytes(kRandomBytes);
  const QByteArray raw(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qsizetype>(bytes.size()));
  // The URL alphabet keeps its "=" padding: the stored and sent form is 44 characters.
  const QByteArray text =
      urlAlphabet ? raw.toBase64(QByteArray::Base64UrlEncoding) : raw.toBase64();
  if (!m_store.write(key, text.toStdString()).ok()) {
    throw StorageError("the protected store could not be written");
  }
  return QString::fromLatin1(text);
}

QCoro::Task<QString> DeviceIdentity::installationId() {
  co_return storedOrNew("installation_id", true);
}

QCoro::Task<QString> DeviceIdentity::deviceCredential() {
  co_return storedOrNew("device_credential", false);
}

QCoro::Task<QString> DeviceIdentity::deviceKeyId() {
  QFile file(QString::fromStdString(m_sources.machineIdFile.string()));
  if (file.open(QIODevice::ReadOnly)) {
    // Trimming removes the file's final newline, which would otherwise become part of the HMAC key
    // and change the id.
    const QString id = appSpecificMachineId(file.read(kMachineIdMaxBytes).trimmed());
    // An empty id falls through to the installation id without a log line; only a failure to open
    // the file is logged.
    if (!id.isEmpty()) co_return id;
  } else {
    qCWarning(lcDevices).noquote()
        << QStringLiteral("기기 식별값을 읽지 못했습니다: ") + file.errorString();
  }
  co_return co_await installationId();
}

QCoro::Task<QString> DeviceIdentity::computerName() { co_return m_sources.hostName(); }

// The label is the message and the machine id is the key; swapping the two arguments would change
// every PC's id.
QString appSpecificMachineId(const QByteArray& machineId) {
  if (machineId.isEmpty()) return {};
  return QString::fromLatin1(
      QMessageAuthenticationCode::hash(kDeviceKeyLabel, machineId, QCryptographicHash::Sha256)
          .toHex());
}

// The suffix goes before the hyphens and trimming comes last: "My--PC-.LOCAL" becomes "My--PC-",
// then "My PC ", then "My PC".
QString cleanedComputerName(const QString& computerName) {
  QString name = computerName;
  if (name.endsWith(QStringLiteral(".local"), Qt::CaseInsensitive)) name.chop(6);
  static const QRegularExpression hyphens(QStringLiteral("-+"));
  name.replace(hyphens, QStringLiteral(" "));
  return name.trimmed();
}

QString computerDisplayName(const QString& computerName) {
  const QString cleaned = cleanedComputerName(computerName);
  // A name like "-.local" cleans to nothing, so it is shown as it stands; the result is empty only
  // if the name itself is.
  return cleaned.isEmpty() ? computerName : cleaned;
}

}  // namespace qela::app
