// The persistent side of the state store: folders, the sealed and anchored state file, its
// atomic replacement, and the two locks.
#include "qela/host/state/scr_state_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "qela/fs/atomic_file.h"
#include "qela/host/hashing/sha256.h"
#include "qela/host/state/scr_state_codec.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

constexpr std::string_view kLockName = "QELA_SCR_STATE_V1";
constexpr std::string_view kStateFileName = "state-v1.bin";
// Two slots of 32 bytes, {current, pending}: the hash of the file in place, and the hash of a
// file being written (all zero when no save is under way). A load accepts either, so a crash
// between the anchor and the file loses nothing, and any older file matches neither.
constexpr std::string_view kAnchorName = "scr_state_ciphertext_sha256";
constexpr std::size_t kAnchorSize = 64;
// Binds the sealed blob to this purpose; a fixed value of ours, the same for every build.
constexpr std::string_view kSealingContext = "QELA-SCR-STATE-ENTROPY-1";
constexpr std::size_t kStateFileMax = 8'000'000;

std::span<const std::uint8_t> sealingContext() {
  return {reinterpret_cast<const std::uint8_t*>(kSealingContext.data()), kSealingContext.size()};
}

bool isPrivate(const struct stat& st) noexcept {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool allZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// The folder exists (created 0700 when missing), is no link, and is ours; `closed` also asks
// that group and others have no access.
bool ensureFolder(const std::filesystem::path& folder, bool closed) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return closed ? isPrivate(st) : st.st_uid == ::geteuid();
}

// The file's bytes, when it is a regular file of 1 to kStateFileMax bytes that only we can use.
std::optional<Bytes> readStateFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not stall the load.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isPrivate(st) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kStateFileMax) {
    return std::nullopt;
  }
  Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::array<std::uint8_t, kAnchorSize> anchorValue(const Bytes32& current, const Bytes32& pending) {
  std::array<std::uint8_t, kAnchorSize> v{};
  std::copy(current.begin(), current.end(), v.begin());
  std::copy(pending.begin(), pending.end(), v.begin() + 32);
  return v;
}

}  // namespace

bool isOwnedPath(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

ScrStateStoreSettings ScrStateStoreSettings::forUser(const platform::XdgPaths& paths) {
  ScrStateStoreSettings s;
  s.dataFolder = paths.dataHome();
  s.anchorFolder = platform::AnchorStore::defaultFolder(paths);
  s.lockFolder = platform::NamedLock::folderFor(paths, paths.dataHome() / "QELA" / "SCR");
  s.protectKeyFile = paths.configHome() / "QELA" / "user-protect.key";
  return s;
}

ScrStateStore::ScrStateStore(ScrStateStoreSettings settings, const platform::Clock& clock,
                             StateSaveFaults* faults)
    : m_settings(std::move(settings)),
      m_clock(clock),
      m_faults(faults),
      m_protect(m_settings.protectKeyFile),
      m_anchor(m_settings.anchorFolder) {
  if (RAND_bytes(m_instanceNonce.data(), static_cast<int>(m_instanceNonce.size())) != 1) return;
  if (!resolvePaths()) return;
  m_namedLock.emplace(m_settings.lockFolder, kLockName, m_lockClock, m_settings.lockWaitMs);
  if (!m_namedLock->acquire().ok()) return;
  m_ready = load().ok();
  // A file-access request never outlives the process that stored it; a frozen ceremony does.
  if (m_ready && m_state.pendingFileRequest) {
    ScrState candidate = m_state;
    candidate.pendingFileRequest.reset();
    if (save(candidate).ok()) {
      m_state = std::move(candidate);
    } else {
      m_ready = false;
    }
  }
  m_namedLock->release();
}

ScrStateStore::~ScrStateStore() { secureWipe(m_instanceNonce.data(), m_instanceNonce.size()); }

bool ScrStateStore::resolvePaths() {
  const std::filesystem::path& data = m_settings.dataFolder;
  if (!data.is_absolute()) return false;
  // The data home may not exist yet on a fresh account; what is missing is made 0700.
  std::filesystem::path partial;
  for (const auto& part : data) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (!isOwnedPath(data)) return false;
  const std::filesystem::path base = data / "QELA";
  if (!ensureFolder(base, false)) return false;
  m_folderPath = base / "SCR";
  if (!ensureFolder(m_folderPath, true)) return false;
  m_statePath = m_folderPath / kStateFileName;
  return true;
}

Status<StateStoreError> ScrStateStore::lockAndLoad() {
  if (!m_namedLock) return Err{StateStoreError::unavailable};
  if (!m_namedLock->acquire().ok()) return Err{StateStoreError::unavailable};
  m_ready = load().ok();
  if (!m_ready) {
    m_namedLock->release();
    return Err{StateStoreError::unavailable};
  }
  return {};
}

Status<StateStoreError> ScrStateStore::load() {
  m_state = ScrState{};
  m_anchorCurrent = Bytes32{};
  struct stat st {};
  if (::lstat(m_statePath.c_str(), &st) == 0) {
    m_stateFileExists = true;
    if (!isOwnedPath(m_statePath)) return Err{StateStoreError::unavailable};
  } else if (errno == ENOENT) {
    m_stateFileExists = false;
  } else {
    return Err{StateStoreError::unavailable};
  }

  auto anchor = m_anchor.read(kAnchorName, kAnchorSize);
  if (!anchor.ok()) return Err{StateStoreError::unavailable};
  Bytes32 current{};
  Bytes32 pending{};
  if (anchor->has_value()) {
    std::copy_n((*anchor)->begin(), 32, current.begin());
    std::copy_n((*anchor)->begin() + 32, 32, pending.begin());
  }

  if (!m_stateFileExists) {
    // Nothing saved yet, or a first save that stopped before its file: the empty state.
    // A file that had been in place and is gone is refused.
    if (allZero(current)) return {};
    return Err{StateStoreError::unavailable};
  }
  if (!anchor->has_value()) return Err{StateStoreError::unavailable};

  std::optional<Bytes> file = readStateFile(m_statePath);
  if (!file) return Err{StateStoreError::unavailable};
  const auto hash = sha256(*file);
  if (!hash) return Err{StateStoreError::unavailable};
  const bool isCurrent = !allZero(current) && *hash == current;
  const bool isPending = !allZero(pending) && *hash == pending;
  if (!isCurrent && !isPending) return Err{StateStoreError::unavailable};

  auto plaintext = m_protect.unprotect(*file, sealingContext());
  if (!plaintext.ok() || plaintext->empty() || plaintext->size() > kStatePlaintextMax) {
    return Err{StateStoreError::unavailable};
  }
  std::optional<ScrState> parsed = decodeState(plaintext->span());
  plaintext->wipe();
  if (!parsed) return Err{StateStoreError::unavailable};

  // A save stopped after its anchor: keep the file that is in place as the only one the anchor
  // accepts, so the file it replaced (or the one that never landed) can no longer be put back.
  if (!allZero(pending)) {
    const auto collapsed = anchorValue(*hash, Bytes32{});
    if (!m_anchor.write(kAnchorName, collapsed).ok()) return Err{StateStoreError::unavailable};
  }
  m_anchorCurrent = *hash;
  m_state = std::move(*parsed);
  return {};
}

Status<StateStoreError> ScrStateStore::save(const ScrState& candidate) {
  SecretBytes plaintext = encodeState(candidate);
  if (plaintext.size() > kStatePlaintextMax) return Err{StateStoreError::saveFailed};
  auto sealed = m_protect.protect(plaintext.span(), sealingContext());
  plaintext.wipe();
  if (!sealed.ok()) return Err{StateStoreError::saveFailed};
  Bytes ciphertext = std::move(*sealed);

  auto fail = [&]() -> Status<StateStoreError> {
    secureWipe(ciphertext);
    m_ready = false;
    return Err{StateStoreError::saveFailed};
  };
  auto stopsAt = [&](StateSavePoint point) {
    return m_faults != nullptr && m_faults->stopAt(point);
  };
  if (ciphertext.size() > kStateFileMax) return fail();
  const auto hash = sha256(ciphertext);
  if (!hash) return fail();
  if (stopsAt(StateSavePoint::beforeAnchor)) return fail();
  if (!m_anchor.write(kAnchorName, anchorValue(m_anchorCurrent, *hash)).ok()) return fail();
  if (stopsAt(StateSavePoint::afterPendingAnchor)) return fail();
  // The file is replaced when one is in place; a first save never takes the place of a file
  // that appeared since the load.
  const platform::WriteOptions write{
      m_stateFileExists ? platform::WriteMode::replace : platform::WriteMode::noReplace, 0600};
  if (!platform::writeFileAtomically(m_statePath, ciphertext, write).ok()) return fail();
  m_stateFileExists = true;
  if (stopsAt(StateSavePoint::afterFile)) return fail();
  // Until the anchor collapses, the old file is still accepted; report the save as failed
  // then, and let the next load settle on the new file.
  if (!m_anchor.write(kAnchorName, anchorValue(*hash, Bytes32{})).ok()) return fail();
  m_anchorCurrent = *hash;
  secureWipe(ciphertext);
  return {};
}

Status<StateStoreError> ScrStateStore::commit(ScrState candidate) {
  QELA_TRY(save(candidate));
  m_state = std::move(candidate);
  return {};
}

}  // namespace qela::host
