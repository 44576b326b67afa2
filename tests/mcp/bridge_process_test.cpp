// `tessarin-engine mcp` as a child on pipes, the way an agent runs it: the
// line protocol end to end, replies in the order requests finish, a reply
// still written after the input closed, a regular file as input, and the
// settings read from the environment.
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/child_process.hpp"
#include "support/fake_engine.hpp"
#include "support/mcp_bridge_process.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;
using test::McpBridgeProcess;

using test::eventually;

// Fixture for running the engine as a child process. `home` is a temporary directory that serves
// as the child's HOME, holds the file its standard error goes to, and gives tests a place for
// input files. It has to outlive the child, so tests create the process as a local variable.
struct McpBridge : ::testing::Test {
  test::TempDir home;
  // Starts from a fixed HOME and PATH and then assigns `extra` over them, so a test can add
  // variables or replace one of the two.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
  }
  // Starts the child with `vars`, reading from `input` when a path is given and from the pipe
  // otherwise. The start is checked with EXPECT because gtest's ASSERT macros return without a
  // value, which a function returning a pointer cannot do.
  std::unique_ptr<McpBridgeProcess> start(std::map<std::string, std::string> vars,
                                          std::optional<std::filesystem::path> input = {}) {
    auto p = std::make_unique<McpBridgeProcess>(test::built_program("tessarin-engine"), vars,
                                                home.path() / "stderr.txt", std::move(input));
    EXPECT_TRUE(p->started());
    return p;
  }
  // Gives the id as JSON text, so the number 1 and the string "1" stay distinct. Neither the parse
  // nor the lookup is checked, so `line` must be valid JSON with an "id" member.
  static std::string id_of(const std::string& line) { return json::write(*json::parse(line)->find("id")); }
};

// Nine lines go in and five replies come out. The empty line, the blank line, the notification and
// the object with an id but no method get none.
TEST_F(McpBridge, AnswersEachLineAndWritesNothingElse) {
  auto p = start(env());
  p->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  p->send("");
  p->send(" \t ");
  p->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // An id without a method draws no reply, while the object further down with neither id nor
  // method draws "missing method" with a null id.
  p->send(R"({"id":7})");
  // Sent raw to control the line ending: the "\r" before the "\n" must not spoil the JSON, and the
  // reply carries the id "crlf".
  p->send_raw("{\"jsonrpc\":\"2.0\",\"id\":\"crlf\",\"method\":\"ping\"}\r\n");
  p->send("[1,2]");
  p->send(R"({"jsonrpc":"2.0"})");
  p->send_raw(R"({"jsonrpc":"2.0","id":{"o":1},"method":"prompts/list"})");  // the last line, without "\n"
  // Closing the input lets the child finish, which ends its output and so the read loop below.
  p->close_input();
  std::vector<std::string> lines;
  while (auto line = p->read_line()) lines.push_back(*line);
  // Each reply is written once it is ready: the loop's own answers and the
  // requests' replies may interleave, but each line is whole.
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expect = {
      R"({"jsonrpc":"2.0","id":"crlf","result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})",
      R"({"jsonrpc":"2.0","id":{"o":1},"result":{"prompts":[]}})",
  };
  // `expect` is const, so a copy is sorted. Both sides then have the same byte order, and the
  // comparison doesn't depend on which reply came first.
  auto sorted = expect;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines, sorted);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->err(), "");
}

TEST_F(McpBridge, RepliesInTheOrderRequestsFinishAndDrainAfterTheInputEnds) {
  FakeEngine engine;
  // Hold keeps the Mutate call open until `release_held`, which makes request 1 slow for exactly
  // as long as the test wants.
  engine.answer("Mutate", FakeEngine::Hold{json::Object{}});
  auto p = start(env({{"TESSARIN_IPC_PORT", std::to_string(engine.port())},
                      {"TESSARIN_IPC_TOKEN", engine.token()},
                      {"TESSARIN_CHAT_ID", "c1"}}));
  p->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"link_pull_request","arguments":{"url":"u"}}})");
  // The ping may go out once the engine holds the first call. Without this wait, reply 2 could
  // come first merely because request 1 had not got that far.
  ASSERT_TRUE(eventually([&] { return engine.held() == 1; }));
  p->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto first = p->read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The input ends while the slow request still runs: its reply still comes.
  p->close_input();
  // Gives the child time to notice the closed input while request 1 is still pending. Releasing at
  // once could let the reply out before the end of input was seen, and the drain would go
  // untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine.release_held();
  auto second = p->read_line();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"url\": \"u\"\n}"}],"structuredContent":{"url":"u"},"isError":false}})");
  // After the drained reply the output ends, so no further line can be read and the child exits
  // with 0.
  EXPECT_FALSE(p->read_line());
  EXPECT_EQ(p->wait(), 0);
  // The tool's argument is only the url. The chat id comes from TESSARIN_CHAT_ID, and the bridge
  // adds the operation name and `byAgent`.
  EXPECT_EQ(json::write(engine.calls().at(0).params), R"({"op":"linkChatPullRequest","chatId":"c1","url":"u","byAgent":true})");
}

TEST_F(McpBridge, ReadsARegularFileAsItsInput) {
  auto input = home.path() / "requests.jsonl";
  {
    // The inner scope closes the stream, which flushes all 200 lines to disk before the child
    // opens the file.
    std::ofstream out(input);
    for (int i = 0; i < 200; ++i) out << R"({"jsonrpc":"2.0","id":)" << i << R"(,"method":"ping"})" << "\n";
  }
  auto p = start(env(), input);
  // Replies may arrive in another order than the requests, so the ids 0 to 199 are collected in a
  // set. A lost reply would leave it with fewer than 200.
  std::set<std::string> ids;
  while (auto line = p->read_line()) ids.insert(id_of(*line));
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(McpBridge, ALineThatIsNotUtf8EndsTheInput) {
  auto p = start(env());
  p->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The byte 0xFF never occurs in valid UTF-8, so this line cannot be decoded even though its JSON
  // structure is complete.
  p->send("{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}");
  p->send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(p->read_line(), std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  // The bad line gets no error reply and the ping with id 3 is never answered. The output ends and
  // the child exits with 0 although the test has not closed the input.
  EXPECT_FALSE(p->read_line());
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(McpBridge, LogsGoToStandardErrorOnly) {
  auto p = start(env({{"TESSARIN_LOG", "debug"}, {"NO_COLOR", "1"}}));
  p->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  p->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  p->close_input();
  // Compares the whole remaining output, so a single log line on standard output would fail the
  // test even with the reply intact.
  EXPECT_EQ(p->read_rest(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(p->wait(), 0);
  // Read after `wait`, when the child has exited and can add nothing more to its log.
  auto err = p->err();
  EXPECT_NE(err.find("mcp: notification"), std::string::npos) << err;
  EXPECT_NE(err.find("notifications/cancelled"), std::string::npos) << err;
}

TEST_F(McpBridge, ReadsItsSettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string port;
  };
  // A leading "+" is accepted. A leading space, a negative number, a number above 65535, an empty
  // text and trailing letters all give the default 28654, just as an unset variable does.
  const std::vector<Case> ports = {
      {{{"TESSARIN_IPC_PORT", "+8080"}}, "8080"}, {{{"TESSARIN_IPC_PORT", " 8080"}}, "28654"},
      {{{"TESSARIN_IPC_PORT", "-1"}}, "28654"},   {{{"TESSARIN_IPC_PORT", "70000"}}, "28654"},
      {{{"TESSARIN_IPC_PORT", ""}}, "28654"},     {{{"TESSARIN_IPC_PORT", "8080x"}}, "28654"},
      {{}, "28654"},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.port);
    auto vars = env(c.vars);
    // The chat id is the same in all cases, so the port setting is the one thing that varies.
    vars["TESSARIN_CHAT_ID"] = "c1";
    auto p = start(vars);
    p->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_pull_requests"}})");
    p->close_input();
    auto line = p->read_line();
    ASSERT_TRUE(line);
    // The port in use is read from the connection error, which counts on no engine answering
    // there. The " (" after the number closes the match, so 8080 would not match 80801.
    EXPECT_NE(line->find("no Tessarin engine reachable at ws://127.0.0.1:" + c.port + " ("), std::string::npos) << *line;
  }

  FakeEngine engine;
  engine.answer("Mutate", FakeEngine::Reply{json::Object{}});
  // Pairs the value given with the chat id expected. Whitespace is trimmed at both ends, including
  // the Unicode em space and no-break space, and a value that is blank after trimming counts as no
  // chat.
  const std::vector<std::pair<std::string, std::optional<std::string>>> chats = {
      {"  ", std::nullopt}, {" c1\n", "c1"}, {"\u2003c2\u00a0", "c2"}, {"", std::nullopt}};
  for (const auto& [given, chat] : chats) {
    SCOPED_TRACE(given);
    auto p = start(env({{"TESSARIN_IPC_PORT", std::to_string(engine.port())},
                        {"TESSARIN_DATA_DIR", (home.path() / "data").string()},
                        {"TESSARIN_IPC_TOKEN", engine.token()},
                        {"TESSARIN_CHAT_ID", given}}));
    p->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"link_pull_request","arguments":{"url":"u"}}})");
    p->close_input();
    auto line = p->read_line();
    ASSERT_TRUE(line);
    if (!chat) {
      // Without a chat the tool is not offered, and calling it anyway is answered as if the name
      // did not exist.
      EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool: link_pull_request"}})");
    } else {
      EXPECT_NE(line->find(R"("isError":false)"), std::string::npos) << *line;
      // The engine is shared by all rounds, so the last recorded call is the one this round made.
      EXPECT_EQ(engine.calls().back().params.find("chatId")->as_string(), *chat);
    }
  }
}

}  // namespace
}  // namespace tessarin::mcp
