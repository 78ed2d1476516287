/*
 * Exercises KSRequestDataCommand and KSRequestDataCommandOperation against a simulated GATT
 * server. The fixture connects a maker service and installs a Control write handler that counts
 * the request bytes received. Once that count reaches a packet's length byte, the handler notifies
 * each queued reply on Indicator. The cases check how requests are cut into packets, how replies
 * are gathered from notifications, how missing characteristics and empty services appear in
 * errors, and how cancel silences a command and queued operations. Time moves only through
 * scheduler->advanceBy.
 */
#include "beacons/configuration/KSRequestDataCommand.h"

#include "beacons/configuration/KSRequestDataCommandOperation.h"
#include "beacons/foundation/KSOperationQueue.h"

#include "testing/GattCommandTestSupport.h"
#include "testing/HexBytes.h"

namespace velmora::kestrine {
namespace {

using namespace testsupport;
using velmora::testing::hexBytes;

// Fills the buffer with the bytes 0, 1, 2, and so on; each value is i modulo 256.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

struct RequestDataTest : GattFixture {
  std::shared_ptr<platform::bluetooth::GattService> service;
  // Replies the beacon notifies on Indicator once a whole request has come in.
  std::vector<Bytes> replies;

  void SetUp() override {
    connect({makerService()});
    service = discoveredMaker();
    // packet[2] is the request's total length, and each packet carries size minus 3 payload bytes
    // after its header. Replies go out once the running count reaches that total: for 40 bytes the
    // count goes 17, 34, 40, so replies follow the third packet. A 0-byte request sends a
    // header-only packet, and 0 < 0 is false, so it triggers replies at once.
    link->server->setWriteHandler(gattUUID(KSCharacteristicUUIDStringControl), [this](SimGattServer& server, const Bytes& packet) {
      received += packet.size() - 3;
      if (received < packet[2]) return;
      for (const auto& r : replies) server.notify(gattUUID(KSCharacteristicUUIDStringIndicator), r);
    });
  }
  std::shared_ptr<KSRequestDataCommand> command(Bytes request) {
    // The count is reset for each command because the handler keeps adding to it across requests.
    received = 0;
    return KSRequestDataCommand::createWithStrings(link->peripheral, commandQueue, service,
                                                   KSCharacteristicUUIDStringIndicator,
                                                   KSCharacteristicUUIDStringControl, std::move(request));
  }
  std::size_t received = 0;
};

// Every packet starts with 13 F0 and the length byte (0x28 = 40, 0x11 = 17, 0x12 = 18), followed
// by at most 17 request bytes. So 40 splits 17 + 17 + 6, 18 splits 17 + 1, and an empty request
// still sends one packet.
TEST_F(RequestDataTest, CutsTheRequestInto17BytePacketsCarryingTheTotalLength) {
  const struct {
    std::size_t length;
    std::vector<std::string_view> packets;
  } cases[] = {
      {40, {"13F028 00010203 04050607 08090a0b 0c0d0e0f 10", "13F028 11121314 15161718 191a1b1c 1d1e1f20 21",
            "13F028 22232425 2627"}},
      {17, {"13F011 00010203 04050607 08090a0b 0c0d0e0f 10"}},
      {18, {"13F012 00010203 04050607 08090a0b 0c0d0e0f 10", "13F012 11"}},
      {0, {"13F000"}},
  };
  // The reply 00 claims zero bytes, so each command completes at once with an empty response.
  replies = {hexBytes("00")};
  for (const auto& c : cases) {
    // Writes accumulate on the server across cases, so only those after before belong to this
    // case.
    const auto before = link->server->writes(gattUUID(KSCharacteristicUUIDStringControl)).size();
    auto request = command(counting(c.length));
    const Outcome outcome = run(request);
    EXPECT_EQ(outcome.calls, 1) << c.length;
    EXPECT_FALSE(outcome.error);
    const auto writes = link->server->writes(gattUUID(KSCharacteristicUUIDStringControl));
    std::vector<Bytes> expected;
    for (auto p : c.packets) expected.push_back(hexBytes(p));
    EXPECT_EQ(std::vector<Bytes>(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()), expected)
        << c.length;
    EXPECT_TRUE(request->responseData().empty());
  }
}

TEST_F(RequestDataTest, GathersTheReplyFromItsNotificationsAndSwitchesThemOff) {
  // Both replies claim 0x1E = 30 bytes. The first carries 19 (A0 to B2) and the second 11 (C0 to
  // CA) plus FF, so 19 + 11 reaches 30, FF is dropped, and indexes 18, 19 and 29 hold B2, C0 and
  // CA.
  Bytes first{0x1E}, second{0x1E};
  for (int i = 0; i < 19; ++i) first.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (int i = 0; i < 11; ++i) second.push_back(static_cast<std::uint8_t>(0xC0 + i));
  second.push_back(0xFF);  // more than expected: ignored
  replies = {Bytes{}, first, second, Bytes{0x1E, 0x99}};  // an empty one changes nothing; the last comes too late
  auto request = command(counting(3));
  const Outcome outcome = run(request);
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(request->responseData().size(), 30u);
  EXPECT_EQ(request->responseData()[18], 0xB2);
  EXPECT_EQ(request->responseData()[19], 0xC0);
  EXPECT_EQ(request->responseData()[29], 0xCA);
  // Once the reply is complete, the command has switched Indicator notifications off on the
  // server.
  EXPECT_FALSE(link->server->isNotifying(gattUUID(KSCharacteristicUUIDStringIndicator)));
}

// The first byte of each notification is the reply's claimed total; appendReply adds at most the
// bytes still missing and returns whether the response has reached that total. For example, 03 AA
// then 03 BB CC DD gives AA BB CC with DD dropped.
TEST(RequestDataReplyTest, TakesWhatANotificationCarriesAndNeverMore) {
  const struct {
    std::vector<std::string_view> notifications;
    std::string_view response;
    bool complete;
  } cases[] = {
      {{"00"}, "", true},
      {{""}, "", false},
      {{"03 AA"}, "AA", false},             // shorter than it claims: what it carries
      {{"03 AA", "03 BB CC DD"}, "AA BB CC", true},
      {{"02 AA BB CC"}, "AA BB", true},
      {{"02 AA BB", "02 CC"}, "AA BB", true},  // complete already: adds nothing
  };
  for (const auto& c : cases) {
    Bytes response;
    bool complete = false;
    for (auto n : c.notifications) complete = KSRequestDataCommand::appendReply(response, hexBytes(n));
    EXPECT_EQ(response, hexBytes(c.response));
    EXPECT_EQ(complete, c.complete);
  }
}

// The unknown UUID 1234 makes the command fail instead of waiting, and the message names both
// UUIDs it looked for.
TEST_F(RequestDataTest, NamesMissingCharacteristicsAndServicesWithoutAny) {
  auto wrong = KSRequestDataCommand::createWithStrings(link->peripheral, commandQueue, service, "1234",
                                                       KSCharacteristicUUIDStringControl, counting(2));
  Outcome outcome = run(wrong);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "com.kestrine.KSWriteCharacteristicDataCommand");
  EXPECT_EQ(outcome.error->localizedDescription,
            "Missing read or write characteristic 1234 67A29537-CA4A-4536-ABEC-8B5C0A5B425B");

  // Reconnecting with a service that has no characteristics gives a different message, which
  // states the count.
  connect({{gattUUID("FEC4"), {}}});
  link->peripheral->discoverServices(std::nullopt);
  // Service discovery completes only when the scheduler advances.
  scheduler->advanceBy(0.1);
  auto empty = KSRequestDataCommand::createWithStrings(link->peripheral, commandQueue, link->peripheral->services()->front(),
                                                       KSCharacteristicUUIDStringIndicator,
                                                       KSCharacteristicUUIDStringControl, counting(2));
  outcome = run(empty);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->localizedDescription, "Service with UUID <fec4> has 0 characteristics.");
}

TEST_F(RequestDataTest, CancelSwitchesNotificationsOffAndReportsNothing) {
  replies = {};  // the beacon never answers
  auto request = command(counting(4));
  Outcome outcome;
  start(request, outcome);
  // By now the command has switched Indicator notifications on and is waiting for a reply that
  // never comes.
  scheduler->advanceBy(1);
  EXPECT_TRUE(link->server->isNotifying(gattUUID(KSCharacteristicUUIDStringIndicator)));
  // cancel() clears the completion and, through the command's clean-up, switches notifications
  // off, so calls stays 0.
  request->cancel();
  scheduler->advanceBy(1);
  EXPECT_FALSE(link->server->isNotifying(gattUUID(KSCharacteristicUUIDStringIndicator)));
  EXPECT_EQ(outcome.calls, 0);
}


// Requests as queued operations, one at a time, with a delegate held through its interface:
// each reply reaches the delegate in order and is kept as the operation's responseData; a
// failed write reaches it as an error; an operation cancelled in the middle of its exchange
// tells nothing, and the one queued after it, cancelled too, never writes.
TEST_F(RequestDataTest, QueuedRequestOperationsTellTheirDelegateEachReplyOrError) {
  platform::dispatch::Scheduler::setShared(scheduler);  // the operations' start thread
  struct Delegate final : KSRequestDataCommandOperationDelegate {
    // Returning true lets the queue start every operation.
    bool operationShouldStart(const std::shared_ptr<KSOperation>&) override { return true; }
    void operationDidReceiveData(const std::shared_ptr<KSRequestDataCommandOperation>& op, const Bytes& data) override {
      heard.push_back({op, data, std::nullopt});
    }
    void operationDidFailWithError(const std::shared_ptr<KSRequestDataCommandOperation>& op,
                                   const platform::Error& error) override {
      heard.push_back({op, {}, error});
    }
    struct Heard {
      std::shared_ptr<KSRequestDataCommandOperation> operation;
      Bytes data;
      std::optional<platform::Error> error;
    };
    std::vector<Heard> heard;
  };
  auto concrete = std::make_shared<Delegate>();
  // The delegate is passed as the request-data interface type, which commandFinished() must reach
  // through its dynamic cast.
  std::shared_ptr<KSRequestDataCommandOperationDelegate> delegate = concrete;
  auto queue = KSOperationQueue::create("requests", scheduler);
  // With one operation at a time, the second request is written only after the first has its
  // reply.
  queue->setMaxConcurrentOperationCount(1);
  auto make = [&](Bytes request) {
    auto op = KSRequestDataCommandOperation::create(link->peripheral, commandQueue, service, std::move(request));
    op->setDelegate(delegate);
    queue->addOperation(op);
    return op;
  };
  auto controlWrites = [&] { return link->server->writes(gattUUID(KSCharacteristicUUIDStringControl)); };

  // Replies in order; the beacon's reply is 2 bytes for every request.
  replies = {hexBytes("02 AB CD")};
  auto first = make({0x01});
  auto second = make({0x02, 0x03});
  scheduler->advanceBy(2);
  ASSERT_EQ(concrete->heard.size(), 2u);
  EXPECT_EQ(concrete->heard[0].operation, first);
  EXPECT_EQ(concrete->heard[0].data, hexBytes("AB CD"));
  EXPECT_EQ(concrete->heard[1].operation, second);
  EXPECT_FALSE(concrete->heard[1].error);
  EXPECT_EQ(second->responseData(), hexBytes("AB CD"));
  EXPECT_EQ(second->requestData(), (Bytes{0x02, 0x03}));
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
  EXPECT_EQ(controlWrites().size(), 2u);

  // A refused write is the delegate's error, and the operation ends.
  link->server->failNth(SimGattServer::Kind::Write, gattUUID(KSCharacteristicUUIDStringControl), 1,
                        platform::Error(std::string(platform::bluetooth::gatt::kErrorDomain), 3, "refused"));
  auto refused = make({0x04});
  scheduler->advanceBy(2);
  ASSERT_EQ(concrete->heard.size(), 3u);
  ASSERT_TRUE(concrete->heard[2].error);
  EXPECT_EQ(concrete->heard[2].error->code, 3);
  EXPECT_TRUE(refused->isFinished());

  // The beacon stays silent; the first is cancelled mid-exchange, the queued one with it.
  replies = {};
  auto silent = make({0x05});
  auto queued = make({0x06});
  // After one second, silent has written its request and waits, while queued is still waiting
  // behind it.
  scheduler->advanceBy(1);
  const auto writesAtCancel = controlWrites().size();
  ASSERT_TRUE(silent->isExecuting());
  ASSERT_NE(silent->command(), nullptr);
  queue->cancelAllOperations();
  // Replies are restored, so a request written after the cancel would be answered and would show
  // up in heard.
  replies = {hexBytes("02 AB CD")};
  // A late reply notified after the cancel must not reach the delegate.
  link->server->notify(gattUUID(KSCharacteristicUUIDStringIndicator), hexBytes("02 AB CD"));
  scheduler->advanceBy(5);
  EXPECT_EQ(concrete->heard.size(), 3u) << "nothing is told after the cancel";
  EXPECT_EQ(controlWrites().size(), writesAtCancel) << "the queued request is never written";
  EXPECT_TRUE(silent->isFinished());
  // queued was cancelled before it started, so either state is accepted.
  EXPECT_TRUE(queued->isFinished() || queued->isCancelled());
  EXPECT_EQ(queue->operationCount(), 0u);
  // Clearing the shared scheduler keeps later code from starting work on this test's scheduler.
  platform::dispatch::Scheduler::setShared(nullptr);
}

}  // namespace
}  // namespace velmora::kestrine
