#pragma once
// ScrCore: the host's only door to the crypto core. The library libqela_scr.so is loaded by
// absolute path from one folder (the program's own) on first need and counts as present only
// when its five required exports resolve; every export is then looked up again on each call.
// Sizes are checked before anything crosses the boundary, every buffer the library returns is
// handed back to the library's own free function on every path, and all of it runs under one
// recursive mutex, which is the innermost lock of the host. The key store shares that mutex
// and the current account through ScrCoreAccounts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/host/scr_key_store.h"
#include "qela/secret_bytes.h"

namespace qela::host {

inline constexpr std::size_t kCoreJsonMax = 65536;
inline constexpr std::size_t kCorePlaintextMax = 536870912;
// The host's own bound on container bytes; the library's is 537002024 and it refuses the rest.
inline constexpr std::size_t kCoreContainerMax = 537002032;
inline constexpr std::size_t kCoreSignatureLen = 64;

struct WrittenContainer {
  std::vector<std::uint8_t> container;
  std::string target;  // JSON of the written FileTarget
};

struct OpenedContainer {
  SecretBytes plaintext;
  std::string result;  // JSON
};

class ScrCore final : public ScrCoreAccounts {
 public:
  // Loads from the folder of the running program (/proc/self/exe).
  ScrCore();
  // Loads from `libraryFolder`, which must be absolute; tests point it at stub libraries.
  explicit ScrCore(std::filesystem::path libraryFolder);
  // Clears the current account's library state, if any, before the library is unloaded.
  ~ScrCore() override;

  ScrCore(const ScrCore&) = delete;
  ScrCore& operator=(const ScrCore&) = delete;
  ScrCore(ScrCore&&) = delete;
  ScrCore& operator=(ScrCore&&) = delete;

  // Each wrapper gives nothing when an input is out of range (the library is then not even
  // loaded), when the library is absent, when the export refuses, or when its result is out of
  // range. JSON texts are 1..65536 bytes each way.
  [[nodiscard]] std::optional<std::string> callJson(std::string_view request);
  [[nodiscard]] std::optional<std::string> protocolVerify(std::string_view context,
                                                          std::string_view request);
  [[nodiscard]] std::optional<std::string> ceremonyAbortVerify(std::string_view context,
                                                               std::string_view expected,
                                                               std::string_view receipt);
  // `editHandle` is empty (none) or 32 lower-case hex characters; plaintext 0..512 MiB.
  [[nodiscard]] std::optional<std::string> v3WriterBegin(std::string_view context,
                                                         std::string_view metadata,
                                                         std::string_view editHandle,
                                                         std::span<const std::uint8_t> plaintext);
  [[nodiscard]] std::optional<WrittenContainer> v3WriterFinish(
      std::string_view context, std::string_view candidateHandle,
      std::span<const std::uint8_t, kCoreSignatureLen> signature);
  [[nodiscard]] std::optional<std::string> v3Inspect(std::string_view context,
                                                     std::span<const std::uint8_t> container);
  [[nodiscard]] std::optional<std::string> v3OpenPrepare(std::string_view context,
                                                         std::string_view request);
  [[nodiscard]] std::optional<OpenedContainer> v3Open(std::string_view context,
                                                      std::string_view ticket,
                                                      std::span<const std::uint8_t> container);

  // Ends the library's sessions and pinned state of one account; sends nothing for an invalid
  // account_ref. Forgets the current account when it is that one. Never fails.
  void clearAccountSession(std::string_view accountRef) override;
  void clearCurrentAccount();

  std::recursive_mutex& coreMutex() override { return m_mutex; }
  std::string activeAccount() const override;
  void setActiveAccount(std::string accountRef) override;

  // Loads the library when it is not loaded yet; a failed load is retried on the next call.
  bool corePresent();

 private:
  bool loadCoreLibrary();
  void* resolve(const char* name) const;

  const std::filesystem::path m_libraryFolder;
  void* m_module = nullptr;     // dlopen handle; only ever set once, to a complete library
  std::string m_activeAccount;  // empty, or a valid account_ref
  mutable std::recursive_mutex m_mutex;
};

// Exactly 32 characters of 0-9 and a-f.
bool isHex32(std::string_view text);
// SHA-256 of the bytes.
std::optional<std::array<std::uint8_t, 32>> sha256(std::span<const std::uint8_t> bytes);

}  // namespace qela::host
