/*
 * Parses the drive program's command line, prints its usage and plays car-park drives through the
 * simulated phone stack to the host's gate reports. playDrive makes one pass: it takes frames from
 * a recorded trace or a seeded drive and plays them through the radio, the beacon service and lane
 * detection. Once a virtual second it hands GateRule what lane detection holds, reports the gates
 * the rule decides, then writes a summary and, when asked, an SVG plot. runDrive repeats playDrive
 * into an in-memory stream, each pass fixing when the next barrier opens from the gate reported,
 * and prints only the last pass's story; with --server it plays once more against the real
 * service. A drive that ends without an entry or an exit turns a done status into
 * kExitGateMissing.
 */
#include "examples/carpark_drive/DriveProgram.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "parking/carpark_api/CarParkAPI.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/lane_detection/BeaconService.h"
#include "parking/lane_detection/ParkingLookups.h"
#include "parking/service/RecordCodec.h"
#include "parking/user_api/UserAPI.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/sim/SimTrace.h"
#include "parking/sim/SimCarParkDrive.h"
#include "examples/carpark_drive/DrivePhone.h"
#include "parking/sim/SimParkingService.h"
#include "examples/carpark_drive/DrivePlot.h"
#include "examples/carpark_drive/DriveStory.h"
#include "examples/carpark_drive/GateRule.h"

using namespace velmora;
using CarParkDrive = velmora::SimCarParkDrive;

namespace carparkdrive {

namespace {

// Shown in the usage text as the SDK's default region beside the lane beacons' proximity UUIDs;
// this file uses it nowhere else.
constexpr std::string_view kDefaultRegionUUID = "61687109-905F-4436-91F8-E602F514C96D";

}  // namespace

// The help text's figures come from the constants the drive and the gate rule actually use, so the
// text follows them when they change; the arguments after the format string must stay in the order
// of its placeholders.
void printUsage(std::FILE* to, const char* self) {
  fmt::print(to,
             "usage: {} [options]\n"
             "\n"
             "Drives a car through a car park in virtual time and prints what the phone works out:\n"
             "the car park, the lanes of interest, the closest lane, each parking call and its\n"
             "result, then a summary. The beacons' frames go through the simulated radio and\n"
             "location services, the beacon SDK (cloud API and local storage off) and lane\n"
             "detection, as in the app.\n"
             "\n"
             "The drive: the car park \"Harbour\" (7) has entry lanes 101-103 and exit lanes 201-202,\n"
             "two iBeacons each; a shop's beacon stands by the road. The car comes in through lane\n"
             "102, parks out of range of every beacon and leaves through lane 202. Signals follow\n"
             "the log-distance model with shadowing; 20 % of the frames are lost, with short\n"
             "drop-outs besides.\n"
             "\n"
             "With the cloud API off the SDK knows no regions of its own but its default one, so\n"
             "the demo asks it to range the proximity UUIDs of the car parks' lane beacons\n"
             "(the built-in car park's are {}) besides the SDK's default\n"
             "region {}.\n"
             "\n"
             "The car stops at each barrier and waits there until the barrier opens: {} s after the\n"
             "gate is reported, or, when no gate is reported within {} s, because the driver pressed\n"
             "the help button.\n"
             "\n"
             "The host reports enter at an entry lane (type 1) while the user is out of any car park,\n"
             "and exit at an exit lane (type 2) while the user is in one, once the readings make it\n"
             "very unlikely that the car stands at another lane. The lane leading is the one whose\n"
             "beacons' readings of the last {} s are strongest (heard within the last {} s, at or\n"
             "above the lane's minimum RSSI). Its lead over every other lane heard is weighed over\n"
             "the last {} s each: the difference of the mean readings against their spread\n"
             "(pooled with {} readings of {} dB shadowing), as the log-likelihood that the car\n"
             "stands at the leader, whose beacons a car at its barrier hears {} dB louder than a\n"
             "neighbour's, rather than at the other lane. The gate is reported when that reaches\n"
             "{} (odds of a million to one) and the lane has led for its minimum detection seconds\n"
             "(at least {} s) plus one of the once-a-second looks, with at most {} looks between at\n"
             "which it did not lead. After each gate it asks the user's status and hands it to lane\n"
             "detection.\n"
             "\n"
             "Not decided. A gate the rule has not decided is left undecided rather than reported at\n"
             "a lane it cannot tell from its neighbour (lanes close together under heavy shadowing\n"
             "can stay within reach of each other for the whole wait): no call is made for it, the\n"
             "barrier stays shut until the help button, the summary says \"no entry seen\" or \"no\n"
             "exit seen\" and the exit status is 3. A gate is never guessed. A missed entry misses\n"
             "the exit too: the app still takes the user for out of any car park there.\n"
             "\n"
             "Exit status: 0 when the drive was entered and left; 1 for a bad argument or input file;\n"
             "3 when the drive ended with no entry or no exit seen (a gate not decided).\n"
             "\n"
             "options:\n"
             "  --seed N             the drive's seed (default 7)\n"
             "  --trace FILE         replay a recorded trace in the simulated radio's format instead;\n"
             "                       silence before its first frame is played for {} s at most (a trace\n"
             "                       stamped in wall-clock seconds starts at once), and a trace whose\n"
             "                       frames span more than {} days is refused\n"
             "  --write-trace FILE   write the drive's frames as such a trace, then drive as usual\n"
             "  --lane-spacing M     metres between neighbouring lanes (default 3.5)\n"
             "  --shadowing DB       the signal's shadowing, one standard deviation (default 2)\n"
             "  --loss FRACTION      the share of frames lost (default 0.2)\n"
             "  --approach SIDE      straight up the lane (default), or along the road from the low or\n"
             "                       high lane numbers' side: straight, low, high\n"
             "  --lanes N            the car park's lanes, 2 to 198: half of them entry lanes side by\n"
             "                       side (the odd one too), half exit lanes; the car takes the middle\n"
             "                       one of each row (default 5: entry 101-103, exit 201-202); a sweep\n"
             "                       plays its drives in such a car park\n"
             "  --plot FILE          draw the drive as SVG: each lane's signal, the closest lane, the\n"
             "                       lane leading at the gate, the gate decisions and car-park changes\n"
             "  --carpark FILE       serve the car parks of a JSON file (an array of car-park details\n"
             "                       replies, each found by any of its lane beacons' ids; at most\n"
             "                       8 MiB)\n"
             "  --events             print the story as one JSON object per line: \"t\" (virtual\n"
             "                       seconds since the drive began), \"event\" (carPark, closestLane,\n"
             "                       lanes, reset, call) and its ids; a call has \"path\" and \"result\"\n"
             "  --server URL         use a real parking service (with --user and --password); the\n"
             "                       barriers are timed against the built-in service first, so the\n"
             "                       real one sees one sign-in and each gate once\n"
             "  --user EMAIL         the account to sign in with at --server\n"
             "  --password PASSWORD  that account's password\n"
             "  --sweep N            play N drives instead, each with its own seed, lane spacing (3-6 m),\n"
             "                       shadowing (2-5 dB), loss (10-40 %) and approach drawn from the\n"
             "                       stream --seed names, and count them: right (both gates at the\n"
             "                       drive's lanes, each while the car waited at the barrier), not\n"
             "                       decided (a gate never reported), right lanes but not at the\n"
             "                       barrier, and wrong lane; and for the entry and the exit gate the\n"
             "                       time from the car stopping at the barrier to the report (median,\n"
             "                       90th and 99th percentile, longest)\n"
             "  --jobs N             the processes a sweep's drives are shared among (default 1)\n"
             "  --help               this text\n",
             self, CarParkDrive::kProximityUUID, kDefaultRegionUUID, kBarrierOpensAfterSeconds,
             CarParkDrive::Options{}.longestWaitSeconds, GateRule::kStrengthSeconds, GateRule::kSilentAfterSeconds,
             fmt::join(GateRule::kSpansSeconds, ", "), GateRule::kPriorReadings, GateRule::kWorstShadowingDb,
             GateRule::kLeastGapDb, GateRule::kEvidenceNats, GateRule::kMinHoldSeconds, GateRule::kBreaksAllowed,
             kTraceLeadInSeconds, kLongestTraceSeconds / 86400);
}

// Options are read left to right; a repeated option keeps its last value, and the checks that tie
// options together run after the loop, so they hold whatever the order.
std::optional<DriveArgs> parseArgs(const std::vector<std::string>& argv, std::string* error) {
  DriveArgs args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view option = argv[i];
    // Help returns at once, so anything after it, even an unknown option, is never looked at.
    if (option == "--help" || option == "-h") {
      args.help = true;
      return args;
    }
    if (option == "--events") {
      args.events = true;
      continue;
    }
    // Every name here needs its own branch below: the final else takes any other known option as
    // --password, so a name added here alone would fill the password.
    const bool known = option == "--seed" || option == "--trace" || option == "--write-trace" ||
                       option == "--carpark" || option == "--server" || option == "--user" || option == "--password" ||
                       option == "--plot" || option == "--lane-spacing" || option == "--shadowing" ||
                       option == "--loss" || option == "--approach" || option == "--sweep" || option == "--jobs" ||
                       option == "--lanes";
    if (!known) {
      *error = fmt::format("unknown option '{}' (--help lists them)", option);
      return std::nullopt;
    }
    // An option written last with no value after it is refused here rather than read past the end
    // of argv.
    if (i + 1 >= argv.size()) {
      *error = fmt::format("option '{}' needs a value", option);
      return std::nullopt;
    }
    // The value is consumed by moving i on, so a value that looks like an option (say "--events"
    // after --plot) is taken as the file name, not as a flag.
    const std::string& value = argv[++i];
    if (value.empty()) {
      *error = fmt::format("option '{}' needs a value, not an empty one", option);
      return std::nullopt;
    }
    if (option == "--sweep" || option == "--jobs") {
      std::uint64_t n = 0;
      // Unsigned from_chars takes no sign or space, and the end check refuses trailing text: "12x"
      // stops at 'x' and is refused, "-3" fails outright.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A sweep may run up to a hundred million drives, shared among at most 256 processes; zero
      // is refused for both.
      const std::uint64_t most = option == "--jobs" ? 256 : 100'000'000;
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > most) {
        *error = fmt::format("{} needs a whole number from 1 to {}, not '{}'", option, most, value);
        return std::nullopt;
      }
      if (option == "--jobs") {
        args.jobs = static_cast<unsigned>(n);
      } else {
        args.sweep = n;
      }
    } else if (option == "--lanes") {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Reading into an int lets a value of over ten digits fail as out of range instead of
      // wrapping past the 198 check.
      if (ec != std::errc() || end != value.data() + value.size() || n < 2 || n > 198) {
        *error = fmt::format("--lanes needs a whole number from 2 to 198, not '{}'", value);
        return std::nullopt;
      }
      // The entry row takes the odd lane.
      args.drive.entryLanes = (n + 1) / 2;
      // For n = 5 this gives three entry lanes and two exit lanes (101-103, 201-202); for n = 2
      // one of each.
      args.drive.exitLanes = n / 2;
    } else if (option == "--seed") {
      std::uint64_t seed = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      // Any 64-bit value is a seed; one past UINT64_MAX fails as out of range.
      if (ec != std::errc() || end != value.data() + value.size()) {
        *error = fmt::format("--seed needs a whole number from 0 to {}, not '{}'", UINT64_MAX, value);
        return std::nullopt;
      }
      args.drive.seed = seed;
    } else if (option == "--lane-spacing" || option == "--shadowing" || option == "--loss") {
      // Limits that keep the drive a drive: lanes a car fits between, noise that leaves a
      // signal, frames that get through.
      const bool spacing = option == "--lane-spacing", shadowing = option == "--shadowing";
      // Spacing is 2-20 m, shadowing 0-10 dB and loss 0-0.9; a loss of 1 would let no frame
      // through.
      const double low = spacing ? 2.0 : 0.0, high = spacing ? 20.0 : (shadowing ? 10.0 : 0.9);
      double number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // Written as a negated range test so that a NaN parsed from "nan", which fails both
      // comparisons, is refused too; "inf" is above every high limit.
      if (ec != std::errc() || end != value.data() + value.size() || !(number >= low && number <= high)) {
        *error = fmt::format("{} needs a number from {} to {}, not '{}'", option, low, high, value);
        return std::nullopt;
      }
      (spacing ? args.drive.laneSpacing : shadowing ? args.drive.shadowingDb : args.drive.lossRate) = number;
    } else if (option == "--approach") {
      if (value == "straight") {
        // The side is kept as -1, 0 or 1: low lane numbers, straight up the lane, high lane
        // numbers.
        args.drive.approachSide = 0;
      } else if (value == "low") {
        args.drive.approachSide = -1;
      } else if (value == "high") {
        args.drive.approachSide = 1;
      } else {
        *error = fmt::format("--approach needs straight, low or high, not '{}'", value);
        return std::nullopt;
      }
    } else if (option == "--plot") {
      args.plotFile = value;
    } else if (option == "--trace") {
      args.traceFile = value;
    } else if (option == "--write-trace") {
      args.writeTraceFile = value;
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
  // A trace that is replayed cannot also be written from the seeded drive, which is not generated
  // when a trace is given.
  if (args.traceFile && args.writeTraceFile) {
    *error = "--trace and --write-trace do not go together";
    return std::nullopt;
  }
  // Each sweep drive is generated from its own drawn options, so files, a server and the event
  // stream have no place in it.
  if (args.sweep && (args.traceFile || args.writeTraceFile || args.carParkFile || args.plotFile || args.server ||
                     args.events)) {
    *error = "--sweep plays drives of its own: it takes --seed, --jobs and --lanes only";
    return std::nullopt;
  }
  if (args.server && (!args.user || !args.password)) {
    *error = "--server needs --user and --password";
    return std::nullopt;
  }
  return args;
}

namespace {

// One play of the drive (args.drive, or the recorded trace) from the radio to the gates. The
// story goes to out; a bad input file gets one line on standard error and kExitBadInput.
DriveOutcome playDrive(const DriveArgs& args, std::FILE* out, const char* self) {
  DriveOutcome outcome;
  // Marks the outcome as bad input and returns a copy of it, with whatever was filled in up to
  // then, such as the barrier waits, still in it.
  const auto badInput = [&](const std::string& line) {
    fmt::print(stderr, "{}: {}\n", self, line);
    outcome.exitStatus = kExitBadInput;
    return outcome;
  };
  const bool events = args.events;
  // Starts as the option given, then takes the address connectParking actually used, which the
  // header line prints.
  std::optional<std::string> server = args.server;

  // What is played: a recorded trace, or the seeded drive.
  platform::sim::SimTrace trace;
  double duration = 0;
  // Whole seconds of a trace's silence before its first frame not played.
  std::int64_t skippedSeconds = 0;
  std::size_t frameCount = 0;
  // A recorded trace is read twice as it is played, never held: once to check it whole (its
  // lines, its span, where its first frame comes), then as the radio plays it.
  std::shared_ptr<platform::sim::SimTraceReader> traceReader;
  if (args.traceFile) {
    std::string why;
    auto check = platform::sim::SimTraceReader::open(*args.traceFile, &why);
    if (!check) return badInput(fmt::format("cannot read the trace '{}': {}", *args.traceFile, why));
    std::optional<std::int64_t> first;
    std::int64_t last = 0;
    // The first pass keeps only the first and last frame times and a count, so a long trace is
    // never held in memory.
    while (auto event = check->next()) {
      if (!first) first = event->atMicros;
      last = event->atMicros;
      ++frameCount;
    }
    // A failed read and a malformed line are told apart: the first gives no detail, the second the
    // reader's own description.
    if (check->error()) {
      if (check->readFailed()) return badInput(fmt::format("cannot read the trace '{}'", *args.traceFile));
      return badInput(fmt::format("{}: {}", *args.traceFile, check->error()->describe()));
    }
    if (first) {
      // A trace longer than 604800 s is refused; the message suggests two clocks because frames
      // stamped by different clocks span that far.
      if (static_cast<double>(last - *first) / 1e6 > kLongestTraceSeconds) {
        return badInput(fmt::format("{}: its frames span {:.0f} s, more than the {:.0f} s one drive can take (are its "
                                    "times stamped by one clock?)",
                                    *args.traceFile, static_cast<double>(last - *first) / 1e6, kLongestTraceSeconds));
      }
      // The lead-in is 10 000 000 µs. A first frame at 1 000 000 000 µs skips (1e9 - 1e7) / 1e6 =
      // 990 s and plays at 10 s; one at 25 500 000 µs skips 15 s by integer division and plays at
      // 10.5 s, keeping its fraction of a second.
      const std::int64_t leadIn = static_cast<std::int64_t>(kTraceLeadInSeconds) * 1'000'000;
      if (*first > leadIn) skippedSeconds = (*first - leadIn) / 1'000'000;
    }
    // The reader that checked the trace is used up, so a second one is opened to be played.
    traceReader = platform::sim::SimTraceReader::open(*args.traceFile, &why);
    if (!traceReader) return badInput(fmt::format("cannot read the trace '{}': {}", *args.traceFile, why));
    traceReader->setShiftMicros(skippedSeconds * 1'000'000);
    // The duration is the last frame's time after the shift, in seconds; a trace with no frames
    // gives 0, and the loop below still makes five looks.
    duration = first ? static_cast<double>(last - skippedSeconds * 1'000'000) / 1e6 : 0;
  } else {
    CarParkDrive drive(args.drive);
    const std::string text = drive.traceText();
    if (args.writeTraceFile) {
      // A missing file handle leaves written false, and errno is saved before fclose so the
      // message gives the write's error rather than the close's.
      std::FILE* f = std::fopen(args.writeTraceFile->c_str(), "wb");
      const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
      const int writeErrno = errno;
      const bool closed = f && std::fclose(f) == 0;
      if (!written || !closed) {
        return badInput(fmt::format("cannot write the trace '{}': {}", *args.writeTraceFile, std::strerror(writeErrno)));
      }
    }
    // The radio plays frames parsed from the same text --write-trace wrote, so that file replays
    // the drive's own frames.
    trace = *platform::sim::SimTrace::parse(text);
    frameCount = drive.frames().size();
    duration = drive.durationSeconds();
    // Barrier waits exist only for a generated drive; runDrive uses them to decide whether a
    // reported gate opened its barrier.
    outcome.barrierWaits = drive.barrierWaits();
  }

  // The car parks the fake serves, and the proximity UUIDs of their lane beacons.
  std::vector<DetailsResult> carParks{CarParkDrive::carPark(args.drive)};
  // A car-park file replaces the built-in car park outright rather than adding to it.
  if (args.carParkFile) {
    std::string error;
    auto loaded = loadCarParks(*args.carParkFile, &error);
    if (!loaded) return badInput(error);
    carParks = std::move(*loaded);
  }
  // The proximity UUIDs go into a set, so lanes sharing one are ranged once.
  const std::set<std::string> uuids = laneBeaconUUIDs(carParks);

  carparkdrive::DrivePhone stack;
  const auto now = [&stack] { return stack.now(); };
  DrivePlot plot;
  // The story tells time by the phone's virtual clock, and draws into the plot only when --plot
  // was given; the plot is still fed by the loop below.
  Story story(out, events, now, args.plotFile ? &plot : nullptr);

  std::string error;
  auto parking = connectParking(carParks, args.server, args.user, args.password,
                                {"carpark-drive", "Car-park drive", "com.example.carparkdrive"}, story, &error);
  if (!parking) return badInput(error);
  // A fake is present only when the built-in service was connected, which the header line notes.
  const bool fake = parking->fake != nullptr;
  server = parking->server;

  if (!events) {
    fmt::print(out, "Parking service: {}{}\n", *server, fake ? " (built-in fake)" : "");
    fmt::print(out, "Drive: {} ({} frames over {:.1f} s{})\n\n",
               args.traceFile ? fmt::format("trace {}", *args.traceFile) : fmt::format("seed {}", args.drive.seed),
               frameCount, duration,
               skippedSeconds ? fmt::format("; the {} s of silence before them skipped", skippedSeconds) : "");
  }
  // The lane beacons' UUIDs are monitored before the service starts.
  for (const auto& uuid : uuids) stack.monitorProximityUUID(uuid);

  auto delegate = std::make_shared<StoryDelegate>(story);
  // A lookup still under way when the drive ends runs on to its end after the story is gone:
  // it is detached from the story first.
  auto lookups = std::make_shared<StoryLookups>(story);
  const StoryLookupsDetacher detachLookups(lookups);
  // The service is created, given its delegate, initialised and started, then the world runs until
  // idle, so start-up settles before the first frame plays.
  auto service = BeaconService::create(nullptr, lookups);
  service->setDelegate(delegate);
  service->initService();
  service->startService([](const BeaconServiceResult&) {});
  stack.world.runUntilIdle();
  if (traceReader) {
    stack.world.radio->play(traceReader);
  } else {
    stack.world.radio->play(trace);
  }

  // The host: once a second it hands the gate rule what lane detection holds, and reports a
  // gate when the rule says.
  GateRule gate;
  // The offset between the scheduler's reference-date clock and the drive's own seconds: with the
  // scheduler at 700000000 s and the drive at 0, a Date of 700000012.5 reaches the gate rule as
  // 12.5 s.
  const double clockOrigin = stack.world.scheduler->clock()->now().timeIntervalSinceReferenceDate() - stack.now();
  gate.setClock([clockOrigin](platform::Date d) { return d.timeIntervalSinceReferenceDate() - clockOrigin; });
  // Selects the lane type the rule looks for: 1 (entry) while out of a car park, 2 (exit) while in
  // one.
  bool inCarPark = false;
  int resetsSeen = 0;
  // The built-in car park's drive: the lanes the car goes through are known.
  const bool ownLanes = !args.traceFile && !args.carParkFile;
  // Looks run once a whole second from 1 s to five seconds past the last frame: a duration of 42.3
  // s ends at 47.3, so the last look is at 47 s.
  const double end = duration + 5;
  for (double t = 1; t <= end; t += 1) {
    stack.at(t);
    // Each reset lane detection reports makes the gate rule drop the history it gathered before
    // it.
    if (delegate->resets() != resetsSeen) {
      resetsSeen = delegate->resets();
      gate.forget();
    }
    gate.setLanes(delegate->lanes());
    gate.setBeacons(delegate->beacons());
    auto lane = gate.look(stack.now(), inCarPark ? 2 : 1);
    plot.look(stack.now(), gate.signals(), gate.leader() ? gate.leader()->laneId() : std::nullopt);
    // While a lane other than the one the car takes leads, its evidence is folded into a running
    // maximum; value_or seeds the first value from the reading itself.
    if (ownLanes && gate.leader()) {
      const auto leaderId = gate.leader()->laneId();
      if (leaderId != (inCarPark ? CarParkDrive::exitLane(args.drive) : CarParkDrive::entryLane(args.drive))) {
        for (const auto& s : gate.signals()) {
          if (s.lane == gate.leader() && s.evidence) {
            outcome.wrongLaneEvidence = std::max(outcome.wrongLaneEvidence.value_or(*s.evidence), *s.evidence);
          }
        }
      }
    }
    if (!lane) continue;
    const auto id = lane->laneId();
    if (!id) continue;
    // Taken before reportGate, which flips inCarPark on success, so the report is filed as entry
    // or exit by the state the car was in.
    const bool exit = inCarPark;
    // A gate reportGate does not complete is neither recorded nor followed by a wait for the
    // service to settle.
    if (!reportGate(*id, &inCarPark, *service, story, &plot, stack.now())) continue;
    (exit ? outcome.exitedAt : outcome.enteredAt) = *id;
    (exit ? outcome.exitedAtSeconds : outcome.enteredAtSeconds) = stack.now();
    // Lets the status call and its handoff to lane detection finish before the next look.
    stack.world.runUntilIdle();
  }
  // The service is stopped and the world run idle before the figures are read, so calls still
  // under way are counted.
  service->stopService([](const BeaconServiceResult&) {});
  stack.world.runUntilIdle();
  {
    const Story::Figures figures = story.figures();
    outcome.failedCalls = figures.failedCalls;
    outcome.lastFailure = figures.lastFailure;
  }

  if (!events) {
    fmt::print(out, "\nSummary\n");
    fmt::print(out, "  entered through lane   {}\n", outcome.enteredAt ? std::to_string(*outcome.enteredAt) : "no entry seen");
    fmt::print(out, "  left through lane      {}\n", outcome.exitedAt ? std::to_string(*outcome.exitedAt) : "no exit seen");
    // Read again here after the service stopped, so the summary's counts include those last calls.
    const Story::Figures figures = story.figures();
    fmt::print(out, "  car-park changes       {}\n", figures.carParkChanges);
    fmt::print(out, "  closest-lane changes   {}\n", figures.closestChanges);
    fmt::print(out, "  resets                 {}\n", figures.resets);
    for (const auto& [path, n] : figures.calls) fmt::print(out, "  calls {:<22} {}\n", path, n);
    fmt::print(out, "  failed calls           {} (not counted: {} lookups of beacons of no car park, answered 404)\n",
               figures.failedCalls, figures.beaconsOfNoCarPark);
  }
  // The service is released and the world run idle before the plot is written; a plot that cannot
  // be written gives bad input even though the summary was already told.
  service.reset();
  stack.world.runUntilIdle();
  if (args.plotFile) {
    const std::string text = plot.svg();
    std::FILE* f = std::fopen(args.plotFile->c_str(), "wb");
    const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int writeErrno = errno;
    const bool closed = f && std::fclose(f) == 0;
    if (!written || !closed) {
      return badInput(fmt::format("cannot write the plot '{}': {}", *args.plotFile, std::strerror(writeErrno)));
    }
  }
  return outcome;
}

}  // namespace

DriveOutcome runDrive(const DriveArgs& args, std::FILE* out, const char* self) {
  DriveOutcome outcome;
  // A trace is played once; its barriers are in the recording and nothing about them is decided
  // here.
  if (args.traceFile) {
    // A recorded drive went as it went, whatever the gates.
    outcome = playDrive(args, out, self);
  } else {
    // The barriers open when the gates are reported. The drive is played with the barriers
    // known so far: up to the moment the next one opens it is the same drive whenever that
    // opens (its noise is drawn beforehand), so the gate reported in it is the one the app
    // reports, and it opens that barrier for the next play. The last play, with every
    // barrier known, is the drive; its story is the one told.
    //
    // Each play signs in and reports its gates, so the plays go to the built-in service
    // only. With --server the barriers are timed so, and the drive is then played once
    // against the real service: it sees one sign-in, and each gate once.
    DriveArgs live = args;
    // The timing plays never reach a real server: each play signs in and reports its gates.
    live.server.reset();
    live.user.reset();
    live.password.reset();
    for (;;) {
      char* text = nullptr;
      std::size_t size = 0;
      // The story of each play is kept in memory so that only the last play, the one with every
      // barrier known, is printed.
      std::FILE* story = ::open_memstream(&text, &size);
      if (!story) {
        fmt::print(stderr, "{}: cannot keep the story: {}\n", self, std::strerror(errno));
        outcome.exitStatus = kExitBadInput;
        return outcome;
      }
      outcome = playDrive(live, story, self);
      // Closing the stream sets text and size to what was written; text is guarded in case no
      // buffer was made.
      std::fclose(story);
      const std::string told(text ? text : "", size);
      std::free(text);
      if (outcome.exitStatus == kExitBadInput) return outcome;
      auto& drive = live.drive;
      const auto& waits = outcome.barrierWaits;
      // A gate reported before the car drove on from that barrier opens it; one reported
      // later, or never, leaves the car to the help button.
      const auto opens = [&](std::optional<double> reportedAt, std::size_t barrier) -> std::optional<double> {
        // Barrier 0 is the entry, 1 the exit. With the car waiting at the entry from 30 s to 90 s,
        // a report at 42 s opens it at 43 s; one at 95 s, after the car left through the help
        // button, opens nothing.
        if (!reportedAt || waits.size() <= barrier || *reportedAt > waits[barrier].to) return std::nullopt;
        return *reportedAt + kBarrierOpensAfterSeconds;
      };
      bool replay = false;
      // One barrier is fixed per pass, entry before exit, and a barrier once fixed is never
      // unfixed, so there are at most three plays: entry fixed, exit fixed, then the final play.
      if (!drive.entryOpensAt && (drive.entryOpensAt = opens(outcome.enteredAtSeconds, 0))) {
        replay = true;
      } else if (!drive.exitOpensAt && (drive.exitOpensAt = opens(outcome.exitedAtSeconds, 1))) {
        replay = true;
      }
      if (!replay) {
        // With --server the timing play's story is dropped; the real play below tells its own.
        if (!args.server) std::fwrite(told.data(), 1, told.size(), out);
        break;
      }
    }
    if (args.server) {
      DriveArgs real = args;
      real.drive = live.drive;
      // The real service gets the barrier times found against the built-in one, so its answers do
      // not change when the barriers open.
      outcome = playDrive(real, out, self);
      if (outcome.exitStatus == kExitBadInput) return outcome;
    }
  }
  // Only a done status turns into gate missing; bad input keeps its own status.
  if (outcome.exitStatus == kExitDone && (!outcome.enteredAt || !outcome.exitedAt)) {
    // Calls that failed may be why (no service to be reached, no descriptor for a socket).
    fmt::print(stderr, "{}: the drive ended with {}{}\n", self,
               !outcome.enteredAt && !outcome.exitedAt ? "no entry and no exit seen"
               : !outcome.enteredAt                    ? "no entry seen"
                                                       : "no exit seen",
               outcome.failedCalls == 0 ? std::string()
                                        : fmt::format(" ({} parking call{} failed, the last with \"{}\")",
                                                      outcome.failedCalls, outcome.failedCalls == 1 ? "" : "s",
                                                      outcome.lastFailure));
    outcome.exitStatus = kExitGateMissing;
  }
  return outcome;
}

}  // namespace carparkdrive
