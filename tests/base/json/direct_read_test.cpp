// Reading a record straight from its text must give exactly what reading
// the parsed text gives: the same record where both succeed, and where the
// parsed text does not read, no record at all (read<T>(text) then reports
// the general reading's error, word for word). Each case also says whether
// the direct reading takes the text itself, so that the clean texts are
// shown to skip the Value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/test_records.hpp"

namespace codec_test {
namespace {

namespace json = tessarin::json;

// A frame header's shape: a required number and two defaulted texts.
struct Header {
  std::uint64_t seq = 0;
  std::string device;
  std::string batch_id = "none";
};
TESSARIN_JSON_RECORD(Header, "Header",
                     (seq, "seq", required), (device, "device", defaulted), (batch_id, "batchId", defaulted));

// Every integer width, signed and not, plain and optional.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::optional<std::uint32_t> ou32;
  std::optional<std::int64_t> oi64 = 3;
};
TESSARIN_JSON_RECORD(Widths, "Widths",
                     (u8, "u8", defaulted), (u16, "u16", defaulted), (u32, "u32", defaulted),
                     (i8, "i8", defaulted), (i16, "i16", defaulted), (i32, "i32", defaulted),
                     (i64, "i64", defaulted), (ou32, "ou32", optional), (oi64, "oi64", defaulted));

// The outcome of one reading: the record as compact text, or the error.
template <class T>
std::string shown(const tessarin::Result<T>& r) {
  return r ? "ok " + json::write(*r) : "error " + r.error().message();
}

// The reading of the parsed text, as read<T>(text) read before it had a
// direct path: parse, then read the value with the text's checks.
template <class T>
tessarin::Result<T> through_value(std::string_view text, json::Utf8 utf8) {
  auto value = json::parse(text, utf8);
  if (!value) return tessarin::fail(std::move(value.error()));
  return json::read_parsed<T>(std::move(*value));
}

struct Case {
  std::string text;
  bool direct;  // the direct reading takes it
  json::Utf8 utf8 = json::Utf8::unchecked;
};

template <class T>
void compare(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto general = through_value<T>(c.text, c.utf8);
    const auto direct = json::read_direct<T>(c.text, c.utf8);
    EXPECT_EQ(direct.has_value(), c.direct);
    if (direct) {
      ASSERT_TRUE(general) << general.error().message();
      EXPECT_EQ(json::write(*direct), json::write(*general));
    }
    EXPECT_EQ(shown(json::read<T>(c.text, c.utf8)), shown(general));
  }
}

TEST(ReadDirect, AFrameHeaderReadsAsItsParsedText) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  compare<Header>({
      {R"({"seq":5,"device":"d","batchId":"b"})", true},
      {R"( { "batchId" : "b" , "seq" : 5 } )", true},
      {"{\"seq\":5,\n\t\"device\":\"d\"}\n", true},
      {R"({"seq":5})", true},
      {R"({"seq":18446744073709551615})", true},
      // Unknown keys: skipped whatever they hold, and may repeat.
      {R"({"seq":5,"x":1,"x":2})", true},
      {R"({"seq":5,"x":{"seq":"no","y":[1,{"z":null}],"w":true},"v":[]})", true},
      {R"({"seq":5,"x":-0,"y":1.5e3,"z":1e-400,"w":-12})", true},
      {R"({"seq":5,"x":"\u00e9\n"})", true},
      {R"({"seq":1,"x":)" + deep + "}", true},
      // Escapes in values and keys.
      {R"({"seq":5,"device":"a\"b\\c\u00e9\ud83d\ude00\/"})", true},
      {R"({"se\u0071":5,"batch\u0049d":"x\ty"})", true},
      // What the general reading refuses, or reads only by its other rules.
      {R"({})", false},
      {R"({"device":"d"})", false},
      {R"({"seq":"5"})", false},
      {R"({"seq":-1})", false},
      {R"({"seq":18446744073709551616})", false},
      {R"({"seq":5.0})", false},
      {R"({"seq":5e0})", false},
      {R"({"seq":-0})", false},
      {R"({"seq":true})", false},
      {R"({"seq":null})", false},
      {R"({"seq":[5]})", false},
      {R"({"seq":{"n":5}})", false},
      {R"({"seq":5,"seq":6})", false},
      {R"({"seq":5,"device":"a","device":"b"})", false},
      {R"({"seq":5,"device":null})", false},
      {R"({"seq":5,"device":7})", false},
      {R"({"seq":5,"x":1e400})", false},
      {R"({"seq":5,"x":-1e400})", false},
      {R"({"seq":1,"x":)" + too_deep + "}", false},
      {R"([5,"d","b"])", false},
      {R"([5])", false},
      {R"([])", false},
      {R"("seq")", false},
      {"5", false},
      {"null", false},
      {"", false},
      {"   ", false},
      {R"({"seq":5} x)", false},
      {R"({"seq":5}{})", false},
      {R"({"seq":5,})", false},
      {R"({"seq":5)", false},
      {R"({"seq":5,"device":"d)", false},
      {R"({seq:5})", false},
      {R"({"seq":05})", false},
      {"{\"seq\":5,\"device\":\"\xff\"}", false},
      {"{\"seq\":5,\"x\":\"\xc3\"}", false},
      // A text the socket checked already is not checked again.
      {"{\"seq\":5,\"device\":\"\xff\"}", true, json::Utf8::checked},
      {std::string("{\"seq\":5,\"device\":\"a\0b\"}", 25), false},
  });
}

TEST(ReadDirect, IntegersAtTheEdgesOfTheirWidths) {
  compare<Widths>({
      {R"({"u8":255,"u16":65535,"u32":4294967295})", true},
      {R"({"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808})", true},
      {R"({"i8":127,"i16":32767,"i32":2147483647,"i64":9223372036854775807})", true},
      {R"({"ou32":null,"oi64":null})", true},
      {R"({"ou32":7,"oi64":-5})", true},
      {R"({})", true},
      {R"({"u8":256})", false},
      {R"({"u16":65536})", false},
      {R"({"u32":4294967296})", false},
      {R"({"u8":-1})", false},
      {R"({"i8":128})", false},
      {R"({"i8":-129})", false},
      {R"({"i16":-32769})", false},
      {R"({"i32":2147483648})", false},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"ou32":4294967296})", false},
      {R"({"ou32":-1})", false},
      {R"({"oi64":1.5})", false},
      {R"({"u8":"1"})", false},
  });
}

TEST(ReadDirect, PresencesAliasesAndUnknownKeys) {
  compare<Sample>({
      {R"({"deviceId":"d"})", true},
      {R"({"deviceId":"d","label":"l","port":1,"verbose":false})", true},
      {R"({"deviceId":"d","label":null,"verbose":null})", true},
      {R"({"deviceId":"d","port":null})", false},
      {R"({"label":"l"})", false},
      {R"({"deviceId":"d","verbose":"yes"})", false},
  });
  compare<Strict>({
      {R"({"lease":"l"})", true},
      {R"({"lease":"l","negotiationId":"n","muted":true})", true},
      {R"({"lease":"l","negotiation_id":"n"})", true},
      {R"({"lease":"l","negotiationId":null})", true},
      {R"({"lease":"l","negotiationId":"n","negotiation_id":"m"})", false},
      {R"({"lease":"l","other":1})", false},
      {R"({"other":1,"lease":"l"})", false},
  });
  compare<AllDefaults>({
      {R"({})", true},
      {R"({"a":1,"b":"x","c":false})", true},
      {R"({"c":null})", false},
      // A record with nothing required is still no scalar or list.
      {R"([])", false},
      {R"("x")", false},
      {"7", false},
      {"-7", false},
      {"2.5", false},
      {"true", false},
      {"null", false},
  });
}

// A record's Value fields hold what parsing the text gives them: every kind
// of value, nested ones built whole (with the keys they repeat), a null kept
// apart from absence where the field is nullable.
TEST(ReadDirect, ValueFieldsHoldTheParsedValue) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  compare<ClientFrame>({
      {R"({"id":1,"method":"Echo","params":1})", true},
      {R"({"id":1,"method":"Echo"})", true},
      {R"({"id":1,"method":"Echo","params":null})", true},
      {R"({"id":1,"method":"m","params":{"a":[1,-2,2.5,-0,"x\u00e9",true,null,{}],"b":{"c":[]}}})", true},
      {R"({"params":"text","id":2,"method":"m"})", true},
      {R"({"id":2,"params":-0})", true},
      {R"({"id":2,"params":-7})", true},
      {R"({"id":2,"params":1.5e300})", true},
      {R"({"id":2,"params":"a\"b\\c\ud83d\ude00"})", true},
      {R"({"id":2,"params":{"k\u0065y":1}})", true},
      {R"({"id":2,"params":{"a":1,"a":2,"b":3}})", true},
      {R"({"id":2,"params":[{"a":1},{"a":1,"a":[2]}]})", true},
      {R"({"id":3,"cancel":true})", true},
      {R"({"id":3,"x":{"params":1},"params":[[]]})", true},
      {R"({"id":1,"params":)" + deep + "}", true},
      {R"({"id":1,"params":)" + too_deep + "}", false},
      {R"({"id":2,"params":1,"params":2})", false},
      {R"({"id":2,"params":{"a":1e400}})", false},
      {R"({"id":2,"params":1e400})", false},
      {R"({"id":2,"params":[1,})", false},
      {R"({"id":2,"params":{"a":1})", false},
      {R"({"method":"m","params":{}})", false},
      {R"({"id":"2","params":{}})", false},
      {"{\"id\":2,\"params\":\"\xff\"}", false},
      {"{\"id\":2,\"params\":[\"\xff\"]}", true, json::Utf8::checked},
      {R"([2,"m",{}])", false},
  });
  compare<ServerFrame>({
      {R"({"id":1,"ok":1})", true},
      {R"({"id":1,"ok":null})", true},
      {R"({"id":1,"ok":{"stream":true}})", true},
      {R"({"id":1,"item":[1,{"a":null}]})", true},
      {R"({"id":1,"err":"failed"})", true},
      {R"({"id":1,"err":null})", true},
      {R"({"id":1,"done":true})", true},
      {R"({"id":1})", true},
      {R"({"id":1,"ok":1,"ok":2})", false},
      {R"({"id":1,"err":{}})", false},
  });
  // Parsing's record of repeated keys comes along with the value.
  const std::string repeated = R"({"id":2,"params":{"a":1,"b":2,"a":3}})";
  const auto direct = json::read_direct<ClientFrame>(repeated);
  ASSERT_TRUE(direct);
  const auto general = through_value<ClientFrame>(repeated, json::Utf8::unchecked);
  ASSERT_TRUE(general);
  EXPECT_FALSE(direct->params.as_object().repeats().empty());
  EXPECT_EQ(direct->params.as_object().repeats(), general->params.as_object().repeats());
  EXPECT_EQ(direct->params, general->params);
}

TEST(ReadDirect, LeavesOtherShapesOfRecordToTheGeneralReading) {
  EXPECT_TRUE(json::detail::reads_direct(json::type_of<Header>()));
  EXPECT_TRUE(json::detail::reads_direct(json::type_of<Strict>()));
  EXPECT_TRUE(json::detail::reads_direct(json::type_of<ClientFrame>()));
  EXPECT_TRUE(json::detail::reads_direct(json::type_of<ServerFrame>()));
  // Floats, lists, maps, nested records, enumerations, unions, text types
  // and flattened parts.
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Numbers>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Nested>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Car>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Command>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Endpoint>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<FileRequest>()));
  EXPECT_FALSE(json::detail::reads_direct(json::type_of<Extras>()));
  EXPECT_FALSE(json::read_direct<Numbers>(R"({"u8":1})"));
  EXPECT_EQ(shown(json::read<Numbers>(std::string_view(R"({"u8":1})"))),
            shown(through_value<Numbers>(R"({"u8":1})", json::Utf8::unchecked)));
}

}  // namespace
}  // namespace codec_test
