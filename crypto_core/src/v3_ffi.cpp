// Exports that inspect and verify a container and release its key to a requester.

#include "ffi.h"
#include "v3.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

int scr_v3_inspect(const unsigned char* context, unsigned long long contextLen,
                   const unsigned char* file, unsigned long long fileLen, unsigned char** out,
                   unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (!inRange(file, fileLen, SCR_CONTAINER_MAX)) return SCR_ERR_INPUT;
    // A malformed container is refused on the caller's bytes, before a copy of up to 512 MiB.
    if (const auto layout = v3Inspect(std::span<const std::uint8_t>(file, fileLen)); !layout) {
      return code(layout.error());
    }
    const auto contextCopy = ffi::input(context, contextLen);
    const auto fileCopy = ffi::input(file, fileLen);
    const auto result = v3InspectJSON(contextCopy, fileCopy);
    if (!result) return code(result.error());
    return ffi::giveResult(*result, out, outLen) ? SCR_OK : SCR_ERR_CRYPTO;
  });
}

int scr_v3_verify(const unsigned char* context, unsigned long long contextLen,
                  const unsigned char* file, unsigned long long fileLen,
                  const unsigned char* target, unsigned long long targetLen, unsigned char** out,
                  unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (!inRange(target, targetLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (!inRange(file, fileLen, SCR_CONTAINER_MAX)) return SCR_ERR_INPUT;
    return code(ffi::kOperationMissing);
  });
}

int scr_v3_release(const unsigned char* context, unsigned long long contextLen,
                   const unsigned char* plan, const unsigned char* recipient,
                   scr_ecdh_callback /*callback*/, unsigned long long /*nativeCtx*/,
                   const unsigned char* /*kemSeed*/, unsigned char** out,
                   unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (plan == nullptr || recipient == nullptr) return SCR_ERR_INPUT;
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (!inRange(context, contextLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    return code(ffi::kOperationMissing);
  });
}
