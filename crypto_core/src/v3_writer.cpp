#include "v3_writer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qela/ossl.h>
#include <qela/secret_bytes.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "canonical.h"
#include "crypto.h"
#include "hybrid.h"
#include "protocol_types.h"

namespace qela::scr {

namespace {

constexpr std::size_t kFileKeyLen = 32;

void appendBE32(std::vector<std::uint8_t>& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
  }
}

// Encrypts `plaintext` straight into the tail of `body`, which already holds magic, H, header
// and nonce, then appends the tag: the body is allocated once.
ScrStatus encryptInto(std::vector<std::uint8_t>& body, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return Err{errCrypto};
  }
  const std::size_t start = body.size();
  body.resize(start + plaintext.size() + kV3TagLen);
  const ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  const bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      (plaintext.empty() || EVP_EncryptUpdate(c.get(), body.data() + start, &n, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(c.get(), body.data() + start + plaintext.size(), &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kV3TagLen),
                          body.data() + start + plaintext.size()) == 1;
  if (!ok) return Err{errCrypto};
  return {};
}

bool sameTargetFile(const V3WriteMetadata& metadata, const V3Header& opened) {
  return metadata.fileID == opened.fileID && metadata.name == opened.name;
}

}  // namespace

ScrResult<V3WritePlan> v3WriteBeginSerial(ProtocolHandles& handles,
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
    if (!sameTargetFile(*meta, opened.header) || opened.header.revision >= kV3RevisionMax) {
      return Err{errEvidence};
    }
    revision = opened.header.revision + 1;
    source = opened.target;
    deadline = std::min(deadline, edit->handle.expires);
  }

  const V3Header header{
      kV3HeaderVersion, meta->fileID,    revision,         pin.accountRef,
      meta->name,       hash(plaintext), plaintext.size(), std::string(kV3Algorithm)};
  auto headerBytes = dtoBytes(header);
  if (!headerBytes || headerBytes->size() > kV3HeaderMax) return Err{errEvidence};
  QELA_TRY_ASSIGN(bodyAad, v3BodyAad(*headerBytes));

  SecretBytes fileKey(kFileKeyLen);
  std::array<std::uint8_t, kV3NonceLen> nonce{};
  if (RAND_bytes(fileKey.data(), static_cast<int>(fileKey.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Err{errCrypto};
  }

  std::vector<std::uint8_t> body;
  body.reserve(kV3FrameLen - 4 + headerBytes->size() + plaintext.size());
  body.insert(body.end(), kV3Magic.begin(), kV3Magic.end());
  appendBE32(body, headerBytes->size());
  body.insert(body.end(), headerBytes->begin(), headerBytes->end());
  body.insert(body.end(), nonce.begin(), nonce.end());
  QELA_TRY(encryptInto(body, fileKey.span(), nonce, bodyAad, plaintext));

  auto signer = publicSigner(pin.pcSignSPKI);
  if (!signer) return Err{errEvidence};
  QELA_TRY_ASSIGN(agree, publicAgree(pin.phoneAgreeSPKI));

  const std::string bodyHash = hash(body);
  const V3EnvelopeContext envelope{meta->fileID,          revision,       bodyHash,
                                   pin.accountRef,        pin.accountRef, agree.hash,
                                   std::string(kV3Suite), pin.certHash,   pin.epoch};
  QELA_TRY_ASSIGN(info, v3EnvelopeInfo(envelope));
  QELA_TRY_ASSIGN(aad, v3EnvelopeAad(envelope));
  auto phonePublic = decode64(pin.phoneAgreeSPKI, kHybridPublicLen);
  if (!phonePublic) return Err{errEvidence};
  QELA_TRY_ASSIGN(sealed, seal(*phonePublic, info, aad, fileKey.span()));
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

  if (edit && !handles.v3AttemptValid(scope->attempt(), edit->handle, edit->handle)) {
    return Err{errSession};
  }

  V3WritePlan plan{"", encode64(signing), encode64(*payload), header, source};
  auto candidate = std::make_shared<V3Candidate>(V3Candidate{
      std::move(body), std::move(payload).value(), std::move(signing), header, std::move(source)});
  ProtocolHandle stored;
  stored.candidate = std::move(candidate);
  QELA_TRY_ASSIGN(id, handles.v3StoreHandleSerial(context, std::move(stored), deadline, serial));
  if (edit && !handles.v3AttemptValid(scope->attempt(), edit->handle, edit->handle)) {
    handles.protocolCancel(id);
    return Err{errSession};
  }
  plan.candidateHandle = std::move(id);
  return plan;
}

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
  if (!manifestBytes || manifestBytes->size() > kV3ManifestMax) return Err{errEvidence};

  std::vector<std::uint8_t> container;
  container.reserve(candidate.body.size() + 4 + manifestBytes->size());
  container.insert(container.end(), candidate.body.begin(), candidate.body.end());
  appendBE32(container, manifestBytes->size());
  container.insert(container.end(), manifestBytes->begin(), manifestBytes->end());
  QELA_TRY(v3Inspect(container));

  if (!handles.v3AttemptValid(scope.attempt(), taken.handle, taken.handle)) {
    return Err{errSession};
  }
  FileTarget target{candidate.header.fileID, candidate.header.revision, hash(candidate.body),
                    hash(candidate.signing), hash(container)};
  return V3Written{std::move(container), std::move(target)};
}

}  // namespace qela::scr
