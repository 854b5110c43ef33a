#pragma once
// Requester session keys: short-lived hybrid key pairs whose private half never leaves the core.
// A session is created pending, bound once to a request hash, and then either opened once for
// scr_session_open or taken into flight by a container opening; every path that drops a session
// destroys its key first. One mutex guards the registry and every session record; each operation
// holds it for its whole run. Expiry timers run on the shared scheduler and take the same mutex;
// the registry never calls into another registry.

#include <qela/secret_bytes.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "crypto.h"
#include "error.h"
#include "hybrid.h"
#include "scheduler.h"

namespace qela::scr {

inline constexpr std::size_t kSessionsMax = 128;  // pending plus in flight
inline constexpr Ticks kSessionLifetimeMax = std::chrono::seconds(30);
inline constexpr std::size_t kHandleBytes = 16;

// The key material of one session, a P-256 key-exchange object of its own.
class SessionKey final : public KeyExchange {
 public:
  // A fresh P-256 scalar, a fresh ML-KEM seed and the blob of both; errCrypto on failure.
  static ScrResult<std::unique_ptr<SessionKey>> generate();

  const Point& publicKey() const noexcept override { return m_pub; }
  // errSession for a key that was destroyed.
  ScrResult<SecretBytes> ecdh(std::span<const std::uint8_t> peer) override;
  void wipeSecret() noexcept override { m_secret.wipe(); }

  // The private key of this session, checked against its own public blob; errSession once the
  // key was destroyed.
  ScrResult<KemPrivate> privateKey();
  const std::vector<std::uint8_t>& publicBlob() const noexcept { return m_public; }
  bool destroyed() const noexcept { return m_scalar.empty() && m_seed.empty(); }
  void destroy() noexcept;

 private:
  SecretBytes m_scalar;
  SecretBytes m_seed;
  Point m_pub{};
  std::vector<std::uint8_t> m_public;
  SecretBytes m_secret;
};

struct Session {
  std::string account;
  std::string hash;  // request hash, empty while unbound; written once
  std::unique_ptr<SessionKey> key;
  Ticks expires{};
  std::int64_t expiresUnixMs = 0;
  Scheduler::TimerId timer = 0;
  std::uint64_t token = 0;  // tells this session's expiry apart from any other's
  bool canceled = false;
};

struct NewSession {
  std::string handle;
  std::vector<std::uint8_t> publicBlob;
  std::int64_t expiresUnixMs = 0;
};

class SessionRegistry {
 public:
  SessionRegistry(const Clock& clock, Scheduler& scheduler);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // `sessionNew`: errInput for a bad account or a lifetime outside 1 ns to 30 s, errSession
  // when 128 sessions exist, errCrypto for a failed key or a handle that is already in use.
  ScrResult<NewSession> create(std::string_view account, Ticks lifetime);
  // `sessionBind`: errInput for a malformed request hash; errSession for a session that is not
  // pending, has expired (it is removed) or is bound to another hash.
  ScrStatus bind(std::string_view handle, std::string_view requestHash);
  // `sessionCancel`: removes a pending session, marks an in-flight one; never fails.
  void cancel(std::string_view handle) noexcept;
  // `sessionClear`: errInput for a bad account; otherwise cancels every session of the account.
  ScrStatus clear(std::string_view account);
  // `sessionOpen`: the single-use opening of a bound session's sealed file key.
  ScrResult<SecretBytes> open(std::string_view handle, std::string_view requestHash,
                              const SealedBox& box, std::span<const std::uint8_t> info,
                              std::span<const std::uint8_t> aad);

  // `sessionMatchV3`: the expiry of a pending session of this account, bound to this hash and
  // with exactly this epk text; errSession otherwise. Changes nothing.
  ScrResult<Ticks> matchV3(std::string_view handle, std::string_view account,
                           std::string_view requestHash, std::string_view epk);
  // `sessionTakeV3`: moves the session into flight; a mismatch destroys it.
  ScrResult<std::shared_ptr<Session>> takeV3(std::string_view handle, std::string_view account,
                                             std::string_view requestHash, std::string_view epk);
  bool aliveV3(const Session& session);
  void finishV3(std::string_view handle, Session& session);

  std::size_t size();

 private:
  using Map = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  void removePending(Map::iterator it) noexcept;
  void expire(const std::string& handle, std::uint64_t token) noexcept;
  bool matches(const Session& s, std::string_view account, std::string_view requestHash,
               std::string_view epk, Ticks now) const;

  const Clock& m_clock;
  Scheduler& m_scheduler;
  std::mutex m_mutex;
  Map m_pending;
  Map m_inflight;
  std::uint64_t m_nextToken = 1;
};

// Account references of the registry: 1 to 100 characters of A-Z, a-z, 0-9, "-" and "_".
bool validAccount(std::string_view account) noexcept;

}  // namespace qela::scr
