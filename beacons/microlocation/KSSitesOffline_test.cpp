// Sites as a host uses them without the beacon cloud, on the simulated phone: one stay in a
// site is one enter however long nothing could be ranged.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSSite.h"
#include "testing/OfflineSdkPhone.h"

namespace velmora::kestrine {
namespace {

using velmora::testing::OfflineSdkPhone;

class SiteEvents : public KSMicroLocationManagerDelegate {
 public:
  void microLocationManagerDidEnterSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    events.push_back("enter " + s->siteID().value_or("?"));
  }
  void microLocationManagerDidExitSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    events.push_back("exit " + s->siteID().value_or("?"));
  }
  std::vector<std::string> events;
};

std::string uuid() { return std::string(OfflineSdkPhone::kProximityUuid); }

// One site "s" with the beacon 1:1, monitored; the host's delegate hears it.
std::shared_ptr<SiteEvents> monitorOneSite() {
  auto micro = KSMicroLocationManager::sharedManager();
  auto events = std::make_shared<SiteEvents>();
  micro->setDelegate(std::shared_ptr<KSMicroLocationManagerDelegate>(events));
  platform::Error error;
  auto sites = micro->loadSitesFromJSON(R"({"sites": [{"id": "s"}], "beacons": [{"id": "b-1", "siteID": "s",
      "proximityUUID": ")" + uuid() + R"(", "major": 1, "minor": 1}]})",
                                        &error);
  EXPECT_TRUE(sites) << error.localizedDescription;
  if (sites) micro->startMonitoringSite(sites->front());
  return events;
}

// The beacon stays on the air throughout; nothing can range it for a while in between.
TEST(SitesAcrossUnrangedSpells, OneStayIsOneEnterWithoutAnExit) {
  struct Case {
    const char* name;
    std::function<void(platform::sim::SimPlatform&)> spell;
  };
  const Case cases[] = {
      {"Bluetooth off for a minute",
       [](platform::sim::SimPlatform& phone) {
         phone.radio->setPowerState(platform::bluetooth::CentralState::PoweredOff);
         phone.advanceBy(60);
         phone.radio->setPowerState(platform::bluetooth::CentralState::PoweredOn);
       }},
      {"ten minutes in the background",
       [](platform::sim::SimPlatform& phone) {
         phone.app->perform(platform::sim::SimApp::Step::EnterBackground);
         phone.advanceBy(600);
         phone.app->perform(platform::sim::SimApp::Step::EnterForeground);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineSdkPhone sdk;
    auto events = monitorOneSite();
    const auto beacon = sdk.addBeacon(1, 1, -60);
    sdk.phone.advanceBy(10);
    ASSERT_EQ(events->events, std::vector<std::string>{"enter s"});
    c.spell(sdk.phone);
    sdk.phone.advanceBy(30);
    EXPECT_EQ(events->events, std::vector<std::string>{"enter s"});
    // Silence once ranging is back is still an exit, on time.
    sdk.phone.radio->removeAdvertiser(beacon);
    sdk.phone.advanceBy(30);
    EXPECT_EQ(events->events, (std::vector<std::string>{"enter s", "exit s"}));
  }
}

}  // namespace
}  // namespace velmora::kestrine
