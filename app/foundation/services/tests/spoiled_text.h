#pragma once
// The ways a value from outside can carry more than its form: a line end after it (which a
// "$" lets through), a blank at either end, a NUL or a line separator after it. Every format
// check of outside text refuses each, and nothing that would carry the value is sent.

#include <string>
#include <vector>

namespace qela::app {

struct SpoiledText {
  const char* how;
  std::string text;
};

inline std::vector<SpoiledText> spoiledForms(const std::string& valid) {
  return {{"line feed after", valid + "\n"},      {"CR LF after", valid + "\r\n"},
          {"blank before", " " + valid},          {"blank after", valid + " "},
          {"NUL after", valid + std::string(1, '\0')}, {"U+2028 after", valid + "\xE2\x80\xA8"}};
}

}  // namespace qela::app
