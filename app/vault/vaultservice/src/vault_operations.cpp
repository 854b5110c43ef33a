/*
 * Runs the vault's longer operations: sealing and storing an item, and filling the key cache after
 * an approval. Both obtain the protection key first and check after their waits whether going on
 * still makes sense. Failures leave them as exceptions, which handleVaultError answers when the
 * work lock is the cause and vaultErrorMessage turns into text for the user.
 */
#include "qela/app/vaultservice/vault_operations.h"

#include <QPointer>

#include "qela/app/crypto/sealed_string.h"
#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/items/item_sealing.h"
#include "qela/app/ui/still_shown.h"
#include "qela/app/vaultservice/vault_api.h"

namespace qela::app {

QCoro::Task<bool> saveVaultItem(VaultEnvironment& env, QWidget* page, VaultItemKeyCache& cache,
                                QString itemId, std::int64_t version, VaultItemMeta meta,
                                VaultFields fields, std::optional<SecretBytes> itemKey) {
  const ui::StillShown shown(page);
  std::optional<SecretBytes> protectionKey = co_await env.protection.obtainKey(page);
  if (!protectionKey || !shown()) co_return false;
  // Tasks are made apart from their co_await: GCC 12 destroys by-value temporaries written
  // inside a co_await expression twice.
  QCoro::Task<bool> gate = ensureWorkUnlocked(page, env.api, env.showWorkUnlock);
  const bool open = co_await std::move(gate);
  if (!open || !shown()) co_return false;

  SealedVaultItem sealed = sealVaultItem(std::move(itemKey), itemId, protectionKey->span(), meta,
                                         fields, env.api.currentUserId());
  // Sealing was the last use of the protection key, so it is wiped before the network wait instead
  // of staying in memory through it.
  protectionKey->wipe();
  QCoro::Task<Json> put = putVaultItem(env.api, itemId, std::move(sealed.dek),
                                       std::move(sealed.meta), std::move(sealed.secret), version);
  // An exception here skips the lines below, so the cache gets no key for a save that failed.
  co_await std::move(put);
  // The cache is the page's: it is gone with the page, though the item is stored.
  if (shown()) cache.addVaultItemKey(itemId, std::move(sealed.itemKey));
  co_return true;
}

QString vaultErrorMessage(const std::exception_ptr& error) {
  try {
    // A null error skips the throw and ends at the general text below, as does any type without a
    // handler of its own.
    if (error) std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return QString::fromStdString(e.message());
  } catch (const DecryptError&) {
    return QStringLiteral("보호 암호가 맞지 않습니다.");
  } catch (...) {
  }
  return QStringLiteral("보관함을 불러오지 못했습니다. 서버 연결을 확인해 주세요.");
}

QCoro::Task<bool> handleVaultError(VaultEnvironment& env, QWidget* page, std::exception_ptr error) {
  // False leaves the error for the caller to report. True says only that the unlock screen was
  // shown, not that the user unlocked, and the failed operation is not repeated here.
  if (!isWorkLockedError(error)) co_return false;
  co_await env.showWorkUnlock(page, env.api);
  co_return true;
}

QCoro::Task<bool> unlockVaultContents(VaultEnvironment& env, QWidget* page,
                                      VaultItemKeyCache& cache) {
  if (cache.isVaultUnlocked()) co_return true;
  const ui::StillShown shown(page);
  const QPointer<ProtectionKeyHolder> holder(&env.protection);
  const int keyTick = env.protection.tick();
  const int sessionTick = env.api.sessionTick();
  // The page, the key holder or the session can change during a wait. Comparing with the ticks
  // noted before the first one stops the unlock in that case, with the cache untouched. The holder
  // is tested before its tick is read, as it may be gone.
  const auto current = [&] {
    return shown() && holder && holder->tick() == keyTick && env.api.sessionTick() == sessionTick;
  };

  std::optional<SecretBytes> protectionKey = co_await env.protection.obtainKey(page);
  if (!protectionKey || !current()) co_return false;

  const QString userId = env.api.currentUserId();
  QCoro::Task<std::optional<Json>> approval = env.approve(page, vaultUnlockRequest(userId));
  const std::optional<Json> reply = co_await std::move(approval);
  if (!current() || !reply || !reply->is_object()) co_return false;
  const auto items = reply->find("items");
  if (items == reply->end() || !items->is_array()) co_return false;

  std::map<QString, SecretBytes> keys;
  for (const Json& element : *items) {
    if (!element.is_object()) continue;
    const QString id = jsonTextForm(element.contains("id") ? element["id"] : Json());
    const std::string dek =
        jsonTextForm(element.contains("dek") ? element["dek"] : Json()).toStdString();
    try {
      // An id that occurs twice keeps the key opened last. Exceptions other than DecryptError end
      // the whole unlock before the cache is changed.
      keys.insert_or_assign(id, openItemKey(dek, protectionKey->span(), userId, id));
    } catch (const DecryptError&) {
      // Sealed under another passphrase or for another user: only this item stays closed.
    }
  }
  if (!current()) co_return false;
  // This replaces the former keys and starts the window even when no item could be opened, so an
  // empty map still counts as unlocked.
  cache.setVaultItemKeys(std::move(keys));
  co_return true;
}

}  // namespace qela::app
