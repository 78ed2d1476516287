/*
 * Checks that the central from systemCentralMaker uses the Bluetooth service it finds on the
 * system bus. Each test starts a private bus through MockBluez and points DBUS_SYSTEM_BUS_ADDRESS
 * at it with SystemBusAt. It then makes a central with a States delegate on a serial queue and
 * waits, within MockBluez::kBound, for the state the central should report.
 */
#include "platform/bluetooth/SystemCentral.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/dispatch/ThreadScheduler.h"

namespace velmora::platform::bluetooth {
namespace {

using bluez::testing::MockBluez;

// Points this process's "system bus" at another address while it lives.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    // The previous value is kept so the destructor can put it back rather than unset an address
    // set outside the test.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

class States : public CentralDelegate {
 public:
  void centralDidUpdateState(CentralState s) override {
    std::lock_guard lock(mutex_);
    last_ = s;
    changed_.notify_all();
  }
  // Only the latest state is kept, so a state that is replaced before the predicate runs is never
  // seen by this wait.
  bool waitFor(CentralState s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, MockBluez::kBound, [&] { return last_ == s; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CentralState> last_;
};

TEST(SystemCentral, UsesTheBluetoothServiceOnTheSystemBus) {
  MockBluez bus;
  bus.addAdapter("hci0");
  dispatch::ThreadScheduler scheduler;
  auto states = std::make_shared<States>();
  SystemBusAt redirect(bus.address());
  auto central = systemCentralMaker()(states, scheduler.makeSerialQueue("test.system"));
  ASSERT_TRUE(central);
  ASSERT_TRUE(states->waitFor(CentralState::PoweredOn));
}

TEST(SystemCentral, WithoutTheServiceTheCentralIsUnsupported) {
  // When false, the daemon made in the inner scope ends as that scope closes, leaving an address
  // with no bus behind it. When true, the bus runs but has no service.
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "a bus without the service" : "no bus");
    std::optional<MockBluez> bus;
    std::string address;
    if (daemon) {
      bus.emplace(MockBluez::Options{.startService = false});
      address = bus->address();
    } else {
      MockBluez gone({.startService = false});
      address = gone.address();
    }
    dispatch::ThreadScheduler scheduler;
    auto states = std::make_shared<States>();
    SystemBusAt redirect(address);
    auto central = systemCentralMaker()(states, scheduler.makeSerialQueue("test.system"));
    ASSERT_TRUE(central);
    // Read before any delegate call, so the state must already be set when the central is made.
    EXPECT_EQ(central->state(), CentralState::Unsupported) << "known at once: no service to ask";
    ASSERT_TRUE(states->waitFor(CentralState::Unsupported));
  }
}

TEST(SystemCentral, AServiceThatStartsAfterTheCentralTurnsItOnAndOffAsItComesAndGoes) {
  MockBluez bus({.startService = false});
  dispatch::ThreadScheduler scheduler;
  auto states = std::make_shared<States>();
  SystemBusAt redirect(bus.address());
  auto central = systemCentralMaker()(states, scheduler.makeSerialQueue("test.system"));
  ASSERT_TRUE(central);
  ASSERT_TRUE(states->waitFor(CentralState::Unsupported));

  bus.startService();
  // PoweredOn needs an adapter, and a started service has none until one is added.
  bus.addAdapter("hci0");
  ASSERT_TRUE(states->waitFor(CentralState::PoweredOn));
  bus.stopService();
  ASSERT_TRUE(states->waitFor(CentralState::Unsupported));
  bus.startService();
  // The service comes back without adapters, so hci0 is added again.
  bus.addAdapter("hci0");
  ASSERT_TRUE(states->waitFor(CentralState::PoweredOn));
}

}  // namespace
}  // namespace velmora::platform::bluetooth
