#pragma once
// Control block of the stub crypto-core libraries: the test sets how the exports answer and
// reads back what they were called with and what was handed back to the free functions.

#ifdef __cplusplus
extern "C" {
#endif

struct StubControl {
  /* behaviour */
  int rc;                          /* result code of every export */
  unsigned long long resultLength; /* 0: a small JSON document; else this many bytes */
  int plaintextNull;               /* scr_v3_open: no plaintext buffer */
  unsigned long long plaintextLength;
  /* records */
  int calls; /* calls of any export */
  int jsonCalls;
  int verifyCalls;
  int freeCalls;
  int bytesFreeCalls;
  unsigned long long lastFreeLength;
  unsigned long long lastBytesFreeLength;
  long long outstanding; /* buffers handed out and not yet freed */
  unsigned long long lastPlainLength;
  int lastEditNull;
  char lastJsonRequest[512];
  char lastVerifyContext[512];
  char lastVerifyRequest[512];
};

struct StubControl* stub_control(void);
void stub_reset(void);

#ifdef __cplusplus
}
#endif
