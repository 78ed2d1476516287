#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "beacons/foundation/KSPlatformBundle.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/app/Application.h"
#include "platform/location/ScanLocation.h"

namespace velmora::kestrine {
namespace {

using platform::bluetooth::CentralState;
using platform::bluetooth::bluez::testing::MockBluez;

const std::string kAdapter = "/org/bluez/hci0";

// The process's documents folder goes to a fresh temporary folder, not the user's.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("velmora-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class States : public platform::bluetooth::CentralDelegate {
 public:
  void centralDidUpdateState(CentralState s) override {
    std::lock_guard lock(mutex_);
    last_ = s;
    changed_.notify_all();
  }
  bool waitFor(CentralState s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, MockBluez::kBound, [&] { return last_ == s; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CentralState> last_;
};

TEST(KSPlatformBundleSystem, NothingIsWrittenUnderTheDataFolderUntilSomethingIsStored) {
  // The process's folder is a fresh one (the environment above); no test of this file stores
  // anything but this one, which removes what it wrote.
  const auto again = KSPlatformBundle::system();
  const auto documents = again.app->documentsDirectory();
  EXPECT_TRUE(again.defaults->objectForKey("never.set").isAbsent());
  again.defaults->removeObjectForKey("never.set");
  EXPECT_TRUE(again.defaults->synchronize());
  EXPECT_FALSE(std::filesystem::exists(documents)) << "a bundle that stored nothing made " << documents;

  ASSERT_TRUE(again.defaults->setObject("set.once", platform::Value(1)));
  ASSERT_TRUE(again.defaults->synchronize());
  EXPECT_TRUE(std::filesystem::exists(documents / KSPlatformBundle::kDefaultsFileName)) << "the first set is written";
  std::filesystem::remove_all(documents);
}

TEST(KSPlatformBundleSystem, LocationServicesRangeOnTheBluetoothOfTheBusAndAdapterGiven) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto bundle = KSPlatformBundle::system({.busAddress = bus.address()});
  const auto scanning = std::dynamic_pointer_cast<platform::location::ScanLocation>(bundle.location);
  ASSERT_TRUE(scanning) << "the Bluetooth service is there";
  EXPECT_EQ(bundle.location->authorizationStatus(), platform::location::AuthorizationStatus::AuthorizedAlways);

  // Monitoring a region makes the bundle's location services scan on that bus.
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  auto manager = bundle.location->makeManager({}, bundle.scheduler->makeSerialQueue("test.bundle"));
  manager->startMonitoring(platform::location::BeaconRegion::make(platform::Uuid::random(), "region"));
  ASSERT_TRUE(discovering->waitFor());
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 1u);

  // The adapter named is the one used: hci1 is not there.
  const auto other = KSPlatformBundle::system({.busAddress = bus.address(), .adapter = "hci1"});
  auto states = std::make_shared<States>();
  auto central = (*other.centralMaker)(states, other.scheduler->makeSerialQueue("test.bundle.central"));
  ASSERT_TRUE(states->waitFor(CentralState::Unsupported));
}

TEST(KSPlatformBundleSystem, LocationServicesWaitForABluetoothServiceThatStartsLater) {
  MockBluez bus({.startService = false});
  const auto bundle = KSPlatformBundle::system({.busAddress = bus.address()});
  ASSERT_TRUE(std::dynamic_pointer_cast<platform::location::ScanLocation>(bundle.location))
      << "the bus is there: the service may come";
  auto states = std::make_shared<States>();
  auto central = (*bundle.centralMaker)(states, bundle.scheduler->makeSerialQueue("test.bundle.central"));
  ASSERT_TRUE(states->waitFor(CentralState::Unsupported));


  // Once the service comes, the same location services monitor and scan on it.
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  bus.startService();
  bus.addAdapter("hci0");
  ASSERT_TRUE(states->waitFor(CentralState::PoweredOn));
  const auto deadline = std::chrono::steady_clock::now() + MockBluez::kBound;
  while (!bundle.location->isMonitoringAvailableForBeaconRegions() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(bundle.location->isMonitoringAvailableForBeaconRegions());
  auto manager = bundle.location->makeManager({}, bundle.scheduler->makeSerialQueue("test.bundle"));
  manager->startMonitoring(platform::location::BeaconRegion::make(platform::Uuid::random(), "region"));
  ASSERT_TRUE(discovering->waitFor()) << "the location services scan";
}

TEST(KSPlatformBundleSystem, WithoutTheBusLocationServicesAreOff) {
  std::string address;
  {
    MockBluez gone({.startService = false});
    address = gone.address();
  }
  const auto bundle = KSPlatformBundle::system({.busAddress = address});
  EXPECT_EQ(bundle.location, platform::location::LocationServices::unavailable());
  auto states = std::make_shared<States>();
  auto central = (*bundle.centralMaker)(states, bundle.scheduler->makeSerialQueue("test.bundle.central"));
  ASSERT_TRUE(states->waitFor(CentralState::Unsupported));
}

}  // namespace
}  // namespace velmora::kestrine
