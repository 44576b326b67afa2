// The MCP bridge module as Pi loads it (under node, with a stand-in for
// Pi's extension API) against a small stdio MCP server: tool registration,
// calls and their failures, refused requests, a restart and bad listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/json/codec.hpp"
#include "harness/pi/bridge.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::pi {
namespace {

// Each test gets its own folder with the bridge module written into it. `dir` must stay declared
// before `module` and `log`, whose initialisers use it.
class PiBridge : public ::testing::Test {
protected:
  harness::testing::TempDir dir;
  std::filesystem::path module = dir.write("tessarin-mcp.mjs", std::string(bridge_module_text()));
  std::filesystem::path log = dir / "mcp.log";

  // Runs the host with the bridge configured for the echo server.
  json::Value run_host(const std::string& extra_env = "") {
    // The server entry carries the log path in its environment, which is how the echo server
    // learns where to write what `logged_methods` reads back.
    doc::McpServer server{"tessarin", "node", {ECHO_MCP_SERVER}, {{"ECHO_MCP_LOG", log.string()}}};
    const std::string config = json::write(server);
    // Quotes the JSON for the shell, where nothing can be escaped inside single quotes. Each quote
    // closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : config) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // `extra_env` goes in front unquoted, so it must be a valid shell assignment such as
    // BRIDGE_RESTART=1. The host's stderr is dropped, since all of stdout is parsed as one JSON
    // value.
    const std::string command = extra_env + " TESSARIN_PI_MCP=" + quoted + " node " + BRIDGE_HOST + " " +
                                module.string() + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    // Output that does not parse fails the test and yields a default value. ASSERT_TRUE cannot be
    // used here because it returns without a value. If popen fails, `out` is still empty when it
    // gets here.
    auto parsed = json::parse(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? *parsed : json::Value();
  }
  // Lists the methods in the order of the log, one JSON message per line. Lines that do not parse
  // or have no `method` are skipped.
  std::vector<std::string> logged_methods() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) {
      auto message = json::parse(line);
      if (message && message->find("method")) out.push_back(message->find("method")->as_string());
    }
    return out;
  }
};

TEST_F(PiBridge, RegistersTheServersToolsAndCallsThem) {
  auto outcome = run_host();
  EXPECT_EQ(json::write(*outcome.find("tools")),
            R"([{"name":"tessarin_echo","label":"Tessarin: echo","description":"Echoes its text"},)"
            R"({"name":"tessarin_fail","label":"Tessarin: fail","description":"Always fails"}])");
  const auto& calls = *outcome.find("calls");
  EXPECT_EQ(json::write(*calls.find("echo")), R"({"ok":{"content":[{"type":"text","text":"echoed hi"}],"details":{"n":1}}})");
  EXPECT_EQ(json::write(*calls.find("fail")), R"({"error":"no luck\nat all"})");
  EXPECT_EQ(json::write(*calls.find("cancelled")), R"({"error":"Tessarin MCP request cancelled"})");
  EXPECT_EQ(json::write(*calls.find("after_shutdown")), R"({"error":"Tessarin MCP is not connected"})");
  // Four calls were made but only two `tools/call` entries are logged, those of echo and fail: the
  // cancelled call and the one after shutdown failed without reaching the server.
  EXPECT_EQ(logged_methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                        "tools/call", "tools/call"}));
  // Requests refused at once use no id: the ids count 1, 2, 3, 4.
  std::istringstream in(test::read_file(log));
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);)
    if (auto m = json::parse(line); m && m->find("id")) ids.push_back(json::write(*m->find("id")));
  // `initialize` takes 1, `tools/list` 2 and the two calls 3 and 4. The notification has no id and
  // so leaves no gap.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(PiBridge, ListingsWithoutToolsAndRestarts) {
  // An empty tool list is a valid answer: nothing is registered and the start succeeds. The
  // malformed list below is an error of the start instead.
  auto none = run_host("ECHO_MCP_NO_TOOLS=1");
  EXPECT_EQ(json::write(*none.find("tools")), "[]");
  EXPECT_FALSE(none.find("start_error"));

  auto bad = run_host("ECHO_MCP_BAD_LIST=1");
  ASSERT_TRUE(bad.find("start_error"));
  EXPECT_EQ(bad.find("start_error")->as_string(), "Tessarin MCP tools/list returned no tools");

  auto restarted = run_host("BRIDGE_RESTART=1");
  EXPECT_EQ(restarted.find("tools")->as_array().size(), 2U) << "the same names, registered again";
  const auto* before = restarted.find("calls")->find("before_restart");
  ASSERT_TRUE(before);
  // The call either finished before the restart or was failed by it.
  const std::string text = json::write(*before);
  // Both texts are accepted because the slow call races the restart, and either side may win. What
  // must not happen is a call left without an outcome or failed with another message.
  EXPECT_TRUE(text == R"({"ok":{"content":[{"type":"text","text":"echoed slow"}],"details":{"n":1}}})" ||
              text == R"({"error":"Tessarin MCP connection closed"})")
      << text;
}

}  // namespace
}  // namespace tessarin::harness::pi
