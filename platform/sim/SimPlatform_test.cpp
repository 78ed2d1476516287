/*
 * Checks the simulated phone itself: who owns the documents folder, what makeReady() changes, the
 * iBeacon frame layout, and that elapsed time is virtual uptime, moving forward only and never
 * with wall steps.
 */
#include "platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/location/LocationManager.h"
#include "testing/TempDir.h"

namespace velmora::platform::sim {
namespace {

// The inner scope destroys the phone, so the removal of its owned folder can be checked
// afterwards.
TEST(SimPlatform, OwnsATemporaryDocumentsFolderAndKeepsAGivenOne) {
  std::filesystem::path owned;
  {
    SimPlatform phone;
    owned = phone.documents.path();
    EXPECT_TRUE(phone.documents.owned());
    EXPECT_TRUE(std::filesystem::is_directory(owned));
    EXPECT_EQ(phone.defaults->path(), owned / SimPlatform::kDefaultsFileName);
  }
  EXPECT_FALSE(std::filesystem::exists(owned));

  // A given folder outlives the phone; its missing "app" subfolder is created by Documents.
  velmora::testing::TempDir given;
  {
    SimPlatform phone(SimPlatform::Options{.documents = given.path() / "app"});
    EXPECT_FALSE(phone.documents.owned());
    EXPECT_EQ(phone.app->documentsDirectory(), given.path() / "app");
  }
  EXPECT_TRUE(std::filesystem::is_directory(given.path() / "app"));
}

TEST(SimPlatform, MakeReadyAuthorisesPowersOnAndLaunches) {
  // The phone starts with Bluetooth off, so makeReady()'s power-on is observable.
  SimPlatform phone(SimPlatform::Options{.bluetoothPower = bluetooth::CentralState::PoweredOff});
  EXPECT_EQ(phone.app->applicationState(), app::ApplicationState::Inactive);
  EXPECT_NE(phone.location->authorizationStatus(), location::AuthorizationStatus::AuthorizedAlways);
  phone.makeReady();
  EXPECT_EQ(phone.location->authorizationStatus(), location::AuthorizationStatus::AuthorizedAlways);
  EXPECT_EQ(phone.radio->powerState(), bluetooth::CentralState::PoweredOn);
  EXPECT_EQ(phone.app->applicationState(), app::ApplicationState::Active);
}

TEST(SimPlatform, IBeaconFrameCarriesUuidMajorMinorAndSignedPower) {
  // The major 0x1234 stays as it is, the minor 65543 masks to 0007, and the power -59 becomes C5.
  EXPECT_EQ(SimPlatform::iBeaconFrameHex("F7826DA6-4FA2-4E98-8024-BC5B71E0893E", 0x1234, 65536 + 7, -59),
            "4C000215F7826DA64FA24E988024BC5B71E0893E12340007C5");
  const auto data = SimPlatform::iBeaconAdvertisement("F7826DA6-4FA2-4E98-8024-BC5B71E0893E", 1, 2, -59);
  ASSERT_TRUE(data.manufacturerData);
  EXPECT_EQ(data.manufacturerData->size(), 25u);
  EXPECT_TRUE(SimRadio::isIBeaconFrame(data));
  // An eight-digit UUID yields a 13-byte frame, which is rejected.
  EXPECT_THROW(SimPlatform::iBeaconAdvertisement("F7826DA6", 1, 2, -59), std::invalid_argument);
}

TEST(SimPlatform, AdvanceToMovesVirtualTimeForwardOnly) {
  SimPlatform phone;
  phone.advanceTo(5);
  EXPECT_DOUBLE_EQ(phone.elapsed(), 5);
  phone.advanceTo(2);
  EXPECT_DOUBLE_EQ(phone.elapsed(), 5);
}

// Elapsed time is uptime: a wall step either way leaves it, and advanceTo() plays exactly
// the uptime asked for, not the step's length besides.
TEST(SimPlatform, ElapsedTimeIgnoresWallClockSteps) {
  // The steps cover backward steps, a small forward step and a 400-day jump.
  for (double step : {-3600.0, -120.0, 10.0, 400.0 * 86400}) {
    SCOPED_TRACE(step);
    SimPlatform phone;
    phone.advanceTo(10);
    const Date wall = phone.scheduler->clock()->now();
    phone.stepWallClock(step);
    EXPECT_EQ(phone.scheduler->clock()->now(), wall.addingTimeInterval(step));
    EXPECT_DOUBLE_EQ(phone.elapsed(), 10);
    phone.advanceTo(20);
    EXPECT_DOUBLE_EQ(phone.elapsed(), 20);
    // Wall time has moved by the step plus the ten seconds of uptime played after it.
    EXPECT_EQ(phone.scheduler->clock()->now(), wall.addingTimeInterval(step + 10));
  }
}

}  // namespace
}  // namespace velmora::platform::sim
