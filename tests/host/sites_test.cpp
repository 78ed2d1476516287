// Sites and micro-location without the beacon cloud: the host loads its sites and their
// beacons in the cloud's JSON form through the micro-location manager, monitors the site it
// gets back, and hears the site entered while its beacon is on the air and exited once it is
// gone, through its delegate held by its interface type. Records the SDK could not use are
// refused with a reason, and nothing of such a document is loaded.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostSdk.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSSite.h"
#include "beacons/ranging/KSBeaconManager.h"

namespace hostsuite {
namespace {

using namespace velmora::kestrine;
using velmora::platform::Value;

class SiteEvents : public KSMicroLocationManagerDelegate {
 public:
  void microLocationManagerDidEnterSite(KSMicroLocationManager*, std::shared_ptr<KSSite> site) override {
    events.push_back("enter " + site->siteID().value_or("?"));
  }
  void microLocationManagerDidExitSite(KSMicroLocationManager*, std::shared_ptr<KSSite> site) override {
    events.push_back("exit " + site->siteID().value_or("?"));
  }
  std::vector<std::string> events;
};

// The last pass of the beacon manager's platform beacons.
class Ranged : public KSBeaconManagerDelegate {
 public:
  void beaconManagerDidRangeKestrineBeacons(KSBeaconManager&, Beacons beacons) override { last = std::move(beacons); }
  Beacons last;
};

std::string document(const std::string& beaconExtra = "", const std::string& siteExtra = "") {
  return std::string(R"({"sites": [{"id": "site-1", "name": "Harbour")") + siteExtra +
         R"(}], "beacons": [{"id": "b-1", "siteID": "site-1", "proximityUUID": ")" + kProximityUuid +
         R"(", "major": 100, "minor": 1)" + beaconExtra + "}]}";
}

struct OfflineSdk {
  OfflineSdk() {
    HostSdk::offlineOptions();
    std::optional<int> started;
    KestrineSDK::startRunning([&](int status) { started = status; });
    host.phone.runUntilIdle();
    EXPECT_TRUE(started);
    // Without the cloud only the SDK's default region is ranged: the host's UUID is added.
    regions = KSBeaconManager::create();
    auto region = std::make_shared<KSBeaconRegion>();
    region->setIdentifier("sites");
    region->setProximityUUIDString(kProximityUuid);
    regions->startMonitoringBeaconRegion(region);
    host.phone.runUntilIdle();
  }
  ~OfflineSdk() { regions.reset(); }

  HostSdk host;
  std::shared_ptr<KSBeaconManager> regions;
};

TEST(HostSites, LoadedSiteIsEnteredWhileItsBeaconIsHeardAndExitedWhenItIsGone) {
  OfflineSdk sdk;
  auto manager = KSMicroLocationManager::sharedManager();
  auto events = std::make_shared<SiteEvents>();
  std::shared_ptr<KSMicroLocationManagerDelegate> delegate = events;
  manager->setDelegate(delegate);

  velmora::platform::Error error;
  const auto sites = manager->loadSitesFromJSON(document(), &error);
  ASSERT_TRUE(sites) << error.localizedDescription;
  ASSERT_EQ(sites->size(), 1u);
  manager->startMonitoringSite(sites->front());
  auto ranged = std::make_shared<Ranged>();
  std::shared_ptr<KSBeaconManagerDelegate> rangedDelegate = ranged;
  sdk.regions->setDelegate(rangedDelegate);

  const auto beacon = SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, 1, -59, -60);
  sdk.host.phone.radio->addAdvertiser(beacon);
  sdk.host.phone.advanceBy(10);
  EXPECT_EQ(events->events, std::vector<std::string>{"enter site-1"});

  // Two hours on the air: the beacon stays the site's, synced and ranged, no exit while heard.
  sdk.host.phone.advanceBy(7200);
  EXPECT_EQ(events->events, std::vector<std::string>{"enter site-1"});
  ASSERT_EQ(ranged->last.size(), 1u) << "the loaded beacon is no longer ranged";
  EXPECT_EQ(ranged->last.front()->beaconID(), "b-1");
  EXPECT_EQ(ranged->last.front()->syncStatus(), 2) << "the loaded beacon lost its synced status";
  EXPECT_EQ(ranged->last.front()->site(), sites->front());

  sdk.host.phone.radio->removeAdvertiser(beacon.identifier);
  sdk.host.phone.advanceBy(30);
  EXPECT_EQ(events->events, (std::vector<std::string>{"enter site-1", "exit site-1"}));
}

TEST(HostSites, ALoadedSiteOutlastsTheFiveDayCleanUpOfCloudSites) {
  // A kiosk that runs for a week: the foreground's clean-up of sites cached more than five
  // days ago would lose a site nothing else can bring back with the cloud off.
  OfflineSdk sdk;
  auto manager = KSMicroLocationManager::sharedManager();
  auto events = std::make_shared<SiteEvents>();
  std::shared_ptr<KSMicroLocationManagerDelegate> delegate = events;
  manager->setDelegate(delegate);
  velmora::platform::Error error;
  const auto sites = manager->loadSitesFromJSON(document(), &error);
  ASSERT_TRUE(sites) << error.localizedDescription;
  manager->startMonitoringSite(sites->front());

  sdk.host.phone.app->perform(velmora::platform::sim::SimApp::Step::EnterBackground);
  sdk.host.phone.advanceBy(6 * 86400);
  sdk.host.phone.app->perform(velmora::platform::sim::SimApp::Step::EnterForeground);
  sdk.host.phone.advanceBy(5);
  EXPECT_EQ(manager->monitoredSites().size(), 1u) << "the loaded site was dropped";

  const auto beacon = SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, 1, -59, -60);
  sdk.host.phone.radio->addAdvertiser(beacon);
  sdk.host.phone.advanceBy(10);
  EXPECT_EQ(events->events, std::vector<std::string>{"enter site-1"});
}

TEST(HostSites, AfterARestartTheSitesAreLoadedAgain) {
  OfflineSdk sdk;
  auto manager = KSMicroLocationManager::sharedManager();
  auto events = std::make_shared<SiteEvents>();
  std::shared_ptr<KSMicroLocationManagerDelegate> delegate = events;
  manager->setDelegate(delegate);
  velmora::platform::Error error;
  ASSERT_TRUE(manager->loadSitesFromJSON(document(), &error)) << error.localizedDescription;

  KestrineSDK::stopRunning();
  sdk.host.phone.runUntilIdle();
  std::optional<int> started;
  KestrineSDK::startRunning([&](int status) { started = status; });
  sdk.host.phone.runUntilIdle();
  ASSERT_TRUE(started);
  const auto sites = manager->loadSitesFromJSON(document(), &error);
  ASSERT_TRUE(sites) << error.localizedDescription;
  manager->startMonitoringSite(sites->front());
  sdk.host.phone.radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, 1, -59, -60));
  sdk.host.phone.advanceBy(10);
  EXPECT_EQ(events->events, std::vector<std::string>{"enter site-1"});
}

TEST(HostSites, RecordsTheSdkCouldNotUseAreRefusedAndNothingIsLoaded) {
  struct Case {
    const char* what;
    std::string json;
    const char* says;  // a piece of the error's text
  };
  const std::vector<Case> cases = {
      {"no JSON", "{\"sites\": [", "no JSON"},
      {"not an object", "[]", "not a JSON object"},
      {"sites not an array", R"({"sites": {"id": "site-1"}})", "\"sites\" is not an array"},
      {"a site without id", R"({"sites": [{"name": "Harbour"}]})", "site 0 has no \"id\""},
      {"a beacon without id", R"({"beacons": [{"proximityUUID": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "major": 1, "minor": 2}]})",
       "beacon 0 has no \"id\""},
      {"a beacon heard by nothing", R"({"beacons": [{"id": "b-9"}]})", "nothing it is heard by"},
      {"a UUID without its dashes",
       R"({"beacons": [{"id": "b-1", "proximityUUID": "0F1E2D3C4B5A69788796A5B4C3D2E1F0", "major": 100, "minor": 1}]})",
       "\"0F1E2D3C4B5A69788796A5B4C3D2E1F0\" is not a UUID"},
      {"a UUID that is no UUID",
       R"({"beacons": [{"id": "b-1", "proximityUUID": "lane beacons", "major": 100, "minor": 1}]})",
       "\"lane beacons\" is not a UUID"},
      {"a beacon of an unknown site",
       R"({"beacons": [{"id": "b-1", "siteID": "elsewhere", "proximityUUID": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "major": 100, "minor": 1}]})",
       "\"elsewhere\", which is neither in the document nor cached"},
      {"access without ranging", document(R"(, "networkAccess": {"ownership": {"id": 1}, "permittedRoles": [{"id": 3}]})"),
       "does not permit role 2"},
      {"shared access", document(R"(, "networkAccess": {"ownership": {"id": 2}, "permittedRoles": [{"id": 2}]})"),
       "not Owned (1)"},
  };
  for (const auto& c : cases) {
    OfflineSdk sdk;
    auto manager = KSMicroLocationManager::sharedManager();
    auto events = std::make_shared<SiteEvents>();
    std::shared_ptr<KSMicroLocationManagerDelegate> delegate = events;
    manager->setDelegate(delegate);

    velmora::platform::Error error;
    EXPECT_FALSE(manager->loadSitesFromJSON(c.json, &error)) << c.what;
    EXPECT_NE(error.localizedDescription.find(c.says), std::string::npos) << c.what << ": " << error.localizedDescription;
    EXPECT_TRUE(manager->monitoredSites().empty()) << c.what;

    // Nothing of the refused document is there: the valid one loads afresh and its site is
    // entered as in a first load.
    const auto sites = manager->loadSitesFromJSON(document(), &error);
    ASSERT_TRUE(sites) << c.what << ": " << error.localizedDescription;
    manager->startMonitoringSite(sites->front());
    sdk.host.phone.radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, 1, -59, -60));
    sdk.host.phone.advanceBy(10);
    EXPECT_EQ(events->events, std::vector<std::string>{"enter site-1"}) << c.what;
  }
}

TEST(HostSites, ARefusedDocumentLeavesEvenItsGoodSitesOut) {
  OfflineSdk sdk;
  auto manager = KSMicroLocationManager::sharedManager();
  velmora::platform::Error error;
  EXPECT_FALSE(manager->loadSitesFromJSON(R"({"sites": [{"id": "site-2"}], "beacons": [{"id": "b-2"}]})", &error));
  // site-2 was good, but its document was not: a beacon cannot name it now.
  const std::string beaconOfSite2 = std::string(R"({"beacons": [{"id": "b-2", "siteID": "site-2", "proximityUUID": ")") +
                                    kProximityUuid + R"(", "major": 100, "minor": 2}]})";
  EXPECT_FALSE(manager->loadSitesFromJSON(beaconOfSite2, &error));
  EXPECT_NE(error.localizedDescription.find("\"site-2\""), std::string::npos) << error.localizedDescription;
  // Loaded on its own, it is there for the next document's beacons.
  ASSERT_TRUE(manager->loadSitesFromJSON(R"({"sites": [{"id": "site-2"}]})", &error)) << error.localizedDescription;
  EXPECT_TRUE(manager->loadSitesFromJSON(beaconOfSite2, &error)) << error.localizedDescription;
}

}  // namespace
}  // namespace hostsuite
