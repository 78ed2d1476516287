/*
 * Tests for the zone monitor, driven by a virtual scheduler. A fake site source supplies cached
 * sites, a Recorder delegate turns each callback into a line stamped with virtual seconds, and
 * ZoneWorld wires these ports together. Most tests build sites and beacons whose category custom
 * values name zones, open a session through notification center posts, feed ranging passes through
 * the monitor's event manager at chosen seconds, and compare the recorded lines. Other tests call
 * the static configuration parser directly, or push site-manager callbacks and check timing,
 * deduplication, key matching and teardown.
 */
#include "beacons/microlocation/KSZoneMonitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include <cmath>

#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSZone.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using Beacons = std::vector<std::shared_ptr<KSBeacon>>;
using platform::Date;

// Builds one key/value pair. Both site and category lists hold these.
std::shared_ptr<KSCustomValue> customValue(const std::string& key, const std::string& value) {
  auto v = std::make_shared<KSCustomValue>();
  v->setKey(key);
  v->setValue(value);
  return v;
}

// syncStatus defaults to 2, which these tests treat as synced. Other tests pass 1 or 0 for sites
// the monitor must skip.
std::shared_ptr<KSSite> site(const std::string& id, std::vector<std::pair<std::string, std::string>> values,
                             std::int64_t syncStatus = 2) {
  auto s = std::make_shared<KSSite>();
  s->setSiteID(id);
  s->setName("Site " + id);
  s->setSyncStatus(syncStatus);
  KSSite::CustomValues list;
  for (const auto& [k, v] : values) list.push_back(customValue(k, v));
  s->setCustomValues(list);
  return s;
}

// A beacon of that site with one category carrying the given custom values.
std::shared_ptr<KSBeacon> beacon(const std::string& id, const std::string& siteID,
                                 std::vector<std::pair<std::string, std::string>> categoryValues) {
  auto b = std::make_shared<KSBeacon>();
  b->setBeaconID(id);
  b->setSerialNumber("SN-" + id);
  b->setSiteID(siteID);
  b->setAccuracy(1.0);
  auto category = std::make_shared<KSCategory>();
  category->setName("Entrance");
  KSCategory::CustomValues list;
  for (const auto& [k, v] : categoryValues) list.push_back(customValue(k, v));
  category->setCustomValues(list);
  b->setCategories(std::vector<std::shared_ptr<KSCategory>>{category});
  return b;
}

// Answers site lookups from an in-memory map keyed by site ID. Delegates are held weakly so the
// teardown test can watch the monitor's registration expire. removeDelegate only counts its calls.
struct FakeSiteManager : KSZoneSiteSource {
  std::map<std::string, std::shared_ptr<KSSite>> sites;
  std::vector<std::weak_ptr<KSSiteManagerInternalDelegate>> delegates;
  int removed = 0;
  Sites allCachedSites() override {
    Sites out;
    for (const auto& [id, s] : sites) out.push_back(s);
    return out;
  }
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
    auto it = sites.find(id);
    // An unknown ID yields null, which the "site not cached" case relies on.
    return it == sites.end() ? nullptr : it->second;
  }
  void addDelegate(std::shared_ptr<KSSiteManagerInternalDelegate> d) override { delegates.push_back(d); }
  void removeDelegate(const KSSiteManagerInternalDelegate*) override { ++removed; }
};

// Every callback as a line "<seconds> <what>", stamped with the virtual time it arrived at.
struct Recorder : KSZoneMonitorDelegate {
  std::function<double()> seconds;
  std::vector<std::string> lines;
  void add(const std::string& what) {
    // Whole seconds print without a fraction ("31") and others in fmt's shortest form ("100.5"),
    // so expected lines can be plain text.
    const double s = seconds();
    lines.push_back((s == std::floor(s) ? fmt::format("{}", static_cast<long>(s)) : fmt::format("{}", s)) + " " + what);
  }
  static std::string id(const std::shared_ptr<KSZone>& z) { return z->identifier().value_or("?"); }
  static std::string name(const std::shared_ptr<KSSite>& s) { return s ? s->siteID().value_or("?") : "(none)"; }
  void zoneMonitorDidEnterSite(const Monitor&, const std::shared_ptr<KSSite>& s) override { add("enter site " + name(s)); }
  void zoneMonitorDidExitSite(const Monitor&, const std::shared_ptr<KSSite>& s) override { add("exit site " + name(s)); }
  void zoneMonitorDidEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override {
    add(fmt::format("enter {} count {}", id(z), z->entryCount()));
  }
  void zoneMonitorDidReEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override {
    add(fmt::format("re-enter {} count {}", id(z), z->entryCount()));
  }
  void zoneMonitorDidExitZone(const Monitor&, const std::shared_ptr<KSZone>& z) override { add("exit " + id(z)); }
  void zoneMonitorDidDwellInZoneForTimeInterval(const Monitor&, const std::shared_ptr<KSZone>& z, double d) override {
    add(fmt::format("dwell {} {}", id(z), d));
  }
  void zoneMonitorInZoneAfterTimeForRange(const Monitor&, const std::shared_ptr<KSZone>& z, double e,
                                          KSZoneTimeRange r) override {
    add(fmt::format("in {} after {} for ({}, {})", id(z), e, r.location, r.length));
  }
  // Ranging calls update counters instead of lines, so take() never returns them. ranged counts
  // calls per zone, and rangedBeacons keeps the size of the latest list.
  void zoneMonitorDidRangeBeaconsInZone(const Monitor&, const Beacons& beacons, const std::shared_ptr<KSZone>& z) override {
    ++ranged[id(z)];
    rangedBeacons = beacons.size();
    auto& ids = rangedIDs[id(z)];
    ids.clear();
    for (const auto& b : beacons) ids.push_back(b ? b->beaconID().value_or("?") : "null");
  }
  void zoneMonitorWillSuspendMonitoringInSiteUntilDate(const Monitor&, const std::shared_ptr<KSSite>& s,
                                                       Date until) override {
    // The suspension date is printed as seconds since start, matching the other time stamps.
    add(fmt::format("will-suspend {} until {}", name(s), until.timeIntervalSince(start)));
  }
  void zoneMonitorWillResumeMonitoringInSite(const Monitor&, const std::shared_ptr<KSSite>& s) override {
    add("will-resume " + name(s));
  }
  // Lines other than ranging, taken off the record.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::map<std::string, int> ranged;
  std::size_t rangedBeacons = 0;
  std::map<std::string, std::vector<std::string>> rangedIDs;  // the latest ranged list of each zone
  Date start;
};

// Fixed start of the virtual clock. Every printed time is seconds since it.
const Date kStart = Date::fromUnixSeconds(1'714'564'800);

// Members are built in declaration order, so dir exists before makeDefaults opens a plist under
// it.
struct ZoneWorld {
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(kStart);
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<FakeSiteManager> sites = std::make_shared<FakeSiteManager>();
  // Held through a pointer so the isCurrentlyInSession closure reads later changes. Tests also set
  // it directly when they want a session without posting the begin notification.
  std::shared_ptr<bool> inSession = std::make_shared<bool>(false);
  velmora::testing::TempDir dir;
  std::shared_ptr<KSUserDefaultsManager> defaults = makeDefaults();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  ZoneWorld() {
    // The closure captures this, so a copied ZoneWorld would stamp times from the original
    // object's clock.
    recorder->seconds = [this] { return elapsed(); };
    recorder->start = kStart;
  }
  std::shared_ptr<KSUserDefaultsManager> makeDefaults() {
    return std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(dir.path() / "defaults.plist"));
  }
  KSZoneMonitor::Ports ports() {
    KSZoneMonitor::Ports p;
    p.scheduler = scheduler;
    p.center = center;
    p.sites = sites;
    p.isCurrentlyInSession = [flag = inSession] { return *flag; };
    p.defaults = defaults;
    return p;
  }
  // Starts monitoring at once. Tests that need an unstarted monitor call initWithDelegate
  // themselves.
  std::shared_ptr<KSZoneMonitor> make(std::vector<std::string> keys = {"zone"}) {
    auto m = KSZoneMonitor::initWithDelegate(ports(), recorder, nullptr, std::move(keys));
    m->startMonitoringZones();
    return m;
  }
  // Measured from kStart, the same origin the recorder uses for suspension dates.
  double elapsed() const { return scheduler->clock()->now().timeIntervalSince(kStart); }
  void advanceTo(double seconds) {
    // Only moves forward. A time at or before now just drains due work, so calling 100.5 after a
    // pass at 100 advances half a second.
    if (seconds > elapsed()) scheduler->advanceBy(seconds - elapsed());
    scheduler->runUntilIdle();
  }
  void beginSession() {
    *inSession = true;
    // The flag is set before posting, so a handler that queries the port during the notification
    // already sees the new state.
    center->post(std::string(KSSessionManagerNotificationDidBeginSession));
    scheduler->runUntilIdle();
  }
  void endSession() {
    *inSession = false;
    center->post(std::string(KSSessionManagerNotificationDidEndSession));
    scheduler->runUntilIdle();
  }
  // The hub's pass at that second, through the monitor's own event manager.
  void pass(const std::shared_ptr<KSZoneMonitor>& m, double seconds, const Beacons& beacons) {
    advanceTo(seconds);
    // The beacon manager argument is null because the monitor is fed straight through its event
    // manager. The following runUntilIdle delivers whatever callbacks the pass queued.
    m->eventManager()->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
    scheduler->runUntilIdle();
  }
  // Passes every second over [from, to] with the beacons heard then.
  void passes(const std::shared_ptr<KSZoneMonitor>& m, int from, int to, const std::function<Beacons(int)>& heard) {
    // Both ends are inclusive, so passes(m, 1, 30, …) makes 30 passes.
    for (int s = from; s <= to; ++s) pass(m, s, heard(s));
  }
};

TEST(ZoneMonitor, ZoneTimelineOverTwoSessions) {
  ZoneWorld w;
  // Sets a 30 s dwell and an in-zone window starting at 60 for 30 s, both for zone "lobby". Key
  // and zone-name case does not matter.
  w.sites->sites["S1"] = site("S1", {{"Lobby_DwellTime", "30"}, {"lobby_inzoneaftertimerange", "60,30"}});
  auto monitor = w.make();
  w.beginSession();
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}});
  // b-1 is heard from 0 to 40 and from 50 onward, leaving nine silent passes between.
  auto heard = [&](int s) { return (s <= 40 || s >= 50) ? Beacons{b1} : Beacons{}; };

  w.passes(monitor, 0, 0, heard);
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1"}));
  w.passes(monitor, 1, 30, heard);
  // Dwell is reported on the first pass strictly past entry plus dwell time: 0 + 30 gives 31, not
  // 30.
  EXPECT_TRUE(w.recorder->take().empty()) << "no dwell at 30";
  w.passes(monitor, 31, 46, heard);
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"31 dwell lobby 30"})) << "no exit at the 46.0 check";
  w.passes(monitor, 47, 59, heard);
  // b-1 is last heard at 40 and the exit is reported at 47. The return at 50 counts as a re-entry
  // and raises entryCount to 2.
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"47 exit lobby", "50 re-enter lobby count 2"}));
  w.passes(monitor, 60, 100, heard);
  // The in-zone event at 61 reports 61 s measured from the first entry at 0. The second dwell is
  // timed from the re-entry at 50, so 50 + 30 gives 81.
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"61 in lobby after 61 for (60, 30)", "81 dwell lobby 30"}));
  // 41 passes over 0–40 plus 51 over 50–100.
  EXPECT_EQ(w.recorder->ranged["lobby"], 41 + 51) << "a ranged call for each pass that heard b-1";
  EXPECT_EQ(w.recorder->rangedBeacons, 1u);

  w.advanceTo(100.5);
  w.endSession();
  // Ending the session reports the exit at once and drops the zone, so the lookup below returns
  // null.
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"100.5 exit lobby"}));
  EXPECT_EQ(monitor->zoneForIdentifier("S1", "lobby"), nullptr);
  w.pass(monitor, 100.8, {b1});
  // The pass at 100.8 falls between sessions, so it records nothing.
  EXPECT_TRUE(w.recorder->take().empty()) << "no pass out of session";

  w.advanceTo(100.9);
  w.beginSession();
  w.pass(monitor, 101, {b1});
  // The new session starts entryCount over at 1, yet the dwell time parsed from the site survives.
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"101 enter lobby count 1"}));
  EXPECT_EQ(monitor->dwellTimeForZone("S1", "lobby"), 30.0f) << "timing outlives the session";
}

// A dwell time past the float range is longer than any stay, not "at once".
TEST(ZoneMonitor, ADwellTimePastTheFloatRangeIsNeverReached) {
  ZoneWorld w;
  // 1e40 is beyond float range and clamps to float max rather than becoming zero.
  w.sites->sites["S1"] = site("S1", {{"Lobby_DwellTime", "1e40"}});
  auto monitor = w.make();
  w.beginSession();
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}});
  // 121 passes over two minutes produce only the entry line.
  w.passes(monitor, 0, 120, [&](int) { return Beacons{b1}; });
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1"}));
}

TEST(ZoneMonitor, ConfigurationFromSiteCustomValues) {
  // Each case gives one custom value, then the zone it should configure and the values it should
  // parse.
  struct Case {
    std::string key, value;
    std::string zone;                       // "" when nothing is configured
    std::optional<float> dwell;
    std::optional<KSZoneTimeRange> window;
  };
  // The zone is the lowercased segment just before the suffix ("a_b_dwelltime" gives "b"), and a
  // suffix at the front configures nothing. A dwell reads a leading number and ignores spaces and
  // trailing text (" 2.5s" gives 2.5). Text or NaN gives 0, too large clamps to float max, and too
  // negative gives 0. A window needs exactly two numbers: "60,300" becomes start 60, length 240,
  // while "60,30" keeps length 30. An overflowing start clamps to INT64_MAX.
  const Case cases[] = {
      {"Lobby_DwellTime", "30", "lobby", 30.0f, std::nullopt},
      {"vip_inzoneaftertimerange", "60,300", "vip", std::nullopt, KSZoneTimeRange{60, 240}},
      {"a_b_dwelltime", "5", "b", 5.0f, std::nullopt},
      {"dwelltime_x", "5", "", std::nullopt, std::nullopt},
      {"z_inzoneaftertimerange", "60,30", "z", std::nullopt, KSZoneTimeRange{60, 30}},
      {"z_dwelltime", "abc", "z", 0.0f, std::nullopt},
      {"z_dwelltime", " 2.5s", "z", 2.5f, std::nullopt},
      {"z_dwelltime", "nan", "z", 0.0f, std::nullopt},
      {"z_dwelltime", "1e40", "z", std::numeric_limits<float>::max(), std::nullopt},
      {"z_dwelltime", "-1e40", "z", 0.0f, std::nullopt},
      {"z_inzoneaftertimerange", "60", "", std::nullopt, std::nullopt},
      {"z_inzoneaftertimerange", "1,2,3", "", std::nullopt, std::nullopt},
      {"z_inzoneaftertimerange", "99999999999999999999,-5", "z", std::nullopt,
       KSZoneTimeRange{INT64_MAX, static_cast<std::uint64_t>(INT64_MAX) + 5}},
  };
  for (const auto& c : cases) {
    const auto config = KSZoneMonitor::configurationFromCustomValues({customValue(c.key, c.value)});
    SCOPED_TRACE(c.key + " = " + c.value);
    // An empty zone means both maps must stay empty.
    if (c.zone.empty()) {
      EXPECT_TRUE(config.dwellTimeForZone.empty());
      EXPECT_TRUE(config.inZoneAfterTimeForZone.empty());
      continue;
    }
    auto dwell = config.dwellTimeForZone.find(c.zone);
    // Comparing optionals makes a missing entry and a wrong value fail the same check.
    EXPECT_EQ(dwell == config.dwellTimeForZone.end() ? std::nullopt : std::optional(dwell->second), c.dwell);
    auto window = config.inZoneAfterTimeForZone.find(c.zone);
    EXPECT_EQ(window == config.inZoneAfterTimeForZone.end() ? std::nullopt : std::optional(window->second), c.window);
  }
  // Only the all-lowercase key sets suspensionTime. The mixed-case spelling leaves it unset,
  // unlike the zone keys above.
  EXPECT_EQ(KSZoneMonitor::configurationFromCustomValues({customValue("suspensiontime", "120")}).suspensionTime, 120.0f);
  EXPECT_FALSE(KSZoneMonitor::configurationFromCustomValues({customValue("SuspensionTime", "120")}).suspensionTime);
}

TEST(ZoneMonitor, SiteConfigurationOnlyAddsAndSkipsUnsyncedSites) {
  ZoneWorld w;
  auto monitor = w.make();
  // Caching gives a=10 and b=20. The sync then moves a to 15 without removing b.
  monitor->siteManagerInternalDidCacheSites({site("S1", {{"a_dwelltime", "10"}, {"b_dwelltime", "20"}})});
  monitor->siteManagerInternalDidSyncSites({site("S1", {{"a_dwelltime", "15"}})});
  EXPECT_EQ(monitor->dwellTimeForZone("S1", "a"), 15.0f);
  EXPECT_EQ(monitor->dwellTimeForZone("S1", "b"), 20.0f) << "a value that disappears leaves its entry";
  // syncStatus 0 makes the restore skip this site, so S2 gets no dwell time.
  monitor->siteManagerInternalDidRestoreSites({site("S2", {{"a_dwelltime", "10"}}, 0)});
  EXPECT_FALSE(monitor->dwellTimeForZone("S2", "a"));
}

TEST(ZoneMonitor, WhichBeaconsEnterAZone) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> categoryValues;
    std::string siteID;
    bool enters;
  };
  // Zone keys match category keys in any case. A beacon enters only when its site is both cached
  // by the source and synced.
  const Case cases[] = {
      {"category key in another case", {"zone"}, {{"Zone", "Lobby"}}, "S1", true},
      {"monitor key in another case", {"ZONE"}, {{"zone", "Lobby"}}, "S1", true},
      {"no zone keys", {}, {{"zone", "Lobby"}}, "S1", false},
      {"another key", {"zone"}, {{"area", "Lobby"}}, "S1", false},
      {"site not cached", {"zone"}, {{"zone", "Lobby"}}, "S9", false},
      {"site not synced", {"zone"}, {{"zone", "Lobby"}}, "S0", false},
  };
  for (const auto& c : cases) {
    ZoneWorld w;
    w.sites->sites["S1"] = site("S1", {});
    // syncStatus 1 makes S0 count as not synced.
    w.sites->sites["S0"] = site("S0", {}, 1);
    *w.inSession = true;
    auto monitor = w.make(c.keys);
    w.pass(monitor, 0, {beacon("b-1", c.siteID, c.categoryValues)});
    const auto lines = w.recorder->take();
    EXPECT_EQ(lines, c.enters ? std::vector<std::string>{"0 enter lobby count 1"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(ZoneMonitor, OneBeaconFeedsSeveralZonesAndAZoneCountsOncePerPass) {
  ZoneWorld w;
  w.sites->sites["S1"] = site("S1", {});
  *w.inSession = true;
  // b-1 matches both keys and joins two zones. b-2's "LOBBY" lands in the same zone as b-1's
  // "Lobby".
  auto monitor = w.make({"zone", "area"});
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}, {"area", "North"}});
  auto b2 = beacon("b-2", "S1", {{"zone", "LOBBY"}});
  w.pass(monitor, 0, {b1, b2});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1", "0 enter north count 1"}));
  // Two beacons in one zone during one pass still give one ranged call and one entry.
  EXPECT_EQ(w.recorder->ranged["lobby"], 1);
  EXPECT_EQ(monitor->zoneForIdentifier("S1", "lobby")->entryCount(), 1);
}

// A zone's ranged list names each beacon once, in ranging order: a beacon whose custom
// values put it in the zone twice, and a beacon the pass lists twice.
TEST(ZoneMonitor, AZoneListsEachRangedBeaconOnce) {
  ZoneWorld w;
  w.sites->sites["S1"] = site("S1", {});
  *w.inSession = true;
  auto monitor = w.make({"zone", "area"});
  // b-1 reaches lobby through both keys. On the second pass, b-2 is also listed twice.
  auto twice = beacon("b-1", "S1", {{"zone", "Lobby"}, {"area", "lobby"}});
  auto b2 = beacon("b-2", "S1", {{"zone", "Lobby"}});
  auto b3 = beacon("b-3", "S1", {{"area", "LOBBY"}});
  w.pass(monitor, 0, {twice, b2, b3});
  EXPECT_EQ(w.recorder->rangedIDs["lobby"], (std::vector<std::string>{"b-1", "b-2", "b-3"}));
  w.pass(monitor, 1, {b2, twice, b3, b2});
  // Order follows first appearance in the pass, so b-2 now leads.
  EXPECT_EQ(w.recorder->rangedIDs["lobby"], (std::vector<std::string>{"b-2", "b-1", "b-3"}));
  EXPECT_EQ(w.recorder->ranged["lobby"], 2);
}

// Each pass goes by what the beacon's categories say then: a pair changed in place, a
// category's pairs replaced, the beacon's categories replaced and a pair assigned whole
// between passes all move it.
TEST(ZoneMonitor, APassFollowsCategoryChangesBetweenPasses) {
  ZoneWorld w;
  w.sites->sites["S1"] = site("S1", {});
  *w.inSession = true;
  auto monitor = w.make({"zone"});
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}});
  w.pass(monitor, 0, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1"}));

  // The category and its pairs are shared objects, so edits here reach the next pass without
  // handing the monitor anything new.
  auto category = b1->categories()->front();
  category->customValues()->front()->setValue("Bar");
  w.pass(monitor, 1, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"1 enter bar count 1"}));

  category->setCustomValues(KSCategory::CustomValues{customValue("zone", "Cafe")});
  w.pass(monitor, 2, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"2 enter cafe count 1"}));

  // These categories carry only an "area" pair, which the "zone" key ignores.
  b1->setCategories(beacon("x", "S1", {{"area", "Deck"}})->categories());
  w.pass(monitor, 3, {b1});
  EXPECT_TRUE(w.recorder->take().empty()) << "no zone key left";

  b1->setCategories(beacon("x", "S1", {{"zone", "lobby"}})->categories());
  const auto hall = customValue("zone", "Hall");  // made before the pass, so only the assignment below moves
  w.pass(monitor, 4, {b1});
  EXPECT_TRUE(w.recorder->take().empty()) << "still in the lobby";

  *b1->categories()->front()->customValues()->front() = *hall;
  w.pass(monitor, 5, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"5 enter hall count 1"})) << "a pair assigned whole";
  // lobby counts the passes at 0 and 4. The pass at 3 ranges no zone.
  EXPECT_EQ(w.recorder->ranged,
            (std::map<std::string, int>{{"lobby", 2}, {"bar", 1}, {"cafe", 1}, {"hall", 1}}));
}

// Keys given before a restart rule the first pass after it, whatever the passes before kept.
TEST(ZoneMonitor, KeysSetForARestartRuleItsFirstPass) {
  ZoneWorld w;
  w.sites->sites["S1"] = site("S1", {});
  *w.inSession = true;
  auto monitor = w.make({"zone"});
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}, {"area", "Deck"}});
  w.pass(monitor, 0, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1"}));
  monitor->stopMonitoringZones();
  // Keys set while stopped rule the next start, so the first pass after it uses "area" and enters
  // deck.
  monitor->setZoneIdentifierKeys({"area"});
  monitor->startMonitoringZones();
  w.pass(monitor, 1, {b1});
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"1 enter deck count 1"}));
  EXPECT_EQ(w.recorder->ranged, (std::map<std::string, int>{{"lobby", 1}, {"deck", 1}}));
}

TEST(ZoneMonitor, StoppingEndsEntriesAndTheExitCheckStillExits) {
  ZoneWorld w;
  w.sites->sites["S1"] = site("S1", {});
  auto monitor = w.make();
  w.beginSession();
  auto b1 = beacon("b-1", "S1", {{"zone", "Lobby"}});
  auto b2 = beacon("b-2", "S1", {{"zone", "Cafe"}});
  w.pass(monitor, 0, {b1});
  // After stopping, passes no longer enter zones, so b-2's cafe never appears. The pending exit
  // check still reports the lobby exit.
  monitor->stopMonitoringZones();
  EXPECT_FALSE(monitor->isZoneMonitoringEnabled());
  w.passes(monitor, 1, 10, [&](int) { return Beacons{b1, b2}; });
  // The exit comes at 7 after the only counted pass at 0, the same seven-second gap as 40 to 47 in
  // the timeline test.
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter lobby count 1", "7 exit lobby"}));
}

// A host may hold its delegate through the protocol type: it hears what its class overrides.
TEST(ZoneMonitor, ADelegateSetThroughItsProtocolTypeHearsTheSameCalls) {
  std::vector<std::vector<std::string>> heard;
  // Runs the same scenario twice: once handing the Recorder as its own type, once upcast to the
  // delegate interface.
  for (const bool throughProtocol : {false, true}) {
    ZoneWorld w;
    *w.inSession = true;
    std::shared_ptr<KSZoneMonitorDelegate> asProtocol = w.recorder;
    auto monitor = throughProtocol ? KSZoneMonitor::initWithDelegate(w.ports(), asProtocol, nullptr, {"zone"})
                                   : KSZoneMonitor::initWithDelegate(w.ports(), w.recorder, nullptr, {"zone"});
    monitor->startMonitoringZones();
    monitor->siteManagerInternalDidEnterSite(site("S1", {}));
    monitor->siteManagerInternalDidExitSite(site("S1", {}));
    w.scheduler->runUntilIdle();
    heard.push_back(w.recorder->take());
  }
  EXPECT_EQ(heard[0], (std::vector<std::string>{"0 enter site S1", "0 exit site S1"}));
  // Both runs must hear identical calls.
  EXPECT_EQ(heard[1], heard[0]);
}

TEST(ZoneMonitor, ForwardsSiteEntryAndExitAndLeavesCleanly) {
  ZoneWorld w;
  *w.inSession = true;
  auto monitor = w.make();
  // make registered the monitor with the site source exactly once.
  ASSERT_EQ(w.sites->delegates.size(), 1u);
  monitor->siteManagerInternalDidEnterSite(site("S1", {}));
  monitor->siteManagerInternalDidExitSite(site("S1", {}));
  w.scheduler->runUntilIdle();
  EXPECT_EQ(w.recorder->take(), (std::vector<std::string>{"0 enter site S1", "0 exit site S1"}));

  // Dropping the last reference must unregister from the source, let the weak registration expire
  // and leave no timer scheduled.
  monitor.reset();
  EXPECT_EQ(w.sites->removed, 1);
  EXPECT_TRUE(w.sites->delegates.front().expired());
  EXPECT_FALSE(w.scheduler->nextTimerDelay()) << "the exit timer goes with the monitor";
  w.endSession();  // nobody observes any more
}

// A host that lets go of its monitor inside a callback hears nothing more from it, not even
// the calls the same pass had already queued.
TEST(ZoneMonitor, AMonitorReleasedInsideACallbackMakesNoFurtherCalls) {
  struct Releaser : Recorder {
    // Points at the test's own shared_ptr, so the reset below releases the monitor's only owner.
    std::shared_ptr<KSZoneMonitor>* held = nullptr;
    void zoneMonitorDidEnterSite(const Monitor& m, const std::shared_ptr<KSSite>& s) override {
      Recorder::zoneMonitorDidEnterSite(m, s);
      // Releasing here, during the first queued callback, must cancel the two calls still waiting.
      held->reset();
    }
  };
  ZoneWorld w;
  *w.inSession = true;
  auto releaser = std::make_shared<Releaser>();
  releaser->seconds = [&w] { return w.elapsed(); };
  auto monitor = KSZoneMonitor::initWithDelegate(w.ports(), releaser, nullptr, {"zone"});
  releaser->held = &monitor;
  // The weak_ptr lets the test see the monitor die without keeping it alive.
  std::weak_ptr<KSZoneMonitor> watch = monitor;
  // Three callbacks are queued before the scheduler runs, so the release happens while the others
  // are still pending.
  monitor->siteManagerInternalDidEnterSite(site("S1", {}));
  monitor->siteManagerInternalDidExitSite(site("S1", {}));
  monitor->siteManagerInternalDidEnterSite(site("S2", {}));
  w.scheduler->runUntilIdle();
  EXPECT_EQ(releaser->take(), (std::vector<std::string>{"0 enter site S1"}));
  EXPECT_TRUE(watch.expired()) << "no queued call keeps the monitor alive";
}

}  // namespace
}  // namespace velmora::kestrine
