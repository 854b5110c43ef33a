// Exports that inspect and verify a container and release its key to a requester.

#include <qela/secret_bytes.h>

#include <optional>
#include <string>

#include "ffi_shim.h"
#include "hybrid.h"
#include "library.h"
#include "v3.h"
#include "v3_release.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

namespace {
// The exports get no length with a handle, so the caller must have 32 readable bytes at each
// handle pointer.
constexpr std::size_t kHandleLen = 32;
}  // namespace

// Needs no library state: it takes neither the clock nor a handle, so a failure at any step leaves
// nothing to undo.
int scr_v3_inspect(const unsigned char* context, unsigned long long contextLen,
                   const unsigned char* file, unsigned long long fileLen, unsigned char** out,
                   unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    // The length is bounded before the span over the caller's bytes is formed from it.
    if (!inRange(file, fileLen, SCR_CONTAINER_MAX)) return SCR_ERR_INPUT;
    // A malformed container is refused on the caller's bytes, before a copy of up to 512 MiB.
    const auto fileCopy = v3CopyContainer(std::span<const std::uint8_t>(file, fileLen));
    if (!fileCopy) return code(fileCopy.error());
    const auto contextCopy = ffi::input(context, contextLen);
    const auto result = v3InspectJSON(contextCopy, *fileCopy);
    if (!result) return code(result.error());
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}

int scr_v3_verify(const unsigned char* context, unsigned long long contextLen,
                  const unsigned char* file, unsigned long long fileLen,
                  const unsigned char* target, unsigned long long targetLen, unsigned char** out,
                  unsigned long long* outLen) {
  return guarded([&]() -> int {
    Library& lib = library();
    // Read before the container is copied, so the time handed to v3VerifyJSONAt is that of the
    // call's start and not of the end of a long copy.
    const Ticks started = lib.clock.monotonic();
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (!inRange(target, targetLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (!inRange(file, fileLen, SCR_CONTAINER_MAX)) return SCR_ERR_INPUT;
    const auto fileCopy = v3CopyContainer(std::span<const std::uint8_t>(file, fileLen));
    if (!fileCopy) return code(fileCopy.error());
    const auto contextCopy = ffi::input(context, contextLen);
    const auto targetCopy = ffi::input(target, targetLen);
    const auto result = v3VerifyJSONAt(lib.handles, contextCopy, *fileCopy, targetCopy, started);
    if (!result) return code(result.error());
    if (ffi::giveResult(*result, out, outLen)) return SCR_OK;
    // The verification succeeded but its JSON could not be handed over. The recipient handle it
    // names exists only in that JSON, so it is decoded again to cancel a handle the caller can
    // never learn.
    if (auto decoded = decodeDTO<V3VerifyResult>(*result)) {
      lib.handles.protocolCancel(decoded->recipientHandle);
    }
    return SCR_ERR_CRYPTO;
  });
}

// Spends a plan and recipient pair. The order of the checks matters: the two handle pointers come
// first because both texts are read from them, and later refusals can then name the pair to
// discard.
int scr_v3_release(const unsigned char* context, unsigned long long contextLen,
                   const unsigned char* plan, const unsigned char* recipient,
                   scr_ecdh_callback callback, unsigned long long nativeCtx,
                   const unsigned char* kemSeed, unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (plan == nullptr || recipient == nullptr) return SCR_ERR_INPUT;
    Library& lib = library();
    // Takes exactly 32 bytes, a zero byte included; no terminator is looked for.
    const std::string planID(reinterpret_cast<const char*>(plan), kHandleLen);
    const std::string recipientID(reinterpret_cast<const char*>(recipient), kHandleLen);
    // Both handles are known by now, so a bad context or output argument still costs the caller
    // the pair, which cannot be tried again with corrected arguments.
    if (out == nullptr || outLen == nullptr || !inRange(context, contextLen, SCR_JSON_MAX)) {
      lib.handles.v3DiscardPair(planID, recipientID);
      return SCR_ERR_INPUT;
    }
    // A null callback becomes an empty function, which v3ReleaseJSON can tell apart from a usable
    // one.
    const ExchangeFn exchange =
        callback != nullptr ? exchangeOf(callback, nativeCtx) : ExchangeFn();
    // Declared outside the branch that fills it because seedView points into it until
    // v3ReleaseJSON returns.
    std::optional<qela::SecretBytes> seed;
    if (kemSeed != nullptr) seed.emplace(std::span<const std::uint8_t>(kemSeed, kKemSeedLen));
    // Stays nullopt when no seed was given, which is distinct from a seed of length zero.
    std::optional<std::span<const std::uint8_t>> seedView;
    if (seed) seedView = seed->span();
    const auto result = v3ReleaseJSON(lib.handles, ffi::input(context, contextLen), planID,
                                      recipientID, exchange, seedView);
    if (!result) return code(result.error());
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}
