#pragma once
// ScrFileOperations: the native file operations of device-key mode. The main window creates
// it right after the protocol engine, owns it, hands every call of the file channel to it and
// cancels it on logout, cancel and window teardown. It works through the engine (and the
// engine's state store and crypto core), which must outlive it, and through what it is built
// with: the clock every deadline is checked against, the file system, the launcher of opened
// copies, the user's folders and the program's action-policy resource.
//
// It keeps the one pending open request of this run and the edit sessions, and serialises the
// device-key operations under one mutex. The three helpers of the app's server-mode copies work
// without it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/clock/clock.h"
#include "qela/fs/file_system.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/files/edit_metadata.h"
#include "qela/host/files/file_channel.h"
#include "qela/host/files/file_session.h"
#include "qela/host/files/legacy_copies.h"
#include "qela/host/files/opened_copies.h"
#include "qela/shell/launcher.h"

namespace qela::host {

// The window of one protect or save, on both clocks, from the call's start.
inline constexpr std::uint64_t kFileOperationWindowMs = 30000;
// The latest wall-clock start whose window still ends below 2^53.
inline constexpr std::uint64_t kLatestStartMs = 9007199254710991;
// The app opens device-key containers of at most this many bytes (64 MiB of plaintext with the
// largest header and manifest); nothing larger is sealed, since it could never be opened.
inline constexpr std::uint64_t kDeviceKeyContainerMax = 67239976;
// A container adds at least 40 bytes to its plaintext.
inline constexpr std::uint64_t kProtectSourceMax = kDeviceKeyContainerMax - 40;
inline constexpr std::size_t kSigningInputMax = 65616;
// What a save appends to the protected file's name: ".candidate." and a 32-character id, the
// longest of its three suffixes.
inline constexpr std::size_t kSaveSuffixBytes = 11 + 32;
inline constexpr std::size_t kFileNameBytesMax = 255;

// A revision the crypto core wrote, and its inspection ({header, target, manifest}).
struct WrittenRevision {
  std::vector<std::uint8_t> container;
  JsonValue inspection;
};

// What the write step seals, and under which binding and deadlines.
struct RevisionRequest {
  const BindingSnapshot& snapshot;
  std::uint64_t generation = 0;
  std::uint64_t tickDeadline = 0;
  std::uint64_t wallDeadlineMs = 0;
  std::string_view fileId;
  std::string_view name;
  std::string_view editHandle;  // empty for a new file
  std::span<const std::uint8_t> plaintext;
};

// The channel's answers are JSON texts of at most this many bytes.
inline constexpr std::size_t kFileResultMax = 65536;

// The most bytes one edit adds to the edit list's answer, the comma included.
std::size_t listEntryBytesMax(std::string_view path, std::string_view name,
                              std::string_view target);

// What a begin records before it takes the mutex.
struct RequestStart {
  std::uint64_t ticks = 0;
  std::uint64_t unixMs = 0;
  std::uint64_t generation = 0;
};

// What the open step works from, beside the session it builds.
struct OpenStepInput {
  const PendingOpenRequest& request;
  std::string_view approvalNonce;  // the quoted approval nonce, as the context carries it
  std::string_view ticket;
  std::span<const std::uint8_t> container;
};

// What the operations are built with besides the engine; the references must outlive them.
struct ScrFileEnvironment {
  const platform::Clock& clock;
  platform::FileSystem& fileSystem;
  platform::Launcher& launcher;
  ScrFileFolders folders;
  // The program's QELA_SCR_ACTION_POLICY resource (UTF-8 JSON); empty when it carries none.
  // Checked again on every call that needs it.
  std::string actionPolicy;
};

class ScrFileOperations final : public FileChannelOperations {
 public:
  // `engine` is not owned and may be null (no home folder): then every device-key operation
  // fails, and the server-mode helpers still work.
  ScrFileOperations(ScrProtocolEngine* engine, ScrFileEnvironment environment);
  // Cancels first, so nothing of this run stays pending once the object is gone. Deletes no
  // files.
  ~ScrFileOperations() override;

  ScrFileOperations(const ScrFileOperations&) = delete;
  ScrFileOperations& operator=(const ScrFileOperations&) = delete;

  // Raises the generation before taking the mutex, so a step still running elsewhere sees at
  // its next check that it went stale; then drops the pending request and the edit sessions'
  // authorizations (the sessions themselves stay). Never fails.
  void cancel() override;
  std::uint64_t generation() const noexcept { return m_generation.load(); }

  // An operation begun under `snapshot` at `expectedGeneration` may go on only while neither
  // this object nor the engine was cancelled or rebound since, and while the clock's ticks are
  // below `tickDeadline` and its Unix ms below `wallDeadlineMs` (both exclusive).
  bool isStillValid(const BindingSnapshot& snapshot, std::uint64_t expectedGeneration,
                    std::uint64_t tickDeadline, std::uint64_t wallDeadlineMs) const;

  bool protectLegacyOpenedDirectory() override;
  std::string closeLegacyEdit(const std::string& tempPath,
                              const std::string& expectedSHA256) override;
  bool removeProtectedOriginal(const std::string& sourcePath,
                               const std::string& expectedSHA256) override;

  Result<std::string, ScrError> inspectFile(const std::string& protectedPath) override;
  Result<std::string, ScrError> protect(const std::string& sourcePath,
                                        const std::string& outputPath) override;
  Result<std::string, ScrError> beginOpen(const std::string& protectedPath,
                                          const std::string& resumeEditId) override;
  Result<std::string, ScrError> beginSaveRecovery(const std::string& editId) override;
  Result<std::string, ScrError> finishOpen(const std::string& requestId, const Bytes& approval,
                                           const Bytes& release, const Bytes& integrity,
                                           const Bytes& checkpointReceipt) override;
  Result<std::string, ScrError> pendingSave(const std::string& editId) override;
  Result<std::string, ScrError> saveEdit(const std::string& editId) override;
  Result<std::string, ScrError> editStatus(const std::string& editId) override;
  Result<std::string, ScrError> confirmSave(const std::string& editId,
                                            const std::string& target) override;
  Result<std::string, ScrError> closeEdit(const std::string& editId, bool discardUnsaved) override;
  Result<std::string, ScrError> listEdits() override;

 private:
  friend struct ScrFileOperationsInspector;  // tests only

  // The helpers below expect m_mutex held.
  std::optional<BindingSnapshot> bindingSnapshot();
  // The core's inspection of container bytes under the snapshot's binding.
  std::optional<JsonValue> inspectContainer(const BindingSnapshot& snapshot,
                                            std::span<const std::uint8_t> container);
  // Drops a core handle of 32 lower-case hex characters; anything else sends nothing.
  void cancelHandle(std::string_view handle, const BindingSnapshot& snapshot);
  // Seals the plaintext while the state store holds its locks for the snapshot's account, pin
  // and deadline; the container is checked against the device-key bound before the PC signs.
  std::optional<WrittenRevision> runWriteUnderStateLock(const RevisionRequest& request);
  bool writeStep(const RevisionRequest& request, WrittenRevision& out);
  bool writeEditMetadata(const EditSession& session);
  // Ends the request begun earlier, if any: in memory, in the state file, and its session key.
  void cancelPendingRequest();
  Result<std::string, ScrError> beginRequest(const std::string& path, const std::string& editId,
                                             const RequestStart& start, bool metadataCommitOnly);
  // Whether an opening of a new edit could still be finished, recorded and listed.
  bool fitsNewSession(std::string_view path, std::string_view name, std::string_view target);
  // Runs while the state store holds its locks, once the approval's nonce is spent.
  bool openStep(const OpenStepInput& input, EditSession& session, bool& copyWritten);
  // The inspection of the container at `path`, and its final path when asked for.
  std::optional<JsonValue> inspectFileAt(const BindingSnapshot& snapshot, std::string_view path,
                                         std::string* finalPath);
  // The same for a file that should hold one of the containers a save already inspected under
  // this snapshot: a file with exactly those bytes has that inspection, so only a file that
  // differs from both is inspected again.
  struct KnownContainer {
    std::span<const std::uint8_t> bytes;
    const JsonValue& inspection;
  };
  std::optional<JsonValue> recheckFileAt(const BindingSnapshot& snapshot, std::string_view path,
                                         std::string* finalPath,
                                         std::initializer_list<KnownContainer> known);
  // Whether the session's pending save stands as recorded: applied (the protected file holds
  // the candidate's revision, the backup the source) or, when `preApply` is given, also
  // prepared (the protected file still holds the source). `path` is then the file that holds
  // the source revision.
  bool verifyPendingSave(const BindingSnapshot& snapshot, const EditSession& session,
                         JsonValue& candidate, std::string& path, bool* preApply);
  // "NONE", "PRE_APPLY", "APPLIED" or "BLOCKED", read from the files every time.
  std::string saveRecoveryState(const BindingSnapshot& snapshot, const EditSession& session);
  bool isAuthorizationLive(const BindingSnapshot& snapshot, const EditSession& session,
                           std::uint64_t generation) const;
  // SHA-256 hex of the session's opened copy; none when it cannot be read.
  std::optional<std::string> copyHash(const EditSession& session);
  // Brings the snapshot account's sessions on disk that are not in memory into the edit map.
  void readEditMetadata(const BindingSnapshot& snapshot);

  ScrProtocolEngine* const m_engine;
  // Held by every device-key operation for its whole run; guards the two fields below it.
  std::mutex m_mutex;
  std::atomic<std::uint64_t> m_generation{0};
  std::optional<PendingOpenRequest> m_pendingRequest;
  std::map<std::string, EditSession> m_edits;  // by edit id, in byte order

  const platform::Clock& m_clock;
  platform::FileSystem& m_fileSystem;
  const ScrFileFolders m_folders;
  const std::string m_actionPolicy;
  OpenedCopies m_openedCopies;
  LegacyCopies m_legacyCopies;
  EditMetadataStore m_editMetadata;
};

}  // namespace qela::host
