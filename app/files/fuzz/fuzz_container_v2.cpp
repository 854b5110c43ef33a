// Fuzzes the version-2 container's header readers and its opening under the golden data key
// (testing/golden/container_v2: the bytes 0 to 31). What must hold: the three readers agree
// (what the strict one accepts the framing and the version check accept as the same header),
// they fail with the user's errors only; a header accepted strictly yields a next revision
// whose own container reads back strictly with a revision one higher; an opened body matches
// its header's digest. The custom mutator changes the header text or the body and frames the
// container again, and now and then seals the body afresh for the changed header, so that
// openings succeed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qela/app/crypto/standalone_errors.h"
#include "qela/app/files/container_v2.h"

namespace app = qela::app;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 of the bytes 0 to 31, the key of the golden containers.
constexpr std::string_view kDataKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::size_t kHeaderAt = 8;

Bytes frame(std::span<const std::uint8_t> header, std::span<const std::uint8_t> rest) {
  Bytes out = {'Q', 'E', 'L', 'A'};
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(header.size() >> shift));
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::optional<app::ContainerHeader> strictly(std::span<const std::uint8_t> bytes) {
  try {
    return app::validateHeaderV2(bytes);
  } catch (const app::FormatError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  if (size < app::kContainerFixedBytes || std::memcmp(data, "QELA", 4) != 0 || seed % 8 == 0) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  const std::size_t length = app::containerHeaderLength({data, size});
  if (length > size - app::kContainerFixedBytes) return LLVMFuzzerMutate(data, size, maxSize);
  Bytes header(data + kHeaderAt, data + kHeaderAt + length);
  Bytes rest(data + kHeaderAt + length, data + size);
  Bytes out;
  if ((seed >> 3) % 3 == 2) {
    // A fresh body for the header as it reads, its digest set to the new plaintext's.
    auto json = app::ContainerHeader::parse(header, nullptr, false);
    Bytes plain(rest.begin() + 28, rest.end());
    const std::size_t plainSize = plain.size();
    plain.resize(plainSize + 64);
    plain.resize(LLVMFuzzerMutate(plain.data(), plainSize, plain.size()));
    if (!json.is_object()) return LLVMFuzzerMutate(data, size, maxSize);
    json["sha256"] = app::sha256Hex(plain);
    try {
      out = app::encryptContainerV2(plain, json, kDataKey);
    } catch (const app::FormatError&) {
      return LLVMFuzzerMutate(data, size, maxSize);
    }
  } else if ((seed >> 3) % 3 == 1) {
    header.resize(length + 64);
    header.resize(LLVMFuzzerMutate(header.data(), length, header.size()));
    out = frame(header, rest);
  } else {
    const std::size_t restSize = rest.size();
    rest.resize(restSize + 64);
    rest.resize(std::max<std::size_t>(LLVMFuzzerMutate(rest.data(), restSize, rest.size()), 28));
    out = frame(header, rest);
  }
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<app::ContainerHeader> framed;
  std::optional<app::ContainerHeader> checked;
  try {
    framed = app::parseContainerHeader(bytes);
  } catch (const app::FormatError&) {
  }
  try {
    checked = app::checkContainerVersion(bytes);
  } catch (const app::FormatError&) {
  }
  const auto strict = strictly(bytes);
  if ((checked && !framed) || (strict && (!framed || !checked))) std::abort();
  if (strict && (*strict != *framed || *strict != *checked)) std::abort();
  if (!strict) return 0;

  // The next revision of an accepted header is itself accepted, one revision on.
  std::optional<app::ContainerHeader> next;
  try {
    next = app::nextContainerHeader(*strict, std::string(64, 'a'), 7,
                                    std::chrono::system_clock::time_point{});
  } catch (const app::FormatError&) {
  }
  if (next) {
    const std::string text = app::canonicalJsonBytes(*next);
    const Bytes container =
        frame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, Bytes(28, 0));
    const auto reread = strictly(container);
    if (!reread || app::headerRevision(*reread) != app::headerRevision(*strict) + 1) {
      std::abort();
    }
  }

  try {
    const qela::SecretBytes plain = app::decryptContainerV2(bytes, kDataKey);
    if (app::sha256Hex(plain.span()) != strict->at("sha256").get<std::string>()) std::abort();
  } catch (const app::FormatError&) {
  } catch (const app::AuthenticationError&) {
  }
  return 0;
}
