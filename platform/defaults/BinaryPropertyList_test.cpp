#include "platform/defaults/BinaryPropertyList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testing/ScopedNumericLocale.h"

namespace velmora::platform::defaults {
namespace {

// Hand-built binary property lists, for structures the writer never makes.
struct RawPlist {
  std::vector<std::string> objects;

  // An array object whose references name the given objects.
  static std::string array(const std::vector<std::uint16_t>& refs) {
    std::string o;
    if (refs.size() < 15) {
      o += static_cast<char>(0xA0 | refs.size());
    } else {
      o += static_cast<char>(0xAF);
      o += static_cast<char>(0x11);
      o += static_cast<char>(refs.size() >> 8);
      o += static_cast<char>(refs.size() & 0xFF);
    }
    for (auto r : refs) {
      o += static_cast<char>(r >> 8);
      o += static_cast<char>(r & 0xFF);
    }
    return o;
  }
  static std::string dict(const std::vector<std::uint16_t>& keys, const std::vector<std::uint16_t>& values) {
    std::string o(1, static_cast<char>(0xD0 | keys.size()));
    for (auto r : keys) o += {static_cast<char>(r >> 8), static_cast<char>(r & 0xFF)};
    for (auto r : values) o += {static_cast<char>(r >> 8), static_cast<char>(r & 0xFF)};
    return o;
  }
  static std::string ascii(const std::string& s) { return std::string(1, static_cast<char>(0x50 | s.size())) + s; }
  // A date object: seconds since 2001 as a big-endian double.
  static std::string date(double seconds) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    std::string o(1, static_cast<char>(0x33));
    for (int s = 56; s >= 0; s -= 8) o += static_cast<char>((bits >> s) & 0xFF);
    return o;
  }

  std::string bytes(std::uint64_t top = 0) const {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      out += o;
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((off >> s) & 0xFF);
    }
    std::string trailer(6, '\0');
    trailer += static_cast<char>(4);  // offset size
    trailer += static_cast<char>(2);  // reference size
    for (std::uint64_t v : {static_cast<std::uint64_t>(objects.size()), top, table}) {
      for (int s = 56; s >= 0; s -= 8) trailer += static_cast<char>((v >> s) & 0xFF);
    }
    return out + trailer;
  }
};

std::optional<Dict> decode(const std::string& bytes, std::string* why = nullptr) {
  return BinaryPropertyList::decode(bytes.data(), bytes.size(), why);
}

TEST(BinaryPropertyList, ReadsAHandBuiltFile) {
  RawPlist p;
  p.objects = {RawPlist::dict({1}, {2}), RawPlist::ascii("k"), RawPlist::array({1, 1})};
  auto dict = decode(p.bytes());
  ASSERT_TRUE(dict);
  EXPECT_EQ(Value(*dict), Value::makeDict({{"k", Value::makeArray({"k", "k"})}}));
}

// Each file here would make the library recurse without bound, unfold into too many
// values, or read outside the buffer; each is refused as a whole.
TEST(BinaryPropertyList, RefusesHostileStructures) {
  const auto chain = [](std::size_t depth, std::size_t fanout) {
    RawPlist p;
    p.objects.push_back(RawPlist::dict({1}, {2}));
    p.objects.push_back(RawPlist::ascii("k"));
    for (std::size_t i = 0; i < depth; ++i) {
      const auto next = static_cast<std::uint16_t>(p.objects.size() + 1);
      p.objects.push_back(RawPlist::array(std::vector<std::uint16_t>(fanout, next)));
    }
    p.objects.push_back(RawPlist::ascii("x"));
    return p.bytes();
  };
  RawPlist selfRef;
  selfRef.objects = {RawPlist::dict({1}, {2}), RawPlist::ascii("k"), RawPlist::array({2})};
  RawPlist numberKey;
  numberKey.objects = {RawPlist::dict({1}, {1}), std::string("\x10\x07", 2)};
  RawPlist nulKey;
  nulKey.objects = {RawPlist::dict({1}, {1}), std::string("\x53" "a\0b", 4)};
  RawPlist badRef;
  badRef.objects = {RawPlist::dict({1}, {9}), RawPlist::ascii("k")};
  std::string cutTable = chain(1, 1);
  cutTable[cutTable.size() - 1] = static_cast<char>(0x7F);  // offset table starts past the data

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"nested 65 deep", chain(65, 1), "nesting deeper than 64"},
      {"shared references 40 deep", chain(40, 2), "too many values"},
      {"container holding itself", selfRef.bytes(), "holds itself"},
      {"reference past the objects", badRef.bytes(), "names no object"},
      {"number as a dictionary key", numberKey.bytes(), "key is not text"},
      {"dictionary key with a NUL", nulKey.bytes(), "key is not text"},
      {"offset table outside", cutTable, "offset table"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(decode(c.bytes, &why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  EXPECT_TRUE(decode(chain(64, 1))) << "64 levels below the root are allowed";
  EXPECT_TRUE(decode(chain(16, 2))) << "shared references within the value budget";
}

// A writer may store each distinct value once and reference it from every place it
// appears (this one does so for scalars): such files are valid and read whole.
TEST(BinaryPropertyList, ReadsSharedReferences) {
  const Dict written{{"flags", Value(Array(40, true))}, {"names", Value::makeArray({"a", "a", "a", "b"})}};
  auto bytes = BinaryPropertyList::encode(written);
  ASSERT_TRUE(bytes);
  std::string why;
  auto back = decode(*bytes, &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(Value(*back), Value(written));

  // Another writer's sharing: one array under three keys, holding forty references to one text.
  RawPlist p;
  p.objects = {RawPlist::dict({1, 2, 3}, {4, 4, 4}), RawPlist::ascii("a"), RawPlist::ascii("b"),
               RawPlist::ascii("c"), RawPlist::array(std::vector<std::uint16_t>(40, 5)), RawPlist::ascii("x")};
  back = decode(p.bytes(), &why);
  ASSERT_TRUE(back) << why;
  const Value forty(Array(40, Value("x")));
  EXPECT_EQ(Value(*back), Value::makeDict({{"a", forty}, {"b", forty}, {"c", forty}}));
  auto value = BinaryPropertyList::decodeValue(p.bytes().data(), p.bytes().size(), &why);
  ASSERT_TRUE(value) << why;
  EXPECT_EQ(*value, Value(*back));
}

// The writer refuses exactly what the reader would: a file that unfolds to more values than
// the reader's bound is never written.
TEST(BinaryPropertyList, WritesOnlyWhatItReadsBack) {
  constexpr std::size_t kMax = BinaryPropertyList::kMaxExpandedValues;
  const auto numbers = [](std::size_t n) {
    Array a;
    a.reserve(n);
    for (std::size_t i = 0; i < n; ++i) a.emplace_back(static_cast<std::int64_t>(i));
    return Value(std::move(a));
  };
  // The root dictionary, the key and the array count besides the elements.
  const Value fits = numbers(kMax - 3);
  EXPECT_FALSE(BinaryPropertyList::refusal("k", fits));
  auto bytes = BinaryPropertyList::encode(Dict{{"k", fits}});
  ASSERT_TRUE(bytes);
  std::string why;
  auto back = decode(*bytes, &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->at("k"), fits);

  const Value over = numbers(kMax - 2);
  EXPECT_TRUE(BinaryPropertyList::refusal("k", over));
  EXPECT_FALSE(BinaryPropertyList::encode(Dict{{"k", over}}, &why));
  EXPECT_NE(why.find("values cannot be stored"), std::string::npos) << why;
  const Dict halves{{"a", numbers(kMax / 2)}, {"b", numbers(kMax / 2)}};
  EXPECT_TRUE(BinaryPropertyList::refusalOfFile(halves));
  EXPECT_FALSE(BinaryPropertyList::encode(halves));

  // Any root, as the HTTP layer writes it: only the value itself counts.
  using Format = BinaryPropertyList::Format;
  EXPECT_FALSE(BinaryPropertyList::encodeValue(numbers(kMax), Format::Binary));
  bytes = BinaryPropertyList::encodeValue(numbers(kMax - 1), Format::Binary);
  ASSERT_TRUE(bytes);
  auto value = BinaryPropertyList::decodeValue(bytes->data(), bytes->size(), &why);
  ASSERT_TRUE(value) << why;
  EXPECT_EQ(value->array()->size(), kMax - 1);
}

// Judging a value and weighing it in one walk answers what the separate walks answer: the
// same refusal, or the same weight. Text is taken eight bytes at a time when it is plain
// ASCII, so NULs and other bytes are placed on both sides of those eight.
TEST(BinaryPropertyList, OneWalkJudgesAndWeighsAsTheSeparateWalks) {
  constexpr std::size_t kMax = BinaryPropertyList::kMaxExpandedValues;
  Value deep = Value::makeArray({1});
  for (int i = 0; i < 64; ++i) deep = Value::makeArray({deep});
  const struct Case {
    const char* name;
    std::string key;
    Value value;
  } cases[] = {
      {"plain text", "k", Value("abcdefghijklmnopq")},
      {"accented text", "k", Value("abcdefgh\xC3\xA9t\xC3\xA9")},
      {"NUL within the first eight", "k", Value(std::string("abc\0defghij", 11))},
      {"NUL after the first eight", "k", Value(std::string("abcdefghi\0j", 11))},
      {"bad UTF-8 after the first eight", "k", Value("abcdefgh\xC3\x28")},
      {"bad key", std::string("ab\xFF", 3), Value(1)},
      {"bad key inside", "k", Value::makeDict({{"ok", 1}, {"abcdefgh\xFF", 2}})},
      {"null inside", "k", Value::makeArray({1, Value::makeDict({{"a", null}})})},
      {"unsigned too large deep inside", "k", Value::makeDict({{"a", Value::makeArray({std::uint64_t{1} << 63})}})},
      {"a whole record", "region",
       Value::makeDict({{"id", "7"}, {"uuid", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"}, {"major", 1},
                        {"data", Bytes{1, 2, 3}}, {"at", Date::fromUnixSeconds(1.7e9)},
                        {"flags", Value::makeArray({true, 2.5})}})},
      {"65 levels", "k", deep},
      {"the most values a file holds", "k", Value(Array(kMax - 3, Value(1)))},
      {"one value more", "k", Value(Array(kMax - 2, Value(1)))},
  };
  for (const auto& c : cases) {
    BinaryPropertyList::Extent extent{12345, 678};
    const auto once = BinaryPropertyList::refusal(c.key, c.value, extent);
    EXPECT_EQ(once, BinaryPropertyList::refusal(c.key, c.value)) << c.name;
    if (once) {
      EXPECT_EQ(extent.values, 12345u) << c.name;
    } else {
      const auto whole = BinaryPropertyList::extentOfEntry(c.key, c.value);
      EXPECT_EQ(extent.values, whole.values) << c.name;
      EXPECT_EQ(extent.bytes, whole.bytes) << c.name;
    }
  }
  // The refusals themselves, so the two walks cannot agree on a wrong answer.
  EXPECT_FALSE(BinaryPropertyList::refusal("k", cases[0].value));
  EXPECT_FALSE(BinaryPropertyList::refusal("k", cases[1].value));
  EXPECT_TRUE(BinaryPropertyList::refusal("k", cases[2].value));
  EXPECT_TRUE(BinaryPropertyList::refusal("k", cases[3].value));
  EXPECT_TRUE(BinaryPropertyList::refusal("k", cases[4].value));
  EXPECT_FALSE(BinaryPropertyList::refusal(cases[9].key, cases[9].value));
}

TEST(BinaryPropertyList, RootMustBeADictionary) {
  RawPlist p;
  p.objects = {RawPlist::array({1}), RawPlist::ascii("x")};
  std::string why;
  EXPECT_FALSE(decode(p.bytes(), &why));
  EXPECT_EQ(why, "the root is not a dictionary");
}

}  // namespace
}  // namespace velmora::platform::defaults

namespace velmora::platform::defaults {
namespace {

TEST(BinaryPropertyListValue, AnyRootInEitherEncodingRoundTrips) {
  Dict d;
  d.emplace("name", Value("caf\xC3\xA9"));
  d.emplace("n", Value(std::int64_t{-7}));
  d.emplace("list", Value(Array{Value(1.5), Value(true), Value(Bytes{1, 2})}));
  const Value values[] = {Value(d), Value(Array{Value("a"), Value(d)}), Value("bare text")};
  for (const Value& v : values) {
    for (auto format : {BinaryPropertyList::Format::Xml, BinaryPropertyList::Format::Binary}) {
      auto bytes = BinaryPropertyList::encodeValue(v, format);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->starts_with("bplist00"), format == BinaryPropertyList::Format::Binary);
      EXPECT_EQ(BinaryPropertyList::decodeValue(bytes->data(), bytes->size()), v);
    }
  }
  std::string why;
  EXPECT_FALSE(BinaryPropertyList::encodeValue(Value(null), BinaryPropertyList::Format::Xml, &why));
  EXPECT_FALSE(why.empty());
}

// XML text holds a date as whole seconds: the fraction is cut toward 2001, where the binary
// encoding keeps it.
TEST(BinaryPropertyListValue, XmlKeepsADatesWholeSeconds) {
  using Format = BinaryPropertyList::Format;
  const Date after = Date::fromReferenceSeconds(1.5);
  const Date before = Date::fromReferenceSeconds(-2.5);
  const Value dates = Value::makeArray({after, before});
  auto xml = BinaryPropertyList::encodeValue(dates, Format::Xml);
  ASSERT_TRUE(xml);
  auto back = BinaryPropertyList::decodeValue(xml->data(), xml->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value::makeArray({Date::fromReferenceSeconds(1), Date::fromReferenceSeconds(-2)}));
  auto binary = BinaryPropertyList::encodeValue(dates, Format::Binary);
  ASSERT_TRUE(binary);
  EXPECT_EQ(BinaryPropertyList::decodeValue(binary->data(), binary->size()), dates);
}

// XML writes a real as decimal text: with a point in a decimal-comma locale too, and read
// back to the same double there.
TEST(BinaryPropertyListValue, XmlRealsKeepTheirPointInADecimalCommaLocale) {
  velmora::testing::ScopedNumericLocale german(velmora::testing::kDecimalCommaLocale);
  ASSERT_TRUE(german.decimalComma()) << velmora::testing::kNoDecimalCommaLocale;
  const Value reals = Value::makeArray({1.5, -0.25, 52.520008, 6.02214076e23, 1e-300, 0.1});
  std::string why;
  const auto text = BinaryPropertyList::encodeValue(reals, BinaryPropertyList::Format::Xml, &why);
  ASSERT_TRUE(text) << why;
  EXPECT_NE(text->find("<real>1.5</real>"), std::string::npos) << *text;
  EXPECT_EQ(text->find(','), std::string::npos) << *text;
  EXPECT_EQ(BinaryPropertyList::decodeValue(text->data(), text->size(), &why), reals) << why;
  const std::string written = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><real>2.75</real></array></plist>)";
  EXPECT_EQ(BinaryPropertyList::decodeValue(written.data(), written.size(), &why), Value::makeArray({2.75})) << why;
}

// The writer refuses exactly the nesting the reader refuses: kMaxNesting levels of
// containers (the top-level one counted) are written and read back in both encodings, one
// more is refused by the writer.
TEST(BinaryPropertyListValue, WritesTheNestingItReadsAndNoMore) {
  const auto nested = [](std::size_t levels) {
    Value v = Value(Array{});
    for (std::size_t i = 1; i < levels; ++i) v = (i % 2) ? Value::makeDict({{"d", v}}) : Value::makeArray({v});
    return v;
  };
  for (auto format : {BinaryPropertyList::Format::Binary, BinaryPropertyList::Format::Xml}) {
    SCOPED_TRACE(static_cast<int>(format));
    const Value deepest = nested(BinaryPropertyList::kMaxNesting);
    std::string why;
    const auto bytes = BinaryPropertyList::encodeValue(deepest, format, &why);
    ASSERT_TRUE(bytes) << why;
    EXPECT_EQ(BinaryPropertyList::decodeValue(bytes->data(), bytes->size(), &why), deepest) << why;
    EXPECT_FALSE(BinaryPropertyList::encodeValue(nested(BinaryPropertyList::kMaxNesting + 1), format, &why));
    EXPECT_NE(why.find("nesting deeper than 64 levels"), std::string::npos) << why;
  }
}

TEST(BinaryPropertyListValue, RefusesDeepOrBrokenXml) {
  const auto nested = [](std::size_t levels, std::string_view between = "") {
    std::string s = "<plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i) s += "<array>" + std::string(between);
    for (std::size_t i = 0; i < levels; ++i) s += "</array>";
    return s + "</plist>";
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"at the limit", nested(BinaryPropertyList::kMaxNesting), true},
      {"one deeper", nested(BinaryPropertyList::kMaxNesting + 1), false},
      {"two deeper", nested(BinaryPropertyList::kMaxNesting + 2), false},
      {"very deep", nested(100000), false},
      {"closing tags hidden in comments still count as depth",
       nested(BinaryPropertyList::kMaxNesting + 2, "<!-- </array></array></array> -->"), false},
      {"cut", "<plist><dict><key>a</key>", false},
      {"not a property list", "hello", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(BinaryPropertyList::decodeValue(c.text.data(), c.text.size(), &why).has_value(), c.reads) << c.name << why;
  }
}

// What is read from outside can always be written back: a date the file format holds but
// the writer cannot (beyond 32-bit seconds from 2001, not finite, in the last second of
// 2000) is refused on reading, in either encoding; the library's own date getter would
// convert such a value unchecked.
TEST(BinaryPropertyListValue, ReadsOnlyDatesItCanWriteBack) {
  constexpr double kInt32Min = -2147483648.0;
  const struct {
    const char* name;
    double seconds;
    bool reads;
  } cases[] = {
      {"2001", 0, true},
      {"a fraction after 2001", 1.25, true},
      {"before 2001 with a fraction", -5.5, true},
      {"the earliest writable second", kInt32Min, true},
      {"the last writable second", 2147483647.5, true},
      {"just before the earliest", kInt32Min - 0.5, false},
      {"just after the last", 2147483648.0, false},
      {"the last second of 2000", -0.5, false},
      {"year 2307", 9663676416.0, false},
      {"far past", -1e300, false},
      {"infinite", std::numeric_limits<double>::infinity(), false},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& k : cases) {
    RawPlist p;
    p.objects = {RawPlist::array({1}), RawPlist::date(k.seconds)};
    const std::string bytes = p.bytes();
    std::string why;
    const auto value = BinaryPropertyList::decodeValue(bytes.data(), bytes.size(), &why);
    ASSERT_EQ(value.has_value(), k.reads) << k.name << " " << why;
    if (value) {
      const Date read = *(*value->array())[0].toDate();
      EXPECT_NEAR(static_cast<double>(read.unixMicros() - Date::kReferenceDateUnixSeconds * 1'000'000) / 1e6,
                  k.seconds, 1e-6)
          << k.name;
      EXPECT_TRUE(BinaryPropertyList::encodeValue(*value, BinaryPropertyList::Format::Binary)) << k.name;
      EXPECT_TRUE(BinaryPropertyList::encodeValue(*value, BinaryPropertyList::Format::Xml)) << k.name;
    }
    // In a defaults file the entry is left out, the rest kept.
    RawPlist file;
    file.objects = {RawPlist::dict({1, 2}, {3, 4}), RawPlist::ascii("d"), RawPlist::ascii("k"),
                    RawPlist::date(k.seconds), RawPlist::ascii("v")};
    const std::string fileBytes = file.bytes();
    std::vector<std::string> skipped;
    const auto dict = BinaryPropertyList::decode(fileBytes.data(), fileBytes.size(), nullptr, &skipped);
    ASSERT_TRUE(dict) << k.name;
    EXPECT_EQ(dict->count("d"), k.reads ? 1u : 0u) << k.name;
    EXPECT_EQ(dict->count("k"), 1u) << k.name;
    EXPECT_EQ(skipped, k.reads ? std::vector<std::string>{} : std::vector<std::string>{"d"}) << k.name;
  }
  const std::string xml[] = {"<plist><date>2300-01-01T00:00:00Z</date></plist>",
                             "<plist><array><date>1900-01-01T00:00:00Z</date></array></plist>"};
  for (const auto& text : xml) {
    const auto value = BinaryPropertyList::decodeValue(text.data(), text.size());
    EXPECT_FALSE(value) << text;
  }
  const std::string inRange = "<plist><date>2024-05-06T07:08:09Z</date></plist>";
  const auto value = BinaryPropertyList::decodeValue(inRange.data(), inRange.size());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->toDate()->unixMicros(), std::int64_t{1714979289} * 1'000'000);
}

}  // namespace
}  // namespace velmora::platform::defaults
