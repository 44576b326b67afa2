// The argument records' reading rules and their failure texts, as the agent
// reads them after "invalid arguments: ".
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "mcp/tools/arguments.hpp"

namespace tessarin::mcp {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

template <class T>
std::string reading(std::string_view text) {
  auto record = parse_args<T>(parse(text));
  return record ? "ok" : record.error().message();
}

TEST(McpArguments, FailureTextsNameTheFirstProblem) {
  struct Case {
    std::string name;
    std::string got;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"empty ChatArgs", reading<ChatArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty ReadChatArgs", reading<ReadChatArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty WaitArgs", reading<WaitArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty SendArgs: chat before text", reading<SendArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty RespondArgs", reading<RespondArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty ArchiveArgs", reading<ArchiveArgs>("{}"), "invalid arguments: missing field `chat`"},
      {"empty ListModelsArgs", reading<ListModelsArgs>("{}"), "invalid arguments: missing field `harness`"},
      {"empty BatchArgs", reading<BatchArgs>("{}"), "invalid arguments: missing field `requests`"},
      {"empty ShowVisualArgs", reading<ShowVisualArgs>("{}"), "invalid arguments: missing field `script`"},
      {"empty DeviceArgs", reading<DeviceArgs>("{}"), "ok"},
      {"empty ListChatsArgs", reading<ListChatsArgs>("{}"), "ok"},
      {"empty CreateChatArgs", reading<CreateChatArgs>("{}"), "ok"},
      {"null arguments", reading<ChatArgs>("null"), "invalid arguments: invalid type: null, expected struct ChatArgs"},
      {"string arguments", reading<ChatArgs>(R"("c")"),
       R"(invalid arguments: invalid type: string "c", expected struct ChatArgs)"},
      {"chat a number", reading<ChatArgs>(R"({"chat":5})"), "invalid arguments: invalid type: integer `5`, expected a string"},
      {"other capitals", reading<ChatArgs>(R"({"Chat":"c"})"), "invalid arguments: missing field `chat`"},
      {"unknown members skipped", reading<ChatArgs>(R"({"chat":"c","x":[1,{"y":2}]})"), "ok"},
      {"limit null", reading<ReadChatArgs>(R"({"chat":"c","limit":null})"), "ok"},
      {"offset null", reading<ReadChatArgs>(R"({"chat":"c","offset":null})"),
       "invalid arguments: invalid type: null, expected usize"},
      {"include_reasoning null", reading<ReadChatArgs>(R"({"chat":"c","include_reasoning":null})"),
       "invalid arguments: invalid type: null, expected a boolean"},
      {"include_tools null", reading<ReadChatArgs>(R"({"chat":"c","include_tools":null})"), "ok"},
      {"limit 20.0", reading<ReadChatArgs>(R"({"chat":"c","limit":20.0})"),
       "invalid arguments: invalid type: floating point `20.0`, expected usize"},
      {"limit as a string", reading<ReadChatArgs>(R"({"chat":"c","limit":"20"})"),
       R"(invalid arguments: invalid type: string "20", expected usize)"},
      {"timeout -5", reading<WaitArgs>(R"({"chat":"c","timeout_secs":-5})"),
       "invalid arguments: invalid value: integer `-5`, expected u64"},
      {"timeout 0", reading<WaitArgs>(R"({"chat":"c","timeout_secs":0})"), "ok"},
      {"timeout too large", reading<WaitArgs>(R"({"chat":"c","timeout_secs":18446744073709551616})"),
       "invalid arguments: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"chat first wrong", reading<SendArgs>(R"({"chat":5,"text":true})"),
       "invalid arguments: invalid type: integer `5`, expected a string"},
      {"text first wrong", reading<SendArgs>(R"({"text":true,"chat":5})"),
       "invalid arguments: invalid type: boolean `true`, expected a string"},
      {"empty strings", reading<ChatArgs>(R"({"chat":""})"), "ok"},
      {"no requests", reading<BatchArgs>(R"({"requests":[]})"), "ok"},
      {"requests not a list", reading<BatchArgs>(R"({"requests":"x"})"),
       R"(invalid arguments: invalid type: string "x", expected a sequence)"},
      {"kind Side", reading<CreateChatArgs>(R"({"kind":"Side"})"),
       "invalid arguments: unknown variant `Side`, expected `chat` or `side`"},
      {"kind as a map", reading<CreateChatArgs>(R"({"kind":{"side":null}})"), "ok"},
      {"kind as an empty map", reading<CreateChatArgs>(R"({"kind":{}})"),
       "invalid arguments: invalid value: map, expected map with a single key"},
      {"kind a number", reading<CreateChatArgs>(R"({"kind":1})"),
       "invalid arguments: invalid type: integer `1`, expected string or map"},
      {"answer without labels", reading<RespondArgs>(R"({"chat":"c","answers":[{"question_id":"q"}]})"),
       "invalid arguments: missing field `labels`"},
      {"answers a map", reading<RespondArgs>(R"({"chat":"c","answers":{}})"),
       "invalid arguments: invalid type: map, expected a sequence"},
      {"answer labels not strings", reading<RespondArgs>(R"({"chat":"c","answers":[["q",[1]]]})"),
       "invalid arguments: invalid type: integer `1`, expected a string"},
      {"asset a number", reading<ShowVisualArgs>(R"({"script":"s","title":"t","assets":{"a.png":1}})"),
       "invalid arguments: invalid type: integer `1`, expected a string"},
      {"array form", reading<ChatArgs>(R"(["c"])"), "ok"},
      {"empty array", reading<ChatArgs>("[]"), "invalid arguments: invalid length 0, expected struct ChatArgs with 1 element"},
      {"array too long", reading<ChatArgs>(R"(["a","b"])"),
       "invalid arguments: invalid length 2, expected fewer elements in array"},
      {"short WaitArgs", reading<WaitArgs>(R"(["c"])"),
       "invalid arguments: invalid length 1, expected struct WaitArgs with 2 elements"},
      {"ShowVisualArgs without assets", reading<ShowVisualArgs>(R"(["s","t"])"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expect);
  }
}

TEST(McpArguments, ValuesLandInTheirFields) {
  auto visual = parse_args<ShowVisualArgs>(parse(R"({"script":"s","title":"t","assets":{"b.png":"/b","a.png":"/a"}})"));
  ASSERT_TRUE(visual);
  ASSERT_EQ(visual->assets.size(), 2u);
  EXPECT_EQ(visual->assets.begin()->first, "a.png");

  auto create = parse_args<CreateChatArgs>(parse(R"({"kind":"side","cloud":true,"timeout_secs":0,"wait":false})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->kind, ChatKind::Side);
  EXPECT_TRUE(create->cloud);
  EXPECT_EQ(create->timeout_secs, 0u);

  auto read = parse_args<ReadChatArgs>(parse(R"(["c",null,3,true,null])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 3u);
  EXPECT_TRUE(read->include_reasoning);
  EXPECT_FALSE(read->limit);
  EXPECT_FALSE(read->include_tools);

  auto respond = parse_args<RespondArgs>(parse(R"({"chat":"c"})"));
  ASSERT_TRUE(respond);
  EXPECT_TRUE(respond->answers.empty());
}

}  // namespace
}  // namespace tessarin::mcp
