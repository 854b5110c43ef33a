#pragma once
// ChannelValue: the values of the standard message codec (null, bool, int32, int64, double,
// string, bytes, list, string-keyed map) that travel on a method channel.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qela::channels {

class ChannelValue;
using ChannelBytes = std::vector<std::uint8_t>;
using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<std::string, ChannelValue, std::less<>>;

class ChannelValue {
 public:
  enum class Kind { null, boolean, int32, int64, real, string, bytes, list, map };

  ChannelValue() = default;
  ChannelValue(std::nullptr_t) {}                       // NOLINT: implicit
  ChannelValue(bool b) : m_v(b) {}                      // NOLINT: implicit
  ChannelValue(std::int32_t i) : m_v(i) {}              // NOLINT: implicit
  ChannelValue(std::int64_t i) : m_v(i) {}              // NOLINT: implicit
  ChannelValue(double d) : m_v(d) {}                    // NOLINT: implicit
  ChannelValue(std::string s) : m_v(std::move(s)) {}    // NOLINT: implicit
  ChannelValue(const char* s) : m_v(std::string(s)) {}  // NOLINT: implicit
  ChannelValue(ChannelBytes b) : m_v(std::move(b)) {}   // NOLINT: implicit
  ChannelValue(ChannelList l) : m_v(std::move(l)) {}    // NOLINT: implicit
  ChannelValue(ChannelMap m) : m_v(std::move(m)) {}     // NOLINT: implicit

  // The codec writes an integer as int32 when it fits and as int64 otherwise.
  static ChannelValue integer(std::int64_t i);

  Kind kind() const noexcept { return static_cast<Kind>(m_v.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }

  const bool* asBool() const noexcept { return std::get_if<bool>(&m_v); }
  const std::string* asString() const noexcept { return std::get_if<std::string>(&m_v); }
  const ChannelBytes* asBytes() const noexcept { return std::get_if<ChannelBytes>(&m_v); }
  const ChannelList* asList() const noexcept { return std::get_if<ChannelList>(&m_v); }
  const ChannelMap* asMap() const noexcept { return std::get_if<ChannelMap>(&m_v); }
  const double* asDouble() const noexcept { return std::get_if<double>(&m_v); }
  // Either integer width.
  std::optional<std::int64_t> asInteger() const noexcept;

  // Member of a map value, or nullptr when this is no map or the key is absent.
  const ChannelValue* find(std::string_view key) const noexcept;

  friend bool operator==(const ChannelValue&, const ChannelValue&) = default;

 private:
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ChannelBytes,
               ChannelList, ChannelMap>
      m_v;
};

// The text at `key` of a map, or nullptr when the key is absent or holds something else.
const std::string* stringAt(const ChannelMap& map, std::string_view key) noexcept;

}  // namespace qela::channels
