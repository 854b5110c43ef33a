#include "qela/host/scr_state_codec.h"

#include <algorithm>
#include <string>

namespace qela::host {
namespace {

// Four lengths, the locked flag and the consumed count; seven hashes; three u64.
constexpr std::size_t kEntryMin = 4 * 6 + 32 * 7 + 8 * 3;

// Bounds-checked reads over the plaintext. The first failed read clears `ok`, and every later
// read then yields zero or empty, so a decoder checks `ok` once per block.
class StateReader {
 public:
  explicit StateReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  bool ok() const noexcept { return m_ok; }
  bool atEnd() const noexcept { return m_pos == m_bytes.size(); }
  std::size_t remaining() const noexcept { return m_bytes.size() - m_pos; }

  std::uint32_t readU32() {
    std::uint32_t v = 0;
    if (!take(4)) return 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | m_bytes[m_pos - 4 + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint64_t readU64() {
    std::uint64_t v = 0;
    if (!take(8)) return 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m_bytes[m_pos - 8 + static_cast<std::size_t>(i)];
    return v;
  }
  Bytes readBytes(std::size_t max) {
    const std::uint32_t length = readU32();
    if (!m_ok) return {};
    if (length > max) {
      m_ok = false;
      return {};
    }
    if (!take(length)) return {};
    return Bytes(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos - length),
                 m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos));
  }
  std::string readString() {
    const Bytes b = readBytes(kAccountRefMax);
    return std::string(b.begin(), b.end());
  }
  Bytes32 read32() {
    Bytes32 v{};
    if (!take(32)) return v;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos - 32), 32, v.begin());
    return v;
  }
  // A flag is a u32 that is 0 or 1.
  bool readFlag() {
    const std::uint32_t v = readU32();
    if (v > 1) m_ok = false;
    return m_ok && v == 1;
  }

 private:
  bool take(std::size_t n) {
    if (!m_ok || n > remaining()) {
      m_ok = false;
      return false;
    }
    m_pos += n;
    return true;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

class StateWriter {
 public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    m_out.insert(m_out.end(), b.begin(), b.end());
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    m_out.insert(m_out.end(), s.begin(), s.end());
  }
  void fixed(const Bytes32& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
  void flag(bool v) { u32(v ? 1 : 0); }

  // The buffer moves into wiping storage; the copies a growing vector left behind are not
  // reachable from here, so the writer reserves the whole size first.
  void reserve(std::size_t n) { m_out.reserve(n); }
  SecretBytes finish() {
    SecretBytes out(m_out);
    secureWipe(m_out);
    return out;
  }

 private:
  Bytes m_out;
};

bool allZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

std::size_t encodedSize(const ScrState& state) {
  std::size_t n = 8;
  for (const auto& [ref, p] : state.pairings) {
    n += kEntryMin + ref.size() + p.record.certificateJson.size() +
         p.record.recoveryPolicyJson.size() + p.record.pinJson.size() +
         32 * p.consumedNonceHashes.size();
  }
  n += 4;
  if (const auto& r = state.pendingFileRequest) {
    n += 4 * 3 + 32 * 5 + 8 * 4 + r->accountRef.size() + r->signedAction.size() +
         r->targetJson.size();
  }
  n += 4;
  if (const auto& f = state.frozenCeremony) {
    n += 4 * 5 + 32 * 3 + 8 * 2 + f->accountRef.size() + f->ceremonyJson.size() +
         f->evidenceJson.size() + f->auditEntryJson.size();
  }
  return n;
}

bool readPairing(StateReader& in, std::uint32_t version, ScrState& state) {
  StoredPairing p;
  PairingRecord& r = p.record;
  r.accountRef = in.readString();
  r.certificateJson = in.readBytes(kStateJsonMax);
  r.certHash = in.read32();
  r.epoch = in.readU64();
  r.recoveryPolicyJson = in.readBytes(kStateJsonMax);
  r.recoveryPolicyHash = in.read32();
  r.pcSignKeyHash = in.read32();
  r.pcAgreeKeyHash = in.read32();
  r.phoneSignKeyHash = in.read32();
  r.phoneAgreeKeyHash = in.read32();
  r.auditSeq = in.readU64();
  r.auditHash = in.read32();
  if (version >= 2) r.pinJson = in.readBytes(kStateJsonMax);
  p.lockdownEpoch = in.readU64();
  p.locked = in.readFlag();
  const std::uint32_t consumed = in.readU32();
  if (!in.ok() || !isValidAccountRef(r.accountRef) || r.certificateJson.empty() || r.epoch == 0 ||
      r.recoveryPolicyJson.empty() || r.auditSeq == 0 || consumed > kConsumedHashesMax ||
      consumed > in.remaining() / 32) {
    return false;
  }
  // The writer emits the hashes in ascending order, so each insert lands at the end.
  for (std::uint32_t i = 0; i < consumed; ++i) {
    const std::size_t before = p.consumedNonceHashes.size();
    p.consumedNonceHashes.insert(p.consumedNonceHashes.end(), in.read32());
    if (p.consumedNonceHashes.size() == before) return false;
  }
  if (!in.ok()) return false;
  const std::string ref = r.accountRef;
  return state.pairings.emplace(ref, std::move(p)).second;
}

bool readPending(StateReader& in, ScrState& state) {
  const bool present = in.readFlag();
  if (!in.ok()) return false;
  if (!present) return true;
  PendingFileRequest q;
  q.accountRef = in.readString();
  q.pairCertHash = in.read32();
  q.bindingEpoch = in.readU64();
  q.requestHash = in.read32();
  q.requestNonce = in.read32();
  q.sessionHandle = in.read32();
  q.deadlineTicks = in.readU64();
  q.signedAction = in.readBytes(kStateJsonMax);
  q.targetJson = in.readBytes(kStateJsonMax);
  q.instanceNonce = in.read32();
  q.reservedAtTicks = in.readU64();
  q.expiresTicks = in.readU64();
  if (!in.ok() || !isValidAccountRef(q.accountRef) || !state.pairings.contains(q.accountRef) ||
      q.signedAction.empty() || q.targetJson.empty() || q.expiresTicks <= q.reservedAtTicks ||
      q.expiresTicks - q.reservedAtTicks > kFileRequestWindowMs ||
      q.expiresTicks != q.deadlineTicks) {
    return false;
  }
  state.pendingFileRequest = std::move(q);
  return true;
}

bool readFrozen(StateReader& in, ScrState& state) {
  const bool present = in.readFlag();
  if (!in.ok()) return false;
  if (!present) return true;
  FrozenCeremony f;
  f.accountRef = in.readString();
  f.ceremonyJson = in.readBytes(kStateJsonMax);
  f.evidenceJson = in.readBytes(kStateJsonMax);
  f.auditEntryJson = in.readBytes(kStateJsonMax);
  f.auditPrepared = in.readFlag();
  f.evidenceHash = in.read32();
  f.auditSeq = in.readU64();
  f.auditHash = in.read32();
  f.instanceNonce = in.read32();
  f.deadlineTicks = in.readU64();
  // A ceremony of a paired account is a lock ceremony of that pairing, so both may be stored.
  if (!in.ok() || !isValidAccountRef(f.accountRef) || f.ceremonyJson.empty() ||
      state.pendingFileRequest.has_value()) {
    return false;
  }
  const bool consistent =
      f.auditPrepared ? !f.evidenceJson.empty() && !f.auditEntryJson.empty() && f.auditSeq != 0 &&
                            !allZero(f.evidenceHash) && !allZero(f.auditHash)
                      : f.evidenceJson.empty() && f.auditEntryJson.empty() && f.auditSeq == 0 &&
                            allZero(f.evidenceHash) && allZero(f.auditHash);
  if (!consistent) return false;
  state.frozenCeremony = std::move(f);
  return true;
}

}  // namespace

bool isValidAccountRef(std::string_view accountRef) noexcept {
  if (accountRef.empty() || accountRef.size() > kAccountRefMax) return false;
  return std::all_of(accountRef.begin(), accountRef.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

SecretBytes encodeState(const ScrState& state) {
  StateWriter out;
  out.reserve(encodedSize(state));
  out.u32(kStateVersionWritten);
  out.u32(static_cast<std::uint32_t>(state.pairings.size()));
  for (const auto& [ref, p] : state.pairings) {
    const PairingRecord& r = p.record;
    out.text(ref);
    out.bytes(r.certificateJson);
    out.fixed(r.certHash);
    out.u64(r.epoch);
    out.bytes(r.recoveryPolicyJson);
    out.fixed(r.recoveryPolicyHash);
    out.fixed(r.pcSignKeyHash);
    out.fixed(r.pcAgreeKeyHash);
    out.fixed(r.phoneSignKeyHash);
    out.fixed(r.phoneAgreeKeyHash);
    out.u64(r.auditSeq);
    out.fixed(r.auditHash);
    out.bytes(r.pinJson);
    out.u64(p.lockdownEpoch);
    out.flag(p.locked);
    out.u32(static_cast<std::uint32_t>(p.consumedNonceHashes.size()));
    for (const Bytes32& h : p.consumedNonceHashes) out.fixed(h);
  }
  out.flag(state.pendingFileRequest.has_value());
  if (const auto& q = state.pendingFileRequest) {
    out.text(q->accountRef);
    out.fixed(q->pairCertHash);
    out.u64(q->bindingEpoch);
    out.fixed(q->requestHash);
    out.fixed(q->requestNonce);
    out.fixed(q->sessionHandle);
    out.u64(q->deadlineTicks);
    out.bytes(q->signedAction);
    out.bytes(q->targetJson);
    out.fixed(q->instanceNonce);
    out.u64(q->reservedAtTicks);
    out.u64(q->expiresTicks);
  }
  out.flag(state.frozenCeremony.has_value());
  if (const auto& f = state.frozenCeremony) {
    out.text(f->accountRef);
    out.bytes(f->ceremonyJson);
    out.bytes(f->evidenceJson);
    out.bytes(f->auditEntryJson);
    out.flag(f->auditPrepared);
    out.fixed(f->evidenceHash);
    out.u64(f->auditSeq);
    out.fixed(f->auditHash);
    out.fixed(f->instanceNonce);
    out.u64(f->deadlineTicks);
  }
  return out.finish();
}

std::optional<ScrState> decodeState(std::span<const std::uint8_t> plaintext) {
  StateReader in(plaintext);
  const std::uint32_t version = in.readU32();
  const std::uint32_t count = in.readU32();
  if (!in.ok() || version < 1 || version > 3 || count > kPairingsMax) return std::nullopt;
  ScrState state;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!readPairing(in, version, state)) return std::nullopt;
  }
  if (!readPending(in, state)) return std::nullopt;
  if (version == 3 && !readFrozen(in, state)) return std::nullopt;
  if (!in.ok() || !in.atEnd()) return std::nullopt;
  return state;
}

}  // namespace qela::host
