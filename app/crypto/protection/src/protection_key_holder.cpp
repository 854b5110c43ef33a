/*
 * Holds one derived protection key in memory and gives callers clones of it. When no key is held,
 * it fetches the account's vault record, shows the passphrase dialog and keeps a clone of the
 * result. Since the session or the screen can change during each wait, a snapshot taken beforehand
 * is compared afterwards, and forgetting the key changes that snapshot too.
 */
#include "qela/app/protection/protection_key_holder.h"

#include "qela/app/protection/protection_passphrase_screen.h"
#include "qela/app/protection/vault_settings.h"
#include "qela/app/ui/dialogs.h"
#include "qela/app/ui/navigator.h"
#include "qela/app/ui/still_shown.h"

namespace qela::app {

ProtectionKeyHolder::ProtectionKeyHolder(ApiClient& api, PassphraseKdf& kdf, QObject* parent)
    : QObject(parent), m_api(api), m_kdf(kdf) {}

ProtectionKeyHolder::~ProtectionKeyHolder() = default;

// Raises the tick even when no key is held, so an obtainKey() that is still waiting sees a
// different mark and drops its key.
void ProtectionKeyHolder::forgetKey() {
  m_key.reset();
  ++m_tick;
  Q_EMIT tickChanged(m_tick);
}

// Two marks are equal only if no key was forgotten and the session, user, token and service
// address are all unchanged.
ProtectionKeyHolder::SessionMark ProtectionKeyHolder::mark() const {
  return {m_tick, m_api.sessionTick(), m_api.prefs().getString("user_id"), m_api.accessToken(),
          m_api.baseUrl()};
}

// The holder is no screen and outlives the screens it asks over: after each wait it checks the
// screen it was handed, and the session, itself.
QCoro::Task<std::optional<SecretBytes>> ProtectionKeyHolder::obtainKey(QWidget* screen) {
  // A held key is returned before any request or dialog.
  if (m_key) co_return m_key->clone();
  const QPointer<ProtectionKeyHolder> self(this);
  const ui::StillShown shown(screen);
  const SessionMark before = mark();
  // The order matters: self is tested before mark() reads members of a holder that may be gone.
  const auto holds = [&] { return self && shown() && mark() == before; };

  VaultSettings settings = co_await fetchVaultSettings(m_api);
  if (!holds()) co_return std::nullopt;
  ui::Navigator* navigator = ui::Navigator::of(screen);
  std::optional<SecretBytes> key =
      co_await askProtectionPassphrase(*navigator, m_api, m_kdf, std::move(settings));
  // A key made for a session that ended meanwhile is never kept, nor handed out.
  if (!holds()) co_return std::nullopt;
  // The holder keeps its own clone, so the caller can consume or wipe the returned key without
  // affecting later calls.
  if (key) m_key = key->clone();
  co_return key;
}

QCoro::Task<> ProtectionKeyHolder::offerProtectionPassphrase(QWidget* screen) {
  const QPointer<ProtectionKeyHolder> self(this);
  const ui::StillShown shown(screen);
  const int tick = m_tick;
  const int sessionTick = m_api.sessionTick();
  const auto holds = [&] {
    return self && shown() && m_tick == tick && m_api.sessionTick() == sessionTick;
  };

  const VaultSettings settings = co_await fetchVaultSettings(m_api);
  // An account that has a salt already has a passphrase, so there is nothing to offer.
  if (!holds() || settings.salt) co_return;
  auto* card = new ui::DialogCard(
      QStringLiteral("보호 암호를 만들까요?"),
      QStringLiteral("파일 보호에는 로그인 비밀번호와 별도의 보호 암호를 씁니다.\n잊어버리면 "
                     "보호파일을 복구할 수 없습니다.\n나중에 첫 파일을 보호할 때 설정해도 "
                     "됩니다."));
  card->addTextButton(QStringLiteral("나중에"), false);
  card->addFilledButton(QStringLiteral("지금 설정"), true);
  const QVariant answer = co_await ui::Navigator::of(screen)->showDialog(card);
  // A dialog closed without an answer gives an invalid QVariant, which counts as "later".
  if (!answer.isValid() || !answer.toBool() || !holds()) co_return;
  co_await obtainKey(screen);
}

}  // namespace qela::app
