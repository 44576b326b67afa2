// The window's terminal end to end: the engine binary in a fresh data
// folder, a real WebSocket client, a real shell. A command written through
// WriteTerminal, its output and the exit item last on SubscribeTerminal, and
// a second subscriber after a seq that gets only the rest.
#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "engine_process.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

struct StreamSeen {
  std::string data;
  std::vector<std::uint64_t> seqs;
  std::optional<std::int64_t> exit_code;
};

// Items of stream `id` until its exit item or `until` shows in the output.
StreamSeen follow(test::RpcClient& client, std::uint64_t id, std::string_view until = {}) {
  StreamSeen seen;
  for (;;) {
    auto item = client.next_item(id);
    if (item.is_null()) {
      ADD_FAILURE() << "the stream went quiet; output so far: " << seen.data;
      return seen;
    }
    seen.seqs.push_back(item.find("seq")->as_uint());
    if (item.find("type")->as_string() == "exit") {
      seen.exit_code = static_cast<std::int64_t>(item.find("exitCode")->as_uint());
      return seen;
    }
    seen.data += bytes::base64_decode(item.find("data")->as_string()).value_or("<bad>");
    if (!until.empty() && seen.data.find(until) != std::string::npos) return seen;
  }
}

// The shell holds nothing of the engine's but its terminal: not the RPC
// listener, not the window's connection, which it would otherwise keep
// from the next engine after this one has gone.
TEST(TerminalEndToEnd, TheShellHoldsNoSocketOfTheEngine) {
  testing::RunningEngine e;
  e.env["SHELL"] = "/bin/sh";
  e.start();
  auto opened = e.call("OpenTerminal", R"({"chatId":"c1","cwd":")" + e.home.home.string() + R"(","cols":80,"rows":24})");
  auto reply = json::parse(opened);
  ASSERT_TRUE(reply && reply->is_object()) << opened << e.engine->err();
  const auto id = std::string(reply->find("id")->as_string());
  const std::uint64_t watch = 500;
  e.client->send(watch, "SubscribeTerminal", R"({"terminalId":")" + id + R"("})");
  const std::string command = "echo held-$(ls -l /proc/$$/fd | grep -c socket:)-sockets; exit 0\r";
  EXPECT_EQ(e.call("WriteTerminal", R"({"terminalId":")" + id + R"(","data":")" + bytes::base64_encode(command) + R"("})"),
            R"({"ok":true})");
  auto seen = follow(*e.client, watch);
  EXPECT_NE(seen.data.find("held-0-sockets"), std::string::npos) << seen.data;
  e.stop();
}

TEST(TerminalEndToEnd, OutputAndExitReachEverySubscriber) {
  testing::RunningEngine e;
  e.env["SHELL"] = "/bin/sh";
  e.start();
  auto opened = e.call("OpenTerminal", R"({"chatId":"c1","cwd":")" + e.home.home.string() + R"(","cols":80,"rows":24})");
  auto reply = json::parse(opened);
  ASSERT_TRUE(reply && reply->is_object()) << opened << e.engine->err();
  const auto id = std::string(reply->find("id")->as_string());
  EXPECT_EQ(reply->find("shell")->as_string(), "sh");
  EXPECT_EQ(reply->find("cwd")->as_string(), e.home.home.string());

  const std::uint64_t first = 500;
  e.client->send(first, "SubscribeTerminal", R"({"terminalId":")" + id + R"("})");
  auto write = [&](std::string_view text) {
    return e.call("WriteTerminal", R"({"terminalId":")" + id + R"(","data":")" + bytes::base64_encode(text) + R"("})");
  };
  EXPECT_EQ(write("echo one-$((40+2))\r"), R"({"ok":true})");
  auto before = follow(*e.client, first, "one-42");
  ASSERT_FALSE(before.seqs.empty()) << e.engine->err();

  const std::uint64_t second = 501;
  e.client->send(second, "SubscribeTerminal",
                 R"({"terminalId":")" + id + R"(","afterSeq":)" + std::to_string(before.seqs.back()) + "}");
  EXPECT_EQ(e.call("ResizeTerminal", R"({"terminalId":")" + id + R"(","cols":100,"rows":30})"), R"({"ok":true})");
  EXPECT_EQ(write("echo two-$((40+3)); exit 4\r"), R"({"ok":true})");
  auto rest = follow(*e.client, first);
  auto after = follow(*e.client, second);
  EXPECT_EQ(rest.exit_code, 4);
  EXPECT_EQ(after.exit_code, 4);
  EXPECT_EQ(after.seqs, rest.seqs);
  EXPECT_NE(rest.data.find("two-43"), std::string::npos) << rest.data;
  EXPECT_EQ(after.data, rest.data);

  EXPECT_EQ(write("x"), R"(err: "Terminal has exited")");
  EXPECT_EQ(e.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"({"ok":true})");
  EXPECT_EQ(e.call("CloseTerminal", R"({"terminalId":")" + id + R"("})"), R"(err: "Terminal not found")");
  EXPECT_EQ(e.call("CloseTerminal", R"({"id":"t1"})"), R"(err: "bad params: missing field `terminalId`")");
  EXPECT_EQ(e.call("OpenTerminal", R"(["c1",80])"),
            R"(err: "bad params: invalid length 2, expected struct OpenTerminalParams with 4 elements")");
  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
