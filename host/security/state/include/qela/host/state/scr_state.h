#pragma once
// The records of the host's persistent state: one pairing per paired account, the one
// file-access request waiting for a phone approval, and the one pairing ceremony frozen while it
// waits for confirmation. Plain values; the state store hands out copies only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qela::host {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAccountRefMax = 100;
inline constexpr std::size_t kStateJsonMax = 65536;
inline constexpr std::size_t kPairingsMax = 8;
inline constexpr std::size_t kConsumedHashesMax = 100000;
// A file-access request lives at most this long after its slot was reserved.
inline constexpr std::uint64_t kFileRequestWindowMs = 30000;
// A ceremony may be frozen for at most this long.
inline constexpr std::uint64_t kFrozenCeremonyWindowMs = 300000;

struct PairingRecord {
  std::string accountRef;
  Bytes certificateJson;
  Bytes pinJson;  // empty only in a record read from a version-1 state file
  Bytes32 certHash{};
  std::uint64_t epoch = 0;
  Bytes recoveryPolicyJson;
  Bytes32 recoveryPolicyHash{};
  Bytes32 pcSignKeyHash{};
  Bytes32 pcAgreeKeyHash{};
  Bytes32 phoneSignKeyHash{};
  Bytes32 phoneAgreeKeyHash{};
  std::uint64_t auditSeq = 0;
  Bytes32 auditHash{};

  bool operator==(const PairingRecord&) const = default;
};

struct StoredPairing {
  PairingRecord record;
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
  // SHA-256 of every approval nonce already used for the account, in byte-wise order.
  std::set<Bytes32> consumedNonceHashes;

  bool operator==(const StoredPairing&) const = default;
};

struct PendingFileRequest {
  std::string accountRef;
  Bytes32 pairCertHash{};
  std::uint64_t bindingEpoch = 0;
  Bytes32 requestHash{};
  Bytes32 requestNonce{};
  Bytes32 sessionHandle{};  // the 32 lower-case hex characters of the core's session handle
  std::uint64_t deadlineTicks = 0;
  Bytes signedAction;
  Bytes targetJson;
  Bytes32 instanceNonce{};
  std::uint64_t reservedAtTicks = 0;
  std::uint64_t expiresTicks = 0;  // always equal to deadlineTicks

  bool operator==(const PendingFileRequest&) const = default;
};

struct FrozenCeremony {
  std::string accountRef;
  Bytes ceremonyJson;
  Bytes evidenceJson;    // empty until the audit is prepared
  Bytes auditEntryJson;  // empty until the audit is prepared
  bool auditPrepared = false;
  Bytes32 evidenceHash{};
  Bytes32 auditHash{};
  Bytes32 instanceNonce{};
  std::uint64_t auditSeq = 0;
  std::uint64_t deadlineTicks = 0;

  // Field by field, byte for byte.
  bool equals(const FrozenCeremony& other) const { return *this == other; }
  bool operator==(const FrozenCeremony&) const = default;
};

struct ScrState {
  // At most kPairingsMax entries, in byte-wise order of the account reference.
  std::map<std::string, StoredPairing> pairings;
  std::optional<PendingFileRequest> pendingFileRequest;
  std::optional<FrozenCeremony> frozenCeremony;

  bool operator==(const ScrState&) const = default;
};

// The in-memory slot a file-access request holds before it is stored; never saved.
struct FileRequestReservation {
  std::string accountRef;
  Bytes32 requestNonce{};
  Bytes32 instanceNonce{};
  std::uint64_t reservedAtTicks = 0;
  std::uint64_t deadlineTicks = 0;
};

// What the file operations present when they consume an approved request.
struct FileRequestConsumption {
  std::string accountRef;
  Bytes32 pairCertHash{};
  std::uint64_t bindingEpoch = 0;
  Bytes32 requestHash{};
  Bytes32 requestNonce{};
  Bytes32 sessionHandle{};
  Bytes32 approvalNonce{};  // the 32 bytes of the approval's "approval_nonce"
  Bytes targetJson;
};

// 1 to 100 characters of A-Z, a-z, 0-9, '-', '_'.
bool isValidAccountRef(std::string_view accountRef) noexcept;

}  // namespace qela::host
