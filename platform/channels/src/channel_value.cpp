/*
 * Picks the integer width on the way in and, on the way out, reports a wrong type or an absent key
 * as nullopt or nullptr.
 */
#include "qela/channels/channel_value.h"

#include <limits>

namespace qela::channels {

// The width matters for equality: the variant compares its alternative first, so int32 5 and int64
// 5 differ.
ChannelValue ChannelValue::integer(std::int64_t i) {
  // Both limits fit: 2147483647 becomes int32, 2147483648 stays int64.
  if (i >= std::numeric_limits<std::int32_t>::min() &&
      i <= std::numeric_limits<std::int32_t>::max()) {
    return ChannelValue(static_cast<std::int32_t>(i));
  }
  return ChannelValue(i);
}

std::optional<std::int64_t> ChannelValue::asInteger() const noexcept {
  if (const auto* i = std::get_if<std::int32_t>(&m_v)) return *i;
  if (const auto* l = std::get_if<std::int64_t>(&m_v)) return *l;
  return std::nullopt;
}

const ChannelValue* ChannelValue::find(std::string_view key) const noexcept {
  const auto* m = asMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

const std::string* stringAt(const ChannelMap& map, std::string_view key) noexcept {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.asString();
}

}  // namespace qela::channels
