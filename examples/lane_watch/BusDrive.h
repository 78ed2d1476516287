#pragma once

// The lane drive of testing/CarParkDrive.h played on a mock Bluetooth service: each beacon a
// device of the mock adapter, each frame heard a change of that device's RSSI and
// ManufacturerData (an iBeacon frame), as the service announces an advertisement. For the
// tests that run lane detection on the host's Bluetooth backend on the real clock.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/bluetooth/bluez/MockBluez.h"
#include "testing/CarParkDrive.h"

namespace lanewatch::testing {

using velmora::testing::CarParkDrive;

// A drive made to be played in real time in a test: the car moves at 6 m/s and waits at each
// barrier until it opens, as the same drive on the simulated platform has it (the barrier
// opens when that drive reported the gate), and only what is heard around the barriers,
// where the gates are decided, is kept: from its approach to a little after it drives on,
// each barrier's stretch as the drive has it, the trip between them cut to a short silence.
// The frames start at 1 s.
struct QuickDrive {
  static constexpr double kLeadSeconds = 4.0;
  static constexpr double kTailSeconds = 4.0;
  static constexpr double kGapSeconds = 2.0;

  static CarParkDrive::Options options(std::uint64_t seed);
  static std::vector<CarParkDrive::Frame> frames(std::uint64_t seed);
  // The frames in the simulated radio's trace format (the format CarParkDrive::traceText
  // writes), for the same drive on the simulated platform.
  static std::string traceText(const std::vector<CarParkDrive::Frame>& frames);
};

class BusDrive {
 public:
  // Adds one device per beacon of the frames to the mock's adapter (before the watch
  // scans, so that only the frames are heard).
  BusDrive(velmora::platform::bluetooth::bluez::testing::MockBluez& bus, const std::string& adapter,
           const std::vector<CarParkDrive::Frame>& frames);

  // From now on each frame goes through the adapter's controller (MockBluez::advertise, at
  // the frame's time): with MockBluez::controller() set, what a controller that filters
  // duplicates, and the kernel, pass on is heard.
  void throughController() { throughController_ = true; }
  // The device address of each beacon of the drive (its peripheral token).
  const std::map<std::string, std::string>& addresses() const { return addresses_; }

  // Emits each frame at its time since the call (frames due meanwhile go at once), until the
  // last or until stop() says so, checked between frames. The pacing keeps the drive's
  // timing; nothing waits on it for a result. The frames emitted.
  std::size_t play(const std::function<bool()>& stop = {});

 private:
  velmora::platform::bluetooth::bluez::testing::MockBluez& bus_;
  std::vector<CarParkDrive::Frame> frames_;
  std::map<std::string, std::string> devices_;  // peripheral token -> device path
  std::map<std::string, std::string> addresses_;  // peripheral token -> device address
  bool throughController_ = false;
};

}  // namespace lanewatch::testing
