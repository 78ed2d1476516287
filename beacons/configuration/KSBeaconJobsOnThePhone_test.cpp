// Beacon jobs as a host app runs them on the simulated phone: the SDK started with its
// options (the beacon cloud a loopback fake), a configurable beacon on the air, ranged
// through a beacon manager with its record loaded, and each job asked of the public entry
// points. What a job may take: its time-outs count silence, so a job that keeps making
// progress is never cut off, and one that falls silent still ends. What a stop does: every
// job ends with one true answer, the beacon installs no firmware it was not told to, and the
// region monitoring the stop switched off stays off.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/configuration/KSBeaconFirmwareUpdateOperation.h"
#include "beacons/configuration/KSBeaconOperation.h"
#include "beacons/configuration/KSBeaconTransportDataRequestOperation.h"
#include "beacons/configuration/KSTransportSession.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "beacons/ranging/KestrineSDK.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/sim/SimConfigurableBeacon.h"
#include "platform/sim/SimOtaSink.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimTransportEngine.h"
#include "testing/BeaconCloudFake.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Value;
using platform::sim::SimConfigurableBeacon;

const std::string kUuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

class Finder : public KSBeaconManagerDelegate {
 public:
  void beaconManagerDidRangeKestrineBeacons(KSBeaconManager&, Beacons beacons) override {
    for (const auto& b : beacons) {
      if (b->beaconID() == "b-1") found = b;
      if (b->beaconID()) all[*b->beaconID()] = b;
    }
  }
  std::shared_ptr<KSBeacon> found;
  std::map<std::string, std::shared_ptr<KSBeacon>> all;
};

// What the caller of one job heard.
struct Heard {
  int successes = 0;
  int failures = 0;
  std::string error;
  std::int64_t errorCode = 0;
  double endedAt = -1;  // the phone's elapsed seconds at the answer
  std::vector<std::string> statuses;
  std::optional<Bytes> reply;  // a transport job's
  int answers() const { return successes + failures; }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

class BeaconJobsOnThePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::dispatch::Scheduler::setShared(phone.scheduler);
    registry = KSInstanceProvider::create(KSPlatformBundle::simulated(phone));
    KSInstanceProvider::setSharedProvider(registry);
    KSModelClock::setClock(phone.scheduler->clock());
    phone.makeReady();
    KestrineSDK::setOptions({{std::string(KSOptionUseApi), Value(false)},
                             {std::string(KSOptionUseLocalStorage), Value(false)},
                             {std::string(KSOptionApiBaseURL), Value(cloud.baseUrl())}});
    std::optional<int> started;
    KestrineSDK::startRunning([&](int status) { started = status; });
    phone.runUntilIdle();
    ASSERT_TRUE(started);
    manager = KSBeaconManager::create();
    std::shared_ptr<KSBeaconManagerDelegate> delegate = finder;
    manager->setDelegate(delegate);
    auto region = std::make_shared<KSBeaconRegion>();
    region->setIdentifier("mine");
    region->setProximityUUIDString(kUuid);
    manager->startMonitoringBeaconRegion(region);
    phone.runUntilIdle();
  }
  void TearDown() override {
    manager.reset();
    found.reset();
    KestrineSDK::stopRunning();
    phone.runUntilIdle();
    beacon.reset();
    KSModelClock::setClock(nullptr);
    KSBeaconHubPort::setShared(nullptr);
    KSInstanceProvider::setSharedProvider(nullptr);
    registry.reset();
    phone.runUntilIdle();
    platform::dispatch::Scheduler::setShared(nullptr);
  }

  // Puts the beacon on the air, loads its record and ranges it.
  void addBeacon(SimConfigurableBeacon::Options options) {
    options.proximityUuid = kUuid;
    options.major = 100;
    options.minor = 1;
    beacon = phone.addConfigurableBeacon(std::move(options));
    auto document = Value::makeDict({{"beacons", Value::makeArray({beacon->record("b-1")})}});
    ASSERT_TRUE(KSMicroLocationManager::sharedManager()->loadSites(document));
    phone.advanceBy(5);
    found = finder->found;
    ASSERT_TRUE(found) << "the beacon was never ranged";
  }
  // A firmware-update beacon whose cloud serves the image (status advertised after the reboot).
  void addFirmwareBeacon(const Bytes& image) {
    addBeacon({.featureBitmask = SimConfigurableBeacon::kFeatureUnencryptedFirmwareUpdate,
               .passcode = "",
               .firmware = SimConfigurableBeacon::Firmware{.image = image}});
    const std::string hash =
        platform::crypto::base64Encode(platform::crypto::digest(platform::crypto::DigestAlgorithm::SHA1, image));
    cloud.putRecord("beacons/b-1/firmware/2.0.0", "firmware",
                    Value::makeDict({{"version", "2.0.0"}, {"otaFileHash", hash}, {"featureBitmask", 512}}));
    cloud.putDownload("beacons/b-1/firmware/2.0.0/ota", std::string(image.begin(), image.end()));
    cloud.putRecord("beacons/b-1", "beacon", Value::makeDict({{"id", "b-1"}}));
    // No future settings: an answer without "settings".
    cloud.putRecord("beacons/b-1/versions/latest/futuresettings", "firmwareVersion", Value("2.0.0"));
  }

  // `n` firmware-update beacons b-0 .. b-(n-1) on the air, each with its cloud records, all ranged.
  std::vector<std::shared_ptr<SimConfigurableBeacon>> addFirmwareBeacons(int n, const Bytes& image) {
    const std::string hash =
        platform::crypto::base64Encode(platform::crypto::digest(platform::crypto::DigestAlgorithm::SHA1, image));
    std::vector<std::shared_ptr<SimConfigurableBeacon>> added;
    std::vector<Value> records;
    for (int i = 0; i < n; ++i) {
      const std::string id = "b-" + std::to_string(i);
      added.push_back(phone.addConfigurableBeacon(
          {.proximityUuid = kUuid,
           .major = 100,
           .minor = i + 1,
           .featureBitmask = SimConfigurableBeacon::kFeatureUnencryptedFirmwareUpdate,
           .passcode = "",
           .firmware = SimConfigurableBeacon::Firmware{.image = image}}));
      records.push_back(added.back()->record(id));
      cloud.putRecord("beacons/" + id + "/firmware/2.0.0", "firmware",
                      Value::makeDict({{"version", "2.0.0"}, {"otaFileHash", hash}, {"featureBitmask", 512}}));
      cloud.putDownload("beacons/" + id + "/firmware/2.0.0/ota", std::string(image.begin(), image.end()));
      cloud.putRecord("beacons/" + id, "beacon", Value::makeDict({{"id", id}}));
      cloud.putRecord("beacons/" + id + "/versions/latest/futuresettings", "firmwareVersion", Value("2.0.0"));
    }
    EXPECT_TRUE(KSMicroLocationManager::sharedManager()->loadSites(
        Value::makeDict({{"beacons", Value(platform::Array(records))}})));
    phone.advanceBy(5);
    EXPECT_EQ(finder->all.size(), static_cast<std::size_t>(n)) << "not every beacon was ranged";
    return added;
  }

  KSBeaconHubPort::Failure failureInto(const std::shared_ptr<Heard>& heard) {
    return [this, heard](platform::Error e) {
      ++heard->failures;
      heard->error = e.localizedDescription;
      heard->errorCode = e.code;
      heard->endedAt = phone.elapsed();
    };
  }
  std::shared_ptr<Heard> updateFirmware(std::shared_ptr<KSBeacon> target = nullptr) {
    auto heard = std::make_shared<Heard>();
    KSBeaconManagerInternal::sharedInternal()->updateFirmwareInBeacon(
        target ? target : found, "2.0.0",
        [this, heard](Value) {
          ++heard->successes;
          heard->endedAt = phone.elapsed();
        },
        [heard](Value v) {
          if (const std::string* text = v.string()) heard->statuses.push_back(*text);
        },
        [](double) {}, failureInto(heard));
    return heard;
  }
  std::shared_ptr<Heard> sendRequests(std::size_t count) {
    auto heard = std::make_shared<Heard>();
    std::vector<Bytes> requests;
    // The longest requests there are (250 bytes, 13 writes each), echoed by the beacon.
    for (std::size_t i = 0; i < count; ++i) requests.push_back(Bytes(250, static_cast<std::uint8_t>(i)));
    found->sendDataRequests(
        requests, KSBeaconEndpointSerial,
        [this, heard](std::vector<Bytes>) {
          ++heard->successes;
          heard->endedAt = phone.elapsed();
        },
        [](Value) {}, failureInto(heard));
    return heard;
  }
  // `answered` runs with the caller's answer, whichever it is.
  std::shared_ptr<Heard> transport(const Bytes& request, std::function<void()> answered = nullptr) {
    auto heard = std::make_shared<Heard>();
    auto failure = failureInto(heard);
    found->transportDataRequest(
        request, KSBeaconEndpointSerial,
        [this, heard, answered](Value v) {
          ++heard->successes;
          heard->endedAt = phone.elapsed();
          if (const Bytes* bytes = v.bytes()) heard->reply = *bytes;
          if (answered) answered();
        },
        [](Value) {},
        [failure, answered](platform::Error e) {
          failure(std::move(e));
          if (answered) answered();
        });
    return heard;
  }
  bool runUntilStatus(const Heard& heard, std::string_view status, double bound) {
    return phone.scheduler->runUntil(
        [&] { return std::find(heard.statuses.begin(), heard.statuses.end(), status) != heard.statuses.end(); },
        bound);
  }
  bool monitoring() { return KSLocationManagerClient::sharedClient(*registry)->isBeaconRegionMonitoringEnabled(); }
  std::size_t confirmations() { return cloud.hits("PUT", "beacons/b-1/versions/confirm"); }

  platform::sim::SimPlatform phone;
  velmora::testing::BeaconCloudFake cloud;
  std::shared_ptr<KSInstanceProvider> registry;
  std::shared_ptr<Finder> finder = std::make_shared<Finder>();
  std::shared_ptr<KSBeaconManager> manager;
  std::shared_ptr<SimConfigurableBeacon> beacon;
  std::shared_ptr<KSBeacon> found;
};

// --- time-outs count silence

TEST_F(BeaconJobsOnThePhone, ADataRequestJobLongerThanItsTimeoutSucceedsWhileRepliesKeepComing) {
  addBeacon({});
  const double start = phone.elapsed();
  auto heard = sendRequests(300);
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 600);
  ASSERT_EQ(heard->successes, 1) << heard->error;
  EXPECT_EQ(beacon->application()->requests().size(), 300u);
  // The job outlasted the 10 s of the connected state many times over: only silence counts.
  EXPECT_GT(heard->endedAt - start, 20.0);
}

TEST_F(BeaconJobsOnThePhone, ADataRequestJobTimesOutTenSecondsAfterTheBeaconFallsSilent) {
  addBeacon({});
  std::size_t answered = 0;
  double lastReply = -1;
  beacon->application()->setRequestHandler([&](const Bytes& request) {
    if (++answered > 150) return platform::sim::SimBeaconApplication::Answer::silence();
    lastReply = phone.elapsed();
    return platform::sim::SimBeaconApplication::Answer::send(request);
  });
  auto heard = sendRequests(200);
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 600);
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, KSBeaconOperationTimeoutMessage);
  EXPECT_EQ(answered, 151u) << "the job stopped writing at the first unanswered request";
  // Ten seconds of silence after the last reply, give or take the reply's way to the phone.
  EXPECT_NEAR(heard->endedAt - lastReply, 10.0, 0.5);
  phone.advanceBy(120);
  EXPECT_EQ(heard->answers(), 1);
}

TEST_F(BeaconJobsOnThePhone, ATransportRequestLongerThanItsTimeoutGoesThroughWhilePacketsKeepComing) {
  addBeacon({});
  auto engine = platform::sim::SimTransportEngine::create();
  engine->attach(*beacon->application());
  // 200 KiB out, 840 packets, and the largest reply back, 269 packets: one exchange each,
  // well past 60 s.
  const Bytes request = pattern(200 * 1024);
  const Bytes largest = pattern(KSTransportReplyMaxLength);
  engine->setReplyHandler([&](const Bytes&) { return largest; });
  const double start = phone.elapsed();
  auto heard = transport(request);
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 1200);
  ASSERT_EQ(heard->successes, 1) << heard->error;
  EXPECT_EQ(engine->requests(), std::vector<Bytes>{request});
  EXPECT_EQ(heard->reply, largest);
  EXPECT_GT(heard->endedAt - start, 60.0);
}

// A beacon that answers every ACK with one more data packet, for ever: the job ends at its
// bound with its error, is not tried again, the job queued behind it runs, and region
// monitoring comes back. Full packets reach the largest reply first; empty ones, which add
// nothing to the reply, the connected phase's total.
TEST_F(BeaconJobsOnThePhone, ABeaconWhoseReplyNeverEndsHoldsItsJobOnlyToTheBound) {
  struct Case {
    const char* what;
    std::size_t payload;
    std::string_view error;
    double endsBy;  // seconds after the job was asked
  };
  const Bytes request = pattern(100);
  const double total = KSBeaconTransportDataRequestOperation::connectedTotalSeconds(request.size());
  const Case cases[] = {
      {"full packets", 244, KSTransportReplyTooLargeError, 60},
      {"empty packets", 0, KSBeaconOperationTimeoutMessage, total + 5},
  };
  addBeacon({});
  ASSERT_TRUE(monitoring());
  for (const Case& c : cases) {
    phone.advanceBy(5);  // the beacon is heard again after the last job: both jobs queue at once
    auto engine = platform::sim::SimTransportEngine::create();
    engine->attach(*beacon->application());
    engine->setEndlessReply(true);
    engine->setReplyHandler([&](const Bytes&) { return pattern(c.payload); });
    const double start = phone.elapsed();
    // The beacon is itself again for the next job.
    auto endless = transport(request, [engine] {
      engine->setEndlessReply(false);
      engine->setReplyHandler([](const Bytes& r) { return r; });
    });
    auto next = transport(pattern(10));
    phone.scheduler->runUntil([&] { return endless->answers() > 0; }, c.endsBy);
    ASSERT_EQ(endless->failures, 1) << c.what << ": still running after " << phone.elapsed() - start << " s";
    EXPECT_EQ(endless->error, c.error) << c.what;
    const std::size_t sent = engine->sent().size();
    if (c.payload == 0) {
      // It kept answering, and each answer moved the silence on: the total ended it.
      EXPECT_GT(sent, 1000u) << c.what;
      EXPECT_NEAR(endless->endedAt - start, total, 2.0) << c.what;
    } else {
      // The ACK of the request, then 268 full packets kept and the one past the bound.
      EXPECT_EQ(sent, 1u + 269u) << c.what;
    }

    phone.scheduler->runUntil([&] { return next->answers() > 0; }, 120);
    ASSERT_EQ(next->successes, 1) << c.what << ": " << next->error;
    EXPECT_EQ(next->reply, pattern(10)) << c.what;
    EXPECT_EQ(engine->requests().size(), 2u) << c.what << ": the refused job was tried again";
    phone.runUntilIdle();
    EXPECT_TRUE(monitoring()) << c.what;
    EXPECT_EQ(endless->answers(), 1) << c.what;
  }
}

TEST_F(BeaconJobsOnThePhone, ATransportJobWithASlowBeaconUnderTheBoundCompletes) {
  addBeacon({});
  auto engine = platform::sim::SimTransportEngine::create();
  engine->attach(*beacon->application());
  // Every answer 25 s late: two request packets and two reply packets take five exchanges,
  // over two minutes, each well inside the 60 s a silence may last.
  beacon->application()->setAnswerDelay(25);
  const Bytes request = pattern(300);
  const double start = phone.elapsed();
  auto heard = transport(request);
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 600);
  ASSERT_EQ(heard->successes, 1) << heard->error;
  EXPECT_EQ(heard->reply, request);
  EXPECT_GT(heard->endedAt - start, 120.0);
}

TEST_F(BeaconJobsOnThePhone, AStopEndsATransportJobWhoseReplyNeverEnds) {
  addBeacon({});
  auto engine = platform::sim::SimTransportEngine::create();
  engine->attach(*beacon->application());
  engine->setEndlessReply(true);
  engine->setReplyHandler([](const Bytes&) { return Bytes{}; });
  auto heard = transport(pattern(100));
  phone.advanceBy(30);
  ASSERT_EQ(heard->answers(), 0);
  KestrineSDK::stopRunning();
  phone.runUntilIdle();
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, KSBeaconOperationStoppedMessage);
  const std::size_t sent = engine->sent().size();
  phone.advanceBy(60);
  EXPECT_EQ(engine->sent().size(), sent) << "the beacon was still asked after the stop";
  EXPECT_EQ(heard->answers(), 1);
}

TEST_F(BeaconJobsOnThePhone, AFirmwareImageThatStreamsLongerThanTheConnectedBudgetIsInstalled) {
  // 400 KB at 16 bytes every 20 ms: 512 s of streaming, past the 450 s of silence allowed.
  const Bytes image = pattern(400'000);
  addFirmwareBeacon(image);
  auto heard = updateFirmware();
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 1200);
  ASSERT_EQ(heard->successes, 1) << heard->error;
  phone.advanceBy(5);
  EXPECT_EQ(beacon->ota()->installedImage(), image);
  ASSERT_FALSE(cloud.statusReports().empty());
  EXPECT_EQ(cloud.statusReports().back(), Bytes(16, 0x5A)) << "the update was confirmed with the advertised status";
}

TEST_F(BeaconJobsOnThePhone, AnImageLargerThanTheLargestThatCanGoThroughIsRefusedBeforeTheBeaconIsTouched) {
  addFirmwareBeacon(pattern(KSFirmwareImageMaxLength + 1));
  auto heard = updateFirmware();
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 600);
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, KSFirmwareImageTooLargeMessage);
  EXPECT_TRUE(beacon->ota()->gravyWrites().empty());
  EXPECT_EQ(beacon->ota()->prepareCount(), 0);
}

// --- a stop ends each job with one true answer

TEST_F(BeaconJobsOnThePhone, AStopDuringTheImageStreamEndsTheUpdateBeforeGoDfuAndLeavesMonitoringOff) {
  const Bytes image = pattern(64'000);
  addFirmwareBeacon(image);
  auto heard = updateFirmware();
  ASSERT_TRUE(runUntilStatus(*heard, "Firmware Write", 120));
  phone.advanceBy(10);  // part of the image is on the beacon
  ASSERT_FALSE(monitoring()) << "a connected job switches monitoring off";
  KestrineSDK::stopRunning();
  phone.runUntilIdle();
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, KSBeaconOperationStoppedMessage);
  const std::size_t written = beacon->ota()->gravyWrites().size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, image.size() / 16);

  phone.advanceBy(180);
  EXPECT_EQ(heard->answers(), 1) << "one answer, not a second one later";
  EXPECT_EQ(beacon->ota()->gravyWrites().size(), written) << "the stream went on after the stop";
  EXPECT_EQ(beacon->ota()->rebootCount(), 0) << "Go DFU reached the beacon";
  EXPECT_FALSE(beacon->ota()->installedImage());
  EXPECT_FALSE(monitoring()) << "the job's end switched a stopped SDK's monitoring back on";
}

TEST_F(BeaconJobsOnThePhone, AStopAfterGoDfuSaysTheInstalledUpdateIsUnconfirmed) {
  const Bytes image = pattern(4096);
  addFirmwareBeacon(image);
  auto heard = updateFirmware();
  ASSERT_TRUE(runUntilStatus(*heard, "Waiting For Status", 120));
  const std::size_t before = confirmations();
  KestrineSDK::stopRunning();
  phone.runUntilIdle();
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, KSFirmwareStoppedUnconfirmedMessage);
  phone.advanceBy(180);
  EXPECT_EQ(heard->answers(), 1);
  EXPECT_EQ(beacon->ota()->installedImage(), image) << "the beacon installs what Go DFU told it to";
  EXPECT_EQ(confirmations(), before) << "nothing was confirmed that the SDK did not see";
  EXPECT_FALSE(monitoring());
}

TEST_F(BeaconJobsOnThePhone, AStopEndsADataRequestJobAndTheOnesQueuedBehindIt) {
  addBeacon({});
  auto first = sendRequests(300);
  auto second = sendRequests(3);
  phone.advanceBy(3);
  ASSERT_EQ(first->answers(), 0);
  KestrineSDK::stopRunning();
  phone.runUntilIdle();
  const std::size_t written = beacon->application()->requests().size();
  phone.advanceBy(120);
  for (const auto& heard : {first, second}) {
    EXPECT_EQ(heard->failures, 1);
    EXPECT_EQ(heard->successes, 0);
    EXPECT_EQ(heard->error, KSBeaconOperationStoppedMessage);
  }
  EXPECT_EQ(beacon->application()->requests().size(), written) << "requests were written after the stop";
  EXPECT_FALSE(monitoring());
}

// --- a wrong passcode is a refused login

TEST_F(BeaconJobsOnThePhone, AWrongPasscodeIsARefusedLoginNotABadNotification) {
  addBeacon({.passcode = "424242"});
  auto heard = std::make_shared<Heard>();
  found->updateSettingsOffPlatformWithSettings(
      platform::Dict{{std::string(KSSettingsUpdateCurrentPasscodeKey), Value("123456")},
                     {std::string(KSSettingsUpdateMajorKey), Value(1)}},
      [heard](Value) { ++heard->successes; }, [](Value) {}, failureInto(heard));
  phone.scheduler->runUntil([&] { return heard->answers() > 0; }, 120);
  ASSERT_EQ(heard->failures, 1);
  EXPECT_EQ(heard->error, "KSBeaconAuthLoginCommand Failed Login");
  EXPECT_EQ(heard->errorCode, KSBeaconOperationLoginFailedCode);
  EXPECT_EQ(beacon->login()->milkWrites().size(), 1u) << "a refused login is never retried";
  EXPECT_TRUE(beacon->settings()->encrypted().payloads().empty());
}

// --- the radio switched off under a queue of jobs

// Jobs queued behind a radio power-off: the one on the air loses its link, those whose turn
// comes while the radio is off time out, and every job that starts once it is back on
// connects and installs its image. Asked again, the ones that timed out all go through.
TEST_F(BeaconJobsOnThePhone, JobsQueuedBehindARadioPowerOffConnectOnceTheRadioIsBack) {
  const int n = 14;
  const Bytes image = pattern(2048);
  auto beacons = addFirmwareBeacons(n, image);
  auto target = [&](int i) { return finder->all.at("b-" + std::to_string(i)); };
  std::vector<std::shared_ptr<Heard>> heard;
  for (int i = 0; i < n; ++i) heard.push_back(updateFirmware(target(i)));
  // Off while the third job writes its image, for 30 s: six 5 s connection timeouts.
  ASSERT_TRUE(phone.scheduler->runUntil([&] { return heard[1]->answers() > 0; }, 600));
  ASSERT_EQ(heard[1]->successes, 1) << heard[1]->error;
  phone.advanceBy(2);
  phone.radio->setPowerState(platform::bluetooth::CentralState::PoweredOff);
  phone.advanceBy(30);
  phone.radio->setPowerState(platform::bluetooth::CentralState::PoweredOn);
  ASSERT_TRUE(phone.scheduler->runUntil(
      [&] { return std::all_of(heard.begin(), heard.end(), [](const auto& h) { return h->answers() > 0; }); },
      3600));

  // Jobs start in the order they were asked: the failures are the ones whose turn came from
  // the power-off to the power-on (the lost link, six timeouts, and one whose connection was
  // asked for at the very instant the radio came back), and none after them.
  std::vector<int> failed;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(heard[i]->answers(), 1) << "b-" << i;
    if (heard[i]->failures == 0) {
      EXPECT_EQ(beacons[i]->ota()->installedImage(), image) << "b-" << i;
      continue;
    }
    failed.push_back(i);
    EXPECT_TRUE(heard[i]->error == KSBeaconOperationTimeoutMessage || heard[i]->error == "The connection was lost.")
        << "b-" << i << ": " << heard[i]->error;
  }
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front(), 2) << "the job on the air when the radio went off";
  EXPECT_EQ(failed.back() - failed.front() + 1, static_cast<int>(failed.size())) << "a job between two failures failed";
  EXPECT_LE(failed.size(), 8u);
  EXPECT_LT(failed.back(), n - 2) << "jobs that started with the radio back on failed too";

  // Those that timed out never reached their beacon: asked again, they go through. (The
  // one cut off in its image write is left to its beacon's own recovery.)
  std::vector<int> untouched;
  for (int i : failed) {
    if (heard[i]->error == KSBeaconOperationTimeoutMessage) untouched.push_back(i);
  }
  EXPECT_GE(untouched.size(), 5u);
  std::vector<std::shared_ptr<Heard>> again;
  for (int i : untouched) again.push_back(updateFirmware(target(i)));
  ASSERT_TRUE(phone.scheduler->runUntil(
      [&] { return std::all_of(again.begin(), again.end(), [](const auto& h) { return h->answers() > 0; }); },
      3600));
  for (std::size_t k = 0; k < untouched.size(); ++k) {
    EXPECT_EQ(again[k]->successes, 1) << "b-" << untouched[k] << ": " << again[k]->error;
    EXPECT_EQ(beacons[untouched[k]]->ota()->installedImage(), image) << "b-" << untouched[k];
  }
}

}  // namespace
}  // namespace velmora::kestrine
