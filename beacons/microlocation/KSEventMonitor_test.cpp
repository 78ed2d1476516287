/*
 * Drives the monitor by hand on a virtual clock, advancing the scheduler between passes so dates
 * and uptimes move only when a test moves them. The tests cover the repeat, start and expiry
 * limits, which filters run on an empty pass, and how event ids follow contexts. They also check
 * how an event is completed from the first beacon and how the cached snapshot follows changes
 * between firings.
 */
#include "beacons/microlocation/KSEventMonitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSMapPoint.h"
#include "beacons/model/KSPoint.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/sim/SimApp.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using Beacons = KSEventMonitor::Beacons;

// The beacon starts with only an id and an accuracy; each test adds the site ids, records and
// fields it needs.
std::shared_ptr<KSBeacon> beacon(const std::string& id, double accuracy = 1.0) {
  auto b = std::make_shared<KSBeacon>();
  b->setBeaconID(id);
  b->setAccuracy(accuracy);
  return b;
}

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromUnixSeconds(1'700'000'000));

  // Each monitor gets a fresh summary under the trigger's identifier, the scheduler's clock and no
  // handler; tests read the returned results directly.
  std::shared_ptr<KSEventMonitor> monitor(std::shared_ptr<KSTrigger> trigger,
                                          std::shared_ptr<platform::app::Application> app = nullptr) {
    auto summary = std::make_shared<KSEventSummary>();
    summary->setEventIdentifier(trigger->eventIdentifier());
    return std::make_shared<KSEventMonitor>(std::move(trigger), nullptr, summary, scheduler->clock(), std::move(app));
  }
  // The single filter keeps every beacon, so any non-empty pass fires until the repeat count ends
  // it.
  static std::shared_ptr<KSTrigger> keepAll(std::int64_t repeat) {
    auto t = KSTrigger::initWithIdentifier("t", {KSEventFilter::filterByPredicate([](const KSBeacon&) { return true; })});
    t->setRepeatCount(repeat);
    return t;
  }
  // Runs the given number of passes one time unit apart and returns each pass's state.
  std::vector<std::int32_t> states(KSEventMonitor& m, int passes, const Beacons& beacons) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < passes; ++i) {
      out.push_back(m.triggerEventWithRangedBeacons(beacons, {})->triggerState);
      scheduler->advanceBy(1);
    }
    return out;
  }
};

TEST_F(MonitorFixture, RepeatCountValidityAndExpiry) {
  const Beacons one{beacon("a")};
  // repeatCount 0 allows one firing: after it the count is 1, which is greater than 0.
  auto once = monitor(keepAll(0));
  auto first = once->triggerEventWithRangedBeacons(one, {});
  EXPECT_EQ(first->triggerState, 1);
  EXPECT_EQ(first->triggeredCount, 1);
  EXPECT_EQ(once->triggerEventWithRangedBeacons(one, {})->triggerState, 2);

  auto thrice = monitor(keepAll(2));
  // repeatCount 2 allows three firings at counts 0, 1 and 2; the fourth pass sees 3 and returns
  // state 2.
  EXPECT_EQ(states(*thrice, 4, one), (std::vector<std::int32_t>{1, 1, 1, 2}));

  auto later = keepAll(5);
  later->setValidFrom(scheduler->clock()->now().addingTimeInterval(3600));
  auto waiting = monitor(later);
  // An hour before validFrom every pass stays at 0 and no context is built.
  EXPECT_EQ(states(*waiting, 3, one), (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_FALSE(waiting->currentFilterContext());

  auto expired = keepAll(5);
  expired->setExpiresAt(scheduler->clock()->now().addingTimeInterval(-1));
  EXPECT_EQ(monitor(expired)->triggerEventWithRangedBeacons(one, {})->triggerState, 2);

  // Nothing passing: quiet.
  EXPECT_EQ(states(*monitor(keepAll(5)), 2, {}), (std::vector<std::int32_t>{0, 0}));
}

TEST_F(MonitorFixture, OnAnEmptyPassOnlyFiltersThatAskForItRun) {
  auto exited = KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(10);
  auto t = KSTrigger::initWithIdentifier("exit", {KSEventFilter::filterByClosestBeacon(), exited});
  t->setRepeatCount(10);
  auto m = monitor(t);
  // The pass stays quiet because the exit filter passes nothing while a is still ranged.
  EXPECT_EQ(m->triggerEventWithRangedBeacons({beacon("a", 0.5)}, {})->triggerState, 0);
  // This moves 11 units, past the filter's 10. On the empty pass the closest-beacon filter is
  // skipped, and the exit filter returns a, which then completes the event's beacon id.
  scheduler->advanceBy(11);
  auto fired = m->triggerEventWithRangedBeacons({}, {});
  ASSERT_EQ(fired->triggerState, 1);
  auto snapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->beacons().size(), 1u);
  EXPECT_EQ(fired->event->beaconID(), "a");
}

TEST_F(MonitorFixture, EachFiringHasItsOwnEventID) {
  auto t = KSTrigger::initWithIdentifier("t", {KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(2)});
  t->setRepeatCount(10);
  auto m = monitor(t);
  const Beacons one{beacon("a")};
  auto f1 = m->triggerEventWithRangedBeacons(one, {});
  ASSERT_EQ(f1->triggerState, 1);
  scheduler->advanceBy(1);
  // The pass after a firing builds a fresh context with a new event id.
  EXPECT_EQ(m->triggerEventWithRangedBeacons(one, {})->triggerState, 0);
  const auto between = m->currentFilterContext()->event()->eventID();
  scheduler->advanceBy(1);
  EXPECT_EQ(m->triggerEventWithRangedBeacons(one, {})->triggerState, 0);
  // The context is kept while passes stay quiet, so its event id does not change.
  EXPECT_EQ(m->currentFilterContext()->event()->eventID(), between);
  scheduler->advanceBy(1);
  auto f2 = m->triggerEventWithRangedBeacons(one, {});
  ASSERT_EQ(f2->triggerState, 1);
  EXPECT_NE(f1->event->eventID(), f2->event->eventID());
  // The second firing carries the id created on the first quiet pass after f1, while
  // firstTriggeredAt stays at f1's date.
  EXPECT_EQ(f2->event->eventID(), between);
  EXPECT_EQ(f2->triggeredCount, 2);
  EXPECT_EQ(f2->firstTriggeredAt, f1->lastTriggeredAt);
  EXPECT_EQ(f2->event->eventIdentifier(), "t");
}

TEST_F(MonitorFixture, CompletesTheEventFromTheFirstBeacon) {
  platform::NotificationCenter center;
  velmora::testing::TempDir dir;
  auto app = platform::sim::SimApp::create(scheduler, center, dir.path());
  // Running the scheduler until idle lets the background launch take effect before the monitor
  // reads the app state.
  app->perform(platform::sim::SimApp::Step::LaunchBackground);
  scheduler->runUntilIdle();

  auto site = std::make_shared<KSSite>();
  site->setSiteID("s1");
  site->setName("North");
  auto b = beacon("b-1", 0.75);
  b->setName("Gate 1");
  b->setSiteID("s1");
  b->setSiteName("North");
  b->setRssi(platform::Value(-61));
  auto gate = std::make_shared<KSCategory>();
  gate->setCategoryID("c-1");
  gate->setName("Gate");
  b->setCategories(std::vector{gate});
  auto mp = std::make_shared<KSMapPoint>();
  mp->setMapID("m-1");
  mp->setPoint(KSPoint::pointWithXY(1.5, -2));
  b->setMapPoint(mp);

  // A host filter that names the site itself: the monitor leaves it alone.
  auto own = std::make_shared<KSEventFilter>([](KSEventFilterContext& c, platform::Value&) {
    c.event()->setSiteID("host-site");
    return c.beaconsToFilter();
  });
  // The host filter writes the site id on the context's event, and only empty fields are filled,
  // so the completed copy keeps it.
  auto m = monitor(KSTrigger::initWithIdentifier("t", {own}), app);
  // b comes first, so every other field comes from it. The other beacon has no site id and adds no
  // site to the snapshot.
  auto fired = m->triggerEventWithRangedBeacons({b, beacon("other")}, {site});
  ASSERT_EQ(fired->triggerState, 1);
  const auto& e = *fired->event;
  EXPECT_EQ(e.siteID(), "host-site");
  EXPECT_EQ(e.siteName(), "North");
  EXPECT_EQ(e.beaconID(), "b-1");
  EXPECT_EQ(e.beaconName(), "Gate 1");
  EXPECT_EQ(e.categoryID(), "c-1");
  EXPECT_EQ(e.categoryName(), "Gate");
  EXPECT_EQ(e.rssi().toInt64(), -61);
  EXPECT_EQ(e.accuracy().toDouble(), 0.75);
  EXPECT_EQ(e.mapID(), "m-1");
  EXPECT_EQ(e.mapX().toDouble(), 1.5);
  EXPECT_EQ(e.mapY().toDouble(), -2.0);
  // The clock does not move during the pass, so beganAt equals the time read afterwards and
  // endedAt copies it.
  EXPECT_EQ(e.beganAt(), scheduler->clock()->now());
  EXPECT_EQ(e.endedAt(), e.beganAt());
  EXPECT_EQ(e.beganInBackground(), true);
  EXPECT_EQ(e.endedInBackground(), true);
  auto snapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation);
  ASSERT_TRUE(snapshot && snapshot->sites());
  ASSERT_EQ(snapshot->sites()->size(), 1u);
  EXPECT_EQ(snapshot->sites()->front()->siteID(), "s1");
  EXPECT_EQ(snapshot->beacons().size(), 2u);
}

// The snapshot of a firing reads again whatever changed since the last one: a beacon's site
// id or site record, another beacon in its place, and the id of a site record, which changes
// without the beacon changing.
TEST_F(MonitorFixture, SnapshotsFollowEveryChangeBetweenFirings) {
  auto s1 = std::make_shared<KSSite>(), s2 = std::make_shared<KSSite>();
  s1->setSiteID("s1");
  s2->setSiteID("s2");
  // A snapshot renders as its site ids, a bar, then each group key followed by its beacons' ids.
  // ":b r1:a" means b has an empty group key and a is grouped under the record r1.
  auto describe = [](const KSMicroLocation& snapshot) {
    std::string out;
    for (const auto& site : snapshot.sites().value_or(KSMicroLocation::Sites{})) out += *site->siteID() + " ";
    out += "|";
    for (const auto& [key, group] : *snapshot.beaconsForSiteID()) {
      out += " " + key + ":";
      for (const auto& b : group) out += *b->beaconID();
    }
    return out;
  };
  struct Case {
    const char* change;
    std::function<void(Beacons&, KSSite& record)> apply;
    const char* expected;
  };
  // Each case starts from a under site id s1 with record r1, and b under s1 with no record. Site
  // lists follow first appearance, so with a moved to s2 they read s2 then s1.
  const std::vector<Case> cases{
      {"nothing", [](Beacons&, KSSite&) {}, "s1 | :b r1:a"},
      {"the first beacon's site id", [](Beacons& l, KSSite&) { l[0]->setSiteID("s2"); }, "s2 s1 | :b r1:a"},
      {"both beacons' site ids",
       [](Beacons& l, KSSite&) {
         l[0]->setSiteID("s2");
         l[1]->setSiteID(std::nullopt);
       },
       "s2 | :b r1:a"},
      {"the first beacon's site record dropped", [](Beacons& l, KSSite&) { l[0]->setSite(nullptr); }, "s1 | :ab"},
      {"the second beacon given the site record",
       [](Beacons& l, KSSite&) { l[1]->setSite(l[0]->site()); }, "s1 | r1:ab"},
      {"the site record's id", [](Beacons&, KSSite& record) { record.setSiteID("r2"); }, "s1 | :b r2:a"},
      // Made the same way, it has had as many writes as the one it replaces.
      {"another beacon in the first one's place",
       [](Beacons& l, KSSite&) {
         l[0] = beacon("c");
         l[0]->setSiteID("s2");
         l[0]->setSite(nullptr);
       },
       "s2 s1 | :cb"},
  };
  for (const auto& c : cases) {
    auto record = std::make_shared<KSSite>();
    record->setSiteID("r1");
    Beacons list{beacon("a"), beacon("b")};
    list[0]->setSiteID("s1");
    list[0]->setSite(record);
    list[1]->setSiteID("s1");
    auto m = monitor(keepAll(100));
    // There are two firings before the change: the first fills the cache and the second reads from
    // it, so each change is checked against a warm cache.
    for (int i = 0; i < 2; ++i) {
      auto fired = m->triggerEventWithRangedBeacons(list, {s1, s2});
      ASSERT_EQ(fired->triggerState, 1);
      EXPECT_EQ(describe(*std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation)), "s1 | :b r1:a");
    }
    // The change is applied in place to the same beacons or record, so only the change stamps, or
    // the record's own id, can reveal it.
    c.apply(list, *record);
    auto fired = m->triggerEventWithRangedBeacons(list, {s1, s2});
    ASSERT_EQ(fired->triggerState, 1) << c.change;
    EXPECT_EQ(describe(*std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation)), c.expected)
        << c.change;
  }
}

}  // namespace
}  // namespace velmora::kestrine
