// The event manager under several threads at once: hosts monitoring, replacing and removing
// triggers and logging events while ranging passes run on their own serial queue and the
// delegate drains on another, the delegate re-registering the trigger it was told about.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {
namespace {

struct LockedStore : KSEventStore {
  std::mutex mutex;
  std::map<std::string, KSEventSummary> summaries;
  std::size_t events = 0;
  bool localStorageEnabled() override { return true; }
  std::shared_ptr<KSEventSummary> eventSummaryForIdentifier(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = summaries.find(id);
    return it == summaries.end() ? nullptr : it->second.copy();
  }
  void storeEventSummary(const KSEventSummary& s) override {
    std::lock_guard lock(mutex);
    summaries[*s.eventIdentifier()] = s;
  }
  void storeEvent(const std::shared_ptr<KSEvent>&) override {
    std::lock_guard lock(mutex);
    ++events;
  }
  void deleteEventsThatBeganBeforeDate(platform::Date, std::uint64_t) override {}
  void fetchUnpostedEvents(std::function<void(Events)> success, std::function<void(platform::Error)>) override {
    success({});
  }
};

struct CountingPoster : KSEventPoster {
  std::atomic<int> posted{0};
  void postEvent(const std::shared_ptr<KSEvent>&) override { ++posted; }
};

struct Reregistering : KSEventManagerDelegate {
  std::atomic<int> told{0};
  void eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>& manager,
                                  const std::shared_ptr<KSTriggeredEvent>& e) override {
    ++told;
    auto trigger = KSTrigger::initWithIdentifier(*e->event->eventIdentifier(),
                                                 {KSEventFilter::filterByClosestBeacon()});
    trigger->setRepeatCount(3);
    manager->monitorEventWithTrigger(trigger, true);
  }
};

TEST(EventManagerThreads, MonitoringLoggingPassesAndDelegatesTogether) {
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>();
  platform::NotificationCenter center;
  auto store = std::make_shared<LockedStore>();
  auto poster = std::make_shared<CountingPoster>();
  auto manager = KSEventManager::create(
      {.store = store, .poster = poster, .scheduler = scheduler, .notificationCenter = &center});
  auto delegate = std::make_shared<Reregistering>();
  manager->setDelegate(delegate);
  manager->setQueue(scheduler->makeSerialQueue("delegate"));
  std::atomic<int> handled{0};
  auto token = center.addObserver(std::string(KSEventManagerTriggeredEvent), nullptr, nullptr,
                                  [&](const platform::Notification&) { ++handled; });

  auto passes = scheduler->makeSerialQueue("passes");
  std::atomic<bool> stop{false};
  auto group = scheduler->makeGroup();
  group->async(passes, [&] {
    std::vector<std::shared_ptr<KSBeacon>> beacons;
    for (int i = 0; i < 5; ++i) {
      auto b = std::make_shared<KSBeacon>();
      b->setBeaconID("b-" + std::to_string(i));
      b->setAccuracy(0.5 * i);
      beacons.push_back(b);
    }
    // At least 50 passes, and 50 more once the hosts are done, so the trigger registered
    // after them sees passes however the threads were scheduled.
    for (int pass = 0, after = 0; pass < 50 || after < 50; ++pass) {
      if (stop.load()) ++after;
      manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
    }
  });

  std::vector<std::thread> hosts;
  for (int h = 0; h < 4; ++h) {
    hosts.emplace_back([&, h] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "t" + std::to_string((h + i) % 6);
        switch (i % 4) {
          case 0:
          case 1: {
            auto t = KSTrigger::initWithIdentifier(
                id, {KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(2), KSEventFilter::filterByClosestBeacon()});
            t->setRepeatCount(5);
            manager->monitorEventWithTrigger(t, i % 2 == 1, [&](const auto&) { ++handled; });
            break;
          }
          case 2:
            manager->removeMonitoredEvent(id);
            break;
          default:
            manager->logEvent(std::make_shared<KSEvent>(), i % 8 == 3 ? 1 : 0);
            (void)manager->allMonitoredEventIdentifiers();
        }
      }
    });
  }
  for (auto& t : hosts) t.join();
  // One trigger stays registered through the last passes: on a loaded machine the hosts
  // may have replaced every trigger before any of them saw two passes.
  auto last = KSTrigger::initWithIdentifier(
      "last", {KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(2), KSEventFilter::filterByClosestBeacon()});
  last->setRepeatCount(5);
  manager->monitorEventWithTrigger(last, false, [&](const auto&) { ++handled; });
  stop = true;
  ASSERT_TRUE(group->wait(30.0));
  manager->removeAllMonitoredEvents();
  // Drain the delegate queue: what it re-registers is removed again afterwards.
  manager->queue()->sync([] {});
  manager->removeAllMonitoredEvents();
  manager->postAllEvents();
  EXPECT_EQ(poster->posted.load(), 4 * 50);
  EXPECT_GT(handled.load(), 0);
  center.removeObserver(token);
}


// A smoothing filter keeps last pass's copies to write again while the beacons they came from
// are written on another thread, their categories renamed on a third and the handed-out copies
// read on a fourth: every copy handed out is the beacon as it was at some moment.
TEST(EventFilterThreads, SmoothedCopiesWhileTheBeaconsAndCategoriesChange) {
  auto category = std::make_shared<KSCategory>();
  category->setName("even");
  std::vector<std::shared_ptr<KSBeacon>> beacons;
  for (int i = 0; i < 8; ++i) {
    auto b = std::make_shared<KSBeacon>();
    b->setBeaconID("b" + std::to_string(i));
    b->setName("even");
    b->setAccuracy(1.0);
    b->setCategories(std::vector{category});
    beacons.push_back(b);
  }
  auto filter = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  constexpr int kPasses = 400;
  std::atomic<bool> done{false};
  std::mutex handedMutex;
  std::vector<std::shared_ptr<KSBeacon>> handedOut;

  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      beacons[static_cast<std::size_t>(i) % beacons.size()]->setName(i % 2 ? "odd" : "even");
    }
  });
  std::thread renamer([&] {
    for (int i = 0; !done; ++i) category->setName(i % 2 ? "odd" : "even");
  });
  std::thread reader([&] {
    while (!done) {
      std::vector<std::shared_ptr<KSBeacon>> some;
      {
        std::lock_guard lock(handedMutex);
        some.swap(handedOut);
      }
      for (const auto& b : some) {
        const auto name = b->name().value_or("");
        EXPECT_TRUE(name == "even" || name == "odd") << name;
        EXPECT_EQ(b->accuracy(), 1.0);
      }
    }
  });
  KSEventFilterContext context;
  for (int pass = 0; pass < kPasses; ++pass) {
    context.setNow(platform::Date::fromUnixSeconds(1'700'000'000 + pass));
    context.setBeaconsToFilter(beacons);
    auto out = filter->filterBeaconsForEvent(context);
    // No assertion returns early here: the threads must be joined.
    if (!out) {
      ADD_FAILURE() << "no list at pass " << pass;
      break;
    }
    if (pass > 0) {
      EXPECT_EQ(out->size(), beacons.size());
    }
    for (const auto& b : *out) {
      auto categories = b->categories();
      EXPECT_TRUE(categories && categories->size() == 1 && categories->front() != category)
          << "a copy has its own categories";
    }
    if (pass % 4 == 0) {
      std::lock_guard lock(handedMutex);
      handedOut.insert(handedOut.end(), out->begin(), out->end());
    }
  }
  done = true;
  writer.join();
  renamer.join();
  reader.join();
}

// The event manager and its filters keep what they read of a beacon while its stamp stays
// the same: with the beacons' site ids and distances written on one thread and their category
// renamed on another while passes run, the passes once the writers stop answer for the
// beacons as they are.
TEST(EventManagerThreads, PassesReadAgainWhatChangedMeanwhile) {
  struct LockedSites : KSEventSiteSource {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<KSSite>> sites;
    std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
      std::lock_guard lock(mutex);
      auto it = sites.find(id);
      return it == sites.end() ? nullptr : it->second;
    }
  };
  auto sites = std::make_shared<LockedSites>();
  for (const char* id : {"s1", "s2"}) {
    auto site = std::make_shared<KSSite>();
    site->setSiteID(id);
    sites->sites[id] = site;
  }
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  platform::NotificationCenter center;
  auto manager = KSEventManager::create({.sites = sites, .scheduler = scheduler, .notificationCenter = &center});
  std::map<std::string, std::shared_ptr<KSTriggeredEvent>> fired;  // written on this thread only
  auto handler = [&](const std::shared_ptr<KSTriggeredEvent>& e) { fired[*e->event->eventIdentifier()] = e; };
  const auto monitor = [&](const std::string& id, std::shared_ptr<KSEventFilter> filter) {
    auto t = KSTrigger::initWithIdentifier(id, {std::move(filter)});
    t->setRepeatCount(std::numeric_limits<std::int64_t>::max());
    manager->monitorEventWithTrigger(t, handler);
  };
  monitor("all", KSEventFilter::filterByPredicate([](const KSBeacon&) { return true; }));
  monitor("food", KSEventFilter::filterByCategoriesNamed({"Food"}));
  monitor("near", KSEventFilter::filterByAccuracyRange(0, 1.5));

  auto category = std::make_shared<KSCategory>();
  category->setName("Food");
  std::vector<std::shared_ptr<KSBeacon>> beacons;
  for (int i = 0; i < 8; ++i) {
    auto b = std::make_shared<KSBeacon>();
    b->setBeaconID("b" + std::to_string(i));
    b->setAccuracy(1.0);
    b->setSiteID("s1");
    b->setCategories(std::vector{category});
    beacons.push_back(b);
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const auto& b = beacons[static_cast<std::size_t>(i) % beacons.size()];
      b->setSiteID(i % 3 ? "s1" : "s2");
      b->setAccuracy(i % 5 ? 1.0 : 2.0);
    }
  });
  std::thread renamer([&] {
    for (int i = 0; !done; ++i) category->setName(i % 2 ? "Food" : "Drink");
  });
  for (int pass = 0; pass < 300; ++pass) {
    manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
    scheduler->advanceBy(1);
  }
  done = true;
  writer.join();
  renamer.join();

  manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
  fired.clear();
  manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
  std::vector<std::string> siteIDs, near;
  for (const auto& b : beacons) {
    const auto id = *b->siteID();
    if (std::find(siteIDs.begin(), siteIDs.end(), id) == siteIDs.end()) siteIDs.push_back(id);
    if (b->accuracy() <= 1.5) near.push_back(*b->beaconID());
  }
  ASSERT_TRUE(fired["all"]);
  std::vector<std::string> snapshotSites;
  auto snapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired["all"]->filteredMicroLocation);
  for (const auto& site : snapshot->sites().value_or(KSMicroLocation::Sites{})) snapshotSites.push_back(*site->siteID());
  EXPECT_EQ(snapshotSites, siteIDs);
  EXPECT_EQ(fired["food"] != nullptr, category->name() == "Food");
  if (near.empty()) {
    EXPECT_FALSE(fired["near"]);
  } else {
    ASSERT_TRUE(fired["near"]);
    std::vector<std::string> nearFired;
    auto nearSnapshot = std::dynamic_pointer_cast<KSMicroLocation>(fired["near"]->filteredMicroLocation);
    for (const auto& b : nearSnapshot->beacons()) nearFired.push_back(*b->beaconID());
    EXPECT_EQ(nearFired, near);
  }
}

}  // namespace
}  // namespace velmora::kestrine
