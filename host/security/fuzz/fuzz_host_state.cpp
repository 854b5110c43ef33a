// Fuzzes the reader of the state file's plaintext. On every input it accepts: the state writes
// back as version 3 and reads back to an equal state, the writer's bytes are a fixed point, and
// an input that was version 3 already is as long as what the writer makes of its state. The
// custom mutator changes a decoded state (a byte field, a count, a flag, an entry more or
// less) and writes it again in one of the three versions, so the inner rules get exercised and
// not only the framing.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qela/host/state/scr_state_codec.h"

namespace host = qela::host;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using host::Bytes;

// A little-endian writer of the three layouts, for the mutator only: the codec's own writer
// knows version 3 alone.
class Layout {
 public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const Bytes& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    m_b.insert(m_b.end(), b.begin(), b.end());
  }
  void str(const std::string& s) { bytes(Bytes(s.begin(), s.end())); }
  void fixed(const host::Bytes32& b) { m_b.insert(m_b.end(), b.begin(), b.end()); }
  Bytes take() { return std::move(m_b); }

 private:
  Bytes m_b;
};

Bytes writeLayout(std::uint32_t version, const host::ScrState& s) {
  Layout p;
  p.u32(version);
  p.u32(static_cast<std::uint32_t>(s.pairings.size()));
  for (const auto& [ref, e] : s.pairings) {
    const host::PairingRecord& r = e.record;
    p.str(r.accountRef);
    p.bytes(r.certificateJson);
    p.fixed(r.certHash);
    p.u64(r.epoch);
    p.bytes(r.recoveryPolicyJson);
    p.fixed(r.recoveryPolicyHash);
    p.fixed(r.pcSignKeyHash);
    p.fixed(r.pcAgreeKeyHash);
    p.fixed(r.phoneSignKeyHash);
    p.fixed(r.phoneAgreeKeyHash);
    p.u64(r.auditSeq);
    p.fixed(r.auditHash);
    if (version >= 2) p.bytes(r.pinJson);
    p.u64(e.lockdownEpoch);
    p.u32(e.locked ? 1 : 0);
    p.u32(static_cast<std::uint32_t>(e.consumedNonceHashes.size()));
    for (const auto& h : e.consumedNonceHashes) p.fixed(h);
  }
  if (const auto& q = s.pendingFileRequest) {
    p.u32(1);
    p.str(q->accountRef);
    p.fixed(q->pairCertHash);
    p.u64(q->bindingEpoch);
    p.fixed(q->requestHash);
    p.fixed(q->requestNonce);
    p.fixed(q->sessionHandle);
    p.u64(q->deadlineTicks);
    p.bytes(q->signedAction);
    p.bytes(q->targetJson);
    p.fixed(q->instanceNonce);
    p.u64(q->reservedAtTicks);
    p.u64(q->expiresTicks);
  } else {
    p.u32(0);
  }
  if (version == 3) {
    if (const auto& f = s.frozenCeremony) {
      p.u32(1);
      p.str(f->accountRef);
      p.bytes(f->ceremonyJson);
      p.bytes(f->evidenceJson);
      p.bytes(f->auditEntryJson);
      p.u32(f->auditPrepared ? 1 : 0);
      p.fixed(f->evidenceHash);
      p.u64(f->auditSeq);
      p.fixed(f->auditHash);
      p.fixed(f->instanceNonce);
      p.u64(f->deadlineTicks);
    } else {
      p.u32(0);
    }
  }
  return p.take();
}

void mutateBytes(Bytes& b) {
  const std::size_t size = b.size();
  b.resize(size + 32);
  b.resize(LLVMFuzzerMutate(b.data(), size, b.size()));
}

void mutateString(std::string& s) {
  Bytes b(s.begin(), s.end());
  mutateBytes(b);
  s.assign(b.begin(), b.end());
}

void mutateU64(std::uint64_t& v, unsigned seed) {
  static constexpr std::uint64_t kEdges[] = {
      0, 1, 30000, 300000, 0xFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL};
  v = (seed % 2 == 0) ? kEdges[(seed >> 1) % 6] : v + ((seed >> 1) % 5) - 2;
}

void mutatePairing(host::ScrState& s, unsigned seed) {
  if (s.pairings.empty()) return;
  auto it = s.pairings.begin();
  std::advance(it, static_cast<std::ptrdiff_t>((seed >> 3) % s.pairings.size()));
  host::StoredPairing entry = it->second;
  host::PairingRecord& r = entry.record;
  switch (seed % 8) {
    case 0:
      mutateString(r.accountRef);
      break;
    case 1:
      mutateBytes(r.certificateJson);
      break;
    case 2:
      mutateBytes(r.pinJson);
      break;
    case 3:
      mutateBytes(r.recoveryPolicyJson);
      break;
    case 4:
      mutateU64(r.auditSeq, seed >> 6);
      break;
    case 5:
      entry.locked = !entry.locked;
      mutateU64(entry.lockdownEpoch, seed >> 6);
      break;
    case 6: {
      host::Bytes32 h{};
      h.fill(static_cast<std::uint8_t>(seed >> 6));
      entry.consumedNonceHashes.insert(h);
      break;
    }
    default:
      entry.consumedNonceHashes.clear();
      break;
  }
  s.pairings.erase(it);
  s.pairings[r.accountRef] = std::move(entry);
}

void mutateState(host::ScrState& s, unsigned seed) {
  switch (seed % 5) {
    case 0:
      mutatePairing(s, seed >> 3);
      break;
    case 1:
      if (!s.pairings.empty()) {
        host::StoredPairing copy = s.pairings.begin()->second;
        copy.record.accountRef += static_cast<char>('a' + (seed >> 3) % 26);
        s.pairings[copy.record.accountRef] = std::move(copy);
      }
      break;
    case 2:
      if (s.pendingFileRequest) {
        auto& q = *s.pendingFileRequest;
        if ((seed >> 3) % 3 == 0) mutateBytes(q.signedAction);
        if ((seed >> 3) % 3 == 1) mutateBytes(q.targetJson);
        if ((seed >> 3) % 3 == 2) mutateU64(q.expiresTicks, seed >> 5);
      } else if (!s.pairings.empty()) {
        host::PendingFileRequest q;
        q.accountRef = s.pairings.begin()->first;
        q.deadlineTicks = q.expiresTicks = 30000;
        s.pendingFileRequest = q;
      }
      break;
    case 3:
      if (s.frozenCeremony) {
        auto& f = *s.frozenCeremony;
        if ((seed >> 3) % 3 == 0) mutateBytes(f.ceremonyJson);
        if ((seed >> 3) % 3 == 1) mutateBytes(f.evidenceJson);
        if ((seed >> 3) % 3 == 2) f.auditPrepared = !f.auditPrepared;
      } else if (!s.pairings.empty()) {
        host::FrozenCeremony f;
        f.accountRef = s.pairings.begin()->first;
        f.deadlineTicks = 300000;
        s.frozenCeremony = f;
      }
      break;
    default:
      if ((seed >> 3) % 2 == 0) {
        s.pendingFileRequest.reset();
      } else {
        s.frozenCeremony.reset();
      }
      break;
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  auto state = host::decodeState({data, size});
  if (!state || seed % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  mutateState(*state, seed >> 3);
  const std::uint32_t version = 1 + (seed >> 1) % 3;
  const Bytes out = writeLayout(version, *state);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = host::decodeState({data, size});
  if (!state) return 0;
  const qela::SecretBytes written = host::encodeState(*state);
  const auto again = host::decodeState(written.span());
  if (!again || !(*again == *state)) std::abort();
  // The writer is a fixed point of reading and writing.
  const qela::SecretBytes rewritten = host::encodeState(*again);
  if (!std::equal(rewritten.span().begin(), rewritten.span().end(), written.span().begin(),
                  written.span().end())) {
    std::abort();
  }
  // A version-3 input loses and gains nothing: the reader keeps entries and nonce hashes in
  // whatever order they came, and the writer sorts them, so only their order may differ.
  std::uint32_t version = 0;
  std::memcpy(&version, data, sizeof version);  // the reader accepted it, so four bytes exist
  if (version == host::kStateVersionWritten && written.size() != size) std::abort();
  return 0;
}
