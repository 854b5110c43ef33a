#include "canonical.h"

#include <openssl/evp.h>
#include <qela/hex.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

namespace qela::scr {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// RFC 3629, section 4: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool validUtf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: evidence is nearly all ASCII.
    std::uint64_t word = 0;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b == 0xE0) {
      extra = 2;
      lo = 0xA0;
    } else if (b == 0xED) {
      extra = 2;
      hi = 0x9F;  // D800..DFFF would follow
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      extra = 2;
    } else if (b == 0xF0) {
      extra = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      extra = 3;
    } else if (b == 0xF4) {
      extra = 3;
      hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Next code point of a UTF-8 text. Keys reaching here were validated by the reader; a stray
// byte of a text built in code is taken as its own value so the order stays total.
char32_t nextCodePoint(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (b >= 0x80 && b < 0xC0) extra = 0;
  if (s.size() - i <= extra) extra = 0;
  if (extra == 0) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// The first UTF-16 code unit of a code point: itself, or the high surrogate of its pair.
constexpr char32_t firstUtf16Unit(char32_t cp) noexcept {
  return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
}

// RFC 8785, section 3.2.3: keys compare as sequences of UTF-16 code units.
bool keyLess(std::string_view a, std::string_view b) noexcept {
  // Up to the first byte that differs the two keys agree; where both differing bytes are ASCII
  // (or one key ends there) their order is the byte order. Only a difference inside a multi-byte
  // character needs the code-unit comparison below, from the character's first byte.
  const auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ai == a.end() || bi == b.end()) return ai == a.end() && bi != b.end();
  const auto byteA = static_cast<std::uint8_t>(*ai);
  const auto byteB = static_cast<std::uint8_t>(*bi);
  if (byteA < 0x80 && byteB < 0x80) return byteA < byteB;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = nextCodePoint(a, i);
    const char32_t cb = nextCodePoint(b, j);
    if (ca == cb) continue;
    const char32_t ua = firstUtf16Unit(ca);
    const char32_t ub = firstUtf16Unit(cb);
    // With the same high surrogate the low surrogates order like the code points.
    return ua != ub ? ua < ub : ca < cb;
  }
  return i == a.size() && j < b.size();
}

// Sorts members into canonical order; false when two keys are equal.
bool sortMembers(JsonValue::Object& members) {
  std::sort(members.begin(), members.end(),
            [](const JsonValue::Member& x, const JsonValue::Member& y) {
              return keyLess(x.first, y.first);
            });
  const auto same = std::adjacent_find(
      members.begin(), members.end(),
      [](const JsonValue::Member& x, const JsonValue::Member& y) { return x.first == y.first; });
  return same == members.end();
}

bool validTag(std::string_view tag) noexcept {
  if (tag.empty() || tag.size() > kTagMax) return false;
  if (tag.front() < 'a' || tag.front() > 'z') return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Whether a byte of a string value stands for itself in canonical form.
constexpr bool plainInString(std::uint8_t c) noexcept { return c >= 0x20 && c != '"' && c != '\\'; }

// The length of the run of plain string bytes at the start of `s`. Eight bytes at a time: a word
// goes on to the byte-wise scan once any of its bytes may be a control byte, '"' or '\\'.
std::size_t plainRun(std::span<const std::uint8_t> s) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  std::size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // (x - n) & ~x sets the high bit of some byte whenever a byte of x is below n.
    const std::uint64_t special =
        ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((special & kHighs) != 0) break;
  }
  while (i < s.size() && plainInString(s[i])) ++i;
  return i;
}

void appendString(std::vector<std::uint8_t>& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escape go in at once: almost every string is one such run.
    const std::size_t end =
        i + plainRun({reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i});
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
               s.begin() + static_cast<std::ptrdiff_t>(end));
    if (end == s.size()) break;
    const auto c = static_cast<std::uint8_t>(s[end]);
    i = end + 1;
    switch (c) {
      case 0x08:
        out.insert(out.end(), {'\\', 'b'});
        break;
      case 0x09:
        out.insert(out.end(), {'\\', 't'});
        break;
      case 0x0A:
        out.insert(out.end(), {'\\', 'n'});
        break;
      case 0x0C:
        out.insert(out.end(), {'\\', 'f'});
        break;
      case 0x0D:
        out.insert(out.end(), {'\\', 'r'});
        break;
      case '"':
        out.insert(out.end(), {'\\', '"'});
        break;
      case '\\':
        out.insert(out.end(), {'\\', '\\'});
        break;
      default:
        out.insert(out.end(), {'\\', 'u', '0', '0', static_cast<std::uint8_t>(kHexDigits[c >> 4]),
                               static_cast<std::uint8_t>(kHexDigits[c & 0x0F])});
    }
  }
  out.push_back('"');
}

std::vector<std::uint8_t> frame(std::string_view tag, std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> out;
  out.reserve(kDomainPrefix.size() + tag.size() + 5 + text.size());
  out.insert(out.end(), kDomainPrefix.begin(), kDomainPrefix.end());
  out.insert(out.end(), tag.begin(), tag.end());
  out.push_back(0);
  const auto n = static_cast<std::uint32_t>(text.size());
  out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

// Recursive descent over the RFC 8259 grammar, narrowed to the strict subset. Depth is bounded
// by kJsonMaxDepth, so the recursion is too.
class JsonReader {
 public:
  explicit JsonReader(std::span<const std::uint8_t> text) : m_text(text) {}

  bool readDocument(JsonValue& out) {
    skipWhitespace();
    if (!readValue(out, 0)) return false;
    skipWhitespace();
    return m_pos == m_text.size();
  }

 private:
  bool atEnd() const noexcept { return m_pos >= m_text.size(); }
  std::uint8_t peek() const noexcept { return m_text[m_pos]; }

  void skipWhitespace() noexcept {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++m_pos;
    }
  }

  bool consume(char c) noexcept {
    if (atEnd() || peek() != static_cast<std::uint8_t>(c)) return false;
    ++m_pos;
    return true;
  }

  bool consumeWord(std::string_view word) noexcept {
    if (m_text.size() - m_pos < word.size()) return false;
    if (!std::equal(word.begin(), word.end(), m_text.begin() + static_cast<std::ptrdiff_t>(m_pos),
                    [](char w, std::uint8_t t) { return static_cast<std::uint8_t>(w) == t; })) {
      return false;
    }
    m_pos += word.size();
    return true;
  }

  bool readValue(JsonValue& out, std::size_t depth) {
    if (depth > kJsonMaxDepth || atEnd()) return false;
    const std::size_t start = m_pos;
    bool ok = false;
    switch (peek()) {
      case '{':
        ok = readObject(out, depth);
        break;
      case '[':
        ok = readArray(out, depth);
        break;
      case '"': {
        std::string s;
        ok = readString(s);
        if (ok) out.m_v = std::move(s);
        break;
      }
      case 't':
        ok = consumeWord("true");
        out.m_v = true;
        break;
      case 'f':
        ok = consumeWord("false");
        out.m_v = false;
        break;
      case 'n':
        ok = consumeWord("null");
        out.m_v = std::monostate{};
        break;
      default:
        ok = readNumber(out);
        break;
    }
    out.m_source = SourceSpan{start, m_pos - start};
    return ok;
  }

  // Only minimal non-negative integers below 2^53: a sign, fraction or exponent refuses the
  // whole text rather than being rounded away.
  bool readNumber(JsonValue& out) {
    const std::size_t start = m_pos;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++m_pos;
    const std::size_t n = m_pos - start;
    if (n == 0) return false;  // "-", "+" or any other byte where a value must stand
    if (n > 1 && m_text[start] == '0') return false;
    if (!atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    if (n > 16) return false;
    std::uint64_t v = 0;
    for (std::size_t i = start; i < m_pos; ++i) v = v * 10 + (m_text[i] - '0');
    if (v >= kJsonNumberEnd) return false;
    out.m_v = JsonValue::Number{v};
    return true;
  }

  bool readHex4(char32_t& unit) noexcept {
    if (m_text.size() - m_pos < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t c = m_text[m_pos++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        unit |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        unit |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // A high surrogate escape must be followed at once by a low surrogate escape; a low one alone
  // is refused, so no decoded string can hold an unpaired surrogate.
  bool readEscapedCodePoint(char32_t& cp) noexcept {
    char32_t first = 0;
    if (!readHex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first < 0xD800 || first > 0xDBFF) {
      cp = first;
      return true;
    }
    if (!consume('\\') || !consume('u')) return false;
    char32_t second = 0;
    if (!readHex4(second) || second < 0xDC00 || second > 0xDFFF) return false;
    cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    return true;
  }

  bool readString(std::string& out) {
    if (!consume('"')) return false;
    while (!atEnd()) {
      // A run of bytes that stand for themselves is taken at once; UTF-8 was validated over the
      // whole text.
      const std::size_t run = plainRun(m_text.subspan(m_pos));
      out.append(reinterpret_cast<const char*>(m_text.data()) + m_pos, run);
      m_pos += run;
      if (atEnd()) return false;
      const std::uint8_t c = m_text[m_pos++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control byte
      if (atEnd()) return false;
      const std::uint8_t e = m_text[m_pos++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          if (!readEscapedCodePoint(cp)) return false;
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool readArray(JsonValue& out, std::size_t depth) {
    consume('[');
    JsonValue::Array elements;
    skipWhitespace();
    if (consume(']')) {
      out.m_v = std::move(elements);
      return true;
    }
    for (;;) {
      JsonValue element;
      skipWhitespace();
      if (!readValue(element, depth + 1)) return false;
      elements.push_back(std::move(element));
      skipWhitespace();
      if (consume(']')) break;
      if (!consume(',')) return false;
    }
    out.m_v = std::move(elements);
    return true;
  }

  bool readObject(JsonValue& out, std::size_t depth) {
    consume('{');
    JsonValue::Object members;
    skipWhitespace();
    if (!consume('}')) {
      for (;;) {
        JsonValue::Member m;
        skipWhitespace();
        if (!readString(m.first)) return false;
        skipWhitespace();
        if (!consume(':')) return false;
        skipWhitespace();
        if (!readValue(m.second, depth + 1)) return false;
        members.push_back(std::move(m));
        skipWhitespace();
        if (consume('}')) break;
        if (!consume(',')) return false;
      }
    }
    // Keys are compared after unescaping, so "a" and "\u0061" collide here.
    if (!sortMembers(members)) return false;
    out.m_v = std::move(members);
    return true;
  }

  std::span<const std::uint8_t> m_text;
  std::size_t m_pos = 0;
};

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.m_v = b;
  return v;
}

ScrResult<JsonValue> JsonValue::number(std::uint64_t n) {
  if (n >= kJsonNumberEnd) return Err{errInput};
  JsonValue v;
  v.m_v = Number{n};
  return v;
}

JsonValue JsonValue::string(std::string utf8) {
  JsonValue v;
  v.m_v = std::move(utf8);
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.m_v = std::move(elements);
  return v;
}

ScrResult<JsonValue> JsonValue::object(Object members) {
  if (!sortMembers(members)) return Err{errInput};
  JsonValue v;
  v.m_v = std::move(members);
  return v;
}

const JsonValue* JsonValue::member(std::string_view key) const noexcept {
  const auto* members = std::get_if<Object>(&m_v);
  if (members == nullptr) return nullptr;
  const auto it = std::find_if(members->begin(), members->end(),
                               [key](const Member& m) { return m.first == key; });
  return it == members->end() ? nullptr : &it->second;
}

bool JsonValue::hasExactKeys(std::span<const std::string_view> keys) const noexcept {
  const auto* members = std::get_if<Object>(&m_v);
  if (members == nullptr || members->size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [this](std::string_view k) { return member(k) != nullptr; });
}

ScrResult<JsonValue> decodeJSON(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kJsonMax) return Err{errInput};
  if (!validUtf8(bytes)) return Err{errInput};
  JsonValue value;
  JsonReader reader(bytes);
  if (!reader.readDocument(value)) return Err{errInput};
  return value;
}

void appendCanonical(std::vector<std::uint8_t>& buffer, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::null: {
      constexpr std::string_view kNull = "null";
      buffer.insert(buffer.end(), kNull.begin(), kNull.end());
      return;
    }
    case JsonValue::Kind::boolean: {
      const std::string_view word = value.asBool() ? "true" : "false";
      buffer.insert(buffer.end(), word.begin(), word.end());
      return;
    }
    case JsonValue::Kind::number: {
      char digits[20];
      const auto r = std::to_chars(std::begin(digits), std::end(digits), value.asUnsigned());
      buffer.insert(buffer.end(), std::begin(digits), r.ptr);
      return;
    }
    case JsonValue::Kind::string:
      appendString(buffer, value.asString());
      return;
    case JsonValue::Kind::array: {
      buffer.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.elements()) {
        if (!first) buffer.push_back(',');
        first = false;
        appendCanonical(buffer, element);
      }
      buffer.push_back(']');
      return;
    }
    case JsonValue::Kind::object: {
      buffer.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) buffer.push_back(',');
        first = false;
        appendString(buffer, key);
        buffer.push_back(':');
        appendCanonical(buffer, member);
      }
      buffer.push_back('}');
      return;
    }
  }
}

ScrResult<std::vector<std::uint8_t>> canonical(std::span<const std::uint8_t> bytes) {
  QELA_TRY_ASSIGN(value, decodeJSON(bytes));
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  appendCanonical(out, value);
  return out;
}

ScrResult<std::vector<std::uint8_t>> domain(std::string_view tag,
                                            std::span<const std::uint8_t> json) {
  if (!validTag(tag)) return Err{errInput};
  QELA_TRY_ASSIGN(text, canonical(json));
  return frame(tag, text);
}

ScrResult<std::vector<std::uint8_t>> domainOfValue(std::string_view tag, const JsonValue& value) {
  if (!validTag(tag)) return Err{errInput};
  std::vector<std::uint8_t> text;
  appendCanonical(text, value);
  if (text.empty() || text.size() > kJsonMax) return Err{errInput};
  return frame(tag, text);
}

const EVP_MD* sha256Digest() {
  // Never freed: OpenSSL may already be cleaned up when static objects are destroyed.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

std::string hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 fails only when OpenSSL cannot allocate; report it as the out-of-memory it is.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, sha256Digest(), nullptr) != 1 || n != 32) {
    throw std::bad_alloc();
  }
  return toHex(std::span<const std::uint8_t>(digest, n));
}

}  // namespace qela::scr
