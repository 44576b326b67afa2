// The pull-request tools through the tool-call dispatcher against a fake
// engine, and the reading of the sidebar preferences item they list from.
#include <thread>

#include <gtest/gtest.h>

#include "api/replies/sidebar_preferences_state.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;

// Meant for the tests' own well-formed literals, since the parse result is dereferenced without a
// check.
json::Value parse(std::string_view text) { return *json::parse(text); }

struct McpPullRequestTools : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  FakeEngine engine;
  test::TempDir data;

  // Each call builds a separate bridge with its own engine link, so no held stream is shared
  // between two results. The port is passed in the settings and the token through the environment.
  // Without a chat id the bridge acts as one that was not launched in a chat.
  std::unique_ptr<McpTools> tools(std::optional<std::string> chat_id) {
    BridgeSettings settings{data.path(), std::move(chat_id), std::nullopt, engine.port()};
    auto env = env::Environment::from({{"TESSARIN_IPC_TOKEN", engine.token()}});
    return std::make_unique<McpTools>(std::make_shared<EngineLink>(std::move(settings), env, rt::system_clock()), env);
  }
  // Runs the tool to completion on the test's runtime and flattens the outcome: the result as JSON
  // text, or "error: " followed by the whole error chain.
  std::string call(McpTools& t, std::string name, std::string_view arguments = "{}") {
    auto outcome = rt::block_on(runtime, call_tool(t, std::move(name), parse(arguments)));
    return outcome ? json::write(*outcome) : "error: " + outcome.error().chain_text();
  }
};

TEST_F(McpPullRequestTools, LinkAndUnlinkSendTheirMutations) {
  engine.answer("Mutate", FakeEngine::Reply{parse(R"({"ok":true})")});
  auto t = tools("c1");
  // The tool answers with the url it was given, not with the engine's {"ok":true}, and the extra
  // argument reaches neither the answer nor the mutation.
  EXPECT_EQ(call(*t, "link_pull_request", R"({"url":"https://github.com/o/r/pull/1","extra":1})"),
            R"({"url":"https://github.com/o/r/pull/1"})");
  // An empty url is still a string, so the bridge passes it on and leaves judging it to the
  // engine.
  EXPECT_EQ(call(*t, "unlink_pull_request", R"({"url":""})"), R"({"url":""})");
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Mutate");
  // The chat id comes from the bridge's settings, not from the arguments. Only linking carries
  // byAgent; the unlink mutation below has no such member.
  EXPECT_EQ(json::write(calls[0].params),
            R"({"op":"linkChatPullRequest","chatId":"c1","url":"https://github.com/o/r/pull/1","byAgent":true})");
  EXPECT_EQ(json::write(calls[1].params), R"({"op":"unlinkChatPullRequest","chatId":"c1","url":""})");
}

TEST_F(McpPullRequestTools, RefusalsComeBeforeAnyEngineCall) {
  auto without_chat = tools(std::nullopt);
  auto with_chat = tools("c1");
  const std::string needs_chat = "error: this tool works only for an agent Tessarin launched in a chat";
  // The raw pointers borrow from the two bridges above, which must outlive the loop. Arguments
  // that are null or an array are treated like an object without a url, and tool names match by
  // exact case.
  const std::vector<std::tuple<McpTools*, std::string, std::string, std::string>> cases = {
      {without_chat.get(), "link_pull_request", R"({"url":"u"})", needs_chat},
      {without_chat.get(), "unlink_pull_request", R"({"url":"u"})", needs_chat},
      {without_chat.get(), "list_pull_requests", "{}", needs_chat},
      {with_chat.get(), "link_pull_request", R"({"url":42})", "error: url is required"},
      {with_chat.get(), "link_pull_request", "{}", "error: url is required"},
      {with_chat.get(), "unlink_pull_request", "null", "error: url is required"},
      {with_chat.get(), "unlink_pull_request", R"(["u"])", "error: url is required"},
      {with_chat.get(), "Link_pull_request", R"({"url":"u"})", "error: unknown tool: Link_pull_request"},
  };
  for (const auto& [t, name, arguments, expect] : cases) {
    SCOPED_TRACE(name + " " + arguments);
    EXPECT_EQ(call(*t, name, arguments), expect);
  }
  // Not even list_pull_requests may have opened its watch before the chat check refused it.
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(McpPullRequestTools, EngineRefusalsReachTheAgentWithTheMethodName) {
  engine.answer("Mutate", FakeEngine::Refuse{rpc::RpcError::message("Not a GitHub pull request URL")});
  auto t = tools("c1");
  EXPECT_EQ(call(*t, "link_pull_request", R"({"url":"x"})"), "error: Mutate: Not a GitHub pull request URL");
  // Scripting the method again replaces its earlier answer, so the second call meets the new
  // refusal. The bridge adds just the method name in front of the engine's own message.
  engine.answer("Mutate", FakeEngine::Refuse{rpc::RpcError::message("Session no longer exists")});
  EXPECT_EQ(call(*t, "unlink_pull_request", R"({"url":"x"})"), "error: Mutate: Session no longer exists");
}

TEST_F(McpPullRequestTools, ListShowsTheChatsOwnLinksInTheEnginesOrder) {
  // The empty title is deliberate input: it must be listed as "", distinct from the null shown for
  // a link that has no summary.
  const std::string summary =
      R"({"provider":"github","number":1,"title":"","url":"u1","state":"merged","baseRef":"main","headRef":"b"})";
  // Six links go in and three come out. The c2 link belongs to another chat, C1 differs from c1 by
  // case, and u2 is dismissed. The two u1 links of c1 both stay, as duplicates are not merged, and
  // u3 stays between them although its time of -1 is the earliest, so nothing is sorted. Its
  // source, written as the map {"created":null}, is listed as plain "created". The unknown member
  // "later" does no harm.
  engine.answer("WatchSidebarPreferences",
                FakeEngine::Items{{parse(R"({"synced":true,"initialized":true,"later":{"x":1},"pullRequests":[)"
                                         R"({"sessionId":"c1","url":"u1","source":"agent","linkedAtMs":1,"summary":)" +
                                         summary +
                                         R"(},)"
                                         R"({"sessionId":"c2","url":"u1","source":"manual","linkedAtMs":2},)"
                                         R"({"sessionId":"C1","url":"u9","source":"manual","linkedAtMs":2},)"
                                         R"({"sessionId":"c1","url":"u2","source":"dismissed","linkedAtMs":3},)"
                                         R"({"sessionId":"c1","url":"u3","source":{"created":null},"linkedAtMs":-1,"summary":null},)"
                                         R"({"sessionId":"c1","url":"u1","source":"manual","linkedAtMs":4}]})")}});
  auto t = tools("c1");
  EXPECT_EQ(call(*t, "list_pull_requests", R"({"ignored":true})"),
            R"({"pullRequests":[{"url":"u1","source":"agent","state":"merged","title":""},)"
            R"({"url":"u3","source":"created","state":null,"title":null},)"
            R"({"url":"u1","source":"manual","state":null,"title":null}]})");
  EXPECT_EQ(engine.methods(), std::vector<std::string>{"WatchSidebarPreferences"});
  // The watch is opened without parameters, so the engine sends the links of all chats and the
  // bridge picks out its own.
  EXPECT_EQ(json::write(engine.calls()[0].params), "{}");

  // Each of its own bridge: a bridge that listed holds its stream.
  engine.answer("WatchSidebarPreferences", FakeEngine::Items{{parse(R"({"synced":false,"initialized":false})")}});
  // A state that is not yet synced lists as empty and not as an error. The temporary bridge lives
  // until the end of the full expression, so it outlasts the call.
  EXPECT_EQ(call(*tools("c1"), "list_pull_requests"), R"({"pullRequests":[]})");
  engine.answer("WatchSidebarPreferences", FakeEngine::Items{{parse(R"({"initialized":true})")}});
  EXPECT_EQ(call(*tools("c1"), "list_pull_requests"), "error: missing field `synced`");
}

TEST_F(McpPullRequestTools, ListsReadTheHeldStreamUntilTheAgentChangesSomething) {
  const std::string one = R"({"synced":true,"initialized":true,"pullRequests":[)"
                          R"({"sessionId":"c1","url":"u1","source":"agent","linkedAtMs":1}]})";
  const std::string two = R"({"synced":true,"initialized":true,"pullRequests":[)"
                          R"({"sessionId":"c1","url":"u1","source":"agent","linkedAtMs":1},)"
                          R"({"sessionId":"c1","url":"u2","source":"agent","linkedAtMs":2}]})";
  engine.answer("WatchSidebarPreferences", FakeEngine::Items{{parse(one)}, true});
  engine.answer("Mutate", FakeEngine::Reply{parse(R"({"ok":true})")});
  auto t = tools("c1");
  const std::string listed_one = R"({"pullRequests":[{"url":"u1","source":"agent","state":null,"title":null}]})";
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_one);
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_one);
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_one);
  // Three lists made a single watch call, so the second and third were answered from the item
  // already held.
  EXPECT_EQ(engine.methods(), std::vector<std::string>{"WatchSidebarPreferences"});

  // What the agent changed is read from a new stream, which is then held.
  EXPECT_EQ(call(*t, "link_pull_request", R"({"url":"u2"})"), R"({"url":"u2"})");
  engine.answer("WatchSidebarPreferences", FakeEngine::Items{{parse(two)}, true});
  const std::string listed_two = R"({"pullRequests":[{"url":"u1","source":"agent","state":null,"title":null},)"
                                 R"({"url":"u2","source":"agent","state":null,"title":null}]})";
  // If the link had not made the bridge let go of its held item, this would still show u1 alone.
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_two);
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_two);
  // The second list after the change adds no call, which shows that the new stream is held in its
  // turn.
  EXPECT_EQ(engine.methods(),
            (std::vector<std::string>{"WatchSidebarPreferences", "Mutate", "WatchSidebarPreferences"}));

  // A refused change counts too: the engine may have done part of it.
  engine.answer("Mutate", FakeEngine::Refuse{rpc::RpcError::message("Session no longer exists")});
  EXPECT_EQ(call(*t, "unlink_pull_request", R"({"url":"u2"})"), "error: Mutate: Session no longer exists");
  EXPECT_EQ(call(*t, "list_pull_requests"), listed_two);
  // The engine still serves the same two links, so the listed text can't tell a fresh read from a
  // held one. The count does: three earlier calls, the refused Mutate and one new watch make 5.
  EXPECT_EQ(engine.methods().size(), 5u);
}

TEST_F(McpPullRequestTools, AListAfterTheEngineRestartedDialsAndWatchesAgain) {
  const std::string state = R"({"synced":true,"initialized":true,"pullRequests":[)"
                            R"({"sessionId":"c1","url":"u1","source":"manual","linkedAtMs":1}]})";
  const std::string listed = R"({"pullRequests":[{"url":"u1","source":"manual","state":null,"title":null}]})";
  engine.answer("WatchSidebarPreferences", FakeEngine::Items{{parse(state)}, true});
  auto t = tools("c1");
  EXPECT_EQ(call(*t, "list_pull_requests"), listed);
  engine.restart();
  // The held stream ends with the connection; the next list opens a new one.
  EXPECT_TRUE(test::eventually([&] {
    // Until the bridge notices that its stream ended, a list may still be answered from the held
    // item with the same text, so the loop waits for the second watch call. Each attempt must give
    // the full listing: an error while the bridge dials again fails the test, even if a later
    // attempt succeeds.
    EXPECT_EQ(call(*t, "list_pull_requests"), listed);
    return engine.methods().size() == 2;
  }));
}

// Reduces a read to "ok" or the exact failure message, so the table below can compare plain
// strings.
std::string read_state(std::string_view text) {
  auto state = json::read<api::SidebarPreferencesState>(parse(text));
  return state ? "ok" : state.error().message();
}

TEST(McpSidebarPreferencesState, ReadsWithDefaultsAndExactFailures) {
  // Just synced and initialized are given here; everything checked below is a default that holds
  // when the engine leaves a member out.
  auto minimal = json::read<api::SidebarPreferencesState>(parse(R"({"synced":true,"initialized":false})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->revision, 0u);
  EXPECT_TRUE(minimal->settle.on_merge);
  EXPECT_EQ(minimal->settle.idle_days, 3u);
  EXPECT_TRUE(minimal->limit_resume.on);
  EXPECT_TRUE(minimal->pull_requests.empty() && minimal->sections.empty() && minimal->snoozes.empty());

  auto settle = json::read<api::SidebarPreferencesState>(
      parse(R"({"synced":true,"initialized":true,"settle":{"idleDays":7},"sections":[{"id":"s","name":"n","sessionIds":["x"]}]})"));
  ASSERT_TRUE(settle);
  // Defaults apply member by member: a settle object that sets idleDays alone keeps on_merge true.
  EXPECT_TRUE(settle->settle.on_merge);
  EXPECT_EQ(settle->settle.idle_days, 7u);
  // The sessionIds given in the section does not fill session_ids, which keeps its empty default,
  // and the read still succeeds.
  EXPECT_TRUE(settle->sections.at(0).session_ids.empty());
  EXPECT_FALSE(settle->sections.at(0).collapsed);

  // Holds the two required members without braces, so that each case can append the one member it
  // tests.
  const std::string base = R"("synced":true,"initialized":true)";
  // Wraps the given fields as the single entry of pullRequests in an otherwise valid state, so a
  // failure can come only from that link.
  auto link = [](std::string_view fields) {
    return R"({"synced":true,"initialized":true,"pullRequests":[{)" + std::string(fields) + "}]}";
  };
  // A struct may also arrive as an array of its fields in order. [0,true,false] is enough, as the
  // rest have defaults; for [] the first field takes its default and the second, synced, has none,
  // hence "invalid length 1". Numbers are tried just past their range: 4294967296 is 2^32 for a
  // u32 and 9223372036854775808 is 2^63 for an i64. 3.0 is refused although it is whole. A null
  // pinnedSessionIds is an error, while leaving it out is fine. Each limitResume session is an
  // array of exactly two elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"initialized":true})", "missing field `synced`"},
      {"{}", "missing field `synced`"},
      {"[]", "invalid length 1, expected struct SidebarPreferencesState with 9 elements"},
      {"[0,true,false]", "ok"},
      {"{" + base + R"(,"settle":{"idleDays":-1}})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"settle":{"idleDays":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"settle":{"idleDays":3.0}})", "invalid type: floating point `3.0`, expected u32"},
      {"{" + base + R"(,"settle":{"idleDays":0}})", "ok"},
      {link(R"("sessionId":"c","url":"u","source":"Manual","linkedAtMs":1)"),
       "unknown variant `Manual`, expected one of `manual`, `created`, `agent`, `dismissed`"},
      {link(R"("sessionId":"c","url":"u","source":{},"linkedAtMs":1)"),
       "invalid value: map, expected map with a single key"},
      {link(R"("sessionId":"c","url":"u","source":1,"linkedAtMs":1)"),
       "invalid type: integer `1`, expected string or map"},
      {link(R"("sessionId":"c","url":"u","source":"agent","linkedAtMs":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {link(R"("sessionId":"c","url":"u","source":"agent","linkedAtMs":-1,"summary":{})"),
       "missing field `provider`"},
      {link(R"("sessionId":"c","url":"u","source":"agent")"), "missing field `linkedAtMs`"},
      {"{" + base + R"(,"pullRequests":{}})", "invalid type: map, expected a sequence"},
      {"{" + base + R"(,"pullRequests":[1]})", "invalid type: integer `1`, expected struct SessionPullRequest"},
      {"{" + base + R"(,"limitResume":{"sessions":[["s1",false]]}})", "ok"},
      {"{" + base + R"(,"limitResume":{"sessions":[["s1"]]}})",
       "invalid length 1, expected struct SessionLimitResume with 2 elements"},
      {"{" + base + R"(,"limitResume":{"sessions":[["s1",false,1]]}})",
       "invalid length 3, expected fewer elements in array"},
      {"{" + base + R"(,"pinnedSessionIds":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_state(text), expect);
  }
}

}  // namespace
}  // namespace tessarin::mcp
