/*
 * Tests of KSLocalNotificationManager driven by hand. The fixture builds a manager over a virtual
 * scheduler, a clock that can run a hook on each read, a notification center and a simulated app.
 * It turns every notification the manager posts into a line in posted. Each test schedules
 * descriptions and feeds ranging passes straight into siteManagerInternalDidRangeBeaconsInSite, as
 * the site manager would. It then checks what the simulated app presented, its badge, the
 * scheduled list and the order of the posts.
 */
#include "beacons/microlocation/KSLocalNotificationManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSSite.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/sim/SimApp.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Date;

// The id is optional so a test can build a category that only its name can match, as the "no id:
// the name decides" case does.
std::shared_ptr<KSCategory> category(std::optional<std::string> id, std::optional<std::string> name) {
  auto c = std::make_shared<KSCategory>();
  c->setCategoryID(std::move(id));
  c->setName(std::move(name));
  return c;
}
std::shared_ptr<KSSite> site(const std::string& id, const std::string& name) {
  auto s = std::make_shared<KSSite>();
  s->setSiteID(id);
  s->setName(name);
  return s;
}
// The proximity takes the numbers the matching cases use: 0 unknown, 1 immediate, 2 near and 3
// far.
std::shared_ptr<KSBeacon> beacon(std::uint64_t proximity, std::vector<std::shared_ptr<KSCategory>> categories) {
  auto b = std::make_shared<KSBeacon>();
  b->setProximity(proximity);
  b->setCategories(std::move(categories));
  return b;
}

// The scheduler's clock, and a hook run at every read of "now".
class HookedClock final : public platform::Clock {
 public:
  explicit HookedClock(std::shared_ptr<const platform::Clock> inner) : inner_(std::move(inner)) {}
  // The hook runs before the time is read, so the code it holds runs in the middle of whatever
  // caller is asking for now, at exactly that point.
  Date now() const override {
    if (onNow) onNow();
    return inner_->now();
  }
  std::chrono::microseconds uptime() const override { return inner_->uptime(); }
  // Public so a test can set it; a hook that must run only once clears it first, as the cancel
  // test does.
  std::function<void()> onNow;

 private:
  std::shared_ptr<const platform::Clock> inner_;
};

class LocalNotificationTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so scheduler, center and dir exist when the app
  // is made; the app must exist before ports.app is filled.
  LocalNotificationTest() {
    app = platform::sim::SimApp::create(scheduler, *center, dir.path());
    KSLocalNotificationManager::Ports ports;
    ports.scheduler = scheduler;
    ports.center = center;
    ports.app = app;
    ports.clock = clock;
    manager = KSLocalNotificationManager::create(ports);
    for (auto name : {KSLocalNotificationManagerDidChangeLocalNotifications,
                      KSLocalNotificationManagerDidPresentLocalNotification}) {
      // Each post becomes "change" or "present", followed by the item's alert body when the
      // userInfo carries one, so a test can compare the whole sequence of posts as strings.
      tokens.push_back(center->addObserver(std::string(name), nullptr, nullptr, [this](const auto& n) {
        std::string line = n.name == KSLocalNotificationManagerDidChangeLocalNotifications ? "change" : "present";
        if (auto it = n.userInfo.find(KSLocalNotificationManagerLocalNotificationItem); it != n.userInfo.end()) {
          line += " " + std::dynamic_pointer_cast<KSLocalNotification>(*it->second.object())->alertBody();
        }
        posted.push_back(line);
      }));
    }
  }
  // The observers capture this, so they are removed before the fixture's members go.
  ~LocalNotificationTest() override {
    for (auto& t : tokens) center->removeObserver(t);
  }
  // Proximity 0 takes any beacon distance. With no categories given, the description asks for the
  // Food category with id c-food, which the beacons these tests range always carry, so only the
  // site and fireAfter decide.
  std::shared_ptr<KSLocalNotification> schedule(const std::string& body, std::uint64_t proximity = 0,
                                                std::vector<std::shared_ptr<KSCategory>> categories = {},
                                                std::shared_ptr<KSSite> in = nullptr) {
    auto n = std::make_shared<KSLocalNotification>();
    n->setAlertBody(body);
    n->setFireInProximity(proximity);
    n->setFireInCategories(categories.empty() ? std::vector{category("c-food", "Food")} : categories);
    n->setFireInSite(in);
    manager->scheduleLocalNotification(n);
    return n;
  }
  std::vector<std::string> presentedBodies() const {
    std::vector<std::string> out;
    for (const auto& n : app->presentedNotifications()) out.push_back(n.alertBody);
    return out;
  }

  // Declared before clock, whose initialiser reads scheduler->clock(); below it, scheduler would
  // be read before it is initialised. It starts at a fixed virtual time, so only advanceBy moves
  // it.
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(Date::fromUnixSeconds(1'800'000'000));
  std::shared_ptr<HookedClock> clock = std::make_shared<HookedClock>(scheduler->clock());
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  velmora::testing::TempDir dir;
  std::shared_ptr<platform::sim::SimApp> app;
  std::shared_ptr<KSLocalNotificationManager> manager;
  std::vector<platform::NotificationCenter::ObserverToken> tokens;
  std::vector<std::string> posted;
  std::shared_ptr<KSSite> atrium = site("S1", "Atrium");
};

TEST_F(LocalNotificationTest, PresentsTheFieldsOnceAndRaisesTheBadge) {
  auto n = schedule("Lunch?", 2);
  // These fields are set after scheduling and still appear in what is presented, so the manager
  // presents the object it was handed.
  n->setAlertAction("Open");
  n->setAlertLaunchImage("launch.png");
  n->setSoundName("chime");
  n->setUserInfo({{"offer", platform::Value(7)}});
  n->setCategory("OFFER");
  n->setIncrementBadgeNumber(true);
  // The badge starts at 4; incrementBadgeNumber makes both the presented badge and the app's badge
  // 4 + 1 = 5.
  app->setApplicationIconBadgeNumber(4);
  EXPECT_EQ(manager->scheduledLocalNotifications().size(), 1u);
  EXPECT_TRUE(n->fireAfter());  // set at scheduling

  manager->siteManagerInternalDidRangeBeaconsInSite({beacon(2, {category("c-food", "Food")})}, atrium);
  // The second identical pass presents nothing, because the first one removed the description from
  // the scheduled list.
  manager->siteManagerInternalDidRangeBeaconsInSite({beacon(2, {category("c-food", "Food")})}, atrium);
  const auto shown = app->presentedNotifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (platform::app::LocalNotification{"Lunch?", "Open", "launch.png", "chime",
                                                        {{"offer", platform::Value(7)}}, 5, "OFFER"}));
  EXPECT_EQ(app->applicationIconBadgeNumber(), 5);
  // One change for scheduling, then the present with its body, then one change when the presented
  // description leaves the list.
  EXPECT_EQ(posted, (std::vector<std::string>{"change", "present Lunch?", "change"}));
  EXPECT_TRUE(manager->scheduledLocalNotifications().empty());
}

TEST_F(LocalNotificationTest, WhatMatches) {
  const auto food = category("c-food", "Food");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<KSLocalNotification>()> describe;
    std::vector<std::shared_ptr<KSBeacon>> beacons;
    std::shared_ptr<KSSite> in;
    bool shown;
  };
  auto with = [&](std::uint64_t proximity, std::vector<std::shared_ptr<KSCategory>> categories,
                  std::shared_ptr<KSSite> in = nullptr) {
    // Each case's description is built and scheduled only when the loop calls it, after the
    // previous one is cancelled, so at most one description is scheduled per pass. The values are
    // captured by copy because the arguments to with are gone by then.
    return [=, this] {
      manager->cancelAllLocalNotifications();
      auto n = std::make_shared<KSLocalNotification>();
      n->setAlertBody("n");
      n->setFireInProximity(proximity);
      n->setFireInCategories(categories);
      n->setFireInSite(in);
      manager->scheduleLocalNotification(n);
      return n;
    };
  };
  const std::vector<Case> cases = {
      {"no categories never match", with(0, {}), {beacon(1, {food})}, atrium, false},
      {"far is outside near", with(2, {food}), {beacon(3, {food})}, atrium, false},
      {"near is inside near", with(2, {food}), {beacon(2, {food})}, atrium, true},
      {"immediate is inside near", with(2, {food}), {beacon(1, {food})}, atrium, true},
      {"any proximity takes unknown", with(0, {food}), {beacon(0, {food})}, atrium, true},
      {"id decides when present", with(0, {category("c-food", "Other name")}), {beacon(1, {food})}, atrium, true},
      {"another id does not match", with(0, {category("c-drink", "Food")}), {beacon(1, {food})}, atrium, false},
      {"no id: the name decides", with(0, {category(std::nullopt, "Food")}), {beacon(1, {food})}, atrium, true},
      {"beacon without categories", with(0, {food}), {beacon(1, {})}, atrium, false},
      {"same site name, other id", with(0, {food}, site("X", "Atrium")), {beacon(1, {food})}, atrium, true},
      {"other site", with(0, {food}, site("S2", "Hall")), {beacon(1, {food})}, atrium, false},
      {"no site in the pass", with(0, {food}), {beacon(1, {food})}, nullptr, false},
      {"no beacons", with(0, {food}), {}, atrium, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Presented notifications pile up over the cases, so each case checks only the count it added;
    // the count never drops, so the unsigned difference cannot wrap.
    const auto before = app->presentedNotifications().size();
    c.describe();
    manager->siteManagerInternalDidRangeBeaconsInSite(c.beacons, c.in);
    EXPECT_EQ(app->presentedNotifications().size() - before, c.shown ? 1u : 0u);
  }
}

TEST_F(LocalNotificationTest, OnePerPassInSchedulingOrderAndNotBeforeFireAfter) {
  // later is scheduled first, yet its fireAfter, 60 seconds ahead of the virtual clock, holds it
  // back.
  auto later = schedule("later");
  later->setFireAfter(scheduler->clock()->now().addingTimeInterval(60));
  schedule("first");
  schedule("second");
  const std::vector<std::shared_ptr<KSBeacon>> heard = {beacon(1, {category("c-food", "Food")})};
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"first"}));
  // One description per pass: this pass takes second, and the next finds only later, which is
  // still too early.
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"first", "second"}));
  // Now equals later's fireAfter exactly, and the next pass presents it, so the time bound
  // includes its end.
  scheduler->advanceBy(60);
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"first", "second", "later"}));
}

TEST_F(LocalNotificationTest, CancelsPostOnlyWhenSomethingWasScheduled) {
  auto n = std::make_shared<KSLocalNotification>();
  // Cancelling a description that was never scheduled, or cancelling all of an empty list, posts
  // nothing.
  manager->cancelLocalNotification(n);
  manager->cancelAllLocalNotifications();
  EXPECT_TRUE(posted.empty());
  manager->scheduleLocalNotification(n);
  manager->cancelAllLocalNotifications();
  EXPECT_EQ(posted, (std::vector<std::string>{"change", "change"}));
}

TEST_F(LocalNotificationTest, ADescriptionScheduledTwiceIsOneDescription) {
  const std::vector<std::shared_ptr<KSBeacon>> heard = {beacon(1, {category("c-food", "Food")})};
  // Scheduled twice and cancelled once: nothing is left to present.
  auto cancelled = schedule("cancelled");
  // cancelLocalNotification below removes both entries, as the empty list after it shows.
  manager->scheduleLocalNotification(cancelled);  // no duplicate check: listed twice
  EXPECT_EQ(manager->scheduledLocalNotifications().size(), 2u);
  manager->cancelLocalNotification(cancelled);
  EXPECT_TRUE(manager->scheduledLocalNotifications().empty());
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  EXPECT_TRUE(app->presentedNotifications().empty());

  // Scheduled twice and presented: once, and the next pass shows nothing.
  auto twice = schedule("twice");
  manager->scheduleLocalNotification(twice);
  // Three passes give one presentation: presenting one entry also removed its second.
  for (int pass = 0; pass < 3; ++pass) manager->siteManagerInternalDidRangeBeaconsInSite(heard, atrium);
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"twice"}));
  EXPECT_TRUE(manager->scheduledLocalNotifications().empty());
  // scheduled, scheduled, cancelled; scheduled, scheduled, presented and dropped once
  EXPECT_EQ(posted, (std::vector<std::string>{"change", "change", "change", "change", "change", "present twice",
                                              "change"}));
}

TEST_F(LocalNotificationTest, ADescriptionCancelledAfterTheMatchIsNotShown) {
  auto n = schedule("cancelled");
  // The match reads the clock after it took its copy of the list: another thread cancels then.
  clock->onNow = [&] {
    clock->onNow = nullptr;
    std::thread([&] { manager->cancelLocalNotification(n); }).join();
  };
  manager->siteManagerInternalDidRangeBeaconsInSite({beacon(1, {category("c-food", "Food")})}, atrium);
  EXPECT_TRUE(app->presentedNotifications().empty());
  EXPECT_EQ(posted, (std::vector<std::string>{"change", "change"}));  // scheduled, cancelled; never presented
}

TEST_F(LocalNotificationTest, ListensToTheSiteManagerUntilDestroyed) {
  KSSiteManagerInternal::Ports ports;
  ports.scheduler = scheduler;
  auto siteManager = KSSiteManagerInternal::create(ports);
  KSLocalNotificationManager::Ports mine;
  mine.scheduler = scheduler;
  mine.app = app;
  mine.siteManager = siteManager;
  auto listening = KSLocalNotificationManager::create(mine);
  // The manager adds itself to the site manager it was made with, and its destruction at reset
  // takes it off again; these ports carry no center or clock.
  EXPECT_EQ(siteManager->delegateCount(), 1u);
  listening.reset();
  EXPECT_EQ(siteManager->delegateCount(), 0u);
}

// Descriptions of several sites: a ranged site presents its own (by id or by name) and those
// of any site, one a pass in scheduling order, and never another site's; cancelling and
// presenting leave the rest as they were.
TEST_F(LocalNotificationTest, EachSiteFindsItsOwnDescriptions) {
  const std::vector<std::shared_ptr<KSBeacon>> heard = {beacon(1, {category("c-food", "Food")})};
  auto hall = site("S2", "Hall");
  // A site with only an id, which can be found by its id alone.
  auto annex = std::make_shared<KSSite>();
  annex->setSiteID("S3");  // an id and no name
  schedule("atrium by id", 0, {}, atrium);
  schedule("hall", 0, {}, hall);
  schedule("anywhere");
  schedule("atrium by name", 0, {}, site("S9", "Atrium"));
  // Cancelled before any pass, so no hall pass finds it.
  auto cancelled = schedule("hall, cancelled", 0, {}, hall);
  schedule("annex", 0, {}, annex);
  manager->cancelLocalNotification(cancelled);

  // Passes run in order and each presents at most one description. The third hall pass finds
  // nothing: anywhere went to the second, the atrium ones belong elsewhere and the cancelled one
  // is gone. atrium by name, scheduled for site S9 named Atrium, matches the atrium pass by name.
  const std::vector<std::pair<std::shared_ptr<KSSite>, std::string>> passes = {
      {hall, "hall"},          {hall, "anywhere"},     {hall, ""},
      {atrium, "atrium by id"}, {atrium, "atrium by name"}, {atrium, ""},
      {annex, "annex"},        {annex, ""},
  };
  for (const auto& [where, expected] : passes) {
    // Every site in passes has an id, so the dereference holds.
    SCOPED_TRACE(*where->siteID() + " expects '" + expected + "'");
    const auto before = app->presentedNotifications().size();
    manager->siteManagerInternalDidRangeBeaconsInSite(heard, where);
    const auto bodies = presentedBodies();
    if (expected.empty()) {
      EXPECT_EQ(bodies.size(), before);
    } else {
      ASSERT_EQ(bodies.size(), before + 1);
      EXPECT_EQ(bodies.back(), expected);
    }
  }
  EXPECT_TRUE(manager->scheduledLocalNotifications().empty());
  // Scheduled again after all went: found again.
  schedule("hall again", 0, {}, hall);
  manager->siteManagerInternalDidRangeBeaconsInSite(heard, hall);
  EXPECT_EQ(presentedBodies().back(), "hall again");
}

// The site a description fires in may change after it was scheduled: it then fires in the new
// site and no longer in the old one, whichever way the site changed, for every copy scheduled
// and in every manager holding it.
TEST_F(LocalNotificationTest, ASiteChangedAfterSchedulingIsTheOneThatCounts) {
  const std::vector<std::shared_ptr<KSBeacon>> heard = {beacon(1, {category("c-food", "Food")})};
  auto hall = site("S2", "Hall");
  auto elsewhere = site("S7", "Yard");
  struct Case {
    std::string name;
    std::shared_ptr<KSSite> from, to;
    std::vector<std::shared_ptr<KSSite>> silent;  // ranged first: must present nothing
    std::shared_ptr<KSSite> fires;
  };
  // In "a site to any site" there are no silent passes: once its site is cleared, the description
  // fires in an unrelated site, elsewhere.
  const std::vector<Case> cases = {
      {"one site to another", atrium, hall, {atrium, elsewhere}, hall},
      {"one site to another by name only", atrium, site("S8", "Hall"), {atrium}, hall},
      {"a site to any site", atrium, nullptr, {}, elsewhere},
      {"any site to a site", nullptr, hall, {atrium, elsewhere}, hall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->cancelAllLocalNotifications();
    const auto before = app->presentedNotifications().size();
    auto n = schedule(c.name, 0, {}, c.from);
    // The site is changed on the scheduled object after scheduling, and only the new one may
    // count.
    n->setFireInSite(c.to);
    for (const auto& where : c.silent) manager->siteManagerInternalDidRangeBeaconsInSite(heard, where);
    EXPECT_EQ(app->presentedNotifications().size(), before);
    manager->siteManagerInternalDidRangeBeaconsInSite(heard, c.fires);
    ASSERT_EQ(app->presentedNotifications().size(), before + 1);
    EXPECT_EQ(presentedBodies().back(), c.name);
  }

  // Scheduled twice here and once in a second manager, then moved: every copy follows.
  KSLocalNotificationManager::Ports ports;
  ports.scheduler = scheduler;
  ports.app = app;
  ports.clock = clock;
  auto second = KSLocalNotificationManager::create(ports);
  auto twice = schedule("twice", 0, {}, atrium);
  manager->scheduleLocalNotification(twice);
  second->scheduleLocalNotification(twice);
  // Moved after being listed three times across two managers, it is found in hall by either
  // manager and in atrium by neither.
  twice->setFireInSite(hall);
  EXPECT_EQ(manager->findFirstLocalNotificationForBeacons(heard, atrium), nullptr);
  EXPECT_EQ(second->findFirstLocalNotificationForBeacons(heard, atrium), nullptr);
  EXPECT_EQ(manager->findFirstLocalNotificationForBeacons(heard, hall), twice);
  EXPECT_EQ(second->findFirstLocalNotificationForBeacons(heard, hall), twice);

  // The site read back is the description's own copy: editing it leaves the description as set.
  auto kept = schedule("kept", 0, {}, atrium);
  // fireInSite hands back the description's own copy, so these edits leave its site as Atrium and
  // the atrium match still stands.
  kept->fireInSite()->setSiteID("S2");
  kept->fireInSite()->setName("Hall");
  EXPECT_EQ(kept->fireInSite()->name(), "Atrium");
  EXPECT_EQ(manager->findFirstLocalNotificationForBeacons(heard, atrium), kept);
}

}  // namespace
}  // namespace velmora::kestrine
