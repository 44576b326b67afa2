// The forms the RPC side reads: a design console entry, an agent sign-in
// started elsewhere (object or array, mode as text or one-key object), and
// the Cloud params rule. Values come parsed from text, as frames give them.
#include <gtest/gtest.h>

#include <string>

#include "api/reads/read_forms.hpp"
#include "api_test_util.hpp"

namespace tessarin::api {
namespace {

using testing::read_outcome;

// One input and its result, shared by the tests below; the reader is named in each loop instead of
// in the row.
struct Case {
  // JSON text, parsed before the reader sees it.
  std::string_view text;
  // The record written out again, or "error: " and the message.
  std::string_view expected;
};

TEST(ReadForms, ConsoleReport) {
  // Only message has a default, the empty string, and it refuses null; for level and line null
  // counts as absent. A repeated key is an error only when the record knows it: level twice fails,
  // x twice is skipped. The line number must fit 32 unsigned bits, so 4294967296, one past the
  // largest, is refused just as -1 is.
  const Case cases[] = {
      {R"({})", R"({"message":""})"},
      {R"({"message":"boom","level":"error","line":12,"stack":"at x","source":"a.js","extra":[1]})",
       R"({"level":"error","message":"boom","source":"a.js","line":12,"stack":"at x"})"},
      {R"({"level":null,"line":null})", R"({"message":""})"},
      {R"({"level":"log","level":"warn"})", "error: duplicate field `level`"},
      {R"({"x":1,"x":2,"message":"m"})", R"({"message":"m"})"},
      {R"({"message":null})", "error: invalid type: null, expected a string"},
      {R"({"line":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"line":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"("boom")", "error: invalid type: string \"boom\", expected struct ConsoleReport"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(read_console_report, c.text), c.expected) << c.text;
}

TEST(ReadForms, AgentLoginStart) {
  // The mode {"browser":null} means the same as "browser" and is written back as plain text; the
  // object needs exactly one key, and its value must be null. Mode names are case sensitive. In
  // the array form the port may be left off, so three elements read, two lack the mode, and five
  // are too many. The port must fit 16 bits: 65536 is the first value refused.
  const Case cases[] = {
      {R"({"loginId":"l","url":"u","mode":"browser"})", R"({"loginId":"l","url":"u","mode":"browser"})"},
      {R"({"mode":"paste-code","callbackPort":1455,"url":"u","loginId":"l","other":true})",
       R"({"loginId":"l","url":"u","mode":"paste-code","callbackPort":1455})"},
      {R"({"loginId":"l","url":"u","mode":{"browser":null}})", R"({"loginId":"l","url":"u","mode":"browser"})"},
      {R"({"loginId":"l","url":"u","mode":"browser","callbackPort":null})", R"({"loginId":"l","url":"u","mode":"browser"})"},
      {R"(["l","u","browser"])", R"({"loginId":"l","url":"u","mode":"browser"})"},
      {R"(["l","u",{"paste-code":null},8080])", R"({"loginId":"l","url":"u","mode":"paste-code","callbackPort":8080})"},
      {R"(["l","u"])", "error: invalid length 2, expected struct AgentLoginStart with 4 elements"},
      {R"(["l","u","browser",1,2])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"loginId":"l","url":"u","mode":"Browser"})", "error: unknown variant `Browser`, expected `paste-code` or `browser`"},
      {R"({"loginId":"l","url":"u","mode":{"browser":null,"paste-code":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"loginId":"l","url":"u","mode":{"browser":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"loginId":"l","mode":"browser"})", "error: missing field `url`"},
      {R"({"loginId":"l","url":"u","url":"v","mode":"browser"})", "error: duplicate field `url`"},
      {R"({"loginId":"l","url":"u","mode":"browser","callbackPort":65536})",
       "error: invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(read_agent_login_start, c.text), c.expected) << c.text;
}

// A params type with nothing required, and one with a required key.
struct UsageParams {
  // Left out of the written text when unset, as the null row below shows.
  std::optional<std::string> org_id;
  // Written even when absent from the input, as false.
  bool detailed = false;
};
// Ties each member to its JSON key and to its rule for absence. The quoted type name is the one
// that reading errors show, and the members listed give the count of 2 in the length error.
TESSARIN_JSON_RECORD(UsageParams, "UsageParams", (org_id, "orgId", optional), (detailed, "detailed", defaulted));
struct ChatParams {
  std::string chat_id;
};
// With its only key required, this type shows what happens when absent params meet a reader that
// needs something.
TESSARIN_JSON_RECORD(ChatParams, "ChatParams", (chat_id, "chatId", required));

// cloud_params is checked alone first, then through read_cloud_params, which must apply the same
// rule before it reads the type.
TEST(ReadForms, CloudParamsReadAbsentAsAnEmptyObject) {
  // A default-built value stands for params that were not sent.
  EXPECT_EQ(cloud_params(json::Value()), json::Value(json::Object{}));
  // An empty array is passed on unchanged; turning it into an object would hide a caller's wrong
  // form.
  EXPECT_EQ(cloud_params(json::Value(json::Array{})), json::Value(json::Array{}));
  // The null and {} rows must agree. An empty array fails even though both members may be left out
  // of an object, so leniency about keys does not carry over to the array form.
  const Case usage[] = {
      {"null", R"({"detailed":false})"},
      {"{}", R"({"detailed":false})"},
      {R"({"orgId":"o","detailed":true})", R"({"orgId":"o","detailed":true})"},
      // Only null stands for absent params; anything else goes to the reader as it is.
      {"[]", "error: invalid length 0, expected struct UsageParams with 2 elements"},
      {"false", "error: invalid type: boolean `false`, expected struct UsageParams"},
      {R"({"orgId":"a","orgId":"b"})", "error: duplicate field `orgId`"},
  };
  for (const auto& c : usage) EXPECT_EQ(read_outcome(read_cloud_params<UsageParams>, c.text), c.expected) << c.text;
  // Null becomes an empty object first, so the error names the missing chatId and does not
  // complain about the type null.
  const Case chat[] = {
      {"null", "error: missing field `chatId`"},
      {R"({"chatId":"c"})", R"({"chatId":"c"})"},
      {R"("c")", "error: invalid type: string \"c\", expected struct ChatParams"},
  };
  for (const auto& c : chat) EXPECT_EQ(read_outcome(read_cloud_params<ChatParams>, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessarin::api
