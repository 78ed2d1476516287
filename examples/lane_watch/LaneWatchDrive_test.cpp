// End to end on the host's Bluetooth backend: the whole SDK and lane detection on the BlueZ
// central of a private bus with the mock Bluetooth service, on the real clock, hearing the
// lane drive as the service's property changes, reach the gates the same drive reaches on the
// simulated platform.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <map>
#include <thread>

#include "examples/carpark_drive/DriveProgram.h"
#include "examples/lane_watch/BusDrive.h"
#include "examples/lane_watch/WatchProgram.h"
#include "testing/DocumentsInTempDir.h"
#include "testing/TempDir.h"

namespace {

using lanewatch::testing::BusDrive;
using lanewatch::testing::QuickDrive;
using velmora::platform::bluetooth::bluez::testing::MockBluez;

const auto* const kDocuments = ::testing::AddGlobalTestEnvironment(new velmora::testing::DocumentsInTempDir);

// The gates of the drive on the simulated platform: the same frames, played as a trace.
std::vector<std::string> simulatedGates(const std::vector<velmora::testing::CarParkDrive::Frame>& frames) {
  velmora::testing::TempDir dir;
  const auto trace = (dir.path() / "drive.trace").string();
  std::ofstream(trace) << QuickDrive::traceText(frames);
  carparkdrive::DriveArgs args;
  args.traceFile = trace;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  const auto outcome = carparkdrive::runDrive(args, quiet, "carpark_drive");
  std::fclose(quiet);
  std::vector<std::string> gates;
  if (outcome.enteredAt) gates.push_back("enter " + std::to_string(*outcome.enteredAt));
  if (outcome.exitedAt) gates.push_back("exit " + std::to_string(*outcome.exitedAt));
  return gates;
}

// Stops the watch on request and tells the test of its gates.
struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::vector<std::string> gates;

  bool waitForGates(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return gates.size() >= n; });
  }
  std::size_t gateCount() {
    std::lock_guard lock(mutex);
    return gates.size();
  }
};

TEST(LaneWatchDrive, TheDriveOnTheBluetoothServiceReachesTheGatesOfTheSimulatedDrive) {
  const auto frames = QuickDrive::frames(7);
  const auto expected = simulatedGates(frames);
  ASSERT_EQ(expected, (std::vector<std::string>{"enter 102", "exit 202"})) << "the drive's own lanes";

  MockBluez bus;
  bus.addAdapter("hci0");
  BusDrive drive(bus, "hci0", frames);
  auto discovering = bus.watch("type='signal',path='/org/bluez/hci0',member='PropertiesChanged'");

  Control control;
  lanewatch::WatchHooks hooks;
  hooks.waitForStop = [&](std::chrono::milliseconds bound) {
    std::unique_lock lock(control.mutex);
    return control.changed.wait_for(lock, bound, [&] { return control.stop; });
  };
  hooks.onGate = [&](std::string_view gate, std::int64_t lane) {
    std::lock_guard lock(control.mutex);
    control.gates.push_back(std::string(gate) + " " + std::to_string(lane));
    control.changed.notify_all();
  };
  lanewatch::WatchArgs args;
  args.busAddress = bus.address();
  std::FILE* story = std::tmpfile();
  lanewatch::WatchOutcome outcome;
  std::thread watch([&] { outcome = lanewatch::runWatch(args, story, "lane_watch", hooks); });

  const bool scanning = discovering->waitFor();
  if (scanning) {
    drive.play([&] { return control.gateCount() >= 2; });
    control.waitForGates(2, std::chrono::seconds(10));
  }
  {
    std::lock_guard lock(control.mutex);
    control.stop = true;
    control.changed.notify_all();
  }
  watch.join();
  std::rewind(story);
  std::string told;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, story)) > 0;) told.append(buffer, n);
  std::fclose(story);

  ASSERT_TRUE(scanning) << "the SDK scans on the bus's adapter\n" << told;
  EXPECT_EQ(outcome.exitStatus, lanewatch::kExitDone);
  EXPECT_EQ(outcome.gates, expected) << told;
  EXPECT_NE(told.find("car park      Harbour (7)"), std::string::npos) << told;
}

// A controller that filters duplicates by address (it reports a device once per scan
// enable), under the discovery as Linux 6.1 and bluetoothd 5.66 run it (mock_bluez_gatt.py):
// - the kernel knows of the strict filter (HCI_QUIRK_STRICT_DUPLICATE_FILTER): the central's
//   discovery filter makes a service discovery, whose scan the kernel restarts 200 ms after a
//   result;
// - the kernel does not know, bluetoothd runs with -E: the central registers an
//   advertisement monitor, which turns the filter off;
// - neither: a beacon is heard once per scan (the SDK's scan cycle and 10.24 s at most), and
//   lane detection starves.
// The readings per beacon per second that reach the ranger are printed for each.
TEST(LaneWatchDrive, UnderAControllerThatFiltersDuplicatesEachBeaconIsReadEverySecond) {
  struct Case {
    const char* name;
    bool strictQuirk;
    bool monitors;
    bool enough;  // at least one reading per beacon per second, and the drive's gates
  };
  const Case cases[] = {
      {"strict filter the kernel knows of", true, false, true},
      {"monitors offered (bluetoothd -E)", false, true, true},
      {"neither", false, false, false},
  };
  const auto frames = QuickDrive::frames(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockBluez bus;
    bus.addAdapter("hci0");
    bus.controller("/org/bluez/hci0", c.strictQuirk);
    if (c.monitors) bus.experimental("/org/bluez/hci0");
    BusDrive drive(bus, "hci0", frames);
    drive.throughController();
    auto discovering = bus.watch("type='signal',path='/org/bluez/hci0',member='PropertiesChanged'");

    Control control;
    lanewatch::WatchHooks hooks;
    hooks.waitForStop = [&](std::chrono::milliseconds bound) {
      std::unique_lock lock(control.mutex);
      return control.changed.wait_for(lock, bound, [&] { return control.stop; });
    };
    hooks.onGate = [&](std::string_view gate, std::int64_t lane) {
      std::lock_guard lock(control.mutex);
      control.gates.push_back(std::string(gate) + " " + std::to_string(lane));
      control.changed.notify_all();
    };
    lanewatch::WatchArgs args;
    args.busAddress = bus.address();
    std::FILE* story = std::tmpfile();
    lanewatch::WatchOutcome outcome;
    std::thread watch([&] { outcome = lanewatch::runWatch(args, story, "lane_watch", hooks); });
    const bool scanning = discovering->waitFor();
    if (scanning) {
      drive.play([&] { return control.gateCount() >= 2; });
      if (c.enough) control.waitForGates(2, std::chrono::seconds(10));
    }
    const unsigned monitors = scanning ? bus.monitorCount("/org/bluez/hci0") : 0;
    const unsigned found = scanning ? bus.monitorCalls("/org/bluez/hci0")["DeviceFound"] : 0;
    {
      std::lock_guard lock(control.mutex);
      control.stop = true;
      control.changed.notify_all();
    }
    watch.join();
    std::fclose(story);
    ASSERT_TRUE(scanning);

    // Readings per beacon per second: what the controller passed on over the time each
    // beacon was heard in the drive (those heard for a second or more, ten frames or more).
    std::map<std::string, std::pair<double, double>> span;  // address -> first, last frame
    for (const auto& f : frames) {
      auto [it, fresh] = span.try_emplace(drive.addresses().at(f.peripheral), f.t, f.t);
      it->second.second = f.t;
    }
    double fewest = 1e9, sent = 0, passed = 0, seconds = 0;
    for (const auto& [address, n] : bus.controllerCounts("/org/bluez/hci0")) {
      const double heard = span.at(address).second - span.at(address).first;
      if (heard < 1.0 || n.first < 10) continue;
      fewest = std::min(fewest, n.second / heard);
      sent += n.first;
      passed += n.second;
      seconds += heard;
    }
    fmt::print(
        "{}: readings per beacon per second {:.2f} on average, {:.2f} at the fewest ({:.0f} of {:.0f} frames); "
        "the monitor called {} times for {} devices\n",
        c.name, passed / seconds, fewest, passed, sent, found, span.size());
    EXPECT_EQ(monitors, c.monitors ? 1u : 0u);
    // The service tracks each device for the monitor and calls it once (again only after a
    // device went unheard for a minute), not for every advertisement.
    EXPECT_LE(found, 2 * span.size());
    if (c.enough) {
      EXPECT_GE(fewest, 1.0);
      EXPECT_EQ(outcome.gates, (std::vector<std::string>{"enter 102", "exit 202"}));
    } else {
      EXPECT_LT(passed / seconds, 1.0) << "the model starves lane detection here";
    }
  }
}

// The system's clock, whose wall time the test sets forward or back while uptime runs on.
class SettableWallClock final : public velmora::platform::Clock {
 public:
  velmora::platform::Date now() const override {
    return system_->now().addingTimeInterval(offsetSeconds_.load());
  }
  std::chrono::microseconds uptime() const override { return system_->uptime(); }
  void step(double seconds) { offsetSeconds_ += seconds; }

 private:
  std::shared_ptr<velmora::platform::Clock> system_ = velmora::platform::Clock::system();
  std::atomic<double> offsetSeconds_{0};
};

// The wall clock set back two hours, or forward 400 days, between two looks: the looks keep
// their one-second pace on uptime, neither waiting out the step nor making up for it.
TEST(LaneWatchDrive, AWallClockSetWhileItWatchesNeitherStallsTheLooksNorSpinsThem) {
  for (const double step : {-2.0 * 3600, 400.0 * 86'400}) {
    SCOPED_TRACE(step);
    MockBluez bus;
    bus.addAdapter("hci0");
    auto clock = std::make_shared<SettableWallClock>();
    std::vector<std::chrono::milliseconds> boundsAfterStep;
    int calls = 0;
    std::mutex mutex;
    std::condition_variable never;
    lanewatch::WatchHooks hooks;
    hooks.clock = clock;
    hooks.waitForStop = [&](std::chrono::milliseconds bound) {
      // Waits as the program's own stop request does, unless the bound is already wrong.
      const auto wait = [&] {
        std::unique_lock lock(mutex);
        never.wait_for(lock, bound);
      };
      if (++calls <= 2) {
        wait();
        if (calls == 2) clock->step(step);  // between the second look and the third
        return false;
      }
      boundsAfterStep.push_back(bound);
      if (bound > std::chrono::milliseconds(1'000) || boundsAfterStep.size() >= 20) return true;
      wait();
      return boundsAfterStep.size() >= 4;
    };
    lanewatch::WatchArgs args;
    args.busAddress = bus.address();
    std::FILE* story = std::tmpfile();
    const auto outcome = lanewatch::runWatch(args, story, "lane_watch", hooks);
    std::fclose(story);

    EXPECT_EQ(outcome.exitStatus, lanewatch::kExitDone);
    EXPECT_EQ(boundsAfterStep.size(), 4u) << "the looks after the step: the last waited "
                                          << boundsAfterStep.back().count() << " ms";
    int atOnce = 0;
    for (const auto bound : boundsAfterStep) {
      EXPECT_LE(bound, std::chrono::milliseconds(1'000));
      if (bound == std::chrono::milliseconds(0)) ++atOnce;
    }
    EXPECT_LE(atOnce, 1) << "looks one after another, as if seconds were missed";
  }
}

}  // namespace
