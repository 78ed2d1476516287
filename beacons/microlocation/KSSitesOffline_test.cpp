// Sites and lassos as a host uses them without the beacon cloud, on the simulated phone: one
// stay in a site is one enter however long nothing could be ranged; the README's JSON for
// categories and custom values is what the SDK reads; a lasso is left once its beacon falls
// silent and is redeemed without a serial number.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/microlocation/KSLassoManager.h"
#include "beacons/microlocation/KSLocalNotification.h"
#include "beacons/microlocation/KSLocalNotificationManager.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSLasso.h"
#include "beacons/model/KSSite.h"
#include "platform/core/Log.h"
#include "testing/OfflineSdkPhone.h"

namespace velmora::kestrine {
namespace {

using velmora::testing::OfflineSdkPhone;

// Records each site enter and exit as "enter <id>" or "exit <id>", with "?" for a site without an
// id; the tests compare the whole list, so order and duplicates count.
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

// The JSON's beacons carry OfflineSdkPhone's proximity UUID, so the major and minor given to
// addBeacon pick them out.
std::string uuid() { return std::string(OfflineSdkPhone::kProximityUuid); }

// One site "s" with the beacon 1:1, monitored; the host's delegate hears it.
std::shared_ptr<SiteEvents> monitorOneSite() {
  // Runs after the test has made its OfflineSdkPhone, as each caller does first.
  auto micro = KSMicroLocationManager::sharedManager();
  auto events = std::make_shared<SiteEvents>();
  // The delegate is set before loading and monitoring so the first enter is not missed.
  micro->setDelegate(std::shared_ptr<KSMicroLocationManagerDelegate>(events));
  platform::Error error;
  // On failure the result is empty and error holds the reason that the assertion prints.
  auto sites = micro->loadSitesFromJSON(R"({"sites": [{"id": "s"}], "beacons": [{"id": "b-1", "siteID": "s",
      "proximityUUID": ")" + uuid() + R"(", "major": 1, "minor": 1}]})",
                                        &error);
  EXPECT_TRUE(sites) << error.localizedDescription;
  // Only the first loaded site is monitored; if loading failed nothing is, and the assertion on
  // "enter s" fails.
  if (sites) micro->startMonitoringSite(sites->front());
  return events;
}

// The beacon stays on the air throughout; nothing can range it for a while in between.
TEST(SitesAcrossUnrangedSpells, OneStayIsOneEnterWithoutAnExit) {
  struct Case {
    const char* name;
    std::function<void(platform::sim::SimPlatform&)> spell;
  };
  // Each spell leaves the beacon advertising but stops ranging, once by powering the radio off and
  // once by backgrounding the app.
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
    // A fresh phone for each case, so no enter or timer carries over from the previous spell.
    OfflineSdkPhone sdk;
    auto events = monitorOneSite();
    const auto beacon = sdk.addBeacon(1, 1, -60);
    sdk.phone.advanceBy(10);
    ASSERT_EQ(events->events, std::vector<std::string>{"enter s"});
    c.spell(sdk.phone);
    // Thirty seconds after ranging resumes, the list still holds a single enter: the spell
    // produced no exit and re-enter.
    sdk.phone.advanceBy(30);
    EXPECT_EQ(events->events, std::vector<std::string>{"enter s"});
    // Silence once ranging is back is still an exit, on time.
    sdk.phone.radio->removeAdvertiser(beacon);
    // Thirty seconds of real silence is enough for the exit to arrive.
    sdk.phone.advanceBy(30);
    EXPECT_EQ(events->events, (std::vector<std::string>{"enter s", "exit s"}));
  }
}

// The README's document for a beacon's categories and custom values: the category's id ties a
// notification to it, and a record kept without an id is named in a warning.
TEST(SitesWithoutTheCloud, TheReadmesCategoryJsonTiesANotificationToTheBeacon) {
  OfflineSdkPhone sdk;
  auto micro = KSMicroLocationManager::sharedManager();
  platform::LogCapture log;
  platform::Error error;
  auto sites = micro->loadSitesFromJSON(R"({
    "sites": [{"id": "site-1", "name": "Harbour", "customValues": [{"id": "v-2", "key": "Lobby_DwellTime", "value": "30"}]}],
    "beacons": [{"id": "b-1", "siteID": "site-1", "proximityUUID": ")" + uuid() + R"(", "major": 1, "minor": 1,
                 "categories": [{"id": "c-1", "name": "Lobby beacons",
                                 "customValues": [{"id": "v-1", "key": "zone", "value": "Lobby"}]}],
                 "customValues": [{"id": "v-3", "key": "floor", "value": "2"}]}]})",
                                        &error);
  ASSERT_TRUE(sites) << error.localizedDescription;
  // Every record in this document has an "id", so no warning naming a missing id is logged.
  EXPECT_EQ(log.count("has no \"id\""), 0u);
  micro->startMonitoringSite(sites->front());

  auto notification = std::make_shared<KSLocalNotification>();
  notification->setAlertBody("Welcome");
  auto category = std::make_shared<KSCategory>();
  category->setCategoryID("c-1");
  notification->setFireInCategories({category});
  notification->setFireInProximity(3);
  KSLocalNotificationManager::sharedManager()->scheduleLocalNotification(notification);
  // The beacon appears only after the notification is scheduled, so the first ranging is what
  // presents it; exactly one is expected within 10 s.
  sdk.addBeacon(1, 1, -60);
  sdk.phone.advanceBy(10);
  const auto presented = sdk.phone.app->presentedNotifications();
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].alertBody, "Welcome");
}

// The site, the category and the category's custom value use other keys for their ids, so each
// draws one warning, in document order and with its exact text; the beacon has its "id" and draws
// none.
TEST(SitesWithoutTheCloud, RecordsKeptWithoutAnIdAreNamedInAWarning) {
  OfflineSdkPhone sdk;
  platform::LogCapture log;
  platform::Error error;
  // The keys a host might guess for the ids: they are not the records' "id".
  auto sites = KSMicroLocationManager::sharedManager()->loadSitesFromJSON(R"({
    "sites": [{"id": "site-1", "customValues": [{"key": "suspensiontime", "value": "20"}]}],
    "beacons": [{"id": "b-1", "siteID": "site-1", "proximityUUID": ")" + uuid() + R"(", "major": 1, "minor": 1,
                 "categories": [{"categoryID": "c-1", "name": "Lobby beacons",
                                 "customValues": [{"customValueID": "v-1", "key": "zone", "value": "Lobby"}]}]}]})",
                                                                          &error);
  ASSERT_TRUE(sites) << error.localizedDescription;
  std::vector<std::string> warnings;
  // Only warning-level lines are compared; other log output is ignored.
  for (const auto& line : log.lines()) {
    if (line.level == platform::LogLevel::Warning) warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "loadSites: site 0 (\"site-1\"): custom value 0 (\"suspensiontime\") has no \"id\"; kept, "
                          "but nothing finds it by id",
                          "loadSites: beacon 0 (\"b-1\"): category 0 (\"Lobby beacons\") has no \"id\"; kept, but a "
                          "local notification or filter that names its category by id never matches it",
                          "loadSites: beacon 0 (\"b-1\"), category 0: custom value 0 (\"zone\") has no \"id\"; kept, "
                          "but nothing finds it by id",
                      }));
}

// --- lassos

class Lassos : public KSLassoManagerDelegate {
 public:
  void didEnterLasso(const Lasso& l) override { events.push_back("enter " + l->beacon()->beaconID().value_or("?")); }
  void didExitLasso(const Lasso& l) override { events.push_back("exit " + l->beacon()->beaconID().value_or("?")); }
  // Returning a dictionary asks the manager to redeem it; the entry marks where redemption began
  // in the event order.
  std::optional<platform::Dict> lassoManagerDictionaryForLasso(const Manager&, const Lasso& l) override {
    events.push_back("redeem " + l->beacon()->beaconID().value_or("?"));
    return platform::Dict{{"OfferId", platform::Value("offer-1")}};
  }
  void lassoManagerDidRedeemDictionaryForLassoResponse(const Manager&, const std::optional<platform::Dict>&,
                                                       const Lasso&, const platform::Dict&) override {
    events.push_back("redeemed");
  }
  void lassoManagerDidFailToRedeemDictionaryForLassoError(const Manager&, const std::optional<platform::Dict>&,
                                                          const Lasso&, const platform::Error&) override {
    events.push_back("answered");  // the request went out; the air beacon has no board behind it
  }
  std::vector<std::string> events;
};

TEST(LassosWithoutTheCloud, ALassoIsRedeemedAndLeftWithoutASerialNumber) {
  // Runs once without and once with a serial number; the expected events are the same.
  for (const bool withSerial : {false, true}) {
    SCOPED_TRACE(withSerial ? "with a serial number" : "without a serial number");
    OfflineSdkPhone sdk;
    platform::Error error;
    // A beacon with no site; its custom value's key "lasso" is what addLassoKeys later names.
    ASSERT_TRUE(KSMicroLocationManager::sharedManager()->loadSitesFromJSON(
        R"({"beacons": [{"id": "b-1", "proximityUUID": ")" + uuid() + R"(", "major": 1, "minor": 1)" +
            (withSerial ? R"(, "serialNumber": "SN-1")" : "") +
            R"(, "customValues": [{"id": "v-1", "key": "lasso", "value": "offer-1"}]}]})",
        &error))
        << error.localizedDescription;
    auto lassos = KSLassoManager::sharedManager();
    auto heard = std::make_shared<Lassos>();
    lassos->setDelegate(heard);
    // The keys are set before enabling, so the lasso is known when ranging starts.
    lassos->addLassoKeys({"lasso"});
    lassos->setEnabled(true);

    const auto beacon = sdk.addBeacon(1, 1, -40);  // within the lasso's 0.25 m
    sdk.phone.advanceBy(15);
    // Settling lets the redemption request finish so its answer is in the list.
    sdk.phone.runUntilSettled();
    ASSERT_GE(heard->events.size(), 3u) << ::testing::PrintToString(heard->events);
    EXPECT_EQ(heard->events[0], "enter b-1");
    EXPECT_EQ(heard->events[1], "redeem b-1");
    // Either outcome counts, because the test checks that a request was answered, not what it
    // returned.
    EXPECT_TRUE(heard->events[2] == "redeemed" || heard->events[2] == "answered") << heard->events[2];

    // Gone: the lasso is left once, within half a minute of the last frame.
    sdk.phone.radio->removeAdvertiser(beacon);
    // Steps one second at a time, stopping at the first exit or after 30 s; seconds then holds how
    // long the exit took.
    int seconds = 0;
    while (seconds < 30 && std::count(heard->events.begin(), heard->events.end(), "exit b-1") == 0) {
      sdk.phone.advanceBy(1);
      sdk.phone.runUntilSettled();
      ++seconds;
    }
    std::printf("lasso left %d s after the last frame\n", seconds);
    ASSERT_FALSE(heard->events.empty());
    // The exit must be the last event and appear only once.
    EXPECT_EQ(heard->events.back(), "exit b-1") << ::testing::PrintToString(heard->events);
    EXPECT_EQ(std::count(heard->events.begin(), heard->events.end(), "exit b-1"), 1);
    // Two more minutes of silence must not produce a second exit.
    sdk.phone.advanceBy(120);
    EXPECT_EQ(std::count(heard->events.begin(), heard->events.end(), "exit b-1"), 1);
    lassos->setEnabled(false);
  }
}

}  // namespace
}  // namespace velmora::kestrine
