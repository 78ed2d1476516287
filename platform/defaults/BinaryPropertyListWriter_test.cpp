// The binary writer's bytes are those the property-list library's writer makes of the same
// value, so a file written by one release reads, compares and is written back identically by
// the next. The library is the reference here: the value is built as its nodes and written
// by it, and the two byte strings compared.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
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

}  // namespace
}  // namespace velmora::platform::defaults
