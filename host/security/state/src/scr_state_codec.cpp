/*
 * Turns a ScrState into the bytes of the state file and back, and holds the rule for account
 * references. encodeState measures the state first, then writes pairings, pending request and
 * frozen ceremony into a buffer of that size. decodeState reads the blocks in the same order into
 * one ScrState, because later blocks are checked against earlier ones. A break in one block makes
 * the whole result nothing, so a caller never gets a half-read state. A field added or moved on
 * one side needs the same change on the other and in encodedSize.
 */
#include "qela/host/state/scr_state_codec.h"

#include <algorithm>
#include <string>

#include "qela/byte_reader.h"
#include "qela/byte_writer.h"

namespace qela::host {
namespace {

// Four lengths, the locked flag and the consumed count; seven hashes; three u64.
constexpr std::size_t kEntryMin = 4 * 6 + 32 * 7 + 8 * 3;

// The format's own fields over the toolbox's reader: a byte field is a u32 length and then the
// bytes, a flag is a u32 that is 0 or 1. A failed read fails the reader, and every later read
// yields zero or empty, so a decoder checks once per block.
Bytes readBytes(ByteReader& in, std::size_t max) {
  // A length above max fails the reader before anything is copied, so a damaged length cannot ask
  // for a huge buffer.
  const std::uint32_t length = in.u32le();
  if (!in.ok()) return {};
  if (length > max) {
    in.fail();
    return {};
  }
  const auto field = in.bytes(length);
  return Bytes(field.begin(), field.end());
}

std::string readString(ByteReader& in) {
  const Bytes b = readBytes(in, kAccountRefMax);
  return std::string(b.begin(), b.end());
}

bool readFlag(ByteReader& in) {
  const std::uint32_t v = in.u32le();
  if (v > 1) in.fail();
  return in.ok() && v == 1;
}

// Writes the format's fields into one buffer reserved up front: the buffer then moves into
// wiping storage, and a growing vector leaves no copies behind that could not be wiped.
class StateWriter {
 public:
  // m_writer is built on m_out, so m_out must be declared first. The reserve has to cover the
  // whole output, which is why encodedSize counts each field.
  explicit StateWriter(std::size_t size) : m_writer(m_out) { m_out.reserve(size); }

  void u32(std::uint32_t v) { m_writer.u32le(v); }
  void u64(std::uint64_t v) { m_writer.u64le(v); }
  void bytes(std::span<const std::uint8_t> b) {
    m_writer.u32le(static_cast<std::uint32_t>(b.size()));
    m_writer.bytes(b);
  }
  void text(std::string_view s) {
    m_writer.u32le(static_cast<std::uint32_t>(s.size()));
    m_writer.text(s);
  }
  void fixed(const Bytes32& b) { m_writer.bytes(b); }
  void flag(bool v) { m_writer.u32le(v ? 1 : 0); }

  SecretBytes finish() {
    SecretBytes out(m_out);
    secureWipe(m_out);
    return out;
  }

 private:
  Bytes m_out;
  ByteWriter m_writer;
};

bool allZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// The exact length of what encodeState writes. If it fell short, the buffer would grow while
// writing and leave plaintext in freed memory. The first 8 bytes are the version and the pairing
// count; each optional block adds 4 for its flag even when absent.
std::size_t encodedSize(const ScrState& state) {
  std::size_t n = 8;
  for (const auto& [ref, p] : state.pairings) {
    // An entry with a 5-character reference, 1000 bytes of JSON in all and two consumed hashes
    // takes 272 + 5 + 1000 + 64 = 1341 bytes.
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

bool readPairing(ByteReader& in, std::uint32_t version, ScrState& state) {
  StoredPairing p;
  PairingRecord& r = p.record;
  r.accountRef = readString(in);
  r.certificateJson = readBytes(in, kStateJsonMax);
  r.certHash = in.fixed<32>();
  r.epoch = in.u64le();
  r.recoveryPolicyJson = readBytes(in, kStateJsonMax);
  r.recoveryPolicyHash = in.fixed<32>();
  r.pcSignKeyHash = in.fixed<32>();
  r.pcAgreeKeyHash = in.fixed<32>();
  r.phoneSignKeyHash = in.fixed<32>();
  r.phoneAgreeKeyHash = in.fixed<32>();
  r.auditSeq = in.u64le();
  r.auditHash = in.fixed<32>();
  // An empty pin is no break in any version: a version 1 record saved again as version 3 still has
  // none.
  if (version >= 2) r.pinJson = readBytes(in, kStateJsonMax);
  p.lockdownEpoch = in.u64le();
  p.locked = readFlag(in);
  const std::uint32_t consumed = in.u32le();
  // The count is held against the bytes left before the loop starts: 70 bytes hold two hashes, so
  // a count of 3 is refused at once.
  if (!in.ok() || !isValidAccountRef(r.accountRef) || r.certificateJson.empty() || r.epoch == 0 ||
      r.recoveryPolicyJson.empty() || r.auditSeq == 0 || consumed > kConsumedHashesMax ||
      consumed > in.remaining() / 32) {
    return false;
  }
  // The writer emits the hashes in ascending order, so each insert lands at the end.
  for (std::uint32_t i = 0; i < consumed; ++i) {
    // A set ignores a value it already holds, so an unchanged size shows a repeated hash, which is
    // refused.
    const std::size_t before = p.consumedNonceHashes.size();
    p.consumedNonceHashes.insert(p.consumedNonceHashes.end(), in.fixed<32>());
    if (p.consumedNonceHashes.size() == before) return false;
  }
  if (!in.ok()) return false;
  // r refers into p, so the key is copied before p is moved from. A second entry for the same
  // account makes emplace report false and ends the decoding.
  const std::string ref = r.accountRef;
  return state.pairings.emplace(ref, std::move(p)).second;
}

// Must run after the pairings are read, since a request is accepted only for an account among
// them. An absent block is a success.
bool readPending(ByteReader& in, ScrState& state) {
  const bool present = readFlag(in);
  if (!in.ok()) return false;
  if (!present) return true;
  PendingFileRequest q;
  q.accountRef = readString(in);
  q.pairCertHash = in.fixed<32>();
  q.bindingEpoch = in.u64le();
  q.requestHash = in.fixed<32>();
  q.requestNonce = in.fixed<32>();
  q.sessionHandle = in.fixed<32>();
  q.deadlineTicks = in.u64le();
  q.signedAction = readBytes(in, kStateJsonMax);
  q.targetJson = readBytes(in, kStateJsonMax);
  q.instanceNonce = in.fixed<32>();
  q.reservedAtTicks = in.u64le();
  q.expiresTicks = in.u64le();
  // The expiry must be past the reservation before the two are subtracted, or the unsigned
  // difference would wrap. With a reservation at 1000, an expiry of 31000 passes and 31001 is
  // refused.
  if (!in.ok() || !isValidAccountRef(q.accountRef) || !state.pairings.contains(q.accountRef) ||
      q.signedAction.empty() || q.targetJson.empty() || q.expiresTicks <= q.reservedAtTicks ||
      q.expiresTicks - q.reservedAtTicks > kFileRequestWindowMs ||
      q.expiresTicks != q.deadlineTicks) {
    return false;
  }
  state.pendingFileRequest = std::move(q);
  return true;
}

// Runs after readPending, because a state with a pending request may not hold a frozen ceremony as
// well.
bool readFrozen(ByteReader& in, ScrState& state) {
  const bool present = readFlag(in);
  if (!in.ok()) return false;
  if (!present) return true;
  FrozenCeremony f;
  f.accountRef = readString(in);
  f.ceremonyJson = readBytes(in, kStateJsonMax);
  f.evidenceJson = readBytes(in, kStateJsonMax);
  f.auditEntryJson = readBytes(in, kStateJsonMax);
  f.auditPrepared = readFlag(in);
  f.evidenceHash = in.fixed<32>();
  f.auditSeq = in.u64le();
  f.auditHash = in.fixed<32>();
  f.instanceNonce = in.fixed<32>();
  f.deadlineTicks = in.u64le();
  // A ceremony of a paired account is a lock ceremony of that pairing, so both may be stored.
  if (!in.ok() || !isValidAccountRef(f.accountRef) || f.ceremonyJson.empty() ||
      state.pendingFileRequest.has_value()) {
    return false;
  }
  // The audit fields are set together or not at all. A ceremony with evidence but auditPrepared 0
  // is refused, so the store can go by the flag alone.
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
  StateWriter out(encodedSize(state));
  out.u32(kStateVersionWritten);
  out.u32(static_cast<std::uint32_t>(state.pairings.size()));
  for (const auto& [ref, p] : state.pairings) {
    const PairingRecord& r = p.record;
    // The map key is written, and the decoder uses it as both key and record.accountRef, so the
    // two must be equal in a stored pairing.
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
  ByteReader in(plaintext);
  const std::uint32_t version = in.u32le();
  const std::uint32_t count = in.u32le();
  if (!in.ok() || version < 1 || version > 3 || count > kPairingsMax) return std::nullopt;
  ScrState state;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!readPairing(in, version, state)) return std::nullopt;
  }
  if (!readPending(in, state)) return std::nullopt;
  // For versions 1 and 2 the input must end after the pending block; finish catches anything left
  // over.
  if (version == 3 && !readFrozen(in, state)) return std::nullopt;
  if (!in.finish()) return std::nullopt;
  return state;
}

}  // namespace qela::host
