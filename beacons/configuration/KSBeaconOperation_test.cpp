// The beacon-operation state machine: states and their status texts, state timers, timeouts,
// duplicates for retries and the keep-alive loop, with a minimal subclass.
#include "beacons/configuration/KSBeaconOperation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "beacons/configuration/KSBeaconControlOperation.h"
#include "beacons/configuration/KSStreamFileDataCommand.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimEddystoneLock.h"
#include "testing/OperationTestSupport.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::sim::SimBeaconApplication;
using platform::sim::SimGattServer;
using testsupport::OperationFixture;
using testsupport::TestOperation;

// TestOperation runs through the whole state machine. After 2 s, the statuses are the base states
// in order, with the subclass's "Working" between Connected and Disconnecting. The single byte
// 0x2A is the only control write.
TEST_F(OperationFixture, StatusTextsFollowTheStatesWithTheSubclassStepsBetween) {
  auto operation = TestOperation::make(beacon, peripheralID);
  auto report = schedule(operation);
  advanceBy(2);
  // Each status text is reported once, in order. "Working" comes from the subclass step, not from
  // a base state.
  EXPECT_EQ(report->statuses, (std::vector<std::string>{"Scheduled", "Preparing", "Connecting", "Connected", "Working",
                                                        "Disconnecting", "Succeeded"}));
  EXPECT_EQ(report->successes, 1);
  EXPECT_EQ(controlWrites(), (std::vector<Bytes>{{0x2A}}));
  EXPECT_EQ(operation->beaconOperationState(), KSBeaconOperationStateSucceeded);
  // Having connected, the beacon is to be heard again before its next job.
  EXPECT_FALSE(beacon->peripheralIdentifier());
}

// The same setup is run once with the passcode the lock accepts and once with another. Both rows
// must make exactly one unlock attempt.
TEST_F(OperationFixture, TheEddystoneLoginUnlocksAndARefusedPasscodeIsNotRetried) {
  using namespace velmora::platform::bluetooth;
  // The passcode data is the 16-byte MD5 digest of the passcode string. The assertion two lines
  // down pins that.
  const Bytes right = KSBeaconOperation::passcodeDataFromPasscodeString("123456");
  const Bytes wrong = KSBeaconOperation::passcodeDataFromPasscodeString("654321");
  EXPECT_EQ(right, platform::crypto::digest(platform::crypto::DigestAlgorithm::MD5, "123456"));
  struct Row {
    const char* name;
    Bytes passcode;
    bool unlocks;
  };
  for (const Row& row : {Row{"right passcode", right, true}, Row{"wrong passcode", wrong, false}}) {
    SCOPED_TRACE(row.name);
    const platform::Uuid id = platform::Uuid::random();
    // This is a bare GATT server for a fresh identifier. It has the Eddystone service with
    // read/write lockstate and unlock characteristics, and nothing else.
    auto eddy = SimGattServer::create(
        radio()->timeline(),
        {{gattUUID(KSServiceUUIDStringEddystoneService),
          {{gattUUID(ESCharacteristicUUIDStringLockstate), kPropertyRead | kPropertyWrite, {}},
           {gattUUID(ESCharacteristicUUIDStringUnlock), kPropertyRead | kPropertyWrite, {}}}}});
    radio()->setGattServer(id, eddy);
    // The lock accepts only answers derived from `right`, so the `wrong` row is refused.
    auto lock = platform::sim::SimEddystoneLock::install(
        eddy, {gattUUID(ESCharacteristicUUIDStringLockstate), gattUUID(ESCharacteristicUUIDStringUnlock)}, right);
    // A fixed challenge of sixteen 0x42 bytes makes both rows answer the same challenge.
    lock->setChallenge(Bytes(16, 0x42));
    beacon->setPeripheralIdentifier(id);
    auto operation = TestOperation::make(beacon, id);
    operation->eddystonePasscode = row.passcode;
    operation->retries = 3;
    auto report = schedule(operation);
    advanceBy(2);
    // The beacon is heard again after the first 2 s. The 20 s that follow cover the whole job,
    // including the refusal.
    hear(beacon, id);
    advanceBy(20);
    ASSERT_EQ(report->calls(), 1);
    EXPECT_EQ(lock->locked(), !row.unlocks);
    EXPECT_EQ(lock->answers().size(), 1u) << "one attempt only";
    if (row.unlocks) {
      EXPECT_EQ(report->successes, 1);
      // On success, "Unlocked" appears among the statuses, and the current service is the
      // Eddystone one.
      EXPECT_NE(std::find(report->statuses.begin(), report->statuses.end(), "Unlocked"), report->statuses.end());
      ASSERT_NE(operation->currentService(), nullptr);
      EXPECT_EQ(operation->currentService()->uuid(), gattUUID(KSServiceUUIDStringEddystoneService));
    } else {
      ASSERT_TRUE(report->error);
      // A refused passcode ends the job with code 3009 and the text "Incorrect Passcode".
      EXPECT_EQ(report->error->localizedDescription, "Incorrect Passcode");
      EXPECT_EQ(report->error->code, 3009);
    }
  }
}

// Each progress note restarts the 10 s silence bound, counted from the note. An optional cap
// bounds the whole time in Connected. For example, notes at 4 and 9 fail at 9 + 10 = 19. With
// notes every 4 s and a cap of 25, the note at 24 would allow 34, but the cap ends it at 25. A cap
// of 6 fails at 6 even with no note.
TEST_F(OperationFixture, ProgressMovesTheTimeoutToTheEndOfTheSilenceButNeverPastTheStatesCap) {
  // With zero connect latency, Connected is reached once the world runs idle. Every time in the
  // rows is then counted from that moment.
  radio()->setDefaultConnectScript({.latencySeconds = 0});
  struct Row {
    const char* name;
    std::optional<double> cap;
    std::vector<double> progressAt;  // seconds into Connected
    double failsAt;
  };
  const Row rows[] = {
      {"silent from the start", std::nullopt, {}, 10},
      {"progress at 4 and 9", std::nullopt, {4, 9}, 19},
      {"progress every 4 s, capped at 25", 25, {4, 8, 12, 16, 20, 24}, 25},
      {"a cap shorter than the silence bound", 6, {}, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    beacon->setPeripheralIdentifier(peripheralID);
    auto operation = TestOperation::make(beacon, peripheralID);
    operation->hold = true;
    operation->connectedCap = row.cap;
    auto report = schedule(operation);
    central->world.runUntilIdle();
    ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateConnected);
    double now = 0;
    for (double at : row.progressAt) {
      advanceBy(at - now);
      now = at;
      // The note is posted onto the manager's queue, where the operation's own work runs.
      manager->queue()->async([operation] { operation->noteProgress(); });
    }
    // 0.2 s before the expected failure nothing may have been reported. The next 0.4 s must bring
    // the failure, which allows for the timer's leeway.
    advanceBy(row.failsAt - 0.2 - now);
    EXPECT_EQ(report->calls(), 0);
    advanceBy(0.4);
    ASSERT_EQ(report->failures, 1);
    EXPECT_EQ(report->error->localizedDescription, "Beacon operation did timeout.");
    // The failed job is drained before the next row reuses the beacon.
    central->world.runUntilIdle();
  }
}

// States 0 to 9 map to their texts in enum order. Any other value, above or below, gives "Not
// Defined".
TEST(KSBeaconOperationNames, EveryStateHasItsTextAndOtherValuesNone) {
  const std::vector<std::string> names{"Unknown",       "Scheduled", "Preparing", "Connecting", "Connected",
                                       "Disconnecting", "Succeeded", "Failed",    "Canceled",   "Waiting"};
  for (int state = 0; state < 10; ++state) EXPECT_EQ(stringForBeaconOperationState(state), names[state]);
  EXPECT_EQ(stringForBeaconOperationState(10), "Not Defined");
  EXPECT_EQ(stringForBeaconOperationState(-1), "Not Defined");
}

// Setting Connected again at 8 s restarts the full 10 s. The timeout therefore comes at 18 s, not
// 10 s, and Connected is reported twice.
TEST_F(OperationFixture, SettingATimedStateAgainRestartsItsFullTimeout) {
  radio()->setDefaultConnectScript({.latencySeconds = 0});
  auto operation = TestOperation::make(beacon, peripheralID);
  operation->hold = true;
  auto report = schedule(operation);
  central->world.runUntilIdle();
  ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateConnected);
  advanceTo(8);
  manager->queue()->async([operation] { operation->setBeaconOperationState(KSBeaconOperationStateConnected); });
  advanceTo(17.9);
  EXPECT_EQ(report->calls(), 0);
  EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Connected"), 2);
  advanceTo(18.2);  // the 10 s of Connected, counted from 8, and the timer's leeway
  ASSERT_EQ(report->failures, 1);
  // The failure lands within 0.15 s of 18 s.
  EXPECT_NEAR(report->at, 18, 0.15);
  EXPECT_EQ(report->error->localizedDescription, "Beacon operation did timeout.");
  // Timeout errors carry code -1 in this operation's own domain.
  EXPECT_EQ(report->error->domain, "com.kestrine.TestOperation");
  EXPECT_EQ(report->error->code, -1);
  EXPECT_TRUE(operation->didTimeoutWhenConnected());
}

// A delegate that connects at once and records the order of what it is told.
class ScriptedDelegate final : public KSBeaconOperationDelegate {
 public:
  // The delegate always lets the operation start.
  bool operationShouldStart(const std::shared_ptr<KSOperation>&) override { return true; }
  // Returns whatever peripheral the test stored. A delegate left unset knows none, which drives
  // the "Peripheral is nil" case.
  Peripheral operationPeripheralForIdentifier(const Operation&, const std::optional<platform::Uuid>&) override {
    return peripheral;
  }
  // Records the request, then posts `connected()` onto the operation's queue. The connection
  // therefore completes after this call returns, never inside it.
  void operationNeedsCentralManagerToConnectPeripheral(const Operation& o, const Peripheral&) override {
    calls.push_back("connect");
    o->queue()->async([o] { o->connected(); });
  }
  void operationCentralManagerCanDisconnectPeripheral(const Operation&, const Peripheral&) override {
    calls.push_back("disconnect");
  }
  void operationDidSucceed(const Operation&) override { calls.push_back("succeeded"); }
  // Records the error text together with the state the operation is in when told. This shows
  // whether the failure is reported before or after the state changes.
  void operationDidFailWithError(const Operation& o, const platform::Error& e) override {
    calls.push_back("failed " + e.localizedDescription + " in " + std::string(stringForBeaconOperationState(
                                                                      o->beaconOperationState())));
  }
  // Records the state at the moment of the timeout. The test expects Connected, so the timeout is
  // reported before the state moves to Failed.
  void operationDidTimeout(const Operation& o) override {
    calls.push_back("timeout in " + std::string(stringForBeaconOperationState(o->beaconOperationState())));
  }
  Peripheral peripheral;
  std::vector<std::string> calls;
};

// Order on a connected timeout: the delegate first hears the timeout while still in Connected,
// then hears the failure once the state is Failed.
TEST_F(OperationFixture, AConnectedTimeoutTellsTheDelegateFirstThenFails) {
  auto delegate = std::make_shared<ScriptedDelegate>();
  delegate->peripheral = central->client->retrievePeripheralWithIdentifier(peripheralID);
  auto operation = TestOperation::make(beacon, peripheralID);
  operation->hold = true;
  operation->setDelegate(delegate);
  // Started directly with the manager's queue and the world's scheduler, without the fixture's
  // schedule(), so that only this delegate is involved.
  operation->setQueue(manager->queue(), central->world.scheduler);
  operation->start();
  // 10.5 s is just past the 10 s bound of Connected, with the link held.
  advanceBy(10.5);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"connect", "timeout in Connected", "failed Beacon operation did timeout. in Failed"}));
  EXPECT_TRUE(operation->didTimeoutWhenConnected());
  EXPECT_TRUE(operation->isFinished());
}

TEST_F(OperationFixture, NoPeripheralFailsWithPeripheralIsNil) {
  auto delegate = std::make_shared<ScriptedDelegate>();  // knows no peripheral
  auto operation = TestOperation::make(beacon, peripheralID);
  operation->setDelegate(delegate);
  operation->setQueue(manager->queue(), central->world.scheduler);
  operation->start();
  central->world.runUntilIdle();
  // With no peripheral, the operation never asks to connect. Its only call is the failure, already
  // in Failed.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"failed Peripheral is nil in Failed"}));
}

// Three cases: never connected, connected, and waited for the identifier. The peripheral
// identifier is carried to the duplicate only when the original never connected. Retry count,
// beacon, opcode, data, callbacks and the waited flag are always carried.
TEST_F(OperationFixture, DuplicatesCarryTheJobAndTheIdentifierOnlyWhenNeverConnected) {
  struct Row {
    const char* name;
    bool connect;
    bool waited;
  };
  for (const Row& row : {Row{"never connected", false, false}, Row{"connected", true, false},
                         Row{"waited", false, true}}) {
    SCOPED_TRACE(row.name);
    auto original = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, 16, Bytes{0x01, 0x02});
    auto report = watch(original);
    original->setRetryCount(2);
    if (row.waited) original->waitForPeripheralIdentifier();
    // Calls the base step directly, so the state records a connection without any GATT traffic
    // from the subclass.
    if (row.connect) original->KSBeaconOperation::connected();  // the state step alone, no GATT
    auto copy = std::static_pointer_cast<KSBeaconControlOperation>(original->duplicateForRetry());
    ASSERT_NE(copy, original);
    EXPECT_EQ(copy->peripheralIdentifier(), row.connect ? std::nullopt : std::optional(peripheralID));
    EXPECT_EQ(copy->retryCount(), 2);
    EXPECT_EQ(copy->beacon(), beacon);
    EXPECT_EQ(copy->didWaitForPeripheral(), row.waited);
    EXPECT_FALSE(copy->didConnect());
    // A duplicate starts afresh, in Unknown and never connected, whatever state the original
    // reached.
    EXPECT_EQ(copy->beaconOperationState(), KSBeaconOperationStateUnknown);
    EXPECT_EQ(copy->opcode(), 16);
    EXPECT_EQ(copy->data(), (Bytes{0x01, 0x02}));
    // The caller's callbacks travel with it: a report of the copy reaches the same caller.
    report->statuses.clear();
    // A status and a completion reported by the copy arrive in the original's report. This shows
    // the callbacks were shared with the copy.
    copy->setBeaconOperationState(KSBeaconOperationStateScheduled);
    copy->reportCompletion(std::nullopt);
    EXPECT_EQ(report->statuses, (std::vector<std::string>{"Scheduled"}));
    EXPECT_EQ(report->successes, 1);
    // An operation that waited is never retried by the count; one that did not is, while below it.
    EXPECT_EQ(copy->shouldRetry(), !row.waited);
  }
}

// After discovery, 0x1D is written once immediately and then again each time the previous answer
// arrives, 50 ms apart. Stopping lets the write already in flight finish, after which the loop
// completes once.
TEST_F(OperationFixture, KeepAliveWritesEachRoundAfterTheAnswerAndStopsAfterTheWriteInFlight) {
  // All GATT latencies are zero, so the only spacing between rounds is the 50 ms status delay.
  constexpr SimGattServer::Latencies kInstant{.discovery = 0, .read = 0, .write = 0, .notifySwitch = 0, .notification = 0};
  const platform::Uuid id = platform::Uuid::random();
  auto quick = addBeacon(id, kInstant);
  auto statusApp = SimBeaconApplication::install(quick, radio()->timeline(), gattUUID(KSCharacteristicUUIDStringControl),
                                                 gattUUID(KSCharacteristicUUIDStringIndicator));
  statusApp->setStatusBlock({0x01, 0x02, 0x03});
  statusApp->setStatusDelay(0.05);
  radio()->setDefaultConnectScript({.latencySeconds = 0});
  beacon->setPeripheralIdentifier(id);
  auto operation = TestOperation::make(beacon, id);
  operation->keepAlive = true;
  auto report = schedule(operation);
  advanceTo(0.26);
  // The first 1D right after discovery, then one every 50 ms, each after its answer.
  std::vector<std::int64_t> at;
  for (const auto& t : quick->trace()) {
    // Only the operation's own 0x1D writes are kept, not the answers. Their times are turned from
    // microseconds into milliseconds.
    if (!t.answer && t.kind == SimGattServer::Kind::Write && t.bytes == Bytes{0x1D}) at.push_back(t.micros / 1000);
  }
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 50, 100, 150, 200, 250}));
  // Stopping at 0.26 s falls after the sixth write, at 250 ms, has gone out but before its answer.
  operation->stopWritingKeepAliveStatus();
  advanceTo(1);
  // The write of 250 ms completes at 300 ms; no seventh round; then the completion.
  EXPECT_EQ(statusApp->statusRequests(), 6);
  EXPECT_EQ(operation->keepAliveCompletions, 1);
  EXPECT_EQ(report->successes, 1);
  // The flag stays: a later start completes at once, writing nothing.
  operation->restartKeepAlive();
  EXPECT_EQ(operation->keepAliveCompletions, 2);
  EXPECT_EQ(statusApp->statusRequests(), 6);
}

// Logs in and streams a file into Control with one of the two stream steps, then succeeds.
class StreamingOperation final : public KSBeaconOperation {
 public:
  // An empty tag taken by the constructor. Callers pass Token{} through make_shared.
  struct Token {};
  StreamingOperation(Token, std::shared_ptr<KSBeacon> beacon, platform::Uuid id, std::string path, bool ownProgress)
      : KSBeaconOperation(std::move(beacon), id), path_(std::move(path)), ownProgress_(ownProgress) {}
  std::string_view className() const override { return "StreamingOperation"; }
  // The base step comes first, to move the state to Connected. Then the operation logs in,
  // discovers Control and streams the file.
  void connected() override {
    KSBeaconOperation::connected();
    // The callbacks hold only a weak pointer. If the operation is gone when they run, they do
    // nothing.
    std::weak_ptr<KSOperation> weak = weak_from_this();
    kestrineLoginAndDiscoverCharacteristics({KSCharacteristicUUIDStringControl}, [weak](const auto&) {
      auto self = std::static_pointer_cast<StreamingOperation>(weak.lock());
      if (!self) return;
      auto control = characteristicFor(self->discoveredCharacteristics(), KSCharacteristicUUIDStringControl);
      auto done = [weak] {
        if (auto me = std::static_pointer_cast<StreamingOperation>(weak.lock())) me->succeeded();
      };
      // Short form: the current service and the operation's own progress are used. `done` ends the
      // job with success.
      if (!self->ownProgress_) return self->streamFileAtPath(self->path_, control, done, 0.02f);
      // Long form: the service is passed explicitly, and progress goes to this operation's own
      // list instead of the caller's report.
      self->streamFileAtPath(
          self->path_, control, self->currentService(), 0.02f,
          [weak](const auto&, float p) {
            if (auto me = std::static_pointer_cast<StreamingOperation>(weak.lock())) me->commandProgress.push_back(p);
          },
          [done](const std::shared_ptr<KSPeripheralCommand>& command) {
            // The long form's completion receives the command, which must be a stream-file
            // command.
            EXPECT_NE(std::dynamic_pointer_cast<KSStreamFileDataCommand>(command), nullptr);
            done();
          });
    });
  }
  std::vector<float> commandProgress;

 private:
  std::shared_ptr<KSBeaconOperation> makeDuplicate() const override { return nullptr; }
  const std::string path_;
  const bool ownProgress_;
};

// 2056 bytes make 128 chunks of 16 and one of 8, which gives 129 control writes. Progress is
// reported at 0, 1024 and 2048 bytes.
TEST_F(OperationFixture, TheStreamStepsWriteTheFileInSixteenByteChunksWithProgress) {
  velmora::testing::TempDir dir;
  const auto path = (dir.path() / "image.bin").string();
  Bytes file(2056);
  // Byte i holds (i × 7) mod 256, so misordered or dropped chunks change the streamed bytes.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                             static_cast<std::streamsize>(file.size()));
  // Every 1024 bytes (and 0 at the start): the operation's progress in the short form, the
  // caller's own block in the long one.
  const std::vector<float> fractions{0.0f, 1024.0f / 2056.0f, 2048.0f / 2056.0f};
  for (bool ownProgress : {false, true}) {
    SCOPED_TRACE(ownProgress ? "service and progress given" : "current service, operation's progress");
    beacon->setPeripheralIdentifier(peripheralID);
    // Control writes pile up across rounds, so only those made after this point are counted.
    const std::size_t before = controlWrites().size();
    auto operation = std::make_shared<StreamingOperation>(StreamingOperation::Token{}, beacon, peripheralID, path,
                                                          ownProgress);
    auto report = schedule(operation);
    advanceBy(5);
    ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
    const auto writes = controlWrites();
    ASSERT_EQ(writes.size() - before, 129u);
    Bytes streamed;
    for (std::size_t i = before; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), i + 1 == writes.size() ? 8u : 16u);
      streamed.insert(streamed.end(), writes[i].begin(), writes[i].end());
    }
    EXPECT_EQ(streamed, file);
    // Progress goes to exactly one place: the caller's report in the short form, or the
    // operation's list in the long form.
    EXPECT_EQ(ownProgress ? operation->commandProgress : report->progress, fractions);
    EXPECT_TRUE(ownProgress ? report->progress.empty() : operation->commandProgress.empty());
  }

  // A file that is not there fails the operation with the command's error.
  beacon->setPeripheralIdentifier(peripheralID);
  const std::size_t before = controlWrites().size();
  const auto missing = (dir.path() / "missing.bin").string();
  // Streaming a missing file fails the operation with the command's own domain and text. Nothing
  // is written to Control.
  auto report = schedule(
      std::make_shared<StreamingOperation>(StreamingOperation::Token{}, beacon, peripheralID, missing, false));
  advanceBy(2);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->domain, "com.kestrine.KSStreamFileDataCommand");
  EXPECT_EQ(report->error->localizedDescription, "File not found at path " + missing);
  EXPECT_EQ(controlWrites().size(), before);
}

}  // namespace
}  // namespace velmora::kestrine
