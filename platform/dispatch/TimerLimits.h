#pragma once

namespace velmora::platform::dispatch {

// The longest start or interval a timer takes: 100 years. A longer one (infinity included)
// counts as this long, a negative one or NaN as 0, so no deadline overflows the clocks'
// arithmetic or the waits of the timer thread.
inline constexpr double kLongestTimerSeconds = 100 * 365.25 * 86400;

}  // namespace velmora::platform::dispatch
