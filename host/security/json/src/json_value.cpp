/*
 * Reads a document by recursive descent and writes values back as compact text. parseJson checks
 * the text size, then a Parser walks the text with one shared position and value counter: value()
 * picks a production from the next byte, and object() and array() call it again one level deeper.
 * A false return passes straight up and ends the parse, so a partly built value never reaches the
 * caller. Writing goes the other way: serializeInto recurses over the same tree and leaves quoting
 * to the shared text helper.
 */
#include "qela/host/json/json_value.h"

#include <algorithm>

#include "qela/json_text.h"

namespace qela::host {
namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the text; recursion depth is bounded by kJsonDepthMax.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  // The root must use up the whole text apart from trailing whitespace. For "1 2" the position
  // stops at 2 of 3 bytes, so the parse fails.
  bool document(JsonValue& out) {
    if (!value(out, 0)) return false;
    skipWhitespace();
    return m_pos == m_text.size();
  }

 private:
  bool atEnd() const { return m_pos >= m_text.size(); }
  char peek() const { return m_text[m_pos]; }
  void skipWhitespace() {
    while (!atEnd() && isWhitespace(peek())) ++m_pos;
  }

  bool value(JsonValue& out, std::size_t depth) {
    skipWhitespace();
    // Checked on entry to a value, so an empty array at depth 24 passes while an element inside
    // it, at depth 25, does not.
    if (depth > kJsonDepthMax) return false;
    if (++m_values > kJsonValuesMax) return false;
    if (atEnd()) return false;
    // Resets the result to Null, which literal() relies on when it matches "null".
    out = JsonValue{};
    const char c = peek();
    if (c == '"') {
      out.kind = JsonKind::String;
      return string(out.stringValue);
    }
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c >= '0' && c <= '9') return integer(out);
    return literal(out);
  }

  bool object(JsonValue& out, std::size_t depth) {
    out.kind = JsonKind::Object;
    ++m_pos;
    skipWhitespace();
    if (!atEnd() && peek() == '}') {
      ++m_pos;
      return true;
    }
    for (;;) {
      std::string key;
      // Also what refuses a trailing comma: in {"a":1,} this call meets '}' where a quote is
      // required.
      if (!string(key)) return false;
      skipWhitespace();
      if (atEnd() || peek() != ':') return false;
      ++m_pos;
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      if (!out.objectValue.emplace(std::move(key), std::move(member)).second) return false;
      skipWhitespace();
      if (atEnd()) return false;
      if (peek() == '}') {
        ++m_pos;
        return true;
      }
      if (peek() != ',') return false;
      ++m_pos;
    }
  }

  bool array(JsonValue& out, std::size_t depth) {
    out.kind = JsonKind::Array;
    ++m_pos;
    skipWhitespace();
    if (!atEnd() && peek() == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      JsonValue element;
      // In [1,] this call sees ']' after the comma, falls through to literal() and fails.
      if (!value(element, depth + 1)) return false;
      out.arrayValue.push_back(std::move(element));
      skipWhitespace();
      if (atEnd()) return false;
      if (peek() == ']') {
        ++m_pos;
        return true;
      }
      if (peek() != ',') return false;
      ++m_pos;
    }
  }

  bool integer(JsonValue& out) {
    const std::size_t start = m_pos;
    std::uint64_t v = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests the bound before multiplying, so v can't overflow. For 9007199254740992 the last
      // step has v = 900719925474099 and d = 2; (kJsonIntMax - 2) / 10 is 900719925474098, so it
      // is refused. With d = 1 the quotient equals v and the digit is taken.
      if (v > (kJsonIntMax - d) / 10) return false;
      v = v * 10 + d;
      ++m_pos;
    }
    // A zero may stand alone but not lead other digits: "0" passes, "00" and "01" fail.
    if (m_pos - start > 1 && m_text[start] == '0') return false;
    out.kind = JsonKind::Int;
    out.intValue = v;
    return true;
  }

  // What follows the word is left to the caller: in "truex" the 'x' stays unread, and document(),
  // object() or array() then fails on it.
  bool literal(JsonValue& out) {
    const std::string_view rest = m_text.substr(m_pos);
    if (rest.starts_with("null")) {
      m_pos += 4;
      return true;
    }
    if (rest.starts_with("true")) {
      m_pos += 4;
      out.kind = JsonKind::Bool;
      out.boolValue = true;
      return true;
    }
    if (rest.starts_with("false")) {
      m_pos += 5;
      out.kind = JsonKind::Bool;
      return true;
    }
    return false;
  }

  bool hex4(std::uint32_t& unit) {
    // m_pos never passes the end of the text, so the subtraction can't wrap.
    if (m_text.size() - m_pos < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(m_text[m_pos + static_cast<std::size_t>(i)]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(h);
    }
    m_pos += 4;
    return true;
  }

  // Entered with the backslash already consumed.
  bool escape(std::string& out) {
    if (atEnd()) return false;
    const char e = m_text[m_pos++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes itself.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (m_text.size() - m_pos < 2 || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
            return false;
          }
          m_pos += 2;
          std::uint32_t low = 0;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Example: D83D DE00 gives 61 * 1024 + 512 + 0x10000 = 0x1F600.
          unit = (unit - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        appendUtf8(out, unit);
        return true;
      }
      default:
        return false;
    }
  }

  bool string(std::string& out) {
    skipWhitespace();
    if (atEnd() || peek() != '"') return false;
    ++m_pos;
    for (;;) {
      if (atEnd()) return false;
      const char c = m_text[m_pos++];
      if (c == '"') break;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out.push_back(c);
      }
    }
    // Checks the decoded text as a whole, since raw bytes from 0x80 up were copied above without a
    // look.
    return isValidUtf8(out);
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  // Counts value() calls over the whole document. Object keys are read by string() directly and so
  // don't add to it.
  std::size_t m_values = 0;
};

void serializeInto(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
      out += v.boolValue ? "true" : "false";
      return;
    case JsonKind::Int:
      out += formatUnsigned(v.intValue);
      return;
    case JsonKind::String:
      out += quoteJsonString(v.stringValue);
      return;
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.objectValue) {
        if (!first) out.push_back(',');
        first = false;
        out += quoteJsonString(key);
        out.push_back(':');
        serializeInto(member, out);
      }
      out.push_back('}');
      return;
    }
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.arrayValue) {
        if (!first) out.push_back(',');
        first = false;
        serializeInto(element, out);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
  // The pointer returned below refers into this object's map, so it is good only while that member
  // exists.
  if (kind != JsonKind::Object) return nullptr;
  auto it = objectValue.find(key);
  return it == objectValue.end() ? nullptr : &it->second;
}

std::uint64_t JsonValue::intMember(std::string_view key) const {
  const JsonValue* m = member(key);
  // A stored 0 and a missing member look the same here; memberIs tells them apart.
  return m != nullptr && m->kind == JsonKind::Int ? m->intValue : 0;
}

std::string JsonValue::stringMember(std::string_view key) const {
  const JsonValue* m = member(key);
  return m != nullptr && m->kind == JsonKind::String ? m->stringValue : std::string();
}

bool JsonValue::memberIs(std::string_view key, JsonKind wanted) const {
  const JsonValue* m = member(key);
  return m != nullptr && m->kind == wanted;
}

// Equal counts plus each name being found leave no room for an extra member, provided the given
// names are distinct.
bool hasExactMembers(const JsonValue& value, std::initializer_list<std::string_view> names) {
  if (value.kind != JsonKind::Object || value.objectValue.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return value.member(name) != nullptr; });
}

std::optional<JsonValue> parseJson(std::string_view text) {
  if (text.empty() || text.size() > kJsonTextMax) return std::nullopt;
  JsonValue out;
  if (!Parser(text).document(out)) return std::nullopt;
  return out;
}

std::string serializeJson(const JsonValue& value) {
  // A kind outside the enumeration (only reachable through a cast) writes nothing.
  if (static_cast<std::uint32_t>(value.kind) > static_cast<std::uint32_t>(JsonKind::Array)) {
    return {};
  }
  std::string out;
  serializeInto(value, out);
  return out;
}

std::string quoteJsonString(std::string_view bytes) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(bytes.size() + 2);
  appendJsonString(out, bytes);
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction can't wrap, and the loop below stays inside the
    // text.
    if (bytes.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 2, then 130, then 8364, which is
      // U+20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone can't: E0 80 80 decodes to 0, below its minimum of 0x800;
    // ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string formatUnsigned(std::uint64_t value) { return std::to_string(value); }

std::string bytesToString(std::span<const std::uint8_t> bytes) {
  // Built from a range, so zero bytes are kept rather than ending the string.
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> stringToBytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace qela::host
