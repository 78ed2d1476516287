#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <utility>

namespace velmora::platform {
namespace {

TEST(ValueTest, KindsAreKeptApart) {
  EXPECT_TRUE(Value().isAbsent());
  EXPECT_TRUE(Value(null).isNull());
  EXPECT_NE(Value(), Value(null));
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  EXPECT_EQ(Value(1).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(1u).kind(), Value::Kind::UInt);
  EXPECT_EQ(Value(1.0).kind(), Value::Kind::Double);
  EXPECT_EQ(Value("x").kind(), Value::Kind::String);  // not Bool
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_FALSE(Value(true).toInt64());
  EXPECT_FALSE(Value(1).toBool());
  EXPECT_FALSE(Value("1").toInt64());
}

TEST(ValueTest, NumericWidening) {
  EXPECT_EQ(Value(std::uint64_t{5}).toInt64(), 5);
  EXPECT_FALSE(Value(UINT64_MAX).toInt64());
  EXPECT_EQ(Value(-1).toUInt64(), std::nullopt);
  EXPECT_EQ(Value(7).toUInt64(), 7u);
  EXPECT_EQ(Value(7).toDouble(), 7.0);
  EXPECT_FALSE(Value(7.5).toInt64());  // no silent truncation
}

TEST(ValueTest, DictionaryAndArrayAccess) {
  Value v = Value::makeDict({{"a", 1}, {"b", Value::makeArray({"x", null})}});
  EXPECT_EQ(v["a"], Value(1));
  EXPECT_TRUE(v["missing"].isAbsent());
  EXPECT_TRUE(v["b"][1].isNull());
  EXPECT_TRUE(v["b"][9].isAbsent());
  EXPECT_TRUE(v["a"]["deeper"].isAbsent());
  EXPECT_TRUE(v.set("c", "y"));
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(v.set("c", Value()));  // absent removes
  EXPECT_EQ(v.size(), 2u);
  Value s = "text";
  EXPECT_FALSE(s.set("k", 1));
  Value fresh;
  EXPECT_TRUE(fresh.append(1));
  EXPECT_EQ(fresh.size(), 1u);
}

// A copy shares its container until one side changes; then each side sees only its own
// changes, whichever side changes, at whatever depth, and through whichever mutable path.
TEST(ValueTest, CopiesBehaveAsIndependentValues) {
  // A dictionary holding an array of dictionaries, built afresh for every case.
  const auto make = [] {
    return Value::makeDict({{"name", "a"},
                            {"list", Value::makeArray({Value::makeDict({{"k", 1}}), 2})},
                            {"inner", Value::makeDict({{"x", true}})}});
  };
  struct Case {
    const char* what;
    void (*change)(Value&);
  };
  const Case cases[] = {
      {"set a new key", [](Value& v) { v.set("added", 1); }},
      {"replace a key", [](Value& v) { v.set("name", "b"); }},
      {"remove a key", [](Value& v) { v.set("name", Value()); }},
      {"through dict()", [](Value& v) { v.dict()->erase("inner"); }},
      {"nested through dict()", [](Value& v) { v.dict()->at("inner").set("x", false); }},
      {"nested array append", [](Value& v) { v.dict()->at("list").append(3); }},
      {"element of a nested array", [](Value& v) { (*v.dict()->at("list").array())[0].set("k", 9); }},
      {"whole nested value replaced", [](Value& v) { v.dict()->at("list") = Value(Array{}); }},
      {"itself stored inside", [](Value& v) { v.set("self", v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool changeCopy : {true, false}) {
      SCOPED_TRACE(changeCopy ? "the copy changed" : "the original changed");
      Value original = make();
      Value copy = original;
      Value expected = make();
      c.change(expected);
      Value& changed = changeCopy ? copy : original;
      const Value& kept = changeCopy ? original : copy;
      c.change(changed);
      EXPECT_EQ(changed, expected);
      EXPECT_EQ(kept, make());
    }
  }
}

TEST(ValueTest, CopiesShareContainersUntilChanged) {
  Value a = Value::makeDict({{"list", Value::makeArray({1})}, {"n", 1}});
  Value b = a;
  const auto containerOf = [](const Value& v) { return v.dict(); };
  const auto listOf = [](const Value& v) { return v["list"].array(); };
  EXPECT_EQ(containerOf(a), containerOf(b));
  EXPECT_EQ(listOf(a), listOf(b));
  // Reading through a const Value never copies; changing the outer level copies that level
  // alone, the nested array stays shared.
  EXPECT_EQ(std::as_const(b)["n"], Value(1));
  b.set("n", 2);
  EXPECT_NE(containerOf(a), containerOf(b));
  EXPECT_EQ(listOf(a), listOf(b));
  // A container no longer shared is changed in place.
  const Dict* before = containerOf(b);
  b.set("n", 3);
  EXPECT_EQ(containerOf(b), before);
  // A move hands the container over as it is.
  Value c = std::move(b);
  EXPECT_EQ(containerOf(c), before);
}

TEST(ValueTest, PointersTakenBeforeACopyKeepToTheirOwnValue) {
  Value a = Value::makeDict({{"k", 1}});
  Dict* mine = a.dict();
  Value b = a;
  b.set("k", 2);
  b.set("added", 3);
  EXPECT_EQ(mine->at("k"), Value(1));
  EXPECT_FALSE(mine->contains("added"));
  EXPECT_EQ(a, Value::makeDict({{"k", 1}}));

  // A const pointer taken from a copy does not see the original's later changes.
  Value c = Value::makeArray({1, 2});
  Value d = c;
  const Array* seen = std::as_const(d).array();
  c.append(3);
  c.array()->front() = "x";
  EXPECT_EQ(*seen, (Array{1, 2}));
}

// A container whose address was handed out is copied by every later copy, at every level,
// so a change made through a kept pointer reaches no copy.
TEST(ValueTest, ACopyAfterAPointerWasHandedOutIsItsOwn) {
  Value a = Value::makeDict({{"inner", Value::makeDict({{"k", 1}})}, {"list", Value::makeArray({1})}});
  Dict* outer = a.dict();
  Dict* inner = outer->at("inner").dict();
  Array* list = outer->at("list").array();
  const Value copy = a;
  Value assigned;
  assigned = a;
  outer->insert_or_assign("added", 1);
  inner->insert_or_assign("k", 2);
  list->push_back(2);
  const Value before = Value::makeDict({{"inner", Value::makeDict({{"k", 1}})}, {"list", Value::makeArray({1})}});
  EXPECT_EQ(copy, before);
  EXPECT_EQ(assigned, before);
  EXPECT_EQ(a["inner"]["k"], Value(2));
  EXPECT_EQ(a["list"].size(), 2u);
  // Containers never handed out are still shared by copies.
  Value b = Value::makeDict({{"list", Value::makeArray({1})}});
  b.set("n", 1);
  const Value c = b;
  EXPECT_EQ(std::as_const(b).dict(), c.dict());
}

// A moved-from array or dictionary reads as an empty one and can be used again.
TEST(ValueTest, AMovedFromContainerReadsAsEmpty) {
  Value array = Value::makeArray({1, 2});
  Value dict = Value::makeDict({{"k", 1}});
  Value takenArray = std::move(array);
  Value takenDict = std::move(dict);
  for (Value* moved : {&array, &dict}) {
    const Value copy = *moved;
    EXPECT_EQ(moved->size(), 0u);
    EXPECT_TRUE((*moved)[0].isAbsent());
    EXPECT_TRUE((*moved)["k"].isAbsent());
    EXPECT_EQ(copy, *moved);
  }
  EXPECT_TRUE(array.append(3));
  EXPECT_EQ(array, Value::makeArray({3}));
  EXPECT_TRUE(dict.set("k", 2));
  EXPECT_EQ(dict, Value::makeDict({{"k", 2}}));
  EXPECT_EQ(takenArray, Value::makeArray({1, 2}));
  EXPECT_EQ(takenDict, Value::makeDict({{"k", 1}}));
}

TEST(ValueTest, SelfAssignmentKeepsTheValue) {
  Value a = Value::makeDict({{"list", Value::makeArray({1, 2})}});
  Value& alias = a;
  a = alias;
  EXPECT_EQ(a, Value::makeDict({{"list", Value::makeArray({1, 2})}}));
  a = std::move(alias);
  EXPECT_EQ(a, Value::makeDict({{"list", Value::makeArray({1, 2})}}));
  // Assigning a value's own element to it: the element outlives the container it was in.
  a = a["list"];
  EXPECT_EQ(a, Value::makeArray({1, 2}));
  a.append(a);
  EXPECT_EQ(a, Value::makeArray({1, 2, Value::makeArray({1, 2})}));
  Value d = Value::makeDict({{"inner", Value::makeDict({{"k", "v"}})}});
  d = d["inner"];
  EXPECT_EQ(d, Value::makeDict({{"k", "v"}}));
}

TEST(ValueTest, ObjectsCompareByIdentity) {
  auto o1 = std::make_shared<Object>();
  auto o2 = std::make_shared<Object>();
  EXPECT_EQ(Value(o1), Value(o1));
  EXPECT_NE(Value(o1), Value(o2));
}

}  // namespace
}  // namespace velmora::platform
