#include "platform/core/JsonDocument.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Json.h"

namespace velmora::platform::json {
namespace {

// The flat document must accept and refuse exactly what the Value reader does, with the same
// error text, and hold the same values.
void expectSameAsTheValueReader(const std::string& text) {
  Error valueError;
  Error documentError;
  const auto value = parse(text, &valueError);
  const auto document = Document::parse(text, &documentError);
  ASSERT_EQ(document.has_value(), value.has_value()) << text;
  if (value) {
    ASSERT_EQ(document->toValue(Document::root()), *value) << text;
  } else {
    ASSERT_EQ(documentError.localizedDescription, valueError.localizedDescription) << text;
    ASSERT_EQ(documentError.code, valueError.code) << text;
  }
}

TEST(JsonDocumentTest, ReadsAndRefusesWhatTheValueReaderDoes) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2,3.5,1e+21,-0.0,null,true,false,{"b":{}}],"u":18446744073709551615,"n":-9223372036854775808})",
      "[\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\", \"\\u0000\", \"caf\xC3\xA9 \xF0\x9F\x85\xBF\"]",
      R"( { "k" : [ 0 , 0.5e-3 , 1E2 , -0 , 18446744073709551616 , -9223372036854775809 , 1e400, 5e-330 ] } )",
      "\xEF\xBB\xBF[1]",
      R"({"dup":1,"x":{"dup":[1]},"dup":2,"e\u0073c":3,"esc":4})",
      R"([[[[[[]]]]],{},[{}],"\ud800","\udc00x","\ud800\u0041"])",
      R"([01, 1., .5, +1, 1e, 0x10, tru, nul, "a\x", "\u12", [1,], {"a":1,}, {"a" 1}, {1:2}])",
      "[\"\xC0\xAF\", \"\xED\xA0\x80\", \"\xF4\x90\x80\x80\", \"\x7F\", \"\t\"]",
      "123", "", "{\"a\":1} x",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const auto& seed : seeds) expectSameAsTheValueReader(seed);
  std::mt19937 random(11);
  const std::string alphabet = "{}[]:,\"\\/0123456789.eE+-tfnulrsaxu \t\n\x01\x7f\xc3\xa9\xed\xf0\x9f";
  for (int i = 0; i < 50000; ++i) {
    std::string text = seeds[random() % 8];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 3);
      }
    }
    expectSameAsTheValueReader(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonDocumentTest, MembersAreFoundInAnyOrderAndTheLastDuplicateCounts) {
  // "b" twice, once escaped; "ab" and "ba" share length and ends with each other.
  const std::string text = R"({"a":1,"b":[2,{"a":9}],"ab":3,"ba":4,"\u0062":5,"c":{}})";
  const auto d = Document::parse(text);
  ASSERT_TRUE(d);
  const auto root = Document::root();
  Document::Index hint = 0;
  const auto read = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto at = d->member(root, key, &hint);
    if (!at) return std::nullopt;
    return d->kind(*at) == Document::Kind::Int ? d->int64(*at) : -1;
  };
  EXPECT_EQ(read("c"), -1);
  EXPECT_EQ(read("a"), 1);  // wraps around from the end
  EXPECT_EQ(read("b"), 5);
  EXPECT_EQ(read("ba"), 4);
  EXPECT_EQ(read("ab"), 3);
  EXPECT_EQ(read("missing"), std::nullopt);
  EXPECT_EQ(read("a"), 1);
  // The nested "a" is not the object's own.
  EXPECT_EQ(d->member(root, "a"), std::optional<Document::Index>(2));
  EXPECT_EQ(d->count(root), 6u);
}

// Every key of every object is found, with the value the Value reader keeps for it (the last
// of duplicates), whichever way the text was read: compact text of the usual kind is read in
// one quick pass, and text with escapes, a byte order mark or deep nesting by the full reader.
TEST(JsonDocumentTest, EveryKeyFindsWhatTheValueReaderKeepsHoweverTheTextIsRead) {
  const std::string body =
      R"({"laneId":1,"laneType":2,"laneId":3,"name":"Lane \u00e9","lanes":[{"a":1,"b":2,"a":[3],"ab":4,"ba":5},)"
      R"({"minDetectionSecs":2,"maxDetectionSecs":30,"minDetectionSecs":7}],"x":{"k":{"k":{"k":null}}},"k":true})";
  std::string plain = body;
  plain.replace(plain.find("\\u00e9"), 6, "\xC3\xA9");
  const std::string deep =
      plain.substr(0, plain.size() - 1) + ",\"deep\":" + std::string(40, '[') + std::string(40, ']') + "}";
  std::string spaced;
  for (char c : plain) {
    spaced += c;
    if (c == ',' || c == ':' || c == '{' || c == '[') spaced += "\n\t ";
  }
  for (const std::string& text : {body, plain, deep, spaced, "\xEF\xBB\xBF" + plain}) {
    const auto value = parse(text);
    const auto d = Document::parse(text);
    ASSERT_TRUE(value && d) << text;
    // Walks the document and its Value side by side.
    std::vector<std::pair<Document::Index, const Value*>> todo = {{Document::root(), &*value}};
    while (!todo.empty()) {
      const auto [at, v] = todo.back();
      todo.pop_back();
      if (d->kind(at) == Document::Kind::Object) {
        Document::Index hint = 0;
        for (Document::Index k = Document::first(at); k < d->next(at); k = d->next(k + 1)) {
          const std::string key(d->string(k));
          const auto found = d->member(at, key, &hint);
          ASSERT_TRUE(found) << key;
          ASSERT_EQ(d->toValue(*found), (*v)[key]) << key << " in " << text;
          todo.emplace_back(*found, &(*v)[key]);
        }
        EXPECT_EQ(d->member(at, "missing"), std::nullopt);
      } else if (d->kind(at) == Document::Kind::Array) {
        std::size_t i = 0;
        for (Document::Index e = Document::first(at); e < d->next(at); e = d->next(e)) {
          todo.emplace_back(e, &(*v->array())[i++]);
        }
      }
    }
  }
}

// A thread reuses the node array of a document it let go of for the next one it parses: a
// document still held, or copied, keeps its own nodes whatever is parsed or let go of later,
// here or on another thread, and a large array is not kept.
TEST(JsonDocumentTest, DocumentsKeepTheirOwnNodesWhileOthersComeAndGo) {
  const auto sameAsText = [](const std::optional<Document>& d, const std::string& text) {
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->toValue(Document::root()), *parse(text)) << text;
  };
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += std::to_string(i) + ",";
  large += "{\"end\":true}]";
  const std::string a = R"({"a":[1,2,{"b":"x"}]})";
  const std::string b = R"(["b",{"c":null,"d":2.5}])";
  const std::string c = R"({"c":[[],{}],"e":"\u00e9"})";

  auto first = Document::parse(a);
  std::optional<Document> copy;
  {
    auto second = Document::parse(b);
    sameAsText(second, b);
    copy = second;
  }
  auto third = Document::parse(c);
  sameAsText(first, a);
  sameAsText(copy, b);
  sameAsText(third, c);

  std::optional<Document> fromThread = Document::parse(large);
  std::thread([&] {
    auto mine = Document::parse(b);
    sameAsText(mine, b);
    fromThread.reset();
    auto again = Document::parse(a);
    sameAsText(again, a);
  }).join();
  auto big = Document::parse(large);
  auto small = Document::parse(c);
  sameAsText(big, large);
  sameAsText(small, c);
  sameAsText(first, a);
}

}  // namespace
}  // namespace velmora::platform::json
