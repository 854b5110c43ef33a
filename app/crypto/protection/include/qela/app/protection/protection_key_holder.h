#pragma once
// ProtectionKeyHolder: the protection key of the signed-in session, held only in memory, and the
// shell's ProtectionKeys. The key goes from none to a key only when obtainKey's passphrase
// screen closes with one while the session it started in still holds (the holder's tick, the
// session tick, the user id, the access token and the base URL all unchanged), and back to none
// only through forgetKey, which raises the tick. One per app, made by the entry point.

#include <QObject>
#include <QPointer>
#include <optional>
#include <string>

#include "qela/app/protection/passphrase_kdf.h"
#include "qela/app/services/api_client.h"
#include "qela/app/shell/app_context.h"
#include "qela/secret_bytes.h"

namespace qela::app {

class ProtectionKeyHolder final : public QObject, public ProtectionKeys {
  Q_OBJECT
 public:
  ProtectionKeyHolder(ApiClient& api, PassphraseKdf& kdf, QObject* parent = nullptr);
  ~ProtectionKeyHolder() override;

  bool hasKey() const { return m_key.has_value(); }
  int tick() const { return m_tick; }

  void forgetKey() override;
  // The held key, else the account's salt and check from the service and the passphrase screen
  // over the asking screen (create mode when the account has none). None when the user
  // cancelled, or the screen or the session changed meanwhile. Service errors reach the caller.
  QCoro::Task<std::optional<SecretBytes>> obtainKey(QWidget* screen) override;
  // Once after the main shell first shows: asks whether to create a passphrase when the account
  // has none, and runs obtainKey on yes.
  QCoro::Task<> offerProtectionPassphrase(QWidget* screen) override;

 Q_SIGNALS:
  void tickChanged(int tick);

 private:
  struct SessionMark {
    int tick;
    int sessionTick;
    std::optional<std::string> userId;
    std::optional<std::string> accessToken;
    QString baseUrl;
    friend bool operator==(const SessionMark&, const SessionMark&) = default;
  };
  SessionMark mark() const;

  ApiClient& m_api;
  PassphraseKdf& m_kdf;
  std::optional<SecretBytes> m_key;
  int m_tick = 0;
};

}  // namespace qela::app
