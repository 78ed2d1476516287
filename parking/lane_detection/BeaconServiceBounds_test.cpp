// What lane detection keeps and asks as the places it meets grow: car parks go with their
// beacons, passers-by are bounded by count, and car-park lookups keep their bound, their
// order and their count whatever the parking service does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "parking/lane_detection/BeaconService.h"
#include "testing/LaneDetectionTestSupport.h"

namespace velmora::lane_test {
namespace {

// Lookups answered from the script after `seconds` of virtual time, without blocking a
// thread; counts the calls under way.
class DelayedLookups final : public ParkingLookups {
 public:
  DelayedLookups(std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler,
                 std::shared_ptr<ScriptedLookups> script, double seconds)
      : scheduler_(std::move(scheduler)), script_(std::move(script)), seconds_(seconds) {}
  ~DelayedLookups() override {
    for (auto& timer : timers_) timer->cancel();
  }

  StatusResult status(const StatusRequest& request) override { return script_->status(request); }
  DetailsResult detail(const DetailsRequest& request) override { return script_->detail(request); }
  void startDetail(const DetailsRequest& request, DetailDone done) override {
    auto timer = scheduler_->makeTimer(scheduler_->globalQueue());
    {
      std::lock_guard lock(mutex_);
      asked.emplace_back(scheduler_->manualClock()->now().timeIntervalSinceReferenceDate(),
                         request.beaconID.value_or(""));
      maxUnderWay = std::max(maxUnderWay, ++underWay);
      timers_.push_back(timer);
    }
    timer->setEventHandler([this, request, done = std::move(done)] {
      {
        std::lock_guard lock(mutex_);
        --underWay;
      }
      done(script_->detail(request));
    });
    timer->schedule(seconds_, 0);
    timer->resume();
  }
  // When each beacon was asked.
  std::vector<double> askedAt(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& [t, asked] : asked) {
      if (asked == id) out.push_back(t);
    }
    return out;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return asked.size();
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<double, std::string>> asked;
  int underWay = 0;
  int maxUnderWay = 0;

 private:
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler_;
  std::shared_ptr<ScriptedLookups> script_;
  double seconds_;
  std::vector<std::shared_ptr<platform::dispatch::TimerSource>> timers_;
};

// Remembers only what a host's list views would: the size and ids of the last beacon list.
class CountingDelegate final : public BeaconServiceDelegate {
 public:
  void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& beacons) override {
    lastIds.clear();
    for (const auto& b : beacons) lastIds.push_back(b->beaconID());
    maxBeacons = std::max(maxBeacons, beacons.size());
  }
  std::vector<std::string> lastIds;
  std::size_t maxBeacons = 0;
};

class BeaconServiceBoundsTest : public VirtualServiceTest {
 protected:
  // A car park of one entry lane with two beacons of its own place (major).
  static DetailsResult smallCarPark(int n) {
    return carParkReply(1000 + n, fmt::format("P{}", n),
                        {{.laneId = 10 * n + 1, .laneType = 1, .group = 1, .beacons = {beaconId(200 + n, 1), beaconId(200 + n, 2)}}});
  }
  static DetailsResult harbour(std::int64_t entryType = 1) {
    return carParkReply(7, "Harbour",
                        {{.laneId = 101, .laneType = entryType, .group = 1, .sortOrder = 1, .beacons = {beaconId(100, 1), beaconId(100, 2)}},
                         {.laneId = 102, .laneType = 1, .group = 1, .sortOrder = 2, .beacons = {beaconId(100, 3)}}});
  }
  // Replaces the lookups the service uses (the service is made again).
  void useLookups(std::shared_ptr<ParkingLookups> replacement) {
    service.reset();
    scheduler->runUntilIdle();
    service = BeaconService::create(sdk, std::move(replacement));
    service->setDelegate(recorder);
    service->initService();
  }
  void failWith(const std::string& id, std::string result, std::string message) {
    DetailsResult r;
    r.result = std::move(result);
    r.message = std::move(message);
    lookups->carParks[id] = r;
  }
};

// Driving past car parks one after the other, with a beacon of no car park heard all along
// (so no silence resets): ten minutes after a car park's beacons were last heard, its lanes
// are let go of (nothing else holds them), and nothing of it is told after it went.
TEST_F(BeaconServiceBoundsTest, ACarParkGoesWithItsLastBeaconAndItsLanesWithIt) {
  const std::string stray = beaconId(999, 9);
  std::vector<std::weak_ptr<LaneModel>> lanes;
  double t = 0;
  for (int n = 0; n < 12; ++n) {
    lookups->add(smallCarPark(n));
    for (int s = 0; s < 8; ++s) {
      at(++t);
      report({b(1, -55, 200 + n), b(2, -60, 200 + n), b(9, -80, 999)});
    }
    ASSERT_EQ(service->getCarParkId(), 1000 + n);
    const auto held = recorder->lastLanes();
    ASSERT_EQ(held.size(), 1u) << n;
    lanes.push_back(held.front());
  }
  EXPECT_EQ(lookups->detailCalls, 13) << "each car park and the stray looked up once";
  const double left = t;
  while (t < left + BeaconService::kForgetUnheardBeaconAfter + 61) {
    at(++t);
    report({b(9, -80, 999)});
  }
  // What the host's delegate kept goes with it.
  recorder = std::make_shared<RecordingDelegate>();
  service->setDelegate(recorder);
  for (std::size_t n = 0; n < lanes.size(); ++n) EXPECT_TRUE(lanes[n].expired()) << "car park P" << n << " is still held";
  EXPECT_EQ(lookups->detailCalls, 13);
}

// A car park whose beacons were all forgotten is looked up again when it is heard again, and
// what the service says of it then is what counts: here lane 101 was made an exit lane in
// the meantime, so the entry lane 102 is the closest, not 101.
TEST_F(BeaconServiceBoundsTest, ACarParkHeardAgainAfterItsBeaconsWereForgottenIsLookedUpAgain) {
  lookups->add(harbour());
  lookups->add(smallCarPark(1));
  double t = 0;
  for (; t < 10;) {
    at(++t);
    report({b(1, -55), b(3, -60)});
  }
  ASSERT_NE(service->getClosestLane(), nullptr);
  ASSERT_EQ(service->getClosestLane()->laneId(), 101);
  const int calls = lookups->detailCalls;
  // Another car park for eleven minutes; meanwhile lane 101 becomes an exit lane.
  lookups->add(harbour(2));
  while (t < 10 + BeaconService::kForgetUnheardBeaconAfter + 61) {
    at(++t);
    report({b(1, -55, 201), b(2, -60, 201)});
  }
  ASSERT_EQ(service->getCarParkId(), 1001);
  recorder->take();
  for (const double end = t + 10; t < end;) {
    at(++t);
    report({b(1, -55), b(3, -60)});
  }
  EXPECT_GT(lookups->detailCalls, calls) << "Harbour was not looked up again";
  EXPECT_EQ(lookups->detailIds.back(), beaconId(100, 1));
  EXPECT_EQ(service->getCarParkId(), 7);
  ASSERT_NE(service->getClosestLane(), nullptr);
  EXPECT_EQ(service->getClosestLane()->laneId(), 102) << "the exit lane 101 was named the closest entry lane";
}

// A crowd: every second a hundred new passers-by, for a hundred seconds (well within the ten
// minutes): the beacon list holds at most kMaximumBeacons, the ones named longest ago going
// first; a lane beacon named at every report stays and its lane is decided; each passer-by is
// asked about once while held, and again only when heard after it went.
TEST_F(BeaconServiceBoundsTest, PassersByAreBoundedByCountTheLongestUnnamedGoingFirst) {
  lookups->add(harbour());
  auto counting = std::make_shared<CountingDelegate>();
  service->setDelegate(counting);
  const auto passerBy = [](int k) { return b(k % 1000, -70, 5000 + k / 1000); };
  int k = 0;
  for (int s = 1; s <= 100; ++s) {
    at(s);
    std::vector<RangedBeacon> heard{b(1, -55)};
    for (int i = 0; i < 100; ++i) heard.push_back(passerBy(k++));
    report(std::move(heard));
  }
  EXPECT_EQ(counting->maxBeacons, BeaconService::kMaximumBeacons);
  ASSERT_EQ(counting->lastIds.size(), BeaconService::kMaximumBeacons);
  std::set<std::string> held(counting->lastIds.begin(), counting->lastIds.end());
  EXPECT_TRUE(held.count(beaconId(100, 1))) << "the lane beacon named at every report went";
  // The newest passers-by stay, the oldest went.
  EXPECT_TRUE(held.count(beaconId(5009, 999)));
  EXPECT_FALSE(held.count(beaconId(5000, 0)));
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(held.begin(), held.end(),
                                                   [](const std::string& id) { return id.find(":100:") == std::string::npos; })),
            BeaconService::kMaximumBeacons - 1);
  ASSERT_NE(service->getClosestLane(), nullptr);
  EXPECT_EQ(service->getClosestLane()->laneId(), 101);
  EXPECT_EQ(lookups->detailCalls, 1 + 10'000);
  // The first passer-by, gone from the list, is asked about again when it passes again.
  at(101);
  report({b(1, -55), passerBy(0)});
  EXPECT_EQ(lookups->detailCalls, 1 + 10'000 + 1);
}

// An operator's site: one report of 5,000 beacons (500 car parks of ten beacons, each car park
// its own place), more than the service holds. The report's first kMaximumBeacons are held and
// each car park among them is looked up once; the car parks only named beyond them are never
// asked about; at the same report every second for two minutes no lookup follows and the
// beacon list stays at the bound, the same beacons. Two orders of the report: the car parks one
// after the other (the last 90 only beyond the bound), and the nearest 90 car parks first with
// the other 410 spread over the rest (all 500 among the first 4,096). Both with lookups that
// answer at once, inside the pass, and ones that answer 10 ms later, as a quick service does.
TEST_F(BeaconServiceBoundsTest, AReportLargerThanTheBoundCostsOneLookupPerCarParkHeld) {
  constexpr int kCarParks = 500;
  constexpr int kPerCarPark = 10;
  constexpr int kBeacons = kCarParks * kPerCarPark;
  constexpr int kNearGrouped = 90;
  const auto major = [](int carPark) { return 1000 + carPark; };
  for (int p = 0; p < kCarParks; ++p) {
    std::vector<std::string> ids;
    for (int k = 0; k < kPerCarPark; ++k) ids.push_back(beaconId(major(p), k));
    lookups->add(carParkReply(major(p), fmt::format("P{}", p), {{.laneId = major(p), .laneType = 1, .group = 1, .beacons = ids}}));
  }
  // The car park of each position in the report.
  const auto contiguous = [](int i) { return i / kPerCarPark; };
  const auto nearFirst = [](int i) {
    constexpr int grouped = kNearGrouped * kPerCarPark;
    return i < grouped ? i / kPerCarPark : kNearGrouped + (i - grouped) % (kCarParks - kNearGrouped);
  };
  struct Case {
    const char* name;
    std::function<int(int)> carParkAt;
    double lookupSeconds;
    std::size_t lookedUp;
  };
  const Case cases[] = {
      {"car parks one after the other, answered at once", contiguous, 0, 410},
      {"car parks one after the other, answered in 10 ms", contiguous, 0.01, 410},
      {"nearest car parks grouped, answered at once", nearFirst, 0, 500},
      {"nearest car parks grouped, answered in 10 ms", nearFirst, 0.01, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraSDKConfig::setBeaconLogLevel(BeaconLogLevel::none);
    useLookups(c.lookupSeconds > 0 ? std::shared_ptr<ParkingLookups>(std::make_shared<DelayedLookups>(scheduler, lookups, c.lookupSeconds))
                                   : std::shared_ptr<ParkingLookups>(lookups));
    auto counting = std::make_shared<CountingDelegate>();
    service->setDelegate(counting);
    lookups->detailIds.clear();
    std::vector<RangedBeacon> heard;
    std::vector<std::string> ids;
    std::set<int> carParksHeld;
    std::map<int, int> seen;
    for (int i = 0; i < kBeacons; ++i) {
      const int p = c.carParkAt(i);
      heard.push_back(b(seen[p]++, -60 - i % 30, major(p)));
      ids.push_back(beaconId(major(p), seen[p] - 1));
      if (i < static_cast<int>(BeaconService::kMaximumBeacons)) carParksHeld.insert(major(p));
    }
    ASSERT_EQ(carParksHeld.size(), c.lookedUp);
    const double start = now();
    for (int s = 1; s <= 120; ++s) {
      at(start + s);
      report(heard);
      ASSERT_EQ(counting->lastIds.size(), BeaconService::kMaximumBeacons) << "at " << s;
      if (s == 2 || s == 120) {
        EXPECT_EQ(lookups->detailIds.size(), c.lookedUp) << "at " << s;
      }
    }
    EXPECT_EQ(counting->maxBeacons, BeaconService::kMaximumBeacons);
    // The first kMaximumBeacons of the report, in its order.
    EXPECT_TRUE(std::equal(counting->lastIds.begin(), counting->lastIds.end(), ids.begin()));
    // Each car park held asked about once, through one of its beacons held.
    const std::set<std::string> held(ids.begin(), ids.begin() + BeaconService::kMaximumBeacons);
    std::map<int, int> asked;
    for (const std::string& id : lookups->detailIds) {
      EXPECT_TRUE(held.count(id)) << id << " is not held";
      ++asked[std::stoi(id.substr(id.find(':') + 1))];
    }
    EXPECT_EQ(asked.size(), c.lookedUp);
    EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](const auto& a) { return a.second == 1; }));
  }
}

// One arrival at a car park costs one lookup: its lane beacons, one place, are heard together;
// the first answer names them all.
TEST_F(BeaconServiceBoundsTest, AnArrivalAtACarParkCostsOneLookup) {
  auto laneBeacons = carParkReply(9, "Quay", {{.laneId = 901, .laneType = 1, .group = 1,
                                                .beacons = {beaconId(300, 1), beaconId(300, 2), beaconId(300, 3)}},
                                               {.laneId = 902, .laneType = 1, .group = 1,
                                                .beacons = {beaconId(300, 4), beaconId(300, 5), beaconId(300, 6)}}});
  lookups->add(laneBeacons);
  auto delayed = std::make_shared<DelayedLookups>(scheduler, lookups, 0.3);
  useLookups(delayed);
  for (int s = 1; s <= 8; ++s) {
    at(s);
    report({b(1, -55, 300), b(2, -57, 300), b(3, -59, 300), b(4, -61, 300), b(5, -63, 300), b(6, -65, 300)});
  }
  EXPECT_EQ(service->getCarParkId(), 9);
  ASSERT_NE(service->getClosestLane(), nullptr);
  EXPECT_EQ(delayed->calls(), 1u) << ::testing::PrintToString(delayed->asked);
}

// Ten new passers-by a second, louder than the lane beacon and each of a place of its own,
// whose lookups answer "Failure" after half a second: the lane beacon, waiting since the
// first report, gets its turn at once; "Failure" backs off as any failure does; no more than
// kMaxLookupsInFlight calls are ever under way.
TEST_F(BeaconServiceBoundsTest, EveryWaitingBeaconGetsItsTurnAndFailureBacksOff) {
  lookups->add(harbour());
  auto delayed = std::make_shared<DelayedLookups>(scheduler, lookups, 0.5);
  useLookups(delayed);
  int k = 0;
  std::vector<RangedBeacon> crowd;
  for (int s = 1; s <= 90; ++s) {
    for (int i = 0; i < 10; ++i, ++k) {
      failWith(beaconId(k, 6000 + k), "Failure", "Unknown beacon");
      crowd.push_back(b(6000 + k, -40, k));
    }
    // Each passer-by stays in range for a minute.
    if (crowd.size() > 600) crowd.erase(crowd.begin(), crowd.begin() + 10);
    std::vector<RangedBeacon> heard = crowd;
    heard.push_back(b(1, -75));
    at(s);
    report(std::move(heard));
  }
  const auto lane = delayed->askedAt(beaconId(100, 1));
  ASSERT_FALSE(lane.empty()) << "the lane beacon never had its turn";
  EXPECT_LE(lane.front(), 2.0);
  EXPECT_EQ(lane.size(), 1u);
  EXPECT_EQ(service->getCarParkId(), 7);
  EXPECT_LE(delayed->maxUnderWay, static_cast<int>(BeaconService::kMaxLookupsInFlight));
  // The first passer-by, heard from 1 s to 60 s: asked again only after pauses of 2, 4, 8, ...
  const auto first = delayed->askedAt(beaconId(0, 6000));
  ASSERT_GE(first.size(), 2u) << "a failed lookup was never asked again";
  EXPECT_LE(first.size(), 6u) << ::testing::PrintToString(first);
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_GE(first[i] - first[i - 1], 2.0 * static_cast<double>(1u << (i - 1))) << ::testing::PrintToString(first);
  }
}

// The lanes of interest are the candidate's car park's acceptable lanes, by group and sort
// order with equal ones in lane order, narrowed to the strongest lane's group: pass after pass
// as the strongest group changes, and again when the status changes the acceptable types.
TEST_F(BeaconServiceBoundsTest, TheLanesOfInterestFollowTheGroupAndTheStatus) {
  lookups->add(carParkReply(7, "Harbour",
                            {{.laneId = 101, .laneType = 1, .group = 1, .sortOrder = 1, .beacons = {beaconId(100, 1)}},
                             {.laneId = 102, .laneType = 1, .group = 1, .sortOrder = 1, .beacons = {beaconId(100, 2)}},
                             {.laneId = 103, .laneType = 1, .group = 2, .sortOrder = 1, .beacons = {beaconId(100, 3)}},
                             {.laneId = 104, .laneType = 1, .group = 2, .sortOrder = 1, .beacons = {beaconId(100, 4)}},
                             {.laneId = 105, .laneType = 1, .group = 1, .sortOrder = 0, .beacons = {beaconId(100, 5)}},
                             {.laneId = 201, .laneType = 2, .group = 3, .sortOrder = 1, .beacons = {beaconId(100, 6)}}}));
  const auto lanes = [&] {
    std::vector<std::string> ids;
    for (const auto& l : recorder->lastLanes()) ids.push_back(laneText(l));
    return ids;
  };
  using V = std::vector<std::string>;
  at(1);
  report({b(1, -60)});
  EXPECT_EQ(lanes(), (V{"105", "101", "102"}));
  at(2);
  report({b(3, -50), b(1, -60)});
  EXPECT_EQ(lanes(), (V{"103", "104"}));
  at(3);
  report({b(2, -40), b(3, -50)});
  EXPECT_EQ(lanes(), (V{"105", "101", "102"}));
  service->setUserStatus(ScriptedLookups::inCarPark(7));
  at(10);
  report({b(6, -60), b(1, -50)});
  EXPECT_EQ(lanes(), (V{"201"}));
  service->setUserStatus(ScriptedLookups::outOfCarPark());
  at(20);
  report({b(6, -60), b(4, -50)});
  EXPECT_EQ(lanes(), (V{"103", "104"}));
}

// A parking service that takes calls and never answers them, and a host that resets at every
// gate: no more than kMaxLookupsInFlight calls are ever under way at the service, the give-up
// and the resets notwithstanding. Once the service lets its calls go (answered, or dropped
// unanswered), the beacons that wait are asked, again within the bound.
TEST_F(BeaconServiceBoundsTest, TheLookupBoundHoldsWhenTheServiceHangsAndAtEveryReset) {
  auto pending = std::make_shared<std::vector<Completion<DetailsResult>>>();
  int calls = 0;
  auto hanging = std::make_shared<WaitingParkingLookups>(
      [](const StatusRequest&, Completion<StatusResult> done) { done(ScriptedLookups::outOfCarPark(), std::nullopt); },
      [&, pending](const DetailsRequest&, Completion<DetailsResult> done) {
        ++calls;
        pending->push_back(std::move(done));
      });
  useLookups(hanging);
  int place = 0;
  std::vector<RangedBeacon> heard;
  const auto run = [&](int from, int to) {
    for (int s = from; s <= to; ++s) {
      for (int i = 0; i < 3; ++i, ++place) heard.push_back(b(1, -60, 2000 + place));
      at(s);
      report(heard);
      if (s % 5 == 0) service->reset(false);  // the host, at a gate
      scheduler->runUntilIdle();
      ASSERT_LE(pending->size(), BeaconService::kMaxLookupsInFlight) << "at " << s;
    }
  };
  run(1, 60);
  EXPECT_EQ(calls, static_cast<int>(BeaconService::kMaxLookupsInFlight));

  // Answered (no car park): the slots are free again and the next beacons are asked.
  for (auto& done : *pending) {
    DetailsResult none;
    none.result = "Failure";
    none.message = "Http Status failed: 404";
    done(none, std::nullopt);
  }
  pending->clear();
  run(61, 62);
  EXPECT_EQ(calls, 2 * static_cast<int>(BeaconService::kMaxLookupsInFlight));
  // Let go of unanswered (a session torn down): the same.
  pending->clear();
  run(63, 64);
  EXPECT_EQ(calls, 3 * static_cast<int>(BeaconService::kMaxLookupsInFlight));
}

}  // namespace
}  // namespace velmora::lane_test
