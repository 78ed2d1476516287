#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Date.h"
#include "platform/core/Uptime.h"

namespace velmora::platform {

// The source of "now". Product code never reads the system clock directly: it asks the
// Clock it was given, so tests run on a ManualClock.
//
// Two times are kept apart: wall time (a Date, which can jump when the user or NTP sets
// the clock) and monotonic uptime (never goes back, does not follow wall jumps, and counts
// the time the machine was suspended: a unit that slept a week is a week older).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual std::chrono::microseconds uptime() const = 0;
  // uptime() as an instant: what intervals, ages and time-outs are measured on.
  Uptime uptimeNow() const { return Uptime::fromDuration(uptime()); }

  // The instant on uptime that a stored date stands for, from its age at `now`: what an age
  // measured from a date kept across a restart starts from. A date after now (the wall clock
  // went back since it was stored) is of unknown age and counts as long ago:
  // Uptime::distantPast().
  static Uptime uptimeOfStoredDate(Date stored, Date now, Uptime uptimeAtNow) {
    const double age = now.timeIntervalSince(stored);
    if (!(age >= 0)) return Uptime::distantPast();
    return uptimeAtNow.adding(-age);
  }
  Uptime uptimeOfStoredDate(Date stored) const { return uptimeOfStoredDate(stored, now(), uptimeNow()); }

  // The process-wide clock on the real system time.
  static std::shared_ptr<Clock> system();
};

// The system's uptime including the time suspended (CLOCK_BOOTTIME on Linux), as a chrono
// clock. std::chrono::steady_clock stops while the machine sleeps: an interval measured on it
// after a suspend is short by the suspend's length.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Wall time from the system clock, uptime from BootClock. A waiter on this clock cannot sleep
// until an uptime deadline in one go (the waits of the standard library run on a clock that
// stops in a suspend): it wakes at least every second or so to read the clock again.
class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  // The same with another uptime source (tests: a suspend is a jump of the source).
  explicit SystemClock(std::function<std::chrono::microseconds()> uptimeSource)
      : uptimeSource_(std::move(uptimeSource)) {}

  Date now() const override;
  std::chrono::microseconds uptime() const override;

 private:
  std::function<std::chrono::microseconds()> uptimeSource_;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date::fromReferenceSeconds(0));

  Date now() const override;
  std::chrono::microseconds uptime() const override;

  // Moves wall time and uptime forward together; negative intervals are ignored.
  void advance(std::chrono::microseconds by);
  void advance(double seconds);
  // Sets wall time alone, as a clock change on the device would; uptime is unchanged.
  void setNow(Date wall);

 private:
  std::atomic<std::int64_t> wallMicros_;
  std::atomic<std::int64_t> uptimeMicros_{0};
};

}  // namespace velmora::platform
