// Zone monitoring suspension: per-site suspension times, the host's global suspend and
// resume, and the stored dates a later monitor picks up.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/microlocation/KSZoneMonitor.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSZone.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Log.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using Beacons = std::vector<std::shared_ptr<KSBeacon>>;
using Lines = std::vector<std::string>;
using platform::Date;

// Start of the virtual clock; every time the recorder prints, and every "until" value, is seconds
// measured from this moment.
const Date kStart = Date::fromUnixSeconds(1'714'564'800);

std::shared_ptr<KSCustomValue> customValue(const std::string& key, const std::string& value) {
  auto v = std::make_shared<KSCustomValue>();
  v->setKey(key);
  v->setValue(value);
  return v;
}

// An empty suspension adds no "suspensiontime" custom value, which leaves the site with no
// suspension record, as RecordsFollowTheSiteConfiguration checks.
std::shared_ptr<KSSite> site(const std::string& id, const std::string& suspension) {
  auto s = std::make_shared<KSSite>();
  s->setSiteID(id);
  s->setName("Site " + id);
  s->setSyncStatus(2);
  KSSite::CustomValues values;
  if (!suspension.empty()) values.push_back(customValue("suspensiontime", suspension));
  s->setCustomValues(values);
  return s;
}

// The beacon's zone comes from the "zone" custom value of its single category, the key the monitor
// is created with; the expectations show "Lobby" reported as "lobby".
std::shared_ptr<KSBeacon> beacon(const std::string& id, const std::string& siteID, const std::string& zone) {
  auto b = std::make_shared<KSBeacon>();
  b->setBeaconID(id);
  b->setSiteID(siteID);
  b->setAccuracy(1.0);
  auto category = std::make_shared<KSCategory>();
  category->setCustomValues(KSCategory::CustomValues{customValue("zone", zone)});
  b->setCategories(std::vector<std::shared_ptr<KSCategory>>{category});
  return b;
}

// Sites are served from the map, and delegate registration is ignored, so a monitor hears of new
// or changed sites only when a test calls its siteManagerInternal methods directly.
struct FakeSiteManager : KSZoneSiteSource {
  std::map<std::string, std::shared_ptr<KSSite>> sites;
  Sites allCachedSites() override {
    Sites out;
    // Sites come back in the map's key order.
    for (const auto& [id, s] : sites) out.push_back(s);
    return out;
  }
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
    auto it = sites.find(id);
    return it == sites.end() ? nullptr : it->second;
  }
  void addDelegate(std::shared_ptr<KSSiteManagerInternalDelegate>) override {}
  void removeDelegate(const KSSiteManagerInternalDelegate*) override {}
};

// Turns each delegate callback into one line, prefixed with the seconds elapsed on the virtual
// clock when it was called.
struct Recorder : KSZoneMonitorDelegate {
  std::function<double()> seconds;
  Lines lines;
  void add(const std::string& what) {
    const double s = seconds();
    // Whole seconds print without a fraction and others print as they are; for example, 121.0
    // gives "121" and 130.5 gives "130.5".
    lines.push_back((s == std::floor(s) ? fmt::format("{}", static_cast<long>(s)) : fmt::format("{}", s)) + " " + what);
  }
  static std::string id(const std::shared_ptr<KSZone>& z) { return z->identifier().value_or("?"); }
  void zoneMonitorDidEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override { add("enter " + id(z)); }
  void zoneMonitorDidReEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override { add("re-enter " + id(z)); }
  void zoneMonitorDidExitZone(const Monitor&, const std::shared_ptr<KSZone>& z) override { add("exit " + id(z)); }
  // The end date is printed relative to kStart, so a suspension at 0 with 120 s prints "until
  // 120".
  void zoneMonitorWillSuspendMonitoringInSiteUntilDate(const Monitor&, const std::shared_ptr<KSSite>& s,
                                                       Date until) override {
    add(fmt::format("will-suspend {} until {}", s ? s->siteID().value_or("?") : "(none)",
                    until.timeIntervalSince(kStart)));
  }
  void zoneMonitorWillResumeMonitoringInSite(const Monitor&, const std::shared_ptr<KSSite>& s) override {
    add("will-resume " + (s ? s->siteID().value_or("?") : std::string("(none)")));
  }
  // Returns the lines and clears them, so each expectation sees only what happened since the
  // previous take.
  Lines take() { return std::exchange(lines, {}); }
};

// The defaults live in a temporary directory, so a second monitor made in the same test reads what
// an earlier one stored.
struct SuspensionWorld : ::testing::Test {
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(kStart);
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<FakeSiteManager> sites = std::make_shared<FakeSiteManager>();
  velmora::testing::TempDir dir;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  // Set here rather than at the member's declaration because the lambda reads the fixture's clock
  // through this.
  void SetUp() override { recorder->seconds = [this] { return elapsed(); }; }
  // Opens a new manager on the same plist on every call, so reads made after a monitor is gone see
  // only what was persisted.
  std::shared_ptr<KSUserDefaultsManager> defaults() {
    return std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(dir.path() / "defaults.plist"));
  }
  // Each monitor reports a session in progress and is already monitoring when returned.
  std::shared_ptr<KSZoneMonitor> make() {
    KSZoneMonitor::Ports p;
    p.scheduler = scheduler;
    p.center = center;
    p.sites = sites;
    p.isCurrentlyInSession = [] { return true; };
    p.defaults = defaults();
    auto m = KSZoneMonitor::initWithDelegate(p, recorder, nullptr, {"zone"});
    m->startMonitoringZones();
    return m;
  }
  double elapsed() const { return scheduler->clock()->now().timeIntervalSince(kStart); }
  // Never moves the clock backwards; if the target is not ahead, it only drains pending work.
  void advanceTo(double seconds) {
    if (seconds > elapsed()) scheduler->advanceBy(seconds - elapsed());
    scheduler->runUntilIdle();
  }
  // Sends one ranging pass per whole second from `from` to `to` inclusive, straight into the
  // monitor's event manager; for example, passes(m, 1, 120) sends 120 passes.
  void passes(const std::shared_ptr<KSZoneMonitor>& m, int from, int to, const Beacons& beacons) {
    for (int s = from; s <= to; ++s) {
      advanceTo(s);
      m->eventManager()->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
      scheduler->runUntilIdle();
    }
  }
};

TEST_F(SuspensionWorld, SiteTimelineWithGlobalResumes) {
  sites->sites["S1"] = site("S1", "120");
  auto monitor = make();
  const Beacons b1{beacon("b-1", "S1", "Lobby")};
  platform::LogCapture log;

  // The first pass suspends the site at once for its 120 s. The log text is matched exactly as it
  // is logged.
  passes(monitor, 0, 0, b1);
  EXPECT_EQ(log.count("KestrineSDK - Suspending zone montioring in site Site S1 will resume after"), 1u);
  EXPECT_EQ(recorder->take(), (Lines{"0 will-suspend S1 until 120"}));
  // Passes 1 to 120 all fall within the suspension, so the one at 120 does not resume it yet.
  passes(monitor, 1, 120, b1);
  EXPECT_TRUE(recorder->take().empty()) << "nothing entered while suspended";
  EXPECT_EQ(log.count("Suspending zone"), 1u);

  // The pass at 121 ends the suspension and starts the next one at once, until 121 + 120 = 241, so
  // the lobby is not entered.
  passes(monitor, 121, 130, b1);
  EXPECT_EQ(recorder->take(), (Lines{"121 will-resume S1", "121 will-suspend S1 until 241"}));

  advanceTo(130.5);
  monitor->resumeMonitoringZonesInAllSites();
  scheduler->runUntilIdle();
  EXPECT_EQ(recorder->take(), (Lines{"130.5 will-resume S1"}));
  // The resume at 130.5 allows the next suspension only from 250.5. The pass at 251 suspends until
  // 251 + 120 = 371, and the lobby entered at 131 is exited.
  passes(monitor, 131, 251, b1);
  EXPECT_EQ(recorder->take(), (Lines{"131 enter lobby", "251 will-suspend S1 until 371", "251 exit lobby"}));

  passes(monitor, 252, 300, b1);
  advanceTo(300.5);
  monitor->resumeMonitoringZonesInAllSites();
  passes(monitor, 301, 302, b1);
  // After the global resume, the lobby is reported as re-entered, not entered.
  EXPECT_EQ(recorder->take(), (Lines{"300.5 will-resume S1", "301 re-enter lobby"}));
  // A global resume stores when it happened and clears the stored global suspension date.
  EXPECT_EQ(defaults()->loadResumedZoneMonitoringAt(), kStart.addingTimeInterval(300.5));
  EXPECT_FALSE(defaults()->loadSuspendedZoneMonitoringAt());
}

TEST_F(SuspensionWorld, StoredGlobalSuspensionReachesSitesFirstSeenLater) {
  sites->sites["S1"] = site("S1", "120");
  {
    // The first monitor is destroyed at the end of this scope; only what it stored in the defaults
    // reaches the second.
    auto first = make();
    advanceTo(10);
    first->suspendMonitoringZonesInAllSites();
    scheduler->runUntilIdle();
    EXPECT_EQ(recorder->take(), (Lines{"10 will-suspend S1 until 130"}));
  }
  EXPECT_EQ(defaults()->loadSuspendedZoneMonitoringAt(), kStart.addingTimeInterval(10));

  advanceTo(20);
  auto second = make();
  EXPECT_FALSE(second->suspensionRecordForSiteID("S1")->isSuspended) << "configured during creation";
  advanceTo(50);
  // S2 is first seen at 50, yet its suspension counts from the stored moment of 10: 10 + 120 =
  // 130.
  second->siteManagerInternalDidCacheSites({site("S2", "120")});
  const auto record = second->suspensionRecordForSiteID("S2");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->isSuspended);
  EXPECT_EQ(record->resumeAfter, kStart.addingTimeInterval(130));
  // Added to the fake so the beacon's site resolves during the passes.
  sites->sites["S2"] = site("S2", "120");
  passes(second, 50, 131, {beacon("b-2", "S2", "Cafe")});
  // The pass at 131 is the first after 130: S2 resumes, and the suspension restarts until 131 +
  // 120 = 251.
  EXPECT_EQ(recorder->take(), (Lines{"131 will-resume S2", "131 will-suspend S2 until 251"}));
}

// The clock was set back an hour between two runs: the stored moment of the global suspension
// now lies ahead. A moment of something done that lies in the future counts as long past, so
// a site first seen afterwards is not suspended (from that date it would be for an hour and
// two minutes instead of at most 120 s).
TEST_F(SuspensionWorld, AStoredSuspensionDatedInTheFutureIsOver) {
  sites->sites["S1"] = site("S1", "120");
  {
    auto first = make();
    advanceTo(10);
    first->suspendMonitoringZonesInAllSites();
    scheduler->runUntilIdle();
    recorder->take();
  }
  // The clock now reads 3600 s earlier, so the stored suspension moment lies an hour ahead.
  scheduler->setWallTime(scheduler->clock()->now().addingTimeInterval(-3600));
  auto second = make();
  second->siteManagerInternalDidCacheSites({site("S2", "120")});
  const auto record = second->suspensionRecordForSiteID("S2");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->isSuspended);
}

// The record under its keys, at each step of a site's suspension: suspended with its end,
// then resumed with the next suspension's earliest moment.
TEST_F(SuspensionWorld, TheRecordReadsUnderItsKeys) {
  sites->sites["S1"] = site("S1", "120");
  auto monitor = make();
  const auto keyed = [&] { return monitor->suspensionRecordForSiteID("S1")->dictionary(); };
  const std::string time(KSSuspensionInfoSuspensionTimeKey), suspended(KSSuspensionInfoIsSuspendedKey),
      resume(KSSuspensionInfoResumeAfterKey), suspend(KSSuspensionInfoSuspendAfterKey);
  // Before any pass, the record holds only its time and the flag; neither date key is present.
  EXPECT_EQ(keyed(), (platform::Dict{{time, platform::Value(120.0)}, {suspended, platform::Value(false)}}));

  passes(monitor, 0, 0, {beacon("b-1", "S1", "Lobby")});
  EXPECT_EQ(keyed(), (platform::Dict{{time, platform::Value(120.0)},
                                     {suspended, platform::Value(true)},
                                     {resume, platform::Value(kStart.addingTimeInterval(120))}}));
  advanceTo(10);
  monitor->resumeMonitoringZonesInAllSites();
  scheduler->runUntilIdle();
  // Resuming at 10 drops resumeAfter and sets suspendAfter to 10 + 120 = 130.
  EXPECT_EQ(keyed(), (platform::Dict{{time, platform::Value(120.0)},
                                     {suspended, platform::Value(false)},
                                     {suspend, platform::Value(kStart.addingTimeInterval(130))}}));
  // The site-info key's value is its own name.
  EXPECT_EQ(KSSiteInfoSuspensionInfoKey, "KSSiteInfoSuspensionInfoKey");
}

TEST_F(SuspensionWorld, RecordsFollowTheSiteConfiguration) {
  sites->sites["S1"] = site("S1", "60");
  auto monitor = make();
  ASSERT_TRUE(monitor->suspensionRecordForSiteID("S1"));
  monitor->siteManagerInternalDidSyncSites({site("S1", "90")});
  // Re-syncing the site with 90 keeps the existing record and changes only its time.
  EXPECT_EQ(monitor->suspensionRecordForSiteID("S1")->suspensionTime, 90.0f) << "only the time is replaced";
  monitor->siteManagerInternalDidSyncSites({site("S1", "")});
  EXPECT_FALSE(monitor->suspensionRecordForSiteID("S1")) << "removed without the value";
  auto upper = site("S3", "");
  // Only the lowercase "suspensiontime" key counts: this capitalised key leaves S3 without a
  // record.
  upper->setCustomValues(KSSite::CustomValues{customValue("SuspensionTime", "60")});
  monitor->siteManagerInternalDidSyncSites({upper});
  EXPECT_FALSE(monitor->suspensionRecordForSiteID("S3"));
  EXPECT_FALSE(monitor->shouldSuspendZoneMonitoringInSiteID("S3"));
  // An empty site ID reports not suspended.
  EXPECT_FALSE(monitor->isZoneMonitoringSuspendedInSiteID("", true));
}

TEST_F(SuspensionWorld, SuspendingTwiceExtendsAndGlobalResumeTellsOnlySuspendedSites) {
  sites->sites["S1"] = site("S1", "60");
  sites->sites["S2"] = site("S2", "60");
  auto monitor = make();
  platform::LogCapture log;
  monitor->suspendZoneMonitoringInSiteID("S1");
  advanceTo(5);
  // A second suspension at 5 moves the end to 5 + 60 = 65, with no second log line and no second
  // will-suspend.
  monitor->suspendZoneMonitoringInSiteID("S1");
  EXPECT_EQ(log.count("Suspending zone"), 1u);
  EXPECT_EQ(monitor->suspensionRecordForSiteID("S1")->resumeAfter, kStart.addingTimeInterval(65));
  // S2 was never suspended, so the global resume gives a will-resume for S1 only.
  monitor->resumeMonitoringZonesInAllSites();
  scheduler->runUntilIdle();
  EXPECT_EQ(recorder->take(), (Lines{"0 will-suspend S1 until 60", "5 will-resume S1"}));
  EXPECT_EQ(monitor->suspensionRecordForSiteID("S1")->suspendAfter, kStart.addingTimeInterval(65));
}

// A suspension time past the float range suspends the site until the host resumes it.
TEST_F(SuspensionWorld, ASuspensionTimePastTheFloatRangeNeverEndsByItself) {
  // 1e40 is beyond the largest float (about 3.4e38), so the suspension has no end reached by the
  // clock.
  sites->sites["S1"] = site("S1", "1e40");
  auto monitor = make();
  const Beacons b1{beacon("b-1", "S1", "Lobby")};
  passes(monitor, 0, 5, b1);
  auto lines = recorder->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("0 will-suspend S1 until ")) << lines[0];
  advanceTo(3.0 * 86400);
  // Three days is 259200 s; these passes run at 259201 to 259203.
  passes(monitor, 3 * 86400 + 1, 3 * 86400 + 3, b1);
  EXPECT_TRUE(recorder->take().empty()) << "neither resumed nor entered 3 days on";
  monitor->resumeMonitoringZonesInAllSites();
  passes(monitor, 3 * 86400 + 4, 3 * 86400 + 5, b1);
  lines = recorder->take();
  ASSERT_EQ(lines.size(), 2u);
  // The resume is stamped at the second of the call, and the lobby is entered at the next pass,
  // 259204.
  EXPECT_EQ(lines[0], "259203 will-resume S1");
  EXPECT_EQ(lines[1], "259204 enter lobby");
}

TEST_F(SuspensionWorld, AZeroSuspensionTimeNeverLetsAZoneIn) {
  sites->sites["S1"] = site("S1", "0");
  auto monitor = make();
  passes(monitor, 0, 3, {beacon("b-1", "S1", "Lobby"), beacon("b-2", "S1", "Lobby")});
  const auto lines = recorder->take();
  // "enter" also matches "re-enter", so neither kind of entry may appear, while suspension lines
  // still do.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("enter") != std::string::npos; }), 0);
  EXPECT_FALSE(lines.empty());
}

}  // namespace
}  // namespace velmora::kestrine
