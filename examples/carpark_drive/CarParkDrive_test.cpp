// The car-park drive demo as its users run it, and the drive generator it plays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "beacons/http/KSXMLParser.h"
#include "examples/carpark_drive/DriveProgram.h"
#include "examples/carpark_drive/DriveStory.h"
#include "examples/carpark_drive/DriveSweep.h"
#include "parking/lane_detection/BeaconService.h"
#include "parking/service/RecordCodec.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "testing/ConfigReset.h"
#include "testing/ParkingServiceFake.h"
#include "testing/ScopedNumericLocale.h"
#include "platform/sim/SimTrace.h"
#include "testing/CarParkDrive.h"
#include "testing/TempDir.h"

namespace {

using velmora::testing::CarParkDrive;
using velmora::testing::DriveNoise;

struct DemoRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < out.size()) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      result.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    return result;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program as a user would, standard error kept apart, after the shell commands of
// `shellPrefix` (a `ulimit`, or assignments such as "LC_ALL=... "). An abort or a signal
// gives exit code -1.
DemoRun run(const std::string& arguments, const std::string& shellPrefix = {}) {
  velmora::testing::TempDir dir;
  const std::string errFile = (dir.path() / "stderr").string();
  // Standard error goes to its file first, so that the prefix's limits do not stand in the
  // way of the redirection.
  const std::string command =
      "exec 2>" + errFile + "; " + shellPrefix + std::string(CARPARK_DRIVE_BINARY) + " " + arguments;
  DemoRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = slurp(errFile);
  return r;
}

// The events of a --events run, each parsed.
std::vector<velmora::platform::Value> events(const DemoRun& r) {
  std::vector<velmora::platform::Value> out;
  for (const auto& line : r.lines()) {
    auto v = velmora::platform::json::parse(line);
    EXPECT_TRUE(v && v->dict()) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

std::string eventName(const velmora::platform::Value& e) { return e["event"].string() ? *e["event"].string() : ""; }

TEST(CarParkDriveDemo, TheDefaultDriveEntersAndLeavesThroughTheDriveLanes) {
  const DemoRun r = run("");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("car park      Harbour (7)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call          /v4.0/carpark/enter lane 102 -> Success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call          /v4.0/carpark/exit lane 202 -> Success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entered through lane   102"), std::string::npos);
  EXPECT_NE(r.out.find("left through lane      202"), std::string::npos);
  // The shop's beacon is looked up and not found: the service's answer, not a failed call.
  EXPECT_NE(r.out.find(CarParkDrive::strayBeaconId() + " -> Failure: Http Status failed: 404"), std::string::npos);
  EXPECT_NE(r.out.find("  failed calls           0 (not counted: 2 lookups of beacons of no car park, answered 404)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

// A wider car park: the service serves every lane, the car goes through the middle of each
// row, and the three-lane drive's frames are what they always were.
TEST(CarParkDriveDemo, ACarParkOfFortyLanesIsDrivenThroughItsMiddleLanes) {
  CarParkDrive::Options wide;
  wide.entryLanes = 20;
  wide.exitLanes = 20;
  const auto details = CarParkDrive::carPark(wide);
  ASSERT_EQ(details.lanes.size(), 40u);
  EXPECT_EQ(details.lanes.front().laneId, 101);
  EXPECT_EQ(details.lanes.back().laneId, 220);
  EXPECT_EQ(CarParkDrive::entryLane(wide), 111);
  EXPECT_EQ(CarParkDrive::exitLane(wide), 211);
  EXPECT_EQ(CarParkDrive::entryLane({}), CarParkDrive::kEntryLane);
  EXPECT_EQ(CarParkDrive::exitLane({}), CarParkDrive::kExitLane);
  EXPECT_EQ(CarParkDrive::carPark().lanes.size(), 5u);

  const DemoRun r = run("--lanes 40");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("entered through lane   111"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left through lane      211"), std::string::npos) << r.out;
}

// With as few descriptors as a shell's `ulimit -n` can leave it, the drive still ends: each
// parking call that cannot get a socket fails at once (the fake service keeps a descriptor
// of its own in reserve, and backs off rather than spin when it has none), and the drive
// says why it saw no gate, with the status of a drive without gates. Killed after two
// minutes should it hang.
TEST(CarParkDriveDemo, UnderALowDescriptorLimitTheDriveEndsAndSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker's type checks read the process's memory map through a
  // descriptor: with a handful left it reports every object as of no known type.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  for (const int limit : {5, 7}) {
    const DemoRun r = run("", fmt::format("ulimit -n {} && exec timeout -s KILL 120 ", limit));
    // With 7 the service's reserve can answer every call of a drive whose calls happen not to
    // meet: a drive that went through is as good an end.
    if (limit == 7 && r.exitCode == 0) continue;
    EXPECT_EQ(r.exitCode, carparkdrive::kExitGateMissing) << "ulimit -n " << limit << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("entered through lane   no entry seen"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> Failure: Could not connect to the server."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the drive ended with no entry and no exit seen ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("parking calls failed, the last with \"Could not connect to the server.\")"),
              std::string::npos)
        << r.err;
  }
}

// A few descriptors more, and the drive's own client sockets and the fake service compete for
// the last ones: a call the service takes on its reserve gives that descriptor back to the
// reserve as the service closes it, so the next call is taken too. Each call is answered or
// fails at once; none waits out its time-out (which a drive of under a second would show as
// minutes, and "The request timed out."). Killed after two minutes should it hang.
TEST(CarParkDriveDemo, WithAFewDescriptorsMoreNoParkingCallWaitsOutItsTimeOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  for (const int limit : {10, 11, 12}) {
    const DemoRun r = run("", fmt::format("ulimit -n {} && exec timeout -s KILL 120 ", limit));
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == carparkdrive::kExitGateMissing)
        << "ulimit -n " << limit << ": exit " << r.exitCode << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("The request timed out."), std::string::npos) << "ulimit -n " << limit << "\n" << r.out;
  }
}

TEST(CarParkDriveDemo, ADriveWithoutBothGatesSaysSoAndFails) {
  // A trace of the approach alone: the car reaches the entry barrier and the recording stops.
  velmora::testing::TempDir dir;
  const std::string all = slurp(CARPARK_DRIVE_TESTDATA "/drive-seed7.trace");
  std::string approach;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (!line.starts_with("#") && std::stod(line) > 30.0) break;
    approach += line + "\n";
  }
  const std::string entryOnly = (dir.path() / "entry-only.trace").string();
  std::ofstream(entryOnly) << approach;
  const DemoRun r = run("--trace " + entryOnly);
  EXPECT_EQ(r.exitCode, carparkdrive::kExitGateMissing) << r.out << r.err;
  EXPECT_NE(r.out.find("entered through lane   102"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left through lane      no exit seen"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("no exit seen"), std::string::npos) << r.err;

  // Nothing heard at all: neither gate.
  const std::string empty = (dir.path() / "empty.trace").string();
  std::ofstream(empty) << "# nothing heard\n";
  const DemoRun silent = run("--trace " + empty);
  EXPECT_EQ(silent.exitCode, carparkdrive::kExitGateMissing);
  EXPECT_NE(silent.out.find("entered through lane   no entry seen"), std::string::npos) << silent.out;
}

TEST(CarParkDriveDemo, EventsTellTheSameStoryInOrderAndTheRecordedTraceGivesTheSameDecisions) {
  const DemoRun generated = run("--events");
  ASSERT_EQ(generated.exitCode, 0);
  const auto story = events(generated);
  ASSERT_FALSE(story.empty());

  double last = 0;
  std::vector<std::string> gates;
  std::optional<std::int64_t> closestAtEnter;
  std::optional<std::int64_t> closest;
  for (const auto& e : story) {
    const double t = e["t"].toDouble().value_or(-1);
    EXPECT_GE(t, last) << velmora::platform::json::write(e).value_or("");
    last = t;
    const std::string name = eventName(e);
    EXPECT_TRUE(name == "carPark" || name == "closestLane" || name == "lanes" || name == "reset" || name == "call")
        << name;
    if (name == "closestLane") closest = e["laneId"].toInt64();
    if (name == "reset") closest.reset();
    if (name == "call") {
      ASSERT_TRUE(e["path"].string() && e["result"].string());
      const std::string path = *e["path"].string();
      if (path == "/v4.0/carpark/enter" || path == "/v4.0/carpark/exit") {
        gates.push_back(path.substr(path.rfind('/') + 1) + " " + std::to_string(e["laneId"].toInt64().value_or(0)));
        if (path.ends_with("enter")) closestAtEnter = closest;
      }
    }
  }
  EXPECT_EQ(gates, (std::vector<std::string>{"enter 102", "exit 202"}));
  // The host reports the gate of the lane lane detection holds as closest.
  EXPECT_EQ(closestAtEnter, 102);

  const DemoRun replayed = run(std::string("--events --trace ") + CARPARK_DRIVE_TESTDATA + "/drive-seed7.trace");
  ASSERT_EQ(replayed.exitCode, 0);
  EXPECT_EQ(replayed.out, generated.out);
}

// A recording stamped in wall-clock seconds: the silence before its first frame is skipped
// in whole seconds, and the drive goes as the same frames stamped from zero, the story's
// times moved by those seconds. Frames stamped by two clocks are refused at once.
TEST(CarParkDriveDemo, ATraceStampedInWallClockSecondsStartsAtItsFirstFrame) {
  velmora::testing::TempDir dir;
  const std::string all = slurp(CARPARK_DRIVE_TESTDATA "/drive-seed7.trace");
  constexpr long long kEpoch = 1765650000;  // 2025-12-13, in Unix seconds
  std::string stamped, mixed;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (line.empty() || line.starts_with("#")) continue;
    const auto dot = line.find('.');
    const std::string moved = std::to_string(std::stoll(line.substr(0, dot)) + kEpoch) + line.substr(dot);
    stamped += moved + "\n";
    mixed += (mixed.empty() ? line : moved) + "\n";
  }
  const std::string stampedPath = (dir.path() / "stamped.trace").string();
  const std::string mixedPath = (dir.path() / "mixed.trace").string();
  std::ofstream(stampedPath) << stamped;
  std::ofstream(mixedPath) << mixed;

  const DemoRun plain = run(std::string("--events --trace ") + CARPARK_DRIVE_TESTDATA + "/drive-seed7.trace");
  const DemoRun late = run("--events --trace " + stampedPath);
  ASSERT_EQ(plain.exitCode, 0);
  ASSERT_EQ(late.exitCode, 0) << late.err;
  const auto a = events(plain), b = events(late);
  ASSERT_EQ(a.size(), b.size());
  // The first frame (at 0.47 s) is played at 10.47 s, and all that follows from the frames
  // 10 s later; the status lane detection asks for at its start comes at the start all the same.
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(*a[0]["path"].string(), "/v4.0/user/status");
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(b[i]["t"].toDouble().value_or(-1) - a[i]["t"].toDouble().value_or(0), i == 0 ? 0.0 : 10.0, 1e-6) << i;
    auto x = a[i], y = b[i];
    x.set("t", 0);
    y.set("t", 0);
    EXPECT_EQ(velmora::platform::json::write(y), velmora::platform::json::write(x)) << i;
  }
  const DemoRun told = run("--trace " + stampedPath);
  EXPECT_EQ(told.exitCode, 0);
  EXPECT_NE(told.out.find("(2152 frames over 149.7 s; the 1765649990 s of silence before them skipped)"),
            std::string::npos)
      << told.out;

  const DemoRun refused = run("--trace " + mixedPath);
  EXPECT_EQ(refused.exitCode, carparkdrive::kExitBadInput);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("its frames span 1765650139 s, more than the 604800 s one drive can take"),
            std::string::npos)
      << refused.err;
}

// The recorded drive with the car parked ten minutes longer (every frame after 50 s played 600 s
// later). Lane detection forgets the lane beacons once they have gone unheard for its forgetting
// time, and tells that as a reset: the story tells that one reset, before the car moves again,
// and then tells what lane detection reports at the exit (its lanes, its closest lane) as it
// comes; the gates are those of the drive without the stay.
TEST(CarParkDriveDemo, AfterALongStayTheStoryTellsTheResetLaneDetectionMadeAndTheExitAsReported) {
  velmora::testing::TempDir dir;
  const std::string all = slurp(CARPARK_DRIVE_TESTDATA "/drive-seed7.trace");
  std::string shifted;
  double lastBefore = 0;
  double firstAfter = 0;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (line.empty() || line.starts_with("#")) {
      shifted += line + "\n";
      continue;
    }
    const std::size_t space = line.find(' ');
    const double t = std::stod(line.substr(0, space));
    if (t <= 50.0) {
      lastBefore = t;
      shifted += line + "\n";
    } else {
      if (firstAfter == 0) firstAfter = t + 600.0;
      shifted += fmt::format("{:.3f}{}\n", t + 600.0, line.substr(space));
    }
  }
  const std::string trace = (dir.path() / "long-stay.trace").string();
  std::ofstream(trace) << shifted;
  const DemoRun r = run("--events --trace " + trace);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  struct Told {
    std::vector<std::string> gates;
    std::vector<double> resets;
    // The lanes and closest-lane events after the long stay's reset, up to the exit.
    std::vector<std::string> exit;
  };
  const auto tell = [&](const DemoRun& demo, double stayFrom, double stayTo) {
    Told told;
    bool stayReset = false;
    for (const auto& e : events(demo)) {
      const std::string name = eventName(e);
      const double t = e["t"].toDouble().value_or(-1);
      const bool toExit = stayReset && told.gates.size() == 1;
      if (name == "reset") {
        told.resets.push_back(t);
        if (t >= stayFrom && t < stayTo) stayReset = true;
      } else if (name == "lanes" && toExit) {
        std::vector<std::int64_t> ids;
        for (const auto& id : *e["laneIds"].array()) ids.push_back(id.toInt64().value_or(0));
        told.exit.push_back(fmt::format("{:.1f} lanes [{}]", t, fmt::join(ids, ",")));
      } else if (name == "closestLane" && toExit) {
        told.exit.push_back(fmt::format("{:.1f} closest {}", t,
                                        e["laneId"].toInt64() ? std::to_string(*e["laneId"].toInt64()) : "none"));
      } else if (name == "call") {
        const std::string path = *e["path"].string();
        if (path == "/v4.0/carpark/enter" || path == "/v4.0/carpark/exit") {
          told.gates.push_back(path.substr(path.rfind('/') + 1) + " " +
                               std::to_string(e["laneId"].toInt64().value_or(0)));
        }
      }
    }
    return told;
  };
  // Told when lane detection forgot the last beacon: its forgetting time after the last frame
  // heard, give or take its once-a-minute look, and before the car moved again.
  const Told stay = tell(r, lastBefore + velmora::BeaconService::kForgetUnheardBeaconAfter, firstAfter);
  const Told plain = tell(run(std::string("--events --trace ") + CARPARK_DRIVE_TESTDATA + "/drive-seed7.trace"), 0, 0);
  EXPECT_EQ(stay.gates, (std::vector<std::string>{"enter 102", "exit 202"}));
  EXPECT_EQ(stay.gates, plain.gates);
  // The stay adds one reset, the forgetting's, and no other.
  EXPECT_EQ(stay.resets.size(), plain.resets.size() + 1) << r.out;
  EXPECT_EQ(std::count_if(stay.resets.begin(), stay.resets.end(),
                          [&](double t) {
                            return t >= lastBefore + velmora::BeaconService::kForgetUnheardBeaconAfter &&
                                   t < firstAfter;
                          }),
            1)
      << r.out;
  // The exit as reported: the first pass that hears the exit lanes publishes them and, the
  // reset having opened every hold-off, names a closest lane; neither is swallowed.
  ASSERT_GE(stay.exit.size(), 2u) << r.out;
  const std::string firstPass = stay.exit[0].substr(0, stay.exit[0].find(' '));
  EXPECT_EQ(stay.exit[0], firstPass + " lanes [201,202]") << r.out;
  EXPECT_TRUE(stay.exit[1].starts_with(firstPass + " closest ") && !stay.exit[1].ends_with(" none")) << r.out;
  EXPECT_GE(std::stod(firstPass), firstAfter) << r.out;
  EXPECT_LT(std::stod(firstPass), firstAfter + 5) << "the first exit reports came late: " << r.out;
}

// The largest resident size, in KiB, of one run of the program on the trace (its output
// thrown away), or -1 when it did not end with status 0.
long peakKiB(const std::string& trace) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(CARPARK_DRIVE_BINARY, CARPARK_DRIVE_BINARY, "--trace", trace.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// A trace is played as it is read: a drive followed by a long stay under one beacon (150,000
// frames more) takes no more memory than the drive alone.
TEST(CarParkDriveDemo, ALongTraceIsPlayedInTheMemoryOfAShortOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory for a while: the peak says nothing";
#endif
  velmora::testing::TempDir dir;
  const std::string drive = slurp(CARPARK_DRIVE_TESTDATA "/drive-seed7.trace");
  std::string stay = drive;
  double last = 0;
  for (std::size_t at = 0; at < drive.size();) {
    auto end = drive.find('\n', at);
    if (end == std::string::npos) end = drive.size();
    const std::string line = drive.substr(at, end - at);
    if (!line.empty() && line[0] != '#') last = std::stod(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  for (int i = 0; i < 150'000; ++i) {
    stay += fmt::format("{:.3f} adv shop -86 mfr=4C0002150F1E2D3C4B5A69788796A5B4C3D2E1F003E70001C5\n",
                        last + 1 + i / 100.0);
  }
  const std::string shortTrace = (dir.path() / "drive.trace").string();
  const std::string longTrace = (dir.path() / "stay.trace").string();
  std::ofstream(shortTrace) << drive;
  std::ofstream(longTrace) << stay;
  const long alone = peakKiB(shortTrace), withStay = peakKiB(longTrace);
  ASSERT_GT(alone, 0);
  ASSERT_GT(withStay, 0);
  // Held whole, the stay alone would take some 80 MiB.
  EXPECT_LT(withStay, alone + 16 * 1024) << "KiB: " << alone << " for the drive, " << withStay << " with the stay";
}

TEST(CarParkDriveDemo, CarParksFromAFileAreServedByTheirLaneBeacons) {
  velmora::testing::TempDir dir;
  auto quay = CarParkDrive::carPark();
  quay.carParkId = 12;
  quay.carParkName = "Quay";
  const std::string path = (dir.path() / "carparks.json").string();
  std::ofstream(path) << "[" << *velmora::encodeRecordJSON(quay) << "]";

  const auto story = events(run("--events --carpark " + path));
  std::vector<std::string> carParks;
  for (const auto& e : story) {
    if (eventName(e) == "carPark") carParks.push_back(*e["name"].string() + " " + std::to_string(*e["carParkId"].toInt64()));
  }
  EXPECT_EQ(carParks, std::vector<std::string>{"Quay 12"});

  std::ofstream(path) << R"([{"result":"Success"}])";
  EXPECT_EQ(run("--carpark " + path).exitCode, 1);
}

// A car-park file is read up to a stated bound and no further: a file at the bound loads, one
// byte more is refused, and so is a device that never ends, at once and in one line.
TEST(CarParkDriveDemo, ACarParkFileIsReadUpToItsBound) {
  velmora::testing::TempDir dir;
  const std::string record = "[" + *velmora::encodeRecordJSON(CarParkDrive::carPark()) + "]";
  const std::string tooLong = fmt::format("more than {} bytes", carparkdrive::kLongestCarParkFile);
  struct Case {
    std::string name;
    std::size_t padding;  // blanks after the array
    bool loads;
  };
  const std::vector<Case> cases = {
      {"at the bound", carparkdrive::kLongestCarParkFile - record.size(), true},
      {"a byte past it", carparkdrive::kLongestCarParkFile - record.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "carparks.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << record << std::string(c.padding, ' ');
    std::string error;
    const auto loaded = carparkdrive::loadCarParks(path, &error);
    EXPECT_EQ(loaded.has_value(), c.loads) << error;
    if (loaded) {
      EXPECT_EQ(loaded->size(), 1u);
    } else {
      EXPECT_EQ(error, fmt::format("cannot read the car parks '{}': {}", path, tooLong));
    }
  }
  // The program says so in one line and gives up with the status of any other bad argument.
  const DemoRun device = run("--carpark /dev/zero", "exec timeout -s KILL 60 ");
  EXPECT_EQ(device.exitCode, carparkdrive::kExitBadInput);
  EXPECT_EQ(device.out, "");
  EXPECT_EQ(std::count(device.err.begin(), device.err.end(), '\n'), 1) << device.err;
  EXPECT_NE(device.err.find("cannot read the car parks '/dev/zero': " + tooLong), std::string::npos) << device.err;
}

// A car park's name is the operator's text: quotes, markup characters and control characters
// reach the program through the car-park file, the built-in service's replies and the plot.
TEST(CarParkDriveDemo, ACarParkNameOfAnyTextGoesThroughTheServiceAndThePlot) {
  velmora::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string inPlot;  // how the decision's text carries it
  };
  const std::vector<Case> cases = {
      {"Harbour \"North\"", "car park Harbour &quot;North&quot; (12)"},
      {"Quay <A&B>\x01\x1b\t7", "car park Quay &lt;A&amp;B&gt;\t7 (12)"},
      {"Kai \xE2\x80\x94 \xEF\xBF\xBE", "car park Kai \xE2\x80\x94  (12)"},  // U+FFFE, no XML character
  };
  for (const auto& c : cases) {
    auto carPark = CarParkDrive::carPark();
    carPark.carParkId = 12;
    carPark.carParkName = c.name;
    const std::string path = (dir.path() / "carparks.json").string();
    std::ofstream(path) << "[" << *velmora::encodeRecordJSON(carPark) << "]";
    const std::string plot = (dir.path() / "drive.svg").string();
    const DemoRun r = run("--carpark " + path + " --plot " + plot);
    // The status reply after the entry names the car park: the exit is seen only when the
    // client can read it.
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("entered through lane   102"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left through lane      202"), std::string::npos) << r.out;

    const std::string svg = slurp(plot);
    velmora::platform::Error error;
    EXPECT_TRUE(velmora::kestrine::KSXMLParser(svg).parse(&error)) << c.name << ": " << error.localizedDescription;
    EXPECT_NE(svg.find(c.inPlot), std::string::npos) << svg.substr(0, 2000);
    for (const char bad : {'\x01', '\x1b'}) EXPECT_EQ(svg.find(bad), std::string::npos);
  }
}

TEST(CarParkDriveDemo, ThePlotCarriesEveryLaneTheDecisionsAndTheCarPark) {
  velmora::testing::TempDir dir;
  const std::string file = (dir.path() / "drive.svg").string();
  ASSERT_EQ(run("--plot " + file).exitCode, 0);
  const std::string svg = slurp(file);
  ASSERT_TRUE(svg.starts_with("<?xml")) << svg.substr(0, 80);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  // Every element opened is closed: as many <g as </g>, and no stray '&' in text.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<g "), count("</g>"));
  EXPECT_EQ(count("&"), count("&amp;") + count("&lt;") + count("&gt;") + count("&quot;"));
  for (const int lane : {101, 102, 103, 201, 202}) {
    EXPECT_NE(svg.find(fmt::format("<g class=\"lane\" data-lane=\"{}\"", lane)), std::string::npos) << lane;
  }
  EXPECT_NE(svg.find("data-min-rssi=\"-72\""), std::string::npos);
  EXPECT_NE(svg.find("enter lane 102: Success"), std::string::npos);
  EXPECT_NE(svg.find("exit lane 202: Success"), std::string::npos);
  EXPECT_NE(svg.find("car park Harbour (7)"), std::string::npos);
  EXPECT_NE(svg.find("class=\"closest\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"leader\" data-lane=\"102\""), std::string::npos);
  // A plot that cannot be written is a bad input like any other.
  EXPECT_EQ(run("--plot " + dir.path().string()).exitCode, carparkdrive::kExitBadInput);
}

TEST(CarParkDriveDemo, Help) {
  const DemoRun help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find(CarParkDrive::kProximityUUID), std::string::npos);
  EXPECT_NE(help.out.find("reports enter"), std::string::npos);
  // What a gate not decided comes to, and how a sweep counts drives.
  EXPECT_NE(help.out.find("A gate the rule has not decided"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("3 when the drive ended with no entry or no exit seen (a gate not decided)"), std::string::npos);
  EXPECT_NE(help.out.find("--sweep N"), std::string::npos);
}

// Every bad input ends the run with exit status 1 and one line on standard error that names
// what is wrong; nothing aborts.
TEST(CarParkDriveDemo, EveryBadInputGetsOneLineAndStatusOne) {
  velmora::testing::TempDir dir;
  const std::string d = dir.path().string();
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = d + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  const std::string badTrace = file("bad.trace", "0.0 adv beacon 300 mfr=4C00\n");
  const std::string notJson = file("not.json", "[{\"result\":");
  const std::string notArray = file("object.json", R"({"result":"Success"})");
  const std::string noLanes = file("nolanes.json", R"([{"result":"Success"}])");
  const std::string unreadable = file("unreadable.trace", "0.0 adv beacon -60 mfr=4C00\n");
  ::chmod(unreadable.c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads a file of mode 0 all the same

  struct Case {
    std::string arguments;
    std::string says;  // a piece of the one line
  };
  std::vector<Case> cases = {
      {"--bogus", "unknown option '--bogus'"},
      {"extra", "unknown option 'extra'"},
      {"--seed", "'--seed' needs a value"},
      {"--trace", "'--trace' needs a value"},
      {"--seed twelve", "--seed needs a whole number"},
      {"--seed -1", "--seed needs a whole number"},
      {"--seed 99999999999999999999999", "--seed needs a whole number"},
      {"--seed ''", "needs a value"},
      {"--lanes 1", "--lanes needs a whole number from 2 to 198"},
      {"--lanes 199", "--lanes needs a whole number from 2 to 198"},
      {"--trace /nonexistent/trace", "cannot read the trace '/nonexistent/trace'"},
      {"--trace " + d, "cannot read the trace '" + d + "': Is a directory"},
      {"--trace " + badTrace, badTrace},
      {"--carpark /nonexistent/carparks.json", "cannot read the car parks"},
      {"--carpark " + d, "cannot read the car parks '" + d + "': Is a directory"},
      {"--carpark " + notJson, "is not JSON"},
      {"--carpark " + notArray, "is not a JSON array of car parks"},
      {"--carpark " + noLanes, "needs \"result\":\"Success\", a carParkId and lanes"},
      {"--write-trace " + d, "cannot write the trace '" + d + "'"},
      {"--trace " + badTrace + " --write-trace " + d + "/out.trace", "do not go together"},
      {"--server http://127.0.0.1:9", "--server needs --user and --password"},
      {"--lane-spacing 1", "--lane-spacing needs a number from 2 to 20"},
      {"--loss lots", "--loss needs a number"},
      {"--approach sideways", "--approach needs straight, low or high"},
      {"--sweep 0", "--sweep needs a whole number from 1"},
      {"--sweep 10 --jobs 0", "--jobs needs a whole number from 1 to 256"},
      {"--sweep 10 --events", "--sweep plays drives of its own"},
  };
  if (!root) cases.push_back({"--trace " + unreadable, "Permission denied"});
  for (const auto& c : cases) {
    const DemoRun r = run(c.arguments);
    EXPECT_EQ(r.exitCode, carparkdrive::kExitBadInput) << c.arguments << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << "\n" << r.err;
  }
}

// The host's gate rule over drives it was never tuned on: each drive's lane spacing (3 to
// 6 m), shadowing (2 to 5 dB), loss (10 to 40 % of frames), approach (up the lane, or along
// the road from either side, past the neighbouring lanes) and seed drawn independently and
// uniformly, as the program's --sweep draws them, from a stream of the test's own. The car
// waits at each barrier until its gate is reported (at most 30 s). No gate may be reported
// at a wrong lane; at least 995 drives in 1000 are right at both gates, each reported while
// the car stood at that barrier. The worst of the sweep is printed: the drives not right,
// and the closest call (the most evidence a wrong lane had while it led).
TEST(CarParkDriveGateRule, DrivesOfIndependentlyDrawnGeometryAreRightAtTheBarrierAndNeverAtAWrongLane) {
  constexpr int kDrives = CARPARK_SWEEP_DRIVES;
  const DemoRun r = run(fmt::format("--sweep {} --seed 52 --jobs 4", kDrives));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = r.lines();
  const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("sweep 52:"); });
  ASSERT_NE(at, lines.end()) << r.out;
  const std::string& figures = *at;
  // The worst of the sweep: the drives not right, and how near a wrong lane came to a gate.
  ASSERT_TRUE(lines.back().starts_with("closest call: ")) << r.out;
  unsigned long drives = 0, right = 0, notDecided = 0, notAtBarrier = 0, wrongLane = 0;
  const int read = std::sscanf(figures.c_str(),
                               "sweep 52: %lu drives: right %lu (%*f %%), not decided %lu (%*f %%), right lanes but "
                               "not at the barrier %lu (%*f %%), wrong lane %lu",
                               &drives, &right, &notDecided, &notAtBarrier, &wrongLane);
  ASSERT_EQ(read, 5) << figures;
  std::printf("%s\n", r.out.c_str());
  EXPECT_EQ(drives, static_cast<unsigned long>(kDrives));
  EXPECT_EQ(right + notDecided + notAtBarrier + wrongLane, drives);
  EXPECT_EQ(wrongLane, 0u) << r.out;
  EXPECT_GE(right * 1000, drives * 995) << r.out;
}

// A sweep's drives: every parameter over its whole range, each drawn on its own, so that no
// corner of the ranges is left out or tied to another.
TEST(CarParkDriveSweep, EachDrivesParametersAreDrawnOverTheWholeRangesEachOnItsOwn) {
  constexpr int kN = 4000;
  std::map<int, int> sides;
  std::set<std::uint64_t> seeds;
  double spacingLow = 10, spacingHigh = 0, shadowLow = 10, shadowHigh = 0, lossLow = 1, lossHigh = 0;
  double sumXY = 0, sumX = 0, sumY = 0;
  int narrowAndHeavy = 0;
  for (int i = 0; i < kN; ++i) {
    const auto o = carparkdrive::sweepDrive(99, static_cast<std::uint64_t>(i));
    spacingLow = std::min(spacingLow, o.laneSpacing);
    spacingHigh = std::max(spacingHigh, o.laneSpacing);
    shadowLow = std::min(shadowLow, o.shadowingDb);
    shadowHigh = std::max(shadowHigh, o.shadowingDb);
    lossLow = std::min(lossLow, o.lossRate);
    lossHigh = std::max(lossHigh, o.lossRate);
    ++sides[o.approachSide];
    seeds.insert(o.seed);
    const double x = (o.laneSpacing - 4.5) / 1.5, y = (o.shadowingDb - 3.5) / 1.5;
    sumX += x;
    sumY += y;
    sumXY += x * y;
    if (o.laneSpacing < 3.3 && o.shadowingDb > 4.7) ++narrowAndHeavy;
  }
  struct Range {
    const char* what;
    double low, high, from, to;
  };
  for (const Range r : {Range{"spacing", spacingLow, spacingHigh, 3.0, 6.0}, Range{"shadowing", shadowLow, shadowHigh, 2.0, 5.0},
                        Range{"loss", lossLow, lossHigh, 0.1, 0.4}}) {
    const double close = (r.to - r.from) / 300;
    EXPECT_GE(r.low, r.from) << r.what;
    EXPECT_LT(r.low, r.from + close) << r.what;
    EXPECT_LT(r.high, r.to) << r.what;
    EXPECT_GT(r.high, r.to - close) << r.what;
  }
  EXPECT_EQ(sides.size(), 3u);
  for (const auto& [side, n] : sides) EXPECT_NEAR(n, kN / 3, kN / 20) << side;
  EXPECT_EQ(seeds.size(), static_cast<std::size_t>(kN));
  // Uncorrelated, and the hardest corner (lanes close, heavy shadowing) drawn as often as its
  // share of the ranges (1 %).
  EXPECT_NEAR(sumXY / kN - (sumX / kN) * (sumY / kN), 0.0, 0.03);
  EXPECT_NEAR(narrowAndHeavy, kN / 100, 20);
  // Another stream, other drives.
  EXPECT_NE(carparkdrive::sweepDrive(100, 0).seed, carparkdrive::sweepDrive(99, 0).seed);
}

// Percentiles by nearest rank: the smallest value with at least p % of the values at or
// below it, whatever order the values come in.
TEST(CarParkDriveSweep, PercentilesAreTheNearestRank) {
  EXPECT_FALSE(carparkdrive::percentile({}, 50));
  const std::vector<double> tenUnsorted = {7, 3, 10, 1, 9, 2, 8, 4, 6, 5};
  struct Case {
    std::vector<double> values;
    double p, want;
  };
  for (const Case& c : std::vector<Case>{{{4.5}, 50, 4.5},
                                         {{4.5}, 99, 4.5},
                                         {tenUnsorted, 50, 5},
                                         {tenUnsorted, 90, 9},
                                         {tenUnsorted, 91, 10},
                                         {tenUnsorted, 99, 10},
                                         {tenUnsorted, 100, 10},
                                         {tenUnsorted, 1, 1},
                                         {{2, 2, 2, 30}, 75, 2},
                                         {{2, 2, 2, 30}, 76, 30}}) {
    EXPECT_EQ(carparkdrive::percentile(c.values, c.p), c.want) << c.p << " of " << c.values.size();
  }
}

// The program shares a sweep's drives among processes it starts before anything else; the
// figures are those of the same drives played one after another here.
// Drives of the sweep through a car park with forty entry lanes in a row: lanes across the
// car park, heard now and then at the edge of the receiver's range, do not hold the gate,
// and no gate goes to a wrong lane.
TEST(CarParkDriveSweep, AtFortyLanesInARowTheGatesAreDecidedAndNeverAtAWrongLane) {
  velmora::testing::ConfigReset config;
  const auto quiet = velmora::platform::Log::setSink([](auto, auto, auto) {});
  velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::none);
  const auto figures = carparkdrive::runSweep(20261213, 0, 30, 4, {.entry = 40, .exit = 2});
  velmora::platform::Log::setSink(quiet);
  EXPECT_EQ(figures.drives, 30u);
  EXPECT_EQ(figures.wrongLane, 0u);
  EXPECT_GE(figures.right, 29u) << fmt::format("{}", fmt::join(figures.notRight, "\n"));
}

TEST(CarParkDriveSweep, DrivesSharedAmongProcessesCountAsInOne) {
  velmora::testing::ConfigReset config;
  const auto quiet = velmora::platform::Log::setSink([](auto, auto, auto) {});
  velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::none);
  const auto alone = carparkdrive::runSweep(5, 0, 8, 1);
  velmora::platform::Log::setSink(quiet);
  EXPECT_EQ(alone.drives, 8u);
  EXPECT_EQ(alone.right + alone.notRight.size(), 8u);
  std::FILE* text = std::tmpfile();
  ASSERT_NE(text, nullptr);
  carparkdrive::printSweep(text, 5, alone);
  std::rewind(text);
  std::string expected;
  for (int c = std::fgetc(text); c != EOF; c = std::fgetc(text)) expected += static_cast<char>(c);
  std::fclose(text);

  // What each gate cost: every gate reported at its lane while the car stood there, timed
  // from the car stopping to the report, and told.
  EXPECT_GE(alone.entryWaits.size(), alone.right);
  EXPECT_GE(alone.exitWaits.size(), alone.right);
  for (const auto& waits : {alone.entryWaits, alone.exitWaits}) {
    for (double w : waits) {
      EXPECT_GE(w, 0.0);
      EXPECT_LE(w, CarParkDrive::Options{}.longestWaitSeconds);
    }
  }
  EXPECT_NE(expected.find(fmt::format("entry gate: from stopping at the barrier to the report median {:.1f} s",
                                      *carparkdrive::percentile(alone.entryWaits, 50))),
            std::string::npos)
      << expected;
  EXPECT_NE(expected.find(fmt::format("({} gates)\nexit gate: from stopping", alone.entryWaits.size())),
            std::string::npos)
      << expected;

  // The processes run in the user's decimal-comma locale: what they pass on keeps its figures.
  {
    velmora::testing::ScopedNumericLocale german(velmora::testing::kDecimalCommaLocale);
    ASSERT_TRUE(german.decimalComma()) << velmora::testing::kNoDecimalCommaLocale;
  }
  const DemoRun shared = run("--sweep 8 --jobs 3 --seed 5", std::string("LC_ALL=") + velmora::testing::kDecimalCommaLocale + " ");
  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  // The same lines, in the order the processes finished them; the figures last.
  auto lines = shared.lines(), want = DemoRun{0, expected, ""}.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), want.back());
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST(CarParkDriveGenerator, OneSeedOneDrive) {
  const CarParkDrive a({.seed = 7}), b({.seed = 7}), c({.seed = 8});
  EXPECT_EQ(a.traceText(), b.traceText());
  EXPECT_NE(a.traceText(), c.traceText());
  ASSERT_TRUE(velmora::platform::sim::SimTrace::parse(a.traceText()));

  // About a fifth of the frames in range is lost, and some more in drop-outs: the two
  // beacons of lane 102 send 10 frames a second each while the car waits at its barrier.
  int heardAtBarrier = 0;
  for (const auto& f : a.frames()) {
    EXPECT_LE(f.rssi, -1);
    EXPECT_GE(f.rssi, -90);
    if (f.t >= 13.0 && f.t < 18.5 && f.peripheral.starts_with("lane102")) ++heardAtBarrier;
  }
  EXPECT_GT(heardAtBarrier, 60);  // of 110 sent
  EXPECT_LT(heardAtBarrier, 100);
}

// The car stops at a barrier and drives on when it opens: when the drive is told, or after
// the longest wait. Its frames do not depend on when that is until the car moves off.
TEST(CarParkDriveGenerator, TheCarWaitsAtEachBarrierUntilItOpens) {
  const CarParkDrive shut({.seed = 7});
  ASSERT_EQ(shut.barrierWaits().size(), 2u);
  for (const auto& w : shut.barrierWaits()) EXPECT_DOUBLE_EQ(w.to - w.from, 30.0);

  const double entryStop = shut.barrierWaits()[0].from;
  struct Case {
    std::optional<double> entryOpensAt;
    double waited;
  };
  for (const Case c : {Case{entryStop + 4.0, 4.0}, Case{entryStop - 3.0, 0.0}, Case{entryStop + 90.0, 30.0}}) {
    const CarParkDrive open({.seed = 7, .entryOpensAt = c.entryOpensAt});
    EXPECT_DOUBLE_EQ(open.barrierWaits()[0].from, entryStop);
    EXPECT_DOUBLE_EQ(open.barrierWaits()[0].to - entryStop, c.waited);
    // The exit comes as much sooner as the entry's wait was shorter.
    EXPECT_DOUBLE_EQ(shut.barrierWaits()[1].from - open.barrierWaits()[1].from, 30.0 - c.waited);
    // The same frames up to the moment the car drove on.
    const double moved = open.barrierWaits()[0].to;
    std::vector<std::string> before, shutBefore;
    for (const auto& f : open.frames()) {
      if (f.t <= moved) before.push_back(fmt::format("{} {} {}", f.t, f.peripheral, f.rssi));
    }
    for (const auto& f : shut.frames()) {
      if (f.t <= moved) shutBefore.push_back(fmt::format("{} {} {}", f.t, f.peripheral, f.rssi));
    }
    EXPECT_EQ(before, shutBefore);
    EXPECT_LT(open.durationSeconds(), shut.durationSeconds() + 1e-9);
  }
  const CarParkDrive both({.seed = 7, .entryOpensAt = entryStop + 5.0, .exitOpensAt = 1e9});
  EXPECT_DOUBLE_EQ(both.barrierWaits()[1].to - both.barrierWaits()[1].from, 30.0);
}

// In the program the barrier opens a second after the gate is reported, while the car waits
// there; a gate never reported keeps the car at the barrier for the longest wait, after
// which the driver presses the help button and the car drives on, and the drive ends with no
// entry and no exit seen.
TEST(CarParkDriveDemo, TheBarrierOpensWhenTheGateIsReportedOrAfterTheLongestWait) {
  velmora::testing::ConfigReset config;
  const auto quiet = velmora::platform::Log::setSink([](auto, auto, auto) {});
  velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::none);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  ASSERT_NE(devNull, nullptr);

  carparkdrive::DriveArgs args;
  const auto outcome = carparkdrive::runDrive(args, devNull, "test");
  ASSERT_EQ(outcome.barrierWaits.size(), 2u);
  ASSERT_TRUE(outcome.enteredAtSeconds && outcome.exitedAtSeconds);
  EXPECT_EQ(outcome.enteredAt, CarParkDrive::kEntryLane);
  EXPECT_EQ(outcome.exitedAt, CarParkDrive::kExitLane);
  const std::optional<double> reported[] = {outcome.enteredAtSeconds, outcome.exitedAtSeconds};
  for (int gate = 0; gate < 2; ++gate) {
    const auto& wait = outcome.barrierWaits[static_cast<std::size_t>(gate)];
    EXPECT_GE(*reported[gate], wait.from) << gate;
    EXPECT_DOUBLE_EQ(wait.to, *reported[gate] + carparkdrive::kBarrierOpensAfterSeconds) << gate;
  }

  // Lanes no car can hear at their minimum: no gate, the longest waits.
  velmora::testing::TempDir dir;
  auto deaf = CarParkDrive::carPark();
  for (auto& lane : deaf.lanes) lane.minRSSI = -20;
  const std::string path = (dir.path() / "deaf.json").string();
  std::ofstream(path) << "[" << *velmora::encodeRecordJSON(deaf) << "]";
  args.carParkFile = path;
  const auto undecided = carparkdrive::runDrive(args, devNull, "test");
  EXPECT_EQ(undecided.exitStatus, carparkdrive::kExitGateMissing);
  EXPECT_FALSE(undecided.enteredAt);
  EXPECT_FALSE(undecided.exitedAt);
  ASSERT_EQ(undecided.barrierWaits.size(), 2u);
  for (const auto& w : undecided.barrierWaits) EXPECT_DOUBLE_EQ(w.to - w.from, CarParkDrive::Options{}.longestWaitSeconds);
  std::fclose(devNull);
  velmora::platform::Log::setSink(quiet);
}

// A real service sees the drive once: one sign-in, one entry and one exit (and the status
// asked after each gate), however the barriers' timing was worked out.
TEST(CarParkDriveDemo, ARealServiceSeesOneSignInAndEachGateOnce) {
  velmora::testing::ConfigReset config;
  const auto quiet = velmora::platform::Log::setSink([](auto, auto, auto) {});
  velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::none);
  velmora::testing::ParkingServiceFake service;
  ASSERT_TRUE(service.addCarPark(*velmora::encodeRecordJSON(CarParkDrive::carPark())));
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* story = ::open_memstream(&text, &size);
  ASSERT_NE(story, nullptr);

  carparkdrive::DriveArgs args;
  args.server = service.baseUrl();
  args.user = std::string(velmora::testing::ParkingServiceFake::kEmail);
  args.password = "secret";
  const auto outcome = carparkdrive::runDrive(args, story, "test");
  std::fclose(story);
  const std::string told(text, size);
  std::free(text);
  velmora::platform::Log::setSink(quiet);
  EXPECT_EQ(outcome.exitStatus, carparkdrive::kExitDone);
  EXPECT_EQ(outcome.enteredAt, CarParkDrive::kEntryLane);
  EXPECT_EQ(outcome.exitedAt, CarParkDrive::kExitLane);

  std::map<std::string, int> calls;
  for (const auto& request : service.server().requests()) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    ++calls[path.substr(path.find("/v4.0/"))];
  }
  EXPECT_EQ(calls["/v4.0/user/login"], 1);
  EXPECT_EQ(calls["/v4.0/carpark/enter"], 1);
  EXPECT_EQ(calls["/v4.0/carpark/exit"], 1);
  EXPECT_GE(calls["/v4.0/user/status"], 2);
  // The summary counts the calls the service took, each of them.
  std::map<std::string, int> summary;
  std::istringstream lines(told);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, path;
    int n = 0;
    if (fields >> word >> path >> n && word == "calls") summary[path] = n;
  }
  for (const auto& [path, n] : calls) EXPECT_EQ(summary[path], n) << path << "\n" << told;
  EXPECT_NE(told.find("Parking service: " + service.baseUrl() + "\n"), std::string::npos) << told;
  // The barriers opened for the gates reported to it, as in a drive with the built-in service.
  ASSERT_EQ(outcome.barrierWaits.size(), 2u);
  EXPECT_DOUBLE_EQ(outcome.barrierWaits[0].to, *outcome.enteredAtSeconds + carparkdrive::kBarrierOpensAfterSeconds);
  EXPECT_DOUBLE_EQ(outcome.barrierWaits[1].to, *outcome.exitedAtSeconds + carparkdrive::kBarrierOpensAfterSeconds);
}

TEST(CarParkDriveGenerator, NoiseIsOurOwnTransformOfTheStandardEngine) {
  // mt19937_64's output is fixed by the standard; so then are these numbers.
  DriveNoise pinned(7);
  std::mt19937_64 engine(7);
  EXPECT_EQ(pinned.uniform(), static_cast<double>(engine() >> 11) * 0x1.0p-53);

  DriveNoise noise(42);
  double sum = 0, squares = 0;
  constexpr int kN = 200000;
  for (int i = 0; i < kN; ++i) {
    const double x = noise.normal();
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(sum / kN, 0.0, 0.01);
  EXPECT_NEAR(std::sqrt(squares / kN), 1.0, 0.01);
}

}  // namespace
