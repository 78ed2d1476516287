// One SDK store into a user-defaults file that holds n keys of the host's: the key set and
// synchronize() (the file read under its lock and compared with the bytes last written, the
// value replaced in them, or all decoded, merged and encoded when it must be; written to a
// temporary file, synced and renamed over it), beside the floor (the same bytes written,
// synced and renamed), the value's replacement alone and the encoding alone. At 1,000, 10,000 and 100,000 host keys; at the
// end each measure's growth exponent from n to 100 n is printed (1 is linear).
//
// Run: build/default/bench/defaults_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/defaults/BinaryPropertyList.h"
#include "platform/defaults/UserDefaults.h"

namespace {

using velmora::platform::Date;
using velmora::platform::Dict;
using velmora::platform::UserDefaults;
using velmora::platform::Value;
using velmora::platform::defaults::BinaryPropertyList;

// A host app's keys: settings of several kinds, as an app that keeps its own state in the
// same defaults would have them.
Dict hostKeys(int n) {
  Dict dict;
  for (int i = 0; i < n; ++i) {
    const std::string key = "com.example.parking.setting." + std::to_string(i);
    switch (i % 4) {
      case 0: dict.emplace(key, Value(std::int64_t{i})); break;
      case 1: dict.emplace(key, Value("value of setting " + std::to_string(i))); break;
      case 2: dict.emplace(key, Value(Date::fromUnixMicros(1'765'700'000'000'000LL + i * 1'000'000LL))); break;
      default: dict.emplace(key, Value(i % 8 == 3)); break;
    }
  }
  return dict;
}

struct Folder {
  Folder() {
    char name[] = "/tmp/defaults-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The floor: bytes written to a temporary file, synced, renamed over the file and the rename
// synced, as a store does without reading, merging or encoding anything.
void writeFloor(const std::filesystem::path& folder, const std::string& bytes) {
  const auto file = folder / "Floor.plist";
  const auto temp = folder / ".Floor.plist.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), file.c_str());
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

// Each store takes turns with the floor's write of the same bytes (not timed as the store's),
// so that both meet the same load of the machine: ratio_to_floor is their quotient.
void BM_DefaultsStore(benchmark::State& state) {
  Folder folder;
  const auto file = folder.path / "UserDefaults.plist";
  // The host's keys, as its own earlier writes left them.
  const auto bytes = *BinaryPropertyList::encode(hostKeys(static_cast<int>(state.range(0))));
  std::ofstream(file, std::ios::binary) << bytes;
  auto defaults = UserDefaults::open(file);
  std::int64_t round = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, floorSpent{};
  for (auto _ : state) {
    auto start = Clock::now();
    defaults->setObject("com.kestrine.userDefaults.KSUserDefaultsAPIRetryAfterKey",
                        Value(Date::fromUnixMicros(1'765'700'000'000'000LL + ++round)));
    if (!defaults->synchronize()) state.SkipWithError("synchronize failed");
    spent += Clock::now() - start;
    state.PauseTiming();
    start = Clock::now();
    writeFloor(folder.path, bytes);
    floorSpent += Clock::now() - start;
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
  state.counters["ratio_to_floor"] =
      std::chrono::duration<double>(spent) / std::chrono::duration<double>(floorSpent);
}

void BM_DefaultsFloor(benchmark::State& state) {
  Folder folder;
  const auto bytes = BinaryPropertyList::encode(hostKeys(static_cast<int>(state.range(0))));
  for (auto _ : state) writeFloor(folder.path, *bytes);
}

// One value replaced in the bytes of a file of n keys, as a store does when only values of
// keys already there changed; index_bytes is what the rewriter keeps besides the bytes.
void BM_DefaultsRewrite(benchmark::State& state) {
  Dict dict = hostKeys(static_cast<int>(state.range(0)));
  const std::string key = "com.kestrine.userDefaults.KSUserDefaultsAPIRetryAfterKey";
  dict[key] = Value(Date::fromUnixMicros(1'765'700'000'000'000LL));
  std::string bytes = *BinaryPropertyList::encode(dict);
  BinaryPropertyList::Rewriter rewriter;
  std::int64_t round = 0;
  for (auto _ : state) {
    const Value value(Date::fromUnixMicros(1'765'700'000'000'000LL + ++round));
    auto out = rewriter.rewrite(bytes, {{key, &value}});
    if (!out) {
      state.SkipWithError("not rewritten");
      break;
    }
    rewriter.accept();
    bytes = std::move(*out);
  }
  state.counters["index_bytes"] = static_cast<double>(rewriter.memoryBytes());
}

void BM_DefaultsEncode(benchmark::State& state) {
  const Dict dict = hostKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BinaryPropertyList::encode(dict));
}

void BM_DefaultsDecode(benchmark::State& state) {
  const auto bytes = BinaryPropertyList::encode(hostKeys(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(BinaryPropertyList::decode(bytes->data(), bytes->size()));
}

BENCHMARK(BM_DefaultsStore)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultsFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultsRewrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultsEncode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultsDecode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each family's times at n, 10 n and 100 n and the exponent of its growth.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      times_[name.substr(0, slash)][std::stol(name.substr(slash + 1))] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [family, byN] : times_) {
      if (byN.size() < 2) continue;
      const auto& [n0, t0] = *byN.begin();
      const auto& [n1, t1] = *byN.rbegin();
      std::string line = family + ":";
      for (const auto& [n, t] : byN) line += " n=" + std::to_string(n) + " " + std::to_string(t) + " ms;";
      std::printf("%s growth exponent %.2f\n", line.c_str(), std::log(t1 / t0) / std::log(double(n1) / double(n0)));
    }
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
