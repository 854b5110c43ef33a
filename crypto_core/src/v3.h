#pragma once
// The version-3 container "QEL3": magic, a canonical JSON header, the AES-256-GCM body and a
// manifest signed by the PC that seals the file key to each recipient. This module reads the
// layout, checks a container against a FileTarget and the pinned pairing, and answers the
// inspection export. Nothing is decrypted here; every refusal is errEvidence, a manifest of
// another version or a recipient of another suite errUnsupported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "hybrid.h"
#include "protocol_action.h"
#include "protocol_pair.h"
#include "protocol_types.h"
#include "qela_scr.h"
#include "v3_body.h"

namespace qela::scr {

inline constexpr std::string_view kV3Magic = "QEL3";
inline constexpr std::size_t kV3HeaderMax = 65536;
inline constexpr std::size_t kV3ManifestMax = 65536;
inline constexpr std::size_t kV3PlainMax = 536870912;
inline constexpr std::size_t kV3NonceLen = 12;
// magic, H, nonce, tag, M: the bytes of a container besides header, body and manifest.
inline constexpr std::size_t kV3FrameLen = 4 + 4 + kV3NonceLen + kV3TagLen + 4;
inline constexpr std::size_t kV3ContainerMax = kV3PlainMax + kV3HeaderMax + kV3ManifestMax + 40;
inline constexpr std::size_t kV3RecipientsMax = 100;
inline constexpr std::size_t kV3NameMax = 200;
inline constexpr std::uint64_t kV3HeaderVersion = 3;
inline constexpr std::uint64_t kV3ManifestVersion = 4;
inline constexpr std::string_view kV3Algorithm = "AES-256-GCM";
inline constexpr std::string_view kV3Suite = "HPKE-MLKEM768P256-HKDFSHA256-AES256GCM";
static_assert(kV3FrameLen == 40);
static_assert(kV3ContainerMax == SCR_CONTAINER_MAX && kV3PlainMax == SCR_PLAINTEXT_MAX);

struct V3Header {
  std::uint64_t version = 0;
  std::string fileID;
  std::uint64_t revision = 0;
  std::string ownerAccountRef;
  std::string name;
  std::string plainSha256;
  std::uint64_t plainSize = 0;
  std::string algorithm;
};

struct V3Recipient {
  std::string recipientAccountRef;
  std::string recipientKeyHash;
  std::string suite;
  std::string enc;
  std::string ct;
};

struct V3Manifest {
  std::uint64_t version = 0;
  std::string fileID;
  std::uint64_t revision = 0;
  std::string ownerAccountRef;
  std::string bodyHash;
  std::string pairCertHash;
  std::uint64_t bindingEpoch = 0;
  std::string signerKeyHash;
  std::vector<V3Recipient> recipients;
};

// The record whose framed forms bind one recipient's sealed file key to its container.
struct V3EnvelopeContext {
  std::string fileID;
  std::uint64_t revision = 0;
  std::string bodyHash;
  std::string ownerAccountRef;
  std::string recipientAccountRef;
  std::string recipientKeyHash;
  std::string suite;
  std::string pairCertHash;
  std::uint64_t bindingEpoch = 0;
};

// The answer of scr_v3_inspect.
struct V3Inspection {
  V3Header header;
  FileTarget target;
  Receipt manifest;
};

template <>
struct RecordFields<V3Header> {
  static constexpr auto fields = std::tuple{field("version", &V3Header::version),
                                            field("file_id", &V3Header::fileID),
                                            field("revision", &V3Header::revision),
                                            field("owner_account_ref", &V3Header::ownerAccountRef),
                                            field("name", &V3Header::name),
                                            field("plain_sha256", &V3Header::plainSha256),
                                            field("plain_size", &V3Header::plainSize),
                                            field("algorithm", &V3Header::algorithm)};
};
template <>
struct RecordFields<V3Recipient> {
  static constexpr auto fields =
      std::tuple{field("recipient_account_ref", &V3Recipient::recipientAccountRef),
                 field("recipient_key_hash", &V3Recipient::recipientKeyHash),
                 field("suite", &V3Recipient::suite), field("enc", &V3Recipient::enc),
                 field("ct", &V3Recipient::ct)};
};
template <>
struct RecordFields<V3Manifest> {
  static constexpr auto fields =
      std::tuple{field("version", &V3Manifest::version),
                 field("file_id", &V3Manifest::fileID),
                 field("revision", &V3Manifest::revision),
                 field("owner_account_ref", &V3Manifest::ownerAccountRef),
                 field("body_hash", &V3Manifest::bodyHash),
                 field("pair_cert_hash", &V3Manifest::pairCertHash),
                 field("binding_epoch", &V3Manifest::bindingEpoch),
                 field("signer_key_hash", &V3Manifest::signerKeyHash),
                 field("recipients", &V3Manifest::recipients)};
};
template <>
struct RecordFields<V3EnvelopeContext> {
  static constexpr auto fields =
      std::tuple{field("file_id", &V3EnvelopeContext::fileID),
                 field("revision", &V3EnvelopeContext::revision),
                 field("body_hash", &V3EnvelopeContext::bodyHash),
                 field("owner_account_ref", &V3EnvelopeContext::ownerAccountRef),
                 field("recipient_account_ref", &V3EnvelopeContext::recipientAccountRef),
                 field("recipient_key_hash", &V3EnvelopeContext::recipientKeyHash),
                 field("suite", &V3EnvelopeContext::suite),
                 field("pair_cert_hash", &V3EnvelopeContext::pairCertHash),
                 field("binding_epoch", &V3EnvelopeContext::bindingEpoch)};
};
template <>
struct RecordFields<V3Inspection> {
  static constexpr auto fields =
      std::tuple{field("header", &V3Inspection::header), field("target", &V3Inspection::target),
                 field("manifest", &V3Inspection::manifest)};
};

// Where the parts of a structurally sound container lie. `manifest` views the container.
struct V3Layout {
  V3Header header;
  std::size_t bodyEnd = 0;        // offset of the M field: magic through tag end here
  std::size_t manifestStart = 0;  // bodyEnd + 4
  std::span<const std::uint8_t> manifest;
};

// A container copied into library memory and read once: its layout (viewing `bytes`) and its
// body and file hashes, which share one SHA-256 pass over the copy.
struct V3Container {
  V3Buffer bytes;
  V3Layout layout;
  std::string bodyHash;
  std::string fileHash;
};

struct V3SignedManifest {
  std::string payloadText;
  std::string signatureText;
  std::vector<std::uint8_t> payload;  // the canonical bytes that were signed
  V3Manifest manifest;
};

// A container checked against a target and the pin, with what the pin's own recipient entry
// needs to open or release the file key.
struct VerifiedV3Recipient {
  FileTarget target;
  std::string account;
  std::string requestHash;
  std::string pairHash;
  std::uint64_t requestExpires = 0;  // Unix ms
  std::vector<std::uint8_t> phonePublic;
  std::vector<std::uint8_t> info;
  std::vector<std::uint8_t> aad;
  SealedBox envelope;
  std::size_t recipients = 0;  // entries of the signed manifest
};

// Ends the attempt a take of the handle registry registered, on every way out of the operation
// that took the handle. The registry's types are only named here: protocol_handles.h includes
// this header.
class ProtocolHandles;
struct V3Attempt;

class V3AttemptScope {
 public:
  V3AttemptScope(ProtocolHandles& handles, std::shared_ptr<V3Attempt> attempt) noexcept
      : m_handles(handles), m_attempt(std::move(attempt)) {}
  ~V3AttemptScope();
  V3AttemptScope(const V3AttemptScope&) = delete;
  V3AttemptScope& operator=(const V3AttemptScope&) = delete;
  const V3Attempt& attempt() const noexcept { return *m_attempt; }

 private:
  ProtocolHandles& m_handles;
  std::shared_ptr<V3Attempt> m_attempt;
};

// A file name every platform can create and show as it stands: 1 to 200 bytes of UTF-8, no
// dot at either end, no white space at either end, no control or format character, none of
// < > : " / \ | ? *, and no reserved device name before the first dot.
bool v3SafeName(std::string_view name);

// Every rule of the header table (version, identifiers, revision, hashes, size, algorithm,
// name).
bool validV3Header(const V3Header& header);

ScrResult<V3Layout> v3Inspect(std::span<const std::uint8_t> data);
ScrResult<V3SignedManifest> v3SignedManifest(std::span<const std::uint8_t> manifest);

// The library's copy of a caller's container, begun: every byte but the ciphertext is copied,
// the structure checked on the caller's bytes first, so a malformed container costs no copy,
// and again on the copy, which is what every later check reads. The ciphertext, `textLength`
// bytes at `textAt`, follows with `readBody` (v3_body.h), from `source`. errEvidence.
struct V3Copying {
  V3Buffer bytes;
  V3Layout layout;
  std::size_t textAt = 0;
  std::size_t textLength = 0;
  std::span<const std::uint8_t> source;
};
ScrResult<V3Copying> v3BeginCopy(std::span<const std::uint8_t> data);

// The whole copy with its body and file hashes, for a reading that decrypts nothing.
ScrResult<V3Container> v3CopyContainer(std::span<const std::uint8_t> data);

// The derived values that tie a container together.
ScrResult<std::vector<std::uint8_t>> v3BodyAad(std::span<const std::uint8_t> headerBytes);
ScrResult<std::vector<std::uint8_t>> v3ManifestSigningBytes(std::span<const std::uint8_t> payload);
ScrResult<std::vector<std::uint8_t>> v3EnvelopeInfo(const V3EnvelopeContext& context);
ScrResult<std::vector<std::uint8_t>> v3EnvelopeAad(const V3EnvelopeContext& context);

// Everything a reading of `data` must agree with before its key is released or its body is
// decrypted. The caller must have validated `pin` (validatePin, which protocolActionContext and
// protocolApprovalContext include) before it calls: the pin's form, keys and hashes are not
// checked again here, so a file reading costs no second validation. Only a locked pin is
// refused here.
ScrResult<VerifiedV3Recipient> verifyV3File(const LocalPairPin& pin, const V3Container& data,
                                            const FileTarget& target, std::string_view requestHash,
                                            std::uint64_t requestDeadline);

// verifyV3File in two halves, for an opening that hashes the container while it decrypts it:
// every check but the two hashes, then the hashes. Where the first half fails and the hashes
// differ from the target as well, the failure to report is the hashes' errEvidence, which
// verifyV3File finds first.
ScrResult<VerifiedV3Recipient> verifyV3Layout(const LocalPairPin& pin, const V3Layout& layout,
                                              const FileTarget& target,
                                              std::string_view requestHash,
                                              std::uint64_t requestDeadline);
bool v3HashesMatch(const FileTarget& target, std::string_view bodyHash, std::string_view fileHash);

// Version 1, a clock, valid trust, a valid pin that is not locked, and nothing expected.
bool v3WriterContext(const NativeProtocolContext& context);

// The canonical inspection JSON {header, target, manifest} of a container written for the
// context's pin in its present state.
ScrResult<std::vector<std::uint8_t>> v3InspectJSON(std::span<const std::uint8_t> context,
                                                   const V3Container& data);

}  // namespace qela::scr
