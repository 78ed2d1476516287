/*
 * Runs the firmware update operations end to end against a simulated beacon, GATT server and OTA
 * sink and a loopback cloud fake, and checks the Control and Gravy writes, cloud requests,
 * statuses and timeouts. FirmwareFixture sets up beacon "b-1" with a firmware record, an image and
 * no future settings. Most tests schedule an operation, run the scheduler until it reports and,
 * once the trace shows Go DFU, store the advertised status a few seconds later for the poll to
 * find. EncryptedFixture serves an image with a header to a sink that reads records, and
 * LegacyFixture serves the model's firmware record. A few plain tests check budgets, record
 * parsing and record framing with no simulation.
 */
#include "beacons/configuration/KSBeaconFirmwareUpdateOperation.h"
#include "beacons/configuration/KSBeaconFirmwareEncryptedUpdateOperation.h"
#include "beacons/configuration/KSBeaconFirmwareUpdateLegacyOperation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "beacons/api/KSApiClient.h"
#include "beacons/model/KSAdDataConstants.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimOtaSink.h"
#include "testing/BeaconCloudFake.h"
#include "testing/BeaconFixtures.h"
#include "testing/OperationTestSupport.h"

namespace velmora::kestrine::testsupport {
namespace {

using platform::Value;
using platform::sim::SimOtaSink;

// The status block the simulated beacon answers 0x1D with; every firmware request carries it in
// its status query.
const Bytes kStatusBlock = {0xFB, 0xFF, 0xBF, 0x01, 0x02};

// n bytes counting up from first, wrapping at 256.
Bytes sequence(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// head followed by tail.
Bytes with(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The text putFirmware stores as otaFileHash by default; it matches what the operation computes
// from the same bytes.
std::string sha1Base64(const Bytes& b) {
  return platform::crypto::base64Encode(platform::crypto::digest(platform::crypto::DigestAlgorithm::SHA1, b));
}

// The maker's service with Control, Indicator, the login's Water and Milk and, unless told
// otherwise, Gravy for the image.
SimGattServer::Service firmwareGattService(bool withGravy = true) {
  using namespace velmora::platform::bluetooth;
  // Gravy is write-without-response, and it can be left out to test the missing-characteristic
  // failure.
  SimGattServer::Service service{gattUUID(KSServiceUUIDStringKestrineLong),
                                 {{gattUUID(KSCharacteristicUUIDStringControl), kPropertyWrite, {}},
                                  {gattUUID(KSCharacteristicUUIDStringIndicator), kPropertyRead | kPropertyNotify, {}},
                                  {gattUUID(KSCharacteristicUUIDStringWater), kPropertyRead, {}},
                                  {gattUUID(KSCharacteristicUUIDStringMilk), kPropertyWrite, {}}}};
  if (withGravy) {
    service.characteristics.push_back({gattUUID(KSCharacteristicUUIDStringGravy), kPropertyWriteWithoutResponse, {}});
  }
  return service;
}

// The sim beacon with its login responder and OTA sink, the cloud fake over loopback with a
// firmware record, the image and future settings, and the real operation manager and central
// client. The login's own cloud calls (its status post) go to the base fixture's offline
// cloud, so the fake sees only the update's requests.
struct FirmwareFixture : OperationFixture {
  velmora::testing::BeaconCloudFake cloud;
  std::shared_ptr<KSApiClient> client;
  std::shared_ptr<SimOtaSink> sink;
  Bytes image = sequence(64, 0x40);
  Bytes advertisedStatus = sequence(16, 0xC0);

  void SetUp() override {
    OperationFixture::SetUp();
    // A client pointed at the fake's base URL and driven by the simulated scheduler.
    client = KSApiClient::create(cloud.baseUrl(), central->world.scheduler);
    beacon->setBeaconID("b-1");
    beacon->setModelNumber("M");
    installBeacon(true);
    // The latest record's id differs from b-1, so tests can see which id a confirmation used.
    cloud.putRecord("beacons/b-1", "beacon", Value::makeDict({{"id", "b-1-new"}}));
    // The default firmware has bit 0x200, so the update waits for the advertised status; no
    // settings are served.
    putFirmware("2.0.0", image, Value(0x200));
    putSettings(std::nullopt);
  }
  void TearDown() override {
    client.reset();
    OperationFixture::TearDown();
  }

  void installBeacon(bool withGravy, SimOtaSink::Format format = SimOtaSink::Format::Raw,
                     SimGattServer::Latencies latencies = {}) {
    // Each call replaces server, app, login responder and sink, so table rows start from a fresh
    // beacon.
    server = SimGattServer::create(radio()->timeline(), {firmwareGattService(withGravy)}, latencies);
    radio()->setGattServer(peripheralID, server);
    app = SimBeaconApplication::install(server, radio()->timeline(), gattUUID(KSCharacteristicUUIDStringControl),
                                        gattUUID(KSCharacteristicUUIDStringIndicator));
    app->setStatusBlock(kStatusBlock);
    login = installLoginResponder(server);
    sink = SimOtaSink::install(server, radio(), peripheralID,
                               {gattUUID(KSCharacteristicUUIDStringControl),
                                gattUUID(KSCharacteristicUUIDStringIndicator), gattUUID(KSCharacteristicUUIDStringGravy)},
                               format);
    // The sink checks the installed image against the digest of the fixture's current image.
    sink->setExpectedDigest(platform::crypto::digest(platform::crypto::DigestAlgorithm::SHA1, image));
  }
  void putFirmware(const std::string& version, const Bytes& body, Value featureBitmask,
                   std::optional<std::string> hash = std::nullopt) {
    // The record is served under both its version and latest, so a nil target finds it too. The
    // hash defaults to the body's real digest.
    Value record = Value::makeDict({{"version", version}, {"otaFileHash", hash.value_or(sha1Base64(body))}});
    if (!featureBitmask.isAbsent()) record.set("featureBitmask", featureBitmask);
    cloud.putRecord("beacons/b-1/firmware/" + version, "firmware", record);
    cloud.putRecord("beacons/b-1/firmware/latest", "firmware", record);
    cloud.putDownload("beacons/b-1/firmware/" + version + "/ota", std::string(body.begin(), body.end()));
  }
  // A blob as the cloud's "settings", or a reply without "settings".
  void putSettings(std::optional<Bytes> blob) {
    if (blob) {
      cloud.putRecord("beacons/b-1/versions/latest/futuresettings", "settings",
                      Value(platform::crypto::base64Encode(*blob)));
    } else {
      // A reply whose only key is "other" leaves "settings" absent, which is the no-settings path.
      cloud.putRecord("beacons/b-1/versions/latest/futuresettings", "other", Value("none"));
    }
  }
  // The beacon's status frame as the scanning road stores it.
  void storeStatus(const Bytes& status) {
    beacon->setAdData(adDataOfType(KSAdDataTypeEncryptedStatusKey, {{KSAdDataEncryptedStatusKey, Value(status)}}),
                      KSAdDataTypeEncryptedStatusKey);
  }
  void storeStatusAt(double seconds, Bytes status) {
    // Schedules the store on the radio timeline at an absolute time in seconds.
    radio()->timeline()->at(platform::sim::SimTimeline::toMicros(seconds),
                            [this, status = std::move(status)] { storeStatus(status); });
  }
  std::shared_ptr<KSBeaconFirmwareUpdateOperation> operation(std::optional<std::string> version = "2.0.0") {
    return KSBeaconFirmwareUpdateOperation::initWithBeacon(beacon, peripheralID, std::move(version), client);
  }
  bool runUntilReported(const std::shared_ptr<Report>& report, double bound = 1000) {
    return central->world.scheduler->runUntil([&] { return report->calls() > 0; }, bound);
  }
  // Runs until reported, storing the advertised status 3 s after Go DFU.
  bool runWithStatusAfterReboot(const std::shared_ptr<Report>& report) {
    bool stored = false;
    return central->world.scheduler->runUntil([&] {
      // Go DFU's time is known only once it appears in the trace, so the store is scheduled at the
      // first step after that.
      if (!stored && goDFUAt() > 0) {
        stored = true;
        storeStatusAt(goDFUAt() + 3, advertisedStatus);
      }
      return report->calls() > 0;
    }, 1000);
  }
  // The time of the Go DFU write, or -1.
  double goDFUAt() {
    // The first write from the phone (not an answer) of the single byte 0x03.
    for (const auto& t : server->trace()) {
      if (!t.answer && t.kind == SimGattServer::Kind::Write && t.bytes == Bytes{0x03}) return t.micros / 1e6;
    }
    return -1;
  }
  // One login, accepted, with its milk written before anything reached Control.
  void expectLoggedInBeforeControl() {
    EXPECT_TRUE(login->loggedIn());
    EXPECT_EQ(login->milkWrites().size(), 1u);
    std::vector<std::string> writes;
    // Only the first two writes to Milk or Control are compared.
    for (const auto& t : server->trace()) {
      if (t.answer || t.kind != SimGattServer::Kind::Write) continue;
      if (t.uuid == gattUUID(KSCharacteristicUUIDStringMilk)) writes.push_back("milk");
      if (t.uuid == gattUUID(KSCharacteristicUUIDStringControl)) writes.push_back("control");
    }
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], "milk");
    EXPECT_EQ(writes[1], "control");
  }
  // Control writes without the status requests.
  std::vector<Bytes> sequenceWrites() {
    std::vector<Bytes> out;
    for (auto& w : app->controlWrites()) {
      // Drops the 0x1D status requests, whose number depends on how long the downloads take.
      if (w != Bytes{0x1D}) out.push_back(w);
    }
    return out;
  }
  std::vector<velmora::testing::BeaconCloudFake::LoggedRequest> requests(const std::string& method) {
    std::vector<velmora::testing::BeaconCloudFake::LoggedRequest> out;
    for (auto& r : cloud.log()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
};

TEST_F(FirmwareFixture, UpdatesTheImageAndConfirmsTheStatusTheRebootedBeaconAdvertises) {
  // 4096 bytes: 256 Gravy writes of 16 bytes.
  image = sequence(4096, 0x11);
  installBeacon(true);
  putFirmware("2.0.0", image, Value(0x200));
  auto op = operation();
  auto report = schedule(op);
  // The status frame heard some time after the reboot; an older one was stored before.
  storeStatus(sequence(16, 0xEE));
  radio()->timeline()->at(0, [] {});
  bool stored = false;
  ASSERT_TRUE(central->world.scheduler->runUntil([&] {
    if (!stored && goDFUAt() > 0) {
      stored = true;
      // 2.4 s after Go DFU, well within the 60 s wait.
      storeStatusAt(goDFUAt() + 2.4, advertisedStatus);
    }
    return report->calls() > 0;
  }, 1000));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");

  const std::vector<std::string> expected = {"Scheduled",     "Preparing",       "Connecting",         "Connected",
                                             "Updating",      "Downloading OTA", "Downloading Settings", "Prepare OTA",
                                             "Firmware Write", "Go DFU",         "Waiting for Status", "Disconnecting",
                                             "Waiting For Status", "Confirming", "Succeeded"};
  EXPECT_EQ(report->statuses, expected);
  // No settings are served, so Control sees only Prepare OTA and Go DFU.
  EXPECT_EQ(sequenceWrites(), (std::vector<Bytes>{{0x1B}, {0x03}}));
  const auto gravy = sink->gravyWrites();
  ASSERT_EQ(gravy.size(), 256u);
  // 256 writes 20 ms apart: 255 × 20,000 µs from the first to the last.
  EXPECT_EQ(gravy.back().atMicros - gravy.front().atMicros, 255 * 20'000);
  EXPECT_EQ(sink->installedImage(), image);
  // 0.390625 is 100/256 and 0.78125 is 200/256 of the writes.
  EXPECT_EQ(report->progress, (std::vector<float>{0.0f, 0.390625f, 0.78125f}));

  // The confirmation carries the status advertised after the reboot, escaped.
  ASSERT_EQ(cloud.statusReports(), (std::vector<Bytes>{advertisedStatus}));
  auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].rawTarget, "/api/beacons/b-1/versions/confirm?status=" +
                                   std::string("wMHCw8TFxsfIycrLzM3Ozw%3D%3D"));
  auto gets = requests("GET");
  ASSERT_GE(gets.size(), 4u);
  // The record GET and the image GET carry the escaped status; the settings GET carries the
  // 64-column base64 form in its query.
  EXPECT_EQ(gets[0].rawTarget, "/api/beacons/b-1/firmware/2.0.0?status=%2B/%2B/AQI%3D&");
  EXPECT_EQ(gets[1].rawTarget, "/api/beacons/b-1/firmware/2.0.0/ota?status=%2B/%2B/AQI%3D");
  EXPECT_EQ(gets[2].path, "/api/beacons/b-1/versions/latest/futuresettings");
  EXPECT_EQ(gets[2].query, (std::map<std::string, std::string>{{"firmwareVersion", "2.0.0"}, {"status", "+/+/AQI="}}));
  // The refresh after the confirmation fetches the beacon's record.
  EXPECT_EQ(gets[3].path, "/api/beacons/b-1");
  // The poll stopped when the status was found.
  EXPECT_FALSE(op->isStatusTimerRunning());
  expectLoggedInBeforeControl();
}

TEST_F(FirmwareFixture, FutureSettingsAreCutIntoVectorNumberedBulkChunksAndMac) {
  // 65 bytes: 16 of IV, 33 of bulk and 16 of MAC.
  const Bytes blob = sequence(16 + 33 + 16);
  putSettings(blob);
  auto report = schedule(operation());
  bool stored = false;
  ASSERT_TRUE(central->world.scheduler->runUntil([&] {
    if (!stored && goDFUAt() > 0) {
      stored = true;
      storeStatusAt(goDFUAt() + 3, advertisedStatus);
    }
    return report->calls() > 0;
  }, 1000));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  // The 33 bulk bytes become chunks of 16, 16 and 1, numbered 0 to 2.
  Bytes iv{0x15}, mac{0x17}, chunk0{0x16, 0x00}, chunk1{0x16, 0x01}, chunk2{0x16, 0x02};
  iv.insert(iv.end(), blob.begin(), blob.begin() + 16);
  chunk0.insert(chunk0.end(), blob.begin() + 16, blob.begin() + 32);
  chunk1.insert(chunk1.end(), blob.begin() + 32, blob.begin() + 48);
  chunk2.insert(chunk2.end(), blob.begin() + 48, blob.begin() + 49);
  mac.insert(mac.end(), blob.end() - 16, blob.end());
  EXPECT_EQ(sequenceWrites(), (std::vector<Bytes>{{0x1B}, {0x1A, 0x00}, iv, chunk0, chunk1, chunk2, mac, {0x03}}));
  EXPECT_EQ(sink->futureSettings(), blob);
  EXPECT_TRUE(sink->futureSettingsNumbered());
  const std::vector<std::string> middle = {"Prepare OTA", "Perpare Future Settings", "Init Vector", "Bulk Data",
                                           "Mac Write", "Firmware Write"};
  auto at = std::search(report->statuses.begin(), report->statuses.end(), middle.begin(), middle.end());
  EXPECT_NE(at, report->statuses.end());
}

TEST_F(FirmwareFixture, TheBulkOfTheShortestAndOfWholeBlobsGoesOneChunkPerWrite) {
  struct Row {
    std::size_t blobLength;
    std::vector<Bytes> bulkWrites;
  };
  const Bytes blob64 = sequence(64);
  // 33 bytes leave a single bulk byte, blob[16] = 16; 64 bytes leave 32, which is two full chunks.
  const Row rows[] = {
      {33, {{0x16, 0x00, 16}}},
      {64, {with({0x16, 0x00}, Bytes(blob64.begin() + 16, blob64.begin() + 32)),
            with({0x16, 0x01}, Bytes(blob64.begin() + 32, blob64.begin() + 48))}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.blobLength);
    installBeacon(true);
    putSettings(sequence(row.blobLength));
    auto report = schedule(operation());
    ASSERT_TRUE(runWithStatusAfterReboot(report));
    ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
    std::vector<Bytes> bulk;
    for (const auto& w : sequenceWrites()) {
      if (w.size() >= 2 && w[0] == 0x16) bulk.push_back(w);
    }
    EXPECT_EQ(bulk, row.bulkWrites);
    // Resets the beacon's id and peripheral before the next row.
    beacon->setBeaconID("b-1");
    beacon->setPeripheralIdentifier(peripheralID);
    central->world.runUntilIdle();
  }
}

TEST_F(FirmwareFixture, DownloadFailuresEndBeforeAnyWrite) {
  struct Row {
    const char* name;
    std::function<void(FirmwareFixture&)> setUp;
    std::string message;  // a prefix of the error's description
  };
  const Bytes shortBlob = sequence(32);
  const Row rows[] = {
      {"32-byte settings", [&](FirmwareFixture& f) { f.putSettings(shortBlob); },
       "Settings Data is wrong length <00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f>"},
      {"settings not base64", [](FirmwareFixture& f) {
         // Text that is not base64 gives no blob, printed as "(null)".
         f.cloud.putRecord("beacons/b-1/versions/latest/futuresettings", "settings", Value("***"));
       }, "Settings Data is wrong length (null)"},
      {"bulk over 4096 bytes", [](FirmwareFixture& f) { f.putSettings(sequence(32 + 4097)); },
       "Settings Data is wrong length"},
      {"digest mismatch", [](FirmwareFixture& f) { f.putFirmware("2.0.0", f.image, Value(0x200), "AAAA"); },
       "FW digest " + sha1Base64(sequence(64, 0x40)) + " did not match expected AAAA"},
      {"digest mismatch, then a failing settings GET",
       [](FirmwareFixture& f) {
         f.putFirmware("2.0.0", f.image, Value(0x200), "AAAA");
         // The settings request's own error replaces the digest mismatch recorded before it.
         f.cloud.setFault("GET", "beacons/b-1/versions/latest/futuresettings", {.status = 500});
       },
       "Request failed: internal server error (500)"},
      // The record names an empty image (its digest matches the empty download): nothing to
      // install, so the beacon must never be told to reboot into its update mode.
      {"empty image the record names", [](FirmwareFixture& f) { f.putFirmware("2.0.0", Bytes{}, Value(0x200)); },
       std::string(KSFirmwareImageEmptyMessage)},
      {"image download 404", [](FirmwareFixture& f) {
         f.cloud.setFault("GET", "beacons/b-1/firmware/2.0.0/ota", {.status = 404});
       }, "Request failed: not found (404)"},
      {"record GET 500", [](FirmwareFixture& f) {
         f.cloud.setFault("GET", "beacons/b-1/firmware/2.0.0", {.status = 500});
       }, "Request failed: internal server error (500)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets faults, the default record, settings and beacon before its own set-up.
    cloud.clearFaults();
    putFirmware("2.0.0", image, Value(0x200));
    putSettings(std::nullopt);
    installBeacon(true);
    row.setUp(*this);
    auto report = schedule(operation());
    ASSERT_TRUE(runUntilReported(report));
    EXPECT_EQ(report->failures, 1);
    ASSERT_TRUE(report->error.has_value());
    EXPECT_EQ(report->error->localizedDescription.substr(0, row.message.size()), row.message)
        << report->error->localizedDescription;
    // Every one of these failures comes before any sequence write or Gravy write.
    EXPECT_TRUE(sequenceWrites().empty());
    EXPECT_TRUE(sink->gravyWrites().empty());
    central->world.runUntilIdle();
  }
}

TEST_F(FirmwareFixture, WithoutTheStatusBitTheLatestRecordConfirmsTheVersion) {
  // 0x4000 lacks bit 0x200; an absent mask reads as 0.
  for (Value mask : {Value(0x4000), Value()}) {
    SCOPED_TRACE(mask.isAbsent() ? "no featureBitmask" : "bit 9 clear");
    cloud.clearLog();
    putFirmware("2.0.0", image, mask);
    installBeacon(true);
    auto report = schedule(operation());
    ASSERT_TRUE(runUntilReported(report));
    ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
    EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Waiting For Status"), 0);
    auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    // Confirmed under the latest record's id b-1-new, not the beacon's b-1.
    EXPECT_EQ(puts[0].path, "/api/beacons/b-1-new/firmware/2.0.0/confirm");
    bool latest = false;
    // The latest-record lookup is a GET of the beacon with version=latest.
    for (auto& r : requests("GET")) latest |= r.path == "/api/beacons/b-1" && r.query.count("version") && r.query.at("version") == "latest";
    EXPECT_TRUE(latest);
    beacon->setBeaconID("b-1");
    beacon->setPeripheralIdentifier(peripheralID);
    central->world.runUntilIdle();
  }
}

// With no status stored, the poll runs until the Disconnecting budget of 60 s ends the operation.
TEST_F(FirmwareFixture, NoStatusWithinTheDisconnectingBudgetTimesOutAndStopsThePoll) {
  auto op = operation();
  auto report = schedule(op);
  // Waits until the poll has started, which is after Go DFU.
  ASSERT_TRUE(central->world.scheduler->runUntil([&] { return op->isStatusTimerRunning(); }, 1000));
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, KSBeaconOperationTimeoutMessage);
  // About 60 s after Go DFU, the Disconnecting budget.
  EXPECT_NEAR(report->at - goDFUAt(), 60, 0.5);
  // Stopped as the base's timeout ended the operation, not at a later tick.
  EXPECT_FALSE(op->isStatusTimerRunning());
  // Three more seconds of ticks that the timer would have run had it survived.
  central->world.advanceBy(3);
  EXPECT_FALSE(op->isStatusTimerRunning());
}

TEST_F(FirmwareFixture, AnImageThatStreamsLongerThanTheConnectedBudgetGoesThroughWhileItMakesProgress) {
  // 409,600 bytes at 16 every 20 ms: 512 s of streaming, past the 450 s the connected state
  // allows without progress.
  image = sequence(409'600 / 4, 1);
  // 102,400 counting bytes padded with 7s to 409,600 bytes: 25,600 writes, 512 s at 20 ms.
  image.resize(409'600, 7);
  installBeacon(true);
  putFirmware("2.0.0", image, Value(0x200));
  auto report = schedule(operation());
  // (Waits on the status texts, not on the trace: 25,600 writes make scanning it each step slow.)
  ASSERT_TRUE(central->world.scheduler->runUntil(
      [&] { return report->calls() > 0 || (!report->statuses.empty() && report->statuses.back() == "Waiting For Status"); },
      1000));
  ASSERT_EQ(report->calls(), 0) << (report->error ? report->error->localizedDescription : "");
  // The status appears 3 s after the wait began.
  storeStatusAt(radio()->timeline()->nowMicros() / 1e6 + 3, advertisedStatus);
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_GT(goDFUAt(), 0);
  // Every one of the 25,600 writes reached the sink.
  EXPECT_EQ(sink->gravyWrites().size(), 409'600u / 16);
}

TEST_F(FirmwareFixture, ACloudReplyReleasedAfterTheTimeoutChangesNothing) {
  // The record GET is held without an answer.
  cloud.setFault("GET", "beacons/b-1/firmware/2.0.0", {.kind = velmora::testing::BeaconCloudFake::Fault::Kind::Hold});
  auto report = schedule(operation());
  ASSERT_TRUE(central->world.scheduler->runUntil(
      [&] { return cloud.hits("GET", "beacons/b-1/firmware/2.0.0") == 1; }, 60));
  // 451 s is past the 450 s Connected budget, since no reply arrived to count as progress.
  central->world.advanceBy(451);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, KSBeaconOperationTimeoutMessage);
  cloud.releaseHeld();
  // The held reply lands now; the operation has ended and asks for nothing more.
  central->world.scheduler->runUntil([] { return false; }, 5);
  // Still one report: onQueue dropped the late reply, and the image was never requested.
  EXPECT_EQ(report->calls(), 1);
  EXPECT_EQ(cloud.hits("GET", "beacons/b-1/firmware/2.0.0/ota"), 0u);
  EXPECT_TRUE(sequenceWrites().empty());
}

TEST_F(FirmwareFixture, ANilTargetAsksForTheLatestFirmware) {
  auto report = schedule(operation(std::nullopt));
  bool stored = false;
  ASSERT_TRUE(central->world.scheduler->runUntil([&] {
    if (!stored && goDFUAt() > 0) {
      stored = true;
      storeStatusAt(goDFUAt() + 3, advertisedStatus);
    }
    return report->calls() > 0;
  }, 1000));
  EXPECT_EQ(report->successes, 1);
  // A nil target puts "latest" into the record path.
  EXPECT_EQ(requests("GET").at(0).path, "/api/beacons/b-1/firmware/latest");
}

TEST_F(FirmwareFixture, MissingGravyFailsAfterDiscovery) {
  installBeacon(false);
  auto report = schedule(operation());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, KSFirmwareUpdateMissingCharacteristicsMessage);
  // The failure comes before the status request, so the cloud sees nothing.
  EXPECT_TRUE(cloud.log().empty());
}

TEST_F(FirmwareFixture, ADisconnectMidStreamFailsOnceWithoutGoDFU) {
  const auto dropped = platform::bluetooth::gatt::makeError(platform::bluetooth::gatt::kConnectionLost, "link lost");
  // The link drops after the second Gravy write.
  sink->dropLinkAfterGravyWrite(2, dropped);
  auto report = schedule(operation());
  ASSERT_TRUE(runUntilReported(report));
  // 70 s more: no second report, and Go DFU never written.
  central->world.advanceBy(70);
  EXPECT_EQ(report->calls(), 1);
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->code, dropped.code);
  EXPECT_LT(goDFUAt(), 0);
}

TEST(FirmwareUpdateOperationTable, BudgetsAndRetriesOfEveryFirmwareClass) {
  // These operations are only built, never scheduled, so the port is never reached.
  auto client = KSApiClient::create("http://127.0.0.1:1/api/");
  auto beacon = std::make_shared<KSBeacon>();
  const std::shared_ptr<KSBeaconOperation> ops[] = {
      KSBeaconFirmwareUpdateOperation::initWithBeacon(beacon, std::nullopt, std::nullopt, client),
      KSBeaconFirmwareEncryptedUpdateOperation::initWithBeacon(beacon, std::nullopt, std::nullopt, client),
      KSBeaconFirmwareUpdateLegacyOperation::initWithBeacon(beacon, std::nullopt, client),
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(std::string(op->className()));
    EXPECT_EQ(op->timeoutInSecondsForOperationState(KSBeaconOperationStatePreparing), 30);
    // Connecting takes the base class's value, 5 s.
    EXPECT_EQ(op->timeoutInSecondsForOperationState(KSBeaconOperationStateConnecting), 5);
    EXPECT_EQ(op->timeoutInSecondsForOperationState(KSBeaconOperationStateConnected), 450);
    EXPECT_EQ(op->timeoutInSecondsForOperationState(KSBeaconOperationStateDisconnecting), 60);
    EXPECT_EQ(op->maxNumberOfRetries(), 0);
  }
}

TEST(FirmwareUpdateOperationRecord, KindsOtherThanTheExpectedReadAsAbsent) {
  // A number version, a text hash and a text bitmask.
  const Value record = Value::makeDict({{"version", 2}, {"otaFileHash", "x"}, {"featureBitmask", "512"}});
  EXPECT_EQ(KSBeaconFirmwareUpdateOperation::recordText(record, "version"), std::nullopt);
  EXPECT_EQ(KSBeaconFirmwareUpdateOperation::recordText(record, "otaFileHash"), "x");
  EXPECT_EQ(KSBeaconFirmwareUpdateOperation::recordFeatureBitmask(record), 0u);
  EXPECT_EQ(KSBeaconFirmwareUpdateOperation::recordFeatureBitmask(Value::makeDict({{"featureBitmask", 512}})), 512u);
  EXPECT_EQ(KSBeaconFirmwareUpdateOperation::recordFeatureBitmask(Value("x")), 0u);
}

// --- protected images ---------------------------------------------------------------------

struct EncryptedFixture : FirmwareFixture {
  // 33 bytes: records of 16, 16 and 1.
  Bytes body = sequence(33, 0x00);
  void SetUp() override {
    FirmwareFixture::SetUp();
    useImage(sequence(16, 0xA0), body);
  }
  // An empty field sends the header's real length, nullopt leaves the header field out, and any
  // other text is sent as given.
  void useImage(const Bytes& header, const Bytes& b, std::optional<std::string> field = "") {
    body = b;
    installBeacon(true, SimOtaSink::Format::Records);
    // The sink expects the body's length, which is the reply without its header.
    sink->setExpectedImageLength(body.size());
    std::string reply(header.begin(), header.end());
    reply.append(body.begin(), body.end());
    std::vector<std::pair<std::string, std::string>> headers;
    if (field) headers.emplace_back("Firmware-Header-Length", field->empty() ? std::to_string(header.size()) : *field);
    // Served at the hex path, with the header bytes before the body.
    cloud.putDownload("beacons/b-1/firmware/2.0.0/hex", reply, headers);
  }
  std::shared_ptr<KSBeaconFirmwareEncryptedUpdateOperation> encrypted() {
    return KSBeaconFirmwareEncryptedUpdateOperation::initWithBeacon(beacon, peripheralID, "2.0.0", client);
  }
};

TEST_F(EncryptedFixture, HeaderChunksPrepareOTAAfterItsNotificationAndNumberedRecords) {
  auto report = schedule(encrypted());
  // Stored before the reboot, of another type: cleared with everything else.
  storeStatus(sequence(16, 0xEE));
  ASSERT_TRUE(runWithStatusAfterReboot(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  // The header goes to Control as 0x1F, chunk 0 and its 16 bytes, before Prepare OTA.
  Bytes header{0x1F, 0x00};
  for (int i = 0; i < 16; ++i) header.push_back(static_cast<std::uint8_t>(0xA0 + i));
  EXPECT_EQ(sequenceWrites(), (std::vector<Bytes>{header, {0x1B}, {0x03}}));
  EXPECT_EQ(sink->header(), sequence(16, 0xA0));
  std::vector<Bytes> gravy;
  for (const auto& w : sink->gravyWrites()) gravy.push_back(w.value);
  // Records carry a two-byte big-endian number; the third holds the body's last byte, 32.
  Bytes r0{0x00, 0x00}, r1{0x00, 0x01}, r2{0x00, 0x02, 32};
  for (int i = 0; i < 16; ++i) r0.push_back(static_cast<std::uint8_t>(i)), r1.push_back(static_cast<std::uint8_t>(16 + i));
  EXPECT_EQ(gravy, (std::vector<Bytes>{r0, r1, r2}));
  EXPECT_EQ(sink->installedImage(), body);
  const std::vector<std::string> steps = {"Downloading OTA", "Downloading Settings", "Write FW Header", "Prepare OTA",
                                          "Firmware Write", "Go DFU", "Waiting for Status", "Disconnecting",
                                          "Waiting For Status", "Confirming", "Succeeded"};
  EXPECT_NE(std::search(report->statuses.begin(), report->statuses.end(), steps.begin(), steps.end()),
            report->statuses.end());
  EXPECT_EQ(cloud.statusReports(), (std::vector<Bytes>{advertisedStatus}));
  auto gets = requests("GET");
  ASSERT_GE(gets.size(), 2u);
  // The protected image comes from the hex path, with the escaped status.
  EXPECT_EQ(gets[0].rawTarget, "/api/beacons/b-1/firmware/2.0.0/hex?status=%2B/%2B/AQI%3D");
  EXPECT_EQ(gets[1].query.at("firmwareVersion"), "2.0.0");
  expectLoggedInBeforeControl();
}

TEST_F(EncryptedFixture, AHeaderOfSeventeenBytesTakesASecondChunk) {
  useImage(sequence(17, 0xA0), body);
  auto report = schedule(encrypted());
  ASSERT_TRUE(runWithStatusAfterReboot(report));
  ASSERT_EQ(report->successes, 1);
  auto writes = sequenceWrites();
  ASSERT_GE(writes.size(), 2u);
  // 17 header bytes: the second chunk, numbered 1, holds 0xA0 + 16 = 0xB0.
  EXPECT_EQ(writes[1], (Bytes{0x1F, 0x01, 0xB0}));
}

TEST_F(EncryptedFixture, ALostRecordRewindsTheStreamAndSlowsIt) {
  // Twelve records of 16 bytes; record 5 is lost once.
  useImage(sequence(16, 0xA0), sequence(16 * 12, 1));
  sink->dropRecordOnce(5);
  auto report = schedule(encrypted());
  ASSERT_TRUE(runWithStatusAfterReboot(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  const auto writes = sink->gravyWrites();
  // After the rewind the stream goes on from record 5, 8 ms apart.
  std::size_t again = 0;
  for (std::size_t i = 6; i < writes.size(); ++i) {
    // value[1] is the low byte of the record number; the search starts past index 6 to find record
    // 5 sent again.
    if (writes[i].value[1] == 5) {
      again = i;
      break;
    }
  }
  ASSERT_GT(again, 0u);
  ASSERT_GT(writes.size(), again + 1);
  // 8 ms apart after the rewind, against 5 ms at the start.
  EXPECT_EQ(writes[again + 1].atMicros - writes[again].atMicros, 8'000);
  EXPECT_EQ(writes[1].atMicros - writes[0].atMicros, 5'000);
  EXPECT_EQ(sink->installedImage(), body);
}

TEST_F(EncryptedFixture, RewindsSlowTheStreamUpToThirtyMillisecondsAndItStaysThere) {
  useImage(sequence(16, 0xA0), sequence(16 * 24, 1));
  // Ten records lost once each: ten rewinds, 3 ms slower each, capped at 30 ms from the ninth.
  for (std::uint16_t k = 5; k < 15; ++k) sink->dropRecordOnce(k);
  auto report = schedule(encrypted());
  ASSERT_TRUE(runWithStatusAfterReboot(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_EQ(sink->rewindsSent().size(), 10u);
  const auto writes = sink->gravyWrites();
  std::set<std::int64_t> gaps;
  for (std::size_t i = 1; i < writes.size(); ++i) gaps.insert(writes[i].atMicros - writes[i - 1].atMicros);
  // 5 ms, then 3 ms more per rewind: 5, 8, … 29, then capped at 30.
  EXPECT_EQ(gaps, (std::set<std::int64_t>{5'000, 8'000, 11'000, 14'000, 17'000, 20'000, 23'000, 26'000, 29'000,
                                          30'000}));
  // The end of the stream still runs at the cap.
  EXPECT_EQ(writes.back().atMicros - writes[writes.size() - 2].atMicros, 30'000);
  EXPECT_EQ(sink->installedImage(), body);
}

TEST_F(EncryptedFixture, FeedbackAfterTheLastRecordOrOfAnotherShape) {
  struct Row {
    const char* name;
    std::uint16_t afterRecord;
    Bytes notification;
    std::optional<std::string> error;  // nullopt: the update succeeds
    std::size_t records = 3;            // records written
  };
  // A rewind after the last record sends all three records again (six writes). 0x01 0x03 fails as
  // an alignment error before Go DFU. Rewinds of three and five bytes leave the update succeeding
  // with three writes.
  const Row rows[] = {
      // The beacon wants the image again after the last record went out: it is sent again.
      {"a rewind after the last record", 2, {0x01, 0x01, 0x00, 0x00}, std::nullopt, 6},
      {"an alignment error after the last record", 2, {0x01, 0x03}, "OTA Alignment Error"},
      {"a rewind of three bytes", 1, {0x01, 0x01, 0x00}, std::nullopt},
      {"a rewind of five bytes", 1, {0x01, 0x01, 0x00, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.clearLog();
    useImage(sequence(16, 0xA0), sequence(33, 0));
    // The notification lands before the switch-off of notifications is answered.
    installBeacon(true, SimOtaSink::Format::Records, {.notifySwitch = 0.005, .notification = 0});
    sink->setExpectedImageLength(33);
    sink->notifyAfterRecord(row.afterRecord, row.notification);
    auto report = schedule(encrypted());
    ASSERT_TRUE(runWithStatusAfterReboot(report));
    if (row.error) {
      ASSERT_EQ(report->failures, 1);
      EXPECT_EQ(report->error->localizedDescription, *row.error);
      EXPECT_LT(goDFUAt(), 0);
      central->world.advanceBy(5);
      EXPECT_EQ(report->calls(), 1);
    } else {
      ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
      EXPECT_EQ(sink->gravyWrites().size(), row.records);
      EXPECT_EQ(sink->installedImage(), sequence(33, 0));
    }
    beacon->setBeaconID("b-1");
    beacon->setPeripheralIdentifier(peripheralID);
    central->world.runUntilIdle();
  }
}

// A 1 MiB image whose last records are lost: the beacon sees the gap only after the last
// record went out (a lost record 65,534 when 65,535 arrives; the lost last record when the
// phone switches its notifications off) and asks for it again; it is sent again and the
// update succeeds with the whole image on the beacon.
TEST_F(EncryptedFixture, AFullImageWhoseLastRecordsAreLostIsSentAgainAndInstalled) {
  // 1 MiB: 65,536 records numbered 0 to 65,535, the largest image the limit takes.
  const Bytes image = sequence(1'048'576, 3);
  for (std::uint16_t lost : {std::uint16_t{65'534}, std::uint16_t{65'535}}) {
    SCOPED_TRACE(lost);
    cloud.clearLog();
    useImage(sequence(16, 0xA0), image);
    sink->dropRecordOnce(lost);
    // Waits on the sink's reboot flag rather than the trace, which holds 65,536 writes.
    auto report = schedule(encrypted());
    // The beacon reboots at Go DFU; its status is heard 3 s later.
    ASSERT_TRUE(central->world.scheduler->runUntil([&] { return sink->rebooting() || report->calls() > 0; }, 1000));
    storeStatusAt(radio()->timeline()->nowMicros() / 1e6 + 3, advertisedStatus);
    ASSERT_TRUE(runUntilReported(report));
    ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
    EXPECT_EQ(sink->rewindsSent(), std::vector<std::uint16_t>{lost});
    const auto writes = sink->gravyWrites();
    ASSERT_GE(writes.size(), 2u);
    // The lost record went out twice, the second time after the rewind.
    const auto sent = std::count_if(writes.begin(), writes.end(), [&](const auto& w) {
      // The big-endian record number from the first two bytes.
      return ((w.value[0] << 8) | w.value[1]) == lost;
    });
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(sink->installedImage(), image);
    beacon->setBeaconID("b-1");
    beacon->setPeripheralIdentifier(peripheralID);
    central->world.runUntilIdle();
  }
}

TEST_F(EncryptedFixture, AnAlignmentErrorFailsTheUpdateBeforeGoDFU) {
  useImage(sequence(16, 0xA0), sequence(16 * 6, 1));
  sink->alignmentErrorAfterRecord(2);
  auto report = schedule(encrypted());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "OTA Alignment Error");
  EXPECT_LT(goDFUAt(), 0);
}

TEST_F(EncryptedFixture, HeaderLengthsTheCloudMayGive) {
  struct Row {
    const char* name;
    Bytes header;
    std::optional<std::string> field;
    std::optional<std::string> error;  // nullopt: succeeds
    bool headerWritten;
    std::size_t bodySize = 20;
  };
  // Bad header fields fail before any write. A header over 4096 bytes or a body over 1,048,576
  // bytes fails as too large, and an empty body fails as empty.
  const Row rows[] = {
      {"absent: the whole reply is the body", {}, std::nullopt, std::nullopt, false},
      {"zero", {}, "0", std::nullopt, false},
      {"not a number", sequence(16, 0xA0), "abc", "Invalid Firmware-Header-Length abc", false},
      {"negative", sequence(16, 0xA0), "-1", "Invalid Firmware-Header-Length -1", false},
      {"trailing text", sequence(16, 0xA0), "16x", "Invalid Firmware-Header-Length 16x", false},
      {"not decimal", sequence(16, 0xA0), "0x10", "Invalid Firmware-Header-Length 0x10", false},
      {"beyond the reply", sequence(16, 0xA0), "9999", "Invalid Firmware-Header-Length 9999", false},
      {"header over 4096 bytes", sequence(4097, 0), "", "Firmware image too large", false},
      {"body over 1,048,576 bytes", sequence(16, 0xA0), "", "Firmware image too large", false, 1'048'577},
      {"empty reply", {}, std::nullopt, std::string(KSFirmwareImageEmptyMessage), false, 0},
      {"a reply that is all header", sequence(16, 0xA0), "16", std::string(KSFirmwareImageEmptyMessage), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.clearLog();
    useImage(row.header, sequence(row.bodySize, 1), row.field);
    auto report = schedule(encrypted());
    ASSERT_TRUE(runWithStatusAfterReboot(report));
    if (row.error) {
      ASSERT_EQ(report->failures, 1);
      EXPECT_EQ(report->error->localizedDescription, *row.error);
      EXPECT_TRUE(sequenceWrites().empty());
    } else {
      ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
      EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Write FW Header"), 1);
      EXPECT_EQ(sequenceWrites().front(), Bytes{0x1B});
      // The installed image is the 20-byte body without its header.
      EXPECT_EQ(sink->installedImage(), sequence(20, 1));
    }
    beacon->setBeaconID("b-1");
    beacon->setPeripheralIdentifier(peripheralID);
    central->world.runUntilIdle();
  }
}

// --- the older generation -------------------------------------------------------------------

struct LegacyFixture : FirmwareFixture {
  void putModelFirmware(Value mask, std::optional<std::string> hash = std::nullopt) {
    Value record = Value::makeDict({{"version", "2.0.0"}, {"otaFileHash", hash.value_or(sha1Base64(image))}});
    if (!mask.isAbsent()) record.set("featureBitmask", mask);
    // Served under model M's path, which the legacy operation fetches.
    cloud.putRecord("beaconModels/M/firmware/latest", "firmware", record);
  }
  std::shared_ptr<KSBeaconFirmwareUpdateLegacyOperation> legacy() {
    return KSBeaconFirmwareUpdateLegacyOperation::initWithBeacon(beacon, peripheralID, client);
  }
};

TEST_F(LegacyFixture, ErasesStreamsAndConfirmsTheModelsLatestFirmware) {
  // 0x2000 lacks bit 0x200, so the update is confirmed through the latest record.
  putModelFirmware(Value(0x2000));
  auto report = schedule(legacy());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  // Control writes 04, 00, 01, 02 and 03, in that order.
  EXPECT_EQ(app->controlWrites(), (std::vector<Bytes>{{0x04}, {0x00}, {0x01}, {0x02}, {0x03}}));
  EXPECT_TRUE(sink->legacySequenceInOrder());
  // Confirmed without waiting for the beacon: it installs once its reboot is over.
  central->world.advanceBy(3);
  EXPECT_EQ(sink->installedImage(), image);
  const std::vector<std::string> expected = {"Scheduled", "Preparing", "Downloading", "Connecting", "Connected",
                                             "Updating", "Disconnecting", "Confirming", "Succeeded"};
  EXPECT_EQ(report->statuses, expected);
  auto gets = requests("GET");
  ASSERT_GE(gets.size(), 3u);
  EXPECT_EQ(gets[0].rawTarget, "/api/beaconModels/M/firmware/latest?");
  // An empty status in its query.
  EXPECT_EQ(gets[1].rawTarget, "/api/beacons/b-1/firmware/2.0.0/ota?status=");
  auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // Confirmed under the latest record's id b-1-new.
  EXPECT_EQ(puts[0].path, "/api/beacons/b-1-new/firmware/2.0.0/confirm");
  expectLoggedInBeforeControl();
}

TEST_F(LegacyFixture, WithTheStatusBitItWaitsForTheAdvertisedStatus) {
  // 0x2200 includes bit 0x200.
  putModelFirmware(Value(0x2200));
  auto report = schedule(legacy());
  ASSERT_TRUE(runWithStatusAfterReboot(report));
  ASSERT_EQ(report->successes, 1) << (report->error ? report->error->localizedDescription : "");
  EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Waiting For Status"), 1);
  EXPECT_EQ(cloud.statusReports(), (std::vector<Bytes>{advertisedStatus}));
}

TEST_F(LegacyFixture, ADigestMismatchFailsWithoutEverConnecting) {
  putModelFirmware(Value(0x2000), "AAAA");
  auto report = schedule(legacy());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, "FW digest " + sha1Base64(image) + " did not match expected AAAA");
  // No discovery happens: the legacy operation downloads and checks the image before connecting.
  EXPECT_EQ(discoveries(*server), 0);
  EXPECT_EQ(std::count(report->statuses.begin(), report->statuses.end(), "Connecting"), 0);
}

TEST_F(LegacyFixture, AnEmptyImageTheRecordNamesFailsWithoutEverConnecting) {
  image = Bytes{};
  // An empty body whose empty digest matches the record.
  cloud.putDownload("beacons/b-1/firmware/2.0.0/ota", "");
  putModelFirmware(Value(0x2000));
  auto report = schedule(legacy());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, KSFirmwareImageEmptyMessage);
  EXPECT_EQ(discoveries(*server), 0);
  EXPECT_TRUE(app->controlWrites().empty());
}

TEST_F(LegacyFixture, MissingGravyFails) {
  putModelFirmware(Value(0x2000));
  installBeacon(false);
  auto report = schedule(legacy());
  ASSERT_TRUE(runUntilReported(report));
  ASSERT_EQ(report->failures, 1);
  EXPECT_EQ(report->error->localizedDescription, KSFirmwareUpdateMissingCharacteristicsMessage);
  EXPECT_TRUE(app->controlWrites().empty());
}

TEST(EncryptedFirmwareRecords, BodyPiecesBehindTheirBigEndianNumbers) {
  // No body, no records.
  EXPECT_TRUE(KSBeaconFirmwareEncryptedUpdateOperation::records({}).empty());
  const auto r = KSBeaconFirmwareEncryptedUpdateOperation::records(sequence(16 * 256 + 1, 0));
  // 4097 bytes: 256 full records of 18 bytes and one of 3, so 257 × 18 − 15 = 4,611.
  ASSERT_EQ(r.size(), 257u * 18 - 15);
  // Record 256 starts with its number 0x0100, big-endian.
  EXPECT_EQ(r[18 * 256], 0x01);
  EXPECT_EQ(r[18 * 256 + 1], 0x00);
  // The last body byte is 4096 mod 256 = 0.
  EXPECT_EQ(r.back(), 0x00);
}

}  // namespace
}  // namespace velmora::kestrine::testsupport
