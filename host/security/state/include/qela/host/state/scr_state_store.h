#pragma once
// ScrStateStore: the host's persistent state for this user and the process's current binding.
// The state file is the one source of truth: every operation takes the in-process mutex, then
// the cross-process named lock, reloads the whole file, checks its preconditions against what
// it read, builds the new state as a copy, saves the copy and only then replaces the state in
// memory. The file is sealed for this user, and an anchor kept apart from it holds the SHA-256
// of the file it vouches for, so a replaced or rolled-back file is refused.
//
// Error model: `Status`/`Result` with StateStoreError; no operation says which check failed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qela/anchor/anchor_store.h"
#include "qela/clock/clock.h"
#include "qela/host/state/scr_state.h"
#include "qela/namedlock/named_lock.h"
#include "qela/paths/xdg_paths.h"
#include "qela/result.h"
#include "qela/userprotect/user_protect.h"

namespace qela::host {

enum class StateStoreError {
  unavailable,  // the locks could not be taken, or the state could not be read or trusted
  refused,      // the stored state or the arguments do not allow the operation
  saveFailed,   // the new state could not be saved; the operation committed nothing
  stepFailed,   // the caller's step returned false or threw
};

// Where a save can be stopped in tests, as a crash at that point would stop it.
enum class StateSavePoint {
  beforeAnchor,        // sealed, nothing written yet
  afterPendingAnchor,  // the anchor names the new file as pending; the file is still the old one
  afterFile,           // the new file is in place; the anchor still lists the old one as current
};

// Test seam, handed in through the constructor; the program passes none.
class StateSaveFaults {
 public:
  virtual ~StateSaveFaults() = default;
  virtual bool stopAt(StateSavePoint point) = 0;
};

struct ScrStateStoreSettings {
  std::filesystem::path dataFolder;      // $XDG_DATA_HOME; the state lives in QELA/SCR beneath it
  std::filesystem::path anchorFolder;    // $XDG_CONFIG_HOME/QELA/registry
  std::filesystem::path lockFolder;      // $XDG_RUNTIME_DIR/qela, else the state folder
  std::filesystem::path protectKeyFile;  // $XDG_CONFIG_HOME/QELA/user-protect.key
  // A second instance that hangs while holding the lock costs each operation this long, then a
  // failure; it never freezes this one.
  std::uint64_t lockWaitMs = 10000;

  static ScrStateStoreSettings forUser(const platform::XdgPaths& paths);
};

// A paired account as `pairingRecord` reports it.
struct PairingLookup {
  PairingRecord record;
  std::uint64_t lockdownEpoch = 0;
  bool locked = false;
};

// The stored frozen ceremony; live only for the process that froze it, before its deadline.
struct FrozenCeremonyLookup {
  FrozenCeremony ceremony;
  bool live = false;
};

struct FileRequestSlot {
  Bytes32 requestNonce{};
  std::uint64_t deadlineTicks = 0;
};

class ScrStateStore {
 public:
  // A step runs with both locks held; it must not call the store.
  using Step = std::function<bool()>;

  // Never fails outward. When the random source or the folders fail, every operation that
  // takes the state lock fails for the store's life; a lock or load failure here is retried by
  // the next operation. `clock` and `faults` must outlive the store.
  ScrStateStore(ScrStateStoreSettings settings, const platform::Clock& clock,
                StateSaveFaults* faults = nullptr);
  ~ScrStateStore();

  ScrStateStore(const ScrStateStore&) = delete;
  ScrStateStore& operator=(const ScrStateStore&) = delete;

  void setBindingActive(bool active);
  // The binding and the reservation are cleared at once, even when the locks cannot be taken;
  // a stored file-access request is dropped once they are.
  void clearOnLogout();
  Status<StateStoreError> selectAccount(std::string_view accountRef);
  // None when the account is not paired.
  Result<std::optional<PairingLookup>, StateStoreError> pairingRecord(std::string_view accountRef);
  Status<StateStoreError> canStartPairing(std::string_view accountRef);

  Status<StateStoreError> freezeCeremony(FrozenCeremony ceremony);
  // None when no ceremony is frozen.
  Result<std::optional<FrozenCeremonyLookup>, StateStoreError> frozenCeremony();
  Status<StateStoreError> attachPreparedAudit(const FrozenCeremony& expected,
                                              const FrozenCeremony& prepared);
  Status<StateStoreError> completePairing(const FrozenCeremony& expected,
                                          const PairingRecord& record, std::uint64_t deadlineTicks);
  Status<StateStoreError> abortFrozenCeremony(const FrozenCeremony& expected,
                                              std::uint64_t deadlineTicks);

  // Ends an audit-prepared lock ceremony of a paired account: the pin is replaced by its
  // successor with the new lock state, one lockdown epoch on and a later audit position, and the
  // frozen ceremony is dropped, in one save. No binding is current afterwards.
  Status<StateStoreError> completeLockTransition(const FrozenCeremony& expected,
                                                 std::span<const std::uint8_t> expectedPin,
                                                 std::span<const std::uint8_t> newPin, bool locked,
                                                 std::uint64_t deadlineTicks);

  Status<StateStoreError> applyRestoreCheckpoint(std::span<const std::uint8_t> expectedPin,
                                                 std::string_view accountRef,
                                                 std::span<const std::uint8_t> newPin,
                                                 std::uint64_t auditSeq, const Bytes32& auditHash);
  Status<StateStoreError> applyOpenCheckpoint(const PendingFileRequest& fileRequest,
                                              std::span<const std::uint8_t> expectedPin,
                                              std::span<const std::uint8_t> newPin,
                                              std::uint64_t auditSeq, const Bytes32& auditHash,
                                              std::uint64_t deadlineTicks);

  Result<FileRequestSlot, StateStoreError> reserveFileRequest(std::string_view accountRef);
  Status<StateStoreError> putPendingFileRequest(const PendingFileRequest& fileRequest);
  Status<StateStoreError> cancelPendingFileRequest(std::string_view accountRef,
                                                   const Bytes32& requestNonce);
  // The consumption is saved before the step runs and stays saved whatever the step does.
  Status<StateStoreError> consumeFileRequestAndRun(const FileRequestConsumption& consumption,
                                                   std::span<const std::uint8_t> expectedPin,
                                                   std::uint64_t deadlineTicks, const Step& step);
  Status<StateStoreError> runWithCurrentBinding(std::string_view accountRef,
                                                std::span<const std::uint8_t> expectedPin,
                                                std::uint64_t deadlineTicks, const Step& step);

 private:
  friend struct ScrStateStoreInspector;  // tests only

  bool resolvePaths();
  // Under the named lock only.
  Status<StateStoreError> load();
  Status<StateStoreError> save(const ScrState& candidate);
  Status<StateStoreError> commit(ScrState candidate);
  Status<StateStoreError> consumePendingFileRequest(const FileRequestConsumption& consumption);
  // Takes the named lock and reloads; the caller holds m_stateMutex.
  Status<StateStoreError> lockAndLoad();
  Status<StateStoreError> runStep(const Step& step);

  // Runs `body` with both locks held and the state freshly loaded, so a body never sees a
  // state that is not ready.
  template <typename Body>
  auto underStateLock(Body&& body) -> decltype(body()) {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    QELA_TRY(lockAndLoad());
    struct Release {
      platform::NamedLock& lock;
      ~Release() { lock.release(); }
    } release{*m_namedLock};
    return body();
  }

  bool paired(std::string_view accountRef) const;
  const StoredPairing* entry(std::string_view accountRef) const;

  ScrStateStoreSettings m_settings;
  const platform::Clock& m_clock;
  // The lock wait is real time even when deadlines run on a test clock.
  platform::SystemClock m_lockClock;
  StateSaveFaults* m_faults;
  platform::UserProtect m_protect;
  platform::AnchorStore m_anchor;

  bool m_bindingActive = false;
  std::mutex m_stateMutex;
  std::optional<platform::NamedLock> m_namedLock;  // none when construction stopped early
  std::filesystem::path m_folderPath;
  std::filesystem::path m_statePath;
  Bytes32 m_instanceNonce{};
  std::string m_currentAccount;
  std::optional<FileRequestReservation> m_reservation;
  ScrState m_state;
  bool m_ready = false;
  bool m_stateFileExists = false;
  // The file hash the anchor lists as current since the last load or save; zero for none.
  Bytes32 m_anchorCurrent{};
};

// The path exists, is no symbolic link and belongs to the effective user.
bool isOwnedPath(const std::filesystem::path& path);

}  // namespace qela::host
