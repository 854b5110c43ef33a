#pragma once
// Strict JSON, canonical form, domain framing and hash text. Everything the core signs, verifies,
// hashes or compares passes through here, so two parties always derive the same bytes from the
// same value. Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

struct evp_md_st;
#include "qela/json_text.h"
#include "qela_scr.h"

namespace qela::scr {

inline constexpr std::size_t kJsonMax = 65536;  // longest JSON text read or framed
inline constexpr std::size_t kJsonMaxDepth = 32;
inline constexpr std::uint64_t kJsonNumberEnd = 9007199254740992ULL;  // 2^53, first refused
inline constexpr std::string_view kDomainPrefix = "QELA/SCR/1/";
inline constexpr std::size_t kTagMax = 64;
inline constexpr std::size_t kFramedMax = kDomainPrefix.size() + kTagMax + 1 + 4 + kJsonMax;
static_assert(kJsonMax == SCR_JSON_MAX);
static_assert(kFramedMax == 65616);

// Where a value stood in the text it was read from, so a record can keep a member's source text
// exactly as it was sent. Values built in code have an empty span.
struct SourceSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A value of the strict subset: null, boolean, string (UTF-8, no lone surrogate), non-negative
// integer below 2^53, array, object. Object members are kept in canonical key order (UTF-16 code
// units) with unique keys; the order they were written in is not kept.
class JsonValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Member = std::pair<std::string, JsonValue>;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  static ScrResult<JsonValue> number(std::uint64_t n);  // errInput at 2^53 and above
  static JsonValue string(std::string utf8);            // the text must be valid UTF-8
  static JsonValue array(Array elements);
  static ScrResult<JsonValue> object(Object members);  // errInput on a repeated key

  Kind kind() const noexcept { return static_cast<Kind>(m_v.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }
  bool isString() const noexcept { return kind() == Kind::string; }
  bool isNumber() const noexcept { return kind() == Kind::number; }
  bool isObject() const noexcept { return kind() == Kind::object; }
  bool isArray() const noexcept { return kind() == Kind::array; }

  // Accessors of the held kind; asking for another kind throws std::bad_variant_access, which
  // the C boundary reports as a failure, never as undefined behaviour.
  bool asBool() const { return std::get<bool>(m_v); }
  std::uint64_t asUnsigned() const { return std::get<Number>(m_v).value; }
  const std::string& asString() const { return std::get<std::string>(m_v); }
  const Array& elements() const { return std::get<Array>(m_v); }
  const Object& members() const { return std::get<Object>(m_v); }

  // The member under `key`, or nullptr when this is not an object or has no such member.
  const JsonValue* member(std::string_view key) const noexcept;
  // True for an object whose keys are exactly `keys` (as many members, every key present).
  bool hasExactKeys(std::span<const std::string_view> keys) const noexcept;
  bool hasExactKeys(std::initializer_list<std::string_view> keys) const noexcept {
    return hasExactKeys(std::span<const std::string_view>(keys.begin(), keys.size()));
  }

  SourceSpan source() const noexcept { return m_source; }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.m_v == b.m_v; }

 private:
  friend class JsonReader;
  struct Number {
    std::uint64_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> m_v;
  SourceSpan m_source;
};

// Reads 1 to 65536 bytes of strict JSON; every refusal is errInput, without saying which rule.
ScrResult<JsonValue> decodeJSON(std::span<const std::uint8_t> bytes);

// Appends the canonical text of `value`: no whitespace, members in UTF-16 key order, minimal
// string escapes, UTF-8 unescaped (the same text as RFC 8785 for the values the reader admits).
void appendCanonical(std::vector<std::uint8_t>& buffer, const JsonValue& value);

// decodeJSON, then appendCanonical into an empty buffer.
ScrResult<std::vector<std::uint8_t>> canonical(std::span<const std::uint8_t> bytes);

// The framed message "QELA/SCR/1/" tag 0x00 length(4, big-endian) canonical-text. The tag is 1 to
// 64 bytes: a lower-case ASCII letter, then lower-case letters, digits and "-". errInput for a bad
// tag or JSON that the strict reader refuses.
ScrResult<std::vector<std::uint8_t>> domain(std::string_view tag,
                                            std::span<const std::uint8_t> json);
// The same framing for a value already read; errInput for a bad tag or a canonical text that
// is empty or longer than 65536 bytes.
ScrResult<std::vector<std::uint8_t>> domainOfValue(std::string_view tag, const JsonValue& value);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string hash(std::span<const std::uint8_t> bytes);

// OpenSSL's SHA-256, fetched once for the process: the implicit fetch that EVP_sha256() stands
// for looks the algorithm up again on every use, which costs more than hashing a short record.
// Null only when the fetch failed, which every caller reports as it reports a failed digest.
const evp_md_st* sha256Digest();

}  // namespace qela::scr
