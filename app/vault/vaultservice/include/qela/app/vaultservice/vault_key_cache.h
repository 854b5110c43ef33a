#pragma once
// VaultItemKeyCache: the item keys one approval released, handed out for 5 minutes after it.
// The window runs on the tick clock (CLOCK_BOOTTIME): setting the wall clock back cannot extend
// it, and a suspend counts. Keys are bytes that wipe themselves; an expired cache hands out
// nothing and takes nothing until lockVaultCache empties it. One per vault page, never stored.

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "qela/clock/clock.h"
#include "qela/secret_bytes.h"

namespace qela::app {

inline constexpr std::chrono::milliseconds kVaultUnlockWindow = std::chrono::minutes(5);

class VaultItemKeyCache {
 public:
  explicit VaultItemKeyCache(const platform::Clock& ticks) : m_ticks(ticks) {}
  VaultItemKeyCache(const VaultItemKeyCache&) = delete;
  VaultItemKeyCache& operator=(const VaultItemKeyCache&) = delete;

  bool isVaultUnlocked() const;
  // A copy of the key while unlocked, else none.
  std::optional<SecretBytes> vaultItemKey(const QString& itemId) const;
  // Kept only while unlocked.
  void addVaultItemKey(const QString& itemId, SecretBytes key);
  void removeVaultItemKey(const QString& itemId);
  // Replaces every key and opens the window for 5 minutes from now.
  void setVaultItemKeys(std::map<QString, SecretBytes> keys);
  // Time left while unlocked, else zero.
  std::chrono::milliseconds unlockRemaining() const;
  void lockVaultCache();
  std::size_t keyCount() const { return m_keys.size(); }

 private:
  const platform::Clock& m_ticks;
  std::map<QString, SecretBytes> m_keys;
  std::optional<std::uint64_t> m_expiresAtTick;
};

}  // namespace qela::app
