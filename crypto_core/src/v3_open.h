#pragma once
// Opening a container on the PC, which never holds a key that opens it: the prepare checks the
// phone's approval and release box for a verified FILE_ACCESS request and the requester session
// it names, and keeps both in an open ticket; the open takes ticket and session, checks the
// container against the approved revision, opens the released file key with the session key
// and decrypts the body. One recipient yields an edit handle for the next revision.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "protocol_action.h"
#include "protocol_api.h"
#include "session.h"
#include "v3.h"

namespace qela::scr {

struct V3OpenInput {
  std::string requestHandle;
  std::string sessionHandle;
  Receipt approval;
  ReleaseBox release;
  Receipt integrity;
};

struct V3OpenPlan {
  std::string openTicket;
  FileTarget target;
  std::string requestHash;
  std::string approvalNonce;
};

struct V3OpenedFile {
  std::string editHandle;  // empty for a container of several recipients
  FileTarget target;
  V3Header header;
};

struct V3Opened {
  V3Buffer plaintext;  // the container's buffer, decrypted in place
  V3OpenedFile file;
};

template <>
struct RecordFields<V3OpenInput> {
  static constexpr auto fields =
      std::tuple{field("request_handle", &V3OpenInput::requestHandle),
                 field("session_handle", &V3OpenInput::sessionHandle),
                 field("approval", &V3OpenInput::approval), field("release", &V3OpenInput::release),
                 field("integrity", &V3OpenInput::integrity)};
};
template <>
struct RecordFields<V3OpenPlan> {
  static constexpr auto fields = std::tuple{field("open_ticket", &V3OpenPlan::openTicket),
                                            field("target", &V3OpenPlan::target),
                                            field("request_hash", &V3OpenPlan::requestHash),
                                            field("approval_nonce", &V3OpenPlan::approvalNonce)};
};
template <>
struct RecordFields<V3OpenedFile> {
  static constexpr auto fields =
      std::tuple{field("edit_handle", &V3OpenedFile::editHandle),
                 field("target", &V3OpenedFile::target), field("header", &V3OpenedFile::header)};
};

// Reads the request as plain JSON, whatever the strict reader made of it (a fraction, a sign, a
// number of any size, a repeated key), for its top-level "request_handle" and "session_handle"
// strings and cancels each; a text that is not a well-formed JSON object cancels nothing.
void v3AbortPrepare(ProtocolHandles& handles, SessionRegistry& sessions,
                    std::span<const std::uint8_t> request) noexcept;

// `serial` and `started` were read when the exported call began. A failure consumes the
// request handle and cancels the session.
ScrResult<V3OpenPlan> v3OpenPrepareSerial(ProtocolHandles& handles, SessionRegistry& sessions,
                                          const NativeProtocolContext& context,
                                          std::uint64_t serial, const V3OpenInput& input,
                                          Ticks started);
ScrResult<std::vector<std::uint8_t>> v3OpenPrepareJSON(
    ProtocolHandles& handles, SessionRegistry& sessions, const NativeProtocolContext& context,
    std::uint64_t serial, std::span<const std::uint8_t> request, Ticks started);

// Consumes the ticket and destroys its session whatever the outcome. `data` is the library's
// begun copy of the container; the body is decrypted over it, so on success it becomes the
// plaintext, and on every other way out it is wiped. `passes` runs the passes of a large body.
ScrResult<V3Opened> v3Open(ProtocolHandles& handles, SessionRegistry& sessions, PassPool& passes,
                           const NativeProtocolContext& context, std::string_view ticketID,
                           V3Copying data);

}  // namespace qela::scr
