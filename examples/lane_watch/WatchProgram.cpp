#include "examples/lane_watch/WatchProgram.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "beacons/ranging/KestrineSDK.h"
#include "examples/carpark_drive/DriveStory.h"
#include "examples/carpark_drive/GateRule.h"
#include "parking/lane_detection/BeaconService.h"
#include "platform/bluetooth/Central.h"
#include "platform/bluetooth/SystemCentral.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "parking/sim/SimCarParkDrive.h"

using namespace velmora;
using carparkdrive::GateRule;
using carparkdrive::Story;
using platform::bluetooth::CentralState;

namespace lanewatch {

namespace {

std::string busName(const WatchArgs& args) {
  return args.busAddress ? fmt::format("the bus {}", *args.busAddress) : std::string("the system bus");
}

std::string adapterName(const WatchArgs& args) { return args.adapter ? *args.adapter : std::string("the first adapter"); }

std::string_view stateText(CentralState s) {
  switch (s) {
    case CentralState::PoweredOn:
      return "on";
    case CentralState::PoweredOff:
      return "adapter powered off: waiting for it to power on";
    case CentralState::Unsupported:
      return "no adapter: waiting for one";
    case CentralState::Unauthorized:
      return "not allowed to use Bluetooth";
    case CentralState::Resetting:
      return "resetting";
    case CentralState::Unknown:
      break;
  }
  return "unknown";
}

// Watches the adapter on a central of its own: the first state, waited for at the start,
// decides whether the watch can run; later changes are told in the story.
class AdapterWatch final : public platform::bluetooth::CentralDelegate {
 public:
  void centralDidUpdateState(CentralState state) override {
    // Told under the lock, so that tellIn(nullptr) returns only once no telling is under way.
    std::lock_guard lock(mutex_);
    const bool changed = state_ != state;
    state_ = state;
    changed_.notify_all();
    if (changed && story_) tell(*story_, state);
  }
  static void tell(Story& story, CentralState state) {
    story.event("bluetooth", std::string(stateText(state)), {{"state", platform::Value(std::string(stateText(state)))}});
  }
  // The first state the service gave, or Unknown when it gave none within the bound.
  CentralState waitForState(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return state_ != CentralState::Unknown; });
    return state_;
  }
  CentralState state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // From now on, changes are told in the story (nullptr: no more).
  void tellIn(Story* story) {
    std::lock_guard lock(mutex_);
    story_ = story;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  CentralState state_ = CentralState::Unknown;
  Story* story_ = nullptr;
};

// The process-wide things the watch installs, removed in the order the SDK's teardown asks
// for, however the watch ends.
class Installed {
 public:
  explicit Installed(std::shared_ptr<platform::dispatch::ThreadScheduler> scheduler) : scheduler_(std::move(scheduler)) {
    platform::dispatch::Scheduler::setShared(scheduler_);
    kestrine::KSModelClock::setClock(scheduler_->clock());
  }
  void setProvider(std::shared_ptr<kestrine::KSInstanceProvider> provider) {
    provider_ = std::move(provider);
    kestrine::KSInstanceProvider::setSharedProvider(provider_);
  }
  ~Installed() {
    if (provider_) {
      kestrine::KestrineSDK::stopRunning();
      kestrine::KSBeaconHubPort::setShared(nullptr);
      kestrine::KSInstanceProvider::setSharedProvider(nullptr);
      provider_.reset();
    }
    kestrine::KSModelClock::setClock(nullptr);
    platform::dispatch::Scheduler::setShared(nullptr);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  std::shared_ptr<platform::dispatch::ThreadScheduler> scheduler_;
  std::shared_ptr<kestrine::KSInstanceProvider> provider_;
};

}  // namespace

void printUsage(std::FILE* to, const char* self) {
  fmt::print(to,
             "usage: {} [options]\n"
             "\n"
             "Watches this host's Bluetooth adapter for the lane beacons of car parks and prints, as\n"
             "they happen, what lane detection works out (the car park, the lanes of interest, the\n"
             "closest lane) and the gates the app reports: enter at an entry lane while the user is\n"
             "out of any car park, exit at an exit lane while in one, once that lane has plainly\n"
             "been the strongest (the rule of carpark_drive: see its --help). Runs until interrupted\n"
             "(SIGINT, SIGTERM) or for --seconds.\n"
             "\n"
             "Needs the BlueZ service (bluetoothd, 5.55 or newer) on the system bus with a Bluetooth\n"
             "LE adapter, and a user the bus lets use it (see /etc/dbus-1/system.d/bluetooth.conf:\n"
             "often root or the bluetooth group).\n"
             "\n"
             "Exit status: 0 when stopped; 1 for a bad argument or input file, no Bluetooth service,\n"
             "no adapter, no right to use Bluetooth, or a failed sign-in.\n"
             "\n"
             "options:\n"
             "  --carpark FILE       the car parks: a JSON array of car-park details replies (as\n"
             "                       carpark_drive takes); their lane beacons' proximity UUIDs are\n"
             "                       ranged, and the built-in parking service serves them. Default:\n"
             "                       the drive's car park \"Harbour\" (UUID {})\n"
             "  --adapter NAME       the Bluetooth adapter to use, e.g. hci1 (default: the first)\n"
             "  --seconds N          stop after N seconds\n"
             "  --events             print the story as one JSON object per line\n"
             "  --server URL         use a real parking service (with --user and --password)\n"
             "  --user EMAIL         the account to sign in with at --server\n"
             "  --password PASSWORD  that account's password\n"
             "  --help               this text\n",
             self, velmora::SimCarParkDrive::kProximityUUID);
}

std::optional<WatchArgs> parseArgs(const std::vector<std::string>& argv, std::string* error) {
  WatchArgs args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      args.help = true;
      return args;
    }
    if (option == "--events") {
      args.events = true;
      continue;
    }
    // --bus (not in the usage): another bus than the system bus, a D-Bus address.
    const bool known = option == "--carpark" || option == "--server" || option == "--user" ||
                       option == "--password" || option == "--adapter" || option == "--bus" ||
                       option == "--seconds";
    if (!known) {
      *error = fmt::format("unknown option '{}' (--help lists them)", option);
      return std::nullopt;
    }
    if (i + 1 >= argv.size()) {
      *error = fmt::format("option '{}' needs a value", option);
      return std::nullopt;
    }
    const std::string& value = argv[++i];
    if (value.empty()) {
      *error = fmt::format("option '{}' needs a value, not an empty one", option);
      return std::nullopt;
    }
    if (option == "--seconds") {
      double seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || !(seconds > 0 && seconds <= 1e9)) {
        *error = fmt::format("--seconds needs a number of seconds above 0, not '{}'", value);
        return std::nullopt;
      }
      args.seconds = seconds;
    } else if (option == "--adapter") {
      // BlueZ names its adapters hciN.
      const bool named = value.size() > 3 && value.starts_with("hci") &&
                         value.find_first_not_of("0123456789", 3) == std::string::npos;
      if (!named) {
        *error = fmt::format("--adapter needs an adapter's name such as hci0, not '{}'", value);
        return std::nullopt;
      }
      args.adapter = value;
    } else if (option == "--bus") {
      args.busAddress = value;
    } else if (option == "--carpark") {
      args.carParkFile = value;
    } else if (option == "--server") {
      args.server = value;
    } else if (option == "--user") {
      args.user = value;
    } else {
      args.password = value;
    }
  }
  if (args.server && (!args.user || !args.password)) {
    *error = "--server needs --user and --password";
    return std::nullopt;
  }
  return args;
}

WatchOutcome runWatch(const WatchArgs& args, std::FILE* out, const char* self, const WatchHooks& hooks) {
  WatchOutcome outcome;
  const auto fail = [&](const std::string& line) {
    fmt::print(stderr, "{}: {}\n", self, line);
    outcome.exitStatus = kExitFailed;
    return outcome;
  };

  std::vector<DetailsResult> carParks{velmora::SimCarParkDrive::carPark()};
  if (args.carParkFile) {
    std::string error;
    auto loaded = carparkdrive::loadCarParks(*args.carParkFile, &error);
    if (!loaded) return fail(error);
    carParks = std::move(*loaded);
  }
  const std::set<std::string> uuids = carparkdrive::laneBeaconUUIDs(carParks);

  // Bluetooth first: without it there is nothing to watch.
  if (!platform::bluetooth::systemBluetoothServiceAvailable(args.busAddress)) {
    return fail(fmt::format("no Bluetooth service (BlueZ) on {}: is bluetoothd running?", busName(args)));
  }
  platform::dispatch::ThreadScheduler::Options schedulerOptions;
  schedulerOptions.clock = hooks.clock;
  auto scheduler = std::make_shared<platform::dispatch::ThreadScheduler>(std::move(schedulerOptions));
  Installed installed(scheduler);
  const auto bundle = kestrine::KSPlatformBundle::system({.busAddress = args.busAddress, .adapter = args.adapter});
  auto adapterWatch = std::make_shared<AdapterWatch>();
  auto adapterCentral = (*bundle.centralMaker)(adapterWatch, scheduler->makeSerialQueue("lanewatch.adapter"));
  // The central keeps asking a service that is on the bus but slow to list its objects (at
  // boot it may take longer than a call's time-out), and tells Unsupported once the service
  // leaves: the watch waits as long as the central asks, saying so once, and stops when asked.
  const auto asked = std::chrono::steady_clock::now();
  CentralState first = adapterWatch->waitForState(hooks.slowServiceNotice);
  if (first == CentralState::Unknown) {
    fmt::print(stderr, "{}: the Bluetooth service on {} has not answered within {} s: still waiting for it\n", self,
               busName(args), std::chrono::duration_cast<std::chrono::seconds>(hooks.slowServiceNotice).count());
    while (first == CentralState::Unknown) {
      if (hooks.waitForStop && hooks.waitForStop(std::chrono::milliseconds(0))) return outcome;
      const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - asked;
      if (args.seconds && waited.count() >= *args.seconds) return outcome;
      first = adapterWatch->waitForState(std::chrono::milliseconds(250));
    }
  }
  const std::string refusedLine = fmt::format(
      "not allowed to use Bluetooth on {}: its policy for org.bluez refuses this user (try the bluetooth group)",
      busName(args));
  switch (first) {
    case CentralState::Unsupported:
      return fail(args.adapter ? fmt::format("no Bluetooth adapter named {} on {}", *args.adapter, busName(args))
                               : fmt::format("no Bluetooth adapter on {}", busName(args)));
    case CentralState::Unauthorized:
      return fail(refusedLine);
    default:
      break;
  }

  // The watch's seconds (the story's stamps, the pace of the looks, --seconds) count on uptime:
  // a wall clock set back or forward while it runs moves none of them.
  const auto origin = scheduler->clock()->uptimeNow();
  const auto now = [clock = scheduler->clock(), origin] { return clock->uptimeNow().secondsSince(origin); };
  Story story(out, args.events, now, nullptr);
  std::string error;
  auto parking = carparkdrive::connectParking(carParks, args.server, args.user, args.password,
                                              {"lane-watch", "Lane watch", "com.example.lanewatch"}, story, &error);
  if (!parking) return fail(error);

  installed.setProvider(kestrine::KSInstanceProvider::create(bundle));
  // The beacon cloud and the local store are not used: the car parks say which beacons matter.
  kestrine::KestrineSDK::setOptions({{std::string(kestrine::KSOptionUseApi), platform::Value(false)},
                                     {std::string(kestrine::KSOptionUseLocalStorage), platform::Value(false)}});
  if (!args.events) {
    fmt::print(out, "Parking service: {}{}\n", parking->server, parking->fake ? " (built-in fake)" : "");
    fmt::print(out, "Bluetooth: {} on {}\n", adapterName(args), busName(args));
    fmt::print(out, "Car parks: {} (lane beacons of {})\n", carParks.size(), fmt::join(uuids, ", "));
    fmt::print(out, "Watching {}\n\n",
               args.seconds ? fmt::format("for {} s", *args.seconds) : std::string("until interrupted"));
  }
  if (first != CentralState::PoweredOn) AdapterWatch::tell(story, first);
  adapterWatch->tellIn(&story);

  auto regions = kestrine::KSBeaconManager::create();
  for (const auto& uuid : uuids) {
    auto region = std::make_shared<kestrine::KSBeaconRegion>();
    region->setIdentifier("velmora.lanes." + uuid);
    region->setProximityUUIDString(uuid);
    regions->startMonitoringBeaconRegion(region);
  }
  auto delegate = std::make_shared<carparkdrive::StoryDelegate>(story);
  // A lookup still under way when the watch ends runs on to its end after the story is gone:
  // it is detached from the story first.
  auto lookups = std::make_shared<carparkdrive::StoryLookups>(story);
  const carparkdrive::StoryLookupsDetacher detachLookups(lookups);
  auto service = BeaconService::create(nullptr, lookups);
  service->setDelegate(delegate);
  service->initService();
  service->startService([](const BeaconServiceResult&) {});

  // Once a second the gate rule looks at what lane detection holds (on its work queue, where
  // the delegate keeps it), and a gate is reported when the rule says.
  GateRule gate;
  // A snapshot's lastUpdated is a wall date: its age is read on the wall clock at the look,
  // and placed on the watch's seconds.
  gate.setClock([clock = scheduler->clock(), now](platform::Date d) {
    return now() - static_cast<double>(clock->now().microsecondsSince(d)) / 1e6;
  });
  bool inCarPark = false;
  int resetsSeen = 0;
  // The bus may refuse the adapter's methods only once the watch runs (its policy lists the
  // objects but refuses the discovery): that ends the watch as a refusal at the start does.
  bool refused = false;
  for (std::int64_t look = 1;; ++look) {
    // Behind by more than a look (the process stood still): the next look is now, not one
    // for every second missed.
    look = std::max(look, static_cast<std::int64_t>(now()));
    const double at = args.seconds ? std::min<double>(static_cast<double>(look), *args.seconds) : static_cast<double>(look);
    const auto left = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, (at - now()) * 1000.0)));
    if (hooks.waitForStop ? hooks.waitForStop(left) : false) break;
    if (args.seconds && now() >= *args.seconds) break;
    if (adapterWatch->state() == CentralState::Unauthorized) {
      refused = true;
      break;
    }
    std::shared_ptr<LaneModel> lane;
    service->workQueue()->sync([&] {
      if (delegate->resets() != resetsSeen) {
        resetsSeen = delegate->resets();
        gate.forget();
      }
      gate.setLanes(delegate->lanes());
      gate.setBeacons(delegate->beacons());
      lane = gate.look(now(), inCarPark ? 2 : 1);
    });
    const auto id = lane ? lane->laneId() : std::nullopt;
    if (!id) continue;
    const bool exit = inCarPark;
    if (!carparkdrive::reportGate(*id, &inCarPark, *service, story, nullptr, now())) continue;
    outcome.gates.push_back(fmt::format("{} {}", exit ? "exit" : "enter", *id));
    if (hooks.onGate) hooks.onGate(exit ? "exit" : "enter", *id);
  }

  adapterWatch->tellIn(nullptr);
  service->stopService([](const BeaconServiceResult&) {});
  service->setDelegate(nullptr);
  service.reset();
  regions.reset();
  adapterCentral.reset();
  if (!args.events) {
    fmt::print(out, "\nStopped after {:.0f} s; gates reported: {}\n", now(),
               outcome.gates.empty() ? std::string("none") : fmt::format("{}", fmt::join(outcome.gates, ", ")));
  }
  if (refused) return fail(refusedLine);
  return outcome;
}

}  // namespace lanewatch
