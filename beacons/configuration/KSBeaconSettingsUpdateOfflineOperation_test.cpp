// The offline settings update on the simulated beacon: the beacon decrypts what the phone
// built, or takes it plain when its login says so.
#include <gtest/gtest.h>

#include "beacons/configuration/KSBeaconSettingsUpdateOfflineOperation.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "testing/HexBytes.h"
#include "testing/SettingsTestSupport.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Dict;
using platform::Value;
using testsupport::SettingsFixture;
using velmora::testing::hexBytes;

// The base settings hold a passcode, major 1 and minor 2; extra entries override these or add new
// keys.
Dict settings(std::initializer_list<std::pair<const std::string, Value>> extra = {}) {
  Dict d{{std::string(KSSettingsUpdateCurrentPasscodeKey), "123456"},
         {std::string(KSSettingsUpdateMajorKey), 1},
         {std::string(KSSettingsUpdateMinorKey), 2}};
  for (const auto& [k, v] : extra) d[k] = v;
  return d;
}

struct OfflineUpdateTest : SettingsFixture {
  std::shared_ptr<KSBeaconSettingsUpdateOfflineOperation> operation;
  // The counter is shared across every start in one test, so IV numbering continues from one run
  // to the next.
  std::shared_ptr<std::atomic<int>> draws = std::make_shared<std::atomic<int>>(0);
  // lastAttempt: the retries are used up, so the attempt's own failure is the one reported.
  std::shared_ptr<testsupport::Report> start(Dict d, bool lastAttempt = false) {
    operation = KSBeaconSettingsUpdateOfflineOperation::initWithBeacon(beacon, peripheralID, std::move(d));
    // With the retry count at its maximum, no retry can follow and hide the failure.
    if (lastAttempt) operation->setRetryCount(operation->maxNumberOfRetries());
    operation->setCloud(cloud);
    auto counter = draws;
    // Every IV is sixteen bytes of the number of IVs drawn before it.
    operation->setRandomSource(platform::crypto::RandomSource::fromFunction([counter](std::span<std::uint8_t> out) {
      // fetch_add returns the previous count, so the first IV is sixteen 0x00 bytes and the second
      // is sixteen 0x01 bytes.
      const auto n = static_cast<std::uint8_t>(counter->fetch_add(1));
      std::fill(out.begin(), out.end(), n);
    }));
    auto report = schedule(operation);
    runUntilReported(report);
    return report;
  }
};

TEST_F(OfflineUpdateTest, TheBeaconDecryptsExactlyThePayload) {
  auto report = start(settings());
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  // The simulated beacon records what it decrypted, so this compares the real wire result against
  // the expected bytes.
  EXPECT_EQ(sink->encrypted().payloads(), std::vector<Bytes>{hexBytes("00 10 00 02 00 04 00 02 00 02 00 03 00 02 00 01")});
  // A single IV was drawn, and being the first draw it is all zeros.
  EXPECT_EQ(sink->encrypted().vectors(), std::vector<Bytes>{Bytes(16, 0x00)});
  // The status order mirrors writeEncryptedSettings: login, IV, bulk, MAC, then success.
  EXPECT_EQ(texts(*report), (std::vector<std::string>{"Updating", "Init Vector", "Bulk Write", "Mac Write", "Succeeded"}));
  EXPECT_EQ(login->milkWrites().size(), 1u) << "logged in with the passcode";
  EXPECT_TRUE(cloudFake.log().empty()) << "no cloud at all";
}

TEST_F(OfflineUpdateTest, APlainVerdictWritesNumberedPlainChunks) {
  // This verdict makes the login result 3, which sends the operation down the plain path.
  login->setVerdict(Bytes{0x00, 0x03});
  auto report = start(settings({{std::string(KSSettingsUpdateMeasuredPowerKey), -59},
                                {std::string(KSSettingsUpdateBeaconModeIDKey), 2},
                                {std::string(KSSettingsUpdateLocalNameShortKey), "ABC"},
                                {std::string(KSSettingsUpdateVersionKey), 7}}));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  Bytes payload = hexBytes(
      "00 26 00 06 00 04 00 02 00 02 00 03 00 02 00 01 00 02 00 01 C5 00 08 00 01 02 00 1B 00 03 41 42 43 00 07 00 01 07");
  // Padding to 48 bytes gives three 16-byte chunks, matching the three writes checked below.
  payload.resize(48, 0x00);
  EXPECT_EQ(sink->plainPayloads(), std::vector<Bytes>{payload});
  const auto writes = settingsWrites();
  ASSERT_EQ(writes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each write is 18 bytes: an opcode, the chunk index and 16 bytes of data; only the last uses
    // the separate final opcode.
    EXPECT_EQ(writes[i].size(), 18u);
    EXPECT_EQ(writes[i][0], i == 2 ? 0x19 : 0x18);
    EXPECT_EQ(writes[i][1], i);
  }
  // The plain path reports no per-step status, so only "Updating" and the final result appear.
  EXPECT_EQ(texts(*report), (std::vector<std::string>{"Updating", "Succeeded"}));
}

TEST_F(OfflineUpdateTest, AShortFinalAnswerFails) {
  // A 2-byte answer to the MAC write fails the 16-byte check on the encrypted path, whose message
  // has no bytes appended.
  sink->encrypted().scriptAnswer(Bytes{0x00, 0x04});
  auto report = start(settings(), true);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "Notify Data not 16 bytes");

  // The beacon is installed again before the second half, which runs the plain path and expects
  // the received bytes described in the message.
  installBeacon(true);
  login->setVerdict(Bytes{0x00, 0x03});
  sink->scriptPlainAnswer(Bytes{0x01, 0x02});
  report = start(settings(), true);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "Notify Data not 16 bytes: <0102>");
}

TEST_F(OfflineUpdateTest, InvalidSettingsNeverConnect) {
  const std::vector<std::pair<Dict, std::string>> rows{
      {Dict{{std::string(KSSettingsUpdateMajorKey), 1}}, "Empty Passcode String"},
      {Dict{{std::string(KSSettingsUpdateCurrentPasscodeKey), ""}}, "Empty Passcode String"},
      {Dict{{std::string(KSSettingsUpdateCurrentPasscodeKey), 123456}}, "Empty Passcode String"},
      {settings({{std::string(KSSettingsUpdateAdChannelsKey), 256}}), "Invalid Advertising Channel"},
      {settings({{std::string(KSSettingsUpdateMajorKey), "1"}}), "Invalid setting KSSettingsUpdateMajorKey"},
      {settings({{std::string(KSSettingsUpdateBeaconModeIDKey), 7}}), "Invalid beacon mode"},
      // Numbers the beacon's field cannot hold are refused, never written wrapped.
      {settings({{std::string(KSSettingsUpdateMajorKey), 70000}}),
       "Invalid setting KSSettingsUpdateMajorKey: 70000 is outside 0 to 65535"},
      {settings({{std::string(KSSettingsUpdateMinorKey), -1}}),
       "Invalid setting KSSettingsUpdateMinorKey: -1 is outside 0 to 65535"},
      {settings({{std::string(KSSettingsUpdateMeasuredPowerKey), 128}}),
       "Invalid setting KSSettingsUpdateMeasuredPowerKey: 128 is outside -128 to 127"},
  };
  for (const auto& [d, message] : rows) {
    // Each row fails in prepareForConnection, so the report receives exactly one call and no
    // retry.
    auto report = start(d);
    ASSERT_EQ(report->failures, 1) << message;
    EXPECT_EQ(report->error->localizedDescription, message);
    EXPECT_EQ(report->calls(), 1);
  }
  // No discovery at all shows that none of the invalid rows reached a connection.
  EXPECT_EQ(discoveries(*server), 0);
}

TEST_F(OfflineUpdateTest, ARetrySendsANewVector) {
  // The MAC write of the first attempt is refused; the retry waits for the beacon to be heard
  // again and writes everything anew.
  server->failNth(platform::sim::SimGattServer::Kind::Write, gattUUID(KSCharacteristicUUIDStringControl), 3,
                  platform::Error(std::string(platform::bluetooth::gatt::kErrorDomain), 3, "refused"));
  // Serving the same simulated server under a second identifier lets the rediscovered beacon reach
  // the same device.
  const platform::Uuid heardAgain = platform::Uuid::random();
  radio()->setGattServer(heardAgain, server);
  operation = KSBeaconSettingsUpdateOfflineOperation::initWithBeacon(beacon, peripheralID, settings());
  operation->setCloud(cloud);
  auto counter = draws;
  operation->setRandomSource(platform::crypto::RandomSource::fromFunction([counter](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(counter->fetch_add(1)));
  }));
  auto report = schedule(operation);
  // Run until the first attempt's IV has arrived, advance a moment, then let the beacon be heard
  // under its new identifier so the retry can connect.
  central->world.scheduler->runUntil([&] { return sink->encrypted().vectors().size() == 1; }, 30);
  advanceBy(1);
  hear(beacon, heardAgain);
  runUntilReported(report, 60);
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_EQ(report->retryCount, 1);
  // The second IV is all 0x01, showing that the retry drew a fresh vector instead of reusing the
  // first.
  EXPECT_EQ(sink->encrypted().vectors(), (std::vector<Bytes>{Bytes(16, 0x00), Bytes(16, 0x01)}));
  // Only one payload is decrypted: the first attempt's MAC was refused, so only the retry's blob
  // completed.
  EXPECT_EQ(sink->encrypted().payloads().size(), 1u);
}

}  // namespace
}  // namespace velmora::kestrine
