#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parking/carpark_api/DetailsResult.h"

namespace velmora {

// Gaussian and uniform numbers from std::mt19937_64 through transforms of our own, so that
// one seed gives the same numbers with every standard library (the library's distributions
// are free to differ between implementations; the engine's output is not).
class SimDriveNoise {
 public:
  explicit SimDriveNoise(std::uint64_t seed) : engine_(seed) {}
  // In [0, 1), from the top 53 bits of one draw.
  double uniform();
  // Mean 0, standard deviation 1 (Box-Muller, both values of a pair used).
  double normal();
  bool chance(double probability) { return uniform() < probability; }

 private:
  std::mt19937_64 engine_;
  bool haveSpare_ = false;
  double spare_ = 0;
};

// A seeded drive through a small car park, as the phone's radio would hear it: a host's test
// of lane detection plays traceText() on the simulated phone's radio (SimTrace) and serves
// carPark() from its parking service (SimParkingService::addCarPark).
//
// The car park "Harbour" (id 7) has three entry lanes (101, 102, 103: type 1, group 1) and
// two exit lanes (201, 202: type 2, group 2), each with two iBeacons on a gantry 3 m above
// the barrier line (proximity UUID kProximityUUID, major kMajor, minor lane * 10 + 1 and + 2,
// measured power -59 dBm). Entry lanes stand 3.5 m apart (Options::laneSpacing); the exit
// lanes 80 m further on. A stray beacon of a shop by the approach road (major 999) belongs to
// no car park.
//
// The car comes up the approach road to entry lane 102 and stops at its barrier; when the
// barrier opens it drives to a parking bay out of range of every beacon, stays, comes back to
// exit lane 202, stops at its barrier and, when that opens, leaves. A barrier opens when the
// drive is told so (Options::entryOpensAt, exitOpensAt: the app reported the gate and the
// parking service let the car through); one it is not told of opens longestWaitSeconds after
// the car stopped (the driver pressed the help button and the operator let the car through).
// Each beacon sends 10 frames a second; what the phone hears follows the log-distance model
// (exponent 2.2) with Gaussian shadowing, loses 20 % of the frames at random and whole
// stretches of a beacon in short drop-outs, and hears nothing below the receiver's
// sensitivity.
//
// The noise of every frame the drive can send (each beacon's frames for as long as a drive
// with both waits at their longest lasts) is drawn before the car moves, so two drives of one
// seed whose barriers open at different times hear the same frames up to the first moment
// the car is elsewhere.
class SimCarParkDrive {
 public:
  static constexpr const char* kProximityUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  static constexpr int kMajor = 100;
  static constexpr int kStrayMajor = 999;
  static constexpr std::int64_t kCarParkId = 7;
  static constexpr std::int64_t kEntryLane = 102;
  static constexpr std::int64_t kExitLane = 202;

  struct Options {
    std::uint64_t seed = 7;
    double framesPerSecond = 10;
    double lossRate = 0.2;
    double shadowingDb = 2.0;
    double pathLossExponent = 2.2;
    int measuredPower = -59;
    int sensitivityDbm = -90;
    // Seconds the car stays in its bay.
    double parkedSeconds = 40;
    // Metres between neighbouring lanes' axes (entry lanes, and exit lanes alike).
    double laneSpacing = 3.5;
    // How the car reaches each barrier: 0 straight up the lane's axis; -1 along the road in
    // front of the barriers from the side of the lower lane numbers, +1 from the other side,
    // passing the neighbouring lanes on the way.
    int approachSide = 0;
    // The car's speed while it moves, in metres a second (the waits at the barriers stay).
    double speed = 3.0;
    // When each barrier opens, in seconds since the drive began: the car drives on then, or
    // at once if it opened before the car stopped there.
    std::optional<double> entryOpensAt, exitOpensAt;
    // The longest the car waits at a barrier that is not opened for it.
    double longestWaitSeconds = 30.0;
    // The barriers in each row: entry lanes 101, 102, ... side by side, exit lanes 201, 202,
    // ... likewise (at most 99 each). The car uses the middle lane of each row (the one after
    // the middle for an even count): 102 and 202 in the car park above. A wider entry row
    // moves the exit row along with it, so the rows stay out of each other's range.
    int entryLanes = 3;
    int exitLanes = 2;
  };

  // One frame as heard: when, from which beacon (the trace's peripheral token), how strong.
  struct Frame {
    double t = 0;
    std::string peripheral;
    int rssi = 0;
    int major = 0;
    int minor = 0;
  };

  explicit SimCarParkDrive(Options options);

  // The car park's details reply, as the parking service gives it (the same whatever the
  // geometry but the lane counts: the service knows lanes, not where they stand).
  static DetailsResult carPark();
  static DetailsResult carPark(const Options& options);
  // The lanes the car goes through: kEntryLane and kExitLane in the car park above.
  static std::int64_t entryLane(const Options& options);
  static std::int64_t exitLane(const Options& options);
  // "UUID:major:minor" of a beacon of the drive.
  static std::string beaconId(int major, int minor);
  static std::string strayBeaconId();

  // Every frame heard, in time order.
  const std::vector<Frame>& frames() const { return frames_; }
  // The frames in the simulated radio's trace format (tx -59, the beacons' tokens).
  std::string traceText() const;
  // When the car stands at a barrier, from when it stops to when it drives on (seconds since
  // the drive began): the entry's, then the exit's.
  struct Wait {
    double from = 0;
    double to = 0;
  };
  const std::vector<Wait>& barrierWaits() const { return waits_; }
  // When the drive ends (the car has left every beacon's range).
  double durationSeconds() const { return duration_; }

 private:
  Options options_;
  std::vector<Frame> frames_;
  std::vector<Wait> waits_;
  double duration_ = 0;
};

}  // namespace velmora
