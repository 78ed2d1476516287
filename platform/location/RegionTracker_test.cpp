#include "platform/location/RegionTracker.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualScheduler.h"

namespace velmora::platform::location {
namespace {

const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

class Quiet final : public LocationManagerDelegate {};

// The demand observer (a scanner deciding whether to scan) hears of a change of a manager's
// want of frames, and reads the want it is told of; regions that come and go while others
// stay change nothing it cares for, so it is not woken for each of them.
TEST(RegionTrackerDemand, ObserverHearsOnlyWhenTheWantOfFramesFlips) {
  auto scheduler = std::make_shared<dispatch::VirtualScheduler>();
  auto tracker = RegionTracker::create(scheduler, "tracker");
  tracker->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
  std::vector<bool> heard;
  tracker->setDemandObserver([&] { heard.push_back(tracker->wantsFrames()); });
  auto delegate = std::make_shared<Quiet>();
  auto manager = tracker->makeManager(delegate, scheduler->makeSerialQueue("client"));
  const auto a = BeaconRegion::make(kUuid, 1, "a");
  const auto b = BeaconRegion::make(kUuid, 2, "b");

  manager->startMonitoring(a);
  scheduler->runUntilIdle();
  EXPECT_EQ(heard, std::vector<bool>{true});

  // More regions, ranging started and stopped, a region replaced: frames are wanted throughout.
  manager->startMonitoring(b);
  manager->startRangingBeacons(a);
  manager->stopRangingBeacons(a);
  manager->startRangingBeacons(b);
  manager->startMonitoring(BeaconRegion::make(kUuid, 3, "a"));
  manager->stopMonitoring(a);
  manager->stopMonitoring(b);
  scheduler->runUntilIdle();
  EXPECT_EQ(heard, std::vector<bool>{true}) << "woken while frames stayed wanted";
  EXPECT_EQ(manager->monitoredRegionCount(), 0u);

  // The last ranged region goes: nothing is wanted any more.
  manager->stopRangingBeacons(b);
  scheduler->runUntilIdle();
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));

  // Ranging alone wants frames too; dropping the manager ends its want.
  manager->startRangingBeacons(a);
  scheduler->runUntilIdle();
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
  manager.reset();
  scheduler->runUntilIdle();
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace velmora::platform::location
