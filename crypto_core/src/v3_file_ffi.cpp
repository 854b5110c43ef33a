// Exports that write a container and open an approved one.

#include "ffi.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

namespace {

// `v3CContext`: the context of the container exports is 1 to 65536 bytes (else an input
// failure) and must decode as a protocol context record.
qela::scr::ScrStatus v3CContext(const unsigned char* context, unsigned long long contextLen) {
  if (!inRange(context, contextLen, SCR_JSON_MAX)) return qela::Err{errInput};
  return qela::Err{ffi::kOperationMissing};
}

}  // namespace

int scr_v3_writer_begin(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* metadata, unsigned long long metadataLen,
                        const unsigned char* /*edit*/, const unsigned char* plaintext,
                        unsigned long long plainLen, unsigned char** out,
                        unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (out == nullptr || outLen == nullptr || plainLen > SCR_PLAINTEXT_MAX ||
        (plainLen > 0 && plaintext == nullptr)) {
      return SCR_ERR_INPUT;
    }
    if (const auto ctx = v3CContext(context, contextLen); !ctx) return code(ctx.error());
    if (!inRange(metadata, metadataLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    return code(ffi::kOperationMissing);
  });
}

int scr_v3_writer_finish(const unsigned char* context, unsigned long long contextLen,
                         const unsigned char* candidate, const unsigned char* signature,
                         unsigned char** out, unsigned long long* outLen, unsigned char** target,
                         unsigned long long* targetLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    ffi::clearResult(target, targetLen);
    if (candidate == nullptr) return SCR_ERR_INPUT;
    if (out == nullptr || outLen == nullptr || target == nullptr || targetLen == nullptr) {
      return SCR_ERR_INPUT;
    }
    if (const auto ctx = v3CContext(context, contextLen); !ctx) return code(ctx.error());
    if (signature == nullptr) return SCR_ERR_INPUT;
    return code(ffi::kOperationMissing);
  });
}

int scr_v3_open_prepare(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* request, unsigned long long requestLen,
                        unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    if (!inRange(request, requestLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    if (out == nullptr || outLen == nullptr) return SCR_ERR_INPUT;
    if (const auto ctx = v3CContext(context, contextLen); !ctx) return code(ctx.error());
    return code(ffi::kOperationMissing);
  });
}

int scr_v3_open(const unsigned char* context, unsigned long long contextLen,
                const unsigned char* ticket, const unsigned char* file, unsigned long long fileLen,
                unsigned char** plain, unsigned long long* plainLen, unsigned char** out,
                unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(plain, plainLen);
    ffi::clearResult(out, outLen);
    if (ticket == nullptr) return SCR_ERR_INPUT;
    if (plain == nullptr || plainLen == nullptr || out == nullptr || outLen == nullptr ||
        !inRange(file, fileLen, SCR_CONTAINER_MAX)) {
      return SCR_ERR_INPUT;
    }
    if (const auto ctx = v3CContext(context, contextLen); !ctx) return code(ctx.error());
    return code(ffi::kOperationMissing);
  });
}
