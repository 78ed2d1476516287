// The binary writer's bytes are those the property-list library's writer makes of the same
// value, so a file written by one release reads, compares and is written back identically by
// the next. The library is the reference here: the value is built as its nodes and written
// by it, and the two byte strings compared.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/defaults/BinaryPropertyList.h"

namespace velmora::platform::defaults {
namespace {

constexpr std::int64_t kReferenceMicros = Date::kReferenceDateUnixSeconds * 1'000'000;

plist_t node(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return plist_new_bool(*value.toBool() ? 1 : 0);
    case Value::Kind::Int:
      return plist_new_uint(static_cast<std::uint64_t>(*value.toInt64()));
    case Value::Kind::UInt:
      return plist_new_uint(*value.toUInt64());
    case Value::Kind::Double:
      return plist_new_real(*value.toDouble());
    case Value::Kind::String:
      return plist_new_string(value.string()->c_str());
    case Value::Kind::Bytes:
      return plist_new_data(reinterpret_cast<const char*>(value.bytes()->data()), value.bytes()->size());
    case Value::Kind::Date: {
      const std::int64_t ref = value.toDate()->unixMicros() - kReferenceMicros;
      std::int64_t sec = ref / 1'000'000, usec = ref % 1'000'000;
      if (usec < 0) {
        usec += 1'000'000;
        --sec;
      }
      return plist_new_date(static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec));
    }
    case Value::Kind::Array: {
      plist_t a = plist_new_array();
      for (const Value& v : *value.array()) plist_array_append_item(a, node(v));
      return a;
    }
    case Value::Kind::Dict: {
      plist_t d = plist_new_dict();
      for (const auto& [k, v] : *value.dict()) plist_dict_set_item(d, k.c_str(), node(v));
      return d;
    }
    default:
      return nullptr;
  }
}

std::string libraryBytes(const Value& value) {
  plist_t root = node(value);
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  std::string bytes(out, length);
  plist_to_bin_free(out);
  plist_free(root);
  return bytes;
}

std::string hex(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return out.str();
}

void expectSameBytes(const Dict& dict) {
  const auto ours = BinaryPropertyList::encode(dict);
  ASSERT_TRUE(ours.has_value());
  const std::string theirs = libraryBytes(Value(dict));
  ASSERT_EQ(ours->size(), theirs.size());
  EXPECT_EQ(hex(*ours), hex(theirs));
  const auto asValue = BinaryPropertyList::encodeValue(Value(dict), BinaryPropertyList::Format::Binary);
  ASSERT_TRUE(asValue.has_value());
  EXPECT_EQ(*asValue, theirs);
}

Value dictOf(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Dict(entries)); }

TEST(BinaryPropertyListWriter, WritesTheLibrarysBytesForEveryKindAndWidth) {
  struct Case {
    const char* name;
    Value value;
  };
  const double floatMax = std::numeric_limits<float>::max();
  const std::vector<Case> cases{
      {"booleans", Value(Array{Value(true), Value(false), Value(true)})},
      {"integers at each width's edges",
       Value(Array{Value(std::int64_t{0}), Value(std::int64_t{255}), Value(std::int64_t{256}), Value(std::int64_t{65535}),
                   Value(std::int64_t{65536}), Value(std::int64_t{(1 << 24) - 1}), Value(std::int64_t{1 << 24}),
                   Value(std::int64_t{4294967295LL}), Value(std::int64_t{4294967296LL}), Value(std::int64_t{-1}),
                   Value(std::numeric_limits<std::int64_t>::min()),
                   Value(std::uint64_t{9223372036854775807ULL})})},
      {"reals a float holds and reals it does not",
       Value(Array{Value(1.5), Value(0.1), Value(-0.0), Value(0.0), Value(floatMax), Value(std::nextafter(floatMax, 1e300)),
                   Value(1e300), Value(std::numeric_limits<double>::infinity()),
                   Value(-std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::quiet_NaN()),
                   Value(static_cast<double>(std::numeric_limits<float>::denorm_min())),
                   Value(std::numeric_limits<double>::denorm_min())})},
      {"dates around 2001 and at the range's ends",
       Value(Array{Value(Date::fromUnixMicros(kReferenceMicros)), Value(Date::fromUnixMicros(kReferenceMicros + 1)),
                   Value(Date::fromUnixMicros(kReferenceMicros - 1'000'001)),
                   Value(Date::fromUnixMicros(1765700000123456LL)), Value(Date::fromUnixMicros(-1136073600000000LL)),
                   Value(Date::fromUnixMicros(3124137599999999LL))})},
      {"text: empty, 14 and 15 characters, non-ASCII of every width",
       Value(Array{Value(std::string()), Value(std::string(14, 'a')), Value(std::string(15, 'b')),
                   Value(std::string(300, 'c')), Value(std::string("Caf\xC3\xA9")),
                   Value(std::string("\xE2\x82\xAC\xE6\x97\xA5")), Value(std::string("\xF0\x9F\x9A\x97 car")),
                   Value(std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"))})},
      {"data: empty, 14, 15 and 70,000 bytes",
       Value(Array{Value(Bytes{}), Value(Bytes(14, 1)), Value(Bytes(15, 2)), Value(Bytes(70000, 3))})},
      {"equal scalars written once, keys and texts apart",
       dictOf({{"a", Value(std::string("a"))},
               {"b", Value(Array{Value(std::string("a")), Value(std::int64_t{1}), Value(true), Value(1.0),
                                 Value(std::int64_t{1}), Value(1.0), Value(Date::fromUnixMicros(kReferenceMicros + 1'000'000))})},
               {"c", dictOf({{"a", Value(std::int64_t{1})}, {"b", Value(true)}})}})},
      {"empty and nested containers",
       dictOf({{"e", Value(Array{})}, {"f", Value(Dict{})}, {"g", Value(Array{Value(Array{Value(Dict{})})})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameBytes(Dict{{"value", c.value}});
    // Any root, as the HTTP layer's bodies have.
    const auto ours = BinaryPropertyList::encodeValue(c.value, BinaryPropertyList::Format::Binary);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, libraryBytes(c.value));
  }
}

// The widths of references and offsets follow the object count and the file's size: past
// 255 and 65,535 objects, and past 65,535 bytes and 16 MiB of objects.
TEST(BinaryPropertyListWriter, WritesTheLibrarysBytesAtEveryReferenceAndOffsetWidth) {
  for (const int keys : {10, 126, 127, 200, 40000}) {
    SCOPED_TRACE(keys);
    Dict dict;
    for (int i = 0; i < keys; ++i) dict["k" + std::to_string(i)] = Value(std::int64_t{i});
    expectSameBytes(dict);
  }
  Dict big;
  // Every blob differs (see below why equal data values would make the library's bytes vary).
  for (int i = 0; i < 300; ++i) {
    Bytes blob(60000, static_cast<std::uint8_t>(i));
    blob[0] = static_cast<std::uint8_t>(i >> 8);
    big["blob" + std::to_string(i)] = Value(std::move(blob));
  }
  expectSameBytes(big);
}

// Dictionaries of random keys and values, nested a few levels: the same bytes every time.
// Data values differ from one another (the library may or may not write two equal data
// values once, as its table happens to place them).
TEST(BinaryPropertyListWriter, WritesTheLibrarysBytesForRandomDictionaries) {
  std::mt19937_64 random(20261214);
  int dataSeen = 0;
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (random() % (depth > 3 ? 7 : 9)) {
      case 0: return Value(random() % 2 == 0);
      case 1: return Value(static_cast<std::int64_t>(random() % 5 == 0 ? random() : random() % 300) - 100);
      case 2: return Value(random() % 3 == 0 ? 0.5 * static_cast<double>(random() % 8) : static_cast<double>(random()) / 7.0);
      case 3: return Value(Date::fromUnixMicros(kReferenceMicros + static_cast<std::int64_t>(random() % 2'000'000'000'000'000ULL) - 1'000'000'000'000'000LL));
      case 4: {
        static const char* const words[] = {"a", "lane", "Caf\xC3\xA9", "\xF0\x9F\x9A\x97", "site-0001", "", "gate kiosk 7"};
        return Value(std::string(words[random() % 7]) + (random() % 2 ? std::to_string(random() % 50) : ""));
      }
      case 5: {
        Bytes b(random() % 40);
        for (auto& x : b) x = static_cast<std::uint8_t>(random());
        b.push_back(static_cast<std::uint8_t>(dataSeen++));
        b.push_back(static_cast<std::uint8_t>(dataSeen >> 8));
        return Value(std::move(b));
      }
      case 6: return Value(std::int64_t{7});
      case 7: {
        Array a(random() % 20);
        for (auto& v : a) v = make(depth + 1);
        return Value(std::move(a));
      }
      default: {
        Dict d;
        const int n = static_cast<int>(random() % 20);
        for (int i = 0; i < n; ++i) d["k" + std::to_string(random() % 30)] = make(depth + 1);
        return Value(std::move(d));
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Dict dict;
    const int n = static_cast<int>(random() % 60);
    for (int i = 0; i < n; ++i) dict["key" + std::to_string(random() % 100)] = make(0);
    expectSameBytes(dict);
    if (::testing::Test::HasFailure()) break;
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files an earlier release wrote read back, and the dictionary they hold is written back to
// the very same bytes.
TEST(BinaryPropertyListWriter, WritesAnEarlierReleasesFilesBackToTheSameBytes) {
  for (const auto& file : {std::filesystem::path(VELMORA_DEFAULTS_FIXTURES) / "earlier-release-kinds.plist",
                           std::filesystem::path(VELMORA_STORE_FIXTURES) / "earlier-shared-folder" / "UserDefaults.plist"}) {
    SCOPED_TRACE(file.string());
    const std::string bytes = readFile(file);
    ASSERT_FALSE(bytes.empty());
    std::vector<std::string> skipped;
    const auto dict = BinaryPropertyList::decode(bytes.data(), bytes.size(), nullptr, &skipped);
    ASSERT_TRUE(dict.has_value());
    EXPECT_TRUE(skipped.empty());
    EXPECT_GT(dict->size(), 5u);
    const auto again = BinaryPropertyList::encode(*dict);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(hex(*again), hex(bytes));
  }
  const std::string kinds = readFile(std::filesystem::path(VELMORA_DEFAULTS_FIXTURES) / "earlier-release-kinds.plist");
  const auto dict = BinaryPropertyList::decode(kinds.data(), kinds.size());
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->at("text.unicode"), Value(std::string("Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97 \xE6\x97\xA5\xE6\x9C\xAC")));
  EXPECT_EQ(dict->at("int.negative"), Value(std::int64_t{-7}));
  EXPECT_EQ(dict->at("real.double"), Value(0.1));
  EXPECT_EQ(dict->at("date.now"), Value(Date::fromUnixMicros(1765700000123456LL)));
  EXPECT_EQ(dict->at("sessions").dict()->size(), 400u);
}

// A value as it reads back: every stored integer as an Int.
Value readBack(const Value& v) {
  if (v.kind() == Value::Kind::UInt) return Value(*v.toInt64());
  if (const Array* a = v.array()) {
    Array out;
    for (const Value& e : *a) out.push_back(readBack(e));
    return Value(std::move(out));
  }
  if (const Dict* d = v.dict()) {
    Dict out;
    for (const auto& [k, e] : *d) out.emplace(k, readBack(e));
    return Value(std::move(out));
  }
  return v;
}

// A dictionary changed at random, a few keys at a time, and each time rewritten in place when
// the rewriter can: its bytes are those the writer makes of the changed dictionary, which
// reads back as that dictionary, here and in the library. Most changes give keys already
// there new values no other value equals, of every kind and of growing and shrinking sizes
// (so the offsets' width crosses 2^16 both ways); the rest are what the writer stores or lays
// out otherwise: a value equal to another, a shared value changed, a container before or
// after, a key added or removed. The plain ones must be rewritten, unless the offset width
// changed.
TEST(BinaryPropertyListRewriter, RewritesToTheWritersOwnBytes) {
  std::mt19937_64 random(20261215);
  std::uint64_t unique = 0;  // makes each plain value unlike any other in the file
  const auto plain = [&](std::size_t maxSize) -> Value {
    ++unique;
    const std::size_t size = random() % maxSize;
    switch (random() % 8) {
      case 0: return Value(static_cast<std::int64_t>(1'000'000 + unique * (random() % 2 ? 1 : 100'003)));
      case 1: return Value(-static_cast<std::int64_t>(unique));
      case 2: return Value(static_cast<double>(unique) + (random() % 2 ? 0.5 : 0.1));
      // Half seconds: read back exactly.
      case 3: return Value(Date::fromUnixMicros(kReferenceMicros + static_cast<std::int64_t>(unique) * 1'000'000 + 500'000));
      case 4: return Value("plain " + std::to_string(unique) + std::string(size, 'x'));
      case 5: return Value("pl\xC3\xA9in " + std::to_string(unique) + std::string(size / 2, 'y') + "\xF0\x9F\x9A\x97");
      case 6: {
        // Equal data values would make the library's bytes vary (see above): these differ.
        Bytes b(8 + size, static_cast<std::uint8_t>(unique));
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(unique >> (8 * i));
        return Value(std::move(b));
      }
      default: return Value(std::uint64_t{4'000'000'000'000ULL + unique});
    }
  };
  const std::vector<Value> common{Value(true), Value(false), Value(std::int64_t{7}), Value(std::string("shared")),
                                  Value(0.5), Value(Date::fromUnixMicros(kReferenceMicros))};
  Dict dict;
  for (int i = 0; i < 150; ++i) dict["key." + std::to_string(i)] = plain(300);
  for (int i = 0; i < 20; ++i) dict["common." + std::to_string(i)] = common[i % common.size()];
  dict["list"] = Value(Array{Value(std::int64_t{7}), Value(std::string("in a list")), Value(Bytes(3, 9))});
  dict["flags"] = Value(Array(1000, Value(true)));  // more references than the file has objects
  dict["map"] = Value(Dict{{"inner", Value(std::string("shared"))}, {"key.5", Value(1.25)}});
  dict["ключ"] = plain(10);

  std::set<std::string> plainKeys;  // keys whose values no other value equals
  for (const auto& [k, v] : dict) {
    if (k.rfind("key.", 0) == 0 || k == "ключ") plainKeys.insert(k);
  }
  const auto keyAt = [&](std::size_t i) { return std::next(dict.begin(), static_cast<std::ptrdiff_t>(i))->first; };
  BinaryPropertyList::Rewriter rewriter;
  std::string bytes = *BinaryPropertyList::encode(dict);
  int rewritten = 0, widthChanges = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, Value> changed;  // Absent: removed
    const bool onlyPlain = random() % 4 != 0;
    const int count = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < count; ++c) {
      const std::string key = keyAt(random() % dict.size());
      if (onlyPlain) {
        // Growing for 150 rounds, then shrinking: the file crosses 64 KiB up and down.
        const auto at = std::next(plainKeys.begin(), static_cast<std::ptrdiff_t>(random() % plainKeys.size()));
        changed[*at] = plain((round / 150) % 2 == 0 ? 6000 : 40);
        continue;
      }
      switch (random() % 7) {
        case 0: changed[key] = common[random() % common.size()]; break;  // equal to another
        case 1: changed["common." + std::to_string(random() % 20)] = plain(50); break;  // a shared one
        case 2: changed[key] = Value(Array{plain(20), Value(true)}); break;
        case 3: changed["list"] = plain(20); break;
        case 4: changed["added." + std::to_string(round)] = plain(20); break;
        case 5: {  // two new values equal to each other (text: written once)
          const Value v("twice " + std::to_string(round));
          changed[key] = v;
          changed[keyAt(random() % dict.size())] = v;
          break;
        }
        default: changed[key] = Value(); break;
      }
    }
    if (changed.empty()) continue;
    Dict next = dict;
    for (const auto& [k, v] : changed) {
      const auto kind = v.kind();
      const auto same = std::count_if(changed.begin(), changed.end(), [&](const auto& c) { return c.second == v; });
      if (kind == Value::Kind::Absent || kind == Value::Kind::Array || kind == Value::Kind::Bool || same > 1 ||
          std::find(common.begin(), common.end(), v) != common.end()) {
        plainKeys.erase(k);
      } else {
        plainKeys.insert(k);
      }
      if (v.isAbsent()) {
        next.erase(k);
      } else {
        next[k] = v;
      }
    }
    std::vector<BinaryPropertyList::Rewriter::Change> changes;
    for (const auto& [k, v] : changed) changes.push_back({k, v.isAbsent() ? nullptr : &next.at(k)});
    const auto full = BinaryPropertyList::encode(next);
    ASSERT_TRUE(full.has_value());
    const auto fast = rewriter.rewrite(bytes, changes);
    const bool widthChanged = full->at(full->size() - 26) != bytes.at(bytes.size() - 26);
    widthChanges += widthChanged;
    if (onlyPlain && !widthChanged) {
      ASSERT_TRUE(fast.has_value());
    }
    if (fast) {
      ASSERT_EQ(fast->size(), full->size());
      ASSERT_EQ(hex(*fast), hex(*full));
      rewriter.accept();
      ++rewritten;
    } else {
      rewriter.reset();
    }
    bytes = *full;
    dict = std::move(next);
    const auto read = BinaryPropertyList::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(read.has_value());
    Dict expected = dict;
    for (auto& [k, v] : expected) v = readBack(v);
    ASSERT_TRUE(*read == expected);
    ASSERT_EQ(hex(libraryBytes(Value(dict))), hex(bytes));
  }
  EXPECT_GT(rewritten, 300);
  EXPECT_GE(widthChanges, 2);
  EXPECT_GT(rewriter.memoryBytes(), 0u);
}

// A rewrite that was not kept (its write failed) leaves the index on the bytes before it, and
// bytes that are not the writer's are never rewritten.
TEST(BinaryPropertyListRewriter, FollowsOnlyTheBytesKeptAndRefusesOthers) {
  Dict dict{{"a", Value(std::string("one"))}, {"b", Value(std::int64_t{2})}};
  const std::string before = *BinaryPropertyList::encode(dict);
  BinaryPropertyList::Rewriter rewriter;
  const Value two(std::string("two"));
  ASSERT_TRUE(rewriter.rewrite(before, {{"a", &two}}).has_value());  // not accepted
  // "one" is still the file's: a new value equal to it is written once with it.
  const Value one(std::string("one"));
  const Value three(std::string("three"));
  dict["b"] = one;
  EXPECT_FALSE(rewriter.rewrite(before, {{"b", &one}}).has_value());
  dict["b"] = three;
  const auto fast = rewriter.rewrite(before, {{"b", &three}});
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, *BinaryPropertyList::encode(dict));

  // The same dictionary laid out as another writer might: equal values written twice, or
  // cut.
  BinaryPropertyList::Rewriter other;
  const Value six(std::int64_t{6});
  for (const std::string& bytes : {std::string("bplist00"), before.substr(0, before.size() - 1), std::string()}) {
    EXPECT_FALSE(other.rewrite(bytes, {{"a", &six}}).has_value());
  }
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "a", plist_new_uint(5));
  plist_dict_set_item(root, "b", plist_new_uint(5));
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  std::string library(out, length);
  plist_to_bin_free(out);
  plist_free(root);
  // The library writes the two fives once: "a"'s five is shared and stays.
  EXPECT_FALSE(other.rewrite(library, {{"a", &six}}).has_value());
}

}  // namespace
}  // namespace velmora::platform::defaults
