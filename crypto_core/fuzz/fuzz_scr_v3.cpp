// Fuzzes the version-3 container reading: the layout (v3Inspect), the library's copy of a
// container (v3BeginCopy, v3CopyContainer), the signed manifest, the inspection answer and the
// checks an opening makes before any key is released (verifyV3Layout, verifyV3File).
// The input is u32 big-endian n, n bytes of pairing context, the container.
//
// What must hold: the copy accepts exactly what the layout accepts and finds the same layout;
// an accepted header is its own canonical text and the parts re-frame to the input; an
// inspection answer is canonical and agrees with the opening's checks, whose two halves agree
// with the whole; a target that differs in any hash is refused by both. The custom mutator
// changes one part at a time and re-frames the rest, so most inputs get past the framing.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canonical.h"
#include "crypto.h"
#include "protocol_action.h"
#include "protocol_types.h"
#include "v3.h"

namespace scr = qela::scr;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void appendU32(Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

struct Input {
  std::span<const std::uint8_t> context;
  std::span<const std::uint8_t> container;
};

Input split(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return {{}, data};
  const std::size_t n = readU32(data.data());
  if (n > data.size() - 4) return {{}, data.subspan(4)};
  return {data.subspan(4, n), data.subspan(4 + n)};
}

// A container cut into the parts the mutator changes one at a time.
struct Parts {
  Bytes context;
  Bytes header;
  Bytes nonce;
  Bytes text;
  Bytes tag;
  Bytes manifest;
};

std::optional<Parts> cut(std::span<const std::uint8_t> data) {
  const Input in = split(data);
  const auto c = in.container;
  if (c.size() < scr::kV3FrameLen || std::memcmp(c.data(), "QEL3", 4) != 0) return std::nullopt;
  const std::size_t h = readU32(c.data() + 4);
  if (h > c.size() - scr::kV3FrameLen) return std::nullopt;
  const std::size_t bodyAt = 8 + h;
  // The manifest length sits before the manifest; find it by trying the lengths that fit.
  for (std::size_t m = 1; m <= c.size() - scr::kV3FrameLen - h && m <= scr::kV3ManifestMax; ++m) {
    const std::size_t mAt = c.size() - m - 4;
    if (readU32(c.data() + mAt) != m) continue;
    const std::size_t textLen = mAt - bodyAt - scr::kV3NonceLen - scr::kV3TagLen;
    if (mAt < bodyAt + scr::kV3NonceLen + scr::kV3TagLen) break;
    Parts p;
    p.context.assign(in.context.begin(), in.context.end());
    p.header.assign(c.begin() + 8, c.begin() + static_cast<std::ptrdiff_t>(bodyAt));
    const auto nonceAt = c.begin() + static_cast<std::ptrdiff_t>(bodyAt);
    p.nonce.assign(nonceAt, nonceAt + scr::kV3NonceLen);
    p.text.assign(nonceAt + scr::kV3NonceLen,
                  nonceAt + static_cast<std::ptrdiff_t>(scr::kV3NonceLen + textLen));
    p.tag.assign(nonceAt + static_cast<std::ptrdiff_t>(scr::kV3NonceLen + textLen),
                 c.begin() + static_cast<std::ptrdiff_t>(mAt));
    p.manifest.assign(c.begin() + static_cast<std::ptrdiff_t>(mAt + 4), c.end());
    return p;
  }
  return std::nullopt;
}

Bytes frame(const Parts& p) {
  Bytes out;
  appendU32(out, p.context.size());
  out.insert(out.end(), p.context.begin(), p.context.end());
  out.insert(out.end(), {'Q', 'E', 'L', '3'});
  appendU32(out, p.header.size());
  out.insert(out.end(), p.header.begin(), p.header.end());
  out.insert(out.end(), p.nonce.begin(), p.nonce.end());
  out.insert(out.end(), p.text.begin(), p.text.end());
  out.insert(out.end(), p.tag.begin(), p.tag.end());
  appendU32(out, p.manifest.size());
  out.insert(out.end(), p.manifest.begin(), p.manifest.end());
  return out;
}

void mutateBytes(Bytes& b, std::size_t maxSize) {
  const std::size_t size = b.size();
  b.resize(std::max<std::size_t>(maxSize, 1));
  b.resize(LLVMFuzzerMutate(b.data(), size, b.size()));
}

// Canonical text of `b` when it reads as strict JSON, so that a mutation of a value is not
// refused for its spelling alone.
void canonicalise(Bytes& b) {
  if (auto again = scr::canonical(b)) b = std::move(again).value();
}

// The body is as long as the header's plain_size says, so a mutated size keeps the framing.
void fitText(Parts& p) {
  const auto header = scr::decodeJSON(p.header);
  if (!header) return;
  const scr::JsonValue* size = header->member("plain_size");
  if (size == nullptr || !size->isNumber() || size->asUnsigned() > 4096) return;
  p.text.resize(size->asUnsigned());
}

// Mutates the payload inside the signed manifest receipt: the structure checks before the
// signature then see a manifest that still decodes.
bool mutatePayload(Parts& p, unsigned seed) {
  auto receipt = scr::decodeDTO<scr::Receipt>(p.manifest);
  if (!receipt) return false;
  auto payload = scr::decode64(receipt->payloadBytes, scr::kJsonMax);
  if (!payload) return false;
  Bytes bytes = std::move(payload).value();
  mutateBytes(bytes, bytes.size() + 64);
  if (seed % 2 == 0) canonicalise(bytes);
  receipt->payloadBytes = scr::encode64(bytes);
  auto again = scr::dtoBytes(*receipt);
  if (!again) return false;
  p.manifest = std::move(again).value();
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  auto parts = cut({data, size});
  if (!parts || seed % 16 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  switch ((seed >> 4) % 6) {
    case 0:
      mutateBytes(parts->header, parts->header.size() + 64);
      if ((seed >> 8) % 4 != 0) canonicalise(parts->header);
      fitText(*parts);
      break;
    case 1:
      mutateBytes(parts->manifest, parts->manifest.size() + 64);
      if ((seed >> 8) % 4 != 0) canonicalise(parts->manifest);
      break;
    case 2:
      if (!mutatePayload(*parts, seed >> 8)) mutateBytes(parts->manifest, parts->manifest.size());
      break;
    case 3:
      mutateBytes(parts->text, parts->text.size() + 16);
      break;
    case 4:
      mutateBytes(parts->tag, parts->tag.size());
      break;
    default:
      mutateBytes(parts->context, parts->context.size() + 64);
      if ((seed >> 8) % 4 != 0) canonicalise(parts->context);
      break;
  }
  const Bytes out = frame(*parts);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = split({data, size});
  const auto container = in.container;

  auto seen = scr::v3Inspect(container);
  auto begun = scr::v3BeginCopy(container);
  auto copy = scr::v3CopyContainer(container);
  if (seen.ok() != begun.ok() || seen.ok() != copy.ok()) std::abort();
  if (!seen) return 0;

  const scr::V3Layout& layout = *seen;
  if (copy->layout.bodyEnd != layout.bodyEnd ||
      copy->layout.manifestStart != layout.manifestStart ||
      begun->textLength != layout.header.plainSize ||
      begun->textAt + begun->textLength + scr::kV3TagLen != layout.bodyEnd ||
      !std::equal(copy->bytes.span().begin(), copy->bytes.span().end(), container.begin(),
                  container.end())) {
    std::abort();
  }
  // The header is canonical, so the record read from it writes the same bytes.
  const std::size_t h = readU32(container.data() + 4);
  const auto headerBytes = container.subspan(8, h);
  const auto rewritten = scr::dtoBytes(layout.header);
  if (!rewritten ||
      !std::equal(rewritten->begin(), rewritten->end(), headerBytes.begin(), headerBytes.end())) {
    std::abort();
  }

  const auto inspection = scr::v3InspectJSON(in.context, *copy);
  if (inspection) {
    const auto again = scr::canonical(*inspection);
    if (!again || *again != *inspection) std::abort();
  }

  // The opening's checks against the target the inspection reports, on the same pin.
  const auto context = scr::decodeDTO<scr::NativeProtocolContext>(in.context);
  const auto signedManifest = scr::v3SignedManifest(layout.manifest);
  if (!context || !scr::v3WriterContext(*context) || !signedManifest) {
    if (inspection) std::abort();
    return 0;
  }
  const auto signing = scr::v3ManifestSigningBytes(signedManifest->payload);
  if (!signing) std::abort();
  const scr::FileTarget target{layout.header.fileID, layout.header.revision, copy->bodyHash,
                               scr::hash(*signing), copy->fileHash};
  const auto whole = scr::verifyV3File(*context->pin, *copy, target, "request", 42);
  const auto half = scr::verifyV3Layout(*context->pin, copy->layout, target, "request", 42);
  if (whole.ok() != half.ok() || whole.ok() != inspection.ok()) {
    std::abort();
  }
  if (whole && (whole->info != half->info || whole->aad != half->aad ||
                whole->recipients != half->recipients || whole->target.fileID != target.fileID)) {
    std::abort();
  }
  if (whole) {
    // One changed hash in the target, and the whole check refuses.
    scr::FileTarget other = target;
    other.fileSha256.back() = other.fileSha256.back() == '0' ? '1' : '0';
    if (scr::verifyV3File(*context->pin, *copy, other, "request", 42)) std::abort();
    other = target;
    other.accessManifestHash.back() = other.accessManifestHash.back() == '0' ? '1' : '0';
    if (scr::verifyV3File(*context->pin, *copy, other, "request", 42) ||
        scr::verifyV3Layout(*context->pin, copy->layout, other, "request", 42)) {
      std::abort();
    }
  }
  return 0;
}
