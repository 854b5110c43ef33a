#include "qela/app/services/service_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qela::app {

std::optional<qint64> wholeNumberWithin(const nlohmann::json& value, qint64 low, qint64 high) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(high) ? high
                                                : std::max(low, static_cast<qint64>(u));
  }
  if (value.is_number_integer()) return std::clamp(value.get<qint64>(), low, high);
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return std::nullopt;
  // Compared as doubles first: a value far out of range has no integer to be converted to.
  if (d <= static_cast<double>(low)) return low;
  if (d >= static_cast<double>(high)) return high;
  return static_cast<qint64>(d);
}

}  // namespace qela::app
