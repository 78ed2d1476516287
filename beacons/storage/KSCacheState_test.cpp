#include "beacons/storage/KSCacheState.h"

#include <gtest/gtest.h>

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::ManualClock;

TEST(KSCacheStateTest, ExpiryTestsAnswerByTheAgeOfTheirDate) {
  auto clock = std::make_shared<ManualClock>(Date::fromReferenceSeconds(800'000'000));
  const Date now = clock->now();
  KSCacheState fresh(clock);
  EXPECT_TRUE(fresh.hasFullSyncExpiredForTimeInterval(3600));
  EXPECT_TRUE(fresh.hasCacheRefreshExpiredForTimeInterval(3600));
  EXPECT_TRUE(fresh.requiresValidationAfterTimeInterval(3600));
  EXPECT_EQ(fresh.objectCountAfterLastSync(), 0);
  EXPECT_FALSE(fresh.latestModifiedAt());

  struct Case {
    double ago;
    double interval;
    bool expired;
  } cases[] = {
      {600, 3600, false},   // ten minutes ago
      {7200, 3600, true},   // two hours ago
      {3600, 3600, false},  // exactly the interval: not more than it
      {3600.000001, 3600, true},
      {-60, 3600, true},    // in the future: the clock went back since, its age is unknown
      {0, 0, false},
  };
  for (const auto& k : cases) {
    KSCacheState s(clock);
    const Date d = now.addingTimeInterval(-k.ago);
    s.setLastCompletedFullSync(d);
    s.setLastCompletedRefresh(d);
    s.setLastValidatedWithNoActionRequired(d);
    EXPECT_EQ(s.hasFullSyncExpiredForTimeInterval(k.interval), k.expired) << k.ago;
    EXPECT_EQ(s.hasCacheRefreshExpiredForTimeInterval(k.interval), k.expired) << k.ago;
    EXPECT_EQ(s.requiresValidationAfterTimeInterval(k.interval), k.expired) << k.ago;
  }

  KSCacheState s(clock);
  s.setLastCompletedFullSync(now);
  EXPECT_FALSE(s.hasFullSyncExpiredForTimeInterval(3600));
  clock->advance(3601.0);
  EXPECT_TRUE(s.hasFullSyncExpiredForTimeInterval(3600));
  EXPECT_TRUE(s.hasCacheRefreshExpiredForTimeInterval(3600));  // its own date is still unset
}

// The spacing of syncs runs on uptime from when a date was set: a step of the wall clock
// either way neither stretches nor cuts it. Each row against the run without a step.
TEST(KSCacheStateTest, TheSpacingRunsOnUptimeWhateverTheWallClockDoes) {
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    auto clock = std::make_shared<ManualClock>(Date::fromReferenceSeconds(800'000'000));
    KSCacheState s(clock);
    s.setLastCompletedFullSync(clock->now().addingTimeInterval(-100));  // a sync that ended 100 s ago
    s.setLastCompletedRefresh(clock->now());
    s.setLastValidatedWithNoActionRequired(clock->now());
    clock->setNow(clock->now().addingTimeInterval(step));
    clock->advance(299.5);
    EXPECT_FALSE(s.hasFullSyncExpiredForTimeInterval(400));
    EXPECT_FALSE(s.hasCacheRefreshExpiredForTimeInterval(300));
    EXPECT_FALSE(s.requiresValidationAfterTimeInterval(300));
    clock->advance(1.0);
    EXPECT_TRUE(s.hasFullSyncExpiredForTimeInterval(400));
    EXPECT_TRUE(s.hasCacheRefreshExpiredForTimeInterval(300));
    EXPECT_TRUE(s.requiresValidationAfterTimeInterval(300));
  }
}

}  // namespace
}  // namespace velmora::kestrine
