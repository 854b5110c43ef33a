/*
 * Small helpers for file names and handle ids: taking the last path component, judging whether a
 * name is acceptable, including by Windows naming rules, and drawing a random id.
 */
#include "qela/host/files/file_primitives.h"

#include <sys/random.h>

#include <cstdint>

#include "qela/fs/guarded_file.h"
#include "qela/hex.h"

namespace qela::host {

std::string baseName(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

bool isSafeFileName(std::string_view name) {
  if (!platform::isStrictUtf8(name) || name.empty()) return false;
  // UTF-16 code units: one per character below U+10000, two above (four-byte sequences).
  std::size_t units = 0;
  // Continuation bytes are skipped: "é" (two bytes) adds 1, an emoji led by 0xF0 adds 2.
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  if (units > 200) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Only the part before the first dot counts, in upper case, so "nul.tar.gz" is refused as NUL.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return true;
}

std::optional<std::string> newHandleId() {
  std::uint8_t raw[16];
  // A short read counts as failure; 16 bytes give 32 hex digits.
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return std::nullopt;
  return toHex(raw);
}

}  // namespace qela::host
