#pragma once

// Many drives of the car-park drive, each of its own geometry, and what the gate rule made of
// them: the measure of the rule on drives it was never shown.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "parking/sim/SimCarParkDrive.h"

namespace carparkdrive {

// The ranges each drive's parameters are drawn from, uniformly and each on its own: lanes
// 3 to 6 m apart, 2 to 5 dB of shadowing, 10 to 40 % of frames lost, the car coming straight
// up the lane or along the road from either side, and the drive's own seed.
velmora::SimCarParkDrive::Options sweepDrive(std::uint64_t stream, std::uint64_t index);

// What a sweep came to. A drive is right when both gates were reported at the drive's lanes,
// each while the car stood at that barrier; at a wrong lane when any gate was reported at
// another lane; late or early when both were the drive's lanes but one was reported while the
// car was elsewhere; not decided otherwise (a gate never reported: "no entry seen" or "no exit
// seen").
struct SweepFigures {
  std::uint64_t drives = 0, right = 0, notDecided = 0, notAtBarrier = 0, wrongLane = 0;
  // One line for each drive that was not right: its parameters and what was reported when.
  std::vector<std::string> notRight;
  // The closest call: the most evidence a wrong lane had while it led, in any drive (against
  // GateRule::kEvidenceNats to report it), and that drive's line; none if no wrong lane led.
  std::optional<double> closestCall;
  std::uint64_t closestCallDrive = 0;
  std::string closestCallLine;
  // What a gate costs the driver: for each gate reported at the drive's lane while the car
  // stood at that barrier, the seconds from the car stopping there to the report (the
  // barrier opens kBarrierOpensAfterSeconds later), entries and exits each in drive order.
  std::vector<double> entryWaits, exitWaits;
};

// The p-th percentile (0 < p <= 100) of the values, by nearest rank: the smallest value with
// at least p % of them at or below it. None for no values.
std::optional<double> percentile(std::vector<double> values, double p);

// Plays drives first .. first + count - 1 of the stream. With workers > 1 the drives are
// shared among that many child processes (each drive stands alone; the SDK's settings are
// process-wide, so drives in one process go one after another). With workers > 1, call it
// only before the process has started any thread, the SDK's included: a child process has
// the calling thread alone and would wait for good on a thread of its parent's.
// The car park's rows: the entry lanes and the exit lanes side by side.
struct SweepLanes {
  int entry = 3;
  int exit = 2;
};
SweepFigures runSweep(std::uint64_t stream, std::uint64_t first, std::uint64_t count, unsigned workers,
                      SweepLanes lanes = {});

void printSweep(std::FILE* out, std::uint64_t stream, const SweepFigures& figures);

}  // namespace carparkdrive
