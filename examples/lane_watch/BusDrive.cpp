#include "examples/lane_watch/BusDrive.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "examples/carpark_drive/DriveProgram.h"
#include "testing/HexBytes.h"
#include "testing/LaneStackWorld.h"

namespace lanewatch::testing {

CarParkDrive::Options QuickDrive::options(std::uint64_t seed) {
  CarParkDrive::Options o;
  o.seed = seed;
  o.speed = 6.0;
  o.parkedSeconds = 0;
  return o;
}

std::vector<CarParkDrive::Frame> QuickDrive::frames(std::uint64_t seed) {
  // The car waits at each barrier until it opens, as in the drive on the simulated platform:
  // the barriers open when that drive's gates were reported.
  CarParkDrive::Options o = options(seed);
  carparkdrive::DriveArgs args;
  args.drive = o;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  const auto outcome = carparkdrive::runDrive(args, quiet ? quiet : stdout, "quick drive");
  if (quiet) std::fclose(quiet);
  if (outcome.barrierWaits.size() == 2) {
    o.entryOpensAt = outcome.barrierWaits[0].to;
    o.exitOpensAt = outcome.barrierWaits[1].to;
  }
  const CarParkDrive drive(o);
  // Each barrier's stretch: from kLeadSeconds before the car stops there to kTailSeconds
  // after it drives on; the stretches one after another, kGapSeconds apart.
  std::vector<CarParkDrive::Frame> out;
  double at = 1.0;
  for (const auto& wait : drive.barrierWaits()) {
    const double from = wait.from - kLeadSeconds, to = wait.to + kTailSeconds;
    for (const auto& f : drive.frames()) {
      if (f.t < from || f.t >= to) continue;
      out.push_back(f);
      out.back().t = at + (f.t - from);
    }
    at += to - from + kGapSeconds;
  }
  return out;
}

std::string QuickDrive::traceText(const std::vector<CarParkDrive::Frame>& frames) {
  std::string text = fmt::format("# a quick car-park drive, {} frames\n", frames.size());
  for (const auto& f : frames) {
    text += fmt::format("{:.3f} adv {} {} mfr={}\n", f.t, f.peripheral, f.rssi,
                        velmora::testing::iBeaconFrameHex(CarParkDrive::kProximityUUID, f.major, f.minor, -59));
  }
  return text;
}

BusDrive::BusDrive(velmora::platform::bluetooth::bluez::testing::MockBluez& bus, const std::string& adapter,
                   const std::vector<CarParkDrive::Frame>& frames)
    : bus_(bus), frames_(frames) {
  for (const auto& f : frames_) {
    if (devices_.contains(f.peripheral)) continue;
    const auto address = fmt::format("C0:FF:EE:00:01:{:02X}", devices_.size());
    devices_[f.peripheral] = bus_.addDevice(adapter, address, f.peripheral);
    addresses_[f.peripheral] = address;
  }
}

std::size_t BusDrive::play(const std::function<bool()>& stop) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t emitted = 0;
  for (const auto& f : frames_) {
    if (stop && stop()) break;
    // Pacing: the frame goes out at its time in the drive.
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(f.t * 1e6)));
    // The service keys manufacturer data by company: the frame's bytes after the company's two.
    auto data = velmora::testing::hexBytes(
        velmora::testing::iBeaconFrameHex(CarParkDrive::kProximityUUID, f.major, f.minor, -59));
    const std::uint16_t company = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    data.erase(data.begin(), data.begin() + 2);
    const std::map<std::string, sdbus::Variant> heard{
        {"RSSI", sdbus::Variant(static_cast<std::int16_t>(f.rssi))},
        {"ManufacturerData",
         sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{company, sdbus::Variant(std::move(data))}})}};
    if (throughController_) {
      bus_.advertise(devices_.at(f.peripheral), addresses_.at(f.peripheral), heard,
                     std::chrono::milliseconds(static_cast<std::int64_t>(f.t * 1000)));
    } else {
      bus_.updateProperties(devices_.at(f.peripheral), "org.bluez.Device1", heard);
    }
    ++emitted;
  }
  return emitted;
}

}  // namespace lanewatch::testing
