#pragma once
// Numbers from the service before they become counts or times. The service is outside: a count
// of 1e300 or a wait of -1 must not reach an integer conversion, a label or a deadline as it
// came, so each use names the range its number is held in.

#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>

namespace qela::app {

// The largest whole number below 2^53, the last of an unbroken run that a double holds exactly:
// the bound of the counts a screen shows (hours, openings).
inline constexpr qint64 kMaxShownCount = (qint64{1} << 53) - 1;
// The longest wait the service may ask for in seconds (retry_after, resend_after): a day.
inline constexpr qint64 kMaxServiceWaitSeconds = 86'400;

// The value cut toward zero and held within [low, high]; none for a value that is no number.
std::optional<qint64> wholeNumberWithin(const nlohmann::json& value, qint64 low, qint64 high);

}  // namespace qela::app
