#pragma once
// The JSON-in, JSON-out operations behind scr_json: a strict JSON object whose "op" names the
// operation and whose keys are exactly that operation's key set. Results are canonical JSON
// objects whose strings are unpadded base64url or lower-case hex.

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "session.h"

namespace qela::scr {

// The session operations act on `sessions`; scr_json passes the library's registry.
ScrResult<std::vector<std::uint8_t>> jsonOperation(std::span<const std::uint8_t> request,
                                                   SessionRegistry& sessions);

}  // namespace qela::scr
