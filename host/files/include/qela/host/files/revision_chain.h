#pragma once
// Whether one inspected container is exactly the next revision of another: the test a kept save
// must pass before its files count as a recovery state. A candidate of another file, name or
// recipient list, or more than one revision ahead, is never taken for the save that was made.

#include <string_view>

#include "qela/host/json/json_value.h"

namespace qela::host {

// `reference` and `candidate` are inspections ({"target", "header", "manifest", ...}); `name`
// is the edit session's file name, which both headers must carry.
[[nodiscard]] bool isNextRevision(const JsonValue& reference, const JsonValue& candidate,
                                  std::string_view name);

}  // namespace qela::host
