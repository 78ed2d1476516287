/*
 * Runs ScanLocation over the BlueZ central against a mock BlueZ service on a private bus, with
 * real threads and the real clock. A fixture makes the services and one manager whose Recorder
 * logs statuses, events and ranging reports under a mutex and wakes waiters on each change. Tests
 * push advertisements as device property changes, then wait for the events or reports they expect
 * within MockBluez::kBound. Separate tests release the services while queued work still holds them
 * and count the process's threads, and run monitoring in a child process whose descriptors are
 * refused.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/bluetooth/bluez/BluezCentral.h"
#include "platform/bluetooth/bluez/MockBluez.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/location/ScanLocation.h"
#include "testing/ThreadRefusal.h"

namespace velmora::platform::location {
namespace {

using bluetooth::bluez::testing::MockBluez;
using namespace std::chrono_literals;

// The adapter's PropertiesChanged signals on this path are what the tests watch to see discovery
// start and stop.
const std::string kAdapter = "/org/bluez/hci0";
const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

// The company's payload of an iBeacon frame (the service keys it by company 0x004C).
std::vector<std::uint8_t> iBeaconPayload(std::uint16_t major, std::uint16_t minor) {
  // Every test frame shares this prefix, the one UUID and the closing byte, so frames differ only
  // by major and minor.
  std::vector<std::uint8_t> p{0x02, 0x15};
  p.insert(p.end(), kUuid.bytes().begin(), kUuid.bytes().end());
  // Major and minor go high byte first: major 1, minor 2 gives the bytes 00 01 00 02.
  p.insert(p.end(), {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                     static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xC5});
  return p;
}

sdbus::Variant manufacturer(std::uint16_t company, std::vector<std::uint8_t> payload) {
  // The company identifier maps to its bytes, each wrapped in a variant, as the ManufacturerData
  // property holds them.
  return sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{company, sdbus::Variant(std::move(payload))}});
}

// What a manager reports, on a real serial queue, with the uptime of each report.
class Recorder final : public LocationManagerDelegate {
 public:
  struct Report {
    // The uptime lets a test check when each report came relative to the moment ranging started.
    std::chrono::microseconds at;
    std::vector<Beacon> beacons;
  };

  explicit Recorder(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void didChangeAuthorization(AuthorizationStatus s) override {
    record([&] { statuses.push_back(s); });
  }
  void didEnterRegion(const BeaconRegion&) override { event("enter"); }
  void didExitRegion(const BeaconRegion&) override { event("exit"); }
  void didDetermineState(RegionState state, const BeaconRegion&) override {
    event(state == RegionState::Inside ? "inside" : state == RegionState::Outside ? "outside" : "unknown");
  }
  void monitoringDidFail(const BeaconRegion&, const Error&) override { event("monitoring-failed"); }
  void rangingDidFail(const BeaconRegion&, const Error&) override { event("ranging-failed"); }
  void didRangeBeacons(const std::vector<Beacon>& beacons, const BeaconRegion&) override {
    // Reports are stamped with the scheduler's clock, the same one the tests read, so their times
    // compare directly.
    record([&] { reports.push_back({clock_->uptime(), beacons}); });
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds bound = MockBluez::kBound) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the mutex against the whole recorder; wait_for gives false
    // once the bound passes without it holding, which the tests turn into failures.
    return changed_.wait_for(lock, bound, [&] { return pred(*this); });
  }
  bool waitForEvent(const std::string& what) {
    return waitFor([&](const Recorder& r) { return std::find(r.events.begin(), r.events.end(), what) != r.events.end(); });
  }
  // Waits for the first report after the nth whose beacons pass the test; its index.
  template <class Pred>
  std::optional<std::size_t> waitForReport(std::size_t after, Pred pred) {
    // The scan begins at index after so a report matched earlier is not matched again; found is
    // set inside the predicate, under the lock, and stays empty on timeout.
    std::optional<std::size_t> found;
    waitFor([&](const Recorder& r) {
      for (std::size_t i = after; i < r.reports.size(); ++i) {
        if (pred(r.reports[i].beacons)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <class T>
  T read(T Recorder::*field) {
    // The field is copied out under the lock, so a test can inspect it while the delegate keeps
    // recording.
    std::lock_guard lock(mutex_);
    return this->*field;
  }

  std::vector<AuthorizationStatus> statuses;
  std::vector<std::string> events;
  std::vector<std::chrono::microseconds> eventTimes;
  std::vector<Report> reports;

 private:
  template <class F>
  void record(F f) {
    std::lock_guard lock(mutex_);
    f();
    // Every change wakes all waiters, each of which rechecks its own predicate.
    changed_.notify_all();
  }
  void event(const std::string& what) {
    record([&] {
      events.push_back(what);
      // eventTimes runs parallel to events: eventTimes[i] is the uptime of events[i].
      eventTimes.push_back(clock_->uptime());
    });
  }
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The threads the process has now.
std::size_t threadCount() {
  // Each entry under /proc/self/task is one thread of the process, so their count is the thread
  // count; this works only on Linux.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

bool hasBeacon(const std::vector<Beacon>& beacons, std::uint16_t minor, int rssi) {
  // Both minor and RSSI must match, so a report counts only when it carries that particular
  // advertisement's strength.
  return std::any_of(beacons.begin(), beacons.end(), [&](const Beacon& b) { return b.minor == minor && b.rssi == rssi; });
}

// Location services on the BlueZ central of a private bus with the mock service, on the
// real clock.
class ScanLocationOnBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.addAdapter("hci0");
    services = ScanLocation::create(scheduler, std::make_shared<bluetooth::CentralMaker>(
                                                   bluetooth::bluez::bluezCentralMaker({.busAddress = bus.address()})));
    manager = services->makeManager(recorder, scheduler->makeSerialQueue("test.location"));
    // Each manager gets the status once after it is made, so a first status shows the manager is
    // up.
    ASSERT_TRUE(recorder->waitFor([](const Recorder& r) { return !r.statuses.empty(); }));
  }
  // Starts monitoring the region and returns once the adapter is discovering.
  void monitor() {
    // The watch is set before monitoring starts so the signal can't be missed between the start
    // and the wait.
    auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
    manager->startMonitoring(region);
    ASSERT_TRUE(discovering->waitFor());
    // No frame has been heard yet, so the region is first found outside, with no exit.
    ASSERT_TRUE(recorder->waitForEvent("outside"));
  }
  void emit(const std::string& device, std::int16_t rssi, std::optional<sdbus::Variant> data = std::nullopt) {
    std::map<std::string, sdbus::Variant> properties{{"RSSI", sdbus::Variant(rssi)}};
    // Later emits leave the data out; the tests rely on an RSSI change alone being heard as a
    // frame from that device.
    if (data) properties.emplace("ManufacturerData", *data);
    bus.updateProperties(device, "org.bluez.Device1", properties);
  }

  MockBluez bus;
  std::shared_ptr<dispatch::ThreadScheduler> scheduler = std::make_shared<dispatch::ThreadScheduler>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(scheduler->clock());
  std::shared_ptr<ScanLocation> services;
  std::shared_ptr<LocationManager> manager;
  const BeaconRegion region = BeaconRegion::make(kUuid, 1, "lanes");
};

TEST_F(ScanLocationOnBluez, RegionEnterExitAndRangingOnceASecondFromAdvertisements) {
  EXPECT_EQ(recorder->read(&Recorder::statuses), std::vector<AuthorizationStatus>{AuthorizationStatus::AuthorizedAlways});
  // The central makes no scan while no region is monitored or ranged.
  EXPECT_TRUE(bus.methodCalls(kAdapter, "StartDiscovery").empty()) << "no scan while nothing is monitored";
  ASSERT_NO_FATAL_FAILURE(monitor());
  const auto filters = bus.methodCalls(kAdapter, "SetDiscoveryFilter");
  ASSERT_EQ(filters.size(), 1u);
  const auto filter = filters[0].at(0).get<std::map<std::string, sdbus::Variant>>();
  EXPECT_TRUE(filter.at("DuplicateData").get<bool>()) << "every advertisement, for the signal strength";

  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:01", "Lane 1");
  emit(device, -61, manufacturer(0x004C, iBeaconPayload(1, 2)));
  // The first matching frame makes the region inside: enter comes before the state, after the
  // initial outside.
  ASSERT_TRUE(recorder->waitForEvent("inside"));
  EXPECT_EQ(recorder->read(&Recorder::events), (std::vector<std::string>{"outside", "enter", "inside"}));

  const auto rangingFrom = scheduler->clock()->uptime();
  manager->startRangingBeacons(region);
  std::size_t seen = 0;
  auto lastFrame = rangingFrom;
  // Each RSSI is emitted only after the previous one was ranged; lastFrame keeps the uptime of the
  // final one for the exit timing below.
  for (std::int16_t rssi : {-61, -62, -63}) {
    lastFrame = scheduler->clock()->uptime();
    emit(device, rssi);
    const auto at = recorder->waitForReport(seen, [&](const auto& beacons) { return hasBeacon(beacons, 2, rssi); });
    ASSERT_TRUE(at) << "the advertisement at " << rssi << " dBm was ranged";
    seen = *at + 1;
  }
  const auto reports = recorder->read(&Recorder::reports);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Reports come once a second from ranging's start, so report i comes no earlier than i + 1
    // seconds after it: the third, index 2, at 3 s or later.
    EXPECT_GE(reports[i].at - rangingFrom, std::chrono::seconds(i + 1)) << "report " << i << " is not early";
  }
  const Beacon& first = reports.front().beacons.at(0);
  EXPECT_EQ(first.proximityUUID, kUuid);
  EXPECT_EQ(first.major, 1);
  // With measured power -59 and RSSI -61, accuracy is 10^((-59 + 61) / 20) = 10^0.1, about 1.26 m:
  // not under 0.5 m but under 3 m, so Near.
  EXPECT_DOUBLE_EQ(first.accuracy, RegionTracker::defaultAccuracy(-59, -61));
  EXPECT_EQ(first.proximity, Proximity::Near);

  // Silence: the beacon fades from the reports, and 10 s after its last frame the region is left.
  ASSERT_TRUE(recorder->waitFor([](const Recorder& r) { return r.events.size() >= 5; }));
  // Five events are the three before plus exit and outside; the exit comes at least 10 s after the
  // last frame, the length of the inside window.
  const auto events = recorder->read(&Recorder::events);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()), (std::vector<std::string>{"exit", "outside"}));
  EXPECT_GE(recorder->read(&Recorder::eventTimes)[3] - lastFrame, std::chrono::seconds(10));
  const auto faded = recorder->read(&Recorder::reports);
  // Some report after the last ranged one holds the beacon as stale: heard under 3 s ago but not
  // within the last second, so RSSI 0 and unknown proximity.
  EXPECT_TRUE(std::any_of(faded.begin() + static_cast<std::ptrdiff_t>(seen), faded.end(), [](const auto& r) {
    return r.beacons.size() == 1 && r.beacons[0].rssi == 0 && r.beacons[0].proximity == Proximity::Unknown;
  })) << "heard lately but not in the last second";
  // The exit came over 10 s after the last frame, past the 3 s stale window, so the latest report
  // is empty.
  EXPECT_TRUE(faded.back().beacons.empty());

  auto stopped = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  manager->stopRangingBeacons(region);
  manager->stopMonitoring(region);
  ASSERT_TRUE(stopped->waitFor());
  // Ranging stops first and monitoring keeps the scan until it stops too; a single StopDiscovery
  // shows the scan ended once, with the last region.
  EXPECT_EQ(bus.methodCalls(kAdapter, "StopDiscovery").size(), 1u) << "the scan ends with the last region";
}

TEST_F(ScanLocationOnBluez, FramesThatAreNotIBeaconsAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(monitor());
  manager->startRangingBeacons(region);
  // The truncated payload loses its last byte and the other has its first byte changed, so neither
  // parses as an iBeacon frame though both keep the right company.
  auto truncated = iBeaconPayload(1, 3);
  truncated.pop_back();
  auto nearby = iBeaconPayload(1, 4);
  nearby[0] = 0x10;
  const auto other = bus.addDevice("hci0", "C0:FF:EE:00:00:02", "other");
  emit(other, -50, manufacturer(0x0059, iBeaconPayload(1, 5)));  // another maker, the same bytes
  emit(other, -50, manufacturer(0x004C, truncated));
  emit(other, -50, manufacturer(0x004C, nearby));
  // A frame carrying service data in place of manufacturer data is sent as well.
  bus.updateProperties(other, "org.bluez.Device1",
                       {{"RSSI", sdbus::Variant(std::int16_t{-50})},
                        {"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                                            {"0000feaa-0000-1000-8000-00805f9b34fb",
                                             sdbus::Variant(std::vector<std::uint8_t>{0x10, 0xEB, 0x00})}})}});
  // A real frame after them, in the bus's order.
  const auto marker = bus.addDevice("hci0", "C0:FF:EE:00:00:03", "marker");
  emit(marker, -70, manufacturer(0x004C, iBeaconPayload(1, 9)));
  // Property changes arrive in the bus's order, so by the marker's report the earlier frames were
  // already heard; had any parsed as a major-1 iBeacon, it would appear beside the marker or would
  // have made the enter.
  const auto at = recorder->waitForReport(0, [](const auto& beacons) { return hasBeacon(beacons, 9, -70); });
  ASSERT_TRUE(at);
  const auto report = recorder->read(&Recorder::reports)[*at];
  ASSERT_EQ(report.beacons.size(), 1u) << "only the marker";
  EXPECT_EQ(recorder->read(&Recorder::events), (std::vector<std::string>{"outside", "enter", "inside"}))
      << "entered once, by the marker";
}

TEST_F(ScanLocationOnBluez, AdapterPowerOffInterruptsRangingAndPowerOnResumesIt) {
  ASSERT_NO_FATAL_FAILURE(monitor());
  manager->startRangingBeacons(region);
  const auto device = bus.addDevice("hci0", "C0:FF:EE:00:00:04", "Lane 4");
  emit(device, -60, manufacturer(0x004C, iBeaconPayload(1, 4)));
  auto at = recorder->waitForReport(0, [](const auto& beacons) { return hasBeacon(beacons, 4, -60); });
  ASSERT_TRUE(at);

  bus.setPowered(kAdapter, false);
  // Leaving PoweredOn fails each ranged region once.
  ASSERT_TRUE(recorder->waitForEvent("ranging-failed"));
  const std::size_t atFailure = recorder->read(&Recorder::reports).size();
  ASSERT_TRUE(recorder->waitFor([&](const Recorder& r) { return r.reports.size() > atFailure; }))
      << "reports go on while the adapter is off";
  // PoweredOff is not Unsupported or Unauthorized, so ranging stays available while the adapter is
  // off.
  EXPECT_TRUE(services->isRangingAvailable());

  bus.setPowered(kAdapter, true);
  // The scan comes back by itself; until it has, a frame is lost, so each report is
  // answered with a new one until one is ranged.
  std::size_t seen = recorder->read(&Recorder::reports).size();
  std::optional<std::size_t> back;
  // Up to ten rounds: each emit waits for the next report, and the loop ends at the first report
  // that carries the new RSSI.
  for (int tries = 0; tries < 10 && !back; ++tries) {
    emit(device, -65);
    const auto next = recorder->waitForReport(seen, [](const auto&) { return true; });
    ASSERT_TRUE(next);
    seen = *next + 1;
    const auto reports = recorder->read(&Recorder::reports);
    if (hasBeacon(reports[*next].beacons, 4, -65)) back = next;
  }
  EXPECT_TRUE(back) << "ranged again after power on";
  // Two StartDiscovery calls: the first from monitoring, the second from updateScan() once the
  // adapter was powered again.
  EXPECT_EQ(bus.methodCalls(kAdapter, "StartDiscovery").size(), 2u);
  const auto events = recorder->read(&Recorder::events);
  // Power coming back does not fail ranging again; the one failure is from power going off.
  EXPECT_EQ(std::count(events.begin(), events.end(), "ranging-failed"), 1);
}

// A host lets go of the services and then of its scheduler while work on one of the
// scheduler's threads still holds the services (as a report on its way to them does). The
// last of them then ends on that thread, the central with it; the scheduler still ends on
// the host's thread and joins that one, so once the host has let go no thread of the SDK
// (a worker, the central's bus thread) is left running.
TEST(ScanLocationOnBluezRelease, LettingGoWhileWorkHoldsTheServicesEndsEveryThreadOnTheHostsThread) {
  MockBluez bus;
  bus.addAdapter("hci0");
  std::thread([] {}).join();  // a sanitizer may start a thread of its own with the first one
  // The baseline is taken before the scheduler and central start any threads of their own.
  const std::size_t threadsBefore = threadCount();
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    std::optional<std::thread::id> schedulerEndedOn;
  };
  auto gate = std::make_shared<Gate>();
  // The deleter records which thread ends the scheduler and wakes the gate, so the waiting work
  // can also finish if that end waits for it.
  std::shared_ptr<dispatch::ThreadScheduler> scheduler(new dispatch::ThreadScheduler(),
                                                       [gate](dispatch::ThreadScheduler* s) {
                                                         {
                                                           std::lock_guard lock(gate->mutex);
                                                           gate->schedulerEndedOn = std::this_thread::get_id();
                                                         }
                                                         gate->changed.notify_all();
                                                         delete s;
                                                       });
  auto services = ScanLocation::create(scheduler, std::make_shared<bluetooth::CentralMaker>(
                                                      bluetooth::bluez::bluezCentralMaker({.busAddress = bus.address()})));
  auto recorder = std::make_shared<Recorder>(scheduler->clock());
  auto manager = services->makeManager(recorder, scheduler->makeSerialQueue("test.location"));
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  manager->startMonitoring(BeaconRegion::make(kUuid, 1, "lanes"));
  ASSERT_TRUE(discovering->waitFor()) << "the central is up and scanning";

  auto work = scheduler->makeSerialQueue("test.work");
  // The task captures services, so while it waits at the gate it holds the last reference once the
  // host lets go.
  work->async([gate, services] {
    std::unique_lock lock(gate->mutex);
    gate->held = true;
    gate->changed.notify_all();
    // It waits until the test opens the gate or the scheduler's deleter has run.
    gate->changed.wait(lock, [&] { return gate->open || gate->schedulerEndedOn.has_value(); });
  });
  {
    std::unique_lock lock(gate->mutex);
    // The work must hold the services before the release starts, or the test would not cover the
    // case it names.
    ASSERT_TRUE(gate->changed.wait_for(lock, MockBluez::kBound, [&] { return gate->held; }));
  }

  // Released in this order, only the waiting work still holds the services when the scheduler is
  // let go.
  manager.reset();
  services.reset();
  work.reset();
  scheduler.reset();
  // Counted right after the release returns: every thread the scheduler and the central started
  // must already have been joined.
  const std::size_t threadsAfter = threadCount();
  std::optional<std::thread::id> endedOn;
  {
    std::lock_guard lock(gate->mutex);
    endedOn = gate->schedulerEndedOn;
    gate->open = true;  // lets the work go on when the release did not wait for it
  }
  gate->changed.notify_all();
  EXPECT_EQ(endedOn, std::this_thread::get_id()) << "the scheduler ends when the host lets go of it, on its thread";
  EXPECT_EQ(threadsAfter, threadsBefore) << "threads of the SDK outlive the host's release";
}

// Region monitoring asked for while the central could not have a descriptor for its bus is not
// failed as unavailable: it waits, and starts once the central comes on by itself.
[[maybe_unused]] std::string monitoringWhileTheCentralHasNoDescriptor() {
  MockBluez bus;
  bus.addAdapter("hci0");
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  dispatch::Scheduler::setShared(scheduler);
  auto recorder = std::make_shared<Recorder>(scheduler->clock());
  const auto region = BeaconRegion::make(kUuid, 1, "lanes");
  // The queue the services gave their central, once it is made.
  struct Made {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<dispatch::Queue> queue;
  };
  auto made = std::make_shared<Made>();
  const auto bluez = bluetooth::bluez::bluezCentralMaker({.busAddress = bus.address()});
  // The wrapper makes the real BlueZ central and records the queue it was given, which is the
  // services' own queue_.
  auto maker = std::make_shared<bluetooth::CentralMaker>(
      [bluez, made](std::weak_ptr<bluetooth::CentralDelegate> delegate, std::shared_ptr<dispatch::Queue> queue,
                    bluetooth::CentralOptions options) {
        auto central = bluez(std::move(delegate), queue, options);
        std::lock_guard lock(made->mutex);
        made->queue = std::move(queue);
        made->changed.notify_all();
        return central;
      });
  auto discovering = bus.watch("type='signal',path='" + kAdapter + "',member='PropertiesChanged'");
  std::shared_ptr<ScanLocation> services;
  std::shared_ptr<LocationManager> manager;
  {
    // While this lives the process has no free descriptors, so the central can't get one for its
    // bus; leaving the scope frees them.
    velmora::testing::NoFreeDescriptors none;
    services = ScanLocation::create(scheduler, maker);
    manager = services->makeManager(recorder, scheduler->makeSerialQueue("test.location"));
    std::shared_ptr<dispatch::Queue> queue;
    {
      std::unique_lock lock(made->mutex);
      if (!made->changed.wait_for(lock, MockBluez::kBound, [&] { return made->queue != nullptr; })) {
        return "the services made no central";
      }
      // Since this is queue_, the syncs below also wait for work the services post there.
      queue = made->queue;
    }
    // What the central told at its making has reached the services.
    queue->sync([] {});
    queue->sync([] {});
    // The state the central reported then must not be Unsupported or Unauthorized, the only states
    // that make monitoring unavailable.
    if (!services->isMonitoringAvailableForBeaconRegions()) return "monitoring is unavailable while the bus is refused";
    manager->startMonitoring(region);
    queue->sync([] {});
  }
  if (!discovering->waitFor()) return "no scan once descriptors were free";
  if (!recorder->waitForEvent("outside")) return "the region's state was never determined";
  const auto events = recorder->read(&Recorder::events);
  if (std::find(events.begin(), events.end(), "monitoring-failed") != events.end()) {
    return "monitoring failed while the bus was refused";
  }
  // An empty string means success; a failure is returned as its message and compared in the test
  // below.
  return {};
}

TEST(ScanLocationOnBluezRefused, MonitoringWaitsForACentralRefusedItsDescriptorAndStartsOnceItIsOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checker needs a descriptor to read the process's memory map";
#else
  // The case runs in a bounded child process, so refusing descriptors can't affect this test
  // process; a child that could not run skips the test.
  const auto outcome = velmora::testing::runInBoundedChild(monitoringWhileTheCentralHasNoDescriptor, 90);
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  EXPECT_EQ(outcome.failure, "");
#endif
}

}  // namespace
}  // namespace velmora::platform::location
