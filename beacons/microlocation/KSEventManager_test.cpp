/*
 * Exercises KSEventManager against in-memory fakes for the site source, event store, poster,
 * identity and delegate, all driven by a VirtualScheduler, so time only moves when a test advances
 * it. ManagerFixture wires the fakes into one manager, and range() feeds it a ranging pass.
 * Handlers and notifications run inside that pass, while delegate calls are queued on the
 * scheduler and arrive only after runUntilIdle. The tests pin site lookups, the contents of fired
 * events, trigger summaries and repeat counts, the spacing and ordering of logged events, the
 * purge and repost at launch, and the bounds on waiting and handed-over events.
 */
#include "beacons/microlocation/KSEventManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/model/KSBeacon.h"
#include "platform/app/Application.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {
namespace {

using Beacons = KSBeaconManagerInternalDelegate::Beacons;
using platform::Date;

// Counts every lookup and keeps the ids in call order, so a test can check how many sites a pass
// asked for and in what order; an id not in sites yields nullptr.
struct FakeSites : KSEventSiteSource {
  std::map<std::string, std::shared_ptr<KSSite>> sites;
  int lookups = 0;
  std::vector<std::string> looked;
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
    ++lookups;
    looked.push_back(id);
    auto it = sites.find(id);
    return it == sites.end() ? nullptr : it->second;
  }
};

// Keeps summaries in memory: summaries holds the latest one per identifier, while summaryWrites
// keeps every write in order so a test can see when the manager saved a count. Clearing enabled
// makes localStorageEnabled report no store.
struct FakeStore : KSEventStore {
  bool enabled = true;
  std::map<std::string, KSEventSummary> summaries;
  std::vector<KSEventSummary> summaryWrites;
  std::vector<std::shared_ptr<KSEvent>> events;
  std::vector<std::pair<Date, std::uint64_t>> purges;
  bool localStorageEnabled() override { return enabled; }
  std::shared_ptr<KSEventSummary> eventSummaryForIdentifier(const std::string& id) override {
    auto it = summaries.find(id);
    return it == summaries.end() ? nullptr : it->second.copy();
  }
  void storeEventSummary(const KSEventSummary& s) override {
    summaryWrites.push_back(s);
    summaries[*s.eventIdentifier()] = s;
  }
  void storeEvent(const std::shared_ptr<KSEvent>& e) override {
    // An event without an eventID is not kept, so store->events.size() counts only events the
    // manager has filled in.
    if (e->eventID()) events.push_back(e);
  }
  void deleteEventsThatBeganBeforeDate(Date d, std::uint64_t limit) override {
    purges.emplace_back(d, limit);
    // Records the date and limit of each purge, but drops only the events that began before d; the
    // limit is recorded and not applied, and events with no beganAt stay.
    std::erase_if(events, [d](const auto& e) { return e->beganAt() && *e->beganAt() < d; });
  }
  void fetchUnpostedEvents(std::function<void(Events)> success, std::function<void(platform::Error)>) override {
    Events out;
    for (const auto& e : events) {
      // Only events never marked posted come back.
      if (!e->lastPostedAt()) out.push_back(e->copy());
    }
    // Sorted by beganAt ascending, with equal times kept in insertion order; an event begun 20 s
    // ago comes before one begun 10 s ago.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->beganAt() < b->beganAt(); });
    success(out);
  }
};

// Records the identifier of each event handed to it, in order ("?" when it has none). Clearing
// ready makes canPostEvents refuse, so a test can make everything wait.
struct FakePoster : KSEventPoster {
  std::vector<std::string> posted;  // eventIdentifiers in order
  std::vector<std::shared_ptr<KSEvent>> events;
  bool ready = true;
  bool canPostEvents() override { return ready; }
  void postEvent(const std::shared_ptr<KSEvent>& e) override {
    posted.push_back(e->eventIdentifier().value_or("?"));
    events.push_back(e);
  }
};

// Fixed identifiers that the tests expect to find filled into fired and logged events.
struct FakeIdentity : KSEventIdentitySource {
  std::optional<std::string> deviceIdentifier() override { return "device-1"; }
  std::optional<std::string> sessionIdentifier() override { return "session-1"; }
};

// Keeps every triggered event it hears, in arrival order.
struct RecordingDelegate : KSEventManagerDelegate {
  std::vector<std::shared_ptr<KSTriggeredEvent>> events;
  void eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>&,
                                  const std::shared_ptr<KSTriggeredEvent>& e) override {
    events.push_back(e);
  }
};

// Members are initialised in declaration order, so the scheduler, center and fakes all exist
// before manager is created from them. The scheduler starts at a fixed time that tests move with
// advanceBy.
struct ManagerFixture : ::testing::Test {
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(Date::fromUnixSeconds(1'700'000'000));
  platform::NotificationCenter center;
  std::shared_ptr<FakeSites> sites = std::make_shared<FakeSites>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakePoster> poster = std::make_shared<FakePoster>();
  std::shared_ptr<KSEventManager> manager = KSEventManager::create(
      {.sites = sites, .identity = std::make_shared<FakeIdentity>(), .store = store, .poster = poster,
       .scheduler = scheduler, .notificationCenter = &center});

  // Runs one ranging pass with no beacon manager, as a host's ranging would.
  void range(const Beacons& beacons) { manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons); }
  // Every beacon has accuracy 1.0; an empty siteID leaves the site unset, so that beacon causes no
  // lookup.
  static std::shared_ptr<KSBeacon> beacon(const std::string& id, const std::string& siteID = "") {
    auto b = std::make_shared<KSBeacon>();
    b->setBeaconID(id);
    b->setAccuracy(1.0);
    if (!siteID.empty()) b->setSiteID(siteID);
    return b;
  }
  // The predicate keeps every beacon, so the trigger fires on any pass that has one. With the
  // default repeat count of 0 it fires once and is gone after the next pass, as
  // HandlerAndNotificationInsideThePassThenTheDelegate checks.
  static std::shared_ptr<KSTrigger> keepAll(const std::string& id, std::int64_t repeat = 0) {
    auto t = KSTrigger::initWithIdentifier(id, {KSEventFilter::filterByPredicate([](const KSBeacon&) { return true; })});
    t->setRepeatCount(repeat);
    return t;
  }
  // The eventID is derived as identifier + "-id", and beganAt is set that many seconds before the
  // scheduler's now; event("old", 4 * 86400.0) began four days before now.
  std::shared_ptr<KSEvent> event(const std::string& identifier, double begunSecondsAgo = 0) {
    auto e = std::make_shared<KSEvent>();
    e->setEventID(identifier + "-id");
    e->setEventIdentifier(identifier);
    e->setBeganAt(scheduler->clock()->now().addingTimeInterval(-begunSecondsAgo));
    return e;
  }
};

// Without a trigger, a pass looks nothing up. With one, the pass below asks for s1 and s2 once
// each and skips d, which has no site.
TEST_F(ManagerFixture, NoTriggerNoLookUpAndSitesAreCopies) {
  auto site = std::make_shared<KSSite>();
  site->setSiteID("s1");
  sites->sites["s1"] = site;
  range({beacon("a", "s1"), beacon("b", "s1")});
  EXPECT_EQ(sites->lookups, 0);

  std::shared_ptr<KSTriggeredEvent> fired;
  manager->monitorEventWithTrigger(keepAll("t"), [&](const auto& e) { fired = e; });
  range({beacon("a", "s1"), beacon("b", "s1"), beacon("c", "s2"), beacon("d")});
  EXPECT_EQ(sites->lookups, 2);  // s1 once, s2 once, none for no site
  ASSERT_TRUE(fired);
  auto snapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation);
  // s2 is not registered in FakeSites, so its lookup returns null and only s1 reaches the
  // snapshot.
  ASSERT_TRUE(snapshot && snapshot->sites() && snapshot->sites()->size() == 1);
  EXPECT_EQ(snapshot->sites()->front()->siteID(), "s1");
  // The snapshot's site is a different object from the one the source handed out.
  EXPECT_NE(snapshot->sites()->front(), site);
}

// Each pass looks up the sites of its beacons as they are then, each once, in the order they
// first come; whatever changed since the last pass, the beacons in their places, their site
// ids, their number.
TEST_F(ManagerFixture, EachPassLooksUpTheSitesOfItsBeaconsAsTheyAre) {
  // looked is both the expected lookup order and the expected order of the snapshot's sites; every
  // site is registered, so the two match.
  struct Case {
    const char* change;
    std::function<void(Beacons&)> apply;
    std::vector<std::string> looked;
  };
  const std::vector<Case> cases{
      {"nothing", [](Beacons&) {}, {"s1", "s2"}},
      {"the first one's site id", [](Beacons& l) { l[0]->setSiteID("s3"); }, {"s3", "s2", "s1"}},
      {"the second one's site id cleared", [](Beacons& l) { l[1]->setSiteID(std::nullopt); }, {"s1"}},
      {"the first two swapped", [](Beacons& l) { std::swap(l[0], l[1]); }, {"s2", "s1"}},
      // Made the same way, it has had as many writes as the one it replaces.
      {"another beacon in the first one's place", [](Beacons& l) { l[0] = beacon("x", "s2"); }, {"s2", "s1"}},
      {"none in the first one's place", [](Beacons& l) { l[0] = nullptr; }, {"s2", "s1"}},
      {"the first one gone", [](Beacons& l) { l.erase(l.begin()); }, {"s2", "s1"}},
      {"one more", [](Beacons& l) { l.push_back(beacon("d", "s4")); }, {"s1", "s2", "s4"}},
  };
  for (const char* id : {"s1", "s2", "s3", "s4"}) {
    auto site = std::make_shared<KSSite>();
    site->setSiteID(id);
    sites->sites[id] = site;
  }
  for (const auto& c : cases) {
    // Each case uses a fresh manager with no store or poster, so the passes of one case cannot
    // affect the next.
    auto m = KSEventManager::create({.sites = sites, .scheduler = scheduler, .notificationCenter = &center});
    std::shared_ptr<KSTriggeredEvent> fired;
    // Repeat count 100 keeps the trigger alive through all three passes, so the last one fires
    // too.
    m->monitorEventWithTrigger(keepAll("t", 100), [&](const auto& e) { fired = e; });
    Beacons list{beacon("a", "s1"), beacon("b", "s2"), beacon("c", "s1")};
    // Two passes over the unchanged list come first, so the manager has already seen these beacons
    // before the change. Only the third pass is checked, e.g. for a site id changed to s3 the list
    // reads s3, s2, s1, so the lookups come in that order.
    for (int i = 0; i < 2; ++i) m->beaconManagerInternalDidRangeKestrineBeacons(nullptr, list);
    c.apply(list);
    // Lookups from the first two passes are dropped, so only the pass after the change is
    // compared.
    sites->looked.clear();
    m->beaconManagerInternalDidRangeKestrineBeacons(nullptr, list);
    EXPECT_EQ(sites->looked, c.looked) << c.change;
    ASSERT_TRUE(fired) << c.change;
    std::vector<std::string> snapshotSites;
    auto snapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired->filteredMicroLocation);
    for (const auto& site : snapshot->sites().value_or(KSMicroLocation::Sites{})) snapshotSites.push_back(*site->siteID());
    EXPECT_EQ(snapshotSites, c.looked) << c.change;
  }
}

// A fired event carries the device and the session it fired in, to the handler, the delegate
// and the notification alike; a session a filter set on the event stays.
TEST_F(ManagerFixture, AFiredEventCarriesTheDeviceAndTheSession) {
  auto delegate = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate);
  std::shared_ptr<KSTriggeredEvent> handled;
  manager->monitorEventWithTrigger(keepAll("t", 10), [&](const auto& e) { handled = e; });
  range({beacon("a")});
  // Delegate calls wait on the scheduler; runUntilIdle delivers them.
  scheduler->runUntilIdle();
  ASSERT_TRUE(handled && handled->event);
  EXPECT_EQ(handled->event->sessionUUID(), "session-1");
  EXPECT_EQ(handled->event->deviceUUID(), "device-1");
  ASSERT_EQ(delegate->events.size(), 1u);
  EXPECT_EQ(delegate->events[0]->event->sessionUUID(), "session-1");

  // This filter writes its own session into the event and keeps every beacon; the test expects the
  // manager to fill in only the device and leave this session.
  auto setsSession = std::make_shared<KSEventFilter>(
      [](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
        context.event()->setSessionUUID(std::string("the host's"));
        return context.beaconsToFilter();
      });
  auto own = KSTrigger::initWithIdentifier("own", {setsSession});
  std::shared_ptr<KSTriggeredEvent> ownFired;
  manager->monitorEventWithTrigger(own, [&](const auto& e) { ownFired = e; });
  range({beacon("a")});
  scheduler->runUntilIdle();
  ASSERT_TRUE(ownFired && ownFired->event);
  EXPECT_EQ(ownFired->event->sessionUUID(), "the host's");
  EXPECT_EQ(ownFired->event->deviceUUID(), "device-1");
  // The delegate hears both triggers of the second pass, the own one with the host's session.
  std::vector<std::optional<std::string>> sessions;
  for (const auto& e : delegate->events) sessions.push_back(e->event->sessionUUID());
  std::sort(sessions.begin(), sessions.end());
  // Three events reach the delegate: "t" from the first pass, then "t" and "own" from the second.
  // The list is sorted because the order of triggers within a pass is not asserted.
  EXPECT_EQ(sessions, (std::vector<std::optional<std::string>>{"session-1", "session-1", "the host's"}));
}

TEST_F(ManagerFixture, HandlerAndNotificationInsideThePassThenTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate);
  std::vector<std::string> order;
  std::shared_ptr<KSTriggeredEvent> handled, notified;
  // Observes only notifications whose sender is this manager. The triggered event is read from
  // userInfo under KSEventManagerTriggeredEventItem, where it arrives as a KSTriggeredEventItem.
  auto token = center.addObserver(std::string(KSEventManagerTriggeredEvent), manager.get(), nullptr,
                                  [&](const platform::Notification& n) {
                                    order.push_back("notification");
                                    auto item = n.userInfo.at(std::string(KSEventManagerTriggeredEventItem)).object();
                                    // A fatal assertion inside this lambda returns from the lambda
                                    // only, not from the test.
                                    ASSERT_TRUE(item);
                                    notified = std::dynamic_pointer_cast<KSTriggeredEventItem>(*item)->event;
                                  });
  manager->monitorEventWithTrigger(keepAll("t"), [&](const auto& e) {
    order.push_back("handler");
    handled = e;
  });
  range({beacon("a")});
  // The handler and the notification have both run by the time range returns, handler first; the
  // delegate has not been called yet.
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "notification"}));
  EXPECT_TRUE(delegate->events.empty());
  scheduler->runUntilIdle();
  ASSERT_EQ(delegate->events.size(), 1u);
  EXPECT_EQ(delegate->events.front(), handled);
  EXPECT_EQ(notified, handled);

  // Repeat count 0: gone after the next pass, nothing fired again.
  range({beacon("a")});
  scheduler->runUntilIdle();
  // Still two entries: the second pass fired nothing, because the repeat-0 trigger was already
  // spent.
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(delegate->events.size(), 1u);
  EXPECT_TRUE(manager->allMonitoredEventIdentifiers().empty());
  center.removeObserver(token);
}

// A host may hold its delegate through the protocol type: it hears every triggered event.
TEST_F(ManagerFixture, ADelegateSetThroughItsProtocolTypeHearsTheEvent) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // setDelegate gets the base-class pointer, so no derived type is visible to the manager.
  std::shared_ptr<KSEventManagerDelegate> asProtocol = delegate;
  manager->setDelegate(asProtocol);
  std::shared_ptr<KSTriggeredEvent> handled;
  manager->monitorEventWithTrigger(keepAll("t"), [&](const auto& e) { handled = e; });
  range({beacon("a")});
  scheduler->runUntilIdle();
  ASSERT_EQ(delegate->events.size(), 1u);
  EXPECT_EQ(delegate->events.front(), handled);
}

// The host lets its delegate go after a firing was queued for it: the queued call finds no
// delegate and nothing is heard, while one the host keeps still hears the next firing.
TEST_F(ManagerFixture, ADelegateReleasedWhileItsCallIsQueuedHearsNothing) {
  struct CountingDelegate : KSEventManagerDelegate {
    // The counter lives outside the delegate, so the test can still read it after the delegate is
    // released.
    explicit CountingDelegate(std::shared_ptr<int> calls) : calls(std::move(calls)) {}
    void eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>&,
                                    const std::shared_ptr<KSTriggeredEvent>&) override {
      ++*calls;
    }
    std::shared_ptr<int> calls;
  };
  auto calls = std::make_shared<int>(0);
  std::shared_ptr<KSEventManagerDelegate> held = std::make_shared<CountingDelegate>(calls);
  manager->setDelegate(held);
  manager->monitorEventWithTrigger(keepAll("t"), [](const auto&) {});
  range({beacon("a")});
  // The test expects the manager not to keep the delegate alive: after this reset, the queued call
  // finds no delegate.
  held.reset();
  scheduler->runUntilIdle();
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(manager->delegate(), nullptr);

  held = std::make_shared<CountingDelegate>(calls);
  manager->setDelegate(held);
  // A new identifier is used because "t" had repeat count 0; an exact count of 1 below shows that
  // "t" did not fire again.
  manager->monitorEventWithTrigger(keepAll("u"), [](const auto&) {});
  range({beacon("a")});
  scheduler->runUntilIdle();
  EXPECT_EQ(*calls, 1);
}

TEST_F(ManagerFixture, ReplacingSavesAndRestoringContinuesTheCount) {
  manager->monitorEventWithTrigger(keepAll("t", 10));
  range({beacon("a")});
  // Writes from the first firing are discarded, so only the write made by the replacement is
  // counted.
  store->summaryWrites.clear();
  manager->monitorEventWithTrigger(keepAll("t", 10));
  ASSERT_EQ(store->summaryWrites.size(), 1u);
  EXPECT_EQ(store->summaryWrites.front().triggeredCount(), 1);

  KSEventSummary stored;
  stored.setEventIdentifier("r");
  stored.setTriggeredCount(4);
  store->summaries["r"] = stored;
  std::int64_t count = 0;
  // The true flag restores the stored count of 4, so the next firing reports 5.
  manager->monitorEventWithTrigger(keepAll("r", 4), true, [&](const auto& e) { count = e->triggeredCount; });
  range({beacon("a")});
  EXPECT_EQ(count, 5);

  stored.setEventIdentifier("z");
  stored.setTriggeredCount(1);
  store->summaries["z"] = stored;
  bool fired = false;
  // The stored count of 1 already exceeds repeat count 0, so "z" is expected to be dropped without
  // firing.
  manager->monitorEventWithTrigger(keepAll("z", 0), true, [&](const auto&) { fired = true; });
  range({beacon("a")});
  EXPECT_FALSE(fired);
  const auto ids = manager->allMonitoredEventIdentifiers();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "z"), 0);

  // Without the flag, the stored count is not used.
  bool fresh = false;
  // Without the flag, "z" starts from zero and fires.
  manager->monitorEventWithTrigger(keepAll("z", 0), [&](const auto&) { fresh = true; });
  range({beacon("a")});
  EXPECT_TRUE(fresh);
}

TEST_F(ManagerFixture, SummaryWritesOfATriggerFiringEverySecond) {
  manager->monitorEventWithTrigger(keepAll("t", 1000));
  for (int i = 0; i < 30; ++i) {
    range({beacon("a")});
    scheduler->advanceBy(1);
  }
  std::vector<std::int64_t> written;
  for (const auto& s : store->summaryWrites) written.push_back(s.triggeredCount());
  // Over 30 firings one second apart, the summary is written at the first firing and then at each
  // tenth count.
  EXPECT_EQ(written, (std::vector<std::int64_t>{1, 10, 20, 30}));
  scheduler->advanceBy(60);  // 61 s after the 30th firing
  range({beacon("a")});
  // After the long gap, count 31 is written even though it is not on the tenth-count step.
  EXPECT_EQ(store->summaryWrites.back().triggeredCount(), 31);
  EXPECT_EQ(store->summaries["t"].triggeredCount(), 31);
}

// The handler of "a" removes "b" and replaces "c" in the middle of the pass; the test expects
// neither the removed trigger nor either version of "c" to fire in that pass.
TEST_F(ManagerFixture, AMonitorRemovedOrReplacedDuringAPassFiresNothing) {
  int laterFired = 0;
  manager->monitorEventWithTrigger(keepAll("a", 10), [&](const auto&) {
    manager->removeMonitoredEvent("b");
    manager->monitorEventWithTrigger(keepAll("c", 10), [&](const auto&) { ++laterFired; });
  });
  manager->monitorEventWithTrigger(keepAll("b", 10), [&](const auto&) { ++laterFired; });
  manager->monitorEventWithTrigger(keepAll("c", 10), [&](const auto&) { ++laterFired; });
  range({beacon("x")});
  EXPECT_EQ(laterFired, 0);
}

// A priority-0 event is expected to wait until more than 60 s have passed since the last post, and
// a priority-1 event more than 10 s. When they post, priority 1 goes ahead of the waiting event
// and priority 0 after it. In every case the store keeps all three events.
TEST_F(ManagerFixture, LoggedEventsAreSpacedAfterTheLastPost) {
  struct Case {
    std::int32_t priority;
    double after;
    bool posts;
  };
  for (const Case& c : std::vector<Case>{{0, 60.0, false}, {0, 60.001, true}, {1, 10.0, false}, {1, 10.001, true},
                                         {1, 30.0, true}, {0, 30.0, false}}) {
    auto m = KSEventManager::create({.identity = std::make_shared<FakeIdentity>(), .store = store, .poster = poster,
                                     .scheduler = scheduler, .notificationCenter = &center});
    // The poster and store are shared by every case, so they are cleared for each new manager.
    // Scheduler time carries over between cases, yet each new manager is expected to post "first"
    // at once.
    poster->posted.clear();
    store->events.clear();
    m->logEvent(event("first"), 0);
    ASSERT_EQ(poster->posted, std::vector<std::string>{"first"});
    m->logEvent(event("waiting"), 0);
    scheduler->advanceBy(c.after);
    m->logEvent(event("next"), c.priority);
    const auto expected = !c.posts ? std::vector<std::string>{"first"}
                          : c.priority == 1 ? std::vector<std::string>{"first", "next", "waiting"}
                                            : std::vector<std::string>{"first", "waiting", "next"};
    EXPECT_EQ(poster->posted, expected) << "priority " << c.priority << " after " << c.after;
    EXPECT_EQ(store->events.size(), 3u);
  }
}

// The first logged event has no earlier post to space from, so it is stored and posted in the same
// call. The device, session and custom identifiers are filled in, and the unset value2 stays
// empty.
TEST_F(ManagerFixture, FirstLoggedEventIsFilledStoredAndPostedAtOnce) {
  manager->setDefaultCustomDeviceIdentifier("custom");
  manager->logEventWithIdentifier("e", "a", std::nullopt, "c");
  ASSERT_EQ(store->events.size(), 1u);
  const auto& e = *store->events.front();
  EXPECT_TRUE(e.eventID());
  EXPECT_EQ(e.eventIdentifier(), "e");
  EXPECT_EQ(e.value1(), "a");
  EXPECT_FALSE(e.value2());
  EXPECT_EQ(e.value3(), "c");
  EXPECT_EQ(e.deviceUUID(), "device-1");
  EXPECT_EQ(e.sessionUUID(), "session-1");
  EXPECT_EQ(e.customDeviceIdentifier(), "custom");
  EXPECT_EQ(poster->posted, std::vector<std::string>{"e"});
}

TEST_F(ManagerFixture, LaunchPurgesThenRepostsUnpostedInOrderOnce) {
  auto old = event("old", 4 * 86400.0);
  auto posted = event("posted", 50);
  posted->setLastPostedAt(scheduler->clock()->now());
  auto later = event("later", 10), earlier = event("earlier", 20);
  store->events = {old, posted, later, earlier};
  // "kick" is handed over for posting and "waiting" is logged but not yet posted; both are
  // also stored unposted.
  manager->logEvent(event("kick"), 0);
  manager->logEvent(event("waiting", 5), 0);
  // Posts made before launch are cleared, so only what the launch notification triggers is
  // compared.
  poster->posted.clear();
  poster->events.clear();

  manager->registerForApplicationStateTransitionNotifications();
  center.post(std::string(platform::app::kDidFinishLaunchingNotification));
  ASSERT_EQ(store->purges.size(), 1u);
  // The purge cuts at three days before now with a limit of 2000; FakeStore then drops "old",
  // begun four days ago, while "posted" is skipped for having lastPostedAt.
  EXPECT_EQ(store->purges.front().first, scheduler->clock()->now().addingTimeInterval(-3 * 86400.0));
  EXPECT_EQ(store->purges.front().second, 2000u);
  // Neither "waiting" nor "kick" (handed over, its row not yet marked posted) goes twice.
  EXPECT_EQ(poster->posted, (std::vector<std::string>{"waiting", "earlier", "later"}));
}

// The store keeps no device identifier: events reloaded from it are posted with this device's.
TEST_F(ManagerFixture, ReloadedEventsArePostedWithTheDeviceIdentifier) {
  // event() sets no device identifier, so this event is posted with the one from FakeIdentity.
  auto stored = event("stored", 10);
  store->events = {stored};
  manager->postUnPostedEventsFromLocalStore();
  ASSERT_EQ(poster->events.size(), 1u);
  EXPECT_EQ(poster->events[0]->deviceUUID(), "device-1");

  auto other = event("other", 5);
  other->setDeviceUUID("device-0");  // one that has its own keeps it
  store->events = {other};
  manager->postUnPostedEventsFromLocalStore();
  ASSERT_EQ(poster->events.size(), 2u);
  EXPECT_EQ(poster->events[1]->deviceUUID(), "device-0");
}

TEST_F(ManagerFixture, TeardownPostsTheWaitingEvents) {
  manager->logEvent(event("first"), 0);
  manager->logEvent(event("waiting"), 0);
  EXPECT_EQ(poster->posted.size(), 1u);
  // Dropping the fixture's reference is expected to post the event still waiting.
  manager.reset();
  EXPECT_EQ(poster->posted, (std::vector<std::string>{"first", "waiting"}));
}

// A long run keeps only the handed-over events the unposted-events fetch can still meet:
// those the poster holds (the cloud has not taken them) and those handed over recently.
TEST_F(ManagerFixture, HandedOverEventsAreForgottenOnceTakenAndAfterTheRetention) {
  // The cloud fails: the poster holds every event, so every one is remembered.
  for (int i = 0; i < 30; ++i) {
    // Each event comes 61 s after the one before, past the 60 s spacing, so each is handed over at
    // once; the poster never clears its events, so all of them are remembered.
    manager->logEvent(event("held" + std::to_string(i)), 0);
    scheduler->advanceBy(61);
  }
  EXPECT_EQ(manager->handedOverEventCount(), 30u);
  // Taken by the cloud, then past the retention: forgotten at the next hand-over.
  poster->events.clear();
  store->events.clear();
  scheduler->advanceBy(KSEventManager::kHandedOverRetention);
  manager->logEvent(event("next"), 0);
  // Past the retention, the next hand-over forgets the 30 earlier events and keeps only "next".
  EXPECT_EQ(manager->handedOverEventCount(), 1u);

  // A day of events taken as they go: only the retention's worth stays.
  std::size_t most = 0;
  for (int i = 0; i < 1500; ++i) {
    scheduler->advanceBy(61);
    manager->logEvent(event("day" + std::to_string(i)), 0);
    poster->events.clear();
    store->events.clear();
    most = std::max(most, manager->handedOverEventCount());
  }
  // With each event taken right after it is logged, the count stays near the number of 61 s
  // hand-overs that fit in the retention.
  EXPECT_LE(most, static_cast<std::size_t>(KSEventManager::kHandedOverRetention / 61) + 2);
}

// Past the bound of waiting events the oldest go: priority-0 ones first, and priority-1 ones
// only when nothing else waits. A priority-1 event logged at the bound is kept and goes first.
TEST_F(ManagerFixture, AtTheWaitingBoundTheOldestGoAndPriorityEventsStayFirst) {
  // This test logs n priority-0 events, then p1, p2 and "late". That puts three over the bound, so
  // e0, e1 and e2 go. The priority-1 events post first, newest first, then e3 onward and "late".
  const std::size_t n = KSEventManager::kMaximumWaitingEvents;
  store->enabled = false;  // no store to load the ones that went from
  poster->ready = false;   // nothing can be posted yet: everything waits
  for (std::size_t i = 0; i < n; ++i) manager->logEvent(event("e" + std::to_string(i)), 0);
  manager->logEvent(event("p1"), 1);
  manager->logEvent(event("p2"), 1);
  manager->logEvent(event("late"), 0);
  poster->ready = true;
  manager->postAllEvents();
  std::vector<std::string> expected{"p2", "p1"};
  for (std::size_t i = 3; i < n; ++i) expected.push_back("e" + std::to_string(i));
  expected.push_back("late");
  EXPECT_EQ(poster->posted, expected);

  // Only priority-1 events waiting: the oldest of them goes.
  poster->posted.clear();
  poster->ready = false;
  // Here n + 1 priority-1 events wait, so q0 (the oldest) goes and the rest post newest first, qn
  // down to q1.
  for (std::size_t i = 0; i <= n; ++i) manager->logEvent(event("q" + std::to_string(i)), 1);
  poster->ready = true;
  manager->postAllEvents();
  expected.clear();
  for (std::size_t i = n; i >= 1; --i) expected.push_back("q" + std::to_string(i));
  EXPECT_EQ(poster->posted, expected);
}

// A poster that holds what it is handed, as one whose cloud is away does.
struct HoldingPoster : KSEventPoster {
  // A priority event goes after any held priority events and ahead of every other event.
  // letGoOfOldestEvent drops the oldest non-priority event and returns its eventID, or nullopt
  // when only priority events are held; each call is counted in letGoAsked.
  struct Held {
    std::shared_ptr<KSEvent> event;
    bool priority;
  };
  std::deque<Held> held;
  int letGoAsked = 0;
  void postEvent(const std::shared_ptr<KSEvent>& e) override { held.push_back({e, false}); }
  void postPriorityEvent(const std::shared_ptr<KSEvent>& e) override {
    auto at = std::find_if(held.begin(), held.end(), [](const Held& h) { return !h.priority; });
    held.insert(at, {e, true});
  }
  std::size_t pendingEventCount() override { return held.size(); }
  std::optional<std::string> letGoOfOldestEvent() override {
    ++letGoAsked;
    auto it = std::find_if(held.begin(), held.end(), [](const Held& h) { return !h.priority; });
    if (it == held.end()) return std::nullopt;
    auto id = it->event->eventID();
    held.erase(it);
    return id;
  }
};

// The poster holds the bound and nothing waits here: a priority event takes the place of the
// poster's oldest priority-0 event, which stays in the store for the backlog, and is handed
// over as a priority event. Without a store the poster keeps its events (one let go would be
// lost), and the bound holds either way.
TEST_F(ManagerFixture, APriorityEventAtTheBoundTakesThePlaceOfThePostersOldest) {
  const std::size_t n = KSEventManager::kMaximumWaitingEvents;
  for (const bool storeOn : {true, false}) {
    SCOPED_TRACE(storeOn);
    auto holding = std::make_shared<HoldingPoster>();
    auto localStore = std::make_shared<FakeStore>();
    localStore->enabled = storeOn;
    auto m = KSEventManager::create({.identity = std::make_shared<FakeIdentity>(), .store = localStore,
                                     .poster = holding, .scheduler = scheduler, .notificationCenter = &center});
    // postAllEvents hands all n events to the poster, which keeps them, so the poster is at the
    // bound.
    for (std::size_t i = 0; i < n; ++i) m->logEvent(event("e" + std::to_string(i)), 0);
    m->postAllEvents();
    ASSERT_EQ(holding->held.size(), n);
    m->logEvent(event("p1"), 1);
    // Time moves past the priority spacing, so p1 is due at the next postAllEvents.
    scheduler->advanceBy(KSEventManager::kPriorityPostSpacing + 1);
    m->postAllEvents();
    EXPECT_EQ(holding->held.size(), n);
    EXPECT_EQ(m->waitingEventCount(), 0u);
    // With a store, the poster is asked once to let go: e0 leaves it but stays in the store, so a
    // backlog remains, and p1 is held first as a priority event.
    if (storeOn) {
      EXPECT_EQ(holding->letGoAsked, 1);
      EXPECT_EQ(holding->held.front().event->eventIdentifier(), "p1");
      EXPECT_TRUE(holding->held.front().priority);
      EXPECT_EQ(holding->held[1].event->eventIdentifier(), "e1") << "e0 went back to the store";
      EXPECT_TRUE(m->backlogPending());
    } else {
      EXPECT_EQ(holding->letGoAsked, 0);
      EXPECT_EQ(holding->held.front().event->eventIdentifier(), "e0");
    }
  }
}

TEST_F(ManagerFixture, HandedOverEventsHaveACap) {
  // This test logs more events than the cap allows, all within the spacing after "first", so they
  // wait. postAllEvents then hands them over, and the count of remembered hand-overs stays at the
  // cap.
  scheduler->advanceBy(61);
  manager->logEvent(event("first"), 0);
  for (std::size_t i = 0; i < KSEventManager::kMaximumHandedOverEvents + 50; ++i) {
    manager->logEvent(event("e" + std::to_string(i)), 0);  // within the spacing: they wait
  }
  manager->postAllEvents();
  EXPECT_EQ(manager->handedOverEventCount(), KSEventManager::kMaximumHandedOverEvents);
}

}  // namespace
}  // namespace velmora::kestrine
