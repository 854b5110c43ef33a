#pragma once
// Names and identifiers of the file operations: the last component of a path, the file-name
// rule that a name from a container or the app must pass before it names a file, and the
// random identifiers (file ids, edit ids, save ids).

#include <optional>
#include <string>
#include <string_view>

namespace qela::host {

// The text after the last '/' or '\'; the whole text without either; empty for empty text.
std::string baseName(std::string_view path);

// 1 to 200 UTF-16 code units of strict UTF-8; not beginning with '.', not ending with '.' or
// a space; none of < > : " / \ | ? * and no control character; its stem (before the first '.')
// not CON, PRN, AUX, NUL, COM1-9 or LPT1-9 in any letter case. The names stay portable to the
// systems the containers travel to.
bool isSafeFileName(std::string_view name);

// 16 random bytes as 32 lower-case hex characters; none when the random source fails.
std::optional<std::string> newHandleId();

}  // namespace qela::host
