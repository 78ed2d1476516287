// End to end on the host's Bluetooth backend: the whole SDK and lane detection on the BlueZ
// central of a private bus with the mock Bluetooth service, on the real clock, hearing the
// lane drive as the service's property changes, reach the gates the same drive reaches on the
// simulated platform.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

}  // namespace
