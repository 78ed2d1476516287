#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

// Each thread copies one shared value many times and changes its own copies: no thread
// sees another's changes, and (under the thread sanitizer) no access races.
TEST(ValueThreadsTest, ThreadsChangeTheirOwnCopiesOfASharedValue) {
  const Value shared = Value::makeDict({{"list", Value::makeArray({Value::makeDict({{"k", 0}})})}, {"n", 0}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Value kept = shared;
      for (int i = 0; i < kRounds; ++i) {
        Value mine = (i % 2 == 0) ? shared : kept;
        // Scalars, so they cannot share anything with kept.
        const Value keptK = kept["list"][0]["k"];
        const std::size_t keptSize = kept["list"].size();
        const std::size_t size = mine["list"].size();
        mine.set("n", t);
        (*mine.dict()->at("list").array())[0].set("k", i);
        mine.dict()->at("list").append(t);
        if (mine["n"] != Value(t) || mine["list"][0]["k"] != Value(i) || mine["list"].size() != size + 1) ++wrong[t];
        if (kept["list"][0]["k"] != keptK || kept["list"].size() != keptSize) ++wrong[t];
        if (i % 7 == 0) kept = mine;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(shared, Value::makeDict({{"list", Value::makeArray({Value::makeDict({{"k", 0}})})}, {"n", 0}}));
}

}  // namespace
}  // namespace velmora::platform
