// Exports that write a container and open an approved one.

#include <optional>
#include <string>

#include "ffi_shim.h"
#include "library.h"
#include "protocol_types.h"
#include "v3_open.h"
#include "v3_writer.h"

using namespace qela::scr;
using qela::scr::ffi::guarded;
using qela::scr::ffi::inRange;

namespace {

// Handles come in without a length, so this many bytes are read at each handle pointer.
constexpr std::size_t kHandleLen = 32;

// `v3CContext`: the context of the container exports is 1 to 65536 bytes (else an input
// failure) and must decode as a protocol context record.
ScrResult<NativeProtocolContext> v3CContext(const unsigned char* context,
                                            unsigned long long contextLen) {
  if (!inRange(context, contextLen, SCR_JSON_MAX)) return qela::Err{errInput};
  const auto copy = ffi::input(context, contextLen);
  auto decoded = decodeDTO<NativeProtocolContext>(copy);
  // The decoder's own error is dropped: a context of allowed length that does not decode is always
  // errEvidence, while a length out of range is errInput.
  if (!decoded) return qela::Err{errEvidence};
  return std::move(decoded).value();
}

// The pointer must be checked for null first, since 32 bytes are read from it unconditionally.
std::string handleText(const unsigned char* p) {
  return {reinterpret_cast<const char*>(p), kHandleLen};
}

// Cancels a handle on every way out unless released.
class CancelOnExit {
 public:
  // An empty id makes a guard that does nothing, which is how an absent optional handle is passed.
  CancelOnExit(ProtocolHandles& handles, std::string id)
      : m_handles(handles), m_id(std::move(id)) {}
  ~CancelOnExit() {
    if (!m_id.empty()) m_handles.protocolCancel(m_id);
  }
  // A copy would cancel the same handle a second time, possibly after the original was released.
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  // Clearing the id is what disarms the destructor. A guard declared const cannot call this, so
  // its handle is cancelled on success too.
  void release() noexcept { m_id.clear(); }

 private:
  // Held by reference, so the registry must outlive the guard.
  ProtocolHandles& m_handles;
  std::string m_id;
};

// A container or plaintext handed over as the library's own block, after the JSON result beside
// it: that allocation is the only one that can fail, and then nothing was handed over.
int giveWithJson(V3Buffer& bytes, unsigned char** out, unsigned long long* outLen,
                 std::span<const std::uint8_t> json, unsigned char** jsonOut,
                 unsigned long long* jsonLen) {
  // On this failure `bytes` still owns its block, and the caller's V3Buffer wipes and frees it
  // when it goes out of scope.
  if (!ffi::giveResult(json, jsonOut, jsonLen)) return SCR_ERR_CRYPTO;
  *outLen = bytes.size();
  *out = bytes.release();
  return SCR_OK;
}

}  // namespace

// Two guards hand over to each other here: the edit handle is covered until the begin succeeds,
// then the new candidate until its JSON is in the caller's hands.
int scr_v3_writer_begin(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* metadata, unsigned long long metadataLen,
                        const unsigned char* edit, const unsigned char* plaintext,
                        unsigned long long plainLen, unsigned char** out,
                        unsigned long long* outLen) {
  return guarded([&]() -> int {
    Library& lib = library();
    // The clock and the serial are both read at entry, so the begin works with values from before
    // the plaintext was copied and encrypted.
    const Ticks started = lib.clock.monotonic();
    const std::uint64_t serial = lib.handles.protocolSerial();
    ffi::clearResult(out, outLen);
    // A null `edit` gives an empty id, and the guard below then has nothing to cancel.
    const std::string editID = edit != nullptr ? handleText(edit) : std::string();
    // Set up before the arguments are checked, so even a call refused for a bad length spends the
    // edit handle.
    CancelOnExit editCancel(lib.handles, editID);
    // An empty plaintext may come with a null pointer: length 0 with null passes, length 1 with
    // null is refused.
    if (out == nullptr || outLen == nullptr || plainLen > SCR_PLAINTEXT_MAX ||
        (plainLen > 0 && plaintext == nullptr)) {
      return SCR_ERR_INPUT;
    }
    auto ctx = v3CContext(context, contextLen);
    if (!ctx) return code(ctx.error());
    if (!inRange(metadata, metadataLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    const auto metadataCopy = ffi::input(metadata, metadataLen);
    // The writer copies the plaintext once, into the body it then encrypts in place.
    const auto plain = plainLen > 0 ? std::span<const std::uint8_t>(plaintext, plainLen)
                                    : std::span<const std::uint8_t>();
    const auto plan = v3WriteBeginSerial(lib.handles, lib.passes, *ctx, serial, metadataCopy, plain,
                                         editID, started);
    if (!plan) return code(plan.error());
    // The edit handle was consumed by the begin; from here only the candidate can be left over.
    editCancel.release();
    // The caller learns the candidate's handle only from the JSON, so if that cannot be made or
    // given, the candidate is cancelled.
    CancelOnExit candidateCancel(lib.handles, plan->candidateHandle);
    const auto json = protocolResult(*plan);
    if (!json || !ffi::giveResult(*json, out, outLen)) return SCR_ERR_CRYPTO;
    candidateCancel.release();
    return SCR_OK;
  });
}

// Gives each candidate one attempt: the container and its target record are handed over together,
// or neither is.
int scr_v3_writer_finish(const unsigned char* context, unsigned long long contextLen,
                         const unsigned char* candidate, const unsigned char* signature,
                         unsigned char** out, unsigned long long* outLen, unsigned char** target,
                         unsigned long long* targetLen) {
  return guarded([&]() -> int {
    ffi::clearResult(out, outLen);
    ffi::clearResult(target, targetLen);
    if (candidate == nullptr) return SCR_ERR_INPUT;
    Library& lib = library();
    const std::string candidateID = handleText(candidate);
    // Const, so never released: the candidate ends with this call whatever the outcome, and after
    // a refused signature the caller has to begin again.
    const CancelOnExit candidateCancel(lib.handles, candidateID);
    if (out == nullptr || outLen == nullptr || target == nullptr || targetLen == nullptr) {
      return SCR_ERR_INPUT;
    }
    auto ctx = v3CContext(context, contextLen);
    if (!ctx) return code(ctx.error());
    if (signature == nullptr) return SCR_ERR_INPUT;
    // The signature has no length argument; the caller must supply SCR_SIGNATURE_LEN bytes.
    const auto signatureCopy = ffi::input(signature, SCR_SIGNATURE_LEN);
    auto written = v3WriteFinish(lib.handles, *ctx, candidateID, signatureCopy);
    if (!written) return code(written.error());
    // Made while `written` still owns the container, so a failure here has handed nothing over.
    const auto json = protocolResult(written->target);
    if (!json) return code(json.error());
    return giveWithJson(written->container, out, outLen, *json, target, targetLen);
  });
}

int scr_v3_open_prepare(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* request, unsigned long long requestLen,
                        unsigned char** out, unsigned long long* outLen) {
  return guarded([&]() -> int {
    Library& lib = library();
    const Ticks started = lib.clock.monotonic();
    const std::uint64_t serial = lib.handles.protocolSerial();
    ffi::clearResult(out, outLen);
    // Returns without spending anything: a request of unacceptable length is not read, so no
    // handles can be found in it.
    if (!inRange(request, requestLen, SCR_JSON_MAX)) return SCR_ERR_INPUT;
    const auto requestCopy = ffi::input(request, requestLen);
    // Whatever fails from here, the request handle and the session it names are spent.
    const auto fail = [&](int rc) {
      // Reads the request again with the lenient reader, so request_handle and session_handle are
      // found even where the strict decoder refused the text. A text that is not one well-formed
      // JSON object cancels nothing.
      v3AbortPrepare(lib.handles, lib.sessions, requestCopy);
      return rc;
    };
    // Checked only after the request was copied, so a missing output pointer also costs the two
    // handles.
    if (out == nullptr || outLen == nullptr) return fail(SCR_ERR_INPUT);
    auto ctx = v3CContext(context, contextLen);
    if (!ctx) return fail(code(ctx.error()));
    const auto plan =
        v3OpenPrepareJSON(lib.handles, lib.sessions, *ctx, serial, requestCopy, started);
    if (!plan) return fail(code(plan.error()));
    if (!ffi::giveResult(*plan, out, outLen)) {
      // A successful prepare stored a ticket and kept the session alive. The caller never received
      // the ticket's id, so it is taken from the JSON and cancelled, and `fail` then ends the
      // session.
      if (auto decoded = decodeDTO<V3OpenPlan>(*plan))
        lib.handles.protocolCancel(decoded->openTicket);
      return fail(SCR_ERR_CRYPTO);
    }
    return SCR_OK;
  });
}

// The ticket is good for one call. The copy begun here is decrypted in place by v3Open and its
// block becomes the plaintext given out, so a large file needs no second buffer.
int scr_v3_open(const unsigned char* context, unsigned long long contextLen,
                const unsigned char* ticket, const unsigned char* file, unsigned long long fileLen,
                unsigned char** plain, unsigned long long* plainLen, unsigned char** out,
                unsigned long long* outLen) {
  return guarded([&]() -> int {
    ffi::clearResult(plain, plainLen);
    ffi::clearResult(out, outLen);
    if (ticket == nullptr) return SCR_ERR_INPUT;
    Library& lib = library();
    const std::string ticketID = handleText(ticket);
    // Const and set before the remaining checks: a bad argument, a refused container and a success
    // all use up the ticket.
    const CancelOnExit ticketCancel(lib.handles, ticketID);
    if (plain == nullptr || plainLen == nullptr || out == nullptr || outLen == nullptr ||
        !inRange(file, fileLen, SCR_CONTAINER_MAX)) {
      return SCR_ERR_INPUT;
    }
    auto ctx = v3CContext(context, contextLen);
    if (!ctx) return code(ctx.error());
    // A malformed container is refused on the caller's bytes, before a copy of up to 512 MiB.
    auto fileCopy = v3BeginCopy(std::span<const std::uint8_t>(file, fileLen));
    if (!fileCopy) return code(fileCopy.error());
    // The copy is moved in because v3Open overwrites it with the plaintext; `fileCopy` must not be
    // used afterwards.
    auto opened =
        v3Open(lib.handles, lib.sessions, lib.passes, *ctx, ticketID, std::move(fileCopy).value());
    if (!opened) return code(opened.error());
    // The edit handle is set only for a container with one recipient. Otherwise it is empty and
    // this guard does nothing.
    CancelOnExit editCancel(lib.handles, opened->file.editHandle);
    const auto json = protocolResult(opened->file);
    if (!json) return SCR_ERR_CRYPTO;
    const int rc = giveWithJson(opened->plaintext, plain, plainLen, *json, out, outLen);
    // Kept only once the caller holds both the plaintext and the JSON naming the handle; on the
    // failing paths the plaintext is wiped with `opened`.
    if (rc == SCR_OK) editCancel.release();
    return rc;
  });
}
