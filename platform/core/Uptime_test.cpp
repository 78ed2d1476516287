#include "platform/core/Uptime.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::platform
