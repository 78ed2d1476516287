/*
 * Drives the login command against a simulated beacon and cloud. Each case connects a GATT link
 * and sets the Water, status block or verdict the simulated responder gives. It then runs the
 * command to its end and checks the completion, the Milk writes, Indicator reads, notification
 * switching, the cloud's request log and the login result. Table tests walk every Water form and
 * verdict. The rest cover missing characteristics, the cloud answer and its failures, the status
 * post on the wire and a cloud reply that arrives after cancelling.
 */
#include <gtest/gtest.h>

#include "beacons/foundation/KSConfigurator.h"
#include "platform/crypto/Base64.h"
#include "testing/HexBytes.h"
#include "testing/LoginTestSupport.h"

namespace velmora::kestrine::testsupport {
namespace {

using platform::describeBytes;

// Builds bytes from space-separated hex text, as used throughout the tables.
Bytes hex(std::string_view text) { return velmora::testing::hexBytes(text); }

struct MakerLoginTest : LoginFixture {};

// Water value → milk written, status post, outcome. The beacon checks the milk with the
// phone's own computation (random bytes fixed to A5) and answers 00 01 when it matches.
TEST_F(MakerLoginTest, WaterFormsTable) {
  // One Water case. In these rows indicatorRead is true exactly when no passcode is given.
  // statusPosted follows the scrambler plans with a non-empty status. verdictAwaited is observed
  // as a notification switch on the simulated server.
  struct Row {
    const char* name;
    Bytes water;
    bool withPasscode;
    std::optional<Bytes> milk;  // nullopt: nothing written
    bool indicatorRead;
    bool statusPosted;
    bool verdictAwaited;
    std::uint16_t loginResult;
    std::optional<std::string> error;
    std::int64_t code = -1;
  };
  // Nineteen bytes is past the longest headed Water, so it is answered like the 3-byte row, from
  // four zero bytes.
  const Bytes zeros19(19, 0);
  // The legacy row writes an answer but awaits no verdict and posts no status; type 0 and type 1
  // differ only in whether the header is scrambled; the type 3 row passes a passcode, so the
  // Indicator is never read and the cloud has no status to use.
  const Row rows[] = {
      {"legacy", hex("00 34 12 00"), false, hex("A5 1A 09 A5"), true, false, false, 0, {}},
      {"type 1", hex("01 03 AA BB CC"), false, hex("A5 5D E6 A5"), true, true, true, 1, {}},
      {"type 0 over the header", hex("00 03 AA BB CC"), false, hex("A5 01 D5 A5"), true, true, true, 1, {}},
      {"type 4 as type 1", hex("04 03 AA BB CC"), false, hex("A5 5D E6 A5"), true, true, true, 1, {}},
      {"length byte off", hex("01 04 AA BB CC"), false, {}, true, false, false, 0,
       "Water length does not match length in header"},
      {"19 bytes", zeros19, false, hex("A5 00 00 A5"), true, true, true, 1, {}},
      {"3 bytes", hex("01 02 03"), false, hex("A5 00 00 A5"), true, true, true, 1, {}},
      {"8 bytes with passcode", hex("01 02 03 04 05 06 07 08"), true, hex("E4 9F FB 3D CC DC DD 7D"), false, false, true,
       1, {}},
      {"type 2 with passcode", hex("02 05 A1 A2 A3 A4 A5"), true, hex("AF 65 52 93 C2 F2 3A 70"), false, false, true, 1,
       {}},
      {"type 2 without passcode", hex("02 05 A1 A2 A3 A4 A5"), false, {}, true, false, false, 0,
       "KSBeaconAuthLoginCommand Passcode Required", 3009},
      {"8 bytes without passcode", hex("01 02 03 04 05 06 07 08"), false, {}, true, false, false, 0,
       "KSBeaconAuthLoginCommand Passcode Required", 3009},
      {"type 3 without status", hex("03 03 AA BB CC"), true, {}, false, false, false, 0,
       "Security type not recognized or not valid"},
      {"type 5", hex("05 03 AA BB CC"), false, {}, true, false, false, 0, "Security type not recognized or not valid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The world and its fake cloud persist across rows while the link is rebuilt, so the log is
    // cleared and the report count taken afresh each time.
    world->cloud.clearLog();
    const std::size_t reportsBefore = world->cloud.statusReports().size();
    connectMaker();
    responder->setWater(row.water);
    auto login = makeLogin(row.withPasscode ? std::optional<Bytes>(passcode) : std::nullopt);
    const Outcome outcome = runToEnd(login);
    // The completion must fire exactly once, whether the login succeeds or fails.
    ASSERT_EQ(outcome.calls, 1);
    if (row.error) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->localizedDescription, *row.error);
      EXPECT_EQ(outcome.error->code, row.code);
      // Refusals carry code 3009 in the class domain; every other error uses -1 in the other
      // domain.
      EXPECT_EQ(outcome.error->domain, row.code == 3009 ? "com.kestrine.KSBeaconLoginCommand"
                                                        : "com.kestrine.KSBeaconAuthLoginCommand");
    } else {
      EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription;
    }
    const auto milks = responder->milkWrites();
    if (row.milk) {
      ASSERT_EQ(milks.size(), 1u);
      EXPECT_EQ(describeBytes(milks[0]), describeBytes(*row.milk));
    } else {
      EXPECT_TRUE(milks.empty());
    }
    EXPECT_EQ(readOf(KSCharacteristicUUIDStringIndicator), row.indicatorRead);
    EXPECT_EQ(login->loginResult(), row.loginResult);
    const auto trace = link->server->trace();
    // A notification switch shows the Indicator was handed to the Milk write, which happens only
    // when a verdict is awaited.
    const bool switched =
        std::any_of(trace.begin(), trace.end(), [](const auto& t) { return t.kind == SimGattServer::Kind::NotifySwitch; });
    EXPECT_EQ(switched, row.verdictAwaited);
    if (row.statusPosted) {
      // The post, then the record's refresh, while nothing waits for them.
      ASSERT_TRUE(world->drainUntil([&] { return world->cloud.hits("GET", "beacons/b-1") == 1; }, 3600));
      ASSERT_EQ(world->cloud.statusReports().size(), reportsBefore + 1);
      EXPECT_EQ(world->cloud.statusReports().back(), statusBlock);
    } else {
      // Without a post, no confirm request may reach the cloud.
      EXPECT_EQ(world->cloud.hits("PUT", "beacons/b-1/versions/confirm"), 0u);
    }
    // Both are released so the next row starts from a fresh connection.
    login.reset();
    link.reset();
  }
}

// The beacon's verdict after a type-1 answer.
TEST_F(MakerLoginTest, VerdictTable) {
  // Each row pairs the verdict bytes given after a type 1 answer with the expected result and
  // error.
  struct Row {
    Bytes verdict;
    std::uint16_t loginResult;
    std::optional<std::string> error;
    std::int64_t code;
  };
  // 00 03 FF shows extra bytes are ignored; 03 00 is read big-endian and kept as 0x0300 though it
  // fails; the one-byte and empty verdicts are too short and leave loginResult at 0.
  const Row rows[] = {
      {hex("00 01"), 1, {}, 0},
      {hex("00 03 FF"), 3, {}, 0},
      {hex("00 02"), 2, "KSBeaconAuthLoginCommand Failed Login", 3009},
      {hex("03 00"), 0x0300, "KSBeaconAuthLoginCommand Unrecognized Response", -1},
      {hex("01"), 0, "KSBeaconAuthLoginCommand Unrecognized Response", -1},
      {{}, 0, "KSBeaconAuthLoginCommand Unrecognized Response", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(describeBytes(row.verdict));
    connectMaker();
    responder->setWater(hex("01 03 AA BB CC"));
    responder->setVerdict(row.verdict);
    auto login = makeLogin();
    const Outcome outcome = runToEnd(login);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(login->loginResult(), row.loginResult);
    if (row.error) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->localizedDescription, *row.error);
      EXPECT_EQ(outcome.error->code, row.code);
    } else {
      EXPECT_FALSE(outcome.error);
    }
    login.reset();
    link.reset();
  }
}

// Error paths that end before any answer, plus two successes where part of the exchange is
// skipped.
TEST_F(MakerLoginTest, MissingCharacteristicsAndEmptyStatus) {
  {
    SCOPED_TRACE("no Milk");
    // Water is present but Milk is absent, which fails with the one-argument overload's code -1.
    connect({makerLoginService(true, false)});
    const Outcome outcome = runToEnd(makeLogin());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->localizedDescription,
              "KSBeaconAuthLoginCommand Requires Indicate, Water and Milk Characteristics");
    EXPECT_EQ(outcome.error->code, -1);
    link.reset();
  }
  {
    SCOPED_TRACE("no maker service");
    connect({eddystoneService()});
    const Outcome outcome = runToEnd(makeLogin());
    ASSERT_TRUE(outcome.error);
    // The discovery command's own error reaches the caller unchanged.
    EXPECT_EQ(outcome.error->localizedDescription, "KSDiscoverKestrineService Kestrine Service missing.");
    link.reset();
  }
  {
    SCOPED_TRACE("no Indicator: no status, no verdict to wait for beyond the write");
    connect({makerLoginService(false, true)});
    // The responder is installed by hand here. Legacy Water needs no verdict, so the missing
    // Indicator still allows one write and success.
    responder = platform::sim::SimLoginResponder::install(
        link->server, {gattUUID(KSCharacteristicUUIDStringWater), gattUUID(KSCharacteristicUUIDStringMilk),
                       gattUUID(KSCharacteristicUUIDStringIndicator)});
    responder->setWater(hex("00 34 12 00"));
    const Outcome outcome = runToEnd(makeLogin());
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(responder->milkWrites().size(), 1u);
    link.reset();
  }
  {
    SCOPED_TRACE("empty status block: no post");
    connectMaker();
    // An empty status block is read from the Indicator but never posted.
    responder->setStatusBlock({});
    responder->setWater(hex("01 03 AA BB CC"));
    const Outcome outcome = runToEnd(makeLogin());
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(world->cloud.hits("PUT", "beacons/b-1/versions/confirm"), 0u);
    link.reset();
  }
}

// The cloud's answer: the payload and status go up as base64, the decoded "milk" is written.
TEST_F(MakerLoginTest, CloudAnswerIsFetchedAndWritten) {
  // Type 3 Water sends its payload 10 20 30 40 and the Indicator's status to the cloud. The
  // responder accepts the cloud's answer, and no status is confirmed because only scrambler water
  // posts one.
  connectMaker();
  responder->setWater(hex("03 04 10 20 30 40"));
  auto login = makeLogin();
  const Outcome outcome = runToEnd(login);
  EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription;
  EXPECT_EQ(login->loginResult(), 1);
  ASSERT_EQ(responder->milkWrites().size(), 1u);
  EXPECT_EQ(responder->milkWrites()[0], platform::sim::SimLoginResponder::cloudAnswer(cloudSecret, hex("10 20 30 40")));
  auto log = world->cloud.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/beacons/b-1/milk");
  // Both values travel base64-encoded as query parameters of the one request.
  EXPECT_EQ(log[0].query, (std::map<std::string, std::string>{{"water", "ECAwQA=="},
                                                               {"status", platform::crypto::base64Encode(statusBlock)}}));
  EXPECT_EQ(log[0].header("X-Api-Version"), "3");
  EXPECT_EQ(log[0].header("Authorization"), "Kestrine dG9r");
  EXPECT_EQ(log[0].header("X-KS-InstallationID"), "install-1");
  EXPECT_EQ(log[0].header("X-KS-SDKVersion"), "2.1.0");
  EXPECT_EQ(world->cloud.hits("PUT", "beacons/b-1/versions/confirm"), 0u);
}

TEST_F(MakerLoginTest, CloudFailuresEndTheLogin) {
  using Fault = velmora::testing::BeaconCloudFake::Fault;
  // Server error, connection reset and an unparsable body each end the login through the cloud's
  // error callback, with nothing written.
  const std::vector<std::pair<const char*, Fault>> faults = {
      {"500", Fault{.status = 500}},
      {"reset", Fault{.kind = Fault::Kind::Reset}},
      {"not JSON", Fault{.kind = Fault::Kind::Garbage}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    world->cloud.setFault("GET", "beacons/b-1/milk", fault);
    connectMaker();
    responder->setWater(hex("03 03 AA BB CC"));
    const Outcome outcome = runToEnd(makeLogin());
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.error);
    EXPECT_TRUE(responder->milkWrites().empty());
    // Faults are cleared so each iteration sees only its own.
    world->cloud.clearFaults();
    link.reset();
  }
  // A reply without a base64 "milk" ends the login at once.
  for (const auto& reply : {platform::Value::makeDict({{"other", "x"}}), platform::Value::makeDict({{"milk", "@@"}}),
                            platform::Value::makeDict({{"milk", 12}})}) {
    // A missing key, text that is not base64, and a number in place of text all end the login the
    // same way.
    world->cloud.setWriteReply("GET", "beacons/b-1/milk", 200, reply);
    connectMaker();
    responder->setWater(hex("03 03 AA BB CC"));
    const Outcome outcome = runToEnd(makeLogin());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->localizedDescription, "KSBeaconAuthLoginCommand Milk Missing");
    EXPECT_TRUE(responder->milkWrites().empty());
    link.reset();
  }
}

// The beacon takes one answer in one write: a cloud answer that is empty, or longer than a
// write carries, would go out as no write or as several answers, so it ends the login
// unwritten; one of exactly a write's size goes out whole.
TEST_F(MakerLoginTest, CloudAnswerMustFitOneWrite) {
  // Lengths 0, 21 and 64 fall outside 1 to 20 and are never written. Lengths 1 and 20 are written
  // whole and then refused, since the responder checks the write against its own answer.
  const struct {
    std::size_t length;
    bool written;
  } rows[] = {{0, false}, {1, true}, {20, true}, {21, false}, {64, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    const Bytes milk(row.length, 0x5A);
    world->cloud.setWriteReply("GET", "beacons/b-1/milk", 200,
                               platform::Value::makeDict({{"milk", platform::crypto::base64Encode(milk)}}));
    connectMaker();
    responder->setWater(hex("03 03 AA BB CC"));
    const Outcome outcome = runToEnd(makeLogin());
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);  // the beacon refuses a made-up answer, or it is never sent
    if (row.written) {
      EXPECT_EQ(outcome.error->localizedDescription, "KSBeaconAuthLoginCommand Failed Login");
      ASSERT_EQ(responder->milkWrites().size(), 1u);
      EXPECT_EQ(responder->milkWrites()[0], milk);
    } else {
      EXPECT_EQ(outcome.error->localizedDescription, "KSBeaconAuthLoginCommand Milk Missing");
      EXPECT_TRUE(responder->milkWrites().empty());
    }
    link.reset();
  }
}

// The status confirmation on the wire: escaped so that the cloud decodes the exact base64
// text, empty parameters as the body, then the record's refresh.
TEST_F(MakerLoginTest, StatusPostOnTheWire) {
  connectMaker();
  responder->setWater(hex("01 03 AA BB CC"));
  ASSERT_FALSE(runToEnd(makeLogin()).error);
  ASSERT_TRUE(world->drainUntil([&] { return world->cloud.hits("GET", "beacons/b-1") == 1; }, 3600));
  auto log = world->cloud.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  // The base64 status's plus and equals signs are percent-escaped while slashes stay as they are.
  EXPECT_EQ(log[0].rawTarget, "/api/beacons/b-1/versions/confirm?status=%2B/%2B/AAAAAAAAAAAAAAAAAAAAAAA%3D");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].header("X-KS-InstallationID"), "install-1");
  EXPECT_EQ(log[0].header("Authorization"), "Kestrine dG9r");
  // The record refresh follows the confirmation.
  EXPECT_EQ(log[1].method, "GET");
  link.reset();

  // 49 bytes make two base64 lines.
  world->cloud.clearLog();
  const Bytes longStatus(49, 0x07);
  // The line break is expected 64 base64 characters after a 36-character prefix, the length of
  // beacons/b-1/versions/confirm?status=, and it must reach the wire escaped.
  EXPECT_EQ(KSBeaconConfigurationCloud::statusConfirmationPath("b-1", longStatus).find("%0D%0A"), 36u + 64u);
  connectMaker();
  responder->setStatusBlock(longStatus);
  responder->setWater(hex("01 03 AA BB CC"));
  ASSERT_FALSE(runToEnd(makeLogin()).error);
  ASSERT_TRUE(world->drainUntil([&] { return world->cloud.hits("GET", "beacons/b-1") == 1; }, 3600));
  // Despite the escaped line break, the fake cloud recovers the same 49 bytes.
  EXPECT_EQ(world->cloud.statusReports().back(), longStatus);
  EXPECT_NE(world->cloud.log()[0].rawTarget.find("%0D%0A"), std::string::npos);
  link.reset();
}

// A confirmation that fails with 503 leaves the login successful, and no record refresh follows
// it.
TEST_F(MakerLoginTest, FailingStatusPostChangesNothing) {
  world->cloud.setFault("PUT", "beacons/b-1/versions/confirm", {.status = 503});
  connectMaker();
  responder->setWater(hex("01 03 AA BB CC"));
  auto login = makeLogin();
  const Outcome outcome = runToEnd(login);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(login->loginResult(), 1);
  ASSERT_TRUE(world->drainUntil([&] { return world->cloud.hits("PUT", "beacons/b-1/versions/confirm") == 1; }, 3600));
  world->drain();
  EXPECT_EQ(world->cloud.hits("GET", "beacons/b-1"), 0u);
}

// A milk reply that comes after the login was cancelled is dropped: nothing is written.
TEST_F(MakerLoginTest, MilkReplyAfterTheEndIsIgnored) {
  // The held milk request keeps the cloud reply pending, so the cancel lands while the command
  // waits on the cloud.
  world->cloud.setFault("GET", "beacons/b-1/milk", {.kind = velmora::testing::BeaconCloudFake::Fault::Kind::Hold});
  connectMaker();
  responder->setWater(hex("03 03 AA BB CC"));
  auto login = makeLogin();
  Outcome outcome;
  start(login, outcome);
  ASSERT_TRUE(world->drainUntil([&] { return world->cloud.hits("GET", "beacons/b-1/milk") == 1; }, 3600));
  login->cancel();
  // The reply is released only after the cancel; the queue hop's guard must drop it, so nothing is
  // written and the completion never runs.
  world->cloud.releaseHeld();
  // Runs the simulated world for a bounded time with no stop condition, giving any stray write a
  // chance to happen.
  world->drainUntil([&] { return false; }, 5);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_TRUE(responder->milkWrites().empty());
}

}  // namespace
}  // namespace velmora::kestrine::testsupport
