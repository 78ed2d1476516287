/*
 * Tests for SimRadio that drive a real Central through a VirtualScheduler in virtual time and
 * check what its delegate hears and when. Each fixture test builds a scheduler, a radio on it, a
 * Recorder delegate and a central on a serial queue. The test then feeds the air with parsed
 * traces, scripted advertisers or single advertise() calls. It advances the virtual clock and
 * compares the Recorder's reports and their timestamps with the expected ones. Delegate callbacks
 * are posted to the queue, so nothing is seen until the scheduler runs or advances. Two standalone
 * tests build their own radio to watch which peripheral objects the radio and a central keep.
 */
#include "platform/sim/SimRadio.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <map>

#include "platform/dispatch/VirtualScheduler.h"
#include "platform/sim/SimGattServer.h"

namespace velmora::platform::sim {
namespace {

using bluetooth::AdvertisementData;
using bluetooth::BluetoothUUID;
using bluetooth::CentralState;
using bluetooth::PeripheralState;

// Records what a central reports, with the virtual uptime of each report.
class Recorder final : public bluetooth::CentralDelegate, public bluetooth::PeripheralDelegate {
 public:
  // Holds the scheduler by reference, not ownership; its manual clock stamps every report, so the
  // scheduler must outlive the recorder.
  explicit Recorder(dispatch::VirtualScheduler& s) : s_(s) {}

  // One discovery as delivered; `at` is virtual uptime in microseconds, so a frame 0.5 s after the
  // scan starts shows as scanStart + 500000.
  struct Seen {
    std::int64_t at;
    Uuid peripheral;
    int rssi;
    AdvertisementData ad;
  };
  std::vector<CentralState> states;
  std::vector<Seen> seen;
  std::vector<std::string> events;  // connections and GATT answers, with the time in ms

  void centralDidUpdateState(CentralState state) override { states.push_back(state); }
  void centralDidDiscoverPeripheral(const std::shared_ptr<bluetooth::Peripheral>& p, const AdvertisementData& ad,
                                    int rssi) override {
    // Stamped when the callback runs on the central's queue, which is the delivery time the tests
    // compare.
    seen.push_back({now(), p->identifier(), rssi, ad});
  }
  void centralDidConnectPeripheral(const std::shared_ptr<bluetooth::Peripheral>&) override { log("connect"); }
  void centralDidFailToConnectPeripheral(const std::shared_ptr<bluetooth::Peripheral>&,
                                         const std::optional<Error>& e) override {
    // The error code is printed, or "-" when there is none, so whole event lists compare as plain
    // strings.
    log("fail " + (e ? std::to_string(e->code) : std::string("-")));
  }
  void centralDidDisconnectPeripheral(const std::shared_ptr<bluetooth::Peripheral>&,
                                      const std::optional<Error>& e) override {
    log("disconnect " + (e ? std::to_string(e->code) : std::string("-")));
  }
  void peripheralDidDiscoverServices(const std::shared_ptr<bluetooth::Peripheral>&,
                                     const std::optional<Error>& e) override {
    log("services " + (e ? std::to_string(e->code) : std::string("-")));
  }

  // Only the timestamps, in discovery order, for tests that check timing alone.
  std::vector<std::int64_t> times() const {
    std::vector<std::int64_t> out;
    for (const auto& s : seen) out.push_back(s.at);
    return out;
  }

 private:
  std::int64_t now() const { return s_.manualClock()->uptime().count(); }
  // Uptime is in microseconds, so dividing by 1000 gives whole milliseconds: a connect at 250000
  // µs logs "250 connect".
  void log(const std::string& what) { events.push_back(std::to_string(now() / 1000) + " " + what); }
  dispatch::VirtualScheduler& s_;
};

// Members initialise in declaration order: the scheduler exists before the radio built on it, and
// the recorder and queue exist before the central that uses both.
struct RadioFixture : ::testing::Test {
  std::shared_ptr<dispatch::VirtualScheduler> scheduler = std::make_shared<dispatch::VirtualScheduler>();
  std::shared_ptr<SimRadio> radio = SimRadio::create(scheduler);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(*scheduler);
  std::shared_ptr<dispatch::Queue> queue = scheduler->makeSerialQueue("sdk");
  std::shared_ptr<bluetooth::Central> central = radio->makeCentral(recorder, queue);

  // A trace that fails to parse fails the test with its described error and yields an empty trace,
  // so the rest of the test still runs.
  SimTrace trace(const char* text) {
    TraceError error;
    auto t = SimTrace::parse(text, &error);
    EXPECT_TRUE(t) << error.describe();
    return t ? *t : SimTrace();
  }
  static AdvertisementData named(std::string name) { return AdvertisementData{.localName = std::move(name)}; }
};

// state() answers at once, but the first delegate report is posted to the queue and only arrives
// once the scheduler runs.
TEST_F(RadioFixture, FirstStateIsPostedAfterCreation) {
  EXPECT_TRUE(recorder->states.empty());
  EXPECT_EQ(central->state(), CentralState::PoweredOn);
  scheduler->runUntilIdle();
  EXPECT_EQ(recorder->states, std::vector<CentralState>{CentralState::PoweredOn});

  auto off = SimRadio::create(scheduler, CentralState::PoweredOff);
  auto other = std::make_shared<Recorder>(*scheduler);
  auto c = off->makeCentral(other, queue);
  // A scan asked for while the radio is powered off does not start.
  c->scanForPeripherals({}, {});
  EXPECT_FALSE(c->isScanning());
  scheduler->runUntilIdle();
  EXPECT_EQ(other->states, std::vector<CentralState>{CentralState::PoweredOff});
}

TEST_F(RadioFixture, MakersGiveSimulatedOrUnsupportedCentrals) {
  auto other = std::make_shared<Recorder>(*scheduler);
  auto made = radio->centralMaker()(other, queue);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->state(), CentralState::PoweredOn);
  auto none = bluetooth::unsupportedCentralMaker()(other, queue);
  none->scanForPeripherals({}, {});
  EXPECT_FALSE(none->isScanning());
  // A default-constructed CentralMaker makes no central, so it adds no state report.
  EXPECT_FALSE(bluetooth::CentralMaker()(other, queue));
  scheduler->runUntilIdle();
  // Two reports only: PoweredOn from the radio's central and Unsupported from the unsupported one.
  EXPECT_EQ(other->states, (std::vector<CentralState>{CentralState::PoweredOn, CentralState::Unsupported}));
}

TEST_F(RadioFixture, TraceReachesAScanningCentralAtExactlyItsTimesAndNothingWhileIdleOrOff) {
  const auto lines = trace(
      "0.5 adv p1 -61 name=one\n"
      "1.25 adv p2 -70 uuids=FEAA\n"
      "2.000001 adv p1 -62 name=one\n");
  scheduler->runUntilIdle();
  // Taken after the first state report has drained, as the base for the timing check below.
  const std::int64_t start = scheduler->manualClock()->uptime().count();

  radio->play(lines);  // not scanning: nothing
  scheduler->advanceBy(3);
  EXPECT_TRUE(recorder->seen.empty());

  // Duplicates are allowed so that both frames of p1 are reported.
  central->scanForPeripherals({}, {.allowDuplicates = true});
  const std::int64_t scanStart = scheduler->manualClock()->uptime().count();
  radio->play(lines);
  scheduler->advanceBy(3);
  // Trace times count from play(), so each frame lands at scanStart plus its trace time: 2.000001
  // s becomes +2000001 µs, exact to the microsecond.
  EXPECT_EQ(recorder->times(), (std::vector<std::int64_t>{scanStart + 500000, scanStart + 1250000, scanStart + 2000001}));
  ASSERT_EQ(recorder->seen.size(), 3u);
  EXPECT_EQ(recorder->seen[0].peripheral, SimTrace::identifierForToken("p1"));
  EXPECT_EQ(recorder->seen[1].rssi, -70);
  EXPECT_EQ(recorder->seen[2].ad.localName, "one");
  // The first advanceBy(3) moved the clock by 3000000 µs before the scan began.
  EXPECT_EQ(scanStart, start + 3000000);

  // Power goes off in the middle: the scan ends, and power on does not restart it.
  recorder->seen.clear();
  radio->play(trace(
      "0.1 adv p1 -60 name=one\n"
      "0.2 power off\n"
      "0.3 adv p1 -60 name=one\n"
      "0.4 power on\n"
      "0.5 adv p1 -60 name=one\n"));
  scheduler->advanceBy(1);
  // Only the frame at 0.1 s arrives: the one at 0.3 s comes while power is off, and the one at 0.5
  // s comes after power returns with no scan running.
  EXPECT_EQ(recorder->seen.size(), 1u);
  EXPECT_FALSE(central->isScanning());
  // The initial PoweredOn, then the off and on that the trace carries.
  EXPECT_EQ(recorder->states,
            (std::vector<CentralState>{CentralState::PoweredOn, CentralState::PoweredOff, CentralState::PoweredOn}));
}

TEST_F(RadioFixture, ServiceFilterPassesOnlyFramesCarryingTheService) {
  const auto fec4 = *BluetoothUUID::parse("FEC4");
  // The filter is FEC4 in its 128-bit form. It must match frames that list FEC4 in uuids or carry
  // service data under it. Frames with only FEAA data, only manufacturer data or the 32-bit
  // 1234FEC4 must not pass.
  central->scanForPeripherals({*BluetoothUUID::parse("0000FEC4-0000-1000-8000-00805F9B34FB")},
                              {.allowDuplicates = true});
  radio->play(trace(
      "0.1 adv listed -60 uuids=FEC4\n"
      "0.2 adv long -60 svc=0000FEC4-0000-1000-8000-00805F9B34FB:0102\n"
      "0.3 adv eddystone -60 svc=FEAA:00EE\n"
      "0.4 adv maker -60 mfr=FFFF0102\n"
      "0.5 adv near-miss -60 uuids=1234FEC4\n"
      "0.6 adv listed -60 uuids=FEAA,FEC4\n"));
  scheduler->advanceBy(1);
  std::vector<Uuid> who;
  for (const auto& s : recorder->seen) who.push_back(s.peripheral);
  EXPECT_EQ(who, (std::vector<Uuid>{SimTrace::identifierForToken("listed"), SimTrace::identifierForToken("long"),
                                    SimTrace::identifierForToken("listed")}));
  ASSERT_EQ(recorder->seen.size(), 3u);
  // The lookup with the 16-bit form finds the data given under the 128-bit form, so both forms
  // name the same service.
  EXPECT_NE(recorder->seen[1].ad.serviceDataFor(fec4), nullptr);
}

TEST_F(RadioFixture, WithoutDuplicatesEachPeripheralOncePerScan) {
  central->scanForPeripherals({}, {});
  const char* text = "0.1 adv a -60 name=a\n0.2 adv b -60 name=b\n0.3 adv a -61 name=a\n";
  radio->play(trace(text));
  scheduler->advanceBy(1);
  // The third frame is a's second in the same scan, so it is dropped as a duplicate.
  EXPECT_EQ(recorder->seen.size(), 2u);
  central->scanForPeripherals({}, {});  // a new scan hears them again
  radio->play(trace(text));
  scheduler->advanceBy(1);
  // The new scan reports a and b once more: 2 + 2.
  EXPECT_EQ(recorder->seen.size(), 4u);
}

TEST_F(RadioFixture, IBeaconFramesGoToTheAirNotToScansUnlessShown) {
  std::vector<int> air;
  // An air observer gets every frame on the air, whether or not any central is scanning or would
  // be shown it.
  const auto observer = radio->addAirObserver([&](const Uuid&, const AdvertisementData&, int rssi) { air.push_back(rssi); });
  central->scanForPeripherals({}, {.allowDuplicates = true});
  const char* text =
      "0.1 adv b1 -61 mfr=4C000215E2C56DB5DFFB48D2B060D0F5A71096E00001000AC5\n"
      "0.2 adv m1 -62 mfr=4C000C0E00\n";  // another frame of the same company is scanned
  radio->play(trace(text));
  scheduler->advanceBy(1);
  // Both frames reached the air, in trace order.
  EXPECT_EQ(air, (std::vector<int>{-61, -62}));
  ASSERT_EQ(recorder->seen.size(), 1u);
  // The scan saw only the second frame; the iBeacon frame was held back from it.
  EXPECT_EQ(recorder->seen[0].rssi, -62);

  radio->setShowsIBeaconFramesToScans(true);
  radio->play(trace(text));
  scheduler->advanceBy(1);
  // With iBeacon frames shown, both frames of this play arrive, after the one from before: three
  // in all.
  EXPECT_EQ(recorder->seen.size(), 3u);
  radio->removeAirObserver(observer);
}

TEST_F(RadioFixture, AdvertisersFromCodeKeepIntervalPhaseAndRssiOverTime) {
  const auto id = Uuid::random();
  central->scanForPeripherals({}, {.allowDuplicates = true});
  const std::int64_t t0 = scheduler->manualClock()->uptime().count();
  // Frames fall at phase + i·interval, that is 0.05, 0.15 … 0.95 s: ten within the second
  // advanced. The expected RSSI of frame i is -40 - i.
  radio->addAdvertiser({.identifier = id,
                        .advertisement = named("gate"),
                        .intervalSeconds = 0.1,
                        .phaseSeconds = 0.05,
                        .rssiOverTime = [](double t) { return -40 - static_cast<int>(t * 10); }});
  scheduler->advanceBy(1);
  ASSERT_EQ(recorder->seen.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(recorder->seen[i].at, t0 + 50000 + static_cast<std::int64_t>(i) * 100000);
    EXPECT_EQ(recorder->seen[i].rssi, -40 - static_cast<int>(i));
  }
  radio->removeAdvertiser(id);
  scheduler->advanceBy(1);
  EXPECT_EQ(recorder->seen.size(), 10u);
  // The count covers every frame advertised on the radio; it stays at ten because removal stopped
  // any more.
  EXPECT_EQ(radio->advertisementCount(), 10u);
}

// Frames advertised at one instant reach the air in the order they were sent, interleaved
// exactly with other work put on the radio's timeline for that instant, also work that a
// frame's own observer adds while it is heard.
TEST_F(RadioFixture, FramesOfOneInstantKeepTheirOrderAmongOtherWorkOfThatInstant) {
  std::vector<std::string> order;
  const auto observer = radio->addAirObserver([&](const Uuid&, const AdvertisementData& ad, int rssi) {
    order.push_back(ad.localName.value_or("?") + std::to_string(rssi));
    // While the -62 frame is heard, another frame and an after(0) item are added for the same
    // instant. Both queue behind everything already due then.
    if (rssi == -62) {
      radio->advertise(Uuid::random(), named("echo"), -70);
      radio->timeline()->after(0, [&] { order.push_back("after-echo"); });
    }
  });
  const auto now = radio->timeline()->nowMicros();
  const auto p = Uuid::random();
  radio->advertise(p, named("a"), -61);
  radio->advertise(p, named("a"), -62);
  // Work put at the current instant runs between the frames sent before it and those sent after
  // it.
  radio->timeline()->at(now, [&] { order.push_back("work"); });
  radio->advertise(p, named("b"), -63);
  radio->advertise(p, named("b"), -64);
  // One microsecond later, so it must not run in this instant.
  radio->timeline()->at(now + 1, [&] { order.push_back("later"); });
  radio->advertise(p, named("c"), -65);
  scheduler->runUntilIdle();
  // The echo and its follow-up come last because they were added while the instant was already
  // being run.
  EXPECT_EQ(order, (std::vector<std::string>{"a-61", "a-62", "work", "b-63", "b-64", "c-65", "echo-70", "after-echo"}));
  // Five frames sent directly plus the echo.
  EXPECT_EQ(radio->advertisementCount(), 6u);
  // 0.001 s is 1000 µs, well past now + 1.
  scheduler->advanceBy(0.001);
  EXPECT_EQ(order.back(), "later");
  radio->removeAirObserver(observer);
}

// A trace played from a reader is read as it comes due: however long it is, the radio holds
// one event of it at a time, and the centrals hear exactly what the whole trace would give.
TEST_F(RadioFixture, ATraceReadAsItIsPlayedHoldsOneEventAndGivesWhatTheWholeTraceGives) {
  std::string text;
  constexpr int kFrames = 20'000;
  // The time field is i/100 seconds and (i % 100)·10000 µs, less 10000 when i % 10 == 1. So frame
  // 11 gets 0.110000 − 0.010000 = 0.100000, the same instant as frame 10, and times never go back.
  for (int i = 0; i < kFrames; ++i) {
    // Every tenth instant carries two frames.
    text += fmt::format("{}.{:06} adv p{} -{} name=n{}\n", i / 100, (i % 100) * 10'000 - (i % 10 == 1 ? 10'000 : 0),
                        i % 7, 40 + i % 50, i);
  }
  ASSERT_TRUE(SimTrace::parse(text));
  central->scanForPeripherals({}, {.allowDuplicates = true});
  scheduler->runUntilIdle();

  // Baseline of items already pending on the radio's timeline before the trace is played.
  const std::size_t pendingBefore = radio->timeline()->pendingCount();
  radio->play(std::make_shared<SimTraceReader>(std::make_unique<std::istringstream>(text)));
  std::size_t mostPending = 0;
  // 202 steps of one second cover the 200 s trace with a margin, sampling the pending count every
  // half second.
  for (int step = 0; step < kFrames / 100 + 2; ++step) {
    mostPending = std::max(mostPending, radio->timeline()->pendingCount());
    scheduler->advanceBy(0.5);
    mostPending = std::max(mostPending, radio->timeline()->pendingCount());
    scheduler->advanceBy(0.5);
  }
  // At most one item more than the baseline: the reader's next event.
  EXPECT_LE(mostPending, pendingBefore + 1);
  const auto streamed = recorder->seen;

  recorder->seen.clear();
  radio->play(*SimTrace::parse(text));
  // A parsed trace is scheduled in full on play().
  EXPECT_GE(radio->timeline()->pendingCount(), pendingBefore + kFrames);  // the whole trace at once
  scheduler->advanceBy(kFrames / 100 + 2);
  const auto whole = recorder->seen;
  ASSERT_EQ(streamed.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(whole.size(), streamed.size());
  // The two plays start at different virtual times, so each frame is compared by its offset from
  // its play's first frame.
  const std::int64_t streamStart = streamed.front().at, wholeStart = whole.front().at;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(streamed[i].at - streamStart, whole[i].at - wholeStart) << i;
    EXPECT_EQ(streamed[i].ad.localName, whole[i].ad.localName) << i;
    EXPECT_EQ(streamed[i].rssi, whole[i].rssi) << i;
  }
}

// A peripheral gone for good stops advertising and leaves the air; each central lets go of
// its object, unless someone still holds it.
TEST(SimRadioForget, AForgottenPeripheralStopsAndIsLetGoUnlessHeld) {
  // Keeps peripherals only weakly, so whether an object outlives a forget depends on who else
  // holds it.
  struct Keeper : bluetooth::CentralDelegate {
    void centralDidUpdateState(CentralState) override {}
    void centralDidDiscoverPeripheral(const std::shared_ptr<bluetooth::Peripheral>& p, const AdvertisementData&,
                                      int) override {
      last[p->identifier()] = p;
      ++heard;
    }
    std::map<Uuid, std::weak_ptr<bluetooth::Peripheral>> last;
    int heard = 0;
  };
  auto scheduler = std::make_shared<dispatch::VirtualScheduler>();
  auto radio = SimRadio::create(scheduler);
  auto keeper = std::make_shared<Keeper>();
  auto central = radio->makeCentral(keeper, scheduler->makeSerialQueue("sdk"));
  scheduler->runUntilIdle();
  central->scanForPeripherals({}, {.allowDuplicates = true});
  const auto held = Uuid::random(), gone = Uuid::random();
  for (const auto& id : {held, gone}) {
    // Two advertisers with the same payload, one frame a second each.
    radio->addAdvertiser({.identifier = id, .advertisement = AdvertisementData{.localName = "car"}, .intervalSeconds = 1});
  }
  scheduler->advanceBy(1.5);
  // Two frames from each advertiser within the first 1.5 s.
  ASSERT_EQ(keeper->heard, 4);
  const auto kept = keeper->last[held].lock();
  // Only a weak handle to the second peripheral; nothing in the test keeps it alive.
  const auto dropped = keeper->last[gone];
  ASSERT_TRUE(kept && !dropped.expired());

  radio->forgetPeripheral(held);
  radio->forgetPeripheral(gone);
  scheduler->advanceBy(5);
  // No frame is heard after either peripheral is forgotten.
  EXPECT_EQ(keeper->heard, 4);
  EXPECT_FALSE(radio->knows(held));
  EXPECT_FALSE(radio->knows(gone));
  // The central let go of its object for the forgotten peripheral, and no one else held it.
  EXPECT_TRUE(dropped.expired());
  // Heard again: the held object is still the central's; the other one is new.
  radio->advertise(held, {}, -60);
  radio->advertise(gone, {}, -60);
  scheduler->runUntilIdle();
  // The object the test kept is the one the central reports again.
  EXPECT_EQ(keeper->last[held].lock(), kept);
  // The forgotten one came back as a new object, which the central holds.
  EXPECT_FALSE(keeper->last[gone].expired());
}

// Advertisers come and go for as long as a kiosk runs: the air keeps nothing of one removed,
// while what a central met of it stays as it was.
TEST(SimRadioRemove, AnAdvertiserRemovedLeavesNothingInTheAirButWhatACentralMet) {
  // Holds the first peripheral it meets strongly, for the life of the test.
  struct Keeper : bluetooth::CentralDelegate {
    void centralDidUpdateState(CentralState) override {}
    void centralDidDiscoverPeripheral(const std::shared_ptr<bluetooth::Peripheral>& p, const AdvertisementData&,
                                      int) override {
      if (!held) held = p;
    }
    std::shared_ptr<bluetooth::Peripheral> held;
  };
  auto scheduler = std::make_shared<dispatch::VirtualScheduler>();
  auto radio = SimRadio::create(scheduler);
  auto keeper = std::make_shared<Keeper>();
  auto central = radio->makeCentral(keeper, scheduler->makeSerialQueue("sdk"));
  // This central never scans, so it meets no peripheral on its own.
  auto stranger = radio->makeCentral(std::make_shared<Keeper>(), scheduler->makeSerialQueue("other"));
  scheduler->runUntilIdle();
  central->scanForPeripherals({}, {});
  std::vector<Uuid> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back(Uuid::random());
    radio->addAdvertiser({.identifier = ids.back(),
                          .advertisement = AdvertisementData{.localName = "car " + std::to_string(i)},
                          .intervalSeconds = 1});
  }
  const Uuid served = Uuid::random();
  // The one advertiser that also gets a GATT server, with an empty configuration.
  radio->addAdvertiser({.identifier = served, .advertisement = AdvertisementData{}, .intervalSeconds = 1});
  radio->setGattServer(served, SimGattServer::create(radio->timeline(), {}));
  scheduler->advanceBy(1.5);
  ASSERT_TRUE(keeper->held);
  const Uuid heldId = keeper->held->identifier();
  const auto heldName = keeper->held->name();
  ASSERT_TRUE(heldName);

  // Removes all 1001 advertisers, including the one with the GATT server.
  for (const auto& id : ids) radio->removeAdvertiser(id);
  radio->removeAdvertiser(served);
  scheduler->advanceBy(5);
  // Counts removed advertisers the radio still knows; none may remain.
  const auto kept = std::count_if(ids.begin(), ids.end(), [&](const Uuid& id) { return radio->knows(id); });
  EXPECT_EQ(kept, 0) << "removed advertisers the air still knows";
  EXPECT_TRUE(radio->knows(served)) << "a peripheral with a GATT server stays one to connect to";
  // What the central met: the same object, with its name.
  const auto found = central->retrievePeripherals({heldId});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], keeper->held);
  EXPECT_EQ(found[0]->name(), heldName);
  // A central that never met it finds nothing; heard again, it is known again.
  EXPECT_TRUE(stranger->retrievePeripherals({heldId}).empty());
  radio->advertise(heldId, AdvertisementData{.localName = "back"}, -60);
  scheduler->runUntilIdle();
  // Once heard again, the peripheral is known to a central that never met it before.
  EXPECT_EQ(stranger->retrievePeripherals({heldId}).size(), 1u);
  // The new frame's name reaches the object the keeper has held all along.
  EXPECT_EQ(keeper->held->name(), "back");
}

TEST_F(RadioFixture, ConnectionsFollowTheirScript) {
  const auto good = Uuid::random();
  const auto bad = Uuid::random();
  radio->addAdvertiser({.identifier = good, .advertisement = named("good"), .intervalSeconds = 1});
  radio->addAdvertiser({.identifier = bad, .advertisement = named("bad"), .intervalSeconds = 1});
  // good connects after 0.25 s; bad answers after 0.5 s with a connection failure.
  radio->setConnectScript(good, {.latencySeconds = 0.25});
  radio->setConnectScript(bad, {.latencySeconds = 0.5, .failure = bluetooth::gatt::makeError(
                                                           bluetooth::gatt::kConnectionFailed, "refused")});
  scheduler->runUntilIdle();

  // An identifier never heard yields nothing.
  EXPECT_TRUE(central->retrievePeripherals({Uuid::random()}).empty());
  // Both advertisers were heard. The test takes the results in the order asked, good first, and
  // checks this through the name.
  auto found = central->retrievePeripherals({good, bad});
  ASSERT_EQ(found.size(), 2u);
  auto p = found[0];
  EXPECT_EQ(p->name(), "good");
  // The recorder also gets this peripheral's GATT callbacks, such as service discovery.
  p->setDelegate(recorder);

  // Asked before connecting, discovery is answered with an error: "0 services 100".
  p->discoverServices(std::nullopt);  // not connected yet
  central->connect(p);
  central->connect(found[1]);
  // The connection stays in Connecting until its scripted latency has passed.
  EXPECT_EQ(p->state(), PeripheralState::Connecting);
  scheduler->advanceBy(1);
  EXPECT_EQ(p->state(), PeripheralState::Connected);
  // bad failed at 500 ms with its scripted error and is back to Disconnected.
  EXPECT_EQ(found[1]->state(), PeripheralState::Disconnected);
  p->discoverServices(std::nullopt);
  scheduler->runUntilIdle();
  // A cancel disconnects without an error: "1000 disconnect -".
  central->cancelPeripheralConnection(p);
  scheduler->runUntilIdle();
  EXPECT_EQ(p->state(), PeripheralState::Disconnected);

  // Power off drops a live connection with an error.
  central->connect(p);
  scheduler->advanceBy(1);
  // At 2000 ms, 250 ms after the second connect, power goes off.
  radio->setPowerState(CentralState::PoweredOff);
  scheduler->runUntilIdle();
  // Times are whole milliseconds of virtual uptime since the fixture was built, in the order the
  // callbacks ran.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                  "0 services 100", "250 connect", "500 fail 101", "1000 services 6",
                                  "1000 disconnect -", "1250 connect", "2000 disconnect 102"}));
}

}  // namespace
}  // namespace velmora::platform::sim
