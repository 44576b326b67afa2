// The params of Mutate as the frame's text gives them: every operation's
// keys in both forms, defaults and absences, the order in which failures are
// found (tag before fields, first bad value in the object's order, missing
// keys in declaration order) and the texts of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/mutate/mutate_params.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

struct Case {
  std::string_view text;
  std::string expected;  // the record written back, or "error: " and the message
};

std::string mutate(std::string_view text) { return testing::read_outcome(read_mutate_params, text); }

constexpr std::string_view all_ops =
    "`createChat`, `createSpace`, `renameSpace`, `deleteSpace`, `renameChat`, `setChatBranch`, `setChatCwd`, "
    "`setChatActivity`, `setChatHost`, `setChatArchived`, `changeSidebarPin`, `setChatConfig`, `deleteChat`, "
    "`renameDevice`, `removeDevice`, `setMesh`, `setChatSnooze`, `setSettleOnMerge`, `setChatSettleOnMerge`, "
    "`setSettleIdleDays`, `setLimitResume`, `setChatLimitResume`, `linkChatPullRequest`, `unlinkChatPullRequest`, "
    "`markChatSeen`";

std::string unknown_op(std::string_view op) {
  return "error: unknown variant `" + std::string(op) + "`, expected one of " + std::string(all_ops);
}

// Every operation with every key given, in the object form and in the array
// form: both read to the same record, which writes back as the object.
TEST(MutateParams, EveryOperationInBothForms) {
  struct Op {
    std::string_view object;
    std::string_view array;
  };
  const Op ops[] = {
      {R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":"d1","config":{"harness":"codex","model":"m","reasoning":"high","modelOptions":{"fast":true},"sandbox":"read-only"},"branch":"b","cwd":"/w","parentChatId":"c0","cloud":true})",
       R"(["createChat","c1","s1","d1",["codex","m","high",{"fast":true},"read-only"],"b","/w","c0",true])"},
      {R"({"op":"createSpace","spaceId":"s1","deviceId":"d1","path":"/p","name":"N","gitDetected":true,"githubRepo":"o/r"})",
       R"(["createSpace","s1","d1","/p","N",true,"o/r"])"},
      {R"({"op":"renameSpace","spaceId":"s1","name":"N"})", R"(["renameSpace","s1","N"])"},
      {R"({"op":"deleteSpace","spaceId":"s1"})", R"(["deleteSpace","s1"])"},
      {R"({"op":"renameChat","chatId":"c1","title":"T"})", R"(["renameChat","c1","T"])"},
      {R"({"op":"setChatBranch","chatId":"c1","branch":"b"})", R"(["setChatBranch","c1","b"])"},
      {R"({"op":"setChatCwd","chatId":"c1","cwd":"/w"})", R"(["setChatCwd","c1","/w"])"},
      {R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":-9223372036854775808,"createdAt":9223372036854775807})",
       R"(["setChatActivity","c1",-9223372036854775808,9223372036854775807])"},
      {R"({"op":"setChatHost","chatId":"c1","deviceId":"d1"})", R"(["setChatHost","c1","d1"])"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":true})", R"(["setChatArchived","c1",true])"},
      {R"({"op":"changeSidebarPin","change":{"action":"unpin","sessionId":"c1"}})",
       R"(["changeSidebarPin",["unpin","c1"]])"},
      {R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"mock","model":null,"reasoning":null,"modelOptions":{},"sandbox":"danger-full-access"}})",
       R"(["setChatConfig","c1",["mock",null,null,{},"danger-full-access"]])"},
      {R"({"op":"deleteChat","chatId":"c1"})", R"(["deleteChat","c1"])"},
      {R"({"op":"renameDevice","deviceId":"d1","name":"Laptop"})", R"(["renameDevice","d1","Laptop"])"},
      {R"({"op":"removeDevice","deviceId":"d1"})", R"(["removeDevice","d1"])"},
      {R"({"op":"setMesh","agents":true,"deviceId":"d1","takesWork":false})", R"(["setMesh",true,"d1",false])"},
      {R"({"op":"setChatSnooze","chatId":"c1","until":99})", R"(["setChatSnooze","c1",99])"},
      {R"({"op":"setSettleOnMerge","on":true})", R"(["setSettleOnMerge",true])"},
      {R"({"op":"setChatSettleOnMerge","chatId":"c1","on":false})", R"(["setChatSettleOnMerge","c1",false])"},
      {R"({"op":"setSettleIdleDays","days":4294967295})", R"(["setSettleIdleDays",4294967295])"},
      {R"({"op":"setLimitResume","on":false})", R"(["setLimitResume",false])"},
      {R"({"op":"setChatLimitResume","chatId":"c1","on":true})", R"(["setChatLimitResume","c1",true])"},
      {R"({"op":"linkChatPullRequest","chatId":"c1","url":"https://github.com/o/r/pull/5","byAgent":true})",
       R"(["linkChatPullRequest","c1","https://github.com/o/r/pull/5",true])"},
      {R"({"op":"unlinkChatPullRequest","chatId":"c1","url":"u"})", R"(["unlinkChatPullRequest","c1","u"])"},
      {R"({"op":"markChatSeen","chatId":"c1","at":-5})", R"(["markChatSeen","c1",-5])"},
  };
  static_assert(std::size(ops) == std::variant_size_v<MutateParams::variant>);
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    EXPECT_EQ(mutate(ops[i].object), ops[i].object);
    EXPECT_EQ(mutate(ops[i].array), ops[i].object);
    auto read = read_mutate_params(json::parse(ops[i].object).value());
    ASSERT_TRUE(read) << ops[i].object;
    EXPECT_EQ(read->index(), i) << ops[i].object;
    // The op text comes back from the record, for the messages that name it.
    EXPECT_NE(ops[i].object.find("\"op\":\"" + std::string(mutate_op(*read)) + "\""), std::string_view::npos);
  }
}

// What is left out takes its absence or default; only the trailing
// default-absent or defaulted fields may be left off an array.
TEST(MutateParams, AbsencesAndDefaults) {
  const Case cases[] = {
      {R"({"op":"createChat","chatId":"c1"})", R"({"op":"createChat","chatId":"c1","cloud":false})"},
      {R"({"op":"createChat","chatId":"c1","config":null,"spaceId":null,"parentChatId":null})",
       R"({"op":"createChat","chatId":"c1","cloud":false})"},
      {R"(["createChat","c1"])", R"({"op":"createChat","chatId":"c1","cloud":false})"},
      {R"(["createChat","c1",null,"d1"])", R"({"op":"createChat","chatId":"c1","deviceId":"d1","cloud":false})"},
      {R"({"op":"setMesh"})", R"({"op":"setMesh"})"},
      {R"(["setMesh"])", R"({"op":"setMesh"})"},
      {R"(["setMesh",false])", R"({"op":"setMesh","agents":false})"},
      {R"({"op":"setMesh","deviceId":"d1","takesWork":true})", R"({"op":"setMesh","deviceId":"d1","takesWork":true})"},
      {R"(["createSpace","s1","d1","/p"])",
       R"({"op":"createSpace","spaceId":"s1","deviceId":"d1","path":"/p","gitDetected":false})"},
      {R"({"op":"renameSpace","spaceId":"s1"})", R"({"op":"renameSpace","spaceId":"s1"})"},
      {R"({"op":"renameSpace","spaceId":"s1","name":null})", R"({"op":"renameSpace","spaceId":"s1"})"},
      {R"(["renameSpace","s1"])", R"({"op":"renameSpace","spaceId":"s1"})"},
      {R"(["setChatActivity","c1",5])", R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":5})"},
      {R"({"op":"setChatActivity","chatId":"c1","createdAt":7})", R"({"op":"setChatActivity","chatId":"c1","createdAt":7})"},
      {R"({"op":"setChatSnooze","chatId":"c1","until":null})", R"({"op":"setChatSnooze","chatId":"c1"})"},
      {R"(["setChatSnooze","c1"])", R"({"op":"setChatSnooze","chatId":"c1"})"},
      {R"(["linkChatPullRequest","c1","u"])", R"({"op":"linkChatPullRequest","chatId":"c1","url":"u","byAgent":false})"},
      {R"({"op":"markChatSeen","chatId":"c1"})", R"({"op":"markChatSeen","chatId":"c1"})"},
      {R"(["markChatSeen","c1"])", R"({"op":"markChatSeen","chatId":"c1"})"},
      // Values are judged by type only: empty texts, negative times, zero days.
      {R"({"op":"renameChat","chatId":"","title":""})", R"({"op":"renameChat","chatId":"","title":""})"},
      {R"({"op":"setSettleIdleDays","days":0})", R"({"op":"setSettleIdleDays","days":0})"},
      {R"({"op":"setChatSnooze","chatId":"c1","until":-1})", R"({"op":"setChatSnooze","chatId":"c1","until":-1})"},
      // "op" may stand anywhere; keys the operation does not have are skipped unread.
      {R"({"title":"T","chatId":"c1","op":"renameChat"})", R"({"op":"renameChat","chatId":"c1","title":"T"})"},
      {R"({"op":"deleteChat","chatId":"c1","title":true,"x":[{"x":[]}],"ChatId":5})", R"({"op":"deleteChat","chatId":"c1"})"},
      {R"({"op":"setSettleOnMerge","on":true,"chatId":5,"x":1,"x":2})", R"({"op":"setSettleOnMerge","on":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mutate(c.text), c.expected) << c.text;
}

TEST(MutateParams, Refusals) {
  const Case cases[] = {
      // Not an object or an array.
      {"null", "error: invalid type: null, expected internally tagged enum MutateParams"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum MutateParams"},
      {R"("renameChat")", "error: invalid type: string \"renameChat\", expected internally tagged enum MutateParams"},
      // The tag: missing, not a string, not a name; reported before any field.
      {R"({"chatId":"c1"})", "error: missing field `op`"},
      {R"({"chatId":5,"title":"T"})", "error: missing field `op`"},
      {"[]", "error: missing field `op`"},
      {R"({"op":3})", "error: invalid type: integer `3`, expected variant identifier"},
      {R"([0,"c1"])", "error: invalid type: integer `0`, expected variant identifier"},
      {R"({"op":null})", "error: invalid type: null, expected variant identifier"},
      {R"({"op":{"deleteChat":null},"chatId":"c1"})", "error: invalid type: map, expected variant identifier"},
      {R"({"chatId":5,"op":"nope"})", "error: unknown variant `nope`, expected one of "},
      {R"({"op":"deleteChat","op":"renameChat","chatId":"c1"})", "error: duplicate field `op`"},
      // Fields: the first bad value in the object's order, then the first
      // missing required key in declaration order.
      {R"({"op":"deleteChat","chatId":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"op":"deleteChat","chatId":5,"title":true})", "error: invalid type: integer `5`, expected a string"},
      {R"({"op":"setChatArchived","archived":1,"chatId":7})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"op":"renameChat","chatId":"c1"})", "error: missing field `title`"},
      {R"({"op":"renameChat"})", "error: missing field `chatId`"},
      {R"({"op":"renameChat","title":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"op":"createSpace","path":"/p"})", "error: missing field `spaceId`"},
      {R"({"op":"createSpace","spaceId":"s1","path":"/p"})", "error: missing field `deviceId`"},
      {R"({"op":"renameDevice","deviceId":"d1"})", "error: missing field `name`"},
      {R"({"op":"setChatConfig","chatId":"c1"})", "error: missing field `config`"},
      {R"({"op":"changeSidebarPin"})", "error: missing field `change`"},
      {R"({"op":"setSettleIdleDays"})", "error: missing field `days`"},
      {R"({"op":"deleteChat","chatId":"a","chatId":"b"})", "error: duplicate field `chatId`"},
      {R"({"op":"renameChat","chatId":null,"title":"T"})", "error: invalid type: null, expected a string"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":null})", "error: invalid type: null, expected a boolean"},
      // Defaulted booleans take no null.
      {R"({"op":"createChat","chatId":"c1","cloud":null})", "error: invalid type: null, expected a boolean"},
      {R"({"op":"createSpace","spaceId":"s","deviceId":"d","path":"/p","gitDetected":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"op":"linkChatPullRequest","chatId":"c1","url":"u","byAgent":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"op":"setMesh","agents":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      // Integers.
      {R"({"op":"setSettleIdleDays","days":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":2.0})", "error: invalid type: floating point `2.0`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":"2"})", "error: invalid type: string \"2\", expected u32"},
      {R"({"op":"markChatSeen","chatId":"c1","at":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"markChatSeen","chatId":"c1","at":1e3})", "error: invalid type: floating point `1000.0`, expected i64"},
      {R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"setChatSnooze","chatId":"c1","until":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64"},
      // The array form: too short before a required field, too long.
      {R"(["renameChat","c1"])", "error: invalid length 1, expected struct variant MutateParams::RenameChat with 2 elements"},
      {R"(["renameChat","c1","T","x"])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["deleteChat"])", "error: invalid length 0, expected struct variant MutateParams::DeleteChat with 1 element"},
      {R"(["deleteChat","c1","x"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["createChat"])", "error: invalid length 0, expected struct variant MutateParams::CreateChat with 8 elements"},
      {R"(["createChat","c1",null,null,null,null,null,null,false,1])", "error: invalid length 9, expected 8 elements in sequence"},
      {R"(["createSpace","s1","d1"])", "error: invalid length 2, expected struct variant MutateParams::CreateSpace with 6 elements"},
      {R"(["setChatActivity"])", "error: invalid length 0, expected struct variant MutateParams::SetChatActivity with 3 elements"},
      {R"(["setChatConfig","c1"])", "error: invalid length 1, expected struct variant MutateParams::SetChatConfig with 2 elements"},
      {R"(["changeSidebarPin"])", "error: invalid length 0, expected struct variant MutateParams::ChangeSidebarPin with 1 element"},
      {R"(["linkChatPullRequest","c1"])",
       "error: invalid length 1, expected struct variant MutateParams::LinkChatPullRequest with 3 elements"},
      {R"(["markChatSeen"])", "error: invalid length 0, expected struct variant MutateParams::MarkChatSeen with 2 elements"},
      {R"(["setMesh",true,"d1",false,true])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"(["setSettleIdleDays",-1])", "error: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    const std::string got = mutate(c.text);
    if (c.expected.ends_with("expected one of ")) EXPECT_EQ(got, unknown_op("nope")) << c.text;
    else EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(MutateParams, UnknownOpListsEveryOperation) {
  // Tags are matched exactly, case included.
  for (std::string_view op : {"RenameChat", "renamechat", "rename_chat", "", "createchat", " deleteChat"}) {
    const std::string text = R"({"op":")" + std::string(op) + R"(","chatId":"c1","title":"T"})";
    EXPECT_EQ(mutate(text), unknown_op(op)) << text;
  }
  EXPECT_EQ(mutate(R"(["setchatconfig","c1"])"), unknown_op("setchatconfig"));
}

// A failure reaches the caller as the reading error, which the dispatcher
// wraps as bad params.
TEST(MutateParams, FailureIsTheReadersMessage) {
  auto read = read_mutate_params(json::parse(R"({"chatId":"c1"})").value());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "missing field `op`");
}

// The chat configuration of createChat and setChatConfig, read from the
// value the union held back.
std::string config(std::string_view text) {
  const std::string params = R"({"op":"setChatConfig","chatId":"c1","config":)" + std::string(text) + "}";
  auto read = read_mutate_params(json::parse(params).value());
  if (!read) return "error: " + read.error().message();
  return json::write(std::get<SetChatConfig>(*read).config);
}

constexpr std::string_view harness_names =
    "`claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `pi`, `opencode`, `antigravity`, `mock`";
constexpr std::string_view reasoning_names =
    "`minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, `ultracode`, `ultrathink`";
constexpr std::string_view sandbox_names = "`read-only`, `workspace-write`, `danger-full-access`";

TEST(ChatConfigParams, KeysDefaultsAndForms) {
  const std::string bare =
      R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})";
  const Case cases[] = {
      {R"({"harness":"codex","sandbox":"read-only"})", bare},
      {R"({"harness":"codex","model":null,"reasoning":null,"sandbox":"read-only"})", bare},
      {R"({"sandbox":"read-only","other":[{"x":[]}],"Model":5,"harness":"codex"})", bare},
      {R"({"harness":{"codex":null},"sandbox":{"read-only":{}}})", bare},
      {R"({"harness":{"codex":{}},"sandbox":"read-only"})", bare},
      {R"(["codex",null,null,{},"read-only"])", bare},
      {R"({"harness":"claude-code","model":"","reasoning":"ultrathink","modelOptions":{"z":1,"a":[true],"m":null},"sandbox":"workspace-write"})",
       R"({"harness":"claude-code","model":"","reasoning":"ultrathink","modelOptions":{"z":1,"a":[true],"m":null},"sandbox":"workspace-write"})"},
      {R"(["pi","m",{"minimal":null},{"k":"v"},"danger-full-access"])",
       R"({"harness":"pi","model":"m","reasoning":"minimal","modelOptions":{"k":"v"},"sandbox":"danger-full-access"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(config(c.text), c.expected) << c.text;
}

TEST(ChatConfigParams, Refusals) {
  const std::string unknown_harness = "error: unknown variant `Codex`, expected one of " + std::string(harness_names);
  const std::string unknown_reasoning = "error: unknown variant `XHIGH`, expected one of " + std::string(reasoning_names);
  const std::string unknown_sandbox =
      "error: unknown variant `full-access`, expected one of " + std::string(sandbox_names);
  const Case cases[] = {
      {"{}", "error: missing field `harness`"},
      {R"({"sandbox":"read-only"})", "error: missing field `harness`"},
      {R"({"harness":"codex"})", "error: missing field `sandbox`"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":null})", "error: invalid type: null, expected a map"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"harness":"codex","sandbox":null})", "error: invalid type: null, expected string or map"},
      {R"({"harness":"Codex","sandbox":"read-only"})", unknown_harness},
      {R"({"harness":"codex","reasoning":"XHIGH","sandbox":"read-only"})", unknown_reasoning},
      {R"({"harness":"codex","sandbox":"full-access"})", unknown_sandbox},
      {R"({"harness":{"codex":1},"sandbox":"read-only"})", "error: invalid type: integer `1`, expected unit"},
      {R"({"harness":{"codex":{"a":1}},"sandbox":"read-only"})", "error: invalid type: map, expected unit"},
      {R"({"harness":{},"sandbox":"read-only"})", "error: invalid value: map, expected map with a single key"},
      {R"({"harness":{"codex":null,"pi":null},"sandbox":"read-only"})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"harness":3,"sandbox":"read-only"})", "error: invalid type: integer `3`, expected string or map"},
      {R"({"harness":"codex","model":5,"sandbox":"read-only"})", "error: invalid type: integer `5`, expected a string"},
      // The first bad value in the object's order wins over a missing key.
      {R"({"sandbox":"nope","harness":"Codex"})", "error: unknown variant `nope`, expected one of " + std::string(sandbox_names)},
      {R"({"model":false})", "error: invalid type: boolean `false`, expected a string"},
      {R"(["codex",null,null,{}])", "error: invalid length 4, expected struct ChatConfig with 5 elements"},
      {R"(["codex",null,null])", "error: invalid length 4, expected struct ChatConfig with 5 elements"},
      {R"(["codex",null])", "error: invalid length 2, expected struct ChatConfig with 5 elements"},
      {"[]", "error: invalid length 0, expected struct ChatConfig with 5 elements"},
      {R"(["codex",null,null,{},"read-only",1])", "error: invalid length 6, expected 5 elements in sequence"},
      {"null", "error: invalid type: null, expected struct ChatConfig"},
      {R"("codex")", "error: invalid type: string \"codex\", expected struct ChatConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(config(c.text), c.expected) << c.text;
}

TEST(ChatConfigParams, OptionalInCreateChat) {
  const Case cases[] = {
      {R"({"op":"createChat","chatId":"c1","config":{"harness":"mock","sandbox":"read-only"}})",
       R"({"op":"createChat","chatId":"c1","config":{"harness":"mock","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"},"cloud":false})"},
      {R"({"op":"createChat","chatId":"c1","config":{"harness":"mock"}})", "error: missing field `sandbox`"},
      {R"({"op":"createChat","chatId":"c1","config":[]})",
       "error: invalid length 0, expected struct ChatConfig with 5 elements"},
      {R"({"op":"createChat","chatId":"c1","config":"mock"})",
       "error: invalid type: string \"mock\", expected struct ChatConfig"},
      {R"({"op":"setChatConfig","chatId":"c1","config":null})", "error: invalid type: null, expected struct ChatConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(mutate(c.text), c.expected) << c.text;
}

// Read straight from a value rather than held back inside the union, the
// record reads the common way: surplus elements and an empty unit object are
// refused with the plain texts.
TEST(ChatConfigParams, ReadOnItsOwn) {
  auto read = [](std::string_view text) {
    auto out = json::read_parsed<ChatConfig>(json::parse(text).value());
    return out ? json::write(*out) : "error: " + out.error().message();
  };
  EXPECT_EQ(read(R"(["codex",null,null,{},"read-only",1])"), "error: invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read(R"({"harness":{"codex":{}},"sandbox":"read-only"})"), "error: invalid type: map, expected unit");
  EXPECT_EQ(read(R"({"harness":{"codex":null},"sandbox":"read-only"})"),
            R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})");
}

}  // namespace
}  // namespace tessarin::api
