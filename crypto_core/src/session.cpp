/*
 * Issues short-lived hybrid key pairs, ties each to a request hash and lets the private half serve
 * a single opening. A session starts in m_pending under a random handle; open() removes it and
 * decrypts at once, while takeV3() moves it to m_inflight, where aliveV3() reports on it and
 * finishV3() ends it. The timer set by create() calls expire(), but bind(), open() and the V3
 * checks also compare the deadline with the clock, so a late timer prolongs nothing. m_mutex
 * guards both maps and is taken before the scheduler's own lock.
 */
#include "session.h"

#include <openssl/rand.h>
#include <qela/hex.h>

#include <algorithm>
#include <array>

#include "hybrid_kem.h"
#include "protocol_types.h"

namespace qela::scr {

namespace {

// Rounds toward zero: 1,999,999 ns gives 1 ms, and the shortest lifetime, 1 ns, gives 0 ms.
std::int64_t millisOf(Ticks t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

}  // namespace

bool validAccount(std::string_view account) noexcept { return isIdentifier(account); }

// ---- SessionKey ------------------------------------------------------------------------------

ScrResult<std::unique_ptr<SessionKey>> SessionKey::generate() {
  auto key = std::make_unique<SessionKey>();
  auto scalar = randomScalar();
  if (!scalar) return Err{errCrypto};
  key->m_scalar = std::move(scalar).value();
  auto pub = pointOfScalar(key->m_scalar.span());
  if (!pub) return Err{errCrypto};
  key->m_pub = *pub;
  key->m_seed = SecretBytes(kKemSeedLen);
  if (RAND_priv_bytes(key->m_seed.data(), static_cast<int>(key->m_seed.size())) != 1) {
    return Err{errCrypto};
  }
  auto ek = hpke::encapsKeyOfSeed(key->m_seed.span());
  if (!ek) return Err{errCrypto};  // the key and its seed are destroyed on the way out
  // The blob starts with the KEM id, high byte first, followed by the ML-KEM encapsulation key and
  // then the P-256 point. matches() compares the encoded form of exactly these bytes, so their
  // order is part of the protocol.
  key->m_public = {kHybridKemID >> 8, kHybridKemID & 0xFF};
  key->m_public.insert(key->m_public.end(), ek->begin(), ek->end());
  key->m_public.insert(key->m_public.end(), key->m_pub.begin(), key->m_pub.end());
  return key;
}

ScrResult<SecretBytes> SessionKey::ecdh(std::span<const std::uint8_t> peer) {
  if (m_scalar.size() != kScalarLen) return Err{errSession};
  QELA_TRY_ASSIGN(secret, scr::ecdh(m_scalar.span(), peer));
  // The caller owns the returned secret; the clone stays in the key until wipeSecret() or
  // destroy().
  m_secret = secret.clone();
  return secret;
}

ScrResult<KemPrivate> SessionKey::privateKey() {
  if (m_scalar.size() != kScalarLen || m_seed.size() != kKemSeedLen) return Err{errSession};
  return newKEMPrivate(m_seed.span(), *this, std::span<const std::uint8_t>(m_public));
}

// The length checks in ecdh() and privateKey() refuse a destroyed key, which depends on wipe()
// leaving the buffers empty. The public blob is kept and stays readable.
void SessionKey::destroy() noexcept {
  m_scalar.wipe();
  m_seed.wipe();
  m_secret.wipe();
}

// ---- SessionRegistry -------------------------------------------------------------------------

SessionRegistry::SessionRegistry(const Clock& clock, Scheduler& scheduler)
    : m_clock(clock), m_scheduler(scheduler) {}

// Timer actions capture this, and Scheduler::cancel() does not wait for a running one, so the
// scheduler must be stopped before the registry goes. In-flight keys are destroyed explicitly
// because a caller of takeV3() may still share the session; their timers were cancelled when they
// were taken.
SessionRegistry::~SessionRegistry() {
  std::lock_guard lock(m_mutex);
  for (auto& [handle, s] : m_pending) {
    m_scheduler.cancel(s->timer);
    s->key->destroy();
  }
  for (auto& [handle, s] : m_inflight) s->key->destroy();
}

// Needs m_mutex held. The local pointer keeps the session alive after the erase drops the map's
// reference. The iterator is invalid afterwards, so a loop has to fetch its successor first, as
// clear() does.
void SessionRegistry::removePending(Map::iterator it) noexcept {
  const std::shared_ptr<Session> s = it->second;
  m_pending.erase(it);
  m_scheduler.cancel(s->timer);
  s->key->destroy();
}

ScrResult<NewSession> SessionRegistry::create(std::string_view account, Ticks lifetime) {
  // Both clocks are read before the lock and the key generation, so time spent on either counts
  // against the lifetime.
  const Ticks start = m_clock.monotonic();
  const std::int64_t startUnixMs = m_clock.unixMs();
  if (!validAccount(account) || lifetime < Ticks(1) || lifetime > kSessionLifetimeMax) {
    return Err{errInput};
  }
  std::lock_guard lock(m_mutex);
  // In-flight sessions keep their place until finishV3(), and expired ones until they are removed.
  if (m_pending.size() + m_inflight.size() >= kSessionsMax) return Err{errSession};
  auto key = SessionKey::generate();
  if (!key) return Err{errCrypto};
  std::array<std::uint8_t, kHandleBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Err{errCrypto};
  std::string handle = toHex(raw);
  // A handle is unique among all live sessions, in flight as well as pending: a pending
  // session under an in-flight session's handle would be finished by that opening.
  if (m_pending.contains(handle) || m_inflight.contains(handle)) return Err{errCrypto};

  auto s = std::make_shared<Session>();
  s->account = std::string(account);
  s->key = std::move(key).value();
  // The steady deadline decides expiry; the wall-clock value is only reported. A start of
  // 1,000,000 ms with a 30 s lifetime reports 1,030,000 ms.
  s->expires = start + lifetime;
  s->expiresUnixMs = startUnixMs + millisOf(lifetime);
  s->token = m_nextToken++;
  NewSession result{handle, s->key->publicBlob(), s->expiresUnixMs};
  const auto [it, inserted] = m_pending.emplace(handle, s);
  (void)inserted;
  // The session is stored before its timer is set. Even a deadline that has already passed cannot
  // be handled early, because expire() waits for m_mutex until this call returns. If scheduling
  // throws, the timer is still 0, an id the scheduler never issues, so removePending() cancels
  // nothing.
  try {
    s->timer = m_scheduler.schedule(s->expires,
                                    [this, handle, token = s->token] { expire(handle, token); });
  } catch (...) {
    removePending(it);
    return Err{errCrypto};
  }
  return result;
}

// The token guards against a late action whose handle has since been given to a new session: the
// handle matches but the token does not, and nothing happens.
void SessionRegistry::expire(const std::string& handle, std::uint64_t token) noexcept {
  std::lock_guard lock(m_mutex);
  if (const auto it = m_pending.find(handle); it != m_pending.end() && it->second->token == token) {
    removePending(it);
  } else if (const auto fl = m_inflight.find(handle);
             fl != m_inflight.end() && fl->second->token == token) {
    // takeV3() cancels the timer, so this is reached when the action had already started and was
    // waiting for the mutex. The key may be in use, so it is only flagged here.
    fl->second->canceled = true;
  }
}

ScrStatus SessionRegistry::bind(std::string_view handle, std::string_view requestHash) {
  if (!isHashText(requestHash)) return Err{errInput};
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(handle);
  if (it == m_pending.end()) return Err{errSession};
  Session& s = *it->second;
  // A deadline equal to the current time counts as expired, in line with the strict comparison in
  // matches().
  if (s.expires <= m_clock.monotonic()) {
    removePending(it);
    return Err{errSession};
  }
  // Binding again to the same hash succeeds and changes nothing; another hash is refused and the
  // session stays pending with its first one.
  if (!s.hash.empty()) return s.hash == requestHash ? ScrStatus{} : ScrStatus{Err{errSession}};
  s.hash = std::string(requestHash);
  return {};
}

void SessionRegistry::cancel(std::string_view handle) noexcept {
  std::lock_guard lock(m_mutex);
  if (const auto it = m_pending.find(handle); it != m_pending.end()) {
    removePending(it);
  } else if (const auto fl = m_inflight.find(handle); fl != m_inflight.end()) {
    // The opening that holds the session learns of this through aliveV3(); the key lives on until
    // finishV3().
    fl->second->canceled = true;
  }
}

ScrStatus SessionRegistry::clear(std::string_view account) {
  if (!validAccount(account)) return Err{errInput};
  std::lock_guard lock(m_mutex);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    const auto next = std::next(it);
    if (it->second->account == account) removePending(it);
    it = next;
  }
  for (auto& [handle, s] : m_inflight) {
    if (s->account == account) s->canceled = true;
  }
  return {};
}

ScrResult<SecretBytes> SessionRegistry::open(std::string_view handle, std::string_view requestHash,
                                             const SealedBox& box,
                                             std::span<const std::uint8_t> info,
                                             std::span<const std::uint8_t> aad) {
  if (!isHashText(requestHash)) return Err{errInput};
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(handle);
  if (it == m_pending.end()) return Err{errSession};
  if (it->second->expires <= m_clock.monotonic()) {
    removePending(it);
    return Err{errSession};
  }
  // A wrong guess does not burn the session.
  if (it->second->hash.empty() || it->second->hash != requestHash) return Err{errSession};

  // Consumed from here on, whatever follows.
  const std::shared_ptr<Session> s = it->second;
  // Leaving the map under the lock makes the opening single-use: a second call with the same
  // handle finds nothing.
  m_pending.erase(it);
  m_scheduler.cancel(s->timer);
  // Declared before the private key made from it, so it runs after that object is gone, on success
  // as on each error return.
  struct DestroyOnExit {
    SessionKey& key;
    ~DestroyOnExit() { key.destroy(); }
  } destroyOnExit{*s->key};

  // Checked after the erase, so a box of the wrong length costs the session too.
  if (box.ct.size() != kSealedKeyLen) return Err{errInput};
  QELA_TRY_ASSIGN(priv, s->key->privateKey());
  QELA_TRY_ASSIGN(fileKey, scr::open(priv, box, info, aad));
  // The deadline is checked again because decryption takes time; a key recovered too late is
  // dropped.
  if (fileKey.size() != SCR_DEK_LEN || s->expires <= m_clock.monotonic()) return Err{errSession};
  return fileKey;
}

// Takes no lock, so callers hold m_mutex. An unbound session never matches, even against an empty
// request hash.
bool SessionRegistry::matches(const Session& s, std::string_view account,
                              std::string_view requestHash, std::string_view epk, Ticks now) const {
  return s.account == account && !s.hash.empty() && s.hash == requestHash &&
         encode64(s.key->publicBlob()) == epk && now < s.expires;
}

ScrResult<Ticks> SessionRegistry::matchV3(std::string_view handle, std::string_view account,
                                          std::string_view requestHash, std::string_view epk) {
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(handle);
  if (it == m_pending.end() ||
      !matches(*it->second, account, requestHash, epk, m_clock.monotonic())) {
    return Err{errSession};
  }
  return it->second->expires;
}

ScrResult<std::shared_ptr<Session>> SessionRegistry::takeV3(std::string_view handle,
                                                            std::string_view account,
                                                            std::string_view requestHash,
                                                            std::string_view epk) {
  std::lock_guard lock(m_mutex);
  const auto it = m_pending.find(handle);
  if (it == m_pending.end()) return Err{errSession};
  std::shared_ptr<Session> s = it->second;
  // The map key is copied before the erase destroys it, and then names the in-flight entry.
  std::string key = it->first;
  m_pending.erase(it);
  m_scheduler.cancel(s->timer);
  // Checked after the removal, so a wrong account, hash or epk uses up the session, unlike in
  // matchV3().
  if (!matches(*s, account, requestHash, epk, m_clock.monotonic())) {
    s->key->destroy();
    return Err{errSession};
  }
  m_inflight.emplace(std::move(key), s);
  return s;
}

bool SessionRegistry::aliveV3(const Session& session) {
  std::lock_guard lock(m_mutex);
  return !session.canceled && m_clock.monotonic() < session.expires;
}

// The caller must still hold the pointer from takeV3(), since the erase drops the registry's
// reference and the key is used afterwards. Comparing addresses keeps another session under the
// same handle in place; the key is destroyed either way.
void SessionRegistry::finishV3(std::string_view handle, Session& session) {
  std::lock_guard lock(m_mutex);
  if (const auto it = m_inflight.find(handle);
      it != m_inflight.end() && it->second.get() == &session) {
    m_inflight.erase(it);
  }
  session.key->destroy();
}

std::size_t SessionRegistry::size() {
  std::lock_guard lock(m_mutex);
  return m_pending.size() + m_inflight.size();
}

}  // namespace qela::scr
