// Exports for protocol verification and ceremony abort receipts.

#include "ffi_shim.h"
#include "library.h"
#include "protocol_abort.h"
#include "protocol_api.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

// Passes the three JSON texts to ceremonyAbortJSON and hands its bytes out through `out` and
// `outLen`. It reads neither clock nor clear serial, because it is given no handle registry to
// store into.
int scr_ceremony_abort_verify(const unsigned char* context, unsigned long long contextLen,
                              const unsigned char* expected, unsigned long long expectedLen,
                              const unsigned char* receipt, unsigned long long receiptLen,
                              unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
    // Runs ahead of the first return, so each refusal below has already passed the clearing step.
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX) ||
        !inRange(expected, expectedLen, SCR_JSON_MAX) ||
        !inRange(receipt, receiptLen, SCR_JSON_MAX)) {
      return SCR_ERR_INPUT;
    }
    const auto result =
        ceremonyAbortJSON(ffi::input(context, contextLen), ffi::input(expected, expectedLen),
                          ffi::input(receipt, receiptLen));
    if (!result) return code(result.error());
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}

int scr_protocol_verify(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* request, unsigned long long requestLen,
                        unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
    // Read before anything else, so an account clear that completes while this call verifies
    // refuses the store it ends with.
    Library& lib = library();
    // Handle deadlines are counted from this reading, so the time spent on verification is taken
    // off a handle's life. The serial read with it goes along to the store, which compares it with
    // the count at that moment.
    const Ticks started = lib.clock.monotonic();
    const std::uint64_t serial = lib.handles.protocolSerial();
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX) ||
        !inRange(request, requestLen, SCR_JSON_MAX)) {
      return SCR_ERR_INPUT;
    }
    const auto result =
        nativeProtocolJSONAtSerial(lib.handles, ffi::input(context, contextLen),
                                   ffi::input(request, requestLen), started, serial);
    if (!result) return code(result.error());
    // Bytes that cannot be handed over are reported as SCR_ERR_CRYPTO, although the operation
    // itself succeeded.
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}
