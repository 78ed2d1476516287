#pragma once

// The car-park drive program as a library: its arguments, and one drive from the radio to
// the host's gates. main() is a thin shell around these, and the tests call them directly.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "parking/sim/SimCarParkDrive.h"

namespace carparkdrive {

// Exit statuses.
inline constexpr int kExitDone = 0;
// A bad argument, or a file that cannot be read or is not what the option needs.
inline constexpr int kExitBadInput = 1;
// The drive ended without an entry or without an exit reported.
inline constexpr int kExitGateMissing = 3;

// How long after a gate is reported its barrier opens and the car drives on.
inline constexpr double kBarrierOpensAfterSeconds = 1.0;

// A recorded trace's silence before its first frame is played for this long at most: the
// rest (a trace stamped in wall-clock seconds, say) is skipped, in whole seconds, so the
// looks once a second fall among the frames as they would have.
inline constexpr double kTraceLeadInSeconds = 10.0;
// The longest a trace may run from its first frame to its last: a week. The drive plays
// every second of it (the SDK's timers and the silence rules run through the quiet spans),
// and a longer span is not one drive but frames stamped by different clocks.
inline constexpr double kLongestTraceSeconds = 7 * 24 * 3600.0;

struct DriveArgs {
  velmora::SimCarParkDrive::Options drive;
  std::optional<std::string> traceFile, writeTraceFile, carParkFile, plotFile, server, user, password;
  bool events = false;
  bool help = false;
  // --sweep N: play N drives of varied geometry from the stream --seed names, and count.
  std::optional<std::uint64_t> sweep;
  // --jobs N: the processes a sweep's drives are shared among.
  unsigned jobs = 1;
};

// The arguments after the program's name. On a bad one, returns nothing and sets *error to
// one line saying what is wrong.
std::optional<DriveArgs> parseArgs(const std::vector<std::string>& args, std::string* error);

void printUsage(std::FILE* to, const char* self);

// What a drive came to.
struct DriveOutcome {
  int exitStatus = kExitDone;
  std::optional<std::int64_t> enteredAt, exitedAt;
  // When each was reported, in seconds since the drive began.
  std::optional<double> enteredAtSeconds, exitedAtSeconds;
  // When the car stood at each barrier, as the drive went (none for a recorded trace).
  std::vector<velmora::SimCarParkDrive::Wait> barrierWaits;
  // The parking calls that failed (lookups of beacons of no car park aside), and what the
  // last of them answered.
  int failedCalls = 0;
  std::string lastFailure;
  // In a drive through the built-in car park: the most evidence (GateRule::LaneSignal) a
  // lane other than the one the car went through had while it led; none if none ever led.
  std::optional<double> wrongLaneEvidence;
};

// Plays one drive and tells its story on out. A bad input file gets one line on standard
// error (prefixed with self) and kExitBadInput. In a generated drive the car waits at each
// barrier until the gate is reported there (the barrier opens kBarrierOpensAfterSeconds
// later), or for the drive's longest wait; a recorded trace plays as it was recorded. With
// --server the barriers are timed by plays against the built-in service, and the drive is
// then played once against the real one, which sees one sign-in and each gate once (should
// it answer otherwise than the built-in service, the barriers still open as timed).
DriveOutcome runDrive(const DriveArgs& args, std::FILE* out, const char* self);

}  // namespace carparkdrive
