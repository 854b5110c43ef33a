// Exports for protocol verification and ceremony abort receipts.

#include "ffi.h"
#include "protocol_abort.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

int scr_ceremony_abort_verify(const unsigned char* context, unsigned long long contextLen,
                              const unsigned char* expected, unsigned long long expectedLen,
                              const unsigned char* receipt, unsigned long long receiptLen,
                              unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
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
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX) ||
        !inRange(request, requestLen, SCR_JSON_MAX)) {
      return SCR_ERR_INPUT;
    }
    return code(ffi::kOperationMissing);
  });
}
