// The URL cache at an operator's sizes: what one store costs with 100, 1,000 and 10,000 replies
// on the disk (the disk tier full at that size, so each store also evicts the least recently
// used), beside a raw keyed SQLite insert into a table of as many rows of the same size
// (WAL, synchronous NORMAL, as the cache's file); a 1 MiB reply into a full 100 MiB cache of
// 4 KiB replies; the first open of a full 100 MiB file of the release before; a GET over
// loopback whose fresh reply the session stores, with 0 (no cache), 100, 1,000 and 10,000
// replies kept; and a write's invalidation with that many replies in memory. After the runs
// it prints, per size, the time of one operation at n, 10 n and 100 n and the growth exponent
// (log of the time ratio over log of the size ratio: 0 is flat, 1 linear).
// Run: build/default/bench/url_cache_bench
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/core/Clock.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempDir.h"

namespace {

using velmora::platform::Date;
using velmora::platform::ManualClock;
using velmora::platform::net::HTTPURLResponse;
using velmora::platform::net::URLCache;
using velmora::platform::net::URLRequest;
using velmora::platform::net::URLSession;
using velmora::testing::LoopbackHttpServer;
using velmora::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 1000;

// Microseconds per operation, by benchmark and size.
std::map<std::string, std::map<std::int64_t, double>>& figures() {
  static std::map<std::string, std::map<std::int64_t, double>> f;
  return f;
}

void record(const std::string& name, std::int64_t n, Clock::duration spent, std::int64_t operations) {
  const double micros = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(operations);
  figures()[name][n] = micros;
}

std::string url(std::int64_t i) { return "https://cloud.example/api/beacons/b-" + std::to_string(i); }

HTTPURLResponse fresh(const std::string& u) {
  return HTTPURLResponse{200, u, {{"Cache-Control", "max-age=3600"}, {"Content-Type", "application/json"}}};
}

std::shared_ptr<ManualClock> clock() {
  return std::make_shared<ManualClock>(*URLCache::parseHTTPDate("Thu, 10 Dec 2026 10:00:00 GMT"));
}

// The size one reply of kBody bytes takes on the disk, as the cache counts it.
std::size_t costOfOne(const std::shared_ptr<ManualClock>& c) {
  TempDir dir;
  URLCache probe(100, 1 << 20, dir.path(), c);
  probe.storeReply({.url = url(0)}, fresh(url(0)), std::string(kBody, 'x'));
  return probe.currentDiskUsage();
}

// A cache whose disk tier holds n replies of kBody bytes and is full at n (a memory tier too
// small to keep any: the costs are the disk's).
std::unique_ptr<URLCache> fullCache(const TempDir& dir, std::int64_t n, const std::shared_ptr<ManualClock>& c) {
  const std::size_t capacity = static_cast<std::size_t>(n) * costOfOne(c) + costOfOne(c) / 2;
  auto cache = std::make_unique<URLCache>(100, capacity, dir.path(), c);
  for (std::int64_t i = 0; i < n; ++i) cache->storeReply({.url = url(i)}, fresh(url(i)), std::string(kBody, 'x'));
  return cache;
}

// The floor: a keyed insert of a row of the same size into a table of n rows, one transaction
// each, in a file set up as the cache's.
class RawTable {
 public:
  RawTable(const TempDir& dir, std::int64_t n)
      : db_((dir.path() / "raw.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    db_.execAndGet("PRAGMA journal_mode = WAL");
    db_.exec("PRAGMA synchronous = NORMAL");
    db_.exec("CREATE TABLE rows (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    insert_ = std::make_unique<SQLite::Statement>(db_, "INSERT OR REPLACE INTO rows (key, value) VALUES (?, ?)");
    for (std::int64_t i = 0; i < n; ++i) put(i);
  }
  void put(std::int64_t i) {
    insert_->bind(1, url(i));
    insert_->bind(2, value_.data(), static_cast<int>(value_.size()));
    insert_->exec();
    insert_->reset();
  }

 private:
  SQLite::Database db_;
  std::unique_ptr<SQLite::Statement> insert_;
  const std::string value_ = std::string(kBody + 200, 'v');
};

// A store into the disk tier full at n (so it also evicts one), taking turns with a raw keyed
// insert into a table of n rows, so that both meet the same load of the machine.
void BM_StoreIntoAFullDiskTier(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  TempDir dir;
  const auto c = clock();
  auto cache = fullCache(dir, n, c);
  RawTable raw(dir, n);
  std::int64_t next = n;
  Clock::duration spent{}, rawSpent{};
  for (auto _ : state) {
    const std::string u = url(next);
    auto start = Clock::now();
    cache->storeReply({.url = u}, fresh(u), std::string(kBody, 'x'));
    spent += Clock::now() - start;
    start = Clock::now();
    raw.put(next++);
    rawSpent += Clock::now() - start;
  }
  record("store (disk tier full at n)", n, spent, state.iterations());
  record("raw keyed insert (n rows)", n, rawSpent, state.iterations());
  state.counters["ratio_to_raw"] = std::chrono::duration<double>(spent) / std::chrono::duration<double>(rawSpent);
  state.counters["entries_on_disk"] = static_cast<double>(cache->currentDiskUsage() / costOfOne(c));
}
BENCHMARK(BM_StoreIntoAFullDiskTier)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A 1 MiB reply into the SDK's 100 MiB disk tier, full of 4 KiB replies (about 25,000): it
// evicts about 256 of them.
void BM_OneMiBReplyIntoAFullCache(benchmark::State& state) {
  TempDir dir;
  const auto c = clock();
  URLCache cache(100, 104'857'600, dir.path(), c);
  std::int64_t i = 0;
  while (cache.currentDiskUsage() + 4200 < cache.diskCapacity()) {
    cache.storeReply({.url = url(i)}, fresh(url(i)), std::string(4096, 'x'));
    ++i;
  }
  const std::string big(1 << 20, 'B');
  Clock::duration spent{};
  for (auto _ : state) {
    const std::string u = url(1'000'000 + i++);
    const auto start = Clock::now();
    cache.storeReply({.url = u}, fresh(u), big);
    spent += Clock::now() - start;
  }
  record("1 MiB reply into a full 100 MiB cache", i, spent, state.iterations());
  state.counters["replies_before"] = static_cast<double>(i);
}
BENCHMARK(BM_OneMiBReplyIntoAFullCache)->Iterations(10)->Unit(benchmark::kMillisecond);

// The first open of a full 100 MiB file the release before left (about 25,000 sealed replies
// of 4 KiB in its table, with its indexes and its sum): its replies are dropped with their
// tables. The file is written as that release wrote it, with random bytes for the sealed
// replies.
void BM_OpenAFullFileOfTheReleaseBefore(benchmark::State& state) {
  const auto c = clock();
  Clock::duration spent{};
  std::int64_t rows = 0;
  for (auto _ : state) {
    TempDir dir;
    {
      SQLite::Database db((dir.path() / "Cache.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.execAndGet("PRAGMA journal_mode = WAL");
      db.exec("PRAGMA synchronous = NORMAL");
      db.exec("CREATE TABLE sealed_replies (key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL,"
              " reply BLOB NOT NULL, expires INTEGER NOT NULL, cost INTEGER NOT NULL, used INTEGER NOT NULL,"
              " stored INTEGER NOT NULL);"
              "CREATE INDEX sealed_replies_by_use ON sealed_replies (used);"
              "CREATE INDEX sealed_replies_by_url ON sealed_replies (url);"
              "CREATE TABLE sealed_usage (id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL);");
      SQLite::Transaction transaction(db);
      SQLite::Statement insert(db, "INSERT INTO sealed_replies VALUES (?, ?, 200, randomblob(4160), ?, 4200, ?, ?)");
      const std::int64_t expires = c->now().addingTimeInterval(86400).unixMicros();
      for (rows = 0; rows * 4200 < 104'857'600 - 4200; ++rows) {
        insert.bind(1, "k" + std::to_string(rows) + std::string(62, 'k'));
        insert.bind(2, "u" + std::to_string(rows) + std::string(62, 'u'));
        insert.bind(3, expires);
        insert.bind(4, rows + 1);
        insert.bind(5, static_cast<std::int64_t>(c->now().unixMicros()));
        insert.exec();
        insert.reset();
      }
      db.exec("INSERT INTO sealed_usage SELECT 1, sum(cost) FROM sealed_replies");
      transaction.commit();
      db.execAndGet("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const auto start = Clock::now();
    URLCache cache(100, 104'857'600, dir.path(), c);
    spent += Clock::now() - start;
    if (cache.currentDiskUsage() != 0) state.SkipWithError("the replies of the release before were kept");
  }
  record("first open of a full file of the release before", rows, spent, state.iterations());
  state.counters["replies_before"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpenAFullFileOfTheReleaseBefore)->Iterations(3)->Unit(benchmark::kMillisecond);

// A GET over loopback whose fresh reply the session stores; 0: a session without a cache.
void BM_GetStoringItsReply(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  LoopbackHttpServer server;
  server.setFallbackHandler([](const LoopbackHttpServer::RecordedRequest&) {
    return LoopbackHttpServer::Reply{.body = std::string(kBody, 'x'), .headers = {{"Cache-Control", "max-age=3600"}}};
  });
  TempDir dir;
  const auto c = clock();
  std::shared_ptr<URLCache> cache;
  if (n > 0) cache = fullCache(dir, n, c);
  auto session = URLSession::create({.urlCache = cache});
  std::int64_t next = n;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = session->sendSynchronousRequest({.url = server.baseUrl() + "/beacons/" + std::to_string(next++)});
    spent += Clock::now() - start;
    if (!reply.response) state.SkipWithError("no reply");
  }
  record("GET storing its reply (0: no cache)", n, spent, state.iterations());
}
BENCHMARK(BM_GetStoringItsReply)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A write's invalidation with n replies in memory (and on the disk).
void BM_InvalidationAmongN(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  TempDir dir;
  const auto c = clock();
  URLCache cache(64 << 20, 64 << 20, dir.path(), c);
  for (std::int64_t i = 0; i < n; ++i) cache.storeReply({.url = url(i)}, fresh(url(i)), std::string(100, 'x'));
  std::int64_t next = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const std::string u = url(next++ % n);
    const auto start = Clock::now();
    cache.invalidateAfterUnsafeRequest({.url = u, .method = "PUT"}, HTTPURLResponse{200, u, {}});
    spent += Clock::now() - start;
  }
  record("invalidation among n replies", n, spent, state.iterations());
}
BENCHMARK(BM_InvalidationAmongN)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMicrosecond);

void printGrowth() {
  std::printf("\nGrowth (microseconds per operation):\n");
  for (const auto& [name, bySize] : figures()) {
    std::printf("  %s:", name.c_str());
    for (const auto& [n, micros] : bySize) std::printf("  n=%lld %.1f", static_cast<long long>(n), micros);
    // The exponent between the smallest and the largest size above 0.
    auto first = bySize.upper_bound(0);
    if (first != bySize.end() && std::next(first) != bySize.end()) {
      const auto last = std::prev(bySize.end());
      const double exponent = std::log(last->second / first->second) /
                              std::log(static_cast<double>(last->first) / static_cast<double>(first->first));
      std::printf("  exponent %.2f", exponent);
    }
    std::printf("\n");
  }
  const auto& f = figures();
  const auto store = f.find("store (disk tier full at n)");
  const auto raw = f.find("raw keyed insert (n rows)");
  if (store != f.end() && raw != f.end() && store->second.count(10000) && raw->second.count(10000)) {
    std::printf("  store at 10,000 entries / raw keyed insert at 10,000 rows: %.2f\n",
                store->second.at(10000) / raw->second.at(10000));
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
