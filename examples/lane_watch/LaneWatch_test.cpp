// lane_watch as its users run it: a process on a bus with the mock Bluetooth service, a
// drive played as the service's property changes, its story read as it prints it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "examples/carpark_drive/DriveStory.h"
#include "examples/lane_watch/BusDrive.h"
#include "examples/lane_watch/WatchProgram.h"
#include "testing/ConfigReset.h"
#include "testing/LaneDetectionTestSupport.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempDir.h"

extern char** environ;

namespace {

using lanewatch::testing::BusDrive;
using lanewatch::testing::QuickDrive;
using velmora::platform::bluetooth::bluez::testing::MockBluez;

const std::string kAdapter = "/org/bluez/hci0";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lane_watch as a child process: its standard output read as it comes, its standard error
// kept in a file, its documents folder a temporary one.
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{LANE_WATCH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home_.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env{"XDG_DATA_HOME=" + home_.path().string()};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (r != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start lane_watch");
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          ended_ = true;
          changed_.notify_all();
          break;
        }
        out_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Watch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  bool contains(const std::string& text) { return out().find(text) != std::string::npos; }
  // True once the output holds the text.
  bool waitFor(const std::string& text, std::chrono::milliseconds bound = MockBluez::kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return out_.find(text) != std::string::npos; });
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits (bounded) for the program to end; its exit status, 128 + the signal that ended it,
  // or -1 when it did not end within the bound.
  int exitStatus(std::chrono::milliseconds bound = MockBluez::kBound) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, bound, [&] { return ended_; })) return -1;
    }
    return finish();
  }
  std::string err() { return slurp(home_.path() / "stderr"); }

 private:
  int finish() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  velmora::testing::TempDir home_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool ended_ = false;
};

// lane_watch tells its story through the drive's story delegate. A car that stood still longer
// than lane detection keeps unheard beacons: the story tells the one reset lane detection made
// of it, and then the lanes and the closest lane it reports once the car moves on.
TEST(LaneWatchStory, AfterALongStayTheStoryTellsTheResetAndThenTheLanesAsReported) {
  using velmora::lane_test::beaconId;
  velmora::testing::ConfigReset config;
  auto scheduler = std::make_shared<velmora::platform::dispatch::VirtualScheduler>();
  velmora::platform::dispatch::Scheduler::setShared(scheduler);
  velmora::VelmoraSDKConfig::setUser(42, "token-42");
  auto lookups = std::make_shared<velmora::lane_test::ScriptedLookups>();
  lookups->add(velmora::lane_test::carParkReply(
      7, "Harbour",
      {{.laneId = 101, .laneType = 1, .group = 1, .sortOrder = 1, .beacons = {beaconId(100, 1)}},
       {.laneId = 102, .laneType = 1, .group = 1, .sortOrder = 2, .beacons = {beaconId(100, 3)}}}));
  auto sdk = std::make_shared<velmora::testing::FakeBeaconSDK>();
  const auto now = [&] { return scheduler->manualClock()->now().timeIntervalSinceReferenceDate(); };
  const double origin = now();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  {
    carparkdrive::Story story(out, false, [&] { return now() - origin; }, nullptr);
    auto service = velmora::BeaconService::create(sdk, lookups);
    service->setDelegate(std::make_shared<carparkdrive::StoryDelegate>(story));
    service->initService();
    const auto reportAt = [&](double t, std::vector<velmora::RangedBeacon> beacons) {
      scheduler->advanceBy(origin + t - now());
      scheduler->runUntilIdle();
      sdk->deliver(std::move(beacons));
      scheduler->runUntilIdle();
    };
    const auto b = [](int minor) { return velmora::testing::iBeacon(velmora::lane_test::kUuid, 100, minor, -55); };
    for (int t = 1; t <= 5; ++t) reportAt(t, {b(1)});
    for (int t = 6; t <= 720; ++t) reportAt(t, {});  // parked: the SDK reports, hearing nothing
    for (int t = 721; t <= 730; ++t) reportAt(t, {b(3)});
    service->setDelegate(nullptr);
    service.reset();
    scheduler->runUntilIdle();
  }
  std::fclose(out);
  const std::string told(text, size);
  std::free(text);
  velmora::platform::dispatch::Scheduler::setShared(nullptr);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < told.size();) {
    const auto end = told.find('\n', at);
    lines.push_back(told.substr(at, end - at));
    at = end == std::string::npos ? told.size() : end + 1;
  }
  const auto isReset = [](const std::string& l) { return l.find("] reset ") != std::string::npos; };
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), isReset), 1) << told;
  const auto reset = std::find_if(lines.begin(), lines.end(), isReset);
  const std::vector<std::string> after(reset + 1, lines.end());
  ASSERT_GE(after.size(), 2u) << told;
  EXPECT_NE(after[0].find("] lanes         [101, 102]"), std::string::npos) << told;
  EXPECT_NE(after[1].find("] closest lane  102 "), std::string::npos) << told;
}

// Lane detection lets a lookup under way run on after it is stopped or released, so the
// lookups outlive the story they tell (the watch's story ends with the watch): a lookup that
// ends after the story was detached tells nothing, and the story may already be gone.
TEST(LaneWatchStory, ALookupThatEndsAfterItsStoryWasDetachedTellsNothing) {
  velmora::testing::ConfigReset config;
  std::optional<velmora::testing::LoopbackHttpServer> server(std::in_place);
  velmora::VelmoraSDKConfig::setServerName(server->baseUrl());
  server->setDefaultReply(
      {.status = 200, .body = R"({"result":"Success","carParkId":7,"carParkName":"Harbour","lanes":[]})"});
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  auto story = std::make_unique<carparkdrive::Story>(out, false, [] { return 0.0; }, nullptr);
  auto lookups = std::make_shared<carparkdrive::StoryLookups>(*story);
  velmora::DetailsRequest told;
  told.beaconID = "told-beacon";
  EXPECT_EQ(lookups->detail(told).result, "Success");

  // The next lookup hangs at the service until the service goes.
  server->setDefaultReply({.mode = velmora::testing::LoopbackHttpServer::Reply::Mode::Stall});
  std::thread late([&] {
    velmora::DetailsRequest request;
    request.beaconID = "late-beacon";
    lookups->detail(request);
  });
  ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(20)));
  lookups->detach();
  story.reset();
  server.reset();  // the hanging lookup ends, failed
  late.join();
  std::fclose(out);
  const std::string toldText(text, size);
  std::free(text);
  EXPECT_NE(toldText.find("told-beacon"), std::string::npos) << toldText;
  EXPECT_EQ(toldText.find("late-beacon"), std::string::npos) << toldText;
}

TEST(LaneWatch, ADriveOnTheBusIsEnteredAndLeftLiveAndSigtermEndsTheWatch) {
  MockBluez bus;
  bus.addAdapter("hci0");
  const auto frames = QuickDrive::frames(7);
  BusDrive drive(bus, "hci0", frames);
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  Watch watch({"--bus", bus.address()});
  ASSERT_TRUE(discovering->waitFor()) << "the watch scans for the car park's beacons\n" << watch.out() << watch.err();

  const std::string exited = "call          /v4.0/carpark/exit lane 202 -> Success";
  drive.play([&] { return watch.contains(exited); });
  ASSERT_TRUE(watch.waitFor(exited)) << watch.out() << watch.err();
  const std::string out = watch.out();
  const auto at = [&](const std::string& text) { return out.find(text); };
  EXPECT_NE(at("Parking service: http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(at("(built-in fake)"), std::string::npos);
  EXPECT_NE(at("Bluetooth: the first adapter on the bus " + bus.address()), std::string::npos) << out;
  EXPECT_NE(at("car park      Harbour (7)"), std::string::npos) << out;
  EXPECT_NE(at("closest lane  102 ("), std::string::npos) << out;
  EXPECT_NE(at("call          /v4.0/carpark/enter lane 102 -> Success"), std::string::npos) << out;
  EXPECT_LT(at("car park      Harbour (7)"), at("/v4.0/carpark/enter lane 102"));
  EXPECT_LT(at("/v4.0/carpark/enter lane 102"), at("/v4.0/user/status -> Success: in car park 7"));
  EXPECT_LT(at("/v4.0/carpark/enter lane 102"), at(exited));
  EXPECT_EQ(out.find("/v4.0/carpark/enter", at("/v4.0/carpark/enter") + 1), std::string::npos) << "one entry";

  watch.signal(SIGTERM);
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitDone) << watch.err();
  EXPECT_NE(watch.out().find("gates reported: enter 102, exit 202\n"), std::string::npos) << watch.out();
  EXPECT_EQ(watch.err(), "");
}

TEST(LaneWatch, SecondsBoundTheWatchAndAnAdapterPoweredOffIsWaitedFor) {
  MockBluez bus;
  const auto adapter = bus.addAdapter("hci0");
  bus.setPowered(adapter, false);
  Watch watch({"--bus", bus.address(), "--seconds", "1.5", "--adapter", "hci0"});
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitDone) << watch.out() << watch.err();
  EXPECT_NE(watch.out().find("bluetooth     adapter powered off: waiting for it to power on"), std::string::npos)
      << watch.out();
  EXPECT_NE(watch.out().find(" s; gates reported: none\n"), std::string::npos) << watch.out();
  EXPECT_EQ(watch.err(), "");
}

// A bluetoothd that takes 12 s to list its objects at boot: the central's first request runs
// out of its 10 s, the second, granted twice as long, is answered at about 22.5 s. The watch
// says once that it is still waiting, and watches once the answer comes.
TEST(LaneWatch, AServiceSlowToAnswerIsWaitedForAsLongAsTheCentralAsks) {
  MockBluez bus;
  bus.addAdapter("hci0");
  bus.delayListing(std::chrono::seconds(12), 2);
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  Watch watch({"--bus", bus.address()});
  ASSERT_TRUE(discovering->waitFor(1, std::chrono::seconds(45))) << watch.out() << watch.err();
  EXPECT_TRUE(watch.waitFor("Bluetooth: the first adapter on the bus ")) << watch.out();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitDone) << watch.err();
  const std::string err = watch.err();
  EXPECT_NE(err.find("has not answered within 15 s: still waiting for it\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once\n" << err;
}

// The system bus restarts under the watch (and bluetoothd with it): the watch hears the
// service again and scans on its adapter, without being started again.
TEST(LaneWatch, ABusThatRestartsIsWatchedAgain) {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  Watch watch({"--bus", bus.address()});
  ASSERT_TRUE(discovering->waitFor()) << watch.out() << watch.err();
  discovering.reset();

  bus.restartDaemon();
  auto again = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  bus.addAdapter("hci0");
  ASSERT_TRUE(again->waitFor()) << "discovering on the new bus\n" << watch.out() << watch.err();
  EXPECT_EQ(bus.discoveryClients(kAdapter).size(), 1u) << watch.out();
  EXPECT_TRUE(watch.waitFor("bluetooth     on")) << watch.out();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitDone) << watch.err();
  EXPECT_NE(watch.out().find("bluetooth     no adapter: waiting for one"), std::string::npos) << watch.out();
}

TEST(LaneWatch, EveryReasonNotToStartGetsOneLineAndStatusOne) {
  velmora::testing::TempDir dir;
  const std::string notJson = (dir.path() / "carparks.txt").string();
  std::ofstream(notJson) << "car parks";
  struct Case {
    std::string name;
    MockBluez::Options bus;
    bool adapter;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no Bluetooth service", {.startService = false}, false, {}, "no Bluetooth service (BlueZ) on the bus unix:"},
      {"no adapter", {}, false, {}, "no Bluetooth adapter on the bus unix:"},
      {"not the adapter named", {}, true, {"--adapter", "hci1"}, "no Bluetooth adapter named hci1 on the bus"},
      {"no permission", {.denyObjectListing = true}, true, {}, "not allowed to use Bluetooth on the bus"},
      {"unknown option", {}, true, {"--bogus"}, "unknown option '--bogus'"},
      {"stray argument", {}, true, {"hci0"}, "unknown option 'hci0'"},
      {"no value", {}, true, {"--adapter"}, "option '--adapter' needs a value"},
      {"empty value", {}, true, {"--carpark", ""}, "needs a value, not an empty one"},
      {"not an adapter", {}, true, {"--adapter", "usb0"}, "--adapter needs an adapter's name such as hci0, not 'usb0'"},
      {"no seconds", {}, true, {"--seconds", "0"}, "--seconds needs a number of seconds above 0, not '0'"},
      {"not seconds", {}, true, {"--seconds", "soon"}, "--seconds needs a number"},
      {"server alone", {}, true, {"--server", "http://127.0.0.1:9"}, "--server needs --user and --password"},
      {"missing car parks", {}, true, {"--carpark", "/nonexistent/carparks.json"}, "cannot read the car parks"},
      {"car parks a folder", {}, true, {"--carpark", dir.path().string()}, "Is a directory"},
      {"car parks not JSON", {}, true, {"--carpark", notJson}, "is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockBluez bus(c.bus);
    if (c.adapter) bus.addAdapter("hci0");
    std::vector<std::string> arguments{"--bus", bus.address(), "--seconds", "30"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Watch watch(arguments);
    EXPECT_EQ(watch.exitStatus(), lanewatch::kExitFailed) << watch.out();
    const std::string err = watch.err();
    EXPECT_EQ(err.rfind(std::string(LANE_WATCH_BINARY) + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(watch.out(), "") << "nothing watched";
  }
}

// The bus lists the service's objects but refuses the adapter's methods: the refusal comes
// only with the first discovery, once the watch runs. It ends the watch as a refusal at the
// start does: one line and status 1.
TEST(LaneWatch, ADiscoveryRefusedAfterTheStartEndsTheWatchWithOneLine) {
  MockBluez bus({.denyAdapterCalls = true});
  bus.addAdapter("hci0");
  Watch watch({"--bus", bus.address(), "--seconds", "30"});
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitFailed) << watch.out();
  const std::string err = watch.err();
  EXPECT_EQ(err.rfind(std::string(LANE_WATCH_BINARY) + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("not allowed to use Bluetooth on the bus"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(LaneWatch, HelpSaysWhatItNeeds) {
  Watch watch({"--help"});
  EXPECT_EQ(watch.exitStatus(), lanewatch::kExitDone);
  const std::string out = watch.out();
  EXPECT_NE(out.find("--adapter NAME"), std::string::npos);
  EXPECT_NE(out.find("BlueZ service (bluetoothd, 5.55 or newer)"), std::string::npos);
  EXPECT_EQ(out.find("--bus"), std::string::npos) << "a test's option, not in the usage";
}

}  // namespace
