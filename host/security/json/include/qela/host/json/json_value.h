#pragma once
// The host's JSON: a strict reader for the protocol's documents (objects, arrays, strings,
// non-negative integers below 2^53, booleans, null; at most 65536 bytes, 4096 values and
// 25 levels), a compact writer, and the text helpers used around it (decimal text, bytes as
// text). The writer's output is compact, not canonical: bytes that are hashed or signed come
// from the crypto core's canonical form. Hex and base64url are the toolbox's (qela/hex.h,
// qela/base64url.h).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qela::host {

enum class JsonKind : std::uint32_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  String = 3,
  Object = 4,
  Array = 5,
};

inline constexpr std::size_t kJsonTextMax = 65536;
inline constexpr std::size_t kJsonDepthMax = 24;  // the root is depth 0
inline constexpr std::size_t kJsonValuesMax = 4096;
inline constexpr std::uint64_t kJsonIntMax = 9007199254740991;  // 2^53 - 1

// A plain value: only the field that `kind` names is meaningful, the others stay empty.
// Object members are ordered by unsigned byte-wise comparison of their keys, which is what
// std::string's ordering is.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolValue = false;
  std::uint64_t intValue = 0;
  std::string stringValue;
  std::map<std::string, JsonValue, std::less<>> objectValue;
  std::vector<JsonValue> arrayValue;

  // The member of that key when this is an object that has it.
  const JsonValue* member(std::string_view key) const;
  // The member's integer, 0 when it is absent or no integer.
  std::uint64_t intMember(std::string_view key) const;
  // A copy of the member's string, empty when it is absent or no string.
  std::string stringMember(std::string_view key) const;
  // True when this is an object whose member of that key has that kind.
  bool memberIs(std::string_view key, JsonKind wanted) const;
};

// One whole document, or none when the text breaks any rule or limit.
std::optional<JsonValue> parseJson(std::string_view text);
// An object with exactly these member names.
bool hasExactMembers(const JsonValue& value, std::initializer_list<std::string_view> names);
std::string serializeJson(const JsonValue& value);
// Quotes bytes as a JSON string; the input is not checked for valid UTF-8.
std::string quoteJsonString(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

std::string formatUnsigned(std::uint64_t value);

std::string bytesToString(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> stringToBytes(std::string_view text);

}  // namespace qela::host
