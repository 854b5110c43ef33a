/*
 * Parses V3 containers, copies them out of caller memory and verifies their signed access manifest
 * against a local pairing pin and a file target. v3Inspect() finds the layout, v3BeginCopy()
 * copies everything but the ciphertext, and readBody() completes the copy and yields the hashes.
 * verifyManifest() then checks the signature, selects the phone's own recipient entry and prepares
 * the inputs for opening it. verifyV3File() covers header, hashes and manifest together, while
 * verifyV3Layout() leaves the hashes to v3HashesMatch(). Defects are reported as errEvidence;
 * another manifest version or suite gives errUnsupported.
 */
#include "v3.h"

#include <qela/byte_reader.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

#include "protocol_handles.h"

namespace qela::scr {

// Finishes the attempt on every way out of the owning scope, early returns and exceptions
// included. The attempt and the handles must outlive this object.
V3AttemptScope::~V3AttemptScope() { m_handles.v3Finish(*m_attempt); }

namespace {

// Both ends belong to the range, so a single character has first equal to last.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// General category Cf (Unicode 14.0), generated once from Python's unicodedata.
constexpr std::array<CodeRange, 21> kFormatChars = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// The White_Space property (PropList.txt), which has not changed since Unicode 6.3.
constexpr std::array<CodeRange, 10> kWhiteSpace = {{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

// For example, U+2005 is found through the entry 0x2000 to 0x200A.
template <std::size_t N>
bool inTable(const std::array<CodeRange, N>& table, char32_t c) noexcept {
  return std::any_of(table.begin(), table.end(),
                     [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

// Covers the C0 controls, DEL and the C1 controls.
bool isControl(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Strict UTF-8 (RFC 3629): no overlong form, no surrogate, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view s) {
  // Empty input gives an empty vector, not nullopt, so v3SafeName() refuses an empty name before
  // it reads the first character.
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      n = 1;
      c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      c = b0 & 0x1F;
      // min is the smallest value that needs this many bytes. The pair C0 AF decodes to 0x2F,
      // below 0x80, and is refused as an overlong slash.
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      c = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      c = b0 & 0x07;
      min = 0x10000;
    } else {
      // A continuation byte in lead position, 0x80 to 0xBF, or a byte from 0xF8 up ends here.
      return std::nullopt;
    }
    // i is below the size here, so the subtraction cannot wrap, and the loop below stays within
    // the text.
    if (s.size() - i < n) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    // Two cases pass the length rules but fail here: ED A0 80 gives the surrogate 0xD800, and F4
    // 90 80 80 gives 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
char upperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices, not files, whatever follows the dot.
bool reservedDeviceName(std::string_view name) {
  // Without a dot, find() returns npos and the minimum takes the whole name. "con .txt" gives "con
  // ", loses the space and is compared as "CON"; "aux.tar.gz" is cut at the first dot.
  std::string stem(name.substr(0, std::min(name.find('.'), name.size())));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), upperAscii);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // COM1 is refused, while COM0 and COM10 pass.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The bytes already are their own canonical text.
bool isCanonical(std::span<const std::uint8_t> bytes) {
  // Bytes that canonical() cannot process count as not canonical. The comparison includes the
  // lengths, so a mere prefix does not pass.
  const auto again = canonical(bytes);
  return again && std::equal(again->begin(), again->end(), bytes.begin(), bytes.end());
}

ScrResult<std::string> signerHashOf(std::string_view spki) {
  auto signer = publicSigner(spki);
  if (!signer) return Err{errEvidence};
  return std::move(signer->hash);
}

ScrResult<std::string> agreeHashOf(std::string_view blob) {
  auto agree = publicAgree(blob);
  if (!agree) return Err{errEvidence};
  return std::move(agree->hash);
}

}  // namespace

// The limit counts UTF-8 bytes, not characters: an accented letter of two bytes uses two.
bool v3SafeName(std::string_view name) {
  if (name.empty() || name.size() > kV3NameMax) return false;
  const auto chars = decodeUtf8(name);
  if (!chars) return false;
  // This also refuses "." and "..", which name directories.
  if (name.front() == '.' || name.back() == '.') return false;
  if (inTable(kWhiteSpace, chars->front()) || inTable(kWhiteSpace, chars->back())) return false;
  static constexpr std::string_view kRefused = "<>:\"/\\|?*";
  for (const char32_t c : *chars) {
    // Format characters are invisible or reorder text; U+202E, for one, can make a name display
    // with a different ending from its real one.
    if (isControl(c) || inTable(kFormatChars, c)) return false;
    // The ASCII test must come before the cast. Without it U+012F would be cut to 0x2F and refused
    // as a slash.
    if (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !reservedDeviceName(name);
}

// The bound on plainSize matters beyond the header itself: v3Inspect() adds this number to other
// lengths to skip the body.
bool validV3Header(const V3Header& h) {
  return h.version == kV3HeaderVersion && isIdentifier(h.fileID) && h.revision >= 1 &&
         h.revision <= kRevisionMax && isHashText(h.ownerAccountRef) && v3SafeName(h.name) &&
         isHashText(h.plainSha256) && h.plainSize <= kV3PlainMax && h.algorithm == kV3Algorithm;
}

ScrResult<V3Layout> v3Inspect(std::span<const std::uint8_t> data) {
  if (data.size() > kV3ContainerMax) return Err{errEvidence};
  // magic ‖ H ‖ header ‖ nonce ‖ ciphertext ‖ tag ‖ M ‖ manifest, every length read checked.
  ByteReader reader(data);
  const auto magic = reader.bytes(kV3Magic.size());
  const std::size_t h = reader.u32be();
  // The reader's state is tested first, so the magic is not compared when the input was too short
  // to supply it.
  if (!reader.ok() || !std::equal(magic.begin(), magic.end(), kV3Magic.begin()) || h < 1 ||
      h > kV3HeaderMax) {
    return Err{errEvidence};
  }
  const auto headerBytes = reader.bytes(h);
  // Only the canonical form is accepted, so one header value cannot appear as several byte
  // strings.
  if (!reader.ok() || !isCanonical(headerBytes)) return Err{errEvidence};
  auto header = decodeDTO<V3Header>(headerBytes);
  if (!header || !validV3Header(*header)) return Err{errEvidence};

  (void)reader.bytes(kV3NonceLen + header->plainSize + kV3TagLen);
  // This is the offset just past the tag. It means something only if the skip succeeded, which the
  // ok() test after the next read establishes.
  const std::size_t bodyEnd = reader.position();
  const std::size_t m = reader.u32be();
  if (!reader.ok() || m < 1 || m > kV3ManifestMax) return Err{errEvidence};
  const std::size_t manifestStart = reader.position();
  const auto manifest = reader.bytes(m);
  if (!reader.finish() || !isCanonical(manifest)) return Err{errEvidence};
  return V3Layout{std::move(header).value(), bodyEnd, manifestStart, manifest};
}

// Decodes the manifest but verifies no signature; verifyManifest() does that over the returned
// payload, and callers must not rely on the contents before.
ScrResult<V3SignedManifest> v3SignedManifest(std::span<const std::uint8_t> manifest) {
  auto receipt = decodeDTO<Receipt>(manifest);
  if (!receipt) return Err{errEvidence};
  const auto payload = decode64(receipt->payloadBytes, kJsonMax);
  if (!payload) return Err{errEvidence};
  const auto value = decodeJSON(*payload);
  if (!value || !value->isObject()) return Err{errEvidence};
  // The version is read from the plain JSON before the typed decoding, so a manifest of another
  // version, whose fields may differ, is reported as unsupported and not as malformed.
  const JsonValue* version = value->member("version");
  if (version == nullptr || !version->isNumber()) return Err{errEvidence};
  // The strict reader admits no leading zero, sign or fraction, so the number 4 is the text "4".
  if (version->asUnsigned() != kV3ManifestVersion) return Err{errUnsupported};
  auto signedManifest = signedDTO<V3Manifest>(receipt->payloadBytes);
  if (!signedManifest) return Err{errEvidence};
  // The receipt's texts are moved out last, because signedDTO() above still reads payloadBytes.
  return V3SignedManifest{std::move(receipt->payloadBytes), std::move(receipt->signature),
                          std::move(signedManifest->payload), std::move(signedManifest->record)};
}

// The label keeps bytes framed for the body apart from those framed for a signature or an
// envelope, even where the content is equal.
ScrResult<std::vector<std::uint8_t>> v3BodyAad(std::span<const std::uint8_t> headerBytes) {
  auto framed = domain("file-body", headerBytes);
  if (!framed) return Err{errEvidence};
  return std::move(framed).value();
}

// Both the owner's signature and the target's accessManifestHash cover these framed bytes, not the
// bare payload.
ScrResult<std::vector<std::uint8_t>> v3ManifestSigningBytes(std::span<const std::uint8_t> payload) {
  auto framed = domain("access-manifest", payload);
  if (!framed) return Err{errEvidence};
  return std::move(framed).value();
}

// Uses the same context as v3EnvelopeAad() under another label, so the two values differ for one
// envelope.
ScrResult<std::vector<std::uint8_t>> v3EnvelopeInfo(const V3EnvelopeContext& context) {
  auto framed = dtoDomain("file-envelope-info", context);
  if (!framed) return Err{errEvidence};
  return std::move(framed).value();
}

ScrResult<std::vector<std::uint8_t>> v3EnvelopeAad(const V3EnvelopeContext& context) {
  auto framed = dtoDomain("file-envelope-aad", context);
  if (!framed) return Err{errEvidence};
  return std::move(framed).value();
}

// The caller may change its memory at any time, so the layout seen there serves only to place the
// copy; the layout returned comes from the copied bytes. The result still refers to the caller's
// data, which must stay valid until the ciphertext has been read.
ScrResult<V3Copying> v3BeginCopy(std::span<const std::uint8_t> data) {
  QELA_TRY_ASSIGN(seen, v3Inspect(data));
  const std::size_t textLength = seen.header.plainSize;
  // With a body end of 1000, a tag of 16 bytes and a text of 600, the ciphertext starts at 384 and
  // the tag at 984.
  const std::size_t textAt = seen.bodyEnd - kV3TagLen - textLength;
  V3Buffer bytes(data.size());
  bytes.resize(data.size());
  // The two copies leave a gap from textAt to tagAt, which readBody() fills later.
  std::memcpy(bytes.data(), data.data(), textAt);
  const std::size_t tagAt = textAt + textLength;
  std::memcpy(bytes.data() + tagAt, data.data() + tagAt, data.size() - tagAt);
  // Bytes the caller changed while they were copied give another layout than the one seen. The
  // ciphertext, not copied yet, is not read here; it must lie exactly where it was seen, so
  // that every byte of the copy is one copied from the caller.
  QELA_TRY_ASSIGN(layout, v3Inspect(bytes.span()));
  // An equal body end and an equal text length together give the same textAt, so the gap in the
  // copy is where the layout says the ciphertext is.
  if (layout.bodyEnd != seen.bodyEnd || layout.header.plainSize != textLength) {
    return Err{errEvidence};
  }
  return V3Copying{std::move(bytes), std::move(layout), textAt, textLength, data};
}

// The hashes returned describe what was read and are compared with nothing here; verifyV3File()
// does that.
ScrResult<V3Container> v3CopyContainer(std::span<const std::uint8_t> data) {
  QELA_TRY_ASSIGN(copying, v3BeginCopy(data));
  V3BodyReading read = readBody(nullptr, copying.source, copying.bytes.span(), copying.textAt,
                                copying.textLength, copying.layout.bodyEnd, nullptr);
  return V3Container{std::move(copying.bytes), std::move(copying.layout), std::move(read.bodyHash),
                     std::move(read.fileHash)};
}

namespace {

// The pin supplies the owner: a file of another account fails even if its id and revision are the
// requested ones.
bool headerMatches(const LocalPairPin& pin, const V3Header& header, const FileTarget& target) {
  return header.fileID == target.fileID && header.revision == target.revision &&
         header.ownerAccountRef == pin.accountRef;
}

// Everything of verifyV3File after the header and the hashes.
ScrResult<VerifiedV3Recipient> verifyManifest(const LocalPairPin& pin, const V3Layout& layout,
                                              const FileTarget& target,
                                              std::string_view requestHash,
                                              std::uint64_t requestDeadline) {
  // Callers have already matched this header to the target, so comparing the manifest with the
  // header below also ties it to the requested file and revision.
  const V3Header& header = layout.header;
  QELA_TRY_ASSIGN(signedManifest, v3SignedManifest(layout.manifest));
  const V3Manifest& manifest = signedManifest.manifest;
  QELA_TRY_ASSIGN(signerHash, signerHashOf(pin.pcSignSPKI));
  // Certificate hash, epoch and signer key must all be those of the current pin, so a manifest
  // made under another pairing is refused even if it names the same file.
  if (manifest.version != kV3ManifestVersion || manifest.fileID != header.fileID ||
      manifest.revision != header.revision || manifest.ownerAccountRef != header.ownerAccountRef ||
      manifest.bodyHash != target.bodyHash || manifest.pairCertHash != pin.certHash ||
      manifest.bindingEpoch != pin.epoch || manifest.signerKeyHash != signerHash) {
    return Err{errEvidence};
  }
  if (manifest.recipients.empty() || manifest.recipients.size() > kV3RecipientsMax) {
    return Err{errEvidence};
  }
  QELA_TRY_ASSIGN(signing, v3ManifestSigningBytes(signedManifest.payload));
  const auto signature = decode64(signedManifest.signatureText, kSignatureLen);
  const auto spki = decode64(pin.pcSignSPKI, kSpkiMax);
  // The key comes from the pin, never from the container, so a file cannot bring its own signer.
  if (!signature || !spki || !verify(*spki, signing, *signature)) return Err{errEvidence};
  // A valid signature alone is not enough: the owner may have signed several manifests for this
  // file, and the target names one of them.
  if (hash(signing) != target.accessManifestHash) return Err{errEvidence};

  QELA_TRY_ASSIGN(ownKeyHash, agreeHashOf(pin.phoneAgreeSPKI));
  // Points into the recipient list owned by signedManifest, which must therefore stay unmoved
  // until the envelope is built.
  const V3Recipient* own = nullptr;
  SealedBox ownBox;
  // The loop goes on after the phone's entry is found, so a defect in a later entry still refuses
  // the whole container.
  for (std::size_t i = 0; i < manifest.recipients.size(); ++i) {
    const V3Recipient& r = manifest.recipients[i];
    if (!isHashText(r.recipientAccountRef) || !isHashText(r.recipientKeyHash)) {
      return Err{errEvidence};
    }
    if (i > 0) {
      // Strictly ascending order by account, then key hash, also rules out duplicates: (A,1),
      // (A,2), (B,1) passes, while (A,2), (A,1) or (A,1) twice fails. At most one entry can
      // therefore be the phone's own.
      const V3Recipient& prev = manifest.recipients[i - 1];
      // std::string compares as unsigned bytes.
      if (!(std::tie(prev.recipientAccountRef, prev.recipientKeyHash) <
            std::tie(r.recipientAccountRef, r.recipientKeyHash))) {
        return Err{errEvidence};
      }
    }
    if (r.suite != kV3Suite) return Err{errUnsupported};
    // Only the suite name reports another suite; an entry of this suite whose encapsulation
    // is malformed (a classic one included) is a defect of this container.
    auto enc = decode64(r.enc, kEncapsulationLen);
    if (!enc || !validKEMEnc(*enc)) return Err{errEvidence};
    auto ct = decode64(r.ct, kSealedKeyLen);
    if (!ct || ct->size() != kSealedKeyLen) return Err{errEvidence};
    // Both parts must match, since one account may be listed with several keys.
    if (r.recipientAccountRef == pin.accountRef && r.recipientKeyHash == ownKeyHash) {
      own = &r;
      ownBox = SealedBox{std::move(enc).value(), std::move(ct).value()};
    }
  }
  if (own == nullptr) return Err{errEvidence};

  // The values come from the verified manifest and the selected entry. The sealing side must have
  // used the same ones, or the box will not open.
  const V3EnvelopeContext envelope{
      manifest.fileID,          manifest.revision,     manifest.bodyHash, manifest.ownerAccountRef,
      own->recipientAccountRef, own->recipientKeyHash, own->suite,        manifest.pairCertHash,
      manifest.bindingEpoch};
  QELA_TRY_ASSIGN(info, v3EnvelopeInfo(envelope));
  QELA_TRY_ASSIGN(aad, v3EnvelopeAad(envelope));
  auto phonePublic = decode64(pin.phoneAgreeSPKI, kHybridPublicLen);
  if (!phonePublic) return Err{errEvidence};
  // The request hash and deadline are passed on as given; nothing here checks them against a
  // request or a clock.
  return VerifiedV3Recipient{target,
                             pin.accountRef,
                             std::string(requestHash),
                             manifest.pairCertHash,
                             requestDeadline,
                             std::move(phonePublic).value(),
                             std::move(info),
                             std::move(aad),
                             std::move(ownBox),
                             manifest.recipients.size()};
}

ScrResult<VerifiedV3Recipient> verifyReading(const LocalPairPin& pin, const V3Container& reading,
                                             const FileTarget& target, std::string_view requestHash,
                                             std::uint64_t requestDeadline) {
  // These plain comparisons come first, so a wrong file is refused before any signature work.
  if (!headerMatches(pin, reading.layout.header, target) ||
      !v3HashesMatch(target, reading.bodyHash, reading.fileHash)) {
    return Err{errEvidence};
  }
  return verifyManifest(pin, reading.layout, target, requestHash, requestDeadline);
}

}  // namespace

bool v3HashesMatch(const FileTarget& target, std::string_view bodyHash, std::string_view fileHash) {
  return bodyHash == target.bodyHash && fileHash == target.fileSha256;
}

ScrResult<VerifiedV3Recipient> verifyV3File(const LocalPairPin& pin, const V3Container& data,
                                            const FileTarget& target, std::string_view requestHash,
                                            std::uint64_t requestDeadline) {
  if (pin.locked || !validateFileTarget(target)) return Err{errEvidence};
  return verifyReading(pin, data, target, requestHash, requestDeadline);
}

// For use before the body hashes are known. Success says nothing about the body as read;
// v3HashesMatch() has to pass as well before it counts as the target's.
ScrResult<VerifiedV3Recipient> verifyV3Layout(const LocalPairPin& pin, const V3Layout& layout,
                                              const FileTarget& target,
                                              std::string_view requestHash,
                                              std::uint64_t requestDeadline) {
  if (pin.locked || !validateFileTarget(target) || !headerMatches(pin, layout.header, target)) {
    return Err{errEvidence};
  }
  return verifyManifest(pin, layout, target, requestHash, requestDeadline);
}

// Accepts a context with trust and an unlocked pin, and refuses one that carries an expected pair,
// an expected action or a nonce. Both optionals are tested before they are dereferenced.
bool v3WriterContext(const NativeProtocolContext& c) {
  return c.version == 1 && c.nowMs != 0 && c.trust && validate(*c.trust) && c.pin &&
         validatePin(*c.pin) && !c.pin->locked && !c.pairExpected && !c.actionExpected &&
         !c.approvalNonce && !c.confirmationNonce;
}

ScrResult<std::vector<std::uint8_t>> v3InspectJSON(std::span<const std::uint8_t> context,
                                                   const V3Container& reading) {
  auto ctx = decodeDTO<NativeProtocolContext>(context);
  if (!ctx || !v3WriterContext(*ctx)) return Err{errEvidence};
  QELA_TRY_ASSIGN(signedManifest, v3SignedManifest(reading.layout.manifest));
  QELA_TRY_ASSIGN(signing, v3ManifestSigningBytes(signedManifest.payload));
  const V3Header& header = reading.layout.header;
  // The target is made from the reading itself, so the header and file hash comparisons hold
  // trivially. The real checks are the owner, the signature, the pin's values and the manifest's
  // bodyHash against the body as read.
  const FileTarget target{header.fileID, header.revision, reading.bodyHash, hash(signing),
                          reading.fileHash};
  // The pin was validated with the writer context; the target is well formed by construction.
  QELA_TRY(verifyReading(*ctx->pin, reading, target, "", 0));
  // The receipt texts are moved out only now, after verification; the payload used for the signing
  // bytes is a separate member.
  const V3Inspection inspection{
      header, target,
      Receipt{std::move(signedManifest.payloadText), std::move(signedManifest.signatureText)}};
  auto bytes = dtoBytes(inspection);
  if (!bytes) return Err{errEvidence};
  return std::move(bytes).value();
}

}  // namespace qela::scr
