#include "platform/net/URLCache.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/crypto/Digest.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLDiskCache.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TempDir.h"

namespace velmora::platform::net {
namespace {

using velmora::testing::LoopbackHttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kServed = "Thu, 10 Dec 2026 10:00:00 GMT";

TEST(URLCacheTest, ParsesOnlyFixedHTTPDates) {
  EXPECT_EQ(URLCache::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), Date::fromUnixSeconds(784111777));
  EXPECT_EQ(URLCache::parseHTTPDate("Thu, 29 Feb 2024 00:00:00 GMT"), Date::fromUnixSeconds(1709164800));
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "0", ""}) {
    EXPECT_FALSE(URLCache::parseHTTPDate(bad)) << bad;
  }
}

TEST(URLCacheTest, OnlyExplicitFreshnessCounts) {
  const Date now = *URLCache::parseHTTPDate(kServed);
  const struct {
    Headers headers;
    std::optional<double> lifetime;
  } cases[] = {
      {{{"Cache-Control", "max-age=60"}}, 60},
      {{{"cache-control", "public, MAX-AGE=\"90\""}}, 90},
      {{{"Cache-Control", "max-age=60"}, {"Age", "20"}}, 40},
      {{{"Cache-Control", "max-age=60"}, {"Age", "60"}}, std::nullopt},
      {{{"Cache-Control", "max-age=0"}}, std::nullopt},
      {{{"Cache-Control", "max-age=abc"}}, std::nullopt},
      {{{"Cache-Control", "max-age=-5"}}, std::nullopt},
      {{{"Cache-Control", "max-age=+5"}}, std::nullopt},
      {{{"Cache-Control", "max-age=5s"}}, std::nullopt},
      {{{"Cache-Control", "max-age="}}, std::nullopt},
      {{{"Cache-Control", "max-age=315360000"}}, 315360000},  // ten years, the longest kept
      {{{"Cache-Control", "max-age=315360001"}}, 315360000},
      // Digits beyond every number count as 2^31 seconds: fresh for the longest lifetime.
      {{{"Cache-Control", "max-age=9223372036854775807"}}, 315360000},
      {{{"Cache-Control", "max-age=9223372036854775808"}}, 315360000},
      {{{"Cache-Control", "max-age=12345678901234567890"}}, 315360000},
      {{{"Cache-Control", "max-age=99999999999999999999999"}}, 315360000},
      {{{"Cache-Control", "max-age=60"}, {"Age", "99999999999999999999999"}}, std::nullopt},
      {{{"Cache-Control", "max-age=99999999999999999999999"}, {"Age", "99999999999999999999999"}}, std::nullopt},
      {{{"Cache-Control", "max-age=60"}, {"Age", "soon"}}, 60},
      {{{"Cache-Control", "max-age=60, no-store"}}, std::nullopt},
      {{{"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=60"}}, std::nullopt},
      {{{"Cache-Control", "max-age=60"}, {"Vary", "*"}}, std::nullopt},
      {{{"Expires", "Thu, 10 Dec 2026 10:05:00 GMT"}, {"Date", kServed}}, 300},
      {{{"Expires", "Thu, 10 Dec 2026 10:05:00 GMT"}}, 300},  // against now
      {{{"Expires", "0"}}, std::nullopt},
      {{{"Expires", "Thu, 10 Dec 2026 09:00:00 GMT"}}, std::nullopt},
      {{{"Cache-Control", "max-age=10"}, {"Expires", "Thu, 10 Dec 2026 11:00:00 GMT"}}, 10},  // max-age wins
      {{{"Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT"}}, std::nullopt},  // no heuristic
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    HTTPURLResponse response{200, "http://x/", c.headers};
    EXPECT_EQ(URLCache::freshnessLifetime(response, now), c.lifetime) << ::testing::PrintToString(c.headers);
  }
}

TEST(URLCacheTest, KeepsFreshRepliesByURLAndHeadersWithinItsCapacity) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  URLCache cache(20 * 1000, clock);
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}}};
  const URLRequest a{.url = "http://x/a", .headers = {{"Authorization", "one"}}};
  cache.storeReply(a, fresh, "A");
  ASSERT_TRUE(cache.cachedReply(a));
  EXPECT_EQ(cache.cachedReply(a)->data, "A");
  EXPECT_FALSE(cache.cachedReply({.url = "http://x/a", .headers = {{"Authorization", "two"}}}));
  EXPECT_FALSE(cache.cachedReply({.url = "http://x/a", .headers = {{"Authorization", "one"}, {"Cache-Control", "no-cache"}}}));
  EXPECT_FALSE(cache.cachedReply({.url = "http://x/a", .method = "POST", .headers = a.headers}));

  const URLRequest b{.url = "http://x/b"};
  cache.storeReply(b, HTTPURLResponse{404, "http://x/b", fresh.headers}, "");
  cache.storeReply({.url = "http://x/b", .method = "PUT"}, fresh, "");
  EXPECT_FALSE(cache.cachedReply(b));
  cache.storeReply(b, fresh, std::string(1001, 'b'));  // over a twentieth of the capacity
  EXPECT_FALSE(cache.cachedReply(b));

  // The least recently used goes first once the capacity is reached.
  for (int i = 0; i < 40; ++i) {
    cache.storeReply({.url = "http://x/" + std::to_string(i)}, fresh, std::string(900, 'x'));
    ASSERT_TRUE(cache.cachedReply(a)) << i;  // kept in use
  }
  EXPECT_LE(cache.currentMemoryUsage(), cache.memoryCapacity());
  EXPECT_FALSE(cache.cachedReply({.url = "http://x/0"}));
  EXPECT_TRUE(cache.cachedReply({.url = "http://x/39"}));

  clock->advance(60.0);
  EXPECT_FALSE(cache.cachedReply(a));  // expired exactly at its lifetime
  cache.removeAllCachedResponses();
  EXPECT_EQ(cache.currentMemoryUsage(), 0u);
}

// The disk tier outlives the cache object: a new cache on the same folder serves what the
// old one kept while it is fresh, and nothing once its time is up.
TEST(URLCacheTest, TheDiskTierSurvivesARestartUntilTheReplyExpires) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}, {"X-Kind", "lot"}}};
  const URLRequest a{.url = "http://x/a", .headers = {{"Authorization", "secret-token-1"}}};
  const std::string body("{\"a\":1}\0tail", 12);
  {
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    EXPECT_EQ(cache.diskCapacity(), 1000u * 1000u);
    cache.storeReply(a, fresh, body);
    EXPECT_GT(cache.currentDiskUsage(), body.size());
  }
  clock->advance(59.0);
  {
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);
    const auto reply = cache.cachedReply(a);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, body);
    ASSERT_TRUE(reply->response);
    EXPECT_EQ(reply->response->statusCode, 200);
    EXPECT_EQ(reply->response->url, "http://x/a");
    EXPECT_EQ(reply->response->headers, fresh.headers);
    EXPECT_GT(cache.currentMemoryUsage(), 0u);  // brought back into memory
    EXPECT_FALSE(cache.cachedReply({.url = "http://x/a", .headers = {{"Authorization", "secret-token-2"}}}));
  }
  // The key, with its credentials, never goes to disk.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("secret-token-1"), std::string::npos) << entry.path();
  }
  clock->advance(1.0);
  URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
  EXPECT_FALSE(cache.cachedReply(a));
  EXPECT_EQ(cache.currentDiskUsage(), 0u);  // stale replies are dropped at start
}

// A reply's lifetime runs on uptime: a step of the wall clock either way neither keeps a
// "max-age=60" reply for the step's length nor cuts it short. Each row against the run
// without a step.
TEST(URLCacheTest, ALifetimeRunsOnUptimeWhateverTheWallClockDoes) {
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}}};
  const URLRequest a{.url = "http://x/a"};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    velmora::testing::TempDir dir;
    auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    cache.storeReply(a, fresh, "A");
    clock->setNow(clock->now().addingTimeInterval(step));
    clock->advance(59.0);
    EXPECT_TRUE(cache.cachedReply(a));
    clock->advance(1.0);
    EXPECT_FALSE(cache.cachedReply(a));
  }
}

// Across a restart only the dates on disk exist: a reply is served for what is left of its
// lifetime by the wall clock, never longer, and one stored "in the future" (the clock went
// back since) is stale.
TEST(URLCacheTest, AfterARestartAReplyIsServedAtMostItsLifetimeAndOneStoredInTheFutureIsStale) {
  struct Row {
    const char* name;
    double stepBeforeRestart;
    double servedFor;  // seconds of uptime after the restart
    bool droppedAtStart;
  };
  const Row rows[] = {
      {"no step", 0.0, 60.0, false},
      {"10 s forward", 10.0, 50.0, false},
      {"30 s back", -30.0, 0.0, false},  // kept a while: it could be another process's fresh reply
      {"an hour back", -3600.0, 0.0, true},
  };
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}}};
  const URLRequest a{.url = "http://x/a"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    velmora::testing::TempDir dir;
    auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
    URLCache(20 * 1000, 1000 * 1000, dir.path(), clock).storeReply(a, fresh, "A");
    clock->setNow(clock->now().addingTimeInterval(row.stepBeforeRestart));
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    if (row.servedFor == 0.0) {
      EXPECT_EQ(cache.currentDiskUsage() == 0, row.droppedAtStart);
      EXPECT_FALSE(cache.cachedReply(a));
      continue;
    }
    ASSERT_TRUE(cache.cachedReply(a));
    // Once in memory, what is left runs on uptime: a step back now changes nothing.
    clock->setNow(clock->now().addingTimeInterval(-2 * 86400.0));
    clock->advance(row.servedFor - 0.5);
    EXPECT_TRUE(cache.cachedReply(a));
    clock->advance(1.0);
    EXPECT_FALSE(cache.cachedReply(a));
  }
}

TEST(URLCacheTest, ADiskTierThatCouldNotBeOpenedIsOpenedAtALaterUse) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=600"}}};
  const URLRequest a{.url = "http://x/a"};
  // Something else is where the folder goes: the tier cannot be set up at start.
  const auto folder = dir.path() / "URLCache";
  std::ofstream(folder) << "in the way";
  URLCache cache(20 * 1000, 1000 * 1000, folder, clock);
  cache.storeReply(a, fresh, "first");
  EXPECT_EQ(cache.currentDiskUsage(), 0u);

  // Once it is out of the way, a use after the wait sets the tier up; a use before it does not.
  std::filesystem::remove(folder);
  clock->advance(0.5);
  cache.storeReply(a, fresh, "second");
  EXPECT_EQ(cache.currentDiskUsage(), 0u);
  clock->advance(0.6);
  cache.storeReply(a, fresh, "third");
  EXPECT_GT(cache.currentDiskUsage(), 0u);
  URLCache next(20 * 1000, 1000 * 1000, folder, clock);
  const auto reply = next.cachedReply(a);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "third");
}

TEST(URLCacheTest, ProcessesStartingTogetherOnANewFolderEachGetTheDiskTier) {
  // Processes that set up the same new cache folder at the same moment each keep their
  // replies on disk: none of them runs without its tier for finding the file locked.
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=600"}}};
  for (int round = 0; round < 5; ++round) {
    velmora::testing::TempDir dir;
    const auto folder = dir.path() / "velmora" / "URLCache";
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    constexpr int kProcesses = 8;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char start = 0;
        if (::read(go[0], &start, 1) != 0) ::_exit(3);  // all start when the pipe closes
        URLCache cache(20 * 1000, 1000 * 1000, folder);
        cache.storeReply({.url = "http://x/" + std::to_string(i)}, fresh, "reply");
        ::_exit(cache.currentDiskUsage() > 0 ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int withoutTier = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) != 0) ++withoutTier;
    }
    EXPECT_EQ(withoutTier, 0) << "round " << round;
    URLCache after(20 * 1000, 1000 * 1000, folder);
    for (int i = 0; i < kProcesses; ++i) EXPECT_TRUE(after.cachedReply({.url = "http://x/" + std::to_string(i)})) << i;
    // The processes kept one sum of what they stored.
    SQLite::Database db(folder / "Cache.db", SQLite::OPEN_READONLY);
    EXPECT_EQ(static_cast<std::int64_t>(after.currentDiskUsage()),
              db.execAndGet("SELECT sum(cost) FROM sealed_entries").getInt64());
  }
}

TEST(URLCacheTest, TheDiskTierKeepsToItsCapacityKeepingWhatIsRead) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/", {{"Cache-Control", "max-age=60"}}};
  const URLRequest kept{.url = "http://x/kept"};
  {
    // A memory tier too small for any of them: every answer below comes from disk.
    URLCache cache(100, 20 * 1000, dir.path(), clock);
    cache.storeReply(kept, fresh, std::string(900, 'k'));
    cache.storeReply({.url = "http://x/big"}, fresh, std::string(1001, 'b'));  // over a twentieth
    EXPECT_FALSE(cache.cachedReply({.url = "http://x/big"}));
    for (int i = 0; i < 40; ++i) {
      cache.storeReply({.url = "http://x/" + std::to_string(i)}, fresh, std::string(900, 'x'));
      ASSERT_TRUE(cache.cachedReply(kept)) << i;  // kept in use
    }
    EXPECT_LE(cache.currentDiskUsage(), cache.diskCapacity());
    EXPECT_GT(cache.currentDiskUsage(), cache.diskCapacity() / 2);
    EXPECT_FALSE(cache.cachedReply({.url = "http://x/0"}));
    EXPECT_TRUE(cache.cachedReply({.url = "http://x/39"}));
  }
  URLCache cache(100, 20 * 1000, dir.path(), clock);
  EXPECT_TRUE(cache.cachedReply(kept));
  EXPECT_TRUE(cache.cachedReply({.url = "http://x/39"}));
  cache.removeAllCachedResponses();
  EXPECT_EQ(cache.currentDiskUsage(), 0u);
  EXPECT_FALSE(cache.cachedReply(kept));
}

// The disk tier's clock: a full file evicts the oldest reply not read in the clock's round
// before or this one; a read one is passed over. The clock is kept in the file: it goes on
// across restarts, and a store the file refuses moves it not.
TEST(URLCacheTest, TheDiskTierEvictsByAClockOfSecondChances) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const Date now = clock->now();
  const auto url = [](int i) { return "http://x/" + std::to_string(i); };
  // Twenty rows of 984 (body, URL and 64 for the row's fields) fill 20,000 (with its 64th, 312,
  // made free beside each store's room, each store then evicts one).
  const auto cache = [&](const velmora::testing::TempDir& dir) {
    return std::make_unique<URLDiskCache>(dir.path(), 20'000, clock);
  };
  const auto store = [&](URLDiskCache& disk, int i) {
    disk.store(url(i), url(i), HTTPURLResponse{200, url(i), {}}, std::string(984 - 64 - url(i).size(), 'x'), now,
               now.addingTimeInterval(600));
  };
  const auto kept = [&](URLDiskCache& disk, int i) { return disk.load(url(i), url(i), now).has_value(); };
  const auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  const struct {
    const char* name;
    std::vector<int> read;      // read, in this order, after r0..r19 are stored
    std::vector<int> stored;    // then stored
    std::vector<int> gone;
    std::vector<int> left;
    bool reopened = false;  // the cache made again between the stores (a restart)
    std::vector<int> refused = {};  // stored first, each refused by the file after its room was made
  } cases[] = {
      {"none read: oldest first", {}, {20, 21}, {0, 1}, {2, 19, 20, 21}},
      {"a read row is passed over once", {0, 2}, {20, 21}, {1, 3}, {0, 2, 4, 20, 21}},
      {"passed over, then gone in the next round", {0}, range(20, 40), {0, 1, 19}, {20, 39}},
      {"read rows in a row are passed over", range(1, 10), {20, 21}, {0, 10}, {1, 9, 11, 19, 20, 21}},
      {"a read row is passed over once, across restarts", {0, 2}, {20, 21}, {1, 3}, {0, 2, 4, 20, 21}, true},
      {"read rows in a row are passed over, across restarts", range(1, 10), {20, 21}, {0, 10},
       {1, 9, 11, 19, 20, 21}, true},
      {"stores refused move no hand", {}, {25}, {0, 20, 24}, {1, 2, 19, 25}, false, range(20, 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    auto disk = cache(dir);
    for (int i = 0; i < 20; ++i) store(*disk, i);
    ASSERT_EQ(disk->currentUsage(), 19'680u);
    for (const int i : c.read) ASSERT_TRUE(kept(*disk, i));
    if (!c.refused.empty()) {
      SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE);
      db.exec("CREATE TRIGGER refuse BEFORE INSERT ON sealed_entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
      for (const int i : c.refused) store(*disk, i);
      db.exec("DROP TRIGGER refuse");
    }
    for (const int i : c.stored) {
      if (c.reopened) disk = cache(dir);
      store(*disk, i);
    }
    EXPECT_EQ(disk->currentUsage(), 19'680u);  // one evicted a store
    // (Reading marks a row: the checks come last, gone ones first.)
    for (const int i : c.gone) EXPECT_FALSE(kept(*disk, i)) << i;
    for (const int i : c.left) EXPECT_TRUE(kept(*disk, i)) << i;
  }
}

// A file emptied (every reply removed, or every one stale) numbers its rows from the start
// again, and its clock starts again with them: the first evictions after take the oldest of
// the replies stored since, whoever emptied it.
TEST(URLCacheTest, TheDiskTiersClockStartsAgainWithAnEmptiedFile) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const Date now = clock->now();
  const auto url = [](int i) { return "http://x/" + std::to_string(i); };
  const auto store = [&](URLDiskCache& disk, int i, double lifetime = 600) {
    disk.store(url(i), url(i), HTTPURLResponse{200, url(i), {}}, std::string(984 - 64 - url(i).size(), 'x'),
               clock->now(), clock->now().addingTimeInterval(lifetime));
  };
  const struct {
    const char* name;
    std::function<void(URLDiskCache&, const std::filesystem::path&)> empty;
  } cases[] = {
      {"removed here", [](URLDiskCache& disk, const std::filesystem::path&) { disk.removeAll(); }},
      {"removed by another writer", [](URLDiskCache&, const std::filesystem::path& folder) {
         SQLite::Database(folder / "Cache.db", SQLite::OPEN_READWRITE).exec("DELETE FROM sealed_entries");
       }},
      {"stale", [](URLDiskCache& disk, const std::filesystem::path&) {
         disk.removeExpired(Date::fromUnixSeconds(4e9));  // long after they expire
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    URLDiskCache disk(dir.path(), 20'000, clock);
    // Twenty fill it (rows of 984); six more move the hand to the sixth.
    for (int i = 0; i < 26; ++i) store(disk, i);
    c.empty(disk, dir.path());
    ASSERT_EQ(disk.currentUsage(), 0u);
    for (int i = 100; i < 121; ++i) store(disk, i);
    EXPECT_FALSE(disk.load(url(100), url(100), now));
    for (const int i : {101, 106, 107, 120}) EXPECT_TRUE(disk.load(url(i), url(i), now)) << i;
  }
}

// Passing over read rows is bounded per store: with every row read, a store still makes room
// at once, passing over half the capacity's worth and then evicting as the rows come.
TEST(URLCacheTest, TheDiskTiersClockPassesOverABoundedNumberOfReadRows) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const Date now = clock->now();
  const auto url = [](int i) { return "http://x/" + std::to_string(100000 + i); };  // 15 bytes each
  // Rows of 100 (21 of body): 600 fill 60,000.
  URLDiskCache disk(dir.path(), 60'000, clock);
  const auto store = [&](int i) {
    disk.store(url(i), url(i), HTTPURLResponse{200, url(i), {}}, std::string(21, 'x'), now, now.addingTimeInterval(600));
  };
  for (int i = 0; i < 600; ++i) store(i);
  ASSERT_EQ(disk.currentUsage(), 60'000u);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(disk.load(url(i), url(i), now)) << i;
  store(600);  // needs 100 + 937 (a 64th): 11 rows
  EXPECT_LE(disk.currentUsage(), 60'000u);
  for (const int i : {0, 299}) EXPECT_TRUE(disk.load(url(i), url(i), now)) << i;
  for (const int i : {300, 310}) EXPECT_FALSE(disk.load(url(i), url(i), now)) << i;
  for (const int i : {311, 599, 600}) EXPECT_TRUE(disk.load(url(i), url(i), now)) << i;
}

// A set of replies read again and again stays on the disk while others come and go: here 600
// of the 2,000 the file holds, stored side by side, through one and a half turns of the rest.
TEST(URLCacheTest, RepliesReadAgainAndAgainStayOnTheDisk) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const Date now = clock->now();
  const auto url = [](int i) { return "http://x/" + std::to_string(100000 + i); };  // 15 bytes each
  URLDiskCache disk(dir.path(), 200'000, clock);  // rows of 100: 2,000
  const auto store = [&](int i) {
    disk.store(url(i), url(i), HTTPURLResponse{200, url(i), {}}, std::string(21, 'x'), now, now.addingTimeInterval(600));
  };
  const auto readHotSet = [&] {
    int kept = 0;
    for (int i = 0; i < 600; ++i) kept += disk.load(url(i), url(i), now) ? 1 : 0;
    return kept;
  };
  for (int i = 0; i < 2000; ++i) store(i);
  ASSERT_EQ(readHotSet(), 600);
  for (int i = 2000; i < 5000; ++i) {
    store(i);
    if (i % 200 == 0) {
      EXPECT_EQ(readHotSet(), 600) << i;
    }
  }
  EXPECT_EQ(readHotSet(), 600);
  EXPECT_LE(disk.currentUsage(), 200'000u);
}

// A cache opened on the folder's file, changed under it since the reply "before" was stored:
// it does not serve that reply, and keeps the one it stores now ("after") across a reopening.
void expectOnlyRepliesStoredFromNowOn(const std::filesystem::path& folder, const std::shared_ptr<ManualClock>& clock,
                                      const URLRequest& request, const HTTPURLResponse& response) {
  {
    URLCache cache(100, 100 * 1000, folder, clock);
    EXPECT_FALSE(cache.cachedReply(request));
    cache.storeReply(request, response, "after");
  }
  URLCache cache(100, 100 * 1000, folder, clock);
  const auto reply = cache.cachedReply(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "after");
}

// A cache file that is not one (another program's bytes, a torn file) is dropped and made
// afresh; the cache goes on working and keeps what it stores from then on.
TEST(URLCacheTest, ACorruptCacheFileIsReplaced) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}}};
  const URLRequest a{.url = "http://x/a"};
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> damage;
  } cases[] = {
      {"not a database", [](const auto& file) { std::ofstream(file, std::ios::binary) << std::string(4096, 'z'); }},
      {"a database with its pages overwritten",
       [](const auto& file) {
         const auto size = std::filesystem::file_size(file);
         std::string bytes(size, '\0');
         std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
         for (std::size_t i = 100; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(0xA5);
         std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    {
      URLCache cache(100, 100 * 1000, dir.path(), clock);
      cache.storeReply(a, fresh, "before");
    }
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dir.path() / (std::string("Cache.db") + suffix));
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "Cache.db"));
    c.damage(dir.path() / "Cache.db");
    expectOnlyRepliesStoredFromNowOn(dir.path(), clock, a, fresh);
  }
}

// Every byte of the files in the folder, the cache file's logs included.
std::string bytesOfFolder(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

// The beacon cloud's URLs carry the app token in their paths: neither the token nor the URL
// reaches the disk, in the key, the URL, the headers or the body's row, while the reply is
// still served after a restart and dropped by a write to its URL.
TEST(URLCacheTest, ATokenInTheURLNeverReachesTheDisk) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const std::string token = "c0ffee15d00dfeedfacecafe5a1e7000";
  const std::string app = "https://cloud.example/api/apps/" + token;
  const std::string regions = app + "/beaconRegions";
  const HTTPURLResponse appReply{200, app, {{"Cache-Control", "max-age=600"}, {"Content-Location", app}}};
  const HTTPURLResponse regionsReply{200, regions, {{"Cache-Control", "max-age=600"}}};
  {
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    cache.storeReply({.url = app}, appReply, "{\"app\":1}");
    cache.storeReply({.url = regions}, regionsReply, "{\"regions\":[]}");
  }
  const std::string bytes = bytesOfFolder(dir.path());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("beaconRegions"), std::string::npos);
  EXPECT_EQ(bytes.find("regions"), std::string::npos);  // the body is sealed too

  URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
  const auto reply = cache.cachedReply({.url = app});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "{\"app\":1}");
  ASSERT_TRUE(reply->response);
  EXPECT_EQ(reply->response->url, app);
  EXPECT_EQ(reply->response->headers, appReply.headers);
  // A write to the regions URL drops the reply kept on disk for it (found by its URL's digest).
  cache.invalidateAfterUnsafeRequest({.url = regions, .method = "PUT"}, HTTPURLResponse{204, regions, {}});
  EXPECT_FALSE(URLCache(20 * 1000, 1000 * 1000, dir.path(), clock).cachedReply({.url = regions}));
}

// A reply whose sealed bytes were changed on the disk does not check out: it is dropped, not
// served, and the next reply is kept again.
TEST(URLCacheTest, AReplyChangedOnTheDiskIsDropped) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=60"}}};
  const URLRequest a{.url = "http://x/a"};
  URLCache(100, 100 * 1000, dir.path(), clock).storeReply(a, fresh, "before");
  {
    SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE);
    db.exec("UPDATE sealed_entries SET reply = substr(reply, 1, 20) || x'00' || substr(reply, 22)");
  }
  expectOnlyRepliesStoredFromNowOn(dir.path(), clock, a, fresh);
}

// A cache file an earlier version wrote held each reply's URL and headers in clear, in one
// of two layouts (before and after replies carried the time they were stored). Opened by
// this version, those replies are dropped, unread, and nothing of them is left in the file
// or its logs; the cache keeps what it stores from then on.
TEST(URLCacheTest, AFileOfAnEarlierVersionLosesTheRepliesItKeptInClear) {
  const std::string token = "5ec7e7a99700ken0000000000000042";
  const std::string app = "https://cloud.example/api/apps/" + token;
  for (const bool withStoredTimes : {false, true}) {
    SCOPED_TRACE(withStoredTimes ? "with stored times" : "without stored times");
    velmora::testing::TempDir dir;
    auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
    const Date now = clock->now();
    {
      SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.execAndGet("PRAGMA journal_mode = WAL");
      db.exec(std::string("CREATE TABLE replies (key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL,"
                          " status INTEGER NOT NULL, headers TEXT NOT NULL, body BLOB NOT NULL,"
                          " expires INTEGER NOT NULL, cost INTEGER NOT NULL, used INTEGER NOT NULL") +
              (withStoredTimes ? ", stored INTEGER NOT NULL)" : ")"));
      int used = 0;
      for (const std::string& url : {app, app + "/beaconRegions"}) {
        SQLite::Statement insert(db, withStoredTimes ? "INSERT INTO replies VALUES (?, ?, 200, ?, ?, ?, 100, ?, ?)"
                                                     : "INSERT INTO replies VALUES (?, ?, 200, ?, ?, ?, 100, ?)");
        // Filed under the digest of the key (the URL, for a request without headers).
        insert.bind(1, crypto::lowercaseHex(crypto::digest(crypto::DigestAlgorithm::SHA256, url)));
        insert.bind(2, url);
        insert.bind(3, "Cache-Control:max-age=600\nX-Echo:" + url + "\n");
        insert.bind(4, "{\"from\":\"" + url + "\"}");
        insert.bind(5, static_cast<std::int64_t>(now.addingTimeInterval(600).unixMicros()));
        insert.bind(6, ++used);
        if (withStoredTimes) insert.bind(7, static_cast<std::int64_t>(now.addingTimeInterval(-10).unixMicros()));
        insert.exec();
      }
    }
    ASSERT_NE(bytesOfFolder(dir.path()).find(token), std::string::npos) << "the fixture holds the token";

    {
      URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
      EXPECT_FALSE(cache.cachedReply({.url = app}));
      EXPECT_EQ(cache.currentDiskUsage(), 0u);
      EXPECT_EQ(bytesOfFolder(dir.path()).find(token), std::string::npos);
    }
    EXPECT_EQ(bytesOfFolder(dir.path()).find(token), std::string::npos);
    expectOnlyRepliesStoredFromNowOn(dir.path(), clock, {.url = app},
                                     HTTPURLResponse{200, app, {{"Cache-Control", "max-age=60"}}});
    EXPECT_EQ(bytesOfFolder(dir.path()).find(token), std::string::npos);
  }
}

// Every statement the disk tier runs on its rows finds them by an index (the key's name, the
// URL, the order of storing) and sorts nothing: none of them grows with the
// number of replies kept.
TEST(URLCacheTest, TheDiskTiersStatementsFindTheirRowsByIndex) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  URLCache cache(100, 100 * 1000, dir.path(), clock);
  cache.storeReply({.url = "http://x/a"}, HTTPURLResponse{200, "http://x/a", {{"Cache-Control", "max-age=60"}}}, "a");
  SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READONLY);
  const auto statements = URLDiskCache::statements();
  ASSERT_FALSE(statements.empty());
  for (const auto statement : statements) {
    SCOPED_TRACE(statement);
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + std::string(statement));
    std::vector<std::string> steps;
    // (An insert of values looks nothing up; the triggers' look-ups are listed on their own.)
    while (plan.executeStep()) steps.push_back(plan.getColumn(3).getString());
    for (const auto& step : steps) {
      const bool scans = step.rfind("SCAN ", 0) == 0 && step.find("USING ") == std::string::npos;
      EXPECT_FALSE(scans) << step;
      EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
    }
  }
}

// The disk tier's sum of costs, as its file keeps it: right whoever wrote the rows.
std::int64_t sumOfCosts(const std::filesystem::path& folder) {
  SQLite::Database db(folder / "Cache.db", SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT coalesce(sum(cost), 0) FROM sealed_entries").getInt64();
}

// A process of the release before with the file open: its statements as it prepared them.
class TheReleaseBefore {
 public:
  explicit TheReleaseBefore(const std::filesystem::path& folder)
      : db_(folder / "Cache.db", SQLite::OPEN_READWRITE) {
    db_.setBusyTimeout(2000);
    // What it ran at its open.
    db_.exec("CREATE TABLE IF NOT EXISTS sealed_replies ("
             " key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL, reply BLOB NOT NULL,"
             " expires INTEGER NOT NULL, cost INTEGER NOT NULL, used INTEGER NOT NULL, stored INTEGER NOT NULL)");
    db_.execAndGet("SELECT count(key), count(url), count(status), count(reply), count(expires),"
                   " count(cost), coalesce(max(used), 0), count(stored) FROM sealed_replies");
    EXPECT_EQ(db_.execAndGet("PRAGMA quick_check").getString(), "ok");
    db_.exec("CREATE INDEX IF NOT EXISTS sealed_replies_by_use ON sealed_replies (used);"
             "CREATE INDEX IF NOT EXISTS sealed_replies_by_url ON sealed_replies (url);"
             "CREATE TABLE IF NOT EXISTS sealed_usage (id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL);"
             "CREATE TRIGGER IF NOT EXISTS sealed_usage_inserted AFTER INSERT ON sealed_replies BEGIN"
             " UPDATE sealed_usage SET total = total + NEW.cost WHERE id = 1; END;"
             "INSERT OR IGNORE INTO sealed_usage (id, total) SELECT 1, coalesce(sum(cost), 0) FROM sealed_replies;");
    store_ = std::make_unique<SQLite::Statement>(db_, "INSERT OR REPLACE INTO sealed_replies VALUES (?, 'u', 200, x'00', 0, 300, 1, 0)");
    load_ = std::make_unique<SQLite::Statement>(db_, "SELECT status, reply, expires, stored FROM sealed_replies WHERE key = ?");
    usage_ = std::make_unique<SQLite::Statement>(db_, "SELECT total FROM sealed_usage WHERE id = 1");
  }
  // Stores a reply of cost 300, reads it back; its sum after.
  std::int64_t storeAndLoad(const std::string& key) {
    store_->bind(1, key);
    store_->exec();
    store_->reset();
    load_->bind(1, key);
    EXPECT_TRUE(load_->executeStep());
    load_->reset();
    const std::int64_t total = usage_->executeStep() ? usage_->getColumn(0).getInt64() : -1;
    usage_->reset();
    return total;
  }

 private:
  SQLite::Database db_;
  std::unique_ptr<SQLite::Statement> store_, load_, usage_;
};

// The files the releases before kept their sealed replies in (fixtures/: without and with
// indexes) open at once: their replies are dropped, and the cache keeps what it stores from
// then on. A process of such a release, whether it had the file open then or opens it later,
// works on tables of its own, which neither disturb the replies here nor count in their sum,
// and whose replies the next open here drops.
TEST(URLCacheTest, TheFilesOfTheReleasesBeforeLoseTheirRepliesAndStayUsableByThem) {
  const Headers auth{{"Authorization", "Kestrine dG9r"}};
  const URLRequest beacon{.url = "https://cloud.example/api/beacons/b-0", .headers = auth};
  const HTTPURLResponse fresh{200, beacon.url, {{"Cache-Control", "max-age=600"}}};
  const auto rowsOfTheReleaseBefore = [](const std::filesystem::path& folder) {
    SQLite::Database db(folder / "Cache.db", SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM sealed_replies").getInt64();
  };
  for (const char* fixture : {"url-cache-sealed", "url-cache-sealed-indexed"}) {
    SCOPED_TRACE(fixture);
    velmora::testing::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(VELMORA_NET_FIXTURES) / fixture / "Cache.db",
                               dir.path() / "Cache.db");
    ::chmod((dir.path() / "Cache.db").c_str(), 0600);
    ASSERT_GT(rowsOfTheReleaseBefore(dir.path()), 0);
    // One process of that release has the file open, its statements prepared.
    TheReleaseBefore running(dir.path());
    auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate("Thu, 10 Dec 2026 10:00:10 GMT"));
    std::size_t kept = 0;
    {
      URLCache cache(100, 1000 * 1000, dir.path(), clock);
      EXPECT_FALSE(cache.cachedReply(beacon));
      EXPECT_EQ(cache.currentDiskUsage(), 0u);
      EXPECT_EQ(rowsOfTheReleaseBefore(dir.path()), 0);
      cache.storeReply(beacon, fresh, "{\"id\":\"b-0\",\"v\":2}");
      kept = cache.currentDiskUsage();
      EXPECT_GT(kept, 0u);
      // The running process goes on, on its own table, as does one that opens the file now.
      EXPECT_EQ(running.storeAndLoad("k1"), 300);
      EXPECT_EQ(TheReleaseBefore(dir.path()).storeAndLoad("k2"), 600);
      EXPECT_EQ(cache.currentDiskUsage(), kept);
      EXPECT_TRUE(cache.cachedReply(beacon));
    }
    URLCache cache(100, 1000 * 1000, dir.path(), clock);
    EXPECT_EQ(rowsOfTheReleaseBefore(dir.path()), 0);
    EXPECT_EQ(cache.currentDiskUsage(), kept);
    const auto reply = cache.cachedReply(beacon);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "{\"id\":\"b-0\",\"v\":2}");
    EXPECT_EQ(running.storeAndLoad("k3"), 300);
    cache.storeReply({.url = "https://cloud.example/api/beacons/b-1", .headers = auth}, fresh, "{}");
    EXPECT_EQ(static_cast<std::int64_t>(cache.currentDiskUsage()), sumOfCosts(dir.path()));
    EXPECT_TRUE(cache.cachedReply(beacon));
  }
}

// The file of this table's release before (fixtures/url-cache-named, which also kept an index
// of the order of use) is read as it is: its fresh replies are served, the redirected one
// under the URL its request named, the stale one is dropped, the sum is its replies' sum, and
// a write finds its replies by either URL. The index of use goes; a process of that release
// still stores and evicts in the file (its order of use counts here as no read).
TEST(URLCacheTest, AFileOfThisLayoutIsReadAsWritten) {
  velmora::testing::TempDir dir;
  std::filesystem::copy_file(std::filesystem::path(VELMORA_NET_FIXTURES) / "url-cache-named" / "Cache.db",
                             dir.path() / "Cache.db");
  ::chmod((dir.path() / "Cache.db").c_str(), 0600);
  // A minute and more after it was written: the reply of max-age 60 is past its time.
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate("Thu, 10 Dec 2026 10:01:10 GMT"));
  const Headers auth{{"Authorization", "Kestrine dG9r"}};
  const auto beacon = [&](int i) {
    return URLRequest{.url = "https://cloud.example/api/beacons/b-" + std::to_string(i), .headers = auth};
  };
  const URLRequest region{.url = "https://cloud.example/api/regions/old-r-1", .headers = auth};
  URLCache cache(100, 1000 * 1000, dir.path(), clock);
  for (int i = 0; i < 3; ++i) {
    const auto reply = cache.cachedReply(beacon(i));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->data, "{\"id\":\"b-" + std::to_string(i) + "\"}");
    EXPECT_EQ(reply->response->headerValue("Content-Type"), "application/json");
  }
  const auto sites = cache.cachedReply({.url = "https://cloud.example/api/sites/nearby?lat=1&lng=2", .headers = auth});
  ASSERT_TRUE(sites);
  EXPECT_EQ(sites->data, std::string(2000, 's'));
  const auto moved = cache.cachedReply(region);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->response->url, "https://cloud.example/api/regions/r-1");
  EXPECT_FALSE(cache.cachedReply({.url = "https://cloud.example/api/apps/app-1", .headers = auth}));
  EXPECT_EQ(cache.currentDiskUsage(), 3u * 171u + 2142u + 141u);
  EXPECT_EQ(static_cast<std::int64_t>(cache.currentDiskUsage()), sumOfCosts(dir.path()));

  for (const std::string& written : {beacon(1).url, std::string("https://cloud.example/api/regions/r-1")}) {
    cache.invalidateAfterUnsafeRequest({.url = written, .method = "PUT"}, HTTPURLResponse{200, written, {}});
  }
  URLCache reopened(100, 1000 * 1000, dir.path(), clock);
  EXPECT_FALSE(reopened.cachedReply(beacon(1)));
  EXPECT_FALSE(reopened.cachedReply(region));
  EXPECT_TRUE(reopened.cachedReply(beacon(0)));
  EXPECT_EQ(reopened.currentDiskUsage(), 2u * 171u + 2142u);

  SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE);
  EXPECT_FALSE(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'sealed_entries_by_use'").getInt());
  // That release's store (its order of use in `used`) and its eviction, by a scan now.
  db.exec("INSERT INTO sealed_entries (name, name_rest, status, reply, expires, cost, used, stored, own_url, added)"
          " VALUES (7, x'00', 200, x'00', 0, 300, 41, 0, NULL, 300 + coalesce((SELECT added FROM sealed_entries"
          " WHERE seq = (SELECT max(seq) FROM sealed_entries)), 0))");
  EXPECT_GT(db.execAndGet("SELECT seq FROM sealed_entries ORDER BY used ASC").getInt64(), 0);
  EXPECT_EQ(reopened.currentDiskUsage(), 2u * 171u + 2142u + 300u);
  EXPECT_EQ(static_cast<std::int64_t>(reopened.currentDiskUsage()), sumOfCosts(dir.path()));
}

// The sum of costs stays the sum of the rows through every kind of removal, the newest row's
// included (the sum is carried by the newest row), and through stores after them.
TEST(URLCacheTest, TheDiskSumHoldsThroughEveryRemoval) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const auto fresh = [](const std::string& url, const char* age = "max-age=600") {
    return HTTPURLResponse{200, url, {{"Cache-Control", age}}};
  };
  const auto request = [](int i) { return URLRequest{.url = "http://x/" + std::to_string(i)}; };
  auto cache = std::make_unique<URLCache>(100, 20 * 1000, dir.path(), clock);
  const auto store = [&](int i, std::size_t size, const char* age = "max-age=600") {
    cache->storeReply(request(i), fresh(request(i).url, age), std::string(size, 'x'));
  };
  const struct {
    const char* name;
    std::function<void()> step;
    std::size_t rows;
  } steps[] = {
      {"stores", [&] { for (int i = 0; i < 4; ++i) store(i, 100 + 10 * i); }, 4},
      {"the newest removed", [&] { cache->removeCachedReply(request(3)); }, 3},
      {"a store after it", [&] { store(4, 500); }, 4},
      {"the newest invalidated", [&] {
         cache->invalidateAfterUnsafeRequest({.url = request(4).url, .method = "PUT"}, fresh(request(4).url));
       }, 3},
      {"the newest replaced", [&] { store(2, 700); }, 3},
      {"the oldest removed", [&] { cache->removeCachedReply(request(0)); }, 2},
      {"the oldest replaced", [&] { store(1, 50); }, 2},
      {"a short-lived one, newest", [&] { store(5, 60, "max-age=1"); }, 3},
      {"stale ones dropped at an open", [&] {
         clock->advance(2.0);
         cache = std::make_unique<URLCache>(100, 20 * 1000, dir.path(), clock);
       }, 2},
      {"evictions", [&] { for (int i = 10; i < 40; ++i) store(i, 900); }, 0},
      {"everything removed", [&] { cache->removeAllCachedResponses(); }, 0},
      {"stores into the empty file", [&] { store(6, 10); store(7, 20); }, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.step();
    const auto sum = sumOfCosts(dir.path());
    EXPECT_EQ(static_cast<std::int64_t>(cache->currentDiskUsage()), sum);
    EXPECT_LE(sum, 20 * 1000);
    SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READONLY);
    if (s.rows > 0) {
      EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sealed_entries").getInt64(), static_cast<std::int64_t>(s.rows));
    }
  }
}

// A reply whose own URL is not the one its request named (a redirect) is dropped from the disk
// by a write to either URL, and by nothing else.
TEST(URLCacheTest, ARedirectedReplyOnTheDiskIsDroppedByAWriteToEitherURL) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const URLRequest request{.url = "http://x/old", .headers = {{"Authorization", "one"}}};
  const HTTPURLResponse moved{200, "http://x/new", {{"Cache-Control", "max-age=600"}}};
  const struct {
    const char* written;
    bool dropped;
  } cases[] = {{"http://x/new", true}, {"http://x/old", true}, {"http://x/other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    velmora::testing::TempDir dir;
    {
      // A memory tier too small for it: only the disk holds it.
      URLCache cache(100, 100 * 1000, dir.path(), clock);
      cache.storeReply(request, moved, "moved");
      cache.invalidateAfterUnsafeRequest({.url = c.written, .method = "PUT"}, HTTPURLResponse{204, c.written, {}});
    }
    URLCache cache(100, 100 * 1000, dir.path(), clock);
    EXPECT_EQ(cache.cachedReply(request).has_value(), !c.dropped);
  }
}

// A store the file refuses half-way (after the reply it replaces was taken out) leaves the
// file as it was: the reply before is still served and the sum holds; once the cause is gone,
// the next store works.
TEST(URLCacheTest, AStoreTheFileRefusesLeavesItAsItWasAndTheNextOneWorks) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const URLRequest a{.url = "http://x/a"};
  const HTTPURLResponse fresh{200, a.url, {{"Cache-Control", "max-age=600"}}};
  // A memory tier too small for the replies: every answer comes from the disk.
  URLCache cache(100, 100 * 1000, dir.path(), clock);
  cache.storeReply(a, fresh, "first");
  SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE);
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON sealed_entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  cache.storeReply(a, fresh, "second");
  ASSERT_TRUE(cache.cachedReply(a));
  EXPECT_EQ(cache.cachedReply(a)->data, "first");
  EXPECT_EQ(static_cast<std::int64_t>(cache.currentDiskUsage()), sumOfCosts(dir.path()));
  db.exec("DROP TRIGGER refuse");
  cache.storeReply(a, fresh, "third");
  ASSERT_TRUE(cache.cachedReply(a));
  EXPECT_EQ(cache.cachedReply(a)->data, "third");
  EXPECT_EQ(static_cast<std::int64_t>(cache.currentDiskUsage()), sumOfCosts(dir.path()));
}

// Two keys whose digests begin alike share a name on the disk: a read under the one does not
// serve the other's reply (which stays), and a store under it replaces that reply.
TEST(URLCacheTest, KeysSharingANameOnTheDiskAreAMissAndAReplacement) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const URLRequest a{.url = "http://x/a"};
  const HTTPURLResponse fresh{200, a.url, {{"Cache-Control", "max-age=600"}}};
  URLCache(100, 100 * 1000, dir.path(), clock).storeReply(a, fresh, "a's");
  {
    // The row under a's name now checks out as another key's.
    SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READWRITE);
    db.exec("UPDATE sealed_entries SET name_rest = zeroblob(length(name_rest))");
  }
  URLCache cache(100, 100 * 1000, dir.path(), clock);
  const auto other = cache.currentDiskUsage();
  EXPECT_FALSE(cache.cachedReply(a));
  EXPECT_EQ(cache.currentDiskUsage(), other);  // the other key's reply stays
  cache.storeReply(a, fresh, "a's again");
  EXPECT_EQ(static_cast<std::int64_t>(cache.currentDiskUsage()), sumOfCosts(dir.path()));
  SQLite::Database db(dir.path() / "Cache.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sealed_entries").getInt64(), 1);
  EXPECT_EQ(URLCache(100, 100 * 1000, dir.path(), clock).cachedReply(a)->data, "a's again");
}

// Two caches on one folder (two processes of one app) share one sum: each store, replacement
// and trim of either keeps it equal to the replies on the disk, and within the capacity.
TEST(URLCacheTest, CachesSharingAFolderKeepOneSumOfTheirReplies) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/", {{"Cache-Control", "max-age=60"}}};
  URLCache one(100, 20 * 1000, dir.path(), clock);
  URLCache two(100, 20 * 1000, dir.path(), clock);
  for (int i = 0; i < 60; ++i) {
    URLCache& writer = i % 2 == 0 ? one : two;
    // Half of the stores replace a reply the other cache stored.
    writer.storeReply({.url = "http://x/" + std::to_string(i % 30)}, fresh, std::string(300 + 10 * i, 'x'));
    const auto sum = sumOfCosts(dir.path());
    ASSERT_EQ(static_cast<std::int64_t>(one.currentDiskUsage()), sum) << i;
    ASSERT_EQ(static_cast<std::int64_t>(two.currentDiskUsage()), sum) << i;
    ASSERT_LE(sum, 20 * 1000) << i;
  }
}

// The cache file holds replies, sealed: it, its logs and the folders made
// for it are the user's alone whatever the umask, and a file an older version left readable
// by others is made so when opened.
TEST(URLCacheTest, TheDiskTiersFilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=600"}}};
  const auto modeOf = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    velmora::testing::TempDir dir;
    const mode_t saved = ::umask(mask);
    const auto folder = dir.path() / "Caches" / "app";
    {
      URLCache cache(100, 100 * 1000, folder, clock);
      cache.storeReply({.url = "http://x/apps/token"}, fresh, "body");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(modeOf(folder / (std::string("Cache.db") + suffix)), 0600) << suffix;
      }
      EXPECT_EQ(modeOf(folder), 0700);
      EXPECT_EQ(modeOf(dir.path() / "Caches"), 0700);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ::chmod((folder / (std::string("Cache.db") + suffix)).c_str(), 0644);
    }
    {
      URLCache cache(100, 100 * 1000, folder, clock);
      EXPECT_TRUE(cache.cachedReply({.url = "http://x/apps/token"}));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto path = folder / (std::string("Cache.db") + suffix);
        if (std::filesystem::exists(path)) {
          EXPECT_EQ(modeOf(path), 0600) << "reopened " << suffix;
        }
      }
    }
    ::umask(saved);
  }
}

// A named pipe where the cache file or its log belongs would hold the set-up for ever: the
// tier keeps nothing, the pipe stays, and the tier is set up at a later use once it is gone.
TEST(URLCacheTest, ANamedPipeAtTheCacheFileIsLeftAloneAndTheTierComesLater) {
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const HTTPURLResponse fresh{200, "http://x/a", {{"Cache-Control", "max-age=600"}}};
  const URLRequest a{.url = "http://x/a"};
  for (const char* suffix : {"", "-wal"}) {
    SCOPED_TRACE(suffix);
    velmora::testing::TempDir dir;
    const auto pipe = dir.path() / (std::string("Cache.db") + suffix);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    URLCache cache(20 * 1000, 1000 * 1000, dir.path(), clock);
    cache.storeReply(a, fresh, "first");
    EXPECT_EQ(cache.currentDiskUsage(), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::filesystem::remove(pipe);
    clock->advance(1.1);
    cache.storeReply(a, fresh, "second");
    EXPECT_GT(cache.currentDiskUsage(), 0u);
  }
}

TEST(URLCacheTest, TheDefaultDiskFolderIsInTheUsersCacheFolder) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", "/var/cache/me", 1);
  EXPECT_EQ(URLCache::defaultDiskDirectory(), std::filesystem::path("/var/cache/me/velmora/URLCache"));
  ::setenv("XDG_CACHE_HOME", "relative", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home && *home == '/') {
    EXPECT_EQ(URLCache::defaultDiskDirectory(), std::filesystem::path(home) / ".cache" / "velmora" / "URLCache");
  }
  if (restore) {
    ::setenv("XDG_CACHE_HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

// A successful reply to a request that may change the server's data drops what the cache
// holds for the request's URL (under any headers, in memory and on disk), and for the
// Location and Content-Location it names on the same origin; reads and failures drop nothing.
TEST(URLCacheTest, AnUnsafeRequestsSuccessDropsTheRepliesItMayHaveMadeStale) {
  velmora::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  const Headers freshHeaders{{"Cache-Control", "max-age=600"}};
  const std::vector<std::string> urls = {"http://x/a", "http://x/a?v=1", "http://x/b", "http://x/c",
                                         "http://x:8080/b", "http://y/b", "http://x/d"};
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    int status;
    Headers headers;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"PUT", "PUT", "http://x/a", 200, {}, {"http://x/a"}},
      {"POST", "POST", "http://x/a", 201, {}, {"http://x/a"}},
      {"DELETE", "DELETE", "http://x/a", 204, {}, {"http://x/a"}},
      {"unknown method", "PATCH", "http://x/a", 200, {}, {"http://x/a"}},
      {"a redirect is no error", "POST", "http://x/a", 303, {}, {"http://x/a"}},
      {"written otherwise", "PUT", "HTTP://X:80/a#frag", 200, {}, {"http://x/a"}},
      {"locations of the origin", "POST", "http://x/a", 201,
       {{"Location", "/b"}, {"Content-Location", "http://X:80/c"}}, {"http://x/a", "http://x/b", "http://x/c"}},
      {"locations of another origin", "POST", "http://x/a", 201,
       {{"Location", "http://y/b"}, {"Content-Location", "http://x:8080/b"}}, {"http://x/a"}},
      {"client error", "PUT", "http://x/a", 409, {{"Location", "/b"}}, {}},
      {"server error", "DELETE", "http://x/a", 500, {}, {}},
      {"GET", "GET", "http://x/a", 200, {{"Location", "/b"}}, {}},
      {"HEAD", "HEAD", "http://x/a", 200, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / std::to_string(&c - cases);
    {
      URLCache cache(1 << 20, 1 << 20, folder, clock);
      for (const auto& url : urls) {
        for (const char* account : {"one", "two"}) {
          cache.storeReply({.url = url, .headers = {{"Authorization", account}}},
                           HTTPURLResponse{200, url, freshHeaders}, url);
        }
      }
      cache.invalidateAfterUnsafeRequest({.url = c.url, .method = c.method},
                                         HTTPURLResponse{c.status, c.url, c.headers});
      for (const auto& url : urls) {
        const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), url) != c.dropped.end();
        for (const char* account : {"one", "two"}) {
          EXPECT_EQ(cache.cachedReply({.url = url, .headers = {{"Authorization", account}}}).has_value(), !dropped)
              << url << " " << account;
        }
      }
    }
    // The disk tier forgot them too: a new cache on the folder serves only the others.
    URLCache reopened(1 << 20, 1 << 20, folder, clock);
    for (const auto& url : urls) {
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), url) != c.dropped.end();
      EXPECT_EQ(reopened.cachedReply({.url = url, .headers = {{"Authorization", "one"}}}).has_value(), !dropped)
          << url << " on disk";
    }
  }
}

// Through a session: a PUT's success is seen before its completion runs, so the GET that the
// completion sends reaches the server and reads what the PUT wrote.
TEST(URLCacheTest, SessionReadsAfterAWriteGoToTheServer) {
  LoopbackHttpServer server;
  std::mutex mutex;
  std::string stored = "old";
  server.setFallbackHandler([&](const LoopbackHttpServer::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.method == "PUT") stored = request.body;
    return LoopbackHttpServer::Reply{.body = stored, .headers = {{"Cache-Control", "max-age=3600"}}};
  });
  auto session = URLSession::create({.urlCache = std::make_shared<URLCache>(1 << 20)});
  const std::string url = server.baseUrl() + "/record";
  EXPECT_EQ(session->sendSynchronousRequest({.url = url}).data, "old");
  EXPECT_EQ(session->sendSynchronousRequest({.url = url}).data, "old");
  EXPECT_EQ(server.requests().size(), 1u);  // the second from the cache

  EXPECT_EQ(session->sendSynchronousRequest({.url = url, .method = "PUT", .body = "new"}).data, "new");
  EXPECT_EQ(session->sendSynchronousRequest({.url = url}).data, "new");

  std::promise<std::optional<std::string>> read;
  session->dataTask({.url = url, .method = "PUT", .body = "newer"},
                    [&](std::optional<std::string>, std::optional<HTTPURLResponse>, std::optional<Error>) {
                      read.set_value(session->sendSynchronousRequest({.url = url}).data);
                    })
      ->resume();
  auto future = read.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "newer");
}

TEST(URLCacheTest, SessionAnswersFreshGetsWithoutAskingTheServerAgain) {
  LoopbackHttpServer server;
  server.setReply("/fresh", {.body = "{\"n\":1}", .headers = {{"Cache-Control", "max-age=30"}}});
  server.setReply("/stored-never", {.body = "{}", .headers = {{"Cache-Control", "no-store, max-age=30"}}});
  server.setReply("/plain", {.body = "{}"});
  auto clock = std::make_shared<ManualClock>(*URLCache::parseHTTPDate(kServed));
  auto cache = std::make_shared<URLCache>(2 * 1024 * 1024, clock);
  auto session = URLSession::create({.urlCache = cache});
  const auto hits = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == path;
    return n;
  };
  const auto get = [&](const std::string& path) {
    return session->sendSynchronousRequest({.url = server.baseUrl() + path});
  };

  for (int i = 0; i < 3; ++i) {
    const auto reply = get("/fresh");
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->statusCode, 200);
    EXPECT_EQ(reply.data, "{\"n\":1}");
    get("/stored-never");
    get("/plain");
  }
  EXPECT_EQ(hits("/fresh"), 1u);
  EXPECT_EQ(hits("/stored-never"), 3u);
  EXPECT_EQ(hits("/plain"), 3u);

  // A data task is answered from the cache too, on its queue as ever.
  std::promise<std::optional<std::string>> done;
  session->dataTask({.url = server.baseUrl() + "/fresh"},
                    [&](std::optional<std::string> data, std::optional<HTTPURLResponse>, std::optional<Error>) {
                      done.set_value(std::move(data));
                    })
      ->resume();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "{\"n\":1}");
  EXPECT_EQ(hits("/fresh"), 1u);

  clock->advance(31.0);
  get("/fresh");
  EXPECT_EQ(hits("/fresh"), 2u);

  // Without a cache in its configuration a session always asks.
  auto uncached = URLSession::create();
  uncached->sendSynchronousRequest({.url = server.baseUrl() + "/fresh"});
  EXPECT_EQ(hits("/fresh"), 3u);
}

// What one call through a session over the cache gave: the body (read from the file for a
// download) and whether it failed.
struct Fetched {
  std::optional<std::string> body;
  std::optional<Error> error;
};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records a delegate download: the file's content as it stood when handed over, then the end.
class DownloadRecorder : public URLSessionDelegate {
 public:
  void didFinishDownloadingToURL(URLSessionDataTask&, const std::string& location) override {
    std::error_code ec;
    if (std::filesystem::is_regular_file(location, ec)) body_ = fileText(location);
  }
  void didCompleteWithError(URLSessionDataTask&, const std::optional<Error>& error) override {
    done_.set_value(Fetched{body_, error});
  }
  Fetched wait() {
    auto future = done_.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  std::optional<std::string> body_;
  std::promise<Fetched> done_;
};

// A download is answered from the cache only as a whole file, and leaves the cached reply
// whole for the GETs and downloads after it, in either order, across a restart.
TEST(URLCacheTest, DownloadsAndGetsOfOneURLEachGetTheWholeBodyOnce) {
  LoopbackHttpServer server;
  std::string image(5000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  server.setReply("/fw", {.body = image,
                          .headers = {{"Content-Type", "application/octet-stream"},
                                      {"Cache-Control", "max-age=3600"}}});
  enum class Step { Get, Download, DelegateDownload, Restart };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } orders[] = {
      {"downloads first", {Step::Download, Step::Download, Step::Restart, Step::Download, Step::Get}},
      {"delegate downloads first", {Step::DelegateDownload, Step::DelegateDownload, Step::Restart, Step::Get}},
      {"a GET first", {Step::Get, Step::Download, Step::DelegateDownload, Step::Restart, Step::Download, Step::Get}},
  };
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    server.clearRequests();
    velmora::testing::TempDir dir;
    std::shared_ptr<URLCache> cache;
    std::shared_ptr<URLSession> session;
    auto recorder = std::make_shared<DownloadRecorder>();
    std::shared_ptr<URLSession> delegated;
    const auto start = [&] {
      session.reset();
      delegated.reset();
      cache = std::make_shared<URLCache>(1 << 20, 10 << 20, dir.path());
      session = URLSession::create({.callbackQueue = scheduler->makeSerialQueue("test.downloads"), .urlCache = cache});
    };
    start();
    const URLRequest request{.url = server.baseUrl() + "/fw"};
    int step = 0;
    for (const Step kind : order.steps) {
      SCOPED_TRACE(step++);
      Fetched got;
      if (kind == Step::Restart) {
        start();
        continue;
      } else if (kind == Step::Get) {
        auto reply = session->sendSynchronousRequest(request);
        got = {reply.data, reply.error};
      } else if (kind == Step::Download) {
        std::promise<Fetched> done;
        session->downloadTask(request, [&](std::optional<std::string> path, std::optional<HTTPURLResponse>,
                                           std::optional<Error> error) {
          Fetched f{std::nullopt, error};
          std::error_code ec;
          if (path && std::filesystem::is_regular_file(*path, ec)) {
            f.body = fileText(*path);
            std::filesystem::remove(*path, ec);
          }
          done.set_value(f);
        })->resume();
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        got = future.get();
      } else {
        recorder = std::make_shared<DownloadRecorder>();
        delegated = URLSession::create({.urlCache = cache}, recorder, scheduler->makeSerialQueue("test.delegate"));
        delegated->downloadTask(request)->resume();
        got = recorder->wait();
      }
      EXPECT_FALSE(got.error) << got.error->localizedDescription;
      ASSERT_TRUE(got.body) << "no file";
      EXPECT_EQ(got.body->size(), image.size());
      EXPECT_TRUE(*got.body == image);
    }
    // Every answer after the first came from the cache, whole.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace velmora::platform::net
