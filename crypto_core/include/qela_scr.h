/*
 * qela_scr.h - C interface of the QELA crypto core (libqela_scr.so).
 *
 * Rules shared by every export:
 * - Result codes: SCR_OK (0) success; SCR_ERR_INPUT (1) a null pointer, a length out of range,
 *   malformed JSON or a malformed value; SCR_ERR_CRYPTO (2) a cryptographic or evidence failure,
 *   or a failed allocation; SCR_ERR_SESSION (3) a session or handle that is absent, expired, used,
 *   cancelled or refused by the registry limits; SCR_ERR_UNSUPPORTED (4) a key or encapsulation of
 *   another suite. No export reports more detail than its code.
 * - No text is zero-terminated: every buffer is a pointer and an explicit length. Handles cross as
 *   exactly 32 bytes (lower-case hex), request hashes as exactly 64 bytes (lower-case hex).
 * - Variable-length results are allocated by the library with malloc (at least one byte; an empty
 *   result is a one-byte allocation reported with length 0). The caller returns JSON results with
 *   scr_free and container or plaintext bytes with scr_v3_bytes_free, passing the length it got.
 *   Both overwrite the bytes before freeing.
 * - On every failure all result pointers are NULL and all lengths 0; nothing is left to free.
 *   Caller-supplied output buffers are zeroed before anything is written into them.
 * - Every input is copied before use; no pointer into a caller's buffer is kept after return.
 * - Every export may be called from any thread, also from several at once. The library starts
 *   threads of its own, none at load: one that expires handles and sessions, and, with the first
 *   container of 4 MiB or more sealed or opened, up to three (never more than the CPUs the
 *   process may use, less one) that run the passes over its body beside the calling thread,
 *   which still returns only when the call is done.
 */
#ifndef QELA_SCR_H
#define QELA_SCR_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QELA_SCR_BUILDING)
#define SCR_API __attribute__((visibility("default")))
#else
#define SCR_API
#endif

enum {
  SCR_OK = 0,
  SCR_ERR_INPUT = 1,
  SCR_ERR_CRYPTO = 2,
  SCR_ERR_SESSION = 3,
  SCR_ERR_UNSUPPORTED = 4
};

#define SCR_JSON_MAX 65536ULL             /* JSON inputs: 1..SCR_JSON_MAX bytes */
#define SCR_PLAINTEXT_MAX 536870912ULL    /* plaintext of a container */
#define SCR_CONTAINER_MAX 537002024ULL    /* container bytes accepted by the library */
#define SCR_HANDLE_LEN 32ULL              /* handle: 32 lower-case hex characters */
#define SCR_REQUEST_HASH_LEN 64ULL        /* request hash: 64 lower-case hex characters */
#define SCR_HYBRID_PUBLIC_LEN 1251ULL     /* hybrid ML-KEM-768 + P-256 public key */
#define SCR_ENCAPSULATION_LEN 1153ULL     /* hybrid encapsulation */
#define SCR_P256_POINT_LEN 65ULL          /* uncompressed P-256 point */
#define SCR_KEM_SEED_LEN 64ULL            /* ML-KEM-768 seed d||z */
#define SCR_DEK_LEN 32ULL                 /* file key */
#define SCR_SIGNATURE_LEN 64ULL           /* ECDSA P-256 r||s */
#define SCR_ENCRYPT_PLAIN_MAX 65536ULL    /* scr_encrypt plaintext */
#define SCR_ENCRYPT_CT_MAX 65552ULL       /* scr_encrypt ciphertext capacity */
#define SCR_SESSION_CT_MAX 48ULL          /* scr_session_open ciphertext */
#define SCR_FREE_WIPE_MAX 131072ULL       /* scr_free overwrites results up to this length */

/* Computes the P-256 Diffie-Hellman secret of the callee's private key with `peer` (65-byte
 * uncompressed point) and writes its 32-byte x-coordinate into `secretOut`. Returns 0 on success,
 * anything else on failure. `context` is the value given to scr_v3_release. A secret of 32 zero
 * bytes is refused by the library. */
typedef int (*scr_ecdh_callback)(unsigned long long context, const unsigned char* peer,
                                 unsigned char* secretOut);

/* scr_json: one JSON-in, JSON-out operation ("canonical", "domain", "hash", "spki", "verify",
 * "der_to_p1363", "session_new", "session_bind", "session_clear", "session_cancel"). Refuses with
 * 1 when out or outLen is null, before writing either. The result is released with scr_free. */
SCR_API int scr_json(const unsigned char* request, unsigned long long requestLen,
                     unsigned char** out, unsigned long long* outLen);

/* scr_free: overwrites the first n bytes (when 1 <= n <= SCR_FREE_WIPE_MAX) and frees p.
 * Does nothing for a null p. */
SCR_API void scr_free(unsigned char* p, unsigned long long n);

/* scr_encrypt: seals `plain` to the hybrid public key `recipient` with `info` and `aad`. Writes
 * the encapsulation (1153 bytes) into enc (encCap must be 1153) and the ciphertext (plainLen + 16)
 * into ct (ctCap from plainLen + 16 to 65552). */
SCR_API int scr_encrypt(const unsigned char* recipient, unsigned long long recipientLen,
                        const unsigned char* info, unsigned long long infoLen,
                        const unsigned char* aad, unsigned long long aadLen,
                        const unsigned char* plain, unsigned long long plainLen,
                        unsigned char* enc, unsigned long long encCap, unsigned long long* encLen,
                        unsigned char* ct, unsigned long long ctCap, unsigned long long* ctLen);

/* scr_kem_keygen: makes a hybrid key from a fresh ML-KEM-768 seed and the given P-256 point.
 * Writes the 64-byte seed into seedOut and the 1251-byte public key into publicKey (publicCap
 * must be 1251). The caller keeps the seed secret. */
SCR_API int scr_kem_keygen(const unsigned char* point, unsigned char* seedOut,
                           unsigned char* publicKey, unsigned long long publicCap,
                           unsigned long long* publicLen);

/* scr_session_open: opens the file key sealed to a bound requester session. The session is used
 * up whatever the outcome. Writes the 32-byte key into outDEK. */
SCR_API int scr_session_open(const unsigned char* handle, const unsigned char* requestHash,
                             const unsigned char* enc, unsigned long long encLen,
                             const unsigned char* ct, unsigned long long ctLen,
                             const unsigned char* info, unsigned long long infoLen,
                             const unsigned char* aad, unsigned long long aadLen,
                             unsigned char* outDEK);

/* scr_ceremony_abort_verify: checks a witness abort receipt of a pairing ceremony against the
 * expected abort. The result is JSON, released with scr_free. */
SCR_API int scr_ceremony_abort_verify(const unsigned char* context, unsigned long long contextLen,
                                      const unsigned char* expected,
                                      unsigned long long expectedLen,
                                      const unsigned char* receipt, unsigned long long receiptLen,
                                      unsigned char** out, unsigned long long* outLen);

/* scr_protocol_verify: runs one protocol operation of the request under the context. The result
 * is JSON, released with scr_free. */
SCR_API int scr_protocol_verify(const unsigned char* context, unsigned long long contextLen,
                                const unsigned char* request, unsigned long long requestLen,
                                unsigned char** out, unsigned long long* outLen);

/* scr_v3_inspect: parses a version-3 container and checks it against the pinned pairing of the
 * context; the result (header, target, manifest) is JSON, released with scr_free. */
SCR_API int scr_v3_inspect(const unsigned char* context, unsigned long long contextLen,
                           const unsigned char* file, unsigned long long fileLen,
                           unsigned char** out, unsigned long long* outLen);

/* scr_v3_verify: the approving side's check of a container against an expected target. The
 * result is JSON, released with scr_free. */
SCR_API int scr_v3_verify(const unsigned char* context, unsigned long long contextLen,
                          const unsigned char* file, unsigned long long fileLen,
                          const unsigned char* target, unsigned long long targetLen,
                          unsigned char** out, unsigned long long* outLen);

/* scr_v3_release: releases a verified container's file key to a requester's session. Either a
 * callback does the P-256 exchange (callback non-null; nativeCtx is passed to it) or no
 * exchange is available; kemSeed is 64 bytes or null. Both handles are used up. The result is
 * JSON, released with scr_free. */
SCR_API int scr_v3_release(const unsigned char* context, unsigned long long contextLen,
                           const unsigned char* plan, const unsigned char* recipient,
                           scr_ecdh_callback callback, unsigned long long nativeCtx,
                           const unsigned char* kemSeed, unsigned char** out,
                           unsigned long long* outLen);

/* scr_v3_writer_begin: seals a plaintext (0..SCR_PLAINTEXT_MAX bytes; null allowed when plainLen
 * is 0) and returns the write plan whose manifest the PC signs. edit is a 32-byte edit handle or
 * null; it is cancelled on any failure. The result is JSON, released with scr_free. */
SCR_API int scr_v3_writer_begin(const unsigned char* context, unsigned long long contextLen,
                                const unsigned char* metadata, unsigned long long metadataLen,
                                const unsigned char* edit, const unsigned char* plaintext,
                                unsigned long long plainLen, unsigned char** out,
                                unsigned long long* outLen);

/* scr_v3_writer_finish: completes a candidate with the PC's 64-byte manifest signature. The
 * container goes into out (scr_v3_bytes_free), its file target JSON into target (scr_free). The
 * candidate handle is used up. */
SCR_API int scr_v3_writer_finish(const unsigned char* context, unsigned long long contextLen,
                                 const unsigned char* candidate, const unsigned char* signature,
                                 unsigned char** out, unsigned long long* outLen,
                                 unsigned char** target, unsigned long long* targetLen);

/* scr_v3_open_prepare: checks an approved opening request and returns the open plan JSON
 * (scr_free). On failure the request handle and session named in the request are cancelled. */
SCR_API int scr_v3_open_prepare(const unsigned char* context, unsigned long long contextLen,
                                const unsigned char* request, unsigned long long requestLen,
                                unsigned char** out, unsigned long long* outLen);

/* scr_v3_open: opens a container with a 32-byte open ticket (used up whatever the outcome). The
 * plaintext goes into plain (scr_v3_bytes_free), the opened-file JSON into out (scr_free). */
SCR_API int scr_v3_open(const unsigned char* context, unsigned long long contextLen,
                        const unsigned char* ticket, const unsigned char* file,
                        unsigned long long fileLen, unsigned char** plain,
                        unsigned long long* plainLen, unsigned char** out,
                        unsigned long long* outLen);

/* scr_v3_bytes_free: overwrites the first n bytes (when n <= SCR_CONTAINER_MAX) and frees p.
 * Does nothing for a null p. */
SCR_API void scr_v3_bytes_free(unsigned char* p, unsigned long long n);

#ifdef __cplusplus
}
#endif

#endif /* QELA_SCR_H */
