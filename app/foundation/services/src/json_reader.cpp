#include "qela/app/services/json_reader.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qela/json_text.h"

namespace qela::app {
namespace {

using Json = nlohmann::json;

// nlohmann-json refuses an unpaired surrogate escape, so while a text holds one the reader is
// handed a stand-in text: U+FFFF marks what follows it. A U+FFFF of the text is written twice;
// an unpaired surrogate as U+FFFF and the private-use character as far from U+E000 as the
// surrogate is from U+D800. Every string that holds the mark is turned back after reading.
constexpr char32_t kMark = 0xFFFF;
constexpr char32_t kSurrogates = 0xD800;
constexpr char32_t kStandIns = 0xE000;
constexpr std::string_view kMarkUtf8 = "\xEF\xBF\xBF";

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of the escape "\uXXXX" at `at`, or none when no such escape stands there.
std::optional<char32_t> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

void appendEscape(std::string& out, char32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

// The stand-in text, or none when the text holds no unpaired surrogate escape. Only the
// strings are looked at; what is no JSON stays no JSON for the reader to refuse.
std::optional<std::string> withStandIns(std::string_view text) {
  // Only a "\u" escape can be an unpaired surrogate: a text without one is read as it stands,
  // without being copied a character at a time.
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool standsIn = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      inString = !inString;
      out += c;
      ++i;
    } else if (!inString) {
      out += c;
      ++i;
    } else if (text.compare(i, kMarkUtf8.size(), kMarkUtf8) == 0) {
      appendEscape(out, kMark);
      appendEscape(out, kMark);
      i += kMarkUtf8.size();
    } else if (c != '\\') {
      out += c;
      ++i;
    } else if (const std::optional<char32_t> unit = escapedUnit(text, i); !unit) {
      out.append(text.substr(i, 2));  // one of the short escapes, or none the reader takes
      i += 2;
    } else if (const std::optional<char32_t> next = escapedUnit(text, i + 6);
               isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
        appendEscape(out, kMark);
        appendEscape(out, kStandIns + (*unit - kSurrogates));
        standsIn = true;
      } else if (*unit == kMark) {
        appendEscape(out, kMark);
        appendEscape(out, kMark);
      } else {
        out.append(text.substr(i, 6));
      }
      i += 6;
    }
  }
  if (!standsIn) return std::nullopt;
  return out;
}

bool holdsMark(const std::string& s) { return s.find(kMarkUtf8) != std::string::npos; }

// A string of the stand-in text as the text had it: a doubled mark is the mark, a mark and a
// stand-in the surrogate it stands for. Both follow the mark as three bytes of UTF-8.
std::string restored(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, kMarkUtf8.size(), kMarkUtf8) != 0 || i + 6 > s.size()) {
      out += s[i++];
      continue;
    }
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0xFF); };
    const char32_t next = ((byte(3) & 0x0F) << 12) | ((byte(4) & 0x3F) << 6) | (byte(5) & 0x3F);
    appendUtf8(out, next == kMark ? kMark : kSurrogates + (next - kStandIns));
    i += 6;
  }
  return out;
}

// Without recursion: a deep text must not take the stack with it.
void restoreStrings(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      auto& text = value->get_ref<std::string&>();
      if (holdsMark(text)) text = restored(text);
    } else if (value->is_array()) {
      for (Json& item : *value) pending.push_back(&item);
    } else if (value->is_object()) {
      auto& members = value->get_ref<Json::object_t&>();
      if (std::any_of(members.begin(), members.end(),
                      [](const auto& member) { return holdsMark(member.first); })) {
        Json::object_t keyed;
        for (auto& [key, member] : members) {
          keyed.emplace(holdsMark(key) ? restored(key) : key, std::move(member));
        }
        members = std::move(keyed);
      }
      for (auto& member : members) pending.push_back(&member.second);
    }
  }
}

}  // namespace

std::optional<Json> readJsonText(std::string_view text) {
  const std::optional<std::string> standIns = withStandIns(text);
  const std::string_view read = standIns ? std::string_view(*standIns) : text;
  Json value = Json::parse(read.begin(), read.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (standIns) restoreStrings(value);
  return value;
}

}  // namespace qela::app
