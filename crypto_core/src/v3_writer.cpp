/*
 * Builds a container in two steps, because the signature over its manifest is made outside this
 * code. The begin step encrypts the plaintext under a fresh file key, seals that key to the paired
 * phone's agreement key and stores body, manifest and signing bytes as a candidate. The finish
 * step takes the candidate, verifies the signature with the pinned PC key and appends the signed
 * manifest. The running body hash travels with the candidate, so the finish need not read the body
 * again. An edit handle, if given, makes the result the next revision of an opened file.
 */
#include "v3_writer.h"

#include <openssl/rand.h>
#include <qela/byte_writer.h>
#include <qela/secret_bytes.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "canonical.h"
#include "crypto.h"
#include "fault_point.h"
#include "hybrid.h"
#include "protocol_types.h"

namespace qela::scr {

namespace {

// The take removed the candidate from the registry, so the finish normally holds its only
// reference and the container grows from the candidate's own body instead of a second copy of
// up to 512 MiB.
V3Buffer containerBuffer(const std::shared_ptr<const V3Candidate>& candidate, std::size_t room) {
  // Moving the body out empties it for every holder of the candidate, hence the test for a single
  // reference. The spare capacity must cover the whole tail, or the append would have to
  // reallocate a large buffer.
  if (candidate.use_count() == 1 && candidate->body.capacity() - candidate->body.size() >= room) {
    // Stored as a mutable object (make_shared), so handing its body on is well defined.
    return std::move(std::const_pointer_cast<V3Candidate>(candidate)->body);
  }
  V3Buffer copy(candidate->body.size() + room);
  copy.append(candidate->body.span());
  return copy;
}

// An edit keeps both file ID and name, so a new name is refused rather than stored as a rename.
bool sameTargetFile(const V3WriteMetadata& metadata, const V3Header& opened) {
  return metadata.fileID == opened.fileID && metadata.name == opened.name;
}

}  // namespace

// The edit handle is taken before anything else is checked, so a bad context, oversized plaintext
// or bad metadata uses it up as well. The attempt then stays open until the function returns.
ScrResult<V3WritePlan> v3WriteBeginSerial(ProtocolHandles& handles, PassPool& passes,
                                          const NativeProtocolContext& context,
                                          std::uint64_t serial,
                                          std::span<const std::uint8_t> metadata,
                                          std::span<const std::uint8_t> plaintext,
                                          std::string_view editHandle, Ticks started) {
  std::optional<TakenHandle> edit;
  std::optional<V3AttemptScope> scope;
  if (!editHandle.empty()) {
    QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, editHandle, HandleKind::file));
    edit.emplace(std::move(taken));
    scope.emplace(handles, edit->attempt);
  }

  if (!v3WriterContext(context) || plaintext.size() > kV3PlainMax) return Err{errEvidence};
  auto meta = decodeDTO<V3WriteMetadata>(metadata);
  if (!meta || !isIdentifier(meta->fileID) || !v3SafeName(meta->name)) return Err{errEvidence};
  const LocalPairPin& pin = *context.pin;

  Ticks deadline = started + kCandidateLifetime;
  std::uint64_t revision = 1;
  std::optional<FileTarget> source;
  if (edit) {
    const V3FileSession& opened = *edit->handle.fileSession;
    // An opened revision 4 yields revision 5, with the opened target kept as its source. At
    // kV3RevisionMax the edit is refused, since adding one would pass the limit.
    if (!sameTargetFile(*meta, opened.header) || opened.header.revision >= kV3RevisionMax) {
      return Err{errEvidence};
    }
    revision = opened.header.revision + 1;
    source = opened.target;
    // A candidate made from an edit may not outlive the edit handle: with 20 seconds left on the
    // handle and a longer candidate lifetime, the candidate gets 20 seconds.
    deadline = std::min(deadline, edit->handle.expires);
  }

  // The header's length does not depend on the digest it carries (64 hex characters), so the
  // body is sized before the plaintext is hashed: the library's copy of the plaintext lies where
  // its ciphertext will be, is hashed as it is copied and encrypted in place.
  V3Header header{
      kV3HeaderVersion, meta->fileID,         revision,         pin.accountRef,
      meta->name,       std::string(64, '0'), plaintext.size(), std::string(kV3Algorithm)};
  const auto sized = dtoBytes(header);
  if (!sized || sized->size() > kV3HeaderMax) return Err{errEvidence};
  // The 8 bytes are the magic and the 32-bit header length. With a 300-byte header the nonce
  // starts at offset 308 and the text at 308 + kV3NonceLen.
  const std::size_t textAt = 8 + sized->size() + kV3NonceLen;
  const std::size_t bodyLen = textAt + plaintext.size() + kV3TagLen;
  // Reserves room for the manifest's 4-byte length and its largest size, which lets the finish
  // append the tail without copying the body.
  V3Buffer body(bodyLen + 4 + kV3ManifestMax);
  body.resize(textAt + plaintext.size());
  // The header needs the plaintext's hash, so the cipher waits for the whole first pass; the
  // hash follows the copy in the first pass and the cipher in the second, a chunk behind.
  PassPool* const pool = passPoolFor(passes, plaintext.size());
  Sha256Stream plainDigest;
  copyHashed(pool, body.span().subspan(textAt), plaintext, plainDigest);
  header.plainSha256 = plainDigest.finalHex();
  auto headerBytes = dtoBytes(header);
  // A header of another length would no longer fit the gap left before the text, which is already
  // in place at textAt.
  if (!headerBytes || headerBytes->size() != sized->size()) return Err{errEvidence};
  QELA_TRY_ASSIGN(bodyAad, v3BodyAad(*headerBytes));

  SecretBytes fileKey(SCR_DEK_LEN);
  std::array<std::uint8_t, kV3NonceLen> nonce{};
  if (RAND_bytes(fileKey.data(), static_cast<int>(fileKey.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Err{errCrypto};
  }

  std::vector<std::uint8_t> front;
  front.reserve(textAt);
  ByteWriter frame(front);
  frame.text(kV3Magic);
  frame.u32be(static_cast<std::uint32_t>(headerBytes->size()));
  frame.bytes(*headerBytes);
  frame.bytes(nonce);
  std::copy(front.begin(), front.end(), body.data());
  body.resize(bodyLen);
  // The digest must see the bytes in file order: the front first, then the ciphertext as
  // sealInPlace produces it, and the tag last, because it exists only once the cipher has
  // finished.
  Sha256Stream bodyDigest;
  bodyDigest.update(body.span().first(textAt));
  const auto tag = body.span().last<kV3TagLen>();
  QELA_TRY(sealInPlace(pool, fileKey.span(), nonce, bodyAad,
                       body.span().subspan(textAt, plaintext.size()), tag, bodyDigest));
  bodyDigest.update(tag);

  auto signer = publicSigner(pin.pcSignSPKI);
  if (!signer) return Err{errEvidence};
  QELA_TRY_ASSIGN(agree, publicAgree(pin.phoneAgreeSPKI));

  const std::string bodyHash = bodyDigest.finalHex();
  // Binds the sealed key to this file, revision, body hash and pairing. Info and associated data
  // both derive from it, so an envelope moved to another container does not open.
  const V3EnvelopeContext envelope{meta->fileID,          revision,       bodyHash,
                                   pin.accountRef,        pin.accountRef, agree.hash,
                                   std::string(kV3Suite), pin.certHash,   pin.epoch};
  QELA_TRY_ASSIGN(info, v3EnvelopeInfo(envelope));
  QELA_TRY_ASSIGN(aad, v3EnvelopeAad(envelope));
  auto phonePublic = decode64(pin.phoneAgreeSPKI, kHybridPublicLen);
  if (!phonePublic) return Err{errEvidence};
  QELA_TRY_ASSIGN(sealed, seal(*phonePublic, info, aad, fileKey.span()));
  // From here on the key exists only inside the sealed envelope, so the PC cannot decrypt what it
  // has just written.
  fileKey.wipe();

  const V3Manifest manifest{kV3ManifestVersion,
                            meta->fileID,
                            revision,
                            pin.accountRef,
                            bodyHash,
                            pin.certHash,
                            pin.epoch,
                            signer->hash,
                            {V3Recipient{pin.accountRef, agree.hash, std::string(kV3Suite),
                                         encode64(sealed.enc), encode64(sealed.ct)}}};
  auto payload = dtoBytes(manifest);
  if (!payload) return Err{errEvidence};
  QELA_TRY_ASSIGN(signing, v3ManifestSigningBytes(*payload));

  QELA_SCR_FAULT_POINT(fault::Point::writerSealed, editHandle);
  // The check takes a pair of handles; with a single one, the same handle fills both places.
  if (edit && !handles.v3AttemptValid(scope->attempt(), edit->handle, edit->handle)) {
    return Err{errSession};
  }

  // The plan copies signing bytes, payload and source before the candidate takes them by move, so
  // these two statements cannot be swapped.
  V3WritePlan plan{"", encode64(signing), encode64(*payload), header, source};
  auto candidate = std::make_shared<V3Candidate>(
      V3Candidate{std::move(body), std::move(bodyDigest), std::move(payload).value(),
                  std::move(signing), header, std::move(source)});
  ProtocolHandle stored;
  // Moved rather than copied, so no second reference stays here and the finish can find itself the
  // sole owner.
  stored.candidate = std::move(candidate);
  QELA_TRY_ASSIGN(id, handles.v3StoreHandleSerial(context, std::move(stored), deadline, serial,
                                                  edit ? &edit->handle : nullptr));
  QELA_SCR_FAULT_POINT(fault::Point::candidateStored, id);
  // The edit may be cancelled while the candidate is being stored. The second check catches this
  // and withdraws the new candidate, whose handle the caller has not yet seen.
  if (edit && !handles.v3AttemptValid(scope->attempt(), edit->handle, edit->handle)) {
    handles.protocolCancel(id);
    return Err{errSession};
  }
  plan.candidateHandle = std::move(id);
  return plan;
}

// Taking the candidate comes first, so a wrong signature uses it up and the write has to begin
// again.
ScrResult<V3Written> v3WriteFinish(ProtocolHandles& handles, const NativeProtocolContext& context,
                                   std::string_view candidateHandle,
                                   std::span<const std::uint8_t> signature) {
  QELA_TRY_ASSIGN(taken, handles.v3TakeSingle(context, candidateHandle, HandleKind::candidate));
  const V3AttemptScope scope(handles, taken.attempt);
  if (!v3WriterContext(context)) return Err{errEvidence};
  const V3Candidate& candidate = *taken.handle.candidate;

  const auto spki = decode64(context.pin->pcSignSPKI, kSpkiMax);
  if (!spki || !verify(*spki, candidate.signing, signature)) return Err{errEvidence};

  const Receipt receipt{encode64(candidate.payload), encode64(signature)};
  auto manifestBytes = dtoBytes(receipt);
  // The same limit sized the spare room in the begin step, so a manifest that passes here also
  // fits there.
  if (!manifestBytes || manifestBytes->size() > kV3ManifestMax) return Err{errEvidence};

  // Read before containerBuffer may move the body away, after which the candidate's own size is no
  // longer usable.
  const std::size_t bodyLen = candidate.body.size();
  std::vector<std::uint8_t> tail;
  tail.reserve(4 + manifestBytes->size());
  ByteWriter manifestField(tail);
  manifestField.u32be(static_cast<std::uint32_t>(manifestBytes->size()));
  manifestField.bytes(*manifestBytes);
  V3Buffer container = containerBuffer(taken.handle.candidate, tail.size());
  container.append(tail);
  // Runs the assembled container through the inspection before it is handed out, so a layout the
  // inspection rejects is not returned.
  QELA_TRY(v3Inspect(container.span()));

  if (!handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle)) {
    return Err{errSession};
  }
  // Continues a copy of the body hash over the tail alone: for a 1000-byte body and a 300-byte
  // tail only 300 more bytes are hashed. The original stream stays at the body's end and still
  // gives the body hash for the target.
  Sha256Stream fileDigest = candidate.bodyDigest.copy();
  fileDigest.update(container.span().subspan(bodyLen));
  FileTarget target{candidate.header.fileID, candidate.header.revision,
                    candidate.bodyDigest.finalHex(), hash(candidate.signing),
                    fileDigest.finalHex()};
  return V3Written{std::move(container), std::move(target)};
}

}  // namespace qela::scr
