// The typed member reads: each kind read where it is, and nothing where the
// key is missing, holds another kind, or the value is no object.
#include "base/json/members.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace {

namespace json = tessarin::json;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// What each read gives for `text`'s member "k", written as one line.
std::string reads(const json::Value& v) {
  std::string out;
  auto put = [&](const char* name, bool has, const std::string& shown) {
    if (has) out += std::string(out.empty() ? "" : " ") + name + "=" + shown;
  };
  const auto* s = json::string_member(v, "k");
  put("string", s != nullptr, s ? *s : "");
  const auto* n = json::nonempty_string_member(v, "k");
  put("nonempty", n != nullptr, n ? *n : "");
  const auto b = json::bool_member(v, "k");
  put("bool", b.has_value(), b && *b ? "true" : "false");
  const auto u = json::uint_member(v, "k");
  put("uint", u.has_value(), u ? std::to_string(*u) : "");
  const auto i = json::int_member(v, "k");
  put("int", i.has_value(), i ? std::to_string(*i) : "");
  const auto* o = json::object_member(v, "k");
  put("object", o != nullptr, o ? json::write(*o) : "");
  const auto* a = json::array_member(v, "k");
  put("array", a != nullptr, a ? json::write(*a) : "");
  return out.empty() ? "nothing" : out;
}

TEST(Members, EachReadTakesOnlyItsKind) {
  struct Row {
    const char* text;
    const char* reads;
  };
  const Row rows[] = {
      {R"({"k":"a"})", "string=a nonempty=a"},
      {R"({"k":""})", "string="},
      {R"({"k":true})", "bool=true"},
      {R"({"k":false})", "bool=false"},
      {R"({"k":0})", "uint=0 int=0"},
      {R"({"k":9223372036854775807})", "uint=9223372036854775807 int=9223372036854775807"},
      {R"({"k":9223372036854775808})", "uint=9223372036854775808"},
      {R"({"k":-3})", "int=-3"},
      {R"({"k":5.0})", "nothing"},
      {R"({"k":1e2})", "nothing"},
      {R"({"k":null})", "nothing"},
      {R"({"k":{"x":1}})", R"(object={"x":1})"},
      {R"({"k":[1,"a"]})", R"(array=[1,"a"])"},
      {R"({"other":"a"})", "nothing"},
      {R"({})", "nothing"},
      {R"(["k","a"])", "nothing"},
      {R"("k")", "nothing"},
      {R"(null)", "nothing"},
  };
  for (const auto& row : rows) EXPECT_EQ(reads(parsed(row.text)), row.reads) << row.text;
}

// A number of any kind reads as a double; nothing else does.
TEST(Members, NumberTakesEveryKindOfNumber) {
  struct Row {
    const char* text;
    std::optional<double> number;
  };
  const Row rows[] = {
      {R"({"k":0})", 0.0},
      {R"({"k":-3})", -3.0},
      {R"({"k":18446744073709551615})", 18446744073709551615.0},
      {R"({"k":5.5})", 5.5},
      {R"({"k":1e2})", 100.0},
      {R"({"k":"5"})", std::nullopt},
      {R"({"k":true})", std::nullopt},
      {R"({"k":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(json::number_member(parsed(row.text), "k"), row.number) << row.text;
  EXPECT_EQ(json::number_member(static_cast<const json::Value*>(nullptr), "k"), std::nullopt);
}

TEST(Members, PointerFormsChainThroughMissingMembers) {
  const auto v = parsed(R"({"a":{"b":{"s":"x","n":7,"l":[]}},"t":"top"})");
  const json::Value* b = json::object_member(json::object_member(&v, "a"), "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*json::string_member(b, "s"), "x");
  EXPECT_EQ(json::uint_member(b, "n"), 7u);
  EXPECT_NE(json::array_member(b, "l"), nullptr);
  EXPECT_EQ(json::member(b, "n"), b->find("n"));

  const json::Value* missing = json::object_member(json::object_member(&v, "none"), "b");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(json::member(missing, "s"), nullptr);
  EXPECT_EQ(json::string_member(missing, "s"), nullptr);
  EXPECT_EQ(json::nonempty_string_member(missing, "s"), nullptr);
  EXPECT_EQ(json::string_member_copy(missing, "s"), std::nullopt);
  EXPECT_EQ(json::uint_member(missing, "n"), std::nullopt);
  EXPECT_EQ(json::array_member(missing, "l"), nullptr);
  EXPECT_EQ(json::object_member(json::object_member(&v, "t"), "b"), nullptr) << "a string is no object";
}

TEST(Members, CopiesAndDefaults) {
  const auto v = parsed(R"({"s":"text","n":1})");
  EXPECT_EQ(json::string_member_copy(v, "s"), "text");
  EXPECT_EQ(json::string_member_copy(v, "n"), std::nullopt);
  EXPECT_EQ(json::nonempty_string_member_copy(v, "s"), "text");
  EXPECT_EQ(json::nonempty_string_member_copy(parsed(R"({"s":""})"), "s"), std::nullopt);
  EXPECT_EQ(json::nonempty_string_member_copy(static_cast<const json::Value*>(nullptr), "s"), std::nullopt);
  EXPECT_EQ(json::string_member_or_empty(v, "s"), "text");
  EXPECT_EQ(json::string_member_or_empty(v, "n"), "");
  EXPECT_EQ(json::string_member_or_empty(json::Value(), "s"), "");
  EXPECT_TRUE(json::member_or_null(v, "absent").is_null());
  EXPECT_EQ(json::member_or_null(v, "n"), json::Value(1));
  EXPECT_TRUE(json::member_or_null(json::Value("s"), "s").is_null());
}

// A field named in more than one way: the first present key decides, even
// when it holds another kind.
TEST(Members, TheFirstPresentKeyDecides) {
  const auto v = parsed(R"({"thread_id":"snake","threadId":"camel","n":7,"count":"7"})");
  EXPECT_EQ(json::first_string_member_or_empty(v, {"threadId", "thread_id"}), "camel");
  EXPECT_EQ(json::first_string_member_or_empty(v, {"absent", "thread_id"}), "snake");
  EXPECT_EQ(json::first_string_member_or_empty(v, {"count", "n"}), "7");
  EXPECT_EQ(json::first_string_member_or_empty(v, {"n", "count"}), "");
  EXPECT_EQ(json::first_member(v, {"absent"}), nullptr);
  EXPECT_EQ(json::first_member(json::Value("s"), {"s"}), nullptr);
  EXPECT_EQ(json::int_of(json::first_member(v, {"n"})), 7);
  EXPECT_EQ(json::uint_of(json::first_member(v, {"count"})), std::nullopt);
  EXPECT_EQ(json::bool_of(nullptr), std::nullopt);
  EXPECT_EQ(json::string_or_empty(json::first_member(v, {"n", "threadId"})), "");
  EXPECT_EQ(json::string_or_empty(nullptr), "");
}

TEST(Members, PointerReads) {
  const auto v = parsed(R"({"turn":{"status":"done"},"input":[{"text":"a"},{"text":"b"}],"":{"x":1}})");
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"/turn/status", "\"done\""}, {"/input/1/text", "\"b\""}, {"", json::write(v)},
      {"/input/2/text", "nothing"},    {"/input/x", "nothing"},    {"/input/-1", "nothing"},
      {"/input/01x", "nothing"},       {"turn", "nothing"},        {"/turn/status/deeper", "nothing"},
      {"//x", "1"},                    {"/input/", "nothing"}};
  for (const auto& [pointer, expected] : cases) {
    const auto* at = json::at_pointer(v, pointer);
    EXPECT_EQ(at ? json::write(*at) : std::string("nothing"), expected) << pointer;
  }
  EXPECT_EQ(json::string_at_pointer_or_empty(v, "/turn/status"), "done");
  EXPECT_EQ(json::string_at_pointer_or_empty(v, "/input"), "");
}

}  // namespace
