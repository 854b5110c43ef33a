/*
 * Turns typed requests into calls on exports of a library opened at run time, and copies the
 * answers into values the caller owns. A wrapper passes its gates in a fixed order: mutex, input
 * sizes and handle shapes, load, symbol lookup, call, answer code, result checks, copy. That order
 * decides which CoreFailure comes back, so bad input is reported as such even where no library
 * exists. Exports with a single JSON result share callJsonExport; v3WriterFinish and v3Open also
 * receive bytes and do the same steps by hand with two buffers. The module handle and the active
 * account are the only state that changes between calls, and both are read and written under the
 * mutex.
 */
#include "qela/host/core/scr_core.h"

#include <dlfcn.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "qela/hex.h"
#include "qela_scr.h"

namespace qela::host {
namespace {

constexpr const char* kLibraryName = "libqela_scr.so";
// The library counts as present only with all of these.
constexpr const char* kRequiredExports[] = {"scr_session_open", "scr_json", "scr_free",
                                            "scr_protocol_verify", "scr_ceremony_abort_verify"};
// Handles cross the boundary as a bare pointer without a length, so this exact size is part of the
// contract with the exports that take one.
constexpr std::size_t kHandleLen = 32;

using JsonFn = decltype(&scr_json);
using FreeFn = decltype(&scr_free);
using ProtocolVerifyFn = decltype(&scr_protocol_verify);
using AbortVerifyFn = decltype(&scr_ceremony_abort_verify);
using WriterBeginFn = decltype(&scr_v3_writer_begin);
using WriterFinishFn = decltype(&scr_v3_writer_finish);
using InspectFn = decltype(&scr_v3_inspect);
using OpenPrepareFn = decltype(&scr_v3_open_prepare);
using OpenFn = decltype(&scr_v3_open);

// The fixed context of the account_clear request: no trust, no pin, nothing expected.
constexpr std::string_view kClearContext =
    R"({"version":1,"now_ms":1,"trust":null,"pin":null,"pair_expected":null,)"
    R"("action_expected":null,"approval_nonce":null,"confirmation_nonce":null})";
// The request text is sent with its computed length; pinning that length makes an accidental edit
// to the joined literals stop the build.
static_assert(kClearContext.size() == 140);

// An unreadable link gives an empty path. That path is not absolute, so loadCoreLibrary turns it
// down and the core simply counts as absent.
std::filesystem::path programFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path();
}

// One bound for texts going in and coming out: 1 and 65536 pass, 0 and 65537 do not.
bool jsonSizeOk(std::size_t n) { return n >= 1 && n <= kCoreJsonMax; }

// Edit handles, candidate handles and tickets: exactly 32 characters of 0-9 and a-f.
bool isHandle(std::string_view text) { return isLowerHex(text, kHandleLen); }

// The Err converts to a CoreResult of whatever type the wrapper returns, so one helper serves them
// all.
Err<CoreFailure> failure(CoreFailureKind kind, int code = 0) {
  return Err{CoreFailure{kind, code}};
}

// clearAccountSession pastes the account into JSON unescaped and relies on this check: no quote,
// backslash or control character can pass. A name of 100 letters is accepted, while 101 letters or
// "a.b" are not.
bool isValidAccountRef(std::string_view account) {
  if (account.empty() || account.size() > 100) return false;
  for (const char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A string_view need not end in a zero byte, so callers pass the size beside this pointer, except
// for handles, whose length is fixed.
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A result buffer of the library, handed back to its free function on every way out.
class LibraryBuffer {
 public:
  // The release function is bound before the export runs, because JSON texts and byte results go
  // back through different functions: scr_free and scr_v3_bytes_free.
  explicit LibraryBuffer(FreeFn release) : m_release(release) {}
  // The test is on the pointer alone, so a buffer that arrives together with a refusal or an
  // out-of-range length is still handed back, with the length the library reported.
  ~LibraryBuffer() {
    if (data != nullptr) m_release(data, length);
  }
  // A copy would hand the same buffer back twice.
  LibraryBuffer(const LibraryBuffer&) = delete;
  LibraryBuffer& operator=(const LibraryBuffer&) = delete;

  // Call it only after jsonOk(). The explicit length keeps zero bytes inside the text and needs no
  // terminator.
  std::string text() const { return std::string(reinterpret_cast<const char*>(data), length); }
  bool jsonOk() const { return data != nullptr && jsonSizeOk(length); }

  // The export writes through the addresses of these two fields. They must start as null and 0 so
  // that an export that sets nothing leaves nothing to free.
  unsigned char* data = nullptr;
  unsigned long long length = 0;

 private:
  FreeFn m_release;
};

// Calls an export whose one result is a JSON text: `call` and `release` as resolved (null when
// the library lacks them), then the inputs in the export's order; the result's out pointers go
// last. The text is copied out only after a success with 1..65536 bytes, and the library's
// buffer goes back to it on every way out.
template <typename Fn, typename... Args>
CoreResult<std::string> callJsonExport(void* call, void* release, Args... args) {
  // The free function is required before the call is made: without it, a result could not be given
  // back.
  if (call == nullptr || release == nullptr) return failure(CoreFailureKind::notLoaded);
  LibraryBuffer out(reinterpret_cast<FreeFn>(release));
  // The cast from void* checks nothing, so Fn must be the type of the very export that `call` was
  // looked up from.
  const int rc = reinterpret_cast<Fn>(call)(args..., &out.data, &out.length);
  // The code is looked at before the buffer, so a refusal keeps its code even when no result was
  // set.
  if (rc != SCR_OK) return failure(CoreFailureKind::refused, rc);
  if (!out.jsonOk()) return failure(CoreFailureKind::malformed);
  return out.text();
}

}  // namespace

ScrCore::ScrCore() : ScrCore(programFolder()) {}

// Nothing is opened here, so the object may be created before the library file exists.
ScrCore::ScrCore(std::filesystem::path libraryFolder) : m_libraryFolder(std::move(libraryFolder)) {}

ScrCore::~ScrCore() {
  std::lock_guard lock(m_mutex);
  // setActiveAccount does not load anything, so this call may be what first loads the library. It
  // must come before dlclose, and it locks m_mutex a second time, which needs the recursive mutex.
  // The copy keeps the argument independent of the member that clearAccountSession empties.
  if (!m_activeAccount.empty()) clearAccountSession(std::string(m_activeAccount));
  if (m_module != nullptr) dlclose(m_module);
}

// Callers hold m_mutex; the check and the later assignment of m_module depend on it.
bool ScrCore::loadCoreLibrary() {
  if (m_module != nullptr) return true;
  // Only an absolute path: a bare name would make dlopen search the library path.
  if (!m_libraryFolder.is_absolute()) return false;
  const std::string path = (m_libraryFolder / kLibraryName).string();
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call, and
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return false;
  for (const char* name : kRequiredExports) {
    if (dlsym(module, name) == nullptr) {
      dlclose(module);
      return false;
    }
  }
  // Assigned last, so a non-null m_module means the required exports were found. The v3 exports
  // are not in that list, and their wrappers can still answer notLoaded.
  m_module = module;
  return true;
}

// Null stands for both a missing library and a missing export; the wrappers report either as
// notLoaded.
void* ScrCore::resolve(const char* name) const {
  return m_module == nullptr ? nullptr : dlsym(m_module, name);
}

CoreResult<std::string> ScrCore::callJson(std::string_view request) {
  std::lock_guard lock(m_mutex);
  if (!jsonSizeOk(request.size())) return failure(CoreFailureKind::input);
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  return callJsonExport<JsonFn>(resolve("scr_json"), resolve("scr_free"), bytesOf(request),
                                request.size());
}

CoreResult<std::string> ScrCore::protocolVerify(std::string_view context,
                                                std::string_view request) {
  std::lock_guard lock(m_mutex);
  if (!jsonSizeOk(context.size()) || !jsonSizeOk(request.size())) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  return callJsonExport<ProtocolVerifyFn>(resolve("scr_protocol_verify"), resolve("scr_free"),
                                          bytesOf(context), context.size(), bytesOf(request),
                                          request.size());
}

CoreResult<std::string> ScrCore::ceremonyAbortVerify(std::string_view context,
                                                     std::string_view expected,
                                                     std::string_view receipt) {
  std::lock_guard lock(m_mutex);
  // The limit applies to each text by itself, so three texts of 65536 bytes each are accepted.
  if (!jsonSizeOk(context.size()) || !jsonSizeOk(expected.size()) || !jsonSizeOk(receipt.size())) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  return callJsonExport<AbortVerifyFn>(resolve("scr_ceremony_abort_verify"), resolve("scr_free"),
                                       bytesOf(context), context.size(), bytesOf(expected),
                                       expected.size(), bytesOf(receipt), receipt.size());
}

CoreResult<std::string> ScrCore::v3WriterBegin(std::string_view context, std::string_view metadata,
                                               std::string_view editHandle,
                                               std::span<const std::uint8_t> plaintext) {
  std::lock_guard lock(m_mutex);
  // Empty plaintext is valid, and so is one of exactly 536870912 bytes; one byte more is an input
  // failure.
  if (!jsonSizeOk(context.size()) || !jsonSizeOk(metadata.size()) ||
      plaintext.size() > kCorePlaintextMax || (!editHandle.empty() && !isHandle(editHandle))) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  try {
    // An empty view can still hold a non-null pointer, so "no edit handle" is turned into an
    // explicit null.
    return callJsonExport<WriterBeginFn>(
        resolve("scr_v3_writer_begin"), resolve("scr_free"), bytesOf(context), context.size(),
        bytesOf(metadata), metadata.size(), editHandle.empty() ? nullptr : bytesOf(editHandle),
        plaintext.data(), plaintext.size());
  } catch (const std::bad_alloc&) {
    // Unwinding has already run the LibraryBuffer destructor, so the library has its buffer back
    // by now.
    return failure(CoreFailureKind::noMemory);
  }
}

CoreResult<WrittenContainer> ScrCore::v3WriterFinish(
    std::string_view context, std::string_view candidateHandle,
    std::span<const std::uint8_t, kCoreSignatureLen> signature) {
  std::lock_guard lock(m_mutex);
  // The signature needs no check here because its span type fixes the length at 64.
  if (!jsonSizeOk(context.size()) || !isHandle(candidateHandle)) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  auto call = reinterpret_cast<WriterFinishFn>(resolve("scr_v3_writer_finish"));
  auto releaseJson = reinterpret_cast<FreeFn>(resolve("scr_free"));
  auto releaseBytes = reinterpret_cast<FreeFn>(resolve("scr_v3_bytes_free"));
  if (call == nullptr || releaseJson == nullptr || releaseBytes == nullptr) {
    return failure(CoreFailureKind::notLoaded);
  }
  // Both guards exist before the call, so each return below releases whatever was set, through the
  // matching function.
  LibraryBuffer container(releaseBytes);
  LibraryBuffer target(releaseJson);
  const int rc = call(bytesOf(context), context.size(), bytesOf(candidateHandle), signature.data(),
                      &container.data, &container.length, &target.data, &target.length);
  if (rc != SCR_OK) return failure(CoreFailureKind::refused, rc);
  // Both results must hold up: a good container beside a bad target is dropped as a whole.
  if (container.data == nullptr || container.length < 1 || container.length > kCoreContainerMax ||
      !target.jsonOk()) {
    return failure(CoreFailureKind::malformed);
  }
  try {
    WrittenContainer written;
    written.container.assign(container.data, container.data + container.length);
    written.target = target.text();
    return written;
  } catch (const std::bad_alloc&) {
    return failure(CoreFailureKind::noMemory);
  }
}

CoreResult<std::string> ScrCore::v3Inspect(std::string_view context,
                                           std::span<const std::uint8_t> container) {
  std::lock_guard lock(m_mutex);
  if (!jsonSizeOk(context.size()) || container.empty() || container.size() > kCoreContainerMax) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  try {
    return callJsonExport<InspectFn>(resolve("scr_v3_inspect"), resolve("scr_free"),
                                     bytesOf(context), context.size(), container.data(),
                                     container.size());
  } catch (const std::bad_alloc&) {
    return failure(CoreFailureKind::noMemory);
  }
}

// The JSON answer goes back unparsed; nothing here takes a ticket out of it for v3Open.
CoreResult<std::string> ScrCore::v3OpenPrepare(std::string_view context, std::string_view request) {
  std::lock_guard lock(m_mutex);
  if (!jsonSizeOk(context.size()) || !jsonSizeOk(request.size())) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  try {
    return callJsonExport<OpenPrepareFn>(resolve("scr_v3_open_prepare"), resolve("scr_free"),
                                         bytesOf(context), context.size(), bytesOf(request),
                                         request.size());
  } catch (const std::bad_alloc&) {
    return failure(CoreFailureKind::noMemory);
  }
}

CoreResult<OpenedContainer> ScrCore::v3Open(std::string_view context, std::string_view ticket,
                                            std::span<const std::uint8_t> container) {
  std::lock_guard lock(m_mutex);
  if (!jsonSizeOk(context.size()) || !isHandle(ticket) || container.empty() ||
      container.size() > kCoreContainerMax) {
    return failure(CoreFailureKind::input);
  }
  if (!loadCoreLibrary()) return failure(CoreFailureKind::notLoaded);
  auto call = reinterpret_cast<OpenFn>(resolve("scr_v3_open"));
  auto releaseJson = reinterpret_cast<FreeFn>(resolve("scr_free"));
  auto releaseBytes = reinterpret_cast<FreeFn>(resolve("scr_v3_bytes_free"));
  if (call == nullptr || releaseJson == nullptr || releaseBytes == nullptr) {
    return failure(CoreFailureKind::notLoaded);
  }
  LibraryBuffer plain(releaseBytes);
  LibraryBuffer out(releaseJson);
  const int rc = call(bytesOf(context), context.size(), bytesOf(ticket), container.data(),
                      container.size(), &plain.data, &plain.length, &out.data, &out.length);
  if (rc != SCR_OK) return failure(CoreFailureKind::refused, rc);
  // Unlike a written container, plaintext may be empty: null with length 0 passes, null with
  // length 4 is malformed.
  if ((plain.data == nullptr && plain.length != 0) || plain.length > kCorePlaintextMax ||
      !out.jsonOk()) {
    return failure(CoreFailureKind::malformed);
  }
  try {
    OpenedContainer opened;
    // SecretBytes wipes a partial copy itself if the second allocation fails.
    opened.plaintext = SecretBytes(std::span<const std::uint8_t>(plain.data, plain.length));
    opened.result = out.text();
    return opened;
  } catch (const std::bad_alloc&) {
    return failure(CoreFailureKind::noMemory);
  }
}

// The answers to both requests are ignored, so a refusal of the first does not hold back the
// second.
void ScrCore::clearAccountSession(std::string_view accountRef) {
  std::lock_guard lock(m_mutex);
  if (isValidAccountRef(accountRef) && loadCoreLibrary()) {
    auto json = reinterpret_cast<JsonFn>(resolve("scr_json"));
    auto release = reinterpret_cast<FreeFn>(resolve("scr_free"));
    if (json != nullptr && release != nullptr) {
      // The account_ref alphabet needs no escaping inside the quotes.
      const std::string sessionClear =
          std::string(R"({"op":"session_clear","account":")") + std::string(accountRef) + "\"}";
      {
        // The inner scope returns the first answer's buffer before the second request is sent.
        LibraryBuffer out(release);
        (void)json(bytesOf(sessionClear), sessionClear.size(), &out.data, &out.length);
      }
      if (auto verify = reinterpret_cast<ProtocolVerifyFn>(resolve("scr_protocol_verify"))) {
        const std::string accountClear = std::string(R"({"op":"account_clear","account_ref":")") +
                                         std::string(accountRef) + "\"}";
        LibraryBuffer out(release);
        (void)verify(bytesOf(kClearContext), kClearContext.size(), bytesOf(accountClear),
                     accountClear.size(), &out.data, &out.length);
      }
    }
  }
  // Stands outside the load check, so the account is forgotten even when the library is absent. An
  // invalid ref can match only when both are empty, and then clearing changes nothing.
  if (accountRef == m_activeAccount) m_activeAccount.clear();
}

// Holding the lock across the read and the clearing keeps another thread from switching the
// account in between.
void ScrCore::clearCurrentAccount() {
  std::lock_guard lock(m_mutex);
  if (!m_activeAccount.empty()) clearAccountSession(std::string(m_activeAccount));
}

// Returns a copy, which stays usable after the lock is released.
std::string ScrCore::activeAccount() const {
  std::lock_guard lock(m_mutex);
  return m_activeAccount;
}

// An invalid ref, the empty one included, leaves the previous account in place. Replacing one
// valid account with another sends nothing to the library.
void ScrCore::setActiveAccount(std::string accountRef) {
  std::lock_guard lock(m_mutex);
  // An account that could not be cleared later is never made current.
  if (isValidAccountRef(accountRef)) m_activeAccount = std::move(accountRef);
}

bool ScrCore::corePresent() {
  std::lock_guard lock(m_mutex);
  return loadCoreLibrary();
}

}  // namespace qela::host
