/*
 * Tests the in-memory and file stream commands against a simulated GATT maker service whose
 * answers take no time, so each gap between writes in the server's trace comes from the stream's
 * own pacing. The fixture builds each command on the gravy characteristic, records its progress
 * reports, and turns the trace back into (milliseconds, byte offset) pairs. Beacon feedback is
 * injected as indicator notifications from the server. A fake application counts background
 * activities so tests can check they are begun and ended in pairs, and the scheduler is advanced
 * by hand to place feedback and cancels at chosen times.
 */
#include <filesystem>
#include <fstream>

#include "testing/GattCommandTestSupport.h"
#include "beacons/configuration/KSStreamDataCommand.h"
#include "beacons/configuration/KSStreamFileDataCommand.h"
#include "platform/core/Log.h"
#include "testing/HexBytes.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using namespace testsupport;
using velmora::testing::hexBytes;

// Counts background activities begun and ended.
class ActivityLog final : public platform::app::Application {
 public:
  // Carries only the reason it was begun with.
  struct Activity final : platform::app::BackgroundActivity {
    explicit Activity(std::string r) : reason_(std::move(r)) {}
    const std::string& reason() const override { return reason_; }
    std::string reason_;
  };
  // Reasons are kept in the order begun; ended counts calls and does not match them to activities.
  std::vector<std::string> begun;
  int ended = 0;

  // The rest of the application interface returns fixed values.
  platform::app::ApplicationState applicationState() const override { return platform::app::ApplicationState::Active; }
  std::filesystem::path documentsDirectory() const override { return {}; }
  void presentLocalNotificationNow(const platform::app::LocalNotification&) override {}
  long applicationIconBadgeNumber() const override { return 0; }
  void setApplicationIconBadgeNumber(long) override {}
  std::shared_ptr<platform::app::BackgroundActivity> beginBackgroundActivity(std::string reason) override {
    begun.push_back(reason);
    return std::make_shared<Activity>(std::move(reason));
  }
  void endBackgroundActivity(const std::shared_ptr<platform::app::BackgroundActivity>&) override { ++ended; }
  platform::app::AdvertisingIdentity advertisingIdentity() const override { return {}; }
};

// Each byte is its index mod 256, so in data up to 256 bytes long a chunk's bytes occur at just
// one place. gravyWrites relies on this.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

struct StreamTest : GattFixture {
  std::shared_ptr<platform::bluetooth::GattService> service;
  std::shared_ptr<ActivityLog> app = std::make_shared<ActivityLog>();
  std::vector<float> progress;

  void SetUp() override {
    // Instant answers, so the writes' times are the stream's own pacing.
    connect({makerService()}, {.discovery = 0, .read = 0, .write = 0, .notifySwitch = 0, .notification = 0});
    service = discoveredMaker();
  }
  // Fixed-delay stream with no feedback: it writes its first chunk as soon as it runs.
  std::shared_ptr<KSStreamDataCommand> plainStream(Bytes data, float delayMs) {
    auto c = KSStreamDataCommand::create(link->peripheral, scheduler, commandQueue, service,
                                         find(service, KSCharacteristicUUIDStringGravy), std::move(data), delayMs, app);
    watch(c);
    return c;
  }
  // Feedback stream: it writes nothing until the indicator's switch-on is answered.
  std::shared_ptr<KSStreamDataCommand> feedbackStream(Bytes data, float minMs, float maxMs) {
    auto c = KSStreamDataCommand::create(link->peripheral, scheduler, commandQueue, service,
                                         find(service, KSCharacteristicUUIDStringGravy), std::move(data), minMs, maxMs,
                                         find(service, KSCharacteristicUUIDStringIndicator), app);
    watch(c);
    return c;
  }
  void watch(const std::shared_ptr<KSPeripheralCommand>& c) {
    c->setProgressBlock([this](const auto&, float p) { progress.push_back(p); });
  }
  // Gravy writes as (ms since `since`, first byte index) pairs.
  std::vector<std::pair<std::int64_t, std::size_t>> gravyWrites(std::int64_t since, const Bytes& data) const {
    std::vector<std::pair<std::int64_t, std::size_t>> out;
    // Skips answers and every other kind of entry. std::search gives the first match, so with
    // counting data over 256 bytes a chunk past byte 255 maps to an earlier offset. A write not
    // found in the data maps to data.size().
    for (const auto& t : link->server->trace()) {
      if (t.kind != SimGattServer::Kind::WriteWithoutResponse || t.answer) continue;
      const auto pos = std::search(data.begin(), data.end(), t.bytes.begin(), t.bytes.end());
      out.emplace_back((t.micros - since) / 1000, static_cast<std::size_t>(pos - data.begin()));
    }
    return out;
  }
  // Injects the hex bytes as a notification on the indicator, the way a beacon's feedback arrives.
  void feedback(std::string_view hex) { link->server->notify(gattUUID(KSCharacteristicUUIDStringIndicator), hexBytes(hex)); }
};

// 100 bytes at 20 ms make seven 16-byte chunks at 0 to 120 ms, the last one holding 4 bytes.
// Progress is reported before writes 0, 100, 200 and so on. The short stream reports only 0.0, and
// 3200 bytes (200 writes) report 0.0 and 1600 / 3200 = 0.5, with no final value.
TEST_F(StreamTest, WritesOneChunkPerDelayAndReportsProgressEveryHundredWrites) {
  const Bytes data = counting(100);
  const auto since = nowMicros();
  auto stream = plainStream(data, 20);
  const Outcome outcome = run(stream);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(gravyWrites(since, data), (std::vector<std::pair<std::int64_t, std::size_t>>{
                                          {0, 0}, {20, 16}, {40, 32}, {60, 48}, {80, 64}, {100, 80}, {120, 96}}));
  EXPECT_EQ(progress, std::vector<float>{0.0f});
  EXPECT_EQ(app->begun, std::vector<std::string>{"OTA Firmware Upgrade"});
  EXPECT_EQ(app->ended, 1);

  progress.clear();
  auto big = plainStream(Bytes(3200, 0x11), 0);
  EXPECT_FALSE(run(big).error);
  EXPECT_EQ(big->numWrites(), 200u);
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 0.5f}));
}

// Feedback 01 01 00 05 asks for chunk 5, byte 5 × 16 = 80, and adds 3 ms: the delay goes from 10
// to 13, then 16 is capped to 14. The write already due at 40 ms sends byte 80. The remaining 240
// bytes take 15 more writes after the first four.
TEST_F(StreamTest, RetryFeedbackRewindsAndSlowsUpToTheMaximum) {
  const Bytes data = counting(320);  // 20 chunks
  platform::LogCapture capture;
  const auto since = nowMicros();
  auto stream = feedbackStream(data, 10, 14);
  Outcome outcome;
  start(stream, outcome);
  scheduler->advanceBy(0.035);  // chunks at 0, 10, 20, 30
  feedback("01 01 00 05");      // back to byte 80, delay 13
  scheduler->advanceBy(0.001);
  EXPECT_EQ(stream->currentDelayBetweenWrites(), 13.0f);
  feedback("01 01 00 05");      // delay 14 (the maximum)
  feedback("01 01 00 05");      // stays 14
  feedback("01 01 00");         // 3 bytes: ignored
  feedback("01 01");            // 2 bytes: ignored
  feedback("01 01 00 FF");      // past the data: ignored
  scheduler->advanceBy(0.001);
  EXPECT_EQ(stream->currentDelayBetweenWrites(), 14.0f);
  EXPECT_EQ(stream->dataIndex(), 80u);
  scheduler->advanceBy(5);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.calls, 1);
  const auto writes = gravyWrites(since, data);
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(writes[4], (std::pair<std::int64_t, std::size_t>{40, 80}));
  EXPECT_EQ(stream->dataIndex(), 320u);  // went on to the end from the rewound position
  EXPECT_EQ(writes.size(), 4u + 15u);
  bool logged = false;
  // {:f} formats the delay with six decimals.
  for (const auto& line : capture.lines()) logged |= line.message == "Retrying index 80 new delay 13.000000";
  EXPECT_TRUE(logged);

  // Both bounds 0: the delay stays 0.
  auto fast = feedbackStream(counting(64), 0, 0);
  start(fast, outcome);
  scheduler->runUntilIdle();
  feedback("01 01 00 01");
  scheduler->runUntilIdle();
  EXPECT_EQ(fast->currentDelayBetweenWrites(), 0.0f);
}

// 01 03 fails the stream. The error carries the stream command's domain constant.
TEST_F(StreamTest, AlignmentErrorsFailTheStreamAndLateRewindsAreSentAgain) {
  auto aligned = feedbackStream(counting(320), 10, 20);
  Outcome outcome;
  start(aligned, outcome);
  scheduler->advanceBy(0.015);
  feedback("01 03");
  scheduler->advanceBy(1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->localizedDescription, "OTA Alignment Error");
  EXPECT_EQ(outcome.error->domain, "com.kestrine.KSStreamFileDataCommand");

  // A rewind after the last chunk, before the switch-off is confirmed: the beacon lacks a
  // record, so the stream takes the switch-off back and sends from there again, once, then
  // ends as any stream does.
  // The notification must arrive before the switch-off answer: give switches a latency.
  connect({makerService()}, {.discovery = 0, .read = 0, .write = 0, .notifySwitch = 0.005, .notification = 0});
  service = discoveredMaker();
  const auto indicator = gattUUID(KSCharacteristicUUIDStringIndicator);
  auto asks = std::make_shared<int>(0);
  link->server->setWriteHandler(gattUUID(KSCharacteristicUUIDStringGravy),
                                [indicator, asks](SimGattServer& server, const Bytes& v) {
                                  // Only a write shorter than 16 bytes is the 8-byte last chunk of
                                  // the 40 bytes. The counter lets that write ask for chunk 1
                                  // (byte 16) just once.
                                  if (v.size() < 16 && (*asks)++ == 0) server.notify(indicator, {0x01, 0x01, 0x00, 0x01});
                                });
  const auto since = nowMicros();
  auto late = feedbackStream(counting(40), 1, 5);
  Outcome lateOutcome;
  start(late, lateOutcome);
  scheduler->advanceBy(1);
  EXPECT_FALSE(lateOutcome.error) << lateOutcome.error->localizedDescription;
  EXPECT_EQ(lateOutcome.calls, 1);
  std::vector<std::size_t> offsets;
  for (const auto& [at, offset] : gravyWrites(since, counting(40))) offsets.push_back(offset);
  // 0, 16 and 32 first, then 16 and 32 again after the rewind.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 16, 32, 16, 32}));
  // Notifications end switched off, after the switch-on the rewind asked for.
  std::vector<Bytes> switches;
  for (const auto& t : link->server->trace()) {
    if (t.kind == SimGattServer::Kind::NotifySwitch && !t.answer && t.micros >= since) switches.push_back(t.bytes);
  }
  // The switch-on, the switch-off after the last chunk, the switch-on the rewind sends, and the
  // final switch-off.
  EXPECT_EQ(switches, (std::vector<Bytes>{{1}, {0}, {1}, {0}}));
  EXPECT_FALSE(link->server->isNotifying(indicator));
  EXPECT_EQ(app->begun.size(), static_cast<std::size_t>(app->ended));

  // A beacon that asks again every time the stream ends would hold it for ever: past one
  // rewind per chunk the stream ends with the alignment error.
  link->server->setWriteHandler(gattUUID(KSCharacteristicUUIDStringGravy), [indicator](SimGattServer& server, const Bytes& v) {
    // Asks for chunk 0 after every last chunk. 40 bytes are 3 chunks, so three rewinds are taken
    // and the fourth fails the stream.
    if (v.size() < 16) server.notify(indicator, {0x01, 0x01, 0x00, 0x00});
  });
  auto endless = feedbackStream(counting(40), 1, 5);
  Outcome endlessOutcome;
  start(endless, endlessOutcome);
  scheduler->advanceBy(5);
  ASSERT_TRUE(endlessOutcome.error);
  EXPECT_EQ(endlessOutcome.error->localizedDescription, "OTA Alignment Error");
  EXPECT_EQ(endless->numWrites(), 3u * 4u);  // the stream and three rewinds, one per chunk
  EXPECT_EQ(app->begun.size(), static_cast<std::size_t>(app->ended));
}

// Writes go out at 0, 10 and 20 ms before the cancel at 25 ms. The tick at 30 ms may still send
// one chunk before the stream sees the cancel and finishes. The canceled command calls no
// completion, but its background activity is still ended.
TEST_F(StreamTest, CancelLetsAtMostOneMoreChunkOut) {
  const Bytes data = counting(320);
  const auto since = nowMicros();
  auto stream = plainStream(data, 10);
  Outcome outcome;
  start(stream, outcome);
  scheduler->advanceBy(0.025);  // chunks at 0, 10, 20
  stream->cancel();
  scheduler->advanceBy(1);
  EXPECT_LE(gravyWrites(since, data).size(), 4u);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(app->ended, 1);
}

// Given 0.5, the file command waits 500 ms before each chunk and once more before finishing: 40
// bytes end at 4 × 500 ms, an empty file at 500 ms. A missing path and a directory fail with no
// writes.
TEST_F(StreamTest, FileStreamWaitsOneDelayBeforeEveryChunk) {
  velmora::testing::TempDir dir;
  const auto path = dir.path() / "image.bin";
  {
    std::ofstream out(path, std::ios::binary);
    const Bytes data = counting(40);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const auto empty = dir.path() / "empty.bin";
  std::ofstream(empty).close();

  const struct {
    std::filesystem::path path;
    std::vector<std::size_t> sizes;
    std::optional<std::string> error;
  } cases[] = {
      {path, {16, 16, 8}, std::nullopt},
      {empty, {}, std::nullopt},
      {dir.path() / "missing.bin", {}, "File not found at path " + (dir.path() / "missing.bin").string()},
      {dir.path(), {}, "File not found at path " + dir.path().string()},
  };
  for (const auto& c : cases) {
    progress.clear();
    const auto since = nowMicros();
    // Trace entries from earlier cases are skipped by index.
    const auto traced = link->server->trace().size();
    auto stream = KSStreamFileDataCommand::create(link->peripheral, scheduler, commandQueue, service,
                                                  find(service, KSCharacteristicUUIDStringGravy), c.path.string(), 0.5f,
                                                  app);
    watch(stream);
    const Outcome outcome = run(stream, 10);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error ? std::optional(outcome.error->localizedDescription) : std::nullopt, c.error);
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> times;
    const auto trace = link->server->trace();
    for (std::size_t i = traced; i < trace.size(); ++i) {
      sizes.push_back(trace[i].bytes.size());
      times.push_back((trace[i].micros - since) / 1000);
    }
    EXPECT_EQ(sizes, c.sizes);
    if (c.sizes.size() == 3) {
      EXPECT_EQ(times, (std::vector<std::int64_t>{500, 1000, 1500}));
    }
    if (!c.error) {
      EXPECT_EQ(outcome.atMicros - since, static_cast<std::int64_t>(500'000 * (c.sizes.size() + 1)));
    }
    // Every case, the failures included, reports just one progress value, 0.0.
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.size(), 1u);  // 40 bytes: no multiple of 1024, no final 1.0
  }
  // Only the two readable files begin an activity, and each activity begun is ended.
  EXPECT_EQ(app->begun.size(), 2u);
  EXPECT_EQ(app->ended, 2);
}

}  // namespace
}  // namespace velmora::kestrine
