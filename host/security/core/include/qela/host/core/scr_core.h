#pragma once
// ScrCore: the host's only door to the crypto core. The library libqela_scr.so is loaded by
// absolute path from one folder (the program's own) on first need and counts as present only
// when its five required exports resolve; every export is then looked up again on each call.
// Sizes are checked before anything crosses the boundary, every buffer the library returns is
// handed back to the library's own free function on every path, and all of it runs under one
// recursive mutex, which is the innermost lock of the host. The key store shares that mutex
// and the current account through ScrCoreAccounts.
//
// Error model: every wrapper returns Result<T, CoreFailure>, which says why nothing came back and
// keeps the library's answer code when the export refused.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qela/host/keys/scr_key_store.h"
#include "qela/result.h"
#include "qela/secret_bytes.h"

namespace qela::host {

inline constexpr std::size_t kCoreJsonMax = 65536;
inline constexpr std::size_t kCorePlaintextMax = 536870912;
// The host's own bound on container bytes; the library's is 537002024 and it refuses the rest.
inline constexpr std::size_t kCoreContainerMax = 537002032;
inline constexpr std::size_t kCoreSignatureLen = 64;

enum class CoreFailureKind {
  notLoaded,  // the library could not be loaded, or it lacks the export; nothing was called
  input,      // an input out of range: nothing was loaded and nothing crossed the boundary
  refused,    // the export answered a nonzero code, kept in `code`
  malformed,  // the export answered success with a result out of range or missing
  noMemory,   // the result could not be copied out of the library's buffers
};

struct CoreFailure {
  CoreFailureKind kind = CoreFailureKind::notLoaded;
  int code = 0;  // the export's answer code when refused; 0 otherwise

  bool operator==(const CoreFailure&) const = default;
};

template <typename T>
using CoreResult = Result<T, CoreFailure>;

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

  // An input out of range fails before the library is even loaded. JSON texts are 1..65536
  // bytes each way. A failed allocation while copying a JSON result of the first three
  // propagates; the container wrappers answer noMemory instead.
  [[nodiscard]] CoreResult<std::string> callJson(std::string_view request);
  [[nodiscard]] CoreResult<std::string> protocolVerify(std::string_view context,
                                                       std::string_view request);
  [[nodiscard]] CoreResult<std::string> ceremonyAbortVerify(std::string_view context,
                                                            std::string_view expected,
                                                            std::string_view receipt);
  // `editHandle` is empty (none) or 32 lower-case hex characters; plaintext 0..512 MiB.
  [[nodiscard]] CoreResult<std::string> v3WriterBegin(std::string_view context,
                                                      std::string_view metadata,
                                                      std::string_view editHandle,
                                                      std::span<const std::uint8_t> plaintext);
  [[nodiscard]] CoreResult<WrittenContainer> v3WriterFinish(
      std::string_view context, std::string_view candidateHandle,
      std::span<const std::uint8_t, kCoreSignatureLen> signature);
  [[nodiscard]] CoreResult<std::string> v3Inspect(std::string_view context,
                                                  std::span<const std::uint8_t> container);
  [[nodiscard]] CoreResult<std::string> v3OpenPrepare(std::string_view context,
                                                      std::string_view request);
  [[nodiscard]] CoreResult<OpenedContainer> v3Open(std::string_view context,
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
  [[nodiscard]] bool corePresent();

 private:
  bool loadCoreLibrary();
  void* resolve(const char* name) const;

  const std::filesystem::path m_libraryFolder;
  void* m_module = nullptr;     // dlopen handle; only ever set once, to a complete library
  std::string m_activeAccount;  // empty, or a valid account_ref
  mutable std::recursive_mutex m_mutex;
};

}  // namespace qela::host
