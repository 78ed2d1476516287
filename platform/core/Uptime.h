#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace velmora::platform {

// An instant on the monotonic clock: whole microseconds of uptime since an arbitrary origin
// fixed for the life of the process (or of a simulated platform). It never steps when the
// wall clock is set, by NTP, a resume or the user.
//
// Every interval, age, time-out or hold-off is measured between two Uptimes; a Date is only
// what is shown, stored or sent. The two types do not mix: there is no way to take an
// interval from a Date and an Uptime, nor to store an Uptime as if it were a date.
//
// Arithmetic saturates at the ends of the int64 range.
class Uptime {
 public:
  constexpr Uptime() = default;
  static constexpr Uptime fromMicros(std::int64_t micros) { return Uptime(micros); }
  static constexpr Uptime fromDuration(std::chrono::microseconds d) { return Uptime(d.count()); }
  // An instant before every real one: "never happened" for ages, so that anything measured
  // from it is as old as can be.
  static constexpr Uptime distantPast() { return Uptime(INT64_MIN); }
  static constexpr Uptime distantFuture() { return Uptime(INT64_MAX); }

  constexpr std::int64_t micros() const { return micros_; }

  // Seconds from earlier to this instant (negative when earlier is later).
  double secondsSince(Uptime earlier) const;
  // Whole microseconds from earlier to this instant, saturated.
  std::int64_t microsecondsSince(Uptime earlier) const;
  // This instant moved by seconds (rounded to the microsecond; NaN moves nothing; saturates).
  Uptime adding(double seconds) const;
  Uptime addingMicroseconds(std::int64_t micros) const;

  friend constexpr auto operator<=>(Uptime, Uptime) = default;

 private:
  constexpr explicit Uptime(std::int64_t micros) : micros_(micros) {}
  std::int64_t micros_ = 0;
};

}  // namespace velmora::platform
