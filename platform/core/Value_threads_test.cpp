#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Two threads hold the only two copies of each of many values and change them at once: one
// of them copies the container while the other, then its sole owner, changes it in place.
// Under the thread sanitizer this shows whether the copy happens before those changes.
TEST(ValueThreadsTest, TheLastOwnerChangesInPlaceAfterTheOtherCopied) {
  constexpr int kRounds = 3000;
  std::vector<Value> first, second;
  for (int i = 0; i < kRounds; ++i) {
    const Value v = Value::makeDict({{"list", Value::makeArray({Value::makeDict({{"k", i}})})}, {"n", i}});
    first.push_back(v);
    second.push_back(v);
  }
  std::atomic<int> ready{0};
  const auto change = [&](std::vector<Value>& mine, int tag) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      Value& v = mine[static_cast<std::size_t>(i)];
      v.set("n", tag);
      (*v.dict()->at("list").array())[0].set("k", tag);
      v.dict()->at("list").append(tag);
      if (v["n"] != Value(tag) || v["list"][0]["k"] != Value(tag) || v["list"].size() != 2) ++wrong;
    }
    return wrong;
  };
  int wrongFirst = 0, wrongSecond = 0;
  std::thread a([&] { wrongFirst = change(first, 1); });
  std::thread b([&] { wrongSecond = change(second, 2); });
  a.join();
  b.join();
  EXPECT_EQ(wrongFirst, 0);
  EXPECT_EQ(wrongSecond, 0);
}

}  // namespace
}  // namespace velmora::platform
