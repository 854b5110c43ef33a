#pragma once
// readJsonText: the app's reader of JSON text from the service. It reads what nlohmann-json
// reads, and also a string that holds an unpaired surrogate escape ("\ud800" alone), which JSON
// allows and the phone's canonical form escapes back: such a code unit is kept in the string as
// its three-byte generalised UTF-8 form (ED A0 80 for U+D800), so the canonical writer can give
// it out again as the phone wrote it. Texts are no valid UTF-8 then: they show as U+FFFD.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qela::app {

// The value of a JSON text, or none when the text is no JSON.
std::optional<nlohmann::json> readJsonText(std::string_view text);

}  // namespace qela::app
