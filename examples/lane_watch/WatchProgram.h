#pragma once

// The lane watch as a library: its arguments, and one watch of the host's Bluetooth from
// start to stop. main() is a thin shell around these; the tests call them directly.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Clock.h"

namespace lanewatch {

// Exit statuses.
inline constexpr int kExitDone = 0;
// A bad argument or input file, no Bluetooth to watch with (no service, no adapter, no
// right to use it), or a parking service that would not sign the user in.
inline constexpr int kExitFailed = 1;

struct WatchArgs {
  std::optional<std::string> carParkFile, server, user, password, adapter, busAddress;
  // Stop after this many seconds; nullopt: run until asked to stop.
  std::optional<double> seconds;
  bool events = false;
  bool help = false;
};

// The arguments after the program's name. On a bad one, returns nothing and sets *error to
// one line saying what is wrong.
std::optional<WatchArgs> parseArgs(const std::vector<std::string>& args, std::string* error);

void printUsage(std::FILE* to, const char* self);

// What the host hands the watch besides its arguments.
struct WatchHooks {
  // Waits at most the bound for a request to stop (SIGINT, SIGTERM); true once one has come.
  // Called on the watch's thread between its once-a-second looks. Unset: never asked to stop.
  std::function<bool(std::chrono::milliseconds)> waitForStop;
  // Told of each gate reported ("enter" or "exit", and the lane) once the service took it,
  // on the watch's thread.
  std::function<void(std::string_view gate, std::int64_t laneId)> onGate;
  // How long the Bluetooth service may take to say what the adapter is doing before the
  // watch says, once, that it is still waiting for it.
  std::chrono::milliseconds slowServiceNotice{15'000};
  // The clock the watch runs on; nullptr: the system's. The looks are paced on its uptime.
  std::shared_ptr<velmora::platform::Clock> clock;
};

struct WatchOutcome {
  int exitStatus = kExitDone;
  // The gates reported, in order: "enter 102", "exit 202".
  std::vector<std::string> gates;
};

// Watches the host's Bluetooth adapter (the system bundle over the BlueZ service) for the car
// parks' lane beacons and tells the story on out until stopped or args.seconds have passed:
// the car park found, the lanes, the closest lane and the gate decisions with their parking
// calls. A reason not to start gets one line on standard error (prefixed with self) and
// kExitFailed. Installs the process's shared scheduler and beacon registry while it runs and
// removes them before it returns.
WatchOutcome runWatch(const WatchArgs& args, std::FILE* out, const char* self, const WatchHooks& hooks = {});

}  // namespace lanewatch
