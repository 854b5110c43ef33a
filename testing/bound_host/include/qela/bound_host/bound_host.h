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

class BoundHost {
 public:
  // Needs the build option QELA_ALLOW_SOFTWARE_KEYS; `available()` says whether it was on.
  BoundHost();
  ~BoundHost();
  BoundHost(const BoundHost&) = delete;
  BoundHost& operator=(const BoundHost&) = delete;

  static bool available();

  // Stores the kit's pairing and binds the engine through beginRestore and the kit's
  // checkpoint; true when the engine reports the account bound.
  bool pairAndBind();

  // A valid action policy (version 1, every app mode, file access).
  static std::string actionPolicy();
  // How many pending handles the core still takes: begins tiny writes until it refuses, then
  // cancels them. The registry is the library's, shared by every test of the process.
  std::size_t coreHandleRoom();
  // The context the file operations would build now.
  std::string context() const;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path dataHome() const { return m_root / "data"; }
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
  std::filesystem::path m_root;
  std::unique_ptr<platform::UserProtect> m_protect;
  std::unique_ptr<ScrCore> m_core;
  std::unique_ptr<platform::SoftwareKeyStorageProvider> m_provider;
  std::unique_ptr<ScrKeyStore> m_keys;
  std::unique_ptr<ScrStateStore> m_store;
  std::unique_ptr<ScrProtocolEngine> m_engine;
};

}  // namespace qela::host::testkit
