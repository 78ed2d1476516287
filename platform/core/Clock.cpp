/*
 * Gives the process one shared system clock, reads wall time as microseconds since the Unix epoch
 * and uptime from the boot clock or an injected source, and runs a manual clock whose two atomic
 * counters move together on advance.
 */
#include "platform/core/Clock.h"

#include <time.h>

#include <cmath>

namespace velmora::platform {

std::shared_ptr<Clock> Clock::system() {
  // The pointer is allocated and never freed, so it is never destroyed at exit and stays usable
  // from other statics' destructors.
  static const std::shared_ptr<Clock>& clock = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return clock;
}

Date SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnixMicros(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
#ifdef CLOCK_BOOTTIME
  // If CLOCK_BOOTTIME is defined but fails at run time, the reading falls back to CLOCK_MONOTONIC,
  // which leaves out suspended time.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
#else
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

std::chrono::microseconds SystemClock::uptime() const {
  if (uptimeSource_) return uptimeSource_();
  return std::chrono::duration_cast<std::chrono::microseconds>(BootClock::now().time_since_epoch());
}

ManualClock::ManualClock(Date start) : wallMicros_(start.unixMicros()) {}

Date ManualClock::now() const { return Date::fromUnixMicros(wallMicros_.load()); }

std::chrono::microseconds ManualClock::uptime() const {
  return std::chrono::microseconds(uptimeMicros_.load());
}

void ManualClock::advance(std::chrono::microseconds by) {
  // Zero or negative steps do nothing, so neither counter ever goes back.
  if (by.count() <= 0) return;
  wallMicros_ += by.count();
  uptimeMicros_ += by.count();
}

void ManualClock::advance(double seconds) {
  // The negated test also rejects NaN; 1.5 becomes 1500000 µs, while 4e-7 rounds to 0 and changes
  // nothing.
  if (!(seconds > 0)) return;
  advance(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

void ManualClock::setNow(Date wall) { wallMicros_ = wall.unixMicros(); }

}  // namespace velmora::platform
