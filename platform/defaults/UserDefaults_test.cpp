#include "platform/defaults/UserDefaults.h"
#include "platform/defaults/BinaryPropertyList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/defaults/BinaryPropertyList.h"
#include "testing/TempDir.h"
#include "testing/ThreadRefusal.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Value nested(std::size_t levels) {
  Value v = "leaf";
  for (std::size_t i = 0; i < levels; ++i) v = (i % 2) ? Value::makeDict({{"d", v}}) : Value::makeArray({v});
  return v;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path file = dir.path() / "prefs" / "defaults.plist";
};

// The defaults are often the first file written in an application's folder: the folders
// they make are the user's alone whatever the umask, as the store's are.
TEST_F(UserDefaultsTest, TheFoldersItMakesAreOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(022);
  const fs::path deep = dir.path() / "velmora" / "com.example.app" / "UserDefaults.plist";
  {
    auto defaults = UserDefaults::open(deep);
    defaults->setObject("device", Value("fleet-17"));
    EXPECT_TRUE(defaults->synchronize());
  }
  ::umask(old);
  for (const fs::path& folder : {deep.parent_path(), deep.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(UserDefaultsTest, StorableKindsRoundTripThroughAReopenedFile) {
  const Date withMicros = Date::fromUnixMicros(1'700'000'000'123'457);
  const Date before2001 = Date::fromUnixMicros(946'684'800'000'001);  // 2000-01-01 + 1 µs
  const Date beforeHalf = Date::fromReferenceSeconds(-1.5);
  struct Case {
    const char* key;
    Value stored;
    Value readBack;
  } cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"int", 42, 42},
      {"negative", -5, -5},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
      {"small unsigned", 7u, 7},
      {"largest unsigned", std::uint64_t{9223372036854775807u}, std::int64_t{9223372036854775807}},
      {"double", 3.25, 3.25},
      {"huge double", 1e300, 1e300},
      {"empty text", "", ""},
      {"unicode text", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x9A\x97", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x9A\x97"},
      {"no bytes", Bytes{}, Bytes{}},
      {"bytes", Bytes{0, 255, 7}, Bytes{0, 255, 7}},
      {"array", Value::makeArray({1, "two", Value::makeArray({})}), Value::makeArray({1, "two", Value::makeArray({})})},
      {"dict", Value::makeDict({{"a", 1.5}, {"b", Value::makeDict({})}}),
       Value::makeDict({{"a", 1.5}, {"b", Value::makeDict({})}})},
      {"64 levels", nested(64), nested(64)},
  };
  {
    auto d = UserDefaults::open(file);
    for (const auto& c : cases) EXPECT_TRUE(d->setObject(c.key, c.stored)) << c.key;
    EXPECT_TRUE(d->setObject("date", withMicros));
    EXPECT_TRUE(d->setObject("old date", before2001));
    EXPECT_TRUE(d->setObject("old date, half a second", beforeHalf));
    EXPECT_TRUE(d->synchronize());
  }
  auto d = UserDefaults::open(file);
  for (const auto& c : cases) EXPECT_EQ(d->objectForKey(c.key), c.readBack) << c.key;
  // The format's library keeps dates as a double and may read them back a microsecond
  // nearer to 2001.
  for (auto [key, date] : {std::pair{"date", withMicros}, std::pair{"old date", before2001},
                           std::pair{"old date, half a second", beforeHalf}}) {
    auto back = d->dateForKey(key);
    ASSERT_TRUE(back) << key;
    EXPECT_LE(std::abs(date.unixMicros() - back->unixMicros()), 1) << key << " " << back->iso8601();
  }
  EXPECT_EQ(d->dictionaryRepresentation().size(), std::size(cases) + 3);
}

TEST_F(UserDefaultsTest, RefusesWhatTheFileCannotKeepAndKeepsTheOldValue) {
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"null", null},
      {"object", std::shared_ptr<Object>(std::make_shared<Object>())},
      {"unsigned above 2^63-1", std::uint64_t{9223372036854775808u}},
      {"text with NUL", std::string("a\0b", 3)},
      {"invalid UTF-8", "\xC3\x28"},
      {"date after 2069", Date::fromUnixSeconds(4'000'000'000.0)},
      {"date before 1933", Date::fromUnixSeconds(-1'200'000'000.0)},
      {"date in the last second of 2000", Date::fromReferenceSeconds(-0.25)},
      {"65 levels", nested(65)},
      {"null inside an array", Value::makeArray({1, null})},
      {"more values than a file holds",
       Value(Array(defaults::BinaryPropertyList::kMaxExpandedValues, Value(1)))},
  };
  auto d = UserDefaults::open(file);
  ASSERT_TRUE(d->setObject("k", "old"));
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(d->setObject("k", c.value)) << c.name;
    EXPECT_EQ(log.count("refused to store \"k\""), 1u) << c.name;
    EXPECT_EQ(d->objectForKey("k"), Value("old")) << c.name;
  }
  EXPECT_FALSE(d->setObject(std::string("bad\0key", 7), 1));
  EXPECT_TRUE(d->setObject("k", Value()));  // Absent removes
  EXPECT_TRUE(d->objectForKey("k").isAbsent());
}

// What the defaults keep is what they checked: a container the caller changes afterwards
// through a pointer it took before handing the value over changes the caller's value only.
TEST_F(UserDefaultsTest, AValueChangedByItsCallerAfterItWasSetStaysAsItWasSet) {
  auto d = UserDefaults::open(file);
  Value mine = Value::makeArray({1, Value::makeDict({{"k", "v"}})});
  Array* list = mine.array();
  Dict* inner = (*list)[1].dict();
  ASSERT_TRUE(d->setObject("list", mine));
  list->push_back(null);  // not storable
  inner->insert_or_assign("k", "changed");
  const Value kept = Value::makeArray({1, Value::makeDict({{"k", "v"}})});
  EXPECT_EQ(d->objectForKey("list"), kept);
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->objectForKey("list"), kept);
}

// The file stores equal values once and refers to them wherever they appear; reopening
// reads every key back.
TEST_F(UserDefaultsTest, ArraysOfEqualValuesSurviveAReopen) {
  const Value flags(Array(40, true));
  const Value names = Value::makeArray({"north", "north", Value::makeDict({{"gate", "north"}})});
  {
    auto d = UserDefaults::open(file);
    ASSERT_TRUE(d->setObject("flags", flags));
    ASSERT_TRUE(d->setObject("names", names));
    ASSERT_TRUE(d->setObject("other", 1));
    ASSERT_TRUE(d->synchronize());
  }
  LogCapture log;
  auto d = UserDefaults::open(file);
  EXPECT_EQ(d->objectForKey("flags"), flags);
  EXPECT_EQ(d->objectForKey("names"), names);
  EXPECT_EQ(d->integerForKey("other"), 1);
  EXPECT_EQ(log.count("starting empty"), 0u);
}

// Values that fit one by one but not all together in one file: the one that would overflow
// it is refused at once rather than kept and never written.
TEST_F(UserDefaultsTest, RefusesAValueThatWouldOverflowTheFile) {
  const std::size_t half = defaults::BinaryPropertyList::kMaxExpandedValues / 2;
  auto d = UserDefaults::open(file);
  ASSERT_TRUE(d->setObject("a", Value(Array(half, Value(1)))));
  LogCapture log;
  EXPECT_FALSE(d->setObject("b", Value(Array(half, Value(2)))));
  EXPECT_EQ(log.count("refused to store \"b\""), 1u);
  EXPECT_TRUE(d->objectForKey("b").isAbsent());
  EXPECT_TRUE(d->setObject("a", Value(Array(half, Value(3)))));  // replacing a value frees its room
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->arrayForKey("a")->size(), half);
}

TEST_F(UserDefaultsTest, TypedReadsAnswerNothingForAnotherKind) {
  auto d = UserDefaults::open(file);
  d->setObject("text", "5");
  d->setObject("int", 5);
  d->setObject("double", 2.5);
  d->setObject("date", Date::fromUnixSeconds(1e9));
  EXPECT_EQ(d->stringForKey("text"), "5");
  EXPECT_FALSE(d->stringForKey("int"));
  EXPECT_FALSE(d->integerForKey("text"));
  EXPECT_FALSE(d->integerForKey("double"));
  EXPECT_EQ(d->doubleForKey("int"), 5.0);
  EXPECT_FALSE(d->boolForKey("int"));
  EXPECT_FALSE(d->dateForKey("text"));
  EXPECT_FALSE(d->dataForKey("text"));
  EXPECT_FALSE(d->arrayForKey("int"));
  EXPECT_FALSE(d->dictionaryForKey("missing"));
}

TEST_F(UserDefaultsTest, UnreadableFilesOpenEmptyAndStaleTemporariesAreRemoved) {
  {
    auto d = UserDefaults::open(file);
    d->setObject("a", Value::makeArray({"one", "two", "three"}));
    d->setObject("b", 1);
    ASSERT_TRUE(d->synchronize());
  }
  const std::string good = readFile(file);
  std::string corrupt = good;
  corrupt[1] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"corrupt magic", corrupt},
      {"text", "not a property list at all, just some words"},
  };
  for (const auto& c : cases) {
    writeFile(file, c.bytes);
    LogCapture log;
    auto d = UserDefaults::open(file);
    EXPECT_TRUE(d->dictionaryRepresentation().empty()) << c.name;
    EXPECT_EQ(log.count("starting empty"), 1u) << c.name;
  }

  writeFile(file, good);
  const fs::path stale = file.parent_path() / "defaults.plist.tmp-0123";
  writeFile(stale, "half-written");
  auto d = UserDefaults::open(file);
  EXPECT_EQ(d->integerForKey("b"), 1);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(UserDefaultsTest, WritesOnlyWhenChangedAndKeepsChangesAfterAFailedWrite) {
  fs::create_directories(dir.path() / "blocked");
  const fs::path blocked = dir.path() / "blocked" / "defaults.plist";
  fs::create_directory(blocked);  // a directory where the file should be: rename fails
  auto d = UserDefaults::open(blocked);
  d->setObject("k", 1);
  {
    LogCapture log;
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(log.count("cannot write"), 1u);
  }
  EXPECT_EQ(d->integerForKey("k"), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "blocked")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // No temporary file is left behind; the writers' lock file stays.
  EXPECT_EQ(left, (std::vector<std::string>{"defaults.plist", "defaults.plist.lock"}));
  fs::remove(blocked);
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(blocked)->integerForKey("k"), 1);

  const auto stamp = fs::last_write_time(blocked);
  fs::last_write_time(blocked, stamp - std::chrono::hours(1));
  EXPECT_TRUE(d->synchronize());  // nothing changed: the file is not rewritten
  EXPECT_EQ(fs::last_write_time(blocked), stamp - std::chrono::hours(1));
}

// Writes that give keys already there new values replace those values in the file's bytes,
// and every write, so made or encoded whole, leaves the bytes a whole encoding makes of the
// values: at random, a few keys at a time, with values of every kind and size, now and then
// a value equal to another, a container, a key removed or added, another writer's change to
// merge with, or a write that fails (a file-size limit) and is made again.
TEST_F(UserDefaultsTest, EveryWriteLeavesTheBytesAWholeEncodingMakes) {
  constexpr std::int64_t kReference = Date::kReferenceDateUnixSeconds * 1'000'000;
  std::mt19937_64 random(20261216);
  std::uint64_t unique = 0;
  const auto fresh = [&]() -> Value {
    ++unique;
    const std::size_t size = random() % 400;
    switch (random() % 6) {
      case 0: return Value(static_cast<std::int64_t>(unique * (random() % 2 ? 1 : 70'001)) + 100);
      case 1: return Value(static_cast<double>(unique) + 0.25);
      case 2: return Value(Date::fromUnixMicros(kReference + static_cast<std::int64_t>(unique) * 1'000'000 + 500'000));
      case 3: return Value("value " + std::to_string(unique) + std::string(size, 'v'));
      case 4: return Value("caf\xC3\xA9 " + std::to_string(unique) + std::string(size, 'w'));
      default: return Value(Bytes(size, static_cast<std::uint8_t>(unique)));
    }
  };
  auto d = UserDefaults::open(file);
  Dict expected;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "key." + std::to_string(i);
    expected[key] = fresh();
    ASSERT_TRUE(d->setObject(key, expected[key]));
  }
  ASSERT_TRUE(d->synchronize());
  const auto set = [&](const std::string& key, const Value& v) {
    if (v.isAbsent()) {
      expected.erase(key);
      d->removeObjectForKey(key);
    } else {
      expected[key] = v;
      ASSERT_TRUE(d->setObject(key, v));
    }
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const int count = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < count; ++c) {
      const std::string key =
          std::next(expected.begin(), static_cast<std::ptrdiff_t>(random() % expected.size()))->first;
      switch (random() % 12) {
        case 0: set(key, Value(std::int64_t{7})); break;  // often equal to another
        case 1: set(key, Value(Array{fresh(), Value(std::string("nested"))})); break;
        case 2: set(key, Value()); break;
        case 3: set("added." + std::to_string(round), fresh()); break;
        default: set(key, fresh()); break;
      }
    }
    if (round % 40 == 39) {  // another writer's change, merged with at the next write
      auto other = UserDefaults::open(file);
      const std::string key = "other." + std::to_string(round);
      expected[key] = Value(std::string("theirs"));
      ASSERT_TRUE(other->setObject(key, expected[key]));
      ASSERT_TRUE(other->synchronize());
    }
    if (round % 50 == 25) {
      struct rlimit limit {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
      struct rlimit small = limit;
      small.rlim_cur = 1;
      const auto previous = std::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      bool wrote = true;
      {
        LogCapture log;
        wrote = d->synchronize();
      }
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, previous);
      EXPECT_FALSE(wrote);
    }
    ASSERT_TRUE(d->synchronize());
    const std::string bytes = readFile(file);
    ASSERT_TRUE(bytes == *defaults::BinaryPropertyList::encode(expected));
    ASSERT_TRUE(d->dictionaryRepresentation() == expected);
  }
  EXPECT_TRUE(UserDefaults::open(file)->dictionaryRepresentation() == expected);
}

TEST_F(UserDefaultsTest, EightWritingThreadsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 25;
  {
    auto d = UserDefaults::open(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          d->setObject(fmt::format("t{}.k{}", t, k), t * 1000 + k);
          if (k % 5 == 0) d->removeObjectForKey(fmt::format("t{}.k{}", t, k));
          d->synchronize();
          (void)d->integerForKey(fmt::format("t{}.k{}", (t + 1) % kThreads, k));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto d = UserDefaults::open(file);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const auto v = d->integerForKey(fmt::format("t{}.k{}", t, k));
      if (k % 5 == 0) {
        EXPECT_FALSE(v);
      } else {
        EXPECT_EQ(v, t * 1000 + k);
      }
    }
  }
}

TEST_F(UserDefaultsTest, TwoWritersOfOneFileKeepEachOthersChanges) {
  {
    auto seed = UserDefaults::open(file);
    seed->setObject("shared", 1);
    seed->setObject("keep", 1);
    ASSERT_TRUE(seed->synchronize());
  }
  auto a = UserDefaults::open(file);
  auto b = UserDefaults::open(file);
  a->setObject("a", 1);
  a->removeObjectForKey("shared");
  ASSERT_TRUE(a->synchronize());
  b->setObject("b", 2);  // b read the file before a wrote
  b->setObject("keep", 2);
  ASSERT_TRUE(b->synchronize());
  a->setObject("keep", 3);  // a later change of a's own wins over b's
  ASSERT_TRUE(a->synchronize());

  EXPECT_EQ(UserDefaults::open(file)->dictionaryRepresentation(), (Dict{{"a", 1}, {"b", 2}, {"keep", 3}}));
  // After its write, b reads what a wrote before it.
  EXPECT_EQ(b->objectForKey("a"), Value(1));
  EXPECT_TRUE(b->objectForKey("shared").isAbsent());
}

// A writer keeps no stale view of the file: one rewritten in place (the same file, by a tool
// or a restore) since the writer last wrote it is read again and merged with, as is one
// another writer replaced; the writer's own last write needs no reading.
TEST_F(UserDefaultsTest, AFileRewrittenInPlaceSinceTheLastWriteIsMergedWith) {
  auto d = UserDefaults::open(file);
  d->setObject("mine", 1);
  ASSERT_TRUE(d->synchronize());
  d->setObject("second", 2);
  ASSERT_TRUE(d->synchronize());
  writeFile(file, *defaults::BinaryPropertyList::encode(Dict{{"restored", Value(7)}}));
  d->setObject("third", 3);
  ASSERT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->dictionaryRepresentation(), (Dict{{"restored", 7}, {"third", 3}}));
  EXPECT_EQ(d->dictionaryRepresentation(), (Dict{{"restored", 7}, {"third", 3}}));
}

// A write leaves the file undecoded only when it holds the very bytes this writer last read
// or wrote. Anything else is read again, even at the same size with its modification time put
// back: another writer's value is merged with, and bytes that no longer decode leave this
// writer's own view to be written whole.
TEST_F(UserDefaultsTest, AFileOfTheSameSizeAndTimeIsReadAgainBeforeAWrite) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string& last)> change;
    const char* shared;  // the value of "shared" expected after the next write
  } cases[] = {
      {"another object's write",
       [](const fs::path& f, const std::string&) {
         auto other = UserDefaults::open(f);
         other->setObject("shared", "bbbb");
         ASSERT_TRUE(other->synchronize());
       },
       "bbbb"},
      {"rewritten in place",
       [](const fs::path& f, const std::string&) {
         writeFile(f, *defaults::BinaryPropertyList::encode(Dict{{"count", 1}, {"shared", "cccc"}}));
       },
       "cccc"},
      {"garbage in place", [](const fs::path& f, const std::string& last) { writeFile(f, std::string(last.size(), 'x')); },
       "aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir.path() / c.name / "defaults.plist";
    auto d = UserDefaults::open(f);
    d->setObject("shared", "aaaa");
    d->setObject("count", 1);
    ASSERT_TRUE(d->synchronize());
    const std::string last = readFile(f);
    const auto stamp = fs::last_write_time(f);
    c.change(f, last);
    fs::last_write_time(f, stamp);
    ASSERT_EQ(fs::file_size(f), last.size());
    ASSERT_NE(readFile(f), last);

    d->setObject("mine", 2);
    ASSERT_TRUE(d->synchronize());
    const Dict expected{{"count", 1}, {"mine", 2}, {"shared", c.shared}};
    EXPECT_EQ(UserDefaults::open(f)->dictionaryRepresentation(), expected);
    EXPECT_EQ(d->dictionaryRepresentation(), expected);
  }
}

// setObject judges the room left in the file from running totals, which count what a merge
// brought in from another writer and give back what a removal freed, to the value.
TEST_F(UserDefaultsTest, TheRoomLeftCountsWhatAMergeBroughtAndWhatARemovalFreed) {
  const std::size_t half = defaults::BinaryPropertyList::kMaxExpandedValues / 2;
  auto a = UserDefaults::open(file);
  auto b = UserDefaults::open(file);
  ASSERT_TRUE(a->setObject("a", Value(Array(half, Value(1)))));
  ASSERT_TRUE(a->synchronize());
  ASSERT_TRUE(b->setObject("s", 1));
  ASSERT_TRUE(b->synchronize());  // b now holds a's array too
  // The root, "a" (key, array, elements) and "s" (key, value): what is left for one more
  // array under a key is the limit less those and the new key and array.
  const std::size_t room = 2 * half - (1 + 2 + half + 2) - 2;
  EXPECT_FALSE(b->setObject("b", Value(Array(room + 1, Value(2)))));
  EXPECT_TRUE(b->setObject("b", Value(Array(room, Value(2)))));
  EXPECT_FALSE(b->setObject("c", 3));
  b->removeObjectForKey("a");
  EXPECT_TRUE(b->setObject("c", Value(Array(half, Value(3)))));
  EXPECT_FALSE(b->setObject("b", Value(Array(room + 1, Value(2)))));  // replacing counts the new one whole
  ASSERT_TRUE(b->synchronize());
  const Dict back = UserDefaults::open(file)->dictionaryRepresentation();
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back.at("b").array()->size(), room);
  EXPECT_EQ(back.at("c").array()->size(), half);
}

// A value another writer gave a key, merged in here, is what replacing that key frees.
TEST_F(UserDefaultsTest, ReplacingAValueAMergeBroughtFreesItsRoom) {
  const std::size_t half = defaults::BinaryPropertyList::kMaxExpandedValues / 2;
  auto a = UserDefaults::open(file);
  auto b = UserDefaults::open(file);
  ASSERT_TRUE(b->setObject("a", 1));
  ASSERT_TRUE(b->synchronize());
  ASSERT_TRUE(a->setObject("a", Value(Array(half, Value(1)))));
  ASSERT_TRUE(a->synchronize());
  ASSERT_TRUE(b->setObject("s", 1));
  ASSERT_TRUE(b->synchronize());  // b's "a" is now a's array
  EXPECT_FALSE(b->setObject("b", Value(Array(half, Value(2)))));
  ASSERT_TRUE(b->setObject("a", 2));
  EXPECT_TRUE(b->setObject("b", Value(Array(half, Value(2)))));
  ASSERT_TRUE(b->synchronize());
  const Dict back = UserDefaults::open(file)->dictionaryRepresentation();
  EXPECT_EQ(back.at("a"), Value(2));
  EXPECT_EQ(back.at("b").array()->size(), half);
}

// Writes `count` keys "<prefix><i>", synchronising after each; the number of writes that
// were not acknowledged.
int writeKeys(const fs::path& file, const std::string& prefix, int count, bool reopenEachTime) {
  int failures = 0;
  auto d = UserDefaults::open(file);
  for (int i = 0; i < count; ++i) {
    if (reopenEachTime) d = UserDefaults::open(file);
    if (!d->setObject(prefix + std::to_string(i), i) || !d->synchronize()) ++failures;
  }
  return failures;
}

TEST_F(UserDefaultsTest, TwoProcessesWritingOneFileKeepEveryAcknowledgedKey) {
  constexpr int kWrites = 200;
  fs::create_directories(file.parent_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process opens the defaults again before each write: its opens meet the
    // first process's writes in flight.
    ::_exit(writeKeys(file, "child.", kWrites, true) == 0 ? 0 : 1);
  }
  const int failures = writeKeys(file, "parent.", kWrites, false);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a write of the other process was not acknowledged";
  EXPECT_EQ(failures, 0);

  auto d = UserDefaults::open(file);
  int missing = 0;
  for (const char* prefix : {"parent.", "child."}) {
    for (int i = 0; i < kWrites; ++i) {
      if (d->integerForKey(prefix + std::to_string(i)) != i) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST_F(UserDefaultsTest, OpeningLeavesAWriteInFlightOfAnotherProcessAlone) {
  {
    auto seed = UserDefaults::open(file);
    seed->setObject("k", 1);
    ASSERT_TRUE(seed->synchronize());
  }
  const fs::path inFlight = file.parent_path() / "defaults.plist.tmp-4242-inflight";
  writeFile(inFlight, "half-written");

  // Another process is in the middle of its write: it holds the writers' lock.
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char c = ok ? '1' : '0';
    if (::write(locked[1], &c, 1) != 1) ::_exit(2);
    (void)::read(release[0], &c, 1);
    ::_exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  EXPECT_EQ(UserDefaults::open(file)->integerForKey("k"), 1);
  EXPECT_TRUE(fs::exists(inFlight)) << "another process's temporary file was removed while it wrote";

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);

  // That writer is gone without finishing: its temporary file is stale now.
  EXPECT_EQ(UserDefaults::open(file)->integerForKey("k"), 1);
  EXPECT_FALSE(fs::exists(inFlight));
}

// A symbolic link at the path: each write lands in the file it names (through a relative
// link, and a link to a link) and the links stay links; a link naming nothing yet creates
// its target. A link that loops is refused and the change stays pending.
TEST_F(UserDefaultsTest, ASymbolicLinkAtThePathIsWrittenThrough) {
  const fs::path real = dir.path() / "real" / "target.plist";
  fs::create_directories(real.parent_path());
  {
    auto seed = UserDefaults::open(real);
    seed->setObject("seed", 1);
    ASSERT_TRUE(seed->synchronize());
  }
  fs::create_directories(file.parent_path());
  fs::create_symlink("../real/target.plist", file);
  const fs::path second = dir.path() / "second.plist";
  fs::create_symlink(file, second);
  for (const fs::path& link : {file, second}) {
    auto d = UserDefaults::open(link);
    EXPECT_EQ(d->integerForKey("seed"), 1) << link;
    d->setObject(link.filename().string(), 2);
    ASSERT_TRUE(d->synchronize()) << link;
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(UserDefaults::open(real)->integerForKey(link.filename().string()), 2) << link;
  }
  EXPECT_TRUE(fs::is_symlink(file));
  for (const auto& e : fs::directory_iterator(real.parent_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "target.plist" || name == "target.plist.lock") << name;
  }

  // Naming a file not there yet: it is made. Naming one in a folder not there: nothing is
  // made, and the change stays pending until the folder is.
  const fs::path dangling = dir.path() / "dangling.plist";
  const fs::path later = dir.path() / "later" / "made.plist";
  fs::create_symlink(later, dangling);
  auto d = UserDefaults::open(dangling);
  d->setObject("k", 3);
  {
    LogCapture log;
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(log.count("cannot lock"), 1u);
  }
  EXPECT_FALSE(fs::exists(later.parent_path()));
  fs::create_directory(later.parent_path());
  ASSERT_TRUE(d->synchronize());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(UserDefaults::open(later)->integerForKey("k"), 3);

  const fs::path loop = dir.path() / "loop.plist";
  fs::create_symlink(loop, loop);
  auto looped = UserDefaults::open(loop);
  looped->setObject("k", 4);
  {
    LogCapture log;
    EXPECT_FALSE(looped->synchronize());
    EXPECT_EQ(log.count("symbolic links loop"), 1u);
  }
  EXPECT_TRUE(fs::is_symlink(loop));
  EXPECT_EQ(looped->integerForKey("k"), 4);
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

// Another process that holds the writers' lock on a defaults file until released.
class LockHoldingProcess {
 public:
  explicit LockHoldingProcess(const fs::path& file) {
    int locked[2];
    int release[2];
    if (::pipe(locked) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      char c = ok ? '1' : '0';
      if (::write(locked[1], &c, 1) != 1) ::_exit(2);
      (void)::read(release[0], &c, 1);
      ::_exit(ok ? 0 : 1);
    }
    char c = 0;
    held_ = pid_ > 0 && ::read(locked[0], &c, 1) == 1 && c == '1';
    releaseFd_ = release[1];
    for (int fd : {locked[0], locked[1], release[0]}) ::close(fd);
  }
  ~LockHoldingProcess() { release(); }

  bool held() const { return held_; }
  // Lets the process go and answers whether it ended well.
  bool release() {
    if (pid_ <= 0) return false;
    if (::write(releaseFd_, "x", 1) != 1) return false;
    ::close(releaseFd_);
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool held_ = false;
};

// A writer in another process that keeps the lock: synchronize() gives up after its wait,
// keeps the change, and the next synchronize() writes it once the lock is free.
TEST_F(UserDefaultsTest, SynchronizeGivesUpOnALockHeldElsewhereAndWritesLater) {
  fs::create_directories(file.parent_path());
  auto d = UserDefaults::open(file);
  EXPECT_EQ(d->lockWait(), UserDefaults::kDefaultLockWait);
  d->setLockWait(std::chrono::milliseconds(20));
  ASSERT_TRUE(d->setObject("session", "s-1"));
  {
    LockHoldingProcess other(file);
    ASSERT_TRUE(other.held());
    LogCapture log;
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(log.count("is being written by another process"), 1u);
    EXPECT_EQ(d->stringForKey("session"), "s-1");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(other.release());
  }
  d->setLockWait(UserDefaults::kDefaultLockWait);  // the lock is free: no wait should come near it
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->stringForKey("session"), "s-1");
}

// The system refuses the thread that waits for a lock held elsewhere (a task limit reached):
// synchronize() answers false with the change kept, as for a lock that stays busy, and writes
// it once threads and the lock are back.
TEST(UserDefaultsThreads, AWaitForTheLockWithoutAThreadKeepsTheChangePending) {
  const auto outcome = velmora::testing::runRefusingThreads([]() -> std::string {
    char folder[] = "/tmp/velmora-defaults-XXXXXX";
    if (!::mkdtemp(folder)) return "no folder";
    const fs::path file = fs::path(folder) / "defaults.plist";
    std::string failure;
    {
      auto d = UserDefaults::open(file);
      d->setLockWait(std::chrono::milliseconds(20));
      if (!d->setObject("session", "s-1")) return "not set";
      const int holder = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (holder < 0 || ::flock(holder, LOCK_EX) != 0) return "the lock could not be held";
      {
        velmora::testing::RefuseThreads refuse;
        if (d->synchronize()) failure = "acknowledged without the lock";
        if (d->stringForKey("session") != "s-1") failure = "the change was lost";
      }
      ::close(holder);
      if (failure.empty() && !d->synchronize()) failure = "not written once threads and the lock were back";
    }
    if (failure.empty() && UserDefaults::open(file)->stringForKey("session") != "s-1") failure = "not on disk";
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failure;
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  ASSERT_TRUE(outcome.enforced) << "the case could not run as asked";
  EXPECT_EQ(outcome.failure, "");
}

// A pipe that passes single bytes between a test and a process it forked.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Signal() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool send(char c = 'x') const { return ::write(fds[1], &c, 1) == 1; }
  char wait() const {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : '\0';
  }
};

// A folder where the writers' lock file should be: the lock cannot be had, so nothing is
// written and synchronize() answers false with the change kept; once the lock can be had,
// the next synchronize() writes it.
TEST_F(UserDefaultsTest, ALockFileThatCannotBeOpenedKeepsTheChangesPending) {
  fs::create_directories(fs::path(file.string() + ".lock"));
  auto d = UserDefaults::open(file);
  ASSERT_TRUE(d->setObject("session", "s-1"));
  {
    LogCapture log;
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(log.count("the changes stay pending"), 1u);
    EXPECT_EQ(log.count("writing without the lock"), 0u);
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(d->stringForKey("session"), "s-1");
  EXPECT_FALSE(d->synchronize());  // still no lock: still pending

  fs::remove(fs::path(file.string() + ".lock"));
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->stringForKey("session"), "s-1");
}

// Two processes whose lock file is a folder: neither acknowledges a write it could lose. Once
// the folder is gone, each one's next synchronize() writes all it kept, and every key of
// both is in the file.
TEST_F(UserDefaultsTest, TwoProcessesWithoutALockAcknowledgeNothingAndWriteEverythingLater) {
  constexpr int kWrites = 250;
  const fs::path lock(file.string() + ".lock");
  fs::create_directories(lock);
  const Signal childDone;
  const Signal go;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = UserDefaults::open(file);
    int acknowledged = 0;
    for (int i = 0; i < kWrites; ++i) {
      if (d->setObject("child." + std::to_string(i), i) && d->synchronize()) ++acknowledged;
    }
    if (!childDone.send(acknowledged == 0 ? '0' : '1')) ::_exit(3);
    go.wait();
    ::_exit(d->synchronize() ? 0 : 2);
  }
  auto d = UserDefaults::open(file);
  int acknowledged = 0;
  for (int i = 0; i < kWrites; ++i) {
    if (d->setObject("parent." + std::to_string(i), i) && d->synchronize()) ++acknowledged;
  }
  EXPECT_EQ(acknowledged, 0);
  EXPECT_EQ(childDone.wait(), '0') << "the other process acknowledged writes made without the lock";
  fs::remove(lock);
  ASSERT_TRUE(go.send());
  EXPECT_TRUE(d->synchronize());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process's later synchronize() failed";

  auto back = UserDefaults::open(file);
  int missing = 0;
  for (const char* prefix : {"parent.", "child."}) {
    for (int i = 0; i < kWrites; ++i) {
      if (back->integerForKey(prefix + std::to_string(i)) != i) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

// Another user's lock file, owner-only: this process cannot open it. Run as root, the
// writer is a child that gives up root for an unprivileged user (root opens any file);
// otherwise the file's mode alone shuts this user out.
TEST_F(UserDefaultsTest, AnotherUsersLockFileKeepsTheChangesPending) {
  constexpr uid_t kNobody = 65534;
  const fs::path folder = file.parent_path();
  const fs::path lock(file.string() + ".lock");
  fs::create_directories(folder);
  const int made = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ::close(made);
  const bool root = ::geteuid() == 0;
  if (root) {
    // The writer's own folder, reachable through the test's; the lock file stays root's.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  } else {
    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
  }
  const Signal refused;
  const Signal go;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      refused.send('u');  // a container without the right to change users
      ::_exit(4);
    }
    auto d = UserDefaults::open(file);
    if (!d->setObject("session", "s-1")) ::_exit(5);
    const bool first = d->synchronize();
    const bool written = fs::exists(file);
    if (!refused.send(!first && !written ? '1' : '0')) ::_exit(3);
    go.wait();
    ::_exit(d->synchronize() ? 0 : 2);
  }
  const char answer = refused.wait();
  if (answer == 'u') {
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "the system refuses root's child the unprivileged user it needs";
  }
  EXPECT_EQ(answer, '1') << "a write without the lock was acknowledged";
  // The lock can be had now: the other user's file becomes the writer's own.
  if (root) {
    EXPECT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
  } else {
    EXPECT_EQ(::chmod(lock.c_str(), 0600), 0);
  }
  ASSERT_TRUE(go.send());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the later synchronize() failed";
  EXPECT_EQ(UserDefaults::open(file)->stringForKey("session"), "s-1");
}

// A named pipe where the file should be: opening does not wait for a writer of the pipe,
// and the pipe is neither read nor replaced; once it is gone the changes are written.
TEST_F(UserDefaultsTest, ANamedPipeAtThePathIsRefusedWithoutBlocking) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::shared_ptr<UserDefaults> d;
  {
    LogCapture log;
    d = UserDefaults::open(file);
    EXPECT_EQ(log.count("is not a regular file; starting empty"), 1u);
  }
  ASSERT_TRUE(d->setObject("k", 1));
  {
    LogCapture log;
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(log.count("is not a regular file"), 1u);
  }
  EXPECT_TRUE(fs::is_fifo(file));
  EXPECT_EQ(d->integerForKey("k"), 1);
  fs::remove(file);
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(UserDefaults::open(file)->integerForKey("k"), 1);
}

}  // namespace
}  // namespace velmora::platform
