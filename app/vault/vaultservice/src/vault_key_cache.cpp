/*
 * Holds opened item keys until a tick deadline. setVaultItemKeys starts the window, lockVaultCache
 * ends it early, and reading or adding a key first checks that the window is still open.
 */
#include "qela/app/vaultservice/vault_key_cache.h"

namespace qela::app {

bool VaultItemKeyCache::isVaultUnlocked() const {
  // The deadline tick itself counts as locked: with a deadline of 5000, tick 4999 is open and 5000
  // is not.
  return m_expiresAtTick && m_ticks.ticksMs() < *m_expiresAtTick;
}

std::optional<SecretBytes> VaultItemKeyCache::vaultItemKey(const QString& itemId) const {
  if (!isVaultUnlocked()) return std::nullopt;
  const auto it = m_keys.find(itemId);
  if (it == m_keys.end()) return std::nullopt;
  return it->second.clone();
}

void VaultItemKeyCache::addVaultItemKey(const QString& itemId, SecretBytes key) {
  // Adding a key does not move the deadline, and one that arrives after it is dropped.
  if (!isVaultUnlocked()) return;
  m_keys.insert_or_assign(itemId, std::move(key));
}

void VaultItemKeyCache::removeVaultItemKey(const QString& itemId) { m_keys.erase(itemId); }

void VaultItemKeyCache::setVaultItemKeys(std::map<QString, SecretBytes> keys) {
  m_keys = std::move(keys);
  m_expiresAtTick = m_ticks.ticksMs() + static_cast<std::uint64_t>(kVaultUnlockWindow.count());
}

std::chrono::milliseconds VaultItemKeyCache::unlockRemaining() const {
  if (!isVaultUnlocked()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*m_expiresAtTick - m_ticks.ticksMs());
}

void VaultItemKeyCache::lockVaultCache() {
  m_keys.clear();  // each key wipes itself
  m_expiresAtTick.reset();
}

}  // namespace qela::app
