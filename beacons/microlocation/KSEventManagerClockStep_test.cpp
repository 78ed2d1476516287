// Triggers and logged events while the phone's clock is set back or forward at an awkward
// moment (NTP, a time-zone trip, the user): what fires, and when on the phone's uptime, is the
// same as in the run without the step, and the dates in the events are the wall clock's.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSEventManagerPorts.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/microlocation/KSTrigger.h"
#include "beacons/model/KSEvent.h"
#include "platform/sim/SimPlatform.h"
#include "testing/OfflineSdkPhone.h"

namespace velmora::kestrine {
namespace {

using velmora::testing::OfflineSdkPhone;

constexpr double kNever = 1e9;
const std::vector<double> kSteps{-3600.0, -60.0, 10.0, 400.0 * 86400.0};

struct Heard : KSEventManagerDelegate {
  explicit Heard(const platform::sim::SimPlatform& phone) : phone(phone) {}
  void eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>&,
                                  const std::shared_ptr<KSTriggeredEvent>& e) override {
    lines.push_back(fmt::format("{:.1f} {} {}", phone.elapsed(), e->event->eventIdentifier().value_or("?"),
                                e->event->beaconID().value_or("?")));
  }
  const platform::sim::SimPlatform& phone;
  std::vector<std::string> lines;
};

std::shared_ptr<KSTrigger> trigger(const std::string& id, KSTrigger::Filters filters) {
  auto t = KSTrigger::initWithIdentifier(id, std::move(filters));
  t->setRepeatCount(1000);
  return t;
}

// Beacon b-1 is heard from 1 s to 20 s, b-2 from 25 s to 45 s. Trigger "dwell" fires for a
// beacon heard for more than 5 s (gaps up to 3 s), then for the same beacon at most every 8 s;
// trigger "every-10" fires for whatever is heard, at most every 10 s. The wall clock is set by
// stepSeconds at stepAt seconds of uptime.
std::vector<std::string> firings(double stepSeconds, double stepAt) {
  OfflineSdkPhone sdk;
  auto& phone = sdk.phone;
  const std::string uuid(OfflineSdkPhone::kProximityUuid);
  platform::Error error;
  auto loaded = KSMicroLocationManager::sharedManager()->loadSitesFromJSON(R"({
    "sites": [{"id": "site"}],
    "beacons": [
      {"id": "b-1", "siteID": "site", "proximityUUID": ")" + uuid + R"(", "major": 1, "minor": 1},
      {"id": "b-2", "siteID": "site", "proximityUUID": ")" + uuid + R"(", "major": 1, "minor": 2}]})",
                                                                           &error);
  EXPECT_TRUE(loaded) << error.localizedDescription;
  if (!loaded) return {};

  auto manager = KSEventManager::sharedManager();
  auto heard = std::make_shared<Heard>(phone);
  manager->setDelegate(heard);
  // The event handed over carries the wall clock's date of the pass, stepped or not.
  auto wallDated = [&](const std::shared_ptr<KSTriggeredEvent>& e) {
    const auto began = e->event->beganAt();
    ASSERT_TRUE(began);
    EXPECT_EQ(*began, phone.scheduler->clock()->now());
    EXPECT_EQ(e->lastTriggeredAt, began);
  };
  manager->monitorEventWithTrigger(trigger("dwell", {KSEventFilter::filterByMinTimeIntervalBeaconMatched(5, 3),
                                                     KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(8)}),
                                   wallDated);
  manager->monitorEventWithTrigger(trigger("every-10", {KSEventFilter::filterByMinTimeIntervalBetweenTriggers(10)}),
                                   wallDated);

  bool stepped = false;
  std::optional<platform::Uuid> first, second;
  for (int tenth = 1; tenth <= 500; ++tenth) {
    if (!stepped && tenth / 10.0 >= stepAt) {
      stepped = true;
      phone.stepWallClock(stepSeconds);
    }
    if (tenth == 10) first = sdk.addBeacon(1, 1, -60);
    if (tenth == 200) phone.radio->removeAdvertiser(*first);
    if (tenth == 250) second = sdk.addBeacon(1, 2, -60);
    if (tenth == 450) phone.radio->removeAdvertiser(*second);
    phone.advanceBy(0.1);
  }
  manager->removeAllMonitoredEvents();
  return heard->lines;
}

TEST(EventsAcrossClockSteps, TriggersFireAsInTheRunWithoutAStep) {
  const auto steady = firings(0, kNever);
  // The run itself: each beacon's dwell fires more than once, and the frequency trigger for both.
  auto count = [&](const std::string& what) {
    return std::count_if(steady.begin(), steady.end(), [&](const std::string& l) { return l.ends_with(what); });
  };
  EXPECT_GE(count("dwell b-1"), 2) << ::testing::PrintToString(steady);
  EXPECT_GE(count("dwell b-2"), 2) << ::testing::PrintToString(steady);
  EXPECT_GE(count("every-10 b-1"), 2) << ::testing::PrintToString(steady);
  EXPECT_GE(count("every-10 b-2"), 1) << ::testing::PrintToString(steady);
  // While the first dwell is counted, between firings, and between the two stays.
  for (const double at : {3.0, 14.5, 22.0}) {
    for (const double seconds : kSteps) {
      SCOPED_TRACE(fmt::format("clock set by {} s at {} s", seconds, at));
      EXPECT_EQ(firings(seconds, at), steady);
    }
  }
}

// The poster's side: each event handed over, stamped with the phone's uptime.
struct Poster : KSEventPoster {
  explicit Poster(const platform::sim::SimPlatform& phone) : phone(phone) {}
  void postEvent(const std::shared_ptr<KSEvent>& e) override {
    lines.push_back(fmt::format("{:.0f} {}", phone.elapsed(), e->eventIdentifier().value_or("?")));
  }
  const platform::sim::SimPlatform& phone;
  std::vector<std::string> lines;
};

// An event logged every 5 s for 150 s, and one of priority 1 at 72 s and at 77 s; the wall
// clock is set by stepSeconds at stepAt seconds of uptime.
std::vector<std::string> posts(double stepSeconds, double stepAt) {
  platform::sim::SimPlatform phone;
  auto poster = std::make_shared<Poster>(phone);
  auto manager = KSEventManager::create({.poster = poster, .scheduler = phone.scheduler,
                                         .notificationCenter = phone.center.get()});
  bool stepped = false;
  for (int t = 0; t <= 150; ++t) {
    if (!stepped && t >= stepAt) {
      stepped = true;
      phone.stepWallClock(stepSeconds);
    }
    const bool priority = t == 72 || t == 77;
    if (t % 5 == 0 || priority) {
      auto event = std::make_shared<KSEvent>();
      event->setEventID(fmt::format("id-{}", t));
      event->setEventIdentifier(fmt::format("{}-{}", priority ? "priority" : "at", t));
      event->setBeganAt(phone.scheduler->clock()->now());
      manager->logEvent(event, priority ? 1 : 0);
    }
    phone.advanceBy(1);
  }
  return poster->lines;
}

TEST(EventsAcrossClockSteps, LoggedEventsAreSpacedAsInTheRunWithoutAStep) {
  const auto steady = posts(0, kNever);
  // The run itself: the first goes at once, the next ones once a minute has passed, and
  // those waiting with a priority one once ten seconds have (the one at 72 s waits).
  std::vector<std::string> expected{"0 at-0"};
  for (int t = 5; t <= 65; t += 5) expected.push_back(fmt::format("65 at-{}", t));
  for (const char* e : {"77 priority-77", "77 priority-72", "77 at-70", "77 at-75"}) expected.emplace_back(e);
  for (int t = 80; t <= 140; t += 5) expected.push_back(fmt::format("140 at-{}", t));
  ASSERT_EQ(steady, expected);
  // Between the first two posts, and just before the priority events.
  for (const double at : {30.0, 70.0}) {
    for (const double seconds : kSteps) {
      SCOPED_TRACE(fmt::format("clock set by {} s at {} s", seconds, at));
      EXPECT_EQ(posts(seconds, at), steady);
    }
  }
}

// A store whose rows are never marked posted (the cloud has not taken them): every event
// stored comes back from the unposted-events fetch, as a copy.
struct UnpostedStore : KSEventStore {
  bool localStorageEnabled() override { return true; }
  std::shared_ptr<KSEventSummary> eventSummaryForIdentifier(const std::string&) override { return nullptr; }
  void storeEventSummary(const KSEventSummary&) override {}
  void storeEvent(const std::shared_ptr<KSEvent>& e) override { rows.push_back(e->copy()); }
  void deleteEventsThatBeganBeforeDate(platform::Date, std::uint64_t) override {}
  void fetchUnpostedEvents(std::function<void(Events)> success, std::function<void(platform::Error)>) override {
    Events out;
    for (const auto& e : rows) out.push_back(e->copy());
    success(out);
  }
  std::vector<std::shared_ptr<KSEvent>> rows;
};

// Events A at 0 s and B at 61 s go out at once; the unposted rows are fetched again at 62 s;
// C goes out at 700 s. The wall clock is set by stepSeconds at 1 s. The lines: the posts, and
// how many handed-over events the manager still remembers at the end.
std::vector<std::string> handedOver(double stepSeconds) {
  platform::sim::SimPlatform phone;
  auto poster = std::make_shared<Poster>(phone);
  auto store = std::make_shared<UnpostedStore>();
  auto manager = KSEventManager::create({.store = store, .poster = poster, .scheduler = phone.scheduler,
                                         .notificationCenter = phone.center.get()});
  auto log = [&](const std::string& id) {
    auto event = std::make_shared<KSEvent>();
    event->setEventID(id);
    event->setEventIdentifier(id);
    event->setBeganAt(phone.scheduler->clock()->now());
    manager->logEvent(event, 0);
  };
  log("A");
  phone.advanceBy(1);
  phone.stepWallClock(stepSeconds);
  phone.advanceTo(61);
  log("B");
  phone.advanceTo(62);
  manager->postUnPostedEventsFromLocalStore();
  phone.runUntilIdle();
  phone.advanceTo(700);
  log("C");
  auto lines = poster->lines;
  lines.push_back(fmt::format("remembered {}", manager->handedOverEventCount()));
  return lines;
}

// An event handed over for posting is remembered for ten minutes of uptime, so that fetching
// the unposted rows again does not post it twice, and is then forgotten.
TEST(EventsAcrossClockSteps, HandedOverEventsAreRememberedAsInTheRunWithoutAStep) {
  const std::vector<std::string> steady{"0 A", "61 B", "700 C", "remembered 1"};
  ASSERT_EQ(handedOver(0), steady);
  for (const double seconds : kSteps) {
    SCOPED_TRACE(fmt::format("clock set by {} s", seconds));
    EXPECT_EQ(handedOver(seconds), steady);
  }
}

}  // namespace
}  // namespace velmora::kestrine
