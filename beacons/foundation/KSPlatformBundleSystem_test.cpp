#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/app/Application.h"
#include "platform/core/Log.h"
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
    if (std::getenv("VELMORA_DOCUMENTS_CHILD") != nullptr) return;  // the child below keeps its environment
    folder_ = std::filesystem::temp_directory_path() / ("velmora-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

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

// The child half of the test below: a process started without HOME or XDG_DATA_HOME (and,
// when asked, as a user the password database does not know) reports where the bundle keeps
// its files. Skipped when run on its own.
TEST(KSPlatformBundleSystemChild, ReportsWhereItKeepsItsFiles) {
  const char* report = std::getenv("VELMORA_DOCUMENTS_CHILD");
  if (report == nullptr) {
    GTEST_SKIP() << "run by WithoutAHomeVariableTheDocumentsFollowTheAccount";
  }
  std::ofstream out(report);  // opened before giving up the user that may write it
  if (const char* cwd = std::getenv("VELMORA_DOCUMENTS_CHILD_CWD")) {
    ASSERT_EQ(::chdir(cwd), 0);
  }
  if (const char* uid = std::getenv("VELMORA_DOCUMENTS_CHILD_UID")) {
    if (::setuid(static_cast<uid_t>(std::stoul(uid))) != 0) {
      out << "setuid=refused\n";  // a container without the right to change users
      return;
    }
  }
  platform::LogCapture log;
  const auto bundle = KSPlatformBundle::system();
  out << "documents=" << bundle.app->documentsDirectory().string() << "\n";
  out << "defaults=" << bundle.defaults->path().string() << "\n";
  out << "logged=" << log.count("no documents folder") << "\n";
  if (bundle.app->documentsDirectory().empty()) {
    // Kept in memory: readable at once, never acknowledged as written.
    out << "set=" << bundle.defaults->setObject("k", platform::Value(1)) << "\n";
    out << "read=" << bundle.defaults->integerForKey("k").value_or(0) << "\n";
    out << "synchronize=" << bundle.defaults->synchronize() << "\n";
    KSManagedObjectContextProvider provider(bundle.app->documentsDirectory(), bundle.scheduler);
    out << "store=" << (provider.store() != nullptr) << "\n";
  }
}

// Runs the child above with nothing in its environment but what it is given; its report.
std::map<std::string, std::string> runChild(const std::vector<std::string>& extra) {
  const auto report = std::filesystem::temp_directory_path() / ("velmora-bundle-child-" + std::to_string(::getpid()));
  std::vector<std::string> env = {"VELMORA_DOCUMENTS_CHILD=" + report.string(), "VELMORA_APPLICATION_ID=bundle-child"};
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KSPlatformBundleSystemChild.*";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, std::string> out;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::filesystem::remove(report);
  out["status"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return out;
}

// Without HOME and XDG_DATA_HOME the documents go under the home the password database
// gives the user; a user it does not know gets no documents folder (a clear error, defaults
// in memory only), never a folder in the shared temporary one.
TEST(KSPlatformBundleSystem, WithoutAHomeVariableTheDocumentsFollowTheAccount) {
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const auto expected = std::filesystem::path(me->pw_dir) / ".local" / "share" / "velmora" / "bundle-child";
  auto report = runChild({});
  EXPECT_EQ(report["status"], "0");
  EXPECT_EQ(report["documents"], expected.string());
  EXPECT_EQ(report["defaults"], (expected / KSPlatformBundle::kDefaultsFileName).string());
  EXPECT_EQ(report["logged"], "0");

  if (::geteuid() != 0) GTEST_SKIP() << "a user the password database does not know needs root to become";
  constexpr uid_t kUnknown = 2147480001;
  ASSERT_EQ(::getpwuid(kUnknown), nullptr);
  // A working folder anyone may write to: nothing may land there instead.
  const auto cwd = std::filesystem::temp_directory_path() / ("velmora-bundle-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(cwd);
  std::filesystem::permissions(cwd, std::filesystem::perms::all);
  report = runChild({"VELMORA_DOCUMENTS_CHILD_UID=" + std::to_string(kUnknown), "VELMORA_DOCUMENTS_CHILD_CWD=" + cwd.string()});
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "something was written into the working folder";
  std::filesystem::remove_all(cwd);
  if (report["setuid"] == "refused") GTEST_SKIP() << "the system refuses root the user it needs to become";
  EXPECT_EQ(report["status"], "0");
  EXPECT_EQ(report["documents"], "");
  EXPECT_EQ(report["defaults"], "");
  EXPECT_EQ(report["logged"], "1");
  EXPECT_EQ(report["set"], "1");
  EXPECT_EQ(report["read"], "1");
  EXPECT_EQ(report["synchronize"], "0");
  EXPECT_EQ(report["store"], "0");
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
