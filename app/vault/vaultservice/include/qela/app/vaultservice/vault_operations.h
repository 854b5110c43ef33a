#pragma once
// The vault's operations that involve the user: storing an item (passphrase, work-lock gate,
// sealing, PUT), turning a work-lock refusal into the unlock screen, and releasing the item keys
// through a phone approval. Each takes the calling page, whose navigator hosts the prompts and
// screens; after every wait it goes on only while the page is shown. They are no screen of
// their own (the page's screen tasks await them, as do callers that are no page), so they keep
// that check themselves.

#include <QCoro/QCoroTask>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

#include "qela/app/items/vault_item.h"
#include "qela/app/protection/protection_key_holder.h"
#include "qela/app/services/api_client.h"
#include "qela/app/vaultservice/vault_key_cache.h"
#include "qela/app/worklock/work_lock.h"

namespace qela::app {

// Pushes the phone-approval page for a request record over `page` and answers with the
// service's consume reply, or none when the page closed without an approval.
using VaultApproval = std::function<QCoro::Task<std::optional<Json>>(QWidget* page, Json request)>;

struct VaultEnvironment {
  ApiClient& api;
  ProtectionKeyHolder& protection;
  ShowWorkUnlock showWorkUnlock;
  // The approval page (vaultApprovalPage); tests hand in a scripted one.
  VaultApproval approve;
};

// Stores one item under its id and version (0 for a new one). The item key is kept when given
// (an existing item whose key is still cached), else a new one is made. False, without a
// message, when no protection key was obtained, the work-lock gate said no or the page closed
// before the PUT; failures of sealing and of the PUT reach the caller. A stored item's key joins
// the cache while it is unlocked.
QCoro::Task<bool> saveVaultItem(VaultEnvironment& env, QWidget* page, VaultItemKeyCache& cache,
                                QString itemId, std::int64_t version, VaultItemMeta meta,
                                VaultFields fields, std::optional<SecretBytes> itemKey);

// True when the error was WORK_LOCKED and the unlock screen has been shown (whatever it ended
// with); false when the caller must show the error.
QCoro::Task<bool> handleVaultError(VaultEnvironment& env, QWidget* page, std::exception_ptr error);

// The text of the vault page's error line for a failure: an ApiError's message, a format
// error's own message, "보호 암호가 맞지 않습니다." for a DecryptError, else a fixed text about
// the connection.
QString vaultErrorMessage(const std::exception_ptr& error);

// True when the cache holds released keys: at once while unlocked, else after the passphrase and
// a phone approval whose reply's sealed item keys were opened (one that does not open only
// leaves that item closed). False when the user stopped, or the page, the session or the
// protection key changed meanwhile; then nothing is kept.
QCoro::Task<bool> unlockVaultContents(VaultEnvironment& env, QWidget* page,
                                      VaultItemKeyCache& cache);

}  // namespace qela::app
