// Speed of the parking layer: a blocking call over loopback beside a bare libcurl POST of the
// same body (their ratio is the runner's overhead), and the decoding and encoding of the
// larger records.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "parking/carpark_api/BeaconPayloadRequest.h"
#include "parking/carpark_api/DetailsResult.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/service/DateDecoding.h"
#include "parking/service/RecordCodec.h"
#include "parking/user_api/StatusRequest.h"
#include "parking/user_api/StatusResult.h"
#include "parking/user_api/UserAPI.h"
#include "platform/net/URLSession.h"
#include "testing/ParkingServiceFake.h"

#if VELMORA_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace velmora;

// Builds a JSON array of `lanes` lane objects, each with `beaconsPerLane` beacon entries, deriving
// every value from the indices so that lanesAsWritten can check a decode against them. In the fmt
// patterns, doubled braces are literal braces and {} is a substitution. For example, lane l=2 with
// beacon b=1 gets laneBeaconId 201, laneId 3, laneType 1 (2 % 2 + 1) and name "Lane 3".
std::string lanesJson(int lanes, int beaconsPerLane) {
  std::string out = "[";
  for (int l = 0; l < lanes; ++l) {
    // A comma goes before every element but the first, so the array never ends in a comma; lanes=0
    // yields "[]".
    if (l) out += ",";
    std::string beacons;
    for (int b = 0; b < beaconsPerLane; ++b) {
      if (b) beacons += ",";
      // laneBeaconId is l*100+b, so ids stay distinct across lanes only while beaconsPerLane is
      // below 100.
      beacons += fmt::format(R"({{"laneBeaconId":{},"beaconId":"6A3F2C1E-8B4D-4E7A-9C2B-5D1E0F3A7B94:{}:{}"}})",
                             l * 100 + b, l, b);
    }
    // The four l+1 arguments fill laneId, sortOrder, name and shortName in that order, and
    // laneType alternates between 1 and 2.
    out += fmt::format(
        R"({{"laneId":{},"laneType":{},"laneGroupId":3,"laneGroupDelay":5,"detectionType":1,"minRSSI":-85,)"
        R"("minDetectionSecs":2,"maxDetectionSecs":30,"retrySecs":10,"sortOrder":{},"name":"Lane {}",)"
        R"("shortName":"L{}","beaconSensitivity":-90,"laneSensitivity":4,"laneBeacons":[{}]}})",
        l + 1, l % 2 + 1, l + 1, l + 1, l + 1, beacons);
  }
  return out + "]";
}

// Times the public blocking status call end to end against a fake server that lives for the whole
// function. UseRealTime makes the report wall-clock time, so waiting for the reply counts and not
// only this thread's CPU time.
void BM_BlockingStatusCallOverLoopback(benchmark::State& state) {
  testing::ParkingServiceFake fake;
  // This setting is process-wide, so each benchmark that calls UserAPI points it at its own fake
  // before calling.
  VelmoraSDKConfig::setServerName(fake.baseUrl());
  for (auto _ : state) {
    StatusResult r = UserAPI::status();
    benchmark::DoNotOptimize(r);
    if (r.result != "Success") state.SkipWithError("status call failed");
  }
}
BENCHMARK(BM_BlockingStatusCallOverLoopback)->UseRealTime();

// libcurl write callback that takes and drops the reply. Returning size*n tells libcurl that every
// byte was consumed; any other value would make curl_easy_perform fail with a write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same exchange done by hand with libcurl: the floor the runner is measured against.
void BM_RawCurlPostSameBody(benchmark::State& state) {
  testing::ParkingServiceFake fake;
  const std::string url = fake.baseUrl() + "/v4.0/user/status";
  // The body is encoded once, before timing, from a default StatusRequest, so only the transfer is
  // measured; the dereference assumes that encoding succeeded.
  const std::string body = *encodeRecordJSON(StatusRequest());
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  // An empty "Expect:" entry stops libcurl from sending its own Expect header, so no 100-continue
  // round trip can be added to the POST.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_POSTFIELDS makes the request a POST and does not copy the data, so `body` must outlive
  // every perform; as a local of this function, it does.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  // Zero is libcurl's default, under which the one easy handle may reuse its connection across
  // iterations wherever the server keeps it open.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
  }
  // The header list is freed only after the last perform, because the handle refers to it until
  // then.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_RawCurlPostSameBody)->UseRealTime();

// The blocking status call and the raw libcurl POST of the same body, interleaved in one
// loop so that both see the same load on the machine; "ratio" is the call's time over the
// raw POST's (1.0 would be no overhead at all).
void BM_BlockingCallOverRawCurlRatio(benchmark::State& state) {
  testing::ParkingServiceFake fake;
  VelmoraSDKConfig::setServerName(fake.baseUrl());
  const std::string url = fake.baseUrl() + "/v4.0/user/status";
  const std::string body = *encodeRecordJSON(StatusRequest());
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  using Clock = std::chrono::steady_clock;
  // Running totals for each side, turned into per-iteration means after the loop.
  Clock::duration raw{}, call{};
  for (auto _ : state) {
    // Both timings are taken back to back within one iteration, so a burst of load on the machine
    // falls on both.
    const auto t0 = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    const auto t1 = Clock::now();
    StatusResult r = UserAPI::status();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    if (r.result != "Success") state.SkipWithError("status call failed");
    raw += t1 - t0;
    call += t2 - t1;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Example: 2000 iterations with totals of 200 ms raw and 300 ms for the call give raw_us 100,
  // call_us 150 and ratio 1.5.
  const double n = static_cast<double>(state.iterations());
  // Converts a summed duration to the mean number of microseconds per iteration.
  const auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["raw_us"] = us(raw);
  state.counters["call_us"] = us(call);
  state.counters["ratio"] = us(call) / us(raw);
}
BENCHMARK(BM_BlockingCallOverRawCurlRatio)->UseRealTime();

// The same exchange through the URL session alone, waited for on a condition variable: the
// transport's share of the runner's time.
void BM_URLSessionPostSameBody(benchmark::State& state) {
  testing::ParkingServiceFake fake;
  platform::net::URLRequest request{.url = fake.baseUrl() + "/v4.0/user/status",
                                    .method = "POST",
                                    .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                    .body = *encodeRecordJSON(StatusRequest())};
  auto session = platform::net::URLSession::shared();
  // The mutex and condition variable are shared by all iterations, and the handler captures them
  // by reference along with the flags.
  std::mutex mutex;
  std::condition_variable done;
  for (auto _ : state) {
    // Both flags are reset each iteration and then written by the completion handler under the
    // mutex.
    bool finished = false;
    bool ok = false;
    session
        ->dataTask(request,
                   [&](std::optional<std::string>, std::optional<platform::net::HTTPURLResponse> response,
                       std::optional<platform::Error>) {
                     std::lock_guard lock(mutex);
                     // Success means that a response arrived with status 200; the body and the
                     // error are ignored.
                     ok = response && response->statusCode == 200;
                     finished = true;
                     done.notify_one();
                   })
        ->resume();
    std::unique_lock lock(mutex);
    // The predicate form of wait returns at once if the handler has already run, and it ignores
    // spurious wakeups.
    done.wait(lock, [&] { return finished; });
    if (!ok) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_URLSessionPostSameBody)->UseRealTime();

// The same exchange as a synchronous request of the URL session, on the calling thread.
void BM_URLSessionSynchronousPostSameBody(benchmark::State& state) {
  testing::ParkingServiceFake fake;
  const platform::net::URLRequest request{
      .url = fake.baseUrl() + "/v4.0/user/status",
      .method = "POST",
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = *encodeRecordJSON(StatusRequest())};
  auto session = platform::net::URLSession::shared();
  for (auto _ : state) {
    // The reply is checked for a response with status 200; no handler or waiting is needed.
    const auto reply = session->sendSynchronousRequest(request);
    if (!reply.response || reply.response->statusCode != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_URLSessionSynchronousPostSameBody)->UseRealTime();

// A status reply with 6 lanes of 3 beacons. Its serverTime carries a zone offset and its
// entryTimeUTC carries fractional seconds, so the status date rule has real work to do.
std::string statusReplyBody() {
  return fmt::format(
      R"({{"result":"Success","message":"","accountType":"Casual","emailConfirmed":true,"accessStatus":"Active",)"
      R"("inCarPark":true,"isNested":false,"entryTime":"2026-12-09T08:16:02","entryTimeUTC":"2026-12-08T21:16:02.125",)"
      R"("serverTime":"2026-12-09T08:15:30.250+1100","carParkId":17,"carParkName":"Harbour Street","lanes":{}}})",
      lanesJson(6, 3));
}

// A details reply with 20 lanes of 4 beacons, for 80 beacon entries in all.
std::string carParkDetailsBody() {
  return fmt::format(
      R"({{"result":"Success","message":"","carParkId":17,"carParkName":"Harbour Street","availableSpaces":42,)"
      R"("homeCarPark":true,"lanes":{}}})",
      lanesJson(20, 4));
}

// Whether decoded lanes are the ones lanesJson wrote.
bool lanesAsWritten(const std::vector<LaneResult>& lanes, std::size_t count, std::size_t beaconsPerLane) {
  // The count is checked first, so the indexing below stays within the vector.
  if (lanes.size() != count) return false;
  for (std::size_t l = 0; l < count; ++l) {
    const LaneResult& lane = lanes[l];
    // Compares a sample of each lane's fields with the formulas lanesJson used for lane index l.
    if (lane.laneId != static_cast<std::int64_t>(l + 1) || lane.laneType != static_cast<std::int64_t>(l % 2 + 1) ||
        lane.minRSSI != -85 || lane.laneGroupDelay != 5 || lane.name != fmt::format("Lane {}", l + 1) ||
        lane.laneBeacons.size() != beaconsPerLane) {
      return false;
    }
    // Only the last beacon of each lane is compared. For l=1 with 3 beacons, that means
    // laneBeaconId 102 and a beaconId ending in ":1:2".
    const LaneBeaconResult& last = lane.laneBeacons.back();
    if (last.laneBeaconId != static_cast<std::int64_t>(l * 100 + beaconsPerLane - 1) ||
        last.beaconId != fmt::format("6A3F2C1E-8B4D-4E7A-9C2B-5D1E0F3A7B94:{}:{}", l, beaconsPerLane - 1)) {
      return false;
    }
  }
  return true;
}

void BM_DecodeStatusReplyWithLanes(benchmark::State& state) {
  const std::string body = statusReplyBody();
  for (auto _ : state) {
    // Decoded with the status date rule. A failed decode, or one with other values, skips the run
    // and breaks out of the loop.
    auto r = decodeRecordJSON<StatusResult>(body, nullptr, &statusDateRule());
    benchmark::DoNotOptimize(r);
    if (!r || r->carParkId != 17 || !r->serverTime || !lanesAsWritten(r->lanes, 6, 3)) {
      state.SkipWithError("decoded the wrong record");
      break;
    }
  }
  // Reports throughput: 1000 iterations of a 5000-byte body count as 5,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeStatusReplyWithLanes);

void BM_DecodeCarParkDetails20x4(benchmark::State& state) {
  const std::string body = carParkDetailsBody();
  for (auto _ : state) {
    // Decoded with the default arguments, since the details record is checked for no dates.
    auto r = decodeRecordJSON<DetailsResult>(body);
    benchmark::DoNotOptimize(r);
    if (!r || r->availableSpaces != 42 || !r->homeCarPark || !lanesAsWritten(r->lanes, 20, 4)) {
      state.SkipWithError("decoded the wrong record");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCarParkDetails20x4);

#if VELMORA_BENCH_HAVE_SIMDJSON
// The floor of the two decodes above: the same bytes through a SIMD JSON parser (its own
// document, parser reused, padded copy made once), with the lanes' beacon ids counted so
// that the document is walked.
void simdjsonFloor(benchmark::State& state, const std::string& body, std::size_t lanes, std::size_t beacons) {
  // The parser is built once so that its buffers are reused; padded_string copies the body a
  // single time with the padding simdjson needs.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  for (auto _ : state) {
    simdjson::dom::element doc;
    // get() returns an error code that is nonzero on failure.
    if (parser.parse(padded).get(doc)) {
      state.SkipWithError("simdjson refused the body");
      break;
    }
    std::size_t seen = 0;
    std::int64_t sum = 0;
    for (simdjson::dom::element lane : doc["lanes"].get_array()) {
      sum += lane["laneId"].get_int64().value();
      for (simdjson::dom::element b : lane["laneBeacons"].get_array()) {
        // Adds one for each non-empty beaconId, so `seen` counts beacons; the check below expects
        // lanes*beacons, for example 6*3 = 18.
        seen += std::string_view(b["beaconId"].get_string().value()).size() > 0;
      }
    }
    benchmark::DoNotOptimize(sum);
    if (seen != lanes * beacons) {
      state.SkipWithError("walked the wrong document");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeStatusReplyWithLanesSimdjsonFloor(benchmark::State& state) {
  simdjsonFloor(state, statusReplyBody(), 6, 3);
}
BENCHMARK(BM_DecodeStatusReplyWithLanesSimdjsonFloor);

void BM_DecodeCarParkDetails20x4SimdjsonFloor(benchmark::State& state) {
  simdjsonFloor(state, carParkDetailsBody(), 20, 4);
}
BENCHMARK(BM_DecodeCarParkDetails20x4SimdjsonFloor);
#endif

// Builds a payload of 50 items with 3 details each. Item i gets laneID 100 + i % 5, an rssi
// cycling from -60 to -79, and a timestamp one second after the previous item's; only item 0 is
// closest. For example, i=23 gives laneID 103 and rssi -63.
BeaconPayloadRequest beaconPayload50Items() {
  BeaconPayloadRequest request;
  request.inCarPark = true;
  request.carParkID = 17;
  request.laneID = 101;
  request.timestampUTC = platform::Date::fromReferenceSeconds(818500000.25);
  std::vector<BeaconPayloadItem> items;
  for (int i = 0; i < 50; ++i) {
    BeaconPayloadItem item;
    item.laneID = 100 + i % 5;
    item.closest = i == 0;
    item.rssi = -60 - i % 20;
    item.timestampUTC = platform::Date::fromReferenceSeconds(818500000.5 + i);
    for (int b = 0; b < 3; ++b) {
      BeaconPayloadDetail d;
      d.beaconID = fmt::format("6A3F2C1E-8B4D-4E7A-9C2B-5D1E0F3A7B94:{}:{}", i, b);
      d.beaconName = "Beacon";
      d.rssi = -60 - b;
      d.accuracy = 1.25 + b;
      item.details.push_back(d);
    }
    items.push_back(item);
  }
  request.items = items;
  return request;
}

void BM_EncodeBeaconPayload50Items(benchmark::State& state) {
  const BeaconPayloadRequest request = beaconPayload50Items();
  // The expected length comes from one encode done before timing, and each timed encode must
  // produce the same length.
  const std::size_t expected = encodeRecordJSON(request)->size();
  for (auto _ : state) {
    auto text = encodeRecordJSON(request);
    benchmark::DoNotOptimize(text);
    if (!text || text->size() != expected) {
      state.SkipWithError("encoding failed");
      break;
    }
  }
}
BENCHMARK(BM_EncodeBeaconPayload50Items);

// The floor of the encode above: the same JSON text written by hand into one buffer, numbers
// by std::to_chars, strings copied whole (they need no escapes). Checked once against the
// encoder's text.
class HandWriter {
 public:
  // Kept public so that writeByHand can append array brackets and element commas directly.
  std::string out;

  void open() { out += '{', first_ = true; }
  // Clears first_ so that a key written after a nested object gets its comma.
  void close() { out += '}', first_ = false; }
  // Writes a comma unless this is the first key since open(). For example, open(), key("a"),
  // key("b") yields {"a":,"b":.
  void key(std::string_view k) {
    if (!first_) out += ',';
    first_ = false;
    out += '"';
    out += k;
    out += "\":";
  }
  // Copies the value with no escaping, so this text can match the encoder's only for strings
  // without quotes, backslashes or control characters.
  void text(std::string_view k, const std::string& v) {
    key(k);
    out += '"';
    out += v;
    out += '"';
  }
  // An absent optional writes nothing at all, not even its key.
  void text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  template <class T>
  void number(std::string_view k, T v) {
    key(k);
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // value (1.25 becomes "1.25"); 32 characters cover any integer or double written this way.
    char buffer[32];
    // to_chars returns, in ptr, the end of the characters it wrote.
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
  }
  template <class T>
  void number(std::string_view k, const std::optional<T>& v) {
    if (v) number(k, *v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void separate() { out += ',', first_ = true; }

 private:
  bool first_ = true;
};

// Key order and the skipping of absent optionals must agree with encodeRecordJSON, because the
// check before timing compares the two texts byte for byte.
void writeByHand(const BeaconPayloadRequest& r, HandWriter& w) {
  w.open();
  w.text("appId", r.appId);
  w.text("clientSecret", r.clientSecret);
  w.number("userId", r.userId);
  w.text("userToken", r.userToken);
  w.number("currentLatitude", r.currentLatitude);
  w.number("currentLongitude", r.currentLongitude);
  w.text("appName", r.appName);
  w.text("appPackageName", r.appPackageName);
  w.text("appVersion", r.appVersion);
  w.text("appBuild", r.appBuild);
  w.text("deviceModel", r.deviceModel);
  w.text("deviceManufacturer", r.deviceManufacturer);
  w.text("deviceName", r.deviceName);
  w.text("deviceVersion", r.deviceVersion);
  w.text("devicePlatform", r.devicePlatform);
  w.text("deviceIdiom", r.deviceIdiom);
  w.text("deviceType", r.deviceType);
  if (r.inCarPark) w.boolean("inCarPark", *r.inCarPark);
  if (r.isNested) w.boolean("isNested", *r.isNested);
  w.number("reasonType", r.reasonType);
  w.number("carParkID", r.carParkID);
  w.number("calculatedLaneID", r.calculatedLaneID);
  w.number("laneID", r.laneID);
  // Dates are written as a bare number of seconds counted from the reference date.
  if (r.timestampUTC) w.number("timestampUTC", r.timestampUTC->timeIntervalSinceReferenceDate());
  w.key("items");
  w.out += '[';
  // Dereferences items without a check; beaconPayload50Items always sets it.
  for (std::size_t i = 0; i < r.items->size(); ++i) {
    const BeaconPayloadItem& item = (*r.items)[i];
    // Commas between array elements are written here, since key() only separates the keys of a
    // single object.
    if (i) w.out += ',';
    w.open();
    w.number("laneID", item.laneID);
    w.boolean("closest", item.closest);
    w.number("rssi", item.rssi);
    w.number("timestampUTC", item.timestampUTC.timeIntervalSinceReferenceDate());
    w.key("details");
    w.out += '[';
    for (std::size_t k = 0; k < item.details.size(); ++k) {
      const BeaconPayloadDetail& d = item.details[k];
      if (k) w.out += ',';
      w.open();
      w.text("beaconID", d.beaconID);
      w.text("beaconName", d.beaconName);
      w.text("beaconSerialNo", d.beaconSerialNo);
      w.number("rssi", d.rssi);
      w.number("rssiSmoothed", d.rssiSmoothed);
      w.number("proximity", d.proximity);
      w.number("accuracy", d.accuracy);
      w.number("measuredPowerAt1Meter", d.measuredPowerAt1Meter);
      w.close();
    }
    w.out += ']';
    w.close();
  }
  w.out += ']';
  w.close();
}

void BM_EncodeBeaconPayload50ItemsToCharsFloor(benchmark::State& state) {
  const BeaconPayloadRequest request = beaconPayload50Items();
  {
    HandWriter w;
    writeByHand(request, w);
    if (w.out != *encodeRecordJSON(request)) {
      state.SkipWithError("the hand-written text differs from the encoder's");
      return;
    }
  }
  for (auto _ : state) {
    HandWriter w;
    // Reserving gives each pass the same starting capacity, and any growth beyond it is timed.
    w.out.reserve(1024);
    writeByHand(request, w);
    benchmark::DoNotOptimize(w.out);
  }
}
BENCHMARK(BM_EncodeBeaconPayload50ItemsToCharsFloor);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
