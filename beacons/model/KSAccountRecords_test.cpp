/*
 * Checks the account model records: importing them from JSON, exporting them with only whitelisted
 * fields, and the person's team cache with its ordering, replacement and permission checks. It
 * also checks how cached lists and app verifications age, and that the team cache tolerates use
 * from several threads. Tests that depend on time install a VirtualScheduler through a
 * ScopedModelRegistry. The model reads that scheduler's clock, so stepping its wall clock or
 * uptime decides when a cache or verification expires.
 */
#include <gtest/gtest.h>

#include <thread>

#include "beacons/model/KSApp.h"
#include "beacons/model/KSAppSdkOption.h"
#include "beacons/model/KSPerson.h"
#include "beacons/model/KSTeam.h"
#include "beacons/model/KSTeamInvite.h"
#include "beacons/model/KSTeamRole.h"
#include "platform/core/Json.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/FakeLocalStorage.h"
#include "testing/ScopedModelRegistry.h"

namespace velmora::kestrine {
namespace {

using platform::Value;

// Dereferences the parse result without checking it, so every literal passed here must be
// well-formed JSON.
Value json(std::string_view text) { return *platform::json::parse(text); }

// Builds a team for sorting and permission cases: a role record is attached only when a role id is
// given, and an owner person only when a user name is given.
std::shared_ptr<KSTeam> team(std::string id, std::optional<std::string> name, std::optional<std::int64_t> role,
                             std::optional<std::string> ownerUserName = std::nullopt) {
  auto t = std::make_shared<KSTeam>();
  t->setTeamID(std::move(id));
  t->setName(std::move(name));
  if (role) {
    auto r = std::make_shared<KSTeamRole>();
    r->setTeamRoleID(*role);
    t->setTeamRole(r);
  }
  if (ownerUserName) {
    auto owner = std::make_shared<KSPerson>();
    owner->setUserName(ownerUserName);
    t->setOwner(owner);
  }
  return t;
}

// An invite nests a person, a team with its role and owner, a role and a status; the team
// exports only its id and name, wherever it sits.
TEST(KSTeamInvite, ImportsNestedRecordsAndExportsTheTeamWhitelisted) {
  platform::Error error;
  auto invite = KSTeamInvite::initWithDictionary(json(R"({
      "id": "inv", "email": "a@b", "message": "join",
      "inviter": {"id": "p1", "userName": "ann", "firstName": "Ann"},
      "team": {"id": "T", "name": "Team", "siteCount": 3, "teamRole": {"id": 2},
               "owner": {"id": "p1", "userName": "ann"}, "recentAlerts": [], "beaconRegions": [{"id": "r"}]},
      "teamRole": {"id": 3, "name": "consumer"},
      "inviteStatus": {"id": 1, "name": "pending", "displayName": "Pending"}})"),
                                                 &error);
  ASSERT_TRUE(invite) << error.localizedDescription;
  EXPECT_EQ(invite->teamInviteID(), "inv");
  EXPECT_EQ(invite->inviter()->personID(), "p1");
  ASSERT_TRUE(invite->team());
  EXPECT_EQ(invite->team()->siteCount(), 3);
  EXPECT_EQ(invite->team()->teamRole()->teamRoleID(), 2);
  EXPECT_EQ(invite->team()->owner()->userName(), "ann");
  EXPECT_EQ(invite->team()->beaconRegions().size(), 1u);
  // A role's description comes from its name ("consumer"), while a status's description comes from
  // its displayName ("Pending").
  EXPECT_EQ(invite->teamRole()->description(), "consumer");
  EXPECT_EQ(invite->inviteStatus()->description(), "Pending");

  const platform::Dict exported = invite->toDictionary();
  EXPECT_EQ(exported.at("id"), Value("inv"));
  // siteCount, teamRole, owner and beaconRegions were all imported above, yet only id and name
  // come back out.
  EXPECT_EQ(Value(exported.at("team")), json(R"({"id":"T","name":"Team"})"));
  EXPECT_EQ(exported.at("inviter")["userName"], Value("ann"));

  auto teammate = KSTeammate::initWithDictionary(json(R"({"id":"m-1","person":{"id":"p"}})"));
  ASSERT_TRUE(teammate);
  EXPECT_EQ(teammate->teammateId(), "m-1");
  EXPECT_EQ(teammate->person()->personID(), "p");

  EXPECT_EQ(KSTeamRole::teamRoleForContributor()->teamRoleID(), 2);
  // The owner role from this factory has only an id and no name.
  EXPECT_FALSE(KSTeamRole::teamRoleForOwner()->name());
}

// A person's export is the profile only, whatever its caches hold.
TEST(KSPerson, ExportsTheProfileAndJoinsTheNameParts) {
  auto person = KSPerson::initWithDictionary(json(R"({"id":"p","userName":"ann","firstName":"Ann","teamCount":2})"));
  ASSERT_TRUE(person);
  person->cacheTeam(team("T", "Team", 1));
  person->setCachedTeamInvites({std::make_shared<KSTeamInvite>()});
  person->setCachedTeamsAt(platform::Date::fromUnixSeconds(1));
  // The cached team, invites and date stay out of the export, while the imported teamCount passes
  // through.
  EXPECT_EQ(Value(person->toDictionary()), json(R"({"id":"p","userName":"ann","firstName":"Ann","teamCount":2})"));

  struct Case {
    std::optional<std::string> first, last;
    std::string name;
  };
  // An empty first name is treated like a missing one, so no stray space appears; with both parts
  // missing the name is an empty string.
  for (const Case& c : std::vector<Case>{{"Ann", "Lee", "Ann Lee"}, {"Ann", std::nullopt, "Ann"},
                                         {std::nullopt, "Lee", "Lee"}, {"", "Lee", "Lee"},
                                         {std::nullopt, std::nullopt, ""}}) {
    KSPerson p;
    p.setFirstName(c.first);
    p.setLastName(c.last);
    EXPECT_EQ(p.name(), c.name);
  }
}

TEST(KSPerson, TeamCacheAndPermissions) {
  auto ann = std::make_shared<KSPerson>();
  ann->setUserName("ann");
  KSPerson person;
  // The team with an empty id is never cached: it does not show up in the order checked below.
  person.cacheTeamsFromArray(std::vector<std::shared_ptr<KSTeam>>{
      team("owner", "Delta", KSTeamRole::kOwner, "ann"), team("contrib", "alpha", KSTeamRole::kContributor),
      team("consumer", "Beta", KSTeamRole::kConsumer, "ann"), team("none", std::nullopt, std::nullopt),
      team("", "ignored", 1)});
  // Passing no array leaves the cache as it was; the four teams are still there afterwards.
  person.cacheTeamsFromArray(std::nullopt);
  // Sorted by the name's bytes, a team without a name first.
  std::vector<std::string> order;
  for (const auto& t : person.allCachedTeams()) order.push_back(*t->teamID());
  // Byte order puts the capitals first: "Beta" (0x42) and "Delta" (0x44) sort before "alpha"
  // (0x61), and the unnamed team leads.
  EXPECT_EQ(order, (std::vector<std::string>{"none", "consumer", "owner", "contrib"}));

  // Caching a team under a known id replaces the earlier one.
  person.cacheTeam(team("contrib", "Gamma", KSTeamRole::kContributor));
  EXPECT_EQ(person.cachedTeamWithTeamID("contrib")->name(), "Gamma");
  EXPECT_FALSE(person.cachedTeamWithTeamID(""));
  EXPECT_FALSE(person.cachedTeamWithTeamID(std::nullopt));

  // ann is a separate object that only shares the user name, so owners are matched by name. Delta
  // and Beta qualify, returned in cache order with Beta first.
  auto owned = person.cachedTeamsWithOwner(ann);
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 2u);
  EXPECT_EQ((*owned)[0]->name(), "Beta");
  // A null owner yields no result at all rather than an empty list.
  EXPECT_FALSE(person.cachedTeamsWithOwner(nullptr));

  struct Case {
    const char* id;
    bool edit, remove;
  };
  // Each probe team carries no role, so the rights come from the cached team with the same id. An
  // owner can edit and delete, a contributor can only edit, and a consumer, a roleless team or an
  // unknown id can do neither. canDeleteApp follows canDeleteTeam through the app's teamID.
  for (const Case& c : std::vector<Case>{{"owner", true, true}, {"contrib", true, false}, {"consumer", false, false},
                                         {"none", false, false}, {"unknown", false, false}}) {
    SCOPED_TRACE(c.id);
    auto t = team(c.id, std::nullopt, std::nullopt);
    EXPECT_EQ(person.canEditTeam(t), c.edit);
    EXPECT_EQ(person.canDeleteTeam(t), c.remove);
    auto app = std::make_shared<KSApp>();
    app->setTeamID(std::string(c.id));
    EXPECT_EQ(person.canDeleteApp(app), c.remove);
  }
  auto appWithoutTeam = std::make_shared<KSApp>();
  appWithoutTeam->setTeamID(std::string());
  EXPECT_FALSE(person.canDeleteApp(appWithoutTeam));
  EXPECT_FALSE(person.canEditTeamWithTeamID(std::string()));
  // A cached team without a role still counts as membership.
  EXPECT_TRUE(person.isInTeamWithTeamID("none"));

  // Removal goes by id alone, since the passed team has nothing else set; removing a null team
  // does nothing.
  person.removeCachedTeam(team("owner", std::nullopt, std::nullopt));
  person.removeCachedTeam(nullptr);
  EXPECT_FALSE(person.isInTeamWithTeamID("owner"));
}

TEST(KSTeam, ExportAndCacheTests) {
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromUnixSeconds(10000));
  testing::ScopedModelRegistry registry({.scheduler = scheduler});
  auto t = KSTeam::initWithDictionary(json(R"({"id":"T","name":"Team","appCount":4,"createdAt":"2020-01-01T00:00:00Z"})"));
  ASSERT_TRUE(t);
  t->setCachedAppsAt(scheduler->clock()->now());
  t->setNumberOfBeaconsCached(7);
  // appCount, createdAt and both cache fields are dropped from the export.
  EXPECT_EQ(Value(t->toDictionary()), json(R"({"id":"T","name":"Team"})"));

  EXPECT_FALSE(t->hasAppsCacheExpired());
  // A list that was never cached counts as expired.
  EXPECT_TRUE(t->hasCategoriesCacheExpired());
  // At exactly 1800 s the apps cache is still fresh; it expires only at 1801 s.
  scheduler->manualClock()->advance(1800.0);
  EXPECT_FALSE(t->hasAppsCacheExpired());
  scheduler->manualClock()->advance(1.0);
  EXPECT_TRUE(t->hasAppsCacheExpired());

  auto a = team("a", "b", std::nullopt), b = team("b", "a", std::nullopt), c = team("c", std::nullopt, std::nullopt);
  auto d = team("d", "a", std::nullopt);
  std::vector<std::string> order;
  // With false as the second argument, the unnamed team c sorts last, unlike the person's cache
  // order. Teams b and d share the name "a" and come out b before d.
  for (const auto& x : team_array::sortedTeamArrayUsingNameAscending({a, b, c, d}, false)) order.push_back(*x->teamID());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c"}));
}

// A list cached in this process ages on uptime: a step of the wall clock a minute back or an
// hour forward neither expires it nor keeps it past its 30 minutes. A date set ahead of the
// clock is of unknown age: expired.
TEST(KSTeam, CacheAgesRunOnUptimeWhateverTheWallClockDoes) {
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromUnixSeconds(1'800'000'000));
  testing::ScopedModelRegistry registry({.scheduler = scheduler});
  auto clock = scheduler->manualClock();
  // Each pass uses a new team and person, but the clock keeps running across passes.
  for (const double step : {-60.0, 3600.0, -86400.0, 0.0}) {
    SCOPED_TRACE(step);
    auto t = std::make_shared<KSTeam>();
    KSPerson person;
    t->setCachedAppsAt(clock->now());
    t->setCachedSitesAt(clock->now());
    person.setCachedTeamsAt(clock->now());
    clock->advance(10.0);
    // setNow moves only the wall clock. After an hour forward the wall age reads 3610 s, yet the
    // caches stay fresh; after a day back it is negative, yet they still expire at 1801 s of
    // uptime.
    clock->setNow(clock->now().addingTimeInterval(step));
    EXPECT_FALSE(t->hasAppsCacheExpired());
    EXPECT_FALSE(t->hasSitesCacheExpired());
    EXPECT_FALSE(person.hasTeamsCacheExpired());
    clock->advance(1790.0);
    EXPECT_FALSE(t->hasAppsCacheExpired());
    EXPECT_FALSE(person.hasTeamsCacheExpired());
    clock->advance(1.0);
    EXPECT_TRUE(t->hasAppsCacheExpired());
    EXPECT_TRUE(t->hasSitesCacheExpired());
    EXPECT_TRUE(person.hasTeamsCacheExpired());
  }
  auto t = std::make_shared<KSTeam>();
  // Stamped 60 s ahead of the clock, the date has no known age and counts as expired.
  t->setCachedAppsAt(clock->now().addingTimeInterval(60));
  EXPECT_TRUE(t->hasAppsCacheExpired());
  t->setCachedAppsAt(clock->now().addingTimeInterval(-1000));  // a date of the past keeps its age
  // The stamp starts 1000 s old, so after 800 s it reaches 1800 s and is still fresh; one more
  // second expires it.
  clock->advance(800.0);
  EXPECT_FALSE(t->hasAppsCacheExpired());
  clock->advance(1.0);
  EXPECT_TRUE(t->hasAppsCacheExpired());
}

TEST(KSApp, RemoteOptionsVerificationAgeAndApiCopy) {
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromUnixSeconds(10000));
  testing::ScopedModelRegistry registry({.scheduler = scheduler});
  // The app's SDK options hold four entries: k=1, a key without a value, a value without a key,
  // and k=2.
  auto app = KSApp::initWithDictionary(json(R"({"id":"A","teamID":"T","platformType":{"id":1},
      "appSdkOptions":[{"optionKey":"k","optionValue":"1"},{"optionKey":"j"},{"optionValue":"x"},
                       {"optionKey":"k","optionValue":"2"}]})"));
  ASSERT_TRUE(app);
  // Entries missing a key or a value are skipped, and the later k=2 overwrites k=1.
  EXPECT_EQ(app->remoteOptions(), (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_TRUE(KSApp().remoteOptions().empty());
  const platform::Dict exported = app->toDictionary();
  EXPECT_EQ(exported.at("id"), Value("A"));
  // The export keeps all four raw entries, not the filtered map.
  EXPECT_EQ(exported.at("appSdkOptions").size(), 4u);

  // An app that was never verified is not within any interval.
  EXPECT_FALSE(app->wasVerifiedWithinTimeInterval(60));
  const platform::Date now = scheduler->clock()->now();
  app->setVerifiedAt(now.addingTimeInterval(-59));
  EXPECT_TRUE(app->wasVerifiedWithinTimeInterval(60));
  app->setVerifiedAt(now.addingTimeInterval(-61));
  EXPECT_FALSE(app->wasVerifiedWithinTimeInterval(60));
  app->setVerifiedAt(now.addingTimeInterval(-60));
  // The interval is strict: an age of 59 s is inside 60, but exactly 60 s is not.
  EXPECT_FALSE(app->wasVerifiedWithinTimeInterval(60));

  KSApp copy;
  copy.copyApiPropertiesFromApp(*app);
  // The copy's export matches the source's field for field.
  EXPECT_EQ(copy.toDictionary(), app->toDictionary());
}

// A verification made in this process ages on uptime: a step of the wall clock either way
// neither stretches nor cuts the interval, and the age travels with a copy. One read from
// storage has only its date: stamped in the future, it is not within any interval.
TEST(KSApp, AVerificationAgesOnUptimeAndAFutureStampIsStale) {
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>(platform::Date::fromUnixSeconds(10000));
  testing::ScopedModelRegistry registry({.scheduler = scheduler});
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    KSApp app;
    // The verification takes both a wall date and an uptime stamp; only the uptime stamp decides
    // its age here.
    app.markVerified(scheduler->clock()->now(), scheduler->clock()->uptimeNow());
    scheduler->setWallTime(scheduler->clock()->now().addingTimeInterval(step));
    // After 59.5 s of uptime the app is inside the 60 s interval whatever the wall step was,
    // including two days back.
    scheduler->advanceBy(59.5);
    EXPECT_TRUE(app.wasVerifiedWithinTimeInterval(60));
    KSApp copy;
    copy.copyApiPropertiesFromApp(app);
    // The copy was made at 59.5 s, yet it expires with the source at 60.5 s, so it carries the
    // original uptime stamp rather than starting afresh.
    scheduler->advanceBy(1.0);
    EXPECT_FALSE(app.wasVerifiedWithinTimeInterval(60));
    EXPECT_FALSE(copy.wasVerifiedWithinTimeInterval(60));
  }
  KSApp stored;
  // Only a wall date is set here, an hour ahead of the clock, so not even a day's interval admits
  // it.
  stored.setVerifiedAt(scheduler->clock()->now().addingTimeInterval(3600));
  EXPECT_FALSE(stored.wasVerifiedWithinTimeInterval(86400));
}

// The person's team cache and a team's fields are read and written from several threads.
TEST(KSPerson, TeamCacheAcrossThreads) {
  // Each worker captures its own copy of the shared pointer, so all four work on one person.
  auto person = std::make_shared<KSPerson>();
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([person, w] {
      for (int i = 0; i < 200; ++i) {
        // Ids repeat over 20 values, so the workers keep replacing each other's teams. Names
        // differ by worker, and role ids run from 1 to 3.
        auto t = team("T" + std::to_string(i % 20), "n" + std::to_string(w), i % 3 + 1);
        person->cacheTeam(t);
        (void)person->canEditTeamWithTeamID(std::string("T") + std::to_string(i % 20));
        // Renames team T1 while other threads may be reading or replacing it.
        if (auto cached = person->cachedTeamWithTeamID("T1")) cached->setName("renamed");
        (void)person->allCachedTeams();
        if (i % 7 == 0) person->removeCachedTeam(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Caching replaces teams by id, so at most 20 remain; how many exactly depends on how removals
  // interleave.
  EXPECT_LE(person->allCachedTeams().size(), 20u);
}

}  // namespace
}  // namespace velmora::kestrine
