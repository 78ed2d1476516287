/*
 * Tests the record codec, which decodes records from JSON values and JSON text and encodes them
 * back to a Value or to text. Each test record gives a static decode(RecordDecoder&) that reads
 * keys with a fallback or as optional or required, and an encode(RecordEncoder&) const that puts
 * keys in its declared order. decodeRecord, decodeRecordJSON, encodeRecord and encodeRecordJSON
 * drive those methods. A failure gives a coding-domain error whose userInfo names the path of the
 * bad key. The helper valueFormText builds reference text through the Value form, and the direct
 * text writer must match it byte for byte, errors included.
 */
#include "parking/service/RecordCodec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parking/service/ClientInfoBlock.h"
#include "platform/core/Json.h"

namespace velmora {
namespace {

using platform::Value;

struct Inner {
  std::int64_t id = 0;
  std::string name;
  // An element written as {} decodes with id -1, while a default-constructed Inner has id 0, so
  // the two can be told apart.
  static Inner decode(RecordDecoder& d) { return Inner{d.int64("id", -1), d.string("name")}; }
  void encode(RecordEncoder& e) const {
    e.put("id", id);
    e.put("name", name);
  }
};

struct Outer {
  std::string result;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<platform::Date> when;
  std::vector<Inner> items;
  std::optional<std::vector<Inner>> extra;

  // The fallbacks (Failure, -1, 0.5) differ from the field defaults, so a test can tell a fallback
  // taken for a missing or null key from a field left untouched.
  static Outer decode(RecordDecoder& d) {
    Outer o;
    o.result = d.string("result", "Failure");
    o.count = d.int64("count", -1);
    o.ratio = d.number("ratio", 0.5);
    o.flag = d.boolean("flag");
    o.note = d.optionalString("note");
    o.when = d.optionalDate("when");
    // A missing or null list decodes to an empty vector. optionalRecords keeps an absent list
    // (nullopt) apart from an empty one.
    o.items = d.records<Inner>("items");
    o.extra = d.optionalRecords<Inner>("extra");
    return o;
  }
  // Keys are put in declared order, and the text test below expects the JSON to follow that order.
  void encode(RecordEncoder& e) const {
    e.put("result", result);
    e.put("count", count);
    e.put("ratio", ratio);
    e.put("flag", flag);
    e.put("note", note);
    e.put("when", when);
    e.put("items", items);
    e.put("extra", extra);
  }
};

// A parse failure marks the test failed and yields a default Value, so malformed JSON is tried
// only through decodeRecordJSON.
Value parse(const char* text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(RecordCodecTest, MissingAndNullKeysTakeFallbacks) {
  // The empty object and the all-null body must decode alike. Neither names when or extra, which
  // stay absent in both.
  for (const char* body : {"{}", R"({"result":null,"count":null,"ratio":null,"flag":null,"note":null,"items":null})"}) {
    auto o = decodeRecord<Outer>(parse(body));
    ASSERT_TRUE(o) << body;
    EXPECT_EQ(o->result, "Failure");
    EXPECT_EQ(o->count, -1);
    EXPECT_EQ(o->ratio, 0.5);
    EXPECT_FALSE(o->flag);
    EXPECT_FALSE(o->note);
    EXPECT_FALSE(o->when);
    EXPECT_TRUE(o->items.empty());
    EXPECT_FALSE(o->extra);
  }
}

TEST(RecordCodecTest, WrongTypesFailWithTheCodingPath) {
  struct Case {
    const char* body;
    const char* path;
  };
  // A quoted number, a fraction, a number past the Int64 range and 1 for a bool all fail. A bad
  // list element is named by its index, and a bad key inside it by index then key.
  const Case cases[] = {
      {R"({"count":"42"})", "count"},
      {R"({"count":1.5})", "count"},
      {R"({"count":18446744073709551615})", "count"},
      {R"({"flag":1})", "flag"},
      {R"({"result":7})", "result"},
      {R"({"ratio":"x"})", "ratio"},
      {R"({"items":{}})", "items"},
      {R"({"items":[{"id":1},{"id":"2"}]})", "items[1].id"},
      {R"({"items":[{"id":1},7]})", "items[1]"},
      {R"({"when":"2001-01-01"})", "when"},
  };
  for (const auto& c : cases) {
    platform::Error error;
    EXPECT_FALSE(decodeRecord<Outer>(parse(c.body), &error)) << c.body;
    EXPECT_EQ(error.domain, platform::coding::kDomain);
    // The path is stored in userInfo under kCodingPathKey as a string Value, with list positions
    // written as [index].
    EXPECT_EQ(error.userInfo[std::string(platform::kCodingPathKey)], Value(c.path)) << c.body;
    // Text is decoded from the parsed document, not from a Value: the same error.
    platform::Error fromText;
    // Decoding the text must give the same description and userInfo as decoding the parsed Value.
    EXPECT_FALSE(decodeRecordJSON<Outer>(c.body, &fromText)) << c.body;
    EXPECT_EQ(fromText.localizedDescription, error.localizedDescription) << c.body;
    EXPECT_EQ(fromText.userInfo, error.userInfo) << c.body;
  }
  platform::Error error;
  // A top-level array is not a record. Text that is not JSON, empty text included, also fails to
  // decode.
  EXPECT_FALSE(decodeRecord<Outer>(parse("[]"), &error));
  EXPECT_FALSE(decodeRecordJSON<Outer>("not json", &error));
  EXPECT_FALSE(decodeRecordJSON<Outer>("", &error));
}

// Decoding text reads the same record as decoding its Value: keys in any order, a key given
// twice (the last counts), null, escapes, and dates through a rule.
TEST(RecordCodecTest, TextDecodesAsItsValueDoes) {
  // In the first body count appears twice and must read as 5. In the second the inner id reads as
  // 7. The third carries an unknown key that does not make decoding fail, a count of -0.0, and an
  // escaped quote.
  const char* bodies[] = {
      R"({"items":[{"name":"x","id":2}],"count":4,"result":"Success","count":5,"note":"n\u00e9","flag":true})",
      R"({"extra":[],"ratio":1,"when":12.5,"note":null,"items":[{"id":1,"id":7}],"result":"Success"})",
      R"({"unknown":{"result":"no"},"count":-0.0,"result":"Su\"ccess"})",
  };
  for (const char* body : bodies) {
    platform::Error error;
    const auto fromValue = decodeRecord<Outer>(parse(body));
    const auto fromText = decodeRecordJSON<Outer>(body, &error);
    ASSERT_TRUE(fromValue && fromText) << body << error.debugDescription();
    // The records have no equality operator, so the two decodes are compared through their encoded
    // text.
    EXPECT_EQ(encodeRecordJSON(*fromText), encodeRecordJSON(*fromValue)) << body;
  }
  // The rule gets the raw Value and the coding path, and sets *error whenever it returns no date.
  // Here only the string "yes" is a date.
  const DateRule rule = [](const Value& v, const std::string& path, platform::Error* error) -> std::optional<platform::Date> {
    if (v == Value("yes")) return platform::Date::fromReferenceSeconds(1);
    *error = platform::coding::readError(platform::coding::kReadCorrupt, "no date", path);
    return std::nullopt;
  };
  auto o = decodeRecordJSON<Outer>(R"({"when":"yes"})", nullptr, &rule);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->when, platform::Date::fromReferenceSeconds(1));
  platform::Error error;
  // items [{}] decodes with id -1. The failure comes from the second extra element, so the path is
  // extra[1].id.
  EXPECT_FALSE(decodeRecordJSON<Outer>(R"({"items":[{}],"extra":[{},{"id":"x"}]})", &error, &rule));
  EXPECT_EQ(error.userInfo[std::string(platform::kCodingPathKey)], Value("extra[1].id"));
}

TEST(RecordCodecTest, IntegersWrittenWithAZeroFractionAreAccepted) {
  // 5.0 and -3.0 have zero fractions and read as the integers 5 and -3. The plain integer 2 reads
  // into the double field.
  auto o = decodeRecord<Outer>(parse(R"({"count":5.0,"ratio":2,"items":[{"id":-3.0}]})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->count, 5);
  EXPECT_EQ(o->ratio, 2.0);
  EXPECT_EQ(o->items.at(0).id, -3);
}

// A number that does not fit an Int64 fails the decoding, also just past either end, where
// the reply's number reads as a double that rounds onto the end itself.
TEST(RecordCodecTest, Int64KeysTakeExactlyTheSignedRange) {
  // Each row pairs a number's text with the count it must decode to, or nullopt for a failure.
  // -4611686018427387904.0 is -2^62, exact as a double, so an in-range integer written with a
  // fraction passes; 1e3 shows exponent form reads as 1000.
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775809", std::nullopt},
      {"-9223372036854775808.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807.5", std::nullopt},
      {"-1e19", std::nullopt},
      {"1e300", std::nullopt},
      {"-4611686018427387904.0", -4611686018427387904},
      {"1e3", 1000},
  };
  for (const auto& [number, value] : rows) {
    // The number goes in as text, so it passes through the JSON text parser rather than a Value
    // built in C++.
    const std::string body = std::string(R"({"count":)") + number + "}";
    platform::Error error;
    auto o = decodeRecordJSON<Outer>(body, &error);
    ASSERT_EQ(o.has_value(), value.has_value()) << number;
    if (o) {
      EXPECT_EQ(o->count, *value) << number;
    } else {
      // Every rejected number fails in the coding domain with the path count.
      EXPECT_EQ(error.domain, platform::coding::kDomain) << number;
      EXPECT_EQ(error.userInfo[std::string(platform::kCodingPathKey)], Value("count")) << number;
    }
  }
}

TEST(RecordCodecTest, EncodingOmitsAbsentOptionalsAndRoundTrips) {
  Outer o;
  o.result = "Success";
  o.count = 3;
  o.ratio = 0.1;
  o.when = platform::Date::fromReferenceSeconds(0);
  o.items = {Inner{1, "a"}, Inner{2, "b"}};
  o.extra = std::vector<Inner>{};
  auto value = encodeRecord(o);
  ASSERT_TRUE(value);
  // A nullopt note leaves the key absent rather than null. The empty extra vector is written as an
  // empty array, so present-but-empty survives the round trip.
  EXPECT_TRUE((*value)["note"].isAbsent());
  // Dates encode as reference seconds in a double, so fromReferenceSeconds(0) becomes 0.0.
  EXPECT_EQ((*value)["when"], Value(0.0));
  EXPECT_EQ((*value)["extra"], Value(platform::Array{}));
  EXPECT_EQ((*value)["items"][1]["name"], Value("b"));
  auto back = decodeRecord<Outer>(*value);
  ASSERT_TRUE(back);
  // 0.1 must come back exactly equal after passing through the Value form.
  EXPECT_EQ(back->ratio, 0.1);
  EXPECT_EQ(back->when, o.when);
  EXPECT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->extra->size(), 0u);
}

// JSON text keeps each record's declared order, nested records and list elements included;
// an optional left out takes no place.
TEST(RecordCodecTest, TextWritesKeysInEachRecordsDeclaredOrder) {
  Outer o;
  o.result = "Success";
  o.count = 3;
  o.ratio = 0.5;
  o.flag = true;
  o.when = platform::Date::fromReferenceSeconds(2);
  o.items = {Inner{1, "a"}, Inner{2, "b\"q"}};
  platform::Error error;
  auto text = encodeRecordJSON(o, &error);
  ASSERT_TRUE(text) << error.debugDescription();
  // note and extra are nullopt and take no place. when is written as 2.0 with its fraction, and
  // the quote inside the name is escaped.
  EXPECT_EQ(*text,
            R"({"result":"Success","count":3,"ratio":0.5,"flag":true,"when":2.0,)"
            R"("items":[{"id":1,"name":"a"},{"id":2,"name":"b\"q"}]})");
  auto back = decodeRecordJSON<Outer>(*text, &error);
  ASSERT_TRUE(back) << error.debugDescription();
  EXPECT_EQ(back->items[1].name, "b\"q");
}

TEST(RecordCodecTest, NonFiniteDoublesFailEncoding) {
  // Every other field keeps its default, so ratio is the only bad value and the path must name it.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    Outer o;
    o.ratio = bad;
    platform::Error error;
    EXPECT_FALSE(encodeRecordJSON(o, &error));
    EXPECT_EQ(error.code, platform::coding::kWriteInvalidValue);
    EXPECT_EQ(error.userInfo[std::string(platform::kCodingPathKey)], Value("ratio"));
  }
}

// Records whose text the writer must get the way the Value form gets it: a key put twice
// (kept once, at its first place, with the last value), text that is not UTF-8, lists of
// text, escapes, and an encoding error beside a text error.
struct Twice {
  std::vector<Inner> items;
  void encode(RecordEncoder& e) const {
    e.put("a", std::int64_t{1});
    e.put("b", std::string("x"));
    e.put("items", items);
    // Putting "a" a second time keeps its first position, before b and items, but takes the value
    // 2.
    e.put("a", std::int64_t{2});
  }
};

struct InnerTwice {
  void encode(RecordEncoder& e) const {
    e.put("id", std::int64_t{1});
    // Each element ends up with a single id key holding 3.
    e.put("id", std::int64_t{3});
  }
};

struct Nesting {
  std::vector<InnerTwice> twice;
  std::vector<std::string> texts;
  std::string text;
  std::optional<double> ratio;
  Inner inner;
  void encode(RecordEncoder& e) const {
    e.put("text", text);
    // ratio is unset in most Nesting values and is then omitted. Only plain and both set it.
    e.put("ratio", ratio);
    e.put("texts", texts);
    e.put("inner", inner);
    e.put("twice", twice);
  }
};

// The text as the Value form writes it (the record into a Value, then into text in the
// order its keys were put), or the error it gives.
template <class R>
std::pair<std::optional<std::string>, platform::Error> valueFormText(const R& record) {
  // Reference text in two steps: encode into a Value, then write it with the encoder's key order,
  // so the text follows put order.
  RecordEncoder e;
  record.encode(e);
  platform::Error error;
  // An encoder failure is returned before any text is written. In this form an error raised during
  // put, such as a non-finite double, comes ahead of anything the text writer finds.
  if (e.failed()) return {std::nullopt, *e.error()};
  const Value value = e.take();
  auto text = writeRecordText(value, e.takeKeyOrder(), &error);
  return {text, error};
}

template <class R>
void expectSameTextAsTheValueForm(const R& record, const char* what) {
  const auto [expected, expectedError] = valueFormText(record);
  platform::Error error;
  const auto text = encodeRecordJSON(record, &error);
  // Both forms must agree on success. On failure, domain, code, description and userInfo are all
  // compared, not just the path.
  ASSERT_EQ(text.has_value(), expected.has_value()) << what;
  if (text) {
    EXPECT_EQ(*text, *expected) << what;
  } else {
    EXPECT_EQ(error.domain, expectedError.domain) << what;
    EXPECT_EQ(error.code, expectedError.code) << what;
    EXPECT_EQ(error.localizedDescription, expectedError.localizedDescription) << what;
    EXPECT_EQ(error.userInfo, expectedError.userInfo) << what;
  }
}

TEST(RecordCodecTest, TextIsWhatTheValueFormWrites) {
  Twice twice;
  twice.items = {Inner{1, "a"}};
  expectSameTextAsTheValueForm(twice, "a key put twice");
  EXPECT_EQ(*encodeRecordJSON(twice), R"({"a":2,"b":"x","items":[{"id":1,"name":"a"}]})");

  Nesting nested;
  // Two default InnerTwice elements each fold their repeated id into one key with the last value,
  // 3.
  nested.twice.resize(2);
  expectSameTextAsTheValueForm(nested, "a key put twice in list elements");
  // The unset optional ratio is left out, while empty text, an empty list and the default inner
  // record are all written.
  EXPECT_EQ(*encodeRecordJSON(nested), R"({"text":"","texts":[],"inner":{"id":0,"name":""},"twice":[{"id":3},{"id":3}]})");

  Nesting plain;
  // Covers tab, quote, backslash, a control byte below 0x20 and multi-byte UTF-8 sequences. 1e-7
  // checks how a small double is formatted.
  plain.text = "tab\there \"q\" \\ \x01 caf\xC3\xA9 \xF0\x9F\x9A\x97";
  plain.texts = {"a", "", "b\nc"};
  plain.ratio = 1e-7;
  plain.inner = Inner{-9, "/"};
  expectSameTextAsTheValueForm(plain, "escapes, lists of text, nested records");

  // None of these byte strings is valid UTF-8. The check must hold for top-level text, an element
  // of a list of text, and a nested record's field.
  const char* badTexts[] = {"\xFF", "ok\xC3", "\xED\xA0\x80"};
  for (const char* bad : badTexts) {
    Nesting n;
    n.text = bad;
    expectSameTextAsTheValueForm(n, "text that is not UTF-8");
    // Besides matching the Value form, the direct writer must refuse this text outright.
    EXPECT_FALSE(encodeRecordJSON(n));
    Nesting inList;
    inList.texts = {"fine", bad};
    expectSameTextAsTheValueForm(inList, "a list element that is not UTF-8");
    Nesting inRecord;
    inRecord.inner.name = bad;
    expectSameTextAsTheValueForm(inRecord, "a nested record's text that is not UTF-8");
  }

  // The encoding error comes first, though the bad text is written before it.
  Nesting both;
  // The bad text is put before the NaN, yet the NaN's path is the one reported.
  both.text = "\xFF";
  both.ratio = std::nan("");
  expectSameTextAsTheValueForm(both, "a NaN after bad text");
  platform::Error error;
  EXPECT_FALSE(encodeRecordJSON(both, &error));
  EXPECT_EQ(error.userInfo[std::string(platform::kCodingPathKey)], Value("ratio"));
}

struct Required {
  std::string email;
  std::optional<std::int64_t> userId;
  // requiredString has no fallback; optionalInt64 gives nullopt for a missing key.
  static Required decode(RecordDecoder& d) { return Required{d.requiredString("email"), d.optionalInt64("userId")}; }
  void encode(RecordEncoder& e) const {
    e.put("email", email);
    e.put("userId", userId);
  }
};

TEST(RecordCodecTest, RequiredKeysMustBePresentAndNotNull) {
  platform::Error error;
  EXPECT_FALSE(decodeRecord<Required>(parse("{}"), &error));
  // A missing required key fails with kValueNotFound, and a null one fails as well.
  EXPECT_EQ(error.code, platform::coding::kValueNotFound);
  EXPECT_FALSE(decodeRecord<Required>(parse(R"({"email":null})")));
  // Empty text counts as present for a required key.
  auto r = decodeRecord<Required>(parse(R"({"email":""})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->email, "");
  EXPECT_FALSE(r->userId);
}

TEST(ClientInfoBlockTest, BlankBlockWritesNothingAndReadsBack) {
  ClientInfoBlock blank;
  RecordEncoder e;
  blank.encodeBlock(e);
  // A block with nothing set puts no keys at all.
  EXPECT_EQ(e.take().size(), 0u);

  ClientInfoBlock b;
  // -1 and empty text are still written and read back, so these values do not count as unset.
  b.userId = -1;
  b.appId = "";
  b.currentLatitude = 59.5;
  RecordEncoder e2;
  b.encodeBlock(e2);
  Value v = e2.take();
  RecordDecoder d(v);
  ClientInfoBlock back;
  back.decodeBlock(d);
  // decodeBlock reports problems through the decoder's failed state, which must stay clear here.
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(back.userId, -1);
  EXPECT_EQ(back.appId, "");
  EXPECT_EQ(back.currentLatitude, 59.5);
  // clientSecret was never set and reads back empty.
  EXPECT_FALSE(back.clientSecret);
}

}  // namespace
}  // namespace velmora
