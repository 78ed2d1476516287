// Beacon visits while the phone's clock is set back or forward at an awkward moment (NTP, a
// time-zone trip, the user): when a visit ends, is resumed or is dropped, on the phone's
// uptime, is the same as in the run without the step, and the dates it is posted with are the
// wall clock's.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "beacons/microlocation/KSVisitTracker.h"
#include "beacons/model/KSBeacon.h"
#include "platform/sim/SimPlatform.h"

namespace velmora::kestrine {
namespace {

constexpr double kNever = 1e9;

// The store holds one visit of SN-1 left open by an earlier run, last ranged some seconds
// before the start (by its date); it has no rows for new visits.
struct Store : KSVisitStorePort {
  std::shared_ptr<KSBeaconVisit> managedBeaconVisitForSerialNumber(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeaconRegionVisit> managedBeaconRegionVisitForIdentifier(const std::string&) override {
    return nullptr;
  }
  void deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(platform::Date, std::int64_t) override {}
  void fetchUnEndedAndResumableBeaconVisits(platform::Date, VisitsHandler handler) override { handler({stored}); }
  void fetchUnPostedBeaconVisits(platform::Date, VisitsHandler handler) override { handler({}); }
  void saveContext() override {}
  std::shared_ptr<KSBeaconVisit> stored;
};

struct Subscriber : KSVisitTrackerDelegate {
  explicit Subscriber(std::vector<std::string>& lines, const platform::sim::SimPlatform& phone)
      : lines(lines), phone(phone) {}
  void visitTrackerDidBeginVisitForBeaconsWithSerialNumbers(SerialNumbers s) override { add("begin", s); }
  void visitTrackerDidEndVisitForBeaconsWithSerialNumbers(SerialNumbers s) override { add("end", s); }
  void add(const char* what, const SerialNumbers& s) {
    for (const auto& serial : s) lines.push_back(fmt::format("{:.0f} {} {}", phone.elapsed(), what, serial));
  }
  std::vector<std::string>& lines;
  const platform::sim::SimPlatform& phone;
};

// One pass a second for 60 s. Beacon SN-1 is ranged at `seen` seconds; the wall clock is set by
// stepSeconds at stepAt seconds of uptime. The lines: what the subscriber hears, each visit
// posted (numbered in the order visits began), and each change of the visit tracked for SN-1:
// none, or its number, open or closed.
// With storedRangedAgo, the tracker starts by reloading the stored visit (a negative age: a
// date ahead of the clock).
std::vector<std::string> visits(const std::vector<std::pair<int, int>>& seen, double stepSeconds, double stepAt,
                                std::optional<double> storedRangedAgo = std::nullopt) {
  platform::sim::SimPlatform phone;
  std::vector<std::string> lines;
  std::map<std::string, int> numbers;  // by the visit's own id
  auto number = [&](const KSBeaconVisit* v) {
    return numbers.try_emplace(v->beaconVisitID().value_or("?"), static_cast<int>(numbers.size()) + 1).first->second;
  };

  KSVisitTracker::Ports ports;
  ports.scheduler = phone.scheduler;
  std::map<std::string, double> beganAfter;  // by the visit's id: when it began, on uptime
  ports.postBeaconVisit = [&](std::shared_ptr<KSBeaconVisit> v) {
    // Posted when it begins, dated by the wall clock, stepped or not; and when it ends, the
    // uptime it lasted after its begin (a reloaded one at its last ranging).
    const auto id = v->beaconVisitID().value_or("?");
    if (!v->endedAt()) {
      EXPECT_EQ(v->beganAt(), phone.scheduler->clock()->now());
      beganAfter.try_emplace(id, phone.elapsed());
    } else if (id == "stored") {
      EXPECT_EQ(*v->endedAt(), std::max(*v->lastRangedAt(), *v->beganAt()));
    } else {
      EXPECT_EQ(*v->endedAt(), v->beganAt()->addingTimeInterval(phone.elapsed() - beganAfter[id]));
    }
    lines.push_back(fmt::format("{:.0f} post visit {} {}", phone.elapsed(), number(v.get()),
                                v->endedAt() ? "ended" : "open"));
  };
  auto store = std::make_shared<Store>();
  if (storedRangedAgo) {
    const auto now = phone.scheduler->clock()->now();
    store->stored = std::make_shared<KSBeaconVisit>();
    store->stored->setBeaconVisitID("stored");
    store->stored->setSerialNumber("SN-1");
    store->stored->setBeganAt(now.addingTimeInterval(-600));
    store->stored->setLastRangedAt(now.addingTimeInterval(-*storedRangedAgo));
    ports.store = [store] { return store; };
  }
  auto tracker = KSVisitTracker::create(ports);
  auto subscriber = std::make_shared<Subscriber>(lines, phone);
  tracker->addDelegate(subscriber);
  if (storedRangedAgo) {
    tracker->sdkDidStartRunning();
    phone.runUntilIdle();
  }

  auto beacon = std::make_shared<KSBeacon>();
  beacon->setSerialNumber("SN-1");
  beacon->setProximity(2);
  beacon->setAccuracy(1.0);
  std::string state = "none";
  bool stepped = false;
  for (int t = 0; t <= 60; ++t) {
    if (!stepped && t >= stepAt) {
      stepped = true;
      phone.stepWallClock(stepSeconds);
    }
    std::vector<std::shared_ptr<KSBeacon>> ranged;
    for (const auto& [from, to] : seen) {
      if (from <= t && t <= to) {
        beacon->setLastRangedAt(phone.scheduler->clock()->now());
        ranged.push_back(beacon);
        break;
      }
    }
    tracker->beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(nullptr, ranged);
    phone.runUntilIdle();
    const auto visit = tracker->currentBeaconVisitForSerialNumber("SN-1");
    const auto now = visit ? fmt::format("visit {} {}", number(visit.get()), visit->isCurrentlyVisiting() ? "open" : "closed")
                           : std::string("none");
    if (now != state) lines.push_back(fmt::format("{} tracked: {}", t, state = now));
    phone.advanceBy(1);
  }
  return lines;
}

TEST(VisitsAcrossClockSteps, AVisitEndsIsResumedAndIsDroppedAsInTheRunWithoutAStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> seen;
    std::vector<std::string> steady;
    std::vector<double> stepAt;  // awkward moments for the steps
  };
  const std::vector<Case> cases{
      {"back 13 s after it was last ranged: the ended visit is resumed",
       {{0, 5}, {18, 20}},
       {"0 post visit 1 open", "0 begin SN-1", "0 tracked: visit 1 open", "12 post visit 1 ended", "12 end SN-1",
        "12 tracked: visit 1 closed", "18 tracked: visit 1 open", "27 post visit 1 ended", "27 end SN-1",
        "27 tracked: visit 1 closed", "42 tracked: none"},
       // Three misses counted but not yet ended; ended and resumable; the second absence.
       {8.0, 15.0, 30.0}},
      {"back 25 s after: the visit was dropped at 22 s and a new one begins",
       {{0, 5}, {30, 33}},
       {"0 post visit 1 open", "0 begin SN-1", "0 tracked: visit 1 open", "12 post visit 1 ended", "12 end SN-1",
        "12 tracked: visit 1 closed", "27 tracked: none", "30 post visit 2 open", "30 begin SN-1",
        "30 tracked: visit 2 open", "40 post visit 2 ended", "40 end SN-1", "40 tracked: visit 2 closed",
        "55 tracked: none"},
       // Just before the window closes: a clock set back must not keep the visit.
       {20.0, 25.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(visits(c.seen, 0, kNever), c.steady);
    for (const double at : c.stepAt) {
      for (const double seconds : {-3600.0, -60.0, 10.0, 400.0 * 86400.0}) {
        SCOPED_TRACE(fmt::format("clock set by {} s at {} s", seconds, at));
        EXPECT_EQ(visits(c.seen, seconds, at), c.steady);
      }
    }
  }
}

// A visit reloaded at start is as old as its stored date says, and from then on ages on
// uptime: a clock set afterwards neither drops it early nor keeps it. A stored date ahead of
// the clock cannot be when the beacon was last ranged: that visit counts as long unseen.
TEST(VisitsAcrossClockSteps, AReloadedVisitAgesFromItsStoredDateThenOnUptime) {
  struct Case {
    const char* name;
    double storedRangedAgo;
    std::vector<std::string> steady;
  };
  const std::vector<Case> cases{
      {"last ranged 10 s before the start: ended at the seventh miss, dropped 22 s after it was ranged",
       10.0,
       {"0 tracked: visit 1 open", "6 post visit 1 ended", "6 end SN-1", "6 tracked: visit 1 closed",
        "12 tracked: none"}},
      {"last ranged an hour ahead of the clock: ended and dropped once three misses are counted",
       -3600.0,
       {"0 tracked: visit 1 open", "3 post visit 1 ended", "3 end SN-1", "3 tracked: none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(visits({}, 0, kNever, c.storedRangedAgo), c.steady);
    for (const double seconds : {-3600.0, -60.0, 10.0, 400.0 * 86400.0}) {
      SCOPED_TRACE(fmt::format("clock set by {} s after the reload", seconds));
      EXPECT_EQ(visits({}, seconds, 0.0, c.storedRangedAgo), c.steady);
    }
  }
}

// How long a visit lasted, by its dates, when the tracker ends it: one pass a second, the
// beacon ranged over `seen`, the wall clock set by `step` at `stepAt` seconds of uptime. With
// storedRangedAgo, the store holds a visit of SN-1 left open (a power cut), begun 60 s before
// its last ranging, which the tracker reloads at the start and never sees again.
std::optional<double> lasted(std::pair<int, int> seen, double step, double stepAt,
                             std::optional<double> storedRangedAgo = std::nullopt) {
  platform::sim::SimPlatform phone;
  std::optional<double> out;
  KSVisitTracker::Ports ports;
  ports.scheduler = phone.scheduler;
  ports.postBeaconVisit = [&](std::shared_ptr<KSBeaconVisit> v) {
    if (v->endedAt() && !out) out = v->endedAt()->timeIntervalSince(*v->beganAt());
  };
  auto store = std::make_shared<Store>();
  if (storedRangedAgo) {
    const auto ranged = phone.scheduler->clock()->now().addingTimeInterval(-*storedRangedAgo);
    store->stored = std::make_shared<KSBeaconVisit>();
    store->stored->setBeaconVisitID("stored");
    store->stored->setSerialNumber("SN-1");
    store->stored->setBeganAt(ranged.addingTimeInterval(-60));
    store->stored->setLastRangedAt(ranged);
    ports.store = [store] { return store; };
  }
  auto tracker = KSVisitTracker::create(ports);
  if (storedRangedAgo) {
    tracker->sdkDidStartRunning();
    phone.runUntilIdle();
  }
  auto beacon = std::make_shared<KSBeacon>();
  beacon->setSerialNumber("SN-1");
  beacon->setProximity(2);
  beacon->setAccuracy(1.0);
  for (int t = 0; t <= 60 && !out; ++t) {
    if (t == stepAt) phone.stepWallClock(step);
    std::vector<std::shared_ptr<KSBeacon>> ranged;
    if (!storedRangedAgo && seen.first <= t && t <= seen.second) {
      beacon->setLastRangedAt(phone.scheduler->clock()->now());
      ranged.push_back(beacon);
    }
    tracker->beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(nullptr, ranged);
    phone.runUntilIdle();
    phone.advanceBy(1);
  }
  return out;
}

// A visit ends on its own line: a live one lasts the uptime it was followed (here 12 s, to the
// seventh missed pass), whatever the wall clock did meanwhile; one reloaded after a power cut
// ends at its last ranging, without the hours the unit was off; none ends before it began.
TEST(VisitsAcrossClockSteps, AVisitEndsAfterItBeganByTheTimeItLasted) {
  struct Case {
    const char* name;
    double step, stepAt;
    std::optional<double> storedRangedAgo;
    double lasted;
  };
  const Case cases[] = {
      {"live, the clock set back an hour", -3600, 3, std::nullopt, 12},
      {"live, booted a day behind and set right", 86400, 3, std::nullopt, 12},
      {"live, set forward a year", 365 * 86400.0, 8, std::nullopt, 12},
      {"reloaded 14 h after a power cut", 0, 1e9, 14 * 3600.0, 60},
      {"reloaded on a clock a day behind", 0, 1e9, -86400 + 3.0, 60},
      {"reloaded on a clock a day behind, set right 2 s in", 86400, 2, -86400 + 3.0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lasted({0, 5}, c.step, c.stepAt, c.storedRangedAgo), std::optional<double>(c.lasted));
  }
}

// The dates a visit is posted with at its end, as seconds after its begin: one pass a second,
// the beacon ranged from 0 to 30 s, the wall clock set by `step` at `stepAt` seconds of uptime:
// before the pass's ranging is stamped, or (stampedBeforeStep) between the stamp and the pass.
struct Stamps {
  double lastRanged = -1, ended = -1;
  friend bool operator==(const Stamps&, const Stamps&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Stamps& s) {
    return out << "last ranged " << s.lastRanged << " s, ended " << s.ended << " s after the begin";
  }
};

std::optional<Stamps> endStamps(double step, double stepAt, bool stampedBeforeStep) {
  platform::sim::SimPlatform phone;
  std::optional<Stamps> out;
  KSVisitTracker::Ports ports;
  ports.scheduler = phone.scheduler;
  ports.postBeaconVisit = [&](std::shared_ptr<KSBeaconVisit> v) {
    if (!v->endedAt() || out || !v->lastRangedAt()) return;
    out = Stamps{v->lastRangedAt()->timeIntervalSince(*v->beganAt()), v->endedAt()->timeIntervalSince(*v->beganAt())};
  };
  auto tracker = KSVisitTracker::create(ports);
  auto beacon = std::make_shared<KSBeacon>();
  beacon->setSerialNumber("SN-1");
  beacon->setProximity(2);
  beacon->setAccuracy(1.0);
  for (int t = 0; t <= 60 && !out; ++t) {
    std::vector<std::shared_ptr<KSBeacon>> ranged;
    if (t == stepAt && !stampedBeforeStep) phone.stepWallClock(step);
    if (t <= 30) {
      beacon->setLastRangedAt(phone.scheduler->clock()->now());
      ranged.push_back(beacon);
    }
    if (t == stepAt && stampedBeforeStep) phone.stepWallClock(step);
    tracker->beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(nullptr, ranged);
    phone.runUntilIdle();
    phone.advanceBy(1);
  }
  return out;
}

// A visit's dates are on one clock, its own: begun, last ranged and ended in that order, each
// as far from its begin as the uptime between them, whatever the wall clock did meanwhile (the
// clock set back an hour 10 s into a 30 s visit, a phone booted a day behind and set right).
TEST(VisitsAcrossClockSteps, AVisitsDatesStayOrderedAndOnItsOwnClock) {
  const Stamps steady{30, 37};  // last ranged at 30 s; ended at the seventh missed pass
  ASSERT_EQ(endStamps(0, kNever, false), std::optional(steady));
  struct Case {
    const char* name;
    double step, stepAt;
    bool stampedBeforeStep;
  };
  const Case cases[] = {
      {"set back an hour at 10 s", -3600, 10, false},
      {"set forward a day at 10 s", 86400, 10, false},
      {"set back an hour at the last ranging", -3600, 30, false},
      {"set forward a day between the last ranging's stamp and its pass", 86400, 30, true},
      {"set back an hour between the last ranging's stamp and its pass", -3600, 30, true},
      {"set back an hour between the first ranging's stamp and its pass", -3600, 0, true},
      {"set forward a day after the last ranging", 86400, 33, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endStamps(c.step, c.stepAt, c.stampedBeforeStep), std::optional(steady));
  }
}

}  // namespace
}  // namespace velmora::kestrine
