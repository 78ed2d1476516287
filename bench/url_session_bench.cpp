// Replies in flight on one session: 10, 100 and 1,000 concurrent GETs over loopback whose
// 48 KiB replies trickle in (8 KiB every 10 ms), on a session with the default 32 MiB bound
// on the reply bodies in flight (1,000 of them need 47 MiB: about 680 fit at once, the others
// wait for room). The same with chunked replies (no declared length, so each buffer grows as
// the body comes, to 64 KiB) at 20, 200 and 2,000 on a session bound of 1 MiB, which holds
// the buffers of about 20 whole replies (2,000 need 94 MiB): over the bound such replies can
// each end up waiting for room another holds, where some are sent again or, failing that,
// fail. One loopback server serves each 1,000 calls (a server keeps at most 1,024
// connections open).
// Counters: the calls that completed whole with 200 ("whole"), those that failed ("failed"),
// the requests sent again to give their room to older replies ("repeated", a round's) and the
// most the bodies held together ("peakMiB"). After the runs it prints the time of one round at
// n, 10 n and 100 n and the growth exponent (log of the time ratio over log of the size ratio).
// Run: build/default/bench/url_session_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"

namespace {

using namespace std::chrono_literals;
using velmora::platform::Error;
using velmora::platform::net::HTTPURLResponse;
using velmora::platform::net::URLSession;
using velmora::testing::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReply = 48 * 1024;

// Per bench: the milliseconds of one round at each n.
std::map<std::string, std::map<std::int64_t, double>>& roundMillis() {
  static std::map<std::string, std::map<std::int64_t, double>> m;
  return m;
}

// The body in chunks of 8 KiB.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 8 * 1024) {
    const std::string piece = body.substr(at, 8 * 1024);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void runConcurrentReplies(benchmark::State& state, bool chunkedReplies) {
  const std::int64_t n = state.range(0);
  std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
  for (std::int64_t i = 0; i < (n + 999) / 1000; ++i) {
    auto& server = *servers.emplace_back(std::make_unique<LoopbackHttpServer>());
    if (chunkedReplies) {
      server.setReply("/trickle", {.body = chunked(std::string(kReply, 't')),
                                   .headers = {{"Transfer-Encoding", "chunked"}},
                                   .trickleBytes = 8 * 1024 + 6,  // a chunk with its size line
                                   .trickleInterval = 10ms});
    } else {
      server.setReply("/trickle", {.body = std::string(kReply, 't'), .trickleBytes = 8 * 1024, .trickleInterval = 10ms});
    }
  }
  auto scheduler = std::make_shared<velmora::platform::dispatch::ThreadScheduler>();
  velmora::platform::net::URLSessionConfiguration configuration{.callbackQueue =
                                                                   scheduler->makeSerialQueue("bench.replies")};
  if (chunkedReplies) configuration.maximumInFlightResponseBytes = 1024 * 1024;
  auto session = URLSession::create(std::move(configuration));
  std::int64_t whole = 0, failed = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    std::int64_t ended = 0;
    const auto start = Clock::now();
    std::vector<std::shared_ptr<velmora::platform::net::URLSessionDataTask>> tasks;
    for (std::int64_t i = 0; i < n; ++i) {
      tasks.push_back(session->dataTask(
          {.url = servers[static_cast<std::size_t>(i) % servers.size()]->baseUrl() + "/trickle"},
          [&](std::optional<std::string> data, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
            std::lock_guard lock(mutex);
            if (!error && response && response->statusCode == 200 && data && data->size() == kReply) {
              ++whole;
            } else {
              ++failed;
            }
            ++ended;
            done.notify_all();
          }));
    }
    for (auto& task : tasks) task->resume();
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 120s, [&] { return ended == n; })) state.SkipWithError("calls did not end");
    spent += Clock::now() - start;
  }
  const double rounds = static_cast<double>(state.iterations());
  roundMillis()[chunkedReplies ? "chunked" : "declared length"][n] =
      std::chrono::duration<double, std::milli>(spent).count() / rounds;
  state.counters["whole"] = static_cast<double>(whole);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["repeated"] = static_cast<double>(session->requestsRepeatedForRoom()) / rounds;
  state.counters["peakMiB"] = static_cast<double>(session->peakInFlightResponseBytes()) / (1024.0 * 1024.0);
}

void BM_ConcurrentTrickledReplies(benchmark::State& state) { runConcurrentReplies(state, false); }
BENCHMARK(BM_ConcurrentTrickledReplies)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentChunkedReplies(benchmark::State& state) { runConcurrentReplies(state, true); }
BENCHMARK(BM_ConcurrentChunkedReplies)->Arg(20)->Arg(200)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void printGrowth() {
  for (const auto& [name, m] : roundMillis()) {
    std::printf("\nGrowth, %s (milliseconds per round of n concurrent calls):", name.c_str());
    for (const auto& [n, millis] : m) std::printf("  n=%lld %.1f", static_cast<long long>(n), millis);
    if (m.size() > 1) {
      const auto first = m.begin();
      const auto last = std::prev(m.end());
      std::printf("  exponent %.2f", std::log(last->second / first->second) /
                                         std::log(static_cast<double>(last->first) / static_cast<double>(first->first)));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printGrowth();
  benchmark::Shutdown();
  return 0;
}
