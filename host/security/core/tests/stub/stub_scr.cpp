// A stand-in for libqela_scr.so that answers as its control block says and records its calls.
// Built twice: complete, and without scr_ceremony_abort_verify.

#include <cstdlib>
#include <cstring>

#include "qela_scr.h"
#include "stub_control.h"

namespace {

// Every export works on this one control block in static storage, which stub_control() also hands
// to the test, so a field set there takes effect on the next call. An export that answers counts
// the call, keeps the arguments the block has fields for, hands out buffers through allocate and
// returns rc. The buffers are filled whatever rc says, so a caller has to release them after an
// error code too. The counters are plain integers without a lock, so calls must not overlap.
StubControl g_control;

// malloc(0) may return null, so a zero length asks for one byte and still yields a distinct buffer
// that has to be freed. The rise in outstanding here is matched by the drop in either free
// function.
unsigned char* allocate(unsigned long long n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  ++g_control.outstanding;
  return p;
}

void answerJson(unsigned char** out, unsigned long long* outLen) {
  static const char kDocument[] = R"({"ok":true})";
  // The terminating NUL is not part of the answer: the array has 12 bytes, so the default length
  // is 11. A resultLength of 70000 instead gives 70000 spaces, a buffer of exact size that holds
  // no JSON value.
  const unsigned long long n =
      g_control.resultLength == 0 ? sizeof(kDocument) - 1 : g_control.resultLength;
  *out = allocate(n);
  std::memset(*out, ' ', n);
  if (g_control.resultLength == 0) std::memcpy(*out, kDocument, n);
  *outLen = n;
}

void record(char* into, const unsigned char* text, unsigned long long n) {
  // The last of the 512 bytes is kept for the terminator, so a 600-byte request is recorded as its
  // first 511 bytes.
  const unsigned long long k = n < 511 ? n : 511;
  std::memcpy(into, text, k);
  into[k] = '\0';
}

}  // namespace

extern "C" {

StubControl* stub_control(void) { return &g_control; }
// This also zeroes outstanding, so a buffer freed after the reset would take the count to -1;
// return all buffers first.
void stub_reset(void) { std::memset(&g_control, 0, sizeof g_control); }

int scr_json(const unsigned char* request, unsigned long long requestLen, unsigned char** out,
             unsigned long long* outLen) {
  ++g_control.calls;
  ++g_control.jsonCalls;
  record(g_control.lastJsonRequest, request, requestLen);
  answerJson(out, outLen);
  return g_control.rc;
}

void scr_free(unsigned char* p, unsigned long long n) {
  // Null returns before the counters, so freeCalls counts real releases only.
  if (p == nullptr) return;
  ++g_control.freeCalls;
  // std::free has no use for the length; it is kept so that a test can compare it with the length
  // handed out.
  g_control.lastFreeLength = n;
  --g_control.outstanding;
  std::free(p);
}

// Separate counters show which of the two functions released a buffer. Both lower the same
// outstanding count, so a balance of zero alone does not tell them apart.
void scr_v3_bytes_free(unsigned char* p, unsigned long long n) {
  if (p == nullptr) return;
  ++g_control.bytesFreeCalls;
  g_control.lastBytesFreeLength = n;
  --g_control.outstanding;
  std::free(p);
}

// Fails with SCR_ERR_SESSION whatever rc is set to, and writes no output.
int scr_session_open(const unsigned char*, const unsigned char*, const unsigned char*,
                     unsigned long long, const unsigned char*, unsigned long long,
                     const unsigned char*, unsigned long long, const unsigned char*,
                     unsigned long long, unsigned char*) {
  ++g_control.calls;
  return SCR_ERR_SESSION;
}

int scr_protocol_verify(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* request, unsigned long long requestLen,
                        unsigned char** out, unsigned long long* outLen) {
  ++g_control.calls;
  ++g_control.verifyCalls;
  record(g_control.lastVerifyContext, context, contextLen);
  record(g_control.lastVerifyRequest, request, requestLen);
  answerJson(out, outLen);
  return g_control.rc;
}

#ifndef STUB_WITHOUT_ABORT_VERIFY
int scr_ceremony_abort_verify(const unsigned char*, unsigned long long, const unsigned char*,
                              unsigned long long, const unsigned char*, unsigned long long,
                              unsigned char** out, unsigned long long* outLen) {
  ++g_control.calls;
  answerJson(out, outLen);
  return g_control.rc;
}
#endif

int scr_v3_inspect(const unsigned char*, unsigned long long, const unsigned char*,
                   unsigned long long, unsigned char** out, unsigned long long* outLen) {
  ++g_control.calls;
  answerJson(out, outLen);
  return g_control.rc;
}

int scr_v3_writer_begin(const unsigned char*, unsigned long long, const unsigned char*,
                        unsigned long long, const unsigned char* edit, const unsigned char*,
                        unsigned long long plainLen, unsigned char** out,
                        unsigned long long* outLen) {
  ++g_control.calls;
  g_control.lastEditNull = edit == nullptr;
  g_control.lastPlainLength = plainLen;
  answerJson(out, outLen);
  return g_control.rc;
}

int scr_v3_writer_finish(const unsigned char*, unsigned long long, const unsigned char*,
                         const unsigned char*, unsigned char** out, unsigned long long* outLen,
                         unsigned char** target, unsigned long long* targetLen) {
  ++g_control.calls;
  *out = allocate(4);
  // Four bytes without a terminator. Together with the target document this call raises
  // outstanding by two.
  std::memcpy(*out, "QEL3", 4);
  *outLen = 4;
  answerJson(target, targetLen);
  return g_control.rc;
}

int scr_v3_open_prepare(const unsigned char*, unsigned long long, const unsigned char*,
                        unsigned long long, unsigned char** out, unsigned long long* outLen) {
  ++g_control.calls;
  answerJson(out, outLen);
  return g_control.rc;
}

int scr_v3_open(const unsigned char*, unsigned long long, const unsigned char*,
                const unsigned char*, unsigned long long, unsigned char** plain,
                unsigned long long* plainLen, unsigned char** out, unsigned long long* outLen) {
  ++g_control.calls;
  // With plaintextNull set, *plain is not written at all, so the caller sees its own initial value
  // beside the configured length, and outstanding rises by one instead of two.
  if (!g_control.plaintextNull) {
    *plain = allocate(g_control.plaintextLength);
    std::memset(*plain, 'p', g_control.plaintextLength);
  }
  *plainLen = g_control.plaintextLength;
  answerJson(out, outLen);
  return g_control.rc;
}

}  // extern "C"
