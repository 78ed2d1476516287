// The operation manager on the simulated radio with the real central client: one operation at
// a time, region monitoring, waiting for identifiers, put-aside operations, central events,
// retries and the reports the caller gets.
#include "beacons/configuration/KSBeaconOperationManager.h"

#include <gtest/gtest.h>

#include "beacons/configuration/KSBeaconControlOperation.h"
#include "beacons/configuration/KSBeaconDataRequestOperation.h"
#include "testing/OperationTestSupport.h"
#include "platform/bluetooth/Peripheral.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::sim::SimGattServer;
using platform::sim::SimBeaconApplication;
using testsupport::OperationFixture;
using testsupport::TestOperation;

// A lost-connection error from the GATT error set, used below to drop a live link. Unlike a
// disconnect the host asks for, a disconnect with an error is what sends a job to a retry.
platform::Error linkError() { return platform::bluetooth::gatt::makeError(platform::bluetooth::gatt::kConnectionLost, "lost"); }
// A write refusal with code 3 in the GATT error domain. Tests check `code == 3` on a report to see
// that this refusal, not a timeout or a link error, is what reached the caller.
platform::Error writeError() { return platform::Error(std::string(platform::bluetooth::gatt::kErrorDomain), 3, "refused"); }

// Control writes the beacon's server saw, refused ones included.
std::vector<Bytes> controlRequests(const SimGattServer& server) {
  std::vector<Bytes> out;
  // Only trace entries that are not answers count, so each write the beacon received is counted
  // once, whether the server accepted or refused it. Reads and writes to other characteristics are
  // left out, so the result lists one entry per control write of each attempt.
  for (const auto& t : server.trace()) {
    if (!t.answer && t.kind == SimGattServer::Kind::Write && t.uuid == gattUUID(KSCharacteristicUUIDStringControl)) {
      out.push_back(t.bytes);
    }
  }
  return out;
}

// The members used below (beacon, peripheralID, server, app, central, manager, monitoring) and the
// helpers (schedule, advanceBy, advanceTo, hear, addBeacon, radio, discoveries, watch) all come
// from OperationFixture. ManagerTest adds nothing to it.
struct ManagerTest : OperationFixture {};

TEST_F(ManagerTest, OperationsRunOneAfterTheOtherWithMonitoringOffMeanwhile) {
  auto other = std::make_shared<KSBeacon>();
  const platform::Uuid otherID = platform::Uuid::random();
  auto otherServer = addBeacon(otherID);
  other->setPeripheralIdentifier(otherID);
  auto first = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart));
  auto second = schedule(KSBeaconControlOperation::initWithBeacon(other, otherID, KSBeaconOpcodeReset));
  // Before any simulated time passes, scheduling alone turns region monitoring off, and only once
  // for both jobs.
  central->world.runUntilIdle();
  EXPECT_EQ(monitoring->changes(), (std::vector<bool>{false}));
  EXPECT_TRUE(manager->needsBeaconRegionMonitoringAndPeripheralScanningDisabled());
  advanceBy(2);
  ASSERT_EQ(first->successes, 1);
  ASSERT_EQ(second->successes, 1);
  // The second beacon hears nothing before the first job has reported.
  ASSERT_FALSE(otherServer->trace().empty());
  // Trace times are in microseconds and report times in seconds. The second beacon's first traffic
  // may not come before the moment the first job reported.
  EXPECT_GE(static_cast<double>(otherServer->trace().front().micros) / 1e6, first->at);
  // Monitoring goes back on only once both jobs are done. There is no off/on between the two jobs.
  EXPECT_EQ(monitoring->changes(), (std::vector<bool>{false, true}));
  EXPECT_FALSE(manager->needsBeaconRegionMonitoringAndPeripheralScanningDisabled());
}

TEST_F(ManagerTest, MonitoringThatWasOffStaysOff) {
  // The test switches monitoring off itself. That is the single entry in changes below, so the
  // manager neither switches it off again nor switches it back on at the end.
  monitoring->setBeaconRegionMonitoringEnabled(false);
  auto report = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart));
  advanceBy(2);
  EXPECT_EQ(report->successes, 1);
  EXPECT_EQ(monitoring->changes(), (std::vector<bool>{false}));
}

TEST_F(ManagerTest, WithoutAnIdentifierTheOperationWaitsThenTimesOutOnce) {
  struct Row {
    const char* name;
    bool secure;
    double expiry;
  };
  // Without a mode, a job that waits for an identifier gives up after 11 s. A beacon in secure
  // mode gives up after 5 s.
  for (const Row& row : {Row{"no mode", false, 11}, Row{"secure", true, 5}}) {
    SCOPED_TRACE(row.name);
    auto waiting = std::make_shared<KSBeacon>();
    if (row.secure) {
      auto mode = std::make_shared<KSBeaconMode>();
      mode->setBeaconModeID(KSBeaconModeIDSecure);
      waiting->setBeaconMode(mode);
    }
    const double start = now();
    // The operation is given no peripheral identifier, so it cannot connect. It waits in the
    // pending list until the beacon is heard.
    auto operation = KSBeaconControlOperation::initWithBeacon(waiting, std::nullopt, KSBeaconOpcodeRestart);
    auto report = schedule(operation);
    central->world.runUntilIdle();
    EXPECT_EQ(operation->beaconOperationState(), KSBeaconOperationStateWaiting);
    EXPECT_EQ(manager->pendingBeaconOperations().size(), 1u);
    // Just before the bound (10.9 s or 4.9 s) the caller has had no answer. The 30 s that follow
    // let the timeout land, once, within 0.15 s of the bound.
    advanceBy(row.expiry - 0.1);
    EXPECT_EQ(report->calls(), 0);
    advanceBy(30);
    ASSERT_EQ(report->failures, 1);
    EXPECT_NEAR(report->at - start, row.expiry, 0.15);
    EXPECT_EQ(report->error->localizedDescription, "Beacon operation did timeout.");
    EXPECT_EQ(report->retryCount, 0);  // it waited: never retried
    EXPECT_TRUE(manager->pendingBeaconOperations().empty());
  }
  // In neither row does a job that only waited ever reach the fixture's beacon.
  EXPECT_TRUE(server->trace().empty());
}

TEST_F(ManagerTest, AConnectThatNeverCompletesIsPutAsideForANewIdentifier) {
  // With a 1000 s latency, the connect to the known identifier never completes within the test, so
  // the job's own 5 s connect timeout is what ends the attempt.
  radio()->setConnectScript(peripheralID, {.latencySeconds = 1000});
  const platform::Uuid fresh = platform::Uuid::random();
  auto freshServer = addBeacon(fresh);
  for (bool heard : {true, false}) {
    SCOPED_TRACE(heard ? "heard again at 8 s" : "never heard again");
    // The heard round moves the beacon to `fresh` through hear. The identifier is set back here so
    // the second round again aims at the unreachable one.
    beacon->setPeripheralIdentifier(peripheralID);
    const double start = now();
    auto report = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart));
    // At 5.2 s the 5 s connect has given up. The job is not reported; it sits in the pending list
    // in Waiting, for a new identifier.
    advanceBy(5.2);
    EXPECT_EQ(report->calls(), 0) << "put aside unreported at 5 s";
    ASSERT_EQ(manager->pendingBeaconOperations().size(), 1u);
    EXPECT_EQ(manager->pendingBeaconOperations().front()->beaconOperationState(), KSBeaconOperationStateWaiting);
    const int connectionsBefore = discoveries(*freshServer);
    if (heard) {
      // Heard at 8 s, inside the 11 s wait. The put-aside job reruns against `fresh` and opens
      // exactly one new connection there.
      advanceTo(start + 8);
      hear(beacon, fresh);
      advanceBy(2);
      EXPECT_EQ(report->successes, 1);
      EXPECT_EQ(report->failures, 0);
      EXPECT_EQ(discoveries(*freshServer), connectionsBefore + 1);
    } else {
      advanceTo(start + 30);
      ASSERT_EQ(report->failures, 1);
      // Never heard: 5 s of connecting plus 11 s of waiting ends the job at about 16 s. The fresh
      // beacon gets no connection.
      EXPECT_NEAR(report->at - start, 16, 0.3);  // 5 s connecting, then 11 s waiting
      EXPECT_EQ(report->error->localizedDescription, "Beacon operation did timeout.");
      EXPECT_EQ(discoveries(*freshServer), connectionsBefore);
    }
    EXPECT_TRUE(manager->pendingBeaconOperations().empty());
  }
}

TEST_F(ManagerTest, AnIdentifierChangeReplacesAQueuedOperationButNotAConnectedOne) {
  // The first job is slow: its write is answered after a second.
  const platform::Uuid slowID = platform::Uuid::random();
  // The one-second write latency keeps the first job Connected while the identifiers change. The
  // second job therefore stays Scheduled behind it.
  auto slow = addBeacon(slowID, SimGattServer::Latencies{.write = 1});
  auto slowBeacon = std::make_shared<KSBeacon>();
  slowBeacon->setPeripheralIdentifier(slowID);
  auto running = KSBeaconControlOperation::initWithBeacon(slowBeacon, slowID, KSBeaconOpcodeRestart);
  auto runningReport = schedule(running);
  auto queued = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeReset);
  // Retry count 1 on the queued job. Its report still shows 1 at the end, so replacing it after an
  // identifier change does not add to the count.
  queued->setRetryCount(1);
  auto queuedReport = schedule(queued);
  advanceBy(0.5);
  ASSERT_EQ(running->beaconOperationState(), KSBeaconOperationStateConnected);
  ASSERT_EQ(queued->beaconOperationState(), KSBeaconOperationStateScheduled);

  const platform::Uuid moved = platform::Uuid::random();
  auto movedServer = addBeacon(moved);
  hear(beacon, moved);                             // the queued one: replaced
  // The running job's beacon is heard under a random identifier. A connected job keeps its link,
  // which shows up as a single discovery on `slow`.
  hear(slowBeacon, platform::Uuid::random());      // the connected one: ignored
  advanceBy(3);
  EXPECT_EQ(runningReport->successes, 1);
  EXPECT_EQ(queued->beaconOperationState(), KSBeaconOperationStateCanceled);
  // The replaced job is left Canceled and never touched the old identifier's server. Its
  // replacement connects once to `moved` and reports success to the original caller.
  EXPECT_TRUE(server->trace().empty()) << "the replaced operation never connects";
  EXPECT_EQ(discoveries(*movedServer), 1);
  EXPECT_EQ(queuedReport->successes, 1);
  EXPECT_EQ(queuedReport->retryCount, 1);
  EXPECT_EQ(discoveries(*slow), 1);
}

TEST_F(ManagerTest, ABeaconHeardUnderEverNewIdentifiersHoldsItsJobOnlyToTheBound) {
  // Two beacons of one identity, heard by turns every 3 s; neither ever completes a connect.
  const platform::Uuid a = platform::Uuid::random();
  const platform::Uuid b = platform::Uuid::random();
  addBeacon(a);
  addBeacon(b);
  radio()->setConnectScript(a, {.latencySeconds = 100'000});
  radio()->setConnectScript(b, {.latencySeconds = 100'000});
  beacon->setPeripheralIdentifier(a);
  const double start = now();
  // Hearing k lands at start + 3k s, alternating b (odd k) and a (even k). Each hearing therefore
  // is a new identifier for the beacon, and the 200 hearings cover the 600 s run.
  for (int k = 1; k <= 200; ++k) hearAt(start + 3 * k, beacon, k % 2 ? b : a);
  auto report = schedule(KSBeaconControlOperation::initWithBeacon(beacon, a, KSBeaconOpcodeRestart));
  // Each change before the bound re-aims the job (a fresh 5 s connect); past it the job keeps
  // its identifier, its connect times out, and its wait for a new one (11 s) ends it.
  const double bound = 3.0 * KSBeaconOperationMaxPeripheralIdentifierUpdates + 5 + 11 + 3;
  advanceTo(start + 600);
  ASSERT_EQ(report->calls(), 1) << "still running after 600 s";
  EXPECT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "Beacon operation did timeout.");
  EXPECT_LE(report->at - start, bound);
  EXPECT_TRUE(manager->pendingBeaconOperations().empty());
  EXPECT_FALSE(manager->needsBeaconRegionMonitoringAndPeripheralScanningDisabled());
  ASSERT_FALSE(monitoring->changes().empty());
  EXPECT_TRUE(monitoring->changes().back()) << "region monitoring is back on";

  // The next job of the beacon, heard under a working identifier, runs.
  auto next = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeReset));
  advanceBy(2);
  EXPECT_EQ(next->successes, 1);
}

TEST_F(ManagerTest, ACancelledQueuedOperationNeverConnects) {
  auto slowBeacon = std::make_shared<KSBeacon>();
  const platform::Uuid slowID = platform::Uuid::random();
  addBeacon(slowID, SimGattServer::Latencies{.write = 1});
  slowBeacon->setPeripheralIdentifier(slowID);
  auto runningReport = schedule(KSBeaconControlOperation::initWithBeacon(slowBeacon, slowID, KSBeaconOpcodeRestart));
  auto queued = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeReset);
  auto queuedReport = schedule(queued);
  advanceBy(0.5);
  // Cancelled at 0.5 s, while the slow job still holds the queue. The cancelled job gets no report
  // at all, and the fixture's server sees no traffic.
  queued->cancel();
  advanceBy(3);
  EXPECT_EQ(runningReport->successes, 1);
  EXPECT_EQ(queuedReport->calls(), 0);
  EXPECT_TRUE(server->trace().empty());
}

TEST_F(ManagerTest, AConnectNobodyAskedForIsCancelled) {
  auto peripheral = central->client->retrievePeripheralWithIdentifier(peripheralID);
  ASSERT_TRUE(peripheral);
  // The connect comes from the client directly, with no operation behind it. The manager drops it
  // within 0.2 s.
  central->client->connectPeripheral(peripheral);
  advanceBy(0.2);
  EXPECT_EQ(peripheral->state(), platform::bluetooth::PeripheralState::Disconnected);
}

TEST_F(ManagerTest, ADisconnectWhileDisconnectingChangesNothing) {
  auto operation = TestOperation::make(beacon, peripheralID);
  // TestOperation's flag keeps it in Disconnecting after the link is down. A disconnect event
  // arriving then must leave its state, its registration and its report untouched.
  operation->disconnectAndWait = true;
  auto report = schedule(operation);
  advanceBy(1);
  // The link is down; the operation still owns the peripheral and waits in Disconnecting.
  EXPECT_EQ(operation->beaconOperationState(), KSBeaconOperationStateDisconnecting);
  EXPECT_TRUE(manager->isOperationExecutingForPeripheralIdentifier(peripheralID));
  EXPECT_EQ(report->calls(), 0);
}

TEST_F(ManagerTest, AnUnexpectedDisconnectWithoutErrorFails) {
  // The silent application never answers, so the data request stays connected until the host-side
  // cancel at 1 s. That cancel is a disconnect without an error.
  app->setRequestHandler(SimBeaconApplication::silent());
  auto report = schedule(KSBeaconDataRequestOperation::initWithBeacon(beacon, peripheralID, {{0x01}}));
  advanceBy(1);
  central->client->cancelPeripheralConnection(central->client->retrievePeripheralWithIdentifier(peripheralID));
  advanceBy(1);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "Unexpected disconnect from peripheral");
  // The failure carries the operation class's own error domain, not a Bluetooth one.
  EXPECT_EQ(report->error->domain, "com.kestrine.KSBeaconDataRequestOperation");
}

TEST_F(ManagerTest, ALinkLostWithAnErrorRetriesOnceTheBeaconIsHeardAgain) {
  // A two-second write latency. The login write is done by about 2 s, and the next write is still
  // in flight at 3 s when the link drops.
  auto slow = addBeacon(peripheralID, SimGattServer::Latencies{.write = 2});
  auto slowApp = SimBeaconApplication::install(slow, radio()->timeline(), gattUUID(KSCharacteristicUUIDStringControl),
                                               gattUUID(KSCharacteristicUUIDStringIndicator));
  auto operation = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart);
  auto report = schedule(operation);
  // Logged in (the Milk write takes 2 s), the 0B write is in flight when the link drops.
  advanceBy(3);
  ASSERT_EQ(slowApp->controlWrites(), (std::vector<Bytes>{{0x0B}}));
  // The link is dropped with an error. The job is cancelled without a report, a retry with retry
  // count 1 waits in the pending list, and the beacon's identifier is cleared.
  radio()->dropConnections(peripheralID, linkError());
  advanceBy(1);
  EXPECT_EQ(report->calls(), 0);
  EXPECT_EQ(operation->beaconOperationState(), KSBeaconOperationStateCanceled);
  ASSERT_EQ(manager->pendingBeaconOperations().size(), 1u);
  EXPECT_EQ(manager->pendingBeaconOperations().front()->retryCount(), 1);
  EXPECT_FALSE(beacon->peripheralIdentifier());
  // Hearing the beacon again releases the retry. It repeats the same control write and reports
  // success once, with retry count 1.
  hear(beacon, peripheralID);
  advanceBy(8);
  EXPECT_EQ(report->successes, 1);
  EXPECT_EQ(report->failures, 0);
  EXPECT_EQ(report->retryCount, 1);
  EXPECT_EQ(slowApp->controlWrites(), (std::vector<Bytes>{{0x0B}, {0x0B}}));
}

TEST_F(ManagerTest, AJobThatFailedAfterConnectingIsRetriedAtMostOnce) {
  // Refusals are queued for ten control writes, far more than one retry needs. The test checks
  // that the limit, not the supply of errors, ends the job.
  for (int i = 0; i < 10; ++i) server->failNth(SimGattServer::Kind::Write, gattUUID(KSCharacteristicUUIDStringControl), 1, writeError());
  auto report = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart));
  advanceBy(1);
  EXPECT_EQ(report->calls(), 0);
  // After the first attempt fails, hearing the beacon releases its single retry. After that come
  // two connections, two control writes and one failure with the server's code 3.
  hear(beacon, peripheralID);
  advanceBy(30);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->code, 3);
  EXPECT_EQ(discoveries(*server), 2);
  EXPECT_EQ(controlRequests(*server).size(), 2u);
}

// --- mends

TEST_F(ManagerTest, AFailedConnectionAttemptReportsThePlatformErrorOnceAndEnds) {
  // The scripted connect fails after 0.1 s with a platform error. The report carries that same
  // error at about 0.1 s, not a timeout after the 5 s connect bound.
  const platform::Error refused("com.example.radio", 14, "Peer removed pairing information");
  radio()->setConnectScript(peripheralID, {.latencySeconds = 0.1, .failure = refused});
  auto operation = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart);
  auto report = schedule(operation);
  advanceBy(0.5);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(*report->error, refused);
  EXPECT_NEAR(report->at, 0.1, 0.01);
  // Over at once: not left Connecting for its timer, never put aside or run again.
  EXPECT_EQ(operation->beaconOperationState(), KSBeaconOperationStateFailed);
  EXPECT_TRUE(operation->isFinished());
  const auto statuses = report->statuses;
  EXPECT_EQ(statuses.back(), "Failed");
  // Another 60 s change neither the report count nor the statuses. "Connecting" appears only once,
  // so the failed connect was neither retried nor put aside.
  advanceBy(60);
  EXPECT_EQ(report->calls(), 1);
  EXPECT_EQ(report->statuses, statuses);
  EXPECT_TRUE(manager->pendingBeaconOperations().empty());
  EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Connecting"), 1);
}

TEST_F(ManagerTest, AFailureRestartsTheWaitOfAnotherJobOfTheBeaconAndIsStillReported) {
  // This job has no identifier, so it waits. Meanwhile the data request for the same beacon fails
  // on its refused write within the first second.
  auto waiting = KSBeaconControlOperation::initWithBeacon(beacon, std::nullopt, KSBeaconOpcodeRestart);
  auto waitingReport = schedule(waiting);
  server->failNth(SimGattServer::Kind::Write, gattUUID(KSCharacteristicUUIDStringControl), 1, writeError());
  auto failing = schedule(KSBeaconDataRequestOperation::initWithBeacon(beacon, peripheralID, {{0x01}}));
  advanceBy(1);
  ASSERT_EQ(failing->failures, 1);
  EXPECT_EQ(failing->error->code, 3);
  const double failedAt = failing->at;
  advanceBy(30);
  ASSERT_EQ(waitingReport->failures, 1);
  // The waiting job does not keep its original deadline. It times out 11 s after the other job's
  // failure.
  EXPECT_NEAR(waitingReport->at, failedAt + 11, 0.15) << "its wait starts again at the other job's failure";
}

TEST_F(ManagerTest, AnOperationStartedWhileItsPeripheralIsOwnedFailsAsBusy) {
  auto slow = addBeacon(peripheralID, SimGattServer::Latencies{.write = 2});
  auto owner = schedule(KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart));
  advanceBy(0.5);
  ASSERT_TRUE(manager->isOperationExecutingForPeripheralIdentifier(peripheralID));
  // Started by hand past the manager's queue, as a second queue would.
  auto intruder = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeReset);
  auto intruderReport = watch(intruder);
  intruder->setDelegate(manager);
  intruder->setQueue(manager->queue(), central->world.scheduler);
  intruder->start();
  advanceBy(0.5);
  ASSERT_EQ(intruderReport->failures, 1);
  // Ending the refused operation must not remove the owner's registration under the shared
  // identifier.
  EXPECT_TRUE(manager->isOperationExecutingForPeripheralIdentifier(peripheralID))
      << "the refused operation's end leaves the owner's registration alone";
  advanceBy(5);
  EXPECT_EQ(intruderReport->error->localizedDescription, "Peripheral is busy with another beacon operation");
  EXPECT_EQ(owner->successes, 1) << "the owner keeps its peripheral";
  // Only the owner's one control write reaches the beacon. The intruder failed as busy without
  // writing.
  EXPECT_EQ(controlRequests(*slow), (std::vector<Bytes>{{0x0B}}));
}

TEST_F(ManagerTest, CancelWhileConnectedDropsTheLinkAndReportsNothing) {
  addBeacon(peripheralID, SimGattServer::Latencies{.write = 2});
  auto operation = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart);
  auto report = schedule(operation);
  advanceBy(0.5);
  ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateConnected);
  // Cancelled while Connected. The peripheral ends Disconnected, the registration is gone, the
  // last status is "Canceled" and the caller hears nothing.
  operation->cancel();
  advanceBy(5);
  EXPECT_EQ(report->calls(), 0);
  EXPECT_EQ(report->statuses.back(), "Canceled");
  EXPECT_EQ(operation->peripheral()->state(), platform::bluetooth::PeripheralState::Disconnected);
  // The identifier is cleared, so the beacon's next job waits until the beacon is heard again.
  EXPECT_FALSE(beacon->peripheralIdentifier()) << "the beacon is heard again before its next job";
  EXPECT_FALSE(manager->isOperationExecutingForPeripheralIdentifier(peripheralID));
}

TEST_F(ManagerTest, ACancelledWaitingJobLeavesThePendingListAndTheBeaconsNextJobRuns) {
  auto cancelled = KSBeaconControlOperation::initWithBeacon(beacon, std::nullopt, KSBeaconOpcodeRestart);
  auto cancelledReport = schedule(cancelled);
  advanceBy(1);
  ASSERT_EQ(cancelled->beaconOperationState(), KSBeaconOperationStateWaiting);
  // Cancelling a job that waits in the pending list removes it there, without sending it through
  // the manager's queue.
  cancelled->cancel();
  central->world.runUntilIdle();
  EXPECT_TRUE(manager->pendingBeaconOperations().empty());

  auto next = schedule(KSBeaconControlOperation::initWithBeacon(beacon, std::nullopt, KSBeaconOpcodeReset));
  advanceBy(1);
  // The identifier is cleared first, so that hear counts as an update and releases the new waiting
  // job.
  beacon->setPeripheralIdentifier(std::nullopt);
  hear(beacon, peripheralID);
  advanceBy(3);
  ASSERT_EQ(next->successes, 1) << (next->error ? next->error->localizedDescription : "");
  // Only the second job's single control write reaches the server. The cancelled job never
  // connected, and it stays Canceled instead of being put back to Waiting.
  EXPECT_EQ(controlRequests(*server), (std::vector<Bytes>{{0x0C}}));
  advanceBy(30);
  EXPECT_EQ(cancelledReport->calls(), 0);
  EXPECT_EQ(cancelled->beaconOperationState(), KSBeaconOperationStateCanceled) << "never sent back to Waiting";
  EXPECT_EQ(cancelledReport->statuses.back(), "Canceled");
  EXPECT_TRUE(manager->pendingBeaconOperations().empty());
}

// The first attempt's write fails, so the manager makes a retry that waits for the beacon to
// be heard again; the host cancels the job it holds (the first attempt) while the failure is
// decided, or once the retry waits. Neither the retry nor anything else reports afterwards.
TEST_F(ManagerTest, ACancelReachesTheRetryOfTheAttemptItWasGiven) {
  for (bool whileFailing : {true, false}) {
    SCOPED_TRACE(whileFailing ? "cancel while the failure is decided" : "cancel while the retry waits");
    beacon->setPeripheralIdentifier(peripheralID);
    // One refused control write per round. The first attempt fails once it is connected, and the
    // manager then makes a retry that waits for the beacon to be heard.
    server->failNth(SimGattServer::Kind::Write, gattUUID(KSCharacteristicUUIDStringControl), 1, writeError());
    const int connectionsBefore = discoveries(*server);
    auto operation = TestOperation::make(beacon, peripheralID);
    operation->retries = 1;
    auto report = schedule(operation);
    std::weak_ptr<TestOperation> weak = operation;
    // Captured weakly, so the block set on the operation holds no owning reference to it. In the
    // first row the block cancels the operation as soon as it reports "Failed".
    operation->setBeaconOperationStatusBlock([weak, whileFailing, report](const auto&, const std::string& text) {
      report->statuses.push_back(text);
      if (auto op = weak.lock(); op && whileFailing && text == "Failed") op->cancel();
    });
    advanceBy(2);
    // At 2 s the first attempt is Failed and nothing has been reported. The cancel, in either row,
    // must reach the retry.
    ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateFailed);
    EXPECT_EQ(report->calls(), 0);
    if (!whileFailing) {
      ASSERT_EQ(manager->pendingBeaconOperations().size(), 1u) << "the retry waits";
      operation->cancel();
      central->world.runUntilIdle();
    }
    // In both rows the pending list is empty and the next hearing releases nothing. The only
    // connection in the round is the first attempt's one, and nothing is reported.
    EXPECT_TRUE(manager->pendingBeaconOperations().empty());
    hear(beacon, peripheralID);
    advanceBy(30);
    EXPECT_EQ(report->calls(), 0);
    EXPECT_EQ(discoveries(*server), connectionsBefore + 1) << "the retry never connects";
  }
}

TEST_F(ManagerTest, ARepeatedConnectEventKeepsTheRunningJobsLink) {
  auto slow = addBeacon(peripheralID, SimGattServer::Latencies{.write = 2});
  auto operation = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart);
  auto report = schedule(operation);
  advanceBy(0.5);
  ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateConnected);
  // The platform tells of the same connection once more.
  manager->centralManagerDidConnectPeripheral(operation->peripheral());
  advanceBy(0.1);
  EXPECT_EQ(operation->peripheral()->state(), platform::bluetooth::PeripheralState::Connected);
  advanceBy(5);
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_EQ(report->failures, 0);
  EXPECT_EQ(discoveries(*slow), 1);
  EXPECT_EQ(controlRequests(*slow), (std::vector<Bytes>{{0x0B}}));
}

// The end of an earlier job's link, told after the next job of the beacon asked for its own
// connection (a cancelled job's disconnect delivered late): the new job keeps its place, takes
// its connection when it comes and runs.
TEST_F(ManagerTest, ALateDisconnectOfAnEarlierLinkLeavesAConnectingJobItsConnection) {
  // Default server latencies. The 0.5 s connect script keeps the job Connecting at 0.2 s, when the
  // stray disconnect arrives.
  auto slow = addBeacon(peripheralID, SimGattServer::Latencies{});
  radio()->setDefaultConnectScript({.latencySeconds = 0.5});
  auto operation = KSBeaconControlOperation::initWithBeacon(beacon, peripheralID, KSBeaconOpcodeRestart);
  auto report = schedule(operation);
  advanceBy(0.2);
  ASSERT_EQ(operation->beaconOperationState(), KSBeaconOperationStateConnecting);
  // A disconnect without an error, for a peripheral whose connect has not completed yet. The job
  // keeps its place, takes the connection at 0.5 s and writes once.
  manager->centralManagerDidDisconnectPeripheral(operation->peripheral(), std::nullopt);
  advanceBy(5);
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_EQ(report->failures, 0);
  EXPECT_EQ(controlRequests(*slow), (std::vector<Bytes>{{0x0B}}));
}

}  // namespace
}  // namespace velmora::kestrine
