// Sites, zones, their suspension and local notifications as a host hears them, while the
// phone's clock is set back or forward at an awkward moment (NTP, a time-zone trip, the user):
// what the host hears, and when on the phone's uptime, is the same as in the run without the
// step. The host loads its sites without the cloud and plays two beacons on the simulated air.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "beacons/microlocation/KSLocalNotification.h"
#include "beacons/microlocation/KSLocalNotificationManager.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/microlocation/KSZoneMonitor.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSZone.h"
#include "testing/OfflineSdkPhone.h"

namespace velmora::kestrine {
namespace {

using velmora::testing::OfflineSdkPhone;

// What the host hears, each line stamped with the phone's uptime to the tenth of a second.
struct Timeline {
  explicit Timeline(const platform::sim::SimPlatform& phone) : phone(phone) {}
  void add(const std::string& what) { lines.push_back(fmt::format("{:.1f} {}", phone.elapsed(), what)); }
  const platform::sim::SimPlatform& phone;
  std::vector<std::string> lines;
};

class Sites : public KSMicroLocationManagerDelegate {
 public:
  explicit Sites(Timeline& t) : t(t) {}
  void microLocationManagerDidEnterSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    t.add("enter site " + s->siteID().value_or("?"));
  }
  void microLocationManagerDidExitSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    t.add("exit site " + s->siteID().value_or("?"));
  }
  Timeline& t;
};

class Zones : public KSZoneMonitorDelegate {
 public:
  explicit Zones(Timeline& t) : t(t) {}
  void zoneMonitorDidEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override {
    t.add("enter zone " + z->identifier().value_or("?"));
  }
  void zoneMonitorDidReEnterZone(const Monitor&, const std::shared_ptr<KSZone>& z) override {
    t.add("re-enter zone " + z->identifier().value_or("?"));
  }
  void zoneMonitorDidExitZone(const Monitor&, const std::shared_ptr<KSZone>& z) override {
    t.add("exit zone " + z->identifier().value_or("?"));
  }
  void zoneMonitorWillSuspendMonitoringInSiteUntilDate(const Monitor&, const std::shared_ptr<KSSite>& s,
                                                       platform::Date) override {
    t.add("suspend " + s->siteID().value_or("?"));
  }
  void zoneMonitorWillResumeMonitoringInSite(const Monitor&, const std::shared_ptr<KSSite>& s) override {
    t.add("resume " + s->siteID().value_or("?"));
  }
  Timeline& t;
};

// Site "lobby-site" has beacon 1:1 in zone "lobby", heard from 1 s to 20 s; site "hall-site"
// suspends its zones for 20 s at a time and has beacon 1:2 in zone "hall", heard from 1 s to
// 70 s. A notification for the lobby's category is scheduled at 0.5 s without a date. The
// wall clock is set by stepSeconds at stepAt seconds of uptime.
std::vector<std::string> hostTimeline(double stepSeconds, double stepAt) {
  OfflineSdkPhone sdk;
  auto& phone = sdk.phone;
  Timeline timeline(phone);

  auto micro = KSMicroLocationManager::sharedManager();
  auto sites = std::make_shared<Sites>(timeline);
  micro->setDelegate(std::shared_ptr<KSMicroLocationManagerDelegate>(sites));
  const std::string uuid(OfflineSdkPhone::kProximityUuid);
  platform::Error error;
  auto loaded = micro->loadSitesFromJSON(R"({
    "sites": [{"id": "lobby-site"},
              {"id": "hall-site", "customValues": [{"id": "v-1", "key": "suspensiontime", "value": "20"}]}],
    "beacons": [
      {"id": "b-1", "siteID": "lobby-site", "proximityUUID": ")" + uuid + R"(", "major": 1, "minor": 1,
       "categories": [{"id": "c-lobby", "name": "Lobby", "customValues": [{"id": "v-2", "key": "zone", "value": "Lobby"}]}]},
      {"id": "b-2", "siteID": "hall-site", "proximityUUID": ")" + uuid + R"(", "major": 1, "minor": 2,
       "categories": [{"id": "c-hall", "name": "Hall", "customValues": [{"id": "v-3", "key": "zone", "value": "Hall"}]}]}]})",
                                         &error);
  EXPECT_TRUE(loaded) << error.localizedDescription;
  if (!loaded) return {};
  for (const auto& site : *loaded) micro->startMonitoringSite(site);

  auto zones = std::make_shared<Zones>(timeline);
  auto zoneMonitor = KSZoneMonitor::create();
  zoneMonitor->setDelegate(zones);
  zoneMonitor->setZoneIdentifierKeys({"zone"});
  zoneMonitor->startMonitoringZones();

  std::size_t presented = phone.app->presentedNotifications().size();
  bool stepped = false, scheduled = false;
  std::optional<platform::Uuid> lobby, hall;
  for (int tenth = 1; tenth <= 800; ++tenth) {
    const double t = tenth / 10.0;
    if (!scheduled && t >= 0.5) {
      scheduled = true;
      auto notification = std::make_shared<KSLocalNotification>();
      notification->setAlertBody("Welcome to the lobby");
      auto category = std::make_shared<KSCategory>();
      category->setCategoryID("c-lobby");
      notification->setFireInCategories({category});
      notification->setFireInProximity(3);
      KSLocalNotificationManager::sharedManager()->scheduleLocalNotification(notification);
    }
    if (!stepped && t >= stepAt) {
      stepped = true;
      phone.stepWallClock(stepSeconds);
    }
    if (tenth == 10) {
      lobby = sdk.addBeacon(1, 1, -60);
      hall = sdk.addBeacon(1, 2, -65);
    }
    if (tenth == 200) phone.radio->removeAdvertiser(*lobby);
    if (tenth == 700) phone.radio->removeAdvertiser(*hall);
    phone.advanceBy(0.1);
    const auto now = phone.app->presentedNotifications();
    for (; presented < now.size(); ++presented) timeline.add("notification " + now[presented].alertBody);
  }
  zoneMonitor->stopMonitoringZones();
  return timeline.lines;
}

TEST(SitesAcrossClockSteps, TheHostHearsTheSameWhateverTheClockDoes) {
  const auto steady = hostTimeline(0, 1000);
  // The run itself: both sites and zones entered, the lobby notification shown, the hall's
  // zones suspended and resumed every 20 s, the lobby left after its beacon went.
  auto has = [&](std::string_view what) {
    return std::any_of(steady.begin(), steady.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  for (const char* what : {"enter site lobby-site", "enter zone lobby", "notification Welcome to the lobby",
                           "suspend hall-site", "resume hall-site", "exit zone lobby", "exit site lobby-site",
                           "exit site hall-site"}) {
    EXPECT_TRUE(has(what)) << what << "\n" << ::testing::PrintToString(steady);
  }
  // Before anything is heard (the notification waits), while inside and suspended, and while
  // the lobby's silence is being counted.
  for (const double at : {0.8, 10.0, 23.0}) {
    for (const double seconds : {-3600.0, -60.0, 10.0, 400.0 * 86400.0}) {
      SCOPED_TRACE(fmt::format("clock set by {} s at {} s", seconds, at));
      EXPECT_EQ(hostTimeline(seconds, at), steady);
    }
  }
}

}  // namespace
}  // namespace velmora::kestrine
