#pragma once
// The pieces of JSON text that the core's canonical writer, the host's JSON and the app's
// container header write alike.

#include <string>
#include <string_view>

namespace qela {

// Appends the UTF-8 form of a code point (RFC 3629, section 3). A lone surrogate comes out in
// the same three-byte form; callers that must refuse it check before.
void appendUtf8(std::string& out, char32_t cp);

// Appends the bytes as a JSON string with the fewest escapes: the quote, the backslash, the
// five short control escapes and "\u00xx" in lower case for the other control bytes; every
// other byte, UTF-8 included, as it is.
void appendJsonString(std::string& out, std::string_view bytes);

}  // namespace qela
