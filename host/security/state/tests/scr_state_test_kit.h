/*
 * Builds known states and puts them on disk, so a store can be opened on bytes it did not write.
 * The sample functions make records, stateBytes turns a whole state into plaintext through Plain
 * and the append functions, and StateHome::plant seals that plaintext, writes it as the state file
 * and anchors its hash. In the other direction, plaintextOnDisk unseals the file in place, for
 * comparison with stateBytes. ScrStateStoreInspector works on an open store instead, reading its
 * private fields and running its load and commit. The field order is spelled out here by hand, so
 * a change of layout has to be repeated here.
 */
#pragma once
// Test kit for the state store: sample records, and state-file plaintexts written field by field
// from the file layout, independently of the store's own writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qela/host/state/scr_state.h"

namespace qela::host::testkit {

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

// Little-endian fields in the order they are appended.
class Plain {
 public:
  // Shifting the value, rather than copying its memory, gives the same bytes on a host of either
  // byte order: 0x01020304 is appended as 04 03 02 01.
  Plain& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Plain& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A variable-length field carries its byte count first as a u32, so "ab" becomes 02 00 00 00 61
  // 62 and an empty field is four zero bytes.
  Plain& bytes(const Bytes& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    m_b.insert(m_b.end(), b.begin(), b.end());
    return *this;
  }
  Plain& str(std::string_view s) { return bytes(text(s)); }
  // A Bytes32 has a known size, so no count is written; adding one would shift each later field by
  // four bytes.
  Plain& fixed(const Bytes32& b) {
    m_b.insert(m_b.end(), b.begin(), b.end());
    return *this;
  }
  // Writes no count, unlike bytes(), so the caller must supply any length prefix the layout wants.
  Plain& raw(const Bytes& b) {
    m_b.insert(m_b.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return m_b; }

 private:
  Bytes m_b;
};

// The seven hashes are filled with seed to seed + 6, so two swapped hash fields show up as a
// difference. Seeds less than 7 apart share values between records: 1 gives 1 to 7 and 5 gives 5
// to 11. The casts wrap, so seed 250 ends with an auditHash of zeros.
inline PairingRecord sampleRecord(const std::string& ref, std::uint8_t seed) {
  PairingRecord r;
  r.accountRef = ref;
  // The reference is pasted in without escaping, so it must hold no quote or backslash if the JSON
  // is to stay well formed.
  r.certificateJson = text(R"({"cert":")" + ref + R"("})");
  r.pinJson = text(R"({"pin":")" + ref + R"("})");
  r.certHash = filled(seed);
  r.epoch = 1;
  r.recoveryPolicyJson = text(R"({"policy":1})");
  r.recoveryPolicyHash = filled(static_cast<std::uint8_t>(seed + 1));
  r.pcSignKeyHash = filled(static_cast<std::uint8_t>(seed + 2));
  r.pcAgreeKeyHash = filled(static_cast<std::uint8_t>(seed + 3));
  r.phoneSignKeyHash = filled(static_cast<std::uint8_t>(seed + 4));
  r.phoneAgreeKeyHash = filled(static_cast<std::uint8_t>(seed + 5));
  r.auditSeq = 7;
  r.auditHash = filled(static_cast<std::uint8_t>(seed + 6));
  return r;
}

// One entry of the file; `version` 1 leaves the pin out.
inline Plain& appendEntry(Plain& p, std::uint32_t version, const StoredPairing& s) {
  const PairingRecord& r = s.record;
  p.str(r.accountRef).bytes(r.certificateJson).fixed(r.certHash).u64(r.epoch);
  p.bytes(r.recoveryPolicyJson).fixed(r.recoveryPolicyHash).fixed(r.pcSignKeyHash);
  p.fixed(r.pcAgreeKeyHash).fixed(r.phoneSignKeyHash).fixed(r.phoneAgreeKeyHash);
  p.u64(r.auditSeq).fixed(r.auditHash);
  // The pin sits between the audit hash and the lockdown epoch, not at the end, so a reader that
  // gets the version wrong misreads everything after it.
  if (version >= 2) p.bytes(r.pinJson);
  p.u64(s.lockdownEpoch).u32(s.locked ? 1 : 0);
  // The count is of hashes, not bytes: two consumed nonces give the count 2 followed by 64 bytes.
  p.u32(static_cast<std::uint32_t>(s.consumedNonceHashes.size()));
  for (const Bytes32& h : s.consumedNonceHashes) p.fixed(h);
  return p;
}

// The leading 1 marks the request as present; stateBytes writes a lone 0 in its place when there
// is none. Fields follow the file's order, which differs from the order samplePending sets them
// in.
inline Plain& appendPending(Plain& p, const PendingFileRequest& q) {
  p.u32(1).str(q.accountRef).fixed(q.pairCertHash).u64(q.bindingEpoch).fixed(q.requestHash);
  p.fixed(q.requestNonce).fixed(q.sessionHandle).u64(q.deadlineTicks).bytes(q.signedAction);
  p.bytes(q.targetJson).fixed(q.instanceNonce).u64(q.reservedAtTicks).u64(q.expiresTicks);
  return p;
}

// Starts with the same presence mark as a pending request. The evidence and audit fields are
// written even when auditPrepared is false, so the number of fields does not depend on that flag.
inline Plain& appendFrozen(Plain& p, const FrozenCeremony& f) {
  p.u32(1).str(f.accountRef).bytes(f.ceremonyJson).bytes(f.evidenceJson).bytes(f.auditEntryJson);
  p.u32(f.auditPrepared ? 1 : 0).fixed(f.evidenceHash).u64(f.auditSeq).fixed(f.auditHash);
  p.fixed(f.instanceNonce).u64(f.deadlineTicks);
  return p;
}

// The whole plaintext of a state in the layout of `version`.
inline Bytes stateBytes(std::uint32_t version, const ScrState& s) {
  Plain p;
  p.u32(version).u32(static_cast<std::uint32_t>(s.pairings.size()));
  // The map key is not written: the account name in the file comes from the record, so a key that
  // differs from record.accountRef is lost here.
  for (const auto& [ref, entry] : s.pairings) appendEntry(p, version, entry);
  if (s.pendingFileRequest) {
    appendPending(p, *s.pendingFileRequest);
  } else {
    p.u32(0);
  }
  // Versions 1 and 2 have no slot for a ceremony, so one held in the state is dropped silently. An
  // empty state is therefore 12 bytes in version 2 (version, count, 0) and 16 in version 3.
  if (version == 3) {
    if (s.frozenCeremony) {
      appendFrozen(p, *s.frozenCeremony);
    } else {
      p.u32(0);
    }
  }
  return p.bytes();
}

inline PendingFileRequest samplePending(const std::string& ref, const PairingRecord& r) {
  PendingFileRequest q;
  q.accountRef = ref;
  // Certificate hash and epoch are taken from the record, so the request is bound to that very
  // pairing; change either to get a mismatched one.
  q.pairCertHash = r.certHash;
  q.bindingEpoch = r.epoch;
  q.requestHash = filled(0x41);
  q.requestNonce = filled(0x42);
  // The handle is 32 ASCII hex digits, not raw bytes: the index wraps at 16, so the digits run
  // through twice.
  for (std::size_t i = 0; i < 32; ++i) q.sessionHandle[i] = "0123456789abcdef"[i % 16];
  q.reservedAtTicks = 1'000'000;
  // Deadline and expiry are the same tick, 30,000 after the reservation. The file stores them
  // separately, so a test can move one alone.
  q.deadlineTicks = q.expiresTicks = 1'030'000;
  q.signedAction = text(R"({"action":"open"})");
  q.targetJson = text(R"({"target":"a"})");
  q.instanceNonce = filled(0x43);
  return q;
}

inline FrozenCeremony sampleFrozen(const std::string& ref, bool prepared) {
  FrozenCeremony f;
  f.accountRef = ref;
  f.ceremonyJson = text(R"({"ceremony":1})");
  f.instanceNonce = filled(0x51);
  f.deadlineTicks = 1'200'000;
  // Without `prepared`, the evidence and audit fields keep their default-constructed values. With
  // it, auditSeq is 8, one past the 7 that sampleRecord gives its pairing.
  if (prepared) {
    f.auditPrepared = true;
    f.evidenceJson = text(R"({"evidence":1})");
    f.auditEntryJson = text(R"({"audit":1})");
    f.evidenceHash = filled(0x52);
    f.auditHash = filled(0x53);
    f.auditSeq = 8;
  }
  return f;
}

inline StoredPairing storedPairing(const std::string& ref, std::uint8_t seed) {
  return StoredPairing{sampleRecord(ref, seed), 0, false, {}};
}

}  // namespace qela::host::testkit

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "qela/anchor/anchor_store.h"
#include "qela/clock/fake_clock.h"
#include "qela/host/hashing/sha256.h"
#include "qela/host/state/scr_state_store.h"
#include "qela/userprotect/user_protect.h"

namespace qela::host {

// Reaches the store's fields from tests only.
struct ScrStateStoreInspector {
  static const ScrState& state(const ScrStateStore& s) { return s.m_state; }
  static const std::string& currentAccount(const ScrStateStore& s) { return s.m_currentAccount; }
  static bool bindingActive(const ScrStateStore& s) { return s.m_bindingActive; }
  static bool ready(const ScrStateStore& s) { return s.m_ready; }
  static const std::optional<FileRequestReservation>& reservation(const ScrStateStore& s) {
    return s.m_reservation;
  }
  static const Bytes32& instanceNonce(const ScrStateStore& s) { return s.m_instanceNonce; }
  // Reloads under the named lock, as the next operation would.
  static Status<StateStoreError> reload(ScrStateStore& s) {
    QELA_TRY(s.lockAndLoad());
    s.m_namedLock->release();
    return {};
  }
  // Commits a whole state through the store's own save, under the named lock.
  static Status<StateStoreError> seed(ScrStateStore& s, const ScrState& state) {
    QELA_TRY(s.lockAndLoad());
    // The result is kept rather than returned at once, so the named lock is released even when the
    // commit fails; a lock left held would block the next operation.
    Status<StateStoreError> saved = s.commit(state);
    s.m_namedLock->release();
    return saved;
  }
};

namespace testkit {

namespace fs = std::filesystem;

// The anchor and sealing context the state file is stored under.
inline constexpr std::string_view kAnchorName = "scr_state_ciphertext_sha256";
inline constexpr std::string_view kSealingContext = "QELA-SCR-STATE-ENTROPY-1";

class SaveFaults final : public StateSaveFaults {
 public:
  // While this is empty it equals no point, so saves run through. Once set, it stops at that point
  // on each save until it is reset.
  std::optional<StateSavePoint> stop;
  bool stopAt(StateSavePoint point) override { return stop == point; }
};

// A file that cannot be opened gives empty bytes, the same as an empty file.
inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closed before the mode is set, so the data is flushed by then. The explicit 0600 makes the
  // mode independent of the umask.
  out.close();
  ::chmod(p.c_str(), 0600);
}

// A temporary home with the store's folders beneath it.
class StateHome {
 public:
  StateHome() {
    char tmpl[] = "/tmp/qela-state-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) m_root = tmpl;
    settings.dataFolder = m_root / "data";
    settings.anchorFolder = m_root / "config" / "QELA" / "registry";
    settings.lockFolder = m_root / "run" / "qela";
    settings.protectKeyFile = m_root / "config" / "QELA" / "user-protect.key";
    settings.lockWaitMs = 200;
  }
  ~StateHome() { fs::remove_all(m_root); }

  std::unique_ptr<ScrStateStore> open(StateSaveFaults* faults = nullptr) {
    return std::make_unique<ScrStateStore>(settings, clock, faults);
  }

  fs::path stateFile() const { return settings.dataFolder / "QELA" / "SCR" / "state-v1.bin"; }
  fs::path anchorFile() const { return settings.anchorFolder / std::string(kAnchorName); }

  Bytes sealingContext() const { return text(kSealingContext); }

  // The plaintext of the state file in place.
  Bytes plaintextOnDisk() const {
    platform::UserProtect protect(settings.protectKeyFile);
    auto plain = protect.unprotect(readFile(stateFile()), sealingContext());
    // Empty bytes stand for a missing file or a failed unseal, so compare against an expected
    // plaintext rather than merely testing for no error.
    if (!plain.ok()) return {};
    return Bytes(plain->span().begin(), plain->span().end());
  }

  // Puts a sealed plaintext in place with an anchor that vouches for it.
  void plant(const Bytes& plaintext) {
    platform::UserProtect protect(settings.protectKeyFile);
    auto sealed = protect.protect(plaintext, sealingContext());
    plantRaw(sealed.ok() ? *sealed : Bytes{});
  }
  // Takes the file's bytes as they are, sealed or not, and anchors their hash, so even a damaged
  // file agrees with its anchor. The three folders are set to 0700 one by one because
  // create_directories leaves their modes to the umask.
  void plantRaw(const Bytes& file) {
    fs::create_directories(stateFile().parent_path());
    ::chmod(settings.dataFolder.c_str(), 0700);
    ::chmod(stateFile().parent_path().parent_path().c_str(), 0700);
    ::chmod(stateFile().parent_path().c_str(), 0700);
    writeFile(stateFile(), file);
    writeAnchor(file);
  }
  void writeAnchor(const Bytes& file) {
    // The value is 64 bytes: the SHA-256 in the first 32, zeros in the rest. Passing bytes other
    // than those in the state file makes an anchor that disagrees with it.
    Bytes value(64, 0);
    const auto hash = sha256(file);
    if (hash) std::copy(hash->begin(), hash->end(), value.begin());
    (void)platform::AnchorStore(settings.anchorFolder).write(kAnchorName, value);
  }

  ScrStateStoreSettings settings;
  platform::FakeClock clock;

 private:
  fs::path m_root;
};

}  // namespace testkit
}  // namespace qela::host
