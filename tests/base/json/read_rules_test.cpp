// The reading rules, case by case: each row reads one JSON text as one record
// from a parsed value (as RPC params are read) and compares the outcome with
// the exact error text, or "ok".
#include <gtest/gtest.h>

#include "base/json/test_records.hpp"

namespace codec_test {
namespace {

namespace json = tessarin::json;

template <class T>
std::string outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse error: " + value.error().message();
  auto read = json::read<T>(std::move(*value));
  return read ? "ok" : read.error().message();
}

struct Case {
  std::string (*read)(std::string_view);
  const char* text;
  const char* expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << "reading " << c.text;
}

TEST(ReadRecord, ObjectAndArrayForms) {
  run({
      // The first required field in declaration order is the one named.
      {outcome<Sample>, R"({})", "missing field `deviceId`"},
      {outcome<OptionalFirst>, R"({})", "missing field `b`"},
      {outcome<Sample>, R"({"deviceId":"d"})", "ok"},
      // Values are read before the missing check.
      {outcome<Sample>, R"({"label":5})", "invalid type: integer `5`, expected a string"},
      // The first bad value stops the reading; later entries are not looked at.
      {outcome<Sample>, R"({"port":-1,"label":5})", "invalid value: integer `-1`, expected u16"},
      // Unknown keys are skipped unread, whatever they hold.
      {outcome<Sample>, R"({"x":[{"x":[]}],"deviceId":"d"})", "ok"},
      // Keys compare byte for byte.
      {outcome<Sample>, R"({"DeviceId":"d"})", "missing field `deviceId`"},
      // null: absent for optional fields, a value like any other for defaulted ones.
      {outcome<Sample>, R"({"deviceId":"d","label":null,"verbose":null})", "ok"},
      {outcome<Sample>, R"({"deviceId":"d","port":null})", "invalid type: null, expected u16"},
      {outcome<AllDefaults>, R"({"c":null})", "invalid type: null, expected a boolean"},
      // Anything but an object or array is no record.
      {outcome<Sample>, R"(null)", "invalid type: null, expected struct Sample"},
      {outcome<Sample>, R"("d")", "invalid type: string \"d\", expected struct Sample"},
      {outcome<Sample>, R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {outcome<Sample>, R"(1.5)", "invalid type: floating point `1.5`, expected struct Sample"},
      // An inner record names itself.
      {outcome<Nested>, R"({"inner":null})", "invalid type: null, expected struct Inner"},
      {outcome<Nested>, R"({"inner":{}})", "missing field `id`"},
      {outcome<Nested>, R"({"inner":["x"],"strict":true})", "ok"},
      // The array form: by position; only defaulted fields may be left off the end.
      {outcome<AllDefaults>, R"([])", "ok"},
      {outcome<OptionalFirst>, R"([])", "invalid length 0, expected struct OptionalFirst with 2 elements"},
      {outcome<OptionalFirst>, R"([null])", "invalid length 1, expected struct OptionalFirst with 2 elements"},
      {outcome<OptionalFirst>, R"([null,"b"])", "ok"},
      {outcome<OneField>, R"([])", "invalid length 0, expected struct OneField with 1 element"},
      {outcome<Sample>, R"(["d"])", "invalid length 1, expected struct Sample with 4 elements"},
      {outcome<Sample>, R"(["d",null])", "ok"},
      {outcome<Sample>, R"(["d",null,1,true])", "ok"},
      {outcome<Sample>, R"(["d",null,1,true,5])", "invalid length 5, expected fewer elements in array"},
      // A bad element before the end fails first.
      {outcome<Sample>, R"(["d",5,1,true,5])", "invalid type: integer `5`, expected a string"},
      {outcome<OneField>, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
  });
}

TEST(ReadRecord, IntegerAndFloatRanges) {
  run({
      {outcome<Numbers>, R"({"u16":65535})", "ok"},
      {outcome<Numbers>, R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {outcome<Numbers>, R"({"u16":70000})", "invalid value: integer `70000`, expected u16"},
      {outcome<Numbers>, R"({"u16":-1})", "invalid value: integer `-1`, expected u16"},
      {outcome<Numbers>, R"({"u16":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {outcome<Numbers>, R"({"u16":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {outcome<Numbers>, R"({"u16":1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {outcome<Numbers>, R"({"u16":-0})", "invalid type: floating point `-0.0`, expected u16"},
      {outcome<Numbers>, R"({"u16":"1"})", "invalid type: string \"1\", expected u16"},
      {outcome<Numbers>, R"({"u8":255})", "ok"},
      {outcome<Numbers>, R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {outcome<Numbers>, R"({"u32":4294967295})", "ok"},
      {outcome<Numbers>, R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {outcome<Numbers>, R"({"u64":18446744073709551615})", "ok"},
      {outcome<Numbers>, R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {outcome<Numbers>, R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {outcome<Numbers>, R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
      {outcome<Numbers>, R"({"size":true})", "invalid type: boolean `true`, expected usize"},
      {outcome<Numbers>, R"({"i32":2147483647})", "ok"},
      {outcome<Numbers>, R"({"i32":-2147483648})", "ok"},
      {outcome<Numbers>, R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {outcome<Numbers>, R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {outcome<Numbers>, R"({"i64":-9223372036854775808})", "ok"},
      {outcome<Numbers>, R"({"i64":9223372036854775807})", "ok"},
      {outcome<Numbers>, R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<Numbers>, R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {outcome<Numbers>, R"({"f32":1,"f64":-2})", "ok"},
      {outcome<Numbers>, R"({"f64":18446744073709551616})", "ok"},
      {outcome<Numbers>, R"({"f32":"1"})", "invalid type: string \"1\", expected f32"},
      {outcome<Numbers>, R"({"f64":null})", "ok"},
      {outcome<Numbers>, R"({"f64":[]})", "invalid type: sequence, expected f64"},
      {outcome<Numbers>, R"({"flag":0})", "invalid type: integer `0`, expected a boolean"},
      {outcome<Numbers>, R"({"list":{}})", "invalid type: map, expected a sequence"},
      {outcome<Numbers>, R"({"list":["a",2]})", "invalid type: integer `2`, expected a string"},
      {outcome<Numbers>, R"({"map":[]})", "invalid type: sequence, expected a map"},
      {outcome<Numbers>, R"({"map":{"a":1,"b":"2"}})", "invalid type: string \"2\", expected i64"},
      {outcome<Numbers>, R"({"any":{"x":[1,{"y":null}]},"inner":{"id":"i"}})", "ok"},
  });
}

TEST(ReadRecord, NumbersKeepTheirValues) {
  auto n = json::read<Numbers>(std::string_view(
      R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f32":16777217,"f64":0.1,"size":3})"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->u64, UINT64_MAX);
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->f32, 16777216.0f);  // the nearest single-precision value
  EXPECT_EQ(n->f64, 0.1);
  EXPECT_EQ(n->size, 3u);
}

TEST(ReadRecord, Enumerations) {
  run({
      {outcome<Car>, R"({"gear":"drive","harness":"claude-code"})", "ok"},
      {outcome<Car>, R"({"gear":{"drive":null},"harness":null})", "ok"},
      {outcome<Car>, R"({"gear":{"drive":1}})", "invalid type: integer `1`, expected unit"},
      {outcome<Car>, R"({"gear":{"drive":{}}})", "invalid type: map, expected unit"},
      {outcome<Car>, R"({"gear":{}})", "invalid value: map, expected map with a single key"},
      {outcome<Car>, R"({"gear":{"drive":null,"park":null}})", "invalid value: map, expected map with a single key"},
      {outcome<Car>, R"({"gear":{"reverse":null}})", "unknown variant `reverse`, expected `drive` or `park`"},
      {outcome<Car>, R"({"gear":3})", "invalid type: integer `3`, expected string or map"},
      {outcome<Car>, R"({"gear":"x"})", "unknown variant `x`, expected `drive` or `park`"},
      {outcome<Car>, R"({"gear":"Drive"})", "unknown variant `Drive`, expected `drive` or `park`"},
      {outcome<Car>, R"({"gear":"park","harness":"Codex"})",
       "unknown variant `Codex`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, "
       "`pi`, `opencode`, `antigravity`, `mock`"},
      {outcome<Car>, R"({"gear":"park","harness":"mock"})", "ok"},
      {outcome<Car>, R"({})", "missing field `gear`"},
  });
  auto lone = json::parse(R"("other")");
  ASSERT_TRUE(lone);
  auto read = json::read<Lone>(*lone);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unknown variant `other`, expected `only`");
  auto car = json::read<Car>(std::string_view(R"({"gear":{"drive":null},"harness":"antigravity"})"));
  ASSERT_TRUE(car);
  EXPECT_EQ(car->gear, Gear::Drive);
  EXPECT_EQ(car->harness, Harness::Antigravity);
}

TEST(ReadRecord, TaggedUnions) {
  run({
      {outcome<Command>, R"({"kind":"run","request":"r","messageId":"m"})", "ok"},
      // The tag may stand anywhere.
      {outcome<Command>, R"({"request":"r","messageId":"m","kind":"run"})", "ok"},
      {outcome<Command>, R"({"kind":"interrupt","extra":1})", "ok"},
      {outcome<Command>, R"({"request":"r"})", "missing field `kind`"},
      {outcome<Command>, R"({"kind":"stop"})",
       "unknown variant `stop`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      // A bad tag is reported before any bad field.
      {outcome<Command>, R"({"prompt":5,"kind":"bogus"})",
       "unknown variant `bogus`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {outcome<Command>, R"({"kind":"steer","prompt":5})", "invalid type: integer `5`, expected a string"},
      {outcome<Command>, R"({"kind":"steer"})", "missing field `prompt`"},
      {outcome<Command>, R"({"kind":null})", "invalid type: null, expected variant identifier"},
      // Straight from the params value a tag is never a position.
      {outcome<Command>, R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
      {outcome<Command>, R"([0,"r","m"])", "invalid type: integer `0`, expected variant identifier"},
      {outcome<Command>, R"("run")", "invalid type: string \"run\", expected internally tagged enum Command"},
      {outcome<Command>, R"(5)", "invalid type: integer `5`, expected internally tagged enum Command"},
      // The array form: tag first, then the fields by position.
      {outcome<Command>, R"(["run","r","m"])", "ok"},
      {outcome<Command>, R"([])", "missing field `kind`"},
      {outcome<Command>, R"(["run","r"])", "invalid length 1, expected struct variant Command::Run with 2 elements"},
      {outcome<Command>, R"(["run"])", "invalid length 0, expected struct variant Command::Run with 2 elements"},
      {outcome<Command>, R"(["respondInput","q"])",
       "invalid length 1, expected struct variant Command::RespondInput with 2 elements"},
      // Held-back elements left over use the sequence text.
      {outcome<Command>, R"(["run","r","m","x"])", "invalid length 3, expected 2 elements in sequence"},
      {outcome<Command>, R"(["steer","p",null,"x"])", "invalid length 3, expected 2 elements in sequence"},
      {outcome<Command>, R"(["interrupt",1])", "invalid length 1, expected 0 elements in sequence"},
      {outcome<Command>, R"(["steer","p"])", "ok"},
      // An enumeration held back inside a union also takes an empty object.
      {outcome<Command>, R"({"kind":"steer","prompt":"p","gear":{"park":{}}})", "ok"},
      {outcome<Command>, R"({"kind":"steer","prompt":"p","gear":{"park":1}})",
       "invalid type: integer `1`, expected unit"},
      // A union held back inside another takes a position as its tag.
      {outcome<Outer>, R"({"op":"relay","wrap":{"command":{"kind":0,"request":"r","messageId":"m"}}})", "ok"},
      {outcome<Outer>, R"({"op":"relay","wrap":{"command":[2]}})", "ok"},
      {outcome<Outer>, R"({"op":"relay","wrap":{"command":[4]}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {outcome<Outer>, R"({"op":"relay","wrap":{"command":[-1]}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {outcome<Outer>, R"({"op":1})", "invalid type: integer `1`, expected variant identifier"},
      // Records read from held-back values leave nothing over either.
      {outcome<Outer>, R"({"op":"relay","wrap":[["interrupt"]],"gear":"park"})", "ok"},
      {outcome<Outer>, R"({"op":"relay","wrap":[["interrupt"],1]})", "invalid length 2, expected 1 element in sequence"},
      {outcome<Outer>, R"(["relay",[["interrupt"]],"park","x"])", "invalid length 3, expected 2 elements in sequence"},
      {outcome<Outer>, R"(["relay"])", "invalid length 0, expected struct variant Outer::Relay with 2 elements"},
      {outcome<Outer>, R"({"op":"relay","wrap":{}})", "missing field `command`"},
      {outcome<Outer>, R"({"op":"relay","wrap":{"command":{"kind":"steer","prompt":"p","gear":{"park":{}}}},"gear":{"drive":{}}})",
       "ok"},
  });
  auto command = json::read<Command>(std::string_view(R"(["respondInput","q",["a","b"]])"));
  ASSERT_TRUE(command);
  ASSERT_EQ(command->index(), 3u);
  EXPECT_EQ(std::get<RespondInput>(*command).answers, (std::vector<std::string>{"a", "b"}));
  auto outer = json::read<Outer>(std::string_view(R"({"op":"relay","wrap":{"command":{"kind":1,"prompt":"p"}}})"));
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(std::get<Steer>(std::get<Relay>(*outer).wrap.command).prompt, "p");
}

TEST(ReadRecord, UnknownKeysRefused) {
  run({
      {outcome<Strict>, R"({"lease":"l","muted":true})", "ok"},
      {outcome<Strict>, R"({"lease":"l","reason":[1,{}]})",
       "unknown field `reason`, expected one of `lease`, `negotiationId`, `muted`"},
      // The unknown key fails at once, before later entries are read.
      {outcome<Strict>, R"({"reason":1,"lease":5})",
       "unknown field `reason`, expected one of `lease`, `negotiationId`, `muted`"},
      {outcome<Strict>, R"({"lease":5,"reason":1})", "invalid type: integer `5`, expected a string"},
      {outcome<StrictPair>, R"({"hostDeviceId":"h","x":1})", "unknown field `x`, expected `hostDeviceId` or `voice`"},
      {outcome<StrictPair>, R"({"hostDeviceId":"h"})", "missing field `voice`"},
      {outcome<StrictPair>, R"(["h"])", "invalid length 1, expected struct Lease with 2 elements"},
      {outcome<StrictPair>, R"(["h","v","w"])", "invalid length 3, expected fewer elements in array"},
      {outcome<StrictPair>, R"(7)", "invalid type: integer `7`, expected struct Lease"},
      // A second key answers for the same field; giving both fails on the later one.
      {outcome<Strict>, R"({"lease":"l","negotiation_id":"n"})", "ok"},
      {outcome<Strict>, R"({"negotiationId":"a","lease":"l","negotiation_id":"b"})", "duplicate field `negotiationId`"},
      {outcome<Strict>, R"({"negotiation_id":"a","negotiationId":"b"})", "duplicate field `negotiationId`"},
  });
}

TEST(ReadRecord, FlattenedParts) {
  run({
      {outcome<FileRequest>, R"({"path":"p","chatId":"c","other":[1]})", "ok"},
      // Own fields settle first: their missing key is reported before a bad flattened value.
      {outcome<FileRequest>, R"({"depth":"deep"})", "missing field `path`"},
      {outcome<FileRequest>, R"({"depth":"deep","path":"p"})", "invalid type: string \"deep\", expected u32"},
      {outcome<FileRequest>, R"({"depth":-1,"path":5})", "invalid type: integer `5`, expected a string"},
      // Only the object form is read.
      {outcome<FileRequest>, R"(["p"])", "invalid type: sequence, expected struct FileRequest"},
      {outcome<FileRequest>, R"(null)", "invalid type: null, expected struct FileRequest"},
      {outcome<Extras>, R"({"a":1,"name":"n","b":{"c":[]}})", "ok"},
      {outcome<Extras>, R"({"a":1})", "missing field `name`"},
  });
  auto request = json::read<FileRequest>(std::string_view(R"({"spaceId":"s","path":"p","depth":3})"));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->path, "p");
  EXPECT_EQ(request->target.space_id, "s");
  EXPECT_EQ(request->target.chat_id, std::nullopt);
  EXPECT_EQ(request->target.depth, 3u);
  auto extras = json::read<Extras>(std::string_view(R"({"z":1,"name":"n","a":{"c":[]}})"));
  ASSERT_TRUE(extras);
  ASSERT_EQ(extras->rest.size(), 2u);
  EXPECT_EQ(extras->rest.entries[0].first, "z");
  EXPECT_EQ(extras->rest.entries[1].first, "a");
  EXPECT_EQ(json::write(*extras), R"({"name":"n","z":1,"a":{"c":[]}})");
}

// A flattened group that has a flattened part of its own.
struct Layered {
  std::string id;
  Extras extras;
};
TESSARIN_JSON_RECORD(Layered, "Layered", (id, "id", required), (extras, "extras", flatten));

TEST(ReadRecord, NestedFlattenedParts) {
  auto layered = json::read<Layered>(std::string_view(R"({"x":1,"id":"i","name":"n","y":[2]})"));
  ASSERT_TRUE(layered) << layered.error().message();
  EXPECT_EQ(layered->extras.name, "n");
  ASSERT_EQ(layered->extras.rest.size(), 2u);
  EXPECT_EQ(layered->extras.rest.entries[0].first, "x");
  EXPECT_EQ(json::write(*layered), R"({"id":"i","name":"n","x":1,"y":[2]})");
  auto missing = json::read<Layered>(std::string_view(R"({"x":1,"id":"i"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `name`");
}

TEST(ReadRecord, UntaggedUnions) {
  run({
      {outcome<Query>, R"({"pattern":"a"})", "ok"},
      {outcome<Query>, R"({"pattern":["a","b"]})", "ok"},
      {outcome<Query>, R"({"pattern":5})", "data did not match any variant of untagged enum TextOrList"},
      {outcome<Query>, R"({"pattern":["a",5]})", "data did not match any variant of untagged enum TextOrList"},
  });
  auto query = json::read<Query>(std::string_view(R"({"pattern":["a","b"]})"));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->pattern.index(), 1u);
  EXPECT_EQ(json::write(*query), R"({"pattern":["a","b"]})");
}

TEST(ReadRecord, TypesReadFromStrings) {
  run({
      {outcome<Endpoint>, R"({"host":"h","port":"8080"})", "ok"},
      {outcome<Endpoint>, R"({"host":"h","port":null})", "ok"},
      {outcome<Endpoint>, R"({"host":"h","port":8080})", "invalid type: integer `8080`, expected a string"},
      {outcome<Endpoint>, R"({"host":"h","port":"80a"})", "invalid port `80a`"},
  });
  auto endpoint = json::read<Endpoint>(std::string_view(R"({"host":"h","port":"8080"})"));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port, Port{8080});
  EXPECT_EQ(json::write(*endpoint), R"({"host":"h","port":"8080"})");
}

// Each presence, read straight and held back (as a union's variant), in the
// object and the array form: what a missing key, a null and a missing
// trailing element give.
struct PresenceRow {
  int port = 1;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::optional<json::Value> extra;
};
TESSARIN_JSON_RECORD(PresenceRow, "PresenceRow",
                     (port, "port", defaulted),
                     (label, "label", optional),
                     (note, "note", default_absent),
                     (extra, "extra", nullable));
struct PresenceUnion : std::variant<PresenceRow> {
  using variant::variant;
};
TESSARIN_JSON_UNION(PresenceUnion, "PresenceUnion", "t", (PresenceRow, "row"));

TEST(ReadRecord, PresenceInEveryForm) {
  struct Row {
    const char* straight;
    const char* held;
    const char* expected;
  };
  const Row rows[] = {
      {R"({})", R"({"t":"row"})", "ok 1 - - absent"},
      {R"({"port":2,"label":null,"note":null,"extra":null})", R"({"t":"row","port":2,"label":null,"note":null,"extra":null})",
       "ok 2 - - null"},
      {R"({"label":"l","note":"n","extra":[5]})", R"({"label":"l","t":"row","note":"n","extra":[5]})", "ok 1 l n [5]"},
      {R"({"port":null})", R"({"t":"row","port":null})", "invalid type: null, expected i32"},
      {R"({"port":2.0})", R"({"t":"row","port":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"([])", R"(["row"])", "invalid length 1, expected struct PresenceRow with 4 elements"},
      {R"([5])", R"(["row",5])", "invalid length 1, expected struct PresenceRow with 4 elements"},
      {R"([5,null])", R"(["row",5,null])", "ok 5 - - absent"},
      {R"([5,"l","n"])", R"(["row",5,"l","n"])", "ok 5 l n absent"},
      {R"([5,null,null,null])", R"(["row",5,null,null,null])", "ok 5 - - null"},
      {R"([5,null,null,{}])", R"(["row",5,null,null,{}])", "ok 5 - - {}"},
      {R"([5,null,null,null,1])", R"(["row",5,null,null,null,1])", "invalid length 5, expected fewer elements in array"},
  };
  auto show_row = [](const PresenceRow& r) {
    return "ok " + std::to_string(r.port) + " " + r.label.value_or("-") + " " + r.note.value_or("-") + " " +
           (r.extra ? json::write(*r.extra) : "absent");
  };
  auto show = [&](const tessarin::Result<PresenceRow>& r) -> std::string {
    return r ? show_row(*r) : r.error().message();
  };
  for (const auto& row : rows) {
    EXPECT_EQ(show(json::read<PresenceRow>(std::string_view(row.straight))), row.expected) << row.straight;
    auto held = json::read<PresenceUnion>(std::string_view(row.held));
    std::string expected = row.expected;
    // Held back, the texts name the variant and left-over elements count as a sequence.
    if (expected.starts_with("invalid length 1"))
      expected = "invalid length 1, expected struct variant PresenceUnion::PresenceRow with 4 elements";
    if (expected.starts_with("invalid length 5")) expected = "invalid length 5, expected 4 elements in sequence";
    EXPECT_EQ(held ? show_row(std::get<PresenceRow>(*held)) : held.error().message(), expected) << row.held;
  }
}

// A keyed-only field (here first, before the positions) is read and written
// by key, has no position in the array form, and is not counted in its length
// texts: the array form reads as it did before the field was added.
struct KeyedRow {
  std::optional<std::string> title;
  std::string id;
  std::optional<std::string> note;
  bool flag = false;
};
TESSARIN_JSON_RECORD(KeyedRow, "KeyedRow",
                     (title, "title", default_absent, keyed_only),
                     (id, "id", required),
                     (note, "note", optional),
                     (flag, "flag", defaulted));
struct KeyedUnion : std::variant<KeyedRow> {
  using variant::variant;
};
TESSARIN_JSON_UNION(KeyedUnion, "KeyedUnion", "t", (KeyedRow, "row"));

TEST(ReadRecord, KeyedOnlyFieldsHaveNoPosition) {
  struct Row {
    const char* straight;
    const char* expected;  // the record as written, or the error
    const char* held_error = nullptr;  // the error held back, where it differs
  };
  const Row rows[] = {
      // The object form, with and without the field.
      {R"({"id":"a"})", R"({"id":"a","flag":false})"},
      {R"({"id":"a","title":"T"})", R"({"title":"T","id":"a","flag":false})"},
      {R"({"flag":true,"title":"T","id":"a","note":"n"})", R"({"title":"T","id":"a","note":"n","flag":true})"},
      {R"({"id":"a","title":null})", R"({"id":"a","flag":false})"},
      {R"({"id":"a","title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"title":"T"})", "missing field `id`"},
      // The array form of the old length: the field is absent.
      {R"(["a",null])", R"({"id":"a","flag":false})"},
      {R"(["a","n",true])", R"({"id":"a","note":"n","flag":true})"},
      // Its length texts count the other fields only.
      {R"([])", "invalid length 0, expected struct KeyedRow with 3 elements",
       "invalid length 0, expected struct variant KeyedUnion::KeyedRow with 3 elements"},
      {R"(["a"])", "invalid length 1, expected struct KeyedRow with 3 elements",
       "invalid length 1, expected struct variant KeyedUnion::KeyedRow with 3 elements"},
      // One element longer is refused as before, and no element is the field.
      {R"(["a","n",true,"T"])", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["T","a","n",true])", "invalid type: string \"n\", expected a boolean"},
  };
  for (const auto& row : rows) {
    auto straight = json::read<KeyedRow>(std::string_view(row.straight));
    EXPECT_EQ(straight ? json::write(*straight) : straight.error().message(), row.expected) << row.straight;

    std::string held_text = row.straight;
    if (held_text.starts_with("{")) held_text.insert(1, held_text.size() > 2 ? R"("t":"row",)" : R"("t":"row")");
    else held_text.insert(1, held_text.size() > 2 ? R"("row",)" : R"("row")");
    auto held = json::read<KeyedUnion>(std::string_view(held_text));
    std::string held_expected = row.held_error ? row.held_error : row.expected;
    if (held && held_expected.starts_with("{")) held_expected.insert(1, R"("t":"row",)");
    EXPECT_EQ(held ? json::write(*held) : held.error().message(), held_expected) << held_text;

    // Straight from text without a Value, where the object form reads.
    if (straight && row.straight[0] == '{') {
      auto direct = json::read_direct<KeyedRow>(row.straight);
      ASSERT_TRUE(direct) << row.straight;
      EXPECT_EQ(json::write(*direct), row.expected) << row.straight;
    }
  }
}

// A record that holds another and keeps its own keys for the held one's
// members.
struct Held {
  std::string text;
  std::vector<std::string> files;
  std::string unlisted;
};
struct Holder {
  std::string id;
  Held held;
  bool flag = false;
};
TESSARIN_JSON_RECORD(Holder, "Holder",
                     (id, "id", required),
                     (held, "text", required, within<&Held::text>),
                     (held, "files", defaulted, skip_default, within<&Held::files>),
                     (flag, "flag", defaulted, skip_default));

TEST(ReadRecord, FieldsWithinAHeldRecord) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"id":"a","text":"t"})", R"({"id":"a","text":"t"})"},
      {R"({"files":["x","y"],"text":"t","id":"a","flag":true})", R"({"id":"a","text":"t","files":["x","y"],"flag":true})"},
      {R"({"id":"a","text":"t","files":[]})", R"({"id":"a","text":"t"})"},
      {R"(["a","t",["x"],false])", R"({"id":"a","text":"t","files":["x"]})"},
      {R"({"id":"a"})", "missing field `text`"},
      {R"({"id":"a","text":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, expected] : rows) {
    auto read = json::read<Holder>(std::string_view(text));
    EXPECT_EQ(read ? json::write(*read) : read.error().message(), expected) << text;
  }
  auto read = json::read<Holder>(std::string_view(R"({"id":"a","text":"t","files":["x"]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->held.text, "t");
  EXPECT_EQ(read->held.files, std::vector<std::string>{"x"});
  EXPECT_TRUE(read->held.unlisted.empty());
}

// A defaulted list whose default is not empty: a given list replaces it,
// an empty one included; only a missing key keeps the default.
struct DefaultList {
  std::vector<std::string> names = {"first"};
};
TESSARIN_JSON_RECORD(DefaultList, "DefaultList", (names, "names", defaulted));

TEST(ReadRecord, AGivenListReplacesANonEmptyDefault) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {R"({})", {"first"}}, {R"({"names":[]})", {}}, {R"({"names":["a","b"]})", {"a", "b"}}, {R"([["c"]])", {"c"}}};
  for (const auto& [text, names] : rows) EXPECT_EQ(json::read<DefaultList>(std::string_view(text)).value().names, names) << text;
}

TEST(ReadRecord, RepeatedKeysInText) {
  // Straight from text a record key given twice fails; an unknown key may repeat.
  auto frame = json::read<ClientFrame>(std::string_view(R"({"id":1,"method":"A","id":2})"));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "duplicate field `id`");
  EXPECT_TRUE(json::read<ClientFrame>(std::string_view(R"({"id":1,"x":1,"x":2})")));
  // Values met before the repeat are read first, the first value of the
  // repeated key included.
  auto bad = json::read<ClientFrame>(std::string_view(R"({"id":1,"cancel":null,"id":2})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: null, expected a boolean");
  auto first_bad = json::read<ClientFrame>(std::string_view(R"({"id":"x","method":"A","id":2})"));
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error().message(), "invalid type: string \"x\", expected u64");
  auto later_bad = json::read<ClientFrame>(std::string_view(R"({"id":1,"id":2,"cancel":null})"));
  ASSERT_FALSE(later_bad);
  EXPECT_EQ(later_bad.error().message(), "duplicate field `id`");
  auto tag_first = json::read<Command>(std::string_view(R"({"kind":"stop","kind":"interrupt"})"));
  ASSERT_FALSE(tag_first);
  EXPECT_EQ(tag_first.error().message(),
            "unknown variant `stop`, expected one of `run`, `steer`, `interrupt`, `respondInput`");
  // Inside nested records too.
  auto nested = json::read<Nested>(std::string_view(R"({"inner":{"id":"a","id":"b"}})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "duplicate field `id`");
  auto tagged = json::read<Command>(std::string_view(R"({"kind":"interrupt","kind":"interrupt"})"));
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), "duplicate field `kind`");
  // A parsed value has merged the repeat: reading it sees one key.
  auto value = json::parse(R"({"id":1,"method":"A","id":2})");
  ASSERT_TRUE(value);
  auto merged = json::read<ClientFrame>(*value);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id, 2u);
  // read_parsed applies the text's check to the value, also after a copy
  // and in a value nested in another (a frame's params); a value built in
  // code reads as with read().
  const json::Value copy = *value;
  auto parsed = json::read_parsed<ClientFrame>(copy);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "duplicate field `id`");
  auto outer = json::parse(R"({"wrap":{"inner":{"id":"a","id":"b"}}})");
  ASSERT_TRUE(outer);
  json::Value params = *outer->find("wrap");
  auto nested_parsed = json::read_parsed<Nested>(std::move(params));
  ASSERT_FALSE(nested_parsed);
  EXPECT_EQ(nested_parsed.error().message(), "duplicate field `id`");
  auto unknown_repeat = json::read_parsed<ClientFrame>(*json::parse(R"({"id":1,"x":1,"x":2})"));
  ASSERT_TRUE(unknown_repeat);
  auto built = json::read_parsed<ClientFrame>(json::Value(json::Object{{json::Member{"id", 3}}}));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->id, 3u);
}

// The same straight from text, where repeated keys are checked.
template <class T>
std::string outcome_from_text(std::string_view text) {
  auto read = json::read<T>(text);
  return read ? "ok" : read.error().message();
}

TEST(ReadRecord, RepeatedKeysHeldBack) {
  // Keys held back for a union's variant or a flattened group are refused
  // when repeated, with the same text and at the same point as any record
  // key; the first value is the one read.
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {outcome_from_text<Command>, R"({"kind":"steer","prompt":"a","prompt":"b"})", "duplicate field `prompt`"},
      {outcome_from_text<Command>, R"({"prompt":"a","kind":"steer","gear":"park","prompt":"b"})", "duplicate field `prompt`"},
      {outcome_from_text<Command>, R"({"kind":"steer","prompt":1,"prompt":"b"})", "invalid type: integer `1`, expected a string"},
      {outcome_from_text<Command>, R"({"kind":"steer","prompt":"a","gear":"fly","prompt":"b"})",
       "unknown variant `fly`, expected `drive` or `park`"},
      {outcome_from_text<Command>, R"({"kind":"steer","prompt":"a","prompt":"b","gear":"fly"})", "duplicate field `prompt`"},
      {outcome_from_text<Command>, R"({"kind":"steer","prompt":"a","x":1,"x":2})", "ok"},
      {outcome_from_text<Outer>, R"({"op":"relay","wrap":{"command":{"kind":"steer","prompt":"a"}},"wrap":{}})",
       "duplicate field `wrap`"},
      {outcome_from_text<Outer>, R"({"op":"relay","wrap":{"command":{"kind":"run","request":"r","request":"s","messageId":"m"}}})",
       "duplicate field `request`"},
      {outcome_from_text<FileRequest>, R"({"path":"p","depth":1,"depth":2})", "duplicate field `depth`"},
      {outcome_from_text<FileRequest>, R"({"depth":"deep","path":"p","depth":2})", "invalid type: string \"deep\", expected u32"},
      {outcome_from_text<FileRequest>, R"({"path":"p","path":"q","depth":1,"depth":2})", "duplicate field `path`"},
      {outcome_from_text<FileRequest>, R"({"path":"p","other":1,"other":2})", "ok"},
      // A map that collects the rest holds unknown keys, which may repeat.
      {outcome_from_text<Extras>, R"({"name":"n","a":1,"a":2})", "ok"},
      {outcome_from_text<Extras>, R"({"name":"n","name":"m"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
  // The first value is the one kept.
  auto steer = json::read<Command>(std::string_view(R"({"kind":"steer","prompt":"a","gear":"park","gear":"drive"})"));
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().message(), "duplicate field `gear`");
  auto request = json::read<FileRequest>(std::string_view(R"({"path":"p","chatId":"c1","other":1})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target.chat_id, "c1");
  // Read from a parsed value the repeat is merged, as for any record key.
  auto merged = json::read<Command>(*json::parse(R"({"kind":"steer","prompt":"a","prompt":"b"})"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::get<Steer>(*merged).prompt, "b");
}

TEST(ReadRecord, ReadingAValueMovesItsStrings) {
  std::string big(1 << 20, 'x');
  json::Object object;
  object.set("id", json::Value(std::string(big)));
  json::Value value(std::move(object));
  const char* bytes = value.as_object().entries[0].value.as_string().data();
  auto inner = json::read<Inner>(std::move(value));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->id.data(), bytes);  // the same buffer, not a copy
  // Reading a const value leaves it whole.
  const json::Value kept = json::Value(json::Object{{json::Member{"id", "abc"}}});
  ASSERT_TRUE(json::read<Inner>(kept));
  EXPECT_EQ(kept.find("id")->as_string(), "abc");
}

}  // namespace
}  // namespace codec_test
