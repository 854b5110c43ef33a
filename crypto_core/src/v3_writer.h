#pragma once
// The container writer, in two halves around the PC's signature: the begin encrypts the
// plaintext under a fresh file key, seals that key to the pinned phone and keeps the unsigned
// container in a single-use candidate handle; the finish checks the PC's signature of the
// manifest and appends it. A new file gets revision 1; an edit handle from an opening gives the
// next revision of the same file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "protocol_action.h"
#include "protocol_api.h"
#include "v3.h"

namespace qela::scr {

inline constexpr std::uint64_t kV3RevisionMax = 2147483647;
inline constexpr Ticks kCandidateLifetime = std::chrono::seconds(30);

struct V3WriteMetadata {
  std::string fileID;
  std::string name;
};

struct V3WritePlan {
  std::string candidateHandle;
  std::string signingBytes;
  std::string manifestPayload;
  V3Header header;
  std::optional<FileTarget> sourceTarget;
};

struct V3Written {
  V3Buffer container;
  FileTarget target;
};

template <>
struct RecordFields<V3WriteMetadata> {
  static constexpr auto fields =
      std::tuple{field("file_id", &V3WriteMetadata::fileID), field("name", &V3WriteMetadata::name)};
};
template <>
struct RecordFields<V3WritePlan> {
  static constexpr auto fields = std::tuple{
      field("candidate_handle", &V3WritePlan::candidateHandle),
      field("signing_bytes", &V3WritePlan::signingBytes),
      field("manifest_payload", &V3WritePlan::manifestPayload),
      field("header", &V3WritePlan::header), field("source_target", &V3WritePlan::sourceTarget)};
};

// `editHandle` empty for a new file. The edit handle is consumed whatever the outcome; `serial`
// and `started` were read when the exported call began. `plaintext` may be the caller's buffer:
// it is read once, into the library's copy, which is hashed and then encrypted in place, by the
// pass threads of `passes` when it is large.
ScrResult<V3WritePlan> v3WriteBeginSerial(ProtocolHandles& handles, PassPool& passes,
                                          const NativeProtocolContext& context,
                                          std::uint64_t serial,
                                          std::span<const std::uint8_t> metadata,
                                          std::span<const std::uint8_t> plaintext,
                                          std::string_view editHandle, Ticks started);

// Consumes the candidate handle whatever the outcome.
ScrResult<V3Written> v3WriteFinish(ProtocolHandles& handles, const NativeProtocolContext& context,
                                   std::string_view candidateHandle,
                                   std::span<const std::uint8_t> signature);

}  // namespace qela::scr
