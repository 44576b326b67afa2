// Writing records: declaration order, what absence writes, the options that
// frames and registry rows use, and that what is written reads back.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/container/flat_map.hpp>

#include "base/json/test_records.hpp"

namespace codec_test {
namespace {

namespace json = tessarin::json;

TEST(WriteRecord, DeclarationOrderAndAbsence) {
  Sample sample{.device_id = "d", .label = std::nullopt, .port = 1, .verbose = true};
  EXPECT_EQ(json::write(sample), R"({"deviceId":"d","port":1,"verbose":true})");
  sample.label = "l";
  sample.verbose = std::nullopt;
  EXPECT_EQ(json::write(sample), R"({"deviceId":"d","label":"l","port":1})");
  EXPECT_EQ(json::write(sample, json::Format::Pretty),
            "{\n  \"deviceId\": \"d\",\n  \"label\": \"l\",\n  \"port\": 1\n}");
}

TEST(WriteRecord, RegistryRowsWriteNullForAbsence) {
  EXPECT_EQ(json::write(Row{.id = "r", .title = std::nullopt, .archived_at = std::nullopt}),
            R"({"id":"r","title":null,"archivedAt":null})");
  EXPECT_EQ(json::write(Row{.id = "r", .title = "t", .archived_at = -5}), R"({"id":"r","title":"t","archivedAt":-5})");
}

TEST(WriteRecord, Frames) {
  // A call with null params and a cancellation write only what they carry.
  ClientFrame call_frame;
  call_frame.id = 1;
  call_frame.method = "EngineInfo";
  EXPECT_EQ(json::write(call_frame), R"({"id":1,"method":"EngineInfo"})");
  call_frame.id = 12;
  call_frame.method = "ListRepos";
  call_frame.params = json::Object{};
  EXPECT_EQ(json::write(call_frame), R"({"id":12,"method":"ListRepos","params":{}})");
  ClientFrame cancel_frame;
  cancel_frame.id = 12;
  cancel_frame.cancel = true;
  EXPECT_EQ(json::write(cancel_frame), R"({"id":12,"cancel":true})");
  // A null result is kept apart from no result.
  auto ok_null = json::read<ServerFrame>(std::string_view(R"({"id":4,"ok":null})"));
  ASSERT_TRUE(ok_null);
  ASSERT_TRUE(ok_null->ok.has_value());
  EXPECT_TRUE(ok_null->ok->is_null());
  EXPECT_FALSE(ok_null->item.has_value());
  EXPECT_EQ(json::write(*ok_null), R"({"id":4,"ok":null})");
  auto err_null = json::read<ServerFrame>(std::string_view(R"({"id":2,"err":null})"));
  ASSERT_TRUE(err_null);
  EXPECT_FALSE(err_null->err.has_value());
  ServerFrame done_frame;
  done_frame.id = 9;
  done_frame.done = true;
  EXPECT_EQ(json::write(done_frame), R"({"id":9,"done":true})");
  // The array form with trailing fields left off.
  auto call = json::read<ClientFrame>(std::string_view(R"([5,"ListRepos"])"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 5u);
  EXPECT_EQ(call->method, "ListRepos");
  EXPECT_TRUE(call->params.is_null());
  auto short_frame = json::read<ClientFrame>(std::string_view("[]"));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().message(), "invalid length 0, expected struct ClientFrame with 4 elements");
  auto long_frame = json::read<ServerFrame>(std::string_view("[1,null,null,null,false,0]"));
  ASSERT_FALSE(long_frame);
  EXPECT_EQ(long_frame.error().message(), "invalid length 6, expected fewer elements in array");
  for (const char* malformed : {R"({"id":1,"cancel":null})", R"({"id":-1})", R"({"id":1.5})", R"({"method":"A"})"})
    EXPECT_FALSE(json::read<ClientFrame>(std::string_view(malformed))) << malformed;
}

TEST(WriteRecord, FloatsByWidth) {
  Measure m{.height = 0.1f, .width = 0.1, .marks = {1.5f, 1e-7f, 16777216.0f}};
  EXPECT_EQ(json::write(m), R"({"height":0.1,"width":0.1,"marks":[1.5,1e-7,16777216.0]})");
  m.width = std::nan("");
  m.height = INFINITY;
  m.marks.clear();
  EXPECT_EQ(json::write(m), R"({"height":null,"width":null,"marks":[]})");
}

TEST(WriteRecord, EnumerationsAndUnions) {
  EXPECT_EQ(json::write(Car{Gear::Park, Harness::ClaudeCode}),
            R"({"gear":"park","harness":"claude-code"})");
  const Command run = RunCommand{"r", "m"};
  EXPECT_EQ(json::write(run), R"({"kind":"run","request":"r","messageId":"m"})");
  EXPECT_EQ(json::write(Command{Interrupt{}}), R"({"kind":"interrupt"})");
  Relay relay;
  relay.wrap.command = Steer{.prompt = "p", .gear = Gear::Drive};
  EXPECT_EQ(json::write(Outer{relay}),
            R"({"op":"relay","wrap":{"command":{"kind":"steer","prompt":"p","gear":"drive"}},"gear":"drive"})");
  EXPECT_EQ(json::write(FileRequest{.path = "p", .target = {.chat_id = "c", .space_id = std::nullopt, .depth = 2}}),
            R"({"path":"p","chatId":"c","depth":2})");
}

TEST(WriteRecord, ValuesWithoutAJsonForm) {
  // An enumeration value outside its declaration is null for to_value and a
  // failure for to_value_checked, which otherwise gives the same value.
  const Car bad{static_cast<Gear>(7), Harness::Codex};
  EXPECT_EQ(json::write(bad), R"({"gear":null,"harness":"codex"})");
  auto checked = json::to_value_checked(bad);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "enumeration value 7 has no name");
  const std::vector<Car> cars{{Gear::Drive, std::nullopt}, {Gear::Park, static_cast<Harness>(-2)}};
  auto in_list = json::to_value_checked(cars);
  ASSERT_FALSE(in_list);
  EXPECT_EQ(in_list.error().message(), "enumeration value -2 has no name");
  const Car good{Gear::Drive, Harness::Mock};
  auto ok = json::to_value_checked(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, json::to_value(good));
}

TEST(WriteRecord, WhatIsWrittenReadsBack) {
  Numbers n;
  n.u8 = 255;
  n.u64 = UINT64_MAX;
  n.i32 = INT32_MIN;
  n.i64 = INT64_MIN;
  n.f32 = 3.4028235e38f;
  n.f64 = 5e-324;
  n.text = std::string("t\"\\\n\x01\xc3\xa9", 8);
  n.list = std::vector<std::string>{"a", ""};
  n.map = std::map<std::string, std::int64_t>{{"b", -1}, {"a", 2}};
  n.any = json::Value(json::Array{json::Value(1.5), json::Value(nullptr), json::Value("x")});
  n.inner = Inner{"i"};
  for (auto format : {json::Format::Compact, json::Format::Pretty}) {
    const std::string text = json::write(n, format);
    auto back = json::read<Numbers>(std::string_view(text));
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(json::write(*back), json::write(n));
    EXPECT_EQ(back->f32, n.f32);
    EXPECT_EQ(back->text, n.text);
    EXPECT_EQ(back->map, n.map);
  }
  // to_value builds the same value that writing and parsing give.
  auto parsed = json::parse(json::write(n));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_value(n), *parsed);
}

// A map keyed by text other than std::map (a flat map, as registry rows keep
// their clocks in) reads and writes as one: keys in key order whatever order
// the text gave.
struct FlatCounts {
  boost::container::flat_map<std::string, std::int64_t> counts;
};
TESSARIN_JSON_RECORD(FlatCounts, "FlatCounts", (counts, "counts", defaulted));

TEST(WriteRecord, FlatMapsInKeyOrder) {
  auto read = json::read<FlatCounts>(std::string_view(R"({"counts":{"b":-1,"c":3,"a":2}})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->counts.size(), 3u);
  EXPECT_EQ(read->counts.at("a"), 2);
  EXPECT_EQ(json::write(*read), R"({"counts":{"a":2,"b":-1,"c":3}})");
}

// A record that holds lists of itself: a tree.
struct Node {
  std::string name;
  std::vector<Node> children;
};
TESSARIN_JSON_RECORD(Node, "Node", (name, "name", required), (children, "children", defaulted));

TEST(WriteRecord, RecursiveRecords) {
  // 63 nested nodes take 126 levels of JSON nesting, within the parser's limit.
  std::string text;
  for (int i = 0; i < 63; ++i) text += R"({"name":"n","children":[)";
  for (int i = 0; i < 63; ++i) text += "]}";
  auto tree = json::read<Node>(std::string_view(text));
  ASSERT_TRUE(tree) << tree.error().message();
  int depth = 1;
  for (const Node* n = &*tree; !n->children.empty(); n = &n->children.front()) ++depth;
  EXPECT_EQ(depth, 63);
  EXPECT_EQ(json::write(*tree), text);
  auto bad = json::read<Node>(std::string_view(R"({"name":"a","children":[{"name":"b","children":[{}]}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `name`");
}

}  // namespace
}  // namespace codec_test
