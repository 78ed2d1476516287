// A disk that stays full under the SDK store: n events written while the store's file takes
// no byte (the process's file-size cap at one byte, as a full disk fails a write), then
// failing saves, then the disk freed. Per n: the cost of a write taken meanwhile
// ("write_us", flat: a write joins the kept unit without trying it all again), the cost of one
// failing save ("failing_save_ms": it tries the whole kept unit, so it grows with the writes
// kept, up to their bound), what the outage holds in memory ("kept_MiB", the kept values;
// "sqlite_MiB", SQLite's memory with the unit's pages), and the save that lands it all once the
// disk frees ("landing_save_ms"). The table after the run prints each figure at n, 10 n and
// 100 n with its growth exponent. Run: build/default/bench/store_outage_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/store/ObjectStore.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

namespace {

using velmora::platform::Date;
using velmora::platform::Value;
using velmora::platform::store::StoreContext;
using Clock = std::chrono::steady_clock;

struct Figures {
  double writeUs = 0, failingSaveMs = 0, keptMiB = 0, sqliteMiB = 0, landingSaveMs = 0, refused = 0;
};
std::map<std::int64_t, Figures>& results() {
  static std::map<std::int64_t, Figures> figures;
  return figures;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void writeEvent(StoreContext& ctx, std::int64_t i) {
  const std::string id = "event-" + std::to_string(i);
  ctx.insert("KSEvent", {{"eventID", Value(id)},
                         {"eventIdentifier", Value("gate-" + std::to_string(i % 50))},
                         {"eventName", Value("A car through the north gate")},
                         {"sessionUUID", Value("5B0A8D0E-3C52-4B8E-9F54-8C1B7A1F2E33")},
                         {"siteID", Value("site-42")},
                         {"siteName", Value("Harbour car park, level 2")},
                         {"beaconID", Value("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0:100:" + std::to_string(i % 64))},
                         {"beganAt", Value(Date::fromUnixMicros(1'700'000'000'000'000 + i * 1'000'000))},
                         {"endedAt", Value(Date::fromUnixMicros(1'700'000'000'500'000 + i * 1'000'000))},
                         {"rssi", Value(std::int64_t{-70})},
                         {"accuracy", Value(1.5)}});
}

void BM_FullDiskOutage(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  constexpr int kFailingSaves = 3;
  Figures f;
  for (auto _ : state) {
    velmora::testing::TempDir dir;
    auto scheduler = std::make_shared<velmora::platform::dispatch::ThreadScheduler>();
    auto store = velmora::platform::store::ObjectStore::open(
        velmora::kestrine::KSManagedObjectContextProvider::managedObjectModel(),
        dir.path() / velmora::kestrine::KSSqliteDBFileName, scheduler);
    if (!store) {
      state.SkipWithError("the store did not open");
      return;
    }
    store->performAndWait([&](StoreContext& ctx) {
      writeEvent(ctx, -1);
      ctx.save();
      {
        velmora::testing::FileSizeLimit full(1);
        auto t = Clock::now();
        for (std::int64_t i = 0; i < n; ++i) writeEvent(ctx, i);
        f.writeUs = msSince(t) * 1000.0 / static_cast<double>(n);
        t = Clock::now();
        for (int k = 0; k < kFailingSaves; ++k) {
          if (ctx.save()) state.SkipWithError("a save went through a full disk");
        }
        f.failingSaveMs = msSince(t) / kFailingSaves;
        f.keptMiB = static_cast<double>(ctx.keptBytes()) / (1024.0 * 1024.0);
        f.sqliteMiB = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
        f.refused = static_cast<double>(ctx.refusedWrites());
      }
      const auto t = Clock::now();
      if (!ctx.save()) state.SkipWithError("the save after the disk freed failed");
      f.landingSaveMs = msSince(t);
    });
  }
  state.counters["write_us"] = f.writeUs;
  state.counters["failing_save_ms"] = f.failingSaveMs;
  state.counters["kept_MiB"] = f.keptMiB;
  state.counters["sqlite_MiB"] = f.sqliteMiB;
  state.counters["landing_save_ms"] = f.landingSaveMs;
  state.counters["refused"] = f.refused;
  results()[n] = f;
}
BENCHMARK(BM_FullDiskOutage)->Arg(200)->Arg(2'000)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void printGrowth() {
  const auto& r = results();
  if (r.size() < 3) return;
  const auto first = r.begin()->second;
  const auto last = r.rbegin()->second;
  const double decades = std::log10(static_cast<double>(r.rbegin()->first) / static_cast<double>(r.begin()->first));
  const auto row = [&](const char* name, double Figures::*field) {
    std::string line = fmt::format("{:<18}", name);
    for (const auto& [n, f] : r) line += fmt::format(" {:>12.3f}", f.*field);
    const double exponent = first.*field > 0 && last.*field > 0 ? std::log10(last.*field / first.*field) / decades : 0;
    fmt::print("{}   exponent {:.2f}\n", line, exponent);
  };
  std::string head = fmt::format("{:<18}", "writes kept");
  for (const auto& [n, f] : r) head += fmt::format(" {:>12}", n);
  fmt::print("\n{}\n", head);
  row("write_us", &Figures::writeUs);
  row("failing_save_ms", &Figures::failingSaveMs);
  row("kept_MiB", &Figures::keptMiB);
  row("sqlite_MiB", &Figures::sqliteMiB);
  row("landing_save_ms", &Figures::landingSaveMs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printGrowth();
  return 0;
}
