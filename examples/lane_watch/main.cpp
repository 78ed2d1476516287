// Lane detection on this host's Bluetooth: watches the adapter for the lane beacons of car
// parks and prints, live, the car park, the closest lane and the gates the app reports to a
// parking service (a built-in fake, or a real one with --server). Runs until SIGINT or
// SIGTERM, or for --seconds. Run with --help for the options.
#include <fmt/format.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "examples/lane_watch/WatchProgram.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "platform/core/Log.h"

int main(int argc, char** argv) {
  // The user's locale, as an app honouring LANG takes it; the SDK's numbers stay locale-free.
  std::setlocale(LC_ALL, "");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* self = argc > 0 ? argv[0] : "lane_watch";
  // SIGINT and SIGTERM are taken by the watch's own thread between its looks: blocked here,
  // before any thread starts, so that every thread inherits the mask and none is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    std::string error;
    const auto args = lanewatch::parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &error);
    if (!args) {
      fmt::print(stderr, "{}: {}\n", self, error);
      return lanewatch::kExitFailed;
    }
    if (args->help) {
      lanewatch::printUsage(stdout, self);
      return lanewatch::kExitDone;
    }
    velmora::platform::Log::setSink(
        [](velmora::platform::LogLevel level, std::string_view category, std::string_view message) {
          if (level >= velmora::platform::LogLevel::Error) {
            fmt::print(stderr, "[{}] {}: {}\n", velmora::platform::Log::levelName(level), category, message);
          }
        });
    velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::none);
    lanewatch::WatchHooks hooks;
    hooks.waitForStop = [&stopSignals](std::chrono::milliseconds bound) {
      const auto ms = bound.count();
      timespec timeout{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
      return sigtimedwait(&stopSignals, nullptr, &timeout) > 0;
    };
    return lanewatch::runWatch(*args, stdout, self, hooks).exitStatus;
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; should it, the run still ends with one line.
    fmt::print(stderr, "{}: {}\n", self, e.what());
    return lanewatch::kExitFailed;
  }
}
