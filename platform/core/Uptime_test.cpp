#include "platform/core/Uptime.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <limits>

#include "platform/core/Clock.h"

namespace velmora::platform {
namespace {

TEST(Uptime, MeasuresIntervalsAndSaturatesAtItsEnds) {
  const Uptime a = Uptime::fromMicros(1'000'000);
  EXPECT_EQ(a.adding(2.5).micros(), 3'500'000);
  EXPECT_DOUBLE_EQ(a.adding(2.5).secondsSince(a), 2.5);
  EXPECT_DOUBLE_EQ(a.secondsSince(a.adding(2.5)), -2.5);
  EXPECT_EQ(a.adding(std::nan("")), a);
  EXPECT_EQ(a.adding(std::numeric_limits<double>::infinity()), Uptime::distantFuture());
  EXPECT_EQ(a.adding(-std::numeric_limits<double>::infinity()), Uptime::distantPast());
  EXPECT_EQ(Uptime::distantFuture().addingMicroseconds(1), Uptime::distantFuture());
  EXPECT_EQ(Uptime::distantFuture().microsecondsSince(Uptime::distantPast()), INT64_MAX);
  EXPECT_EQ(Uptime::distantPast().microsecondsSince(Uptime::distantFuture()), INT64_MIN);
  EXPECT_LT(Uptime::distantPast(), a);
}

TEST(Uptime, AManualClocksUptimeIgnoresAWallStep) {
  ManualClock clock(Date::fromUnixSeconds(1'700'000'000));
  const Uptime before = clock.uptimeNow();
  clock.setNow(Date::fromUnixSeconds(1'600'000'000));
  EXPECT_EQ(clock.uptimeNow(), before);
  clock.advance(1.5);
  EXPECT_DOUBLE_EQ(clock.uptimeNow().secondsSince(before), 1.5);
}

// The system clock's uptime is the boot time, which counts a suspend, not the monotonic clock,
// which stops in one: a week-long suspend makes a weekly sync due. Read between two boot-time
// readings, it lies between them; on a machine that has been suspended (the two clocks apart by
// more than the test's slack) it is also off the monotonic clock.
TEST(Uptime, TheSystemClockCountsASuspend) {
  const auto read = [](clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
  };
  const auto clock = Clock::system();
  const std::int64_t before = read(CLOCK_BOOTTIME);
  const std::int64_t uptime = clock->uptime().count();
  const std::int64_t after = read(CLOCK_BOOTTIME);
  EXPECT_GE(uptime, before - 1);
  EXPECT_LE(uptime, after + 1);
  const std::int64_t suspended = read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
  if (suspended > 50'000) {
    EXPECT_GT(clock->uptime().count() - read(CLOCK_MONOTONIC), suspended / 2);
  }
}

}  // namespace
}  // namespace velmora::platform
