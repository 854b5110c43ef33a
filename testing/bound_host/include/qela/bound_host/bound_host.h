#pragma once
// BoundHost (tests only): a native host bound to a pairing, as the file operations find it in
// the program. The real crypto core, the software key store (its signing hook stands in for a
// TPM consent prompt), the state store and the protocol engine, on private XDG folders of their
// own, with a fake clock. The evidence kit enrols the account with the key store's PC keys; the
// pairing is stored through the state store's own save, and the engine binds to it only by a
// restore from the kit's witness checkpoint.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qela/clock/fake_clock.h"
#include "qela/evidence/forge.h"
#include "qela/host/core/scr_core.h"
#include "qela/host/engine/scr_protocol_engine.h"
#include "qela/host/keys/scr_key_store.h"
#include "qela/host/state/scr_state_store.h"
#include "qela/keystore/software_key_storage_provider.h"
#include "qela/userprotect/user_protect.h"

namespace qela::host::testkit {

// The phone's answer to an opening the host began, made as a phone makes it: the crypto core's
// approving side verifies the container and the PC's signed request, prepares the approval and
// releases the file key with the phone's agreement key (its P-256 exchange and ML-KEM seed);
// the kit signs the approval and forges the integrity receipt and the witness checkpoint of the
// begin's checkpoint nonce, one audit position on.
struct OpeningAnswer {
  evidence::Json approval;    // the phone's approval receipt
  evidence::Json release;     // the release box
  evidence::Json integrity;   // the integrity receipt
  evidence::Json checkpoint;  // the witness checkpoint receipt
  std::string approvalNonce;
  std::uint64_t auditSeq = 0;
  std::string auditHash;
};

// Tweaks of the answer, by the names of evidence::buildApproval and evidence::buildCheckpoint.
struct OpeningTweaks {
  evidence::Tweaks approval;
  evidence::Tweaks checkpoint;
};

// The kit's enrolment of the account with a PC's real keys: the pin it leaves, which names those
// keys, and the pairing record a state store keeps of it.
struct KitEnrolment {
  evidence::Json pin;
  PairingRecord record;
};
KitEnrolment enrolWithPcKeys(const evidence::Account& account,
                             std::span<const std::uint8_t> signSpki,
                             std::span<const std::uint8_t> agreeSpki);

// Where the kit's data folder ($XDG_DATA_HOME) lies: inside its root, or reached through a
// symbolic link above it, as on machines whose homes live on another disk (~/.local a link).
enum class DataHomeLayout { plain, throughLink };

// The layout the environment asks for: throughLink when QELA_BOUND_HOST_DATA_LINK is "1", so a
// suite of bound-host tests can run once more with its data folder behind a link.
DataHomeLayout dataHomeLayoutFromEnvironment();

class BoundHost {
 public:
  // Needs the build option QELA_ALLOW_SOFTWARE_KEYS; `available()` says whether it was on.
  explicit BoundHost(DataHomeLayout layout = dataHomeLayoutFromEnvironment());
  ~BoundHost();
  BoundHost(const BoundHost&) = delete;
  BoundHost& operator=(const BoundHost&) = delete;

  static bool available();

  // Stores the kit's pairing and binds the engine through beginRestore and the kit's
  // checkpoint; true when the engine reports the account bound.
  bool pairAndBind();
  // A new run on the same folders: a new state store and engine (the core stays loaded), bound
  // again through a restore. Whatever held the old engine must be gone first.
  bool restart();

  // A valid action policy (version 1, every app mode, file access).
  static std::string actionPolicy();
  // How many pending handles the core still takes: begins tiny writes until it refuses, then
  // cancels them. The registry is the library's, shared by every test of the process.
  std::size_t coreHandleRoom();
  // The context the file operations would build now.
  std::string context() const;

  // The phone's answer to a begun opening: `signedAction` as the begin delivered it, the
  // container the phone fetched, the begin's checkpoint nonce. None when the approving side
  // refuses.
  std::optional<OpeningAnswer> answerOpening(std::span<const std::uint8_t> signedAction,
                                             std::span<const std::uint8_t> container,
                                             const std::string& checkpointNonce,
                                             const OpeningTweaks& tweaks = {});
  // The pin after an opening recorded the answer's checkpoint.
  void adoptCheckpoint(const OpeningAnswer& answer);

  const std::filesystem::path& root() const { return m_root; }
  // The data folder as the file operations are given it (through the link, if there is one).
  const std::filesystem::path& dataHome() const { return m_dataHome; }
  std::filesystem::path configHome() const { return m_root / "config"; }
  std::filesystem::path protectKeyFile() const { return configHome() / "QELA/user-protect.key"; }

  evidence::Account account;
  platform::FakeClock clock;
  // Runs inside every signature of the key store, as a consent prompt would; false refuses it.
  std::function<bool()> duringSignature = [] { return true; };
  int signatures = 0;

  ScrCore& core() { return *m_core; }
  ScrKeyStore& keys() { return *m_keys; }
  ScrStateStore& store() { return *m_store; }
  ScrProtocolEngine& engine() { return *m_engine; }
  platform::UserProtect& userProtect() { return *m_protect; }

 private:
  bool restore();
  ScrStateStoreSettings storeSettings() const;

  std::filesystem::path m_root;
  std::filesystem::path m_dataHome;
  std::unique_ptr<platform::UserProtect> m_protect;
  std::unique_ptr<ScrCore> m_core;
  std::unique_ptr<platform::SoftwareKeyStorageProvider> m_provider;
  std::unique_ptr<ScrKeyStore> m_keys;
  std::unique_ptr<ScrStateStore> m_store;
  std::unique_ptr<ScrProtocolEngine> m_engine;
};

}  // namespace qela::host::testkit
