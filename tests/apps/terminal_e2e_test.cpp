// The window's terminal end to end: the engine binary in a fresh data
// folder, a real WebSocket client, a real shell. A command written through
// WriteTerminal, its output and the exit item last on SubscribeTerminal, a
// second subscriber after a seq that gets only the rest, and a viewer that
// stops reading while the terminal prints fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "engine_process.hpp"
#include "support/raw_websocket.hpp"
#include "support/resident_memory.hpp"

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

// The sanitizer settings of this run with `option` added (the engine keeps
// only the ones it is given).
std::string asan_options_with(const std::string& option) {
  const char* given = std::getenv("ASAN_OPTIONS");
  return given && *given ? std::string(given) + ":" + option : option;
}

// A window that subscribed and then never read its socket again (a hung
// window, a sleeping laptop) while its terminal prints 200 MB: the engine's
// resident memory stays flat, since the viewer holds at most the terminal's
// event buffer. Once it reads again it finds its events in order, then the
// error naming the seq to go on after; by then the output has gone on far
// past it, so subscribing after that seq is told of the gap and where what
// is kept begins, and a subscription without afterSeq redraws from there in
// order up to the exit.
TEST(TerminalEndToEnd, AViewerThatStopsReadingHoldsNoMemoryAndIsToldWhereToGoOn) {
  testing::RunningEngine e;
  e.env["SHELL"] = "/bin/sh";
  // Freed memory is reused at once under the address sanitizer too, so the
  // resident size follows what is held rather than what was freed lately.
  e.env["ASAN_OPTIONS"] = asan_options_with("quarantine_size_mb=8");
  e.start();
  auto opened = e.call("OpenTerminal", R"({"chatId":"c1","cwd":")" + e.home.home.string() + R"(","cols":80,"rows":24})");
  auto reply = json::parse(opened);
  ASSERT_TRUE(reply && reply->is_object()) << opened << e.engine->err();
  const auto id = std::string(reply->find("id")->as_string());
  auto port = e.engine->wait_for_port();
  ASSERT_TRUE(port);
  auto token = testing::slurp(e.home.data / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();

  test::RawWebSocket stalled(*port, token);
  stalled.send_text(R"({"id":7,"method":"SubscribeTerminal","params":{"terminalId":")" + id + R"("}})");
  auto write = [&](std::string_view text) {
    return e.call("WriteTerminal", R"({"terminalId":")" + id + R"(","data":")" + bytes::base64_encode(text) + R"("})");
  };
  // The viewer reads until it saw the shell answer, then stops reading.
  std::vector<std::uint64_t> seqs;
  EXPECT_EQ(write("echo ready-$((6*7))\r"), R"({"ok":true})");
  for (std::string seen; seen.find("ready-42") == std::string::npos;) {
    auto frame = json::parse(stalled.read_message());
    ASSERT_TRUE(frame && frame->is_object() && frame->find("item")) << (frame ? json::write(*frame) : "not JSON");
    const auto& item = *frame->find("item");
    seqs.push_back(item.find("seq")->as_uint());
    seen += bytes::base64_decode(item.find("data")->as_string()).value_or("");
  }

  const pid_t pid = e.engine->pid();
  const double before = test::resident_mib(pid);
  const auto printed = e.home.dir.path() / "printed";
  const std::string command = "head -c 150000000 /dev/zero | base64; touch '" + printed.string() + "'\r";
  EXPECT_EQ(write(command), R"({"ok":true})");
  double peak = before;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!std::filesystem::exists(printed) && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, test::resident_mib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(printed)) << "the output never ended";
  // 200 MB went by; the viewer that read none of it held about 1 MiB.
  EXPECT_LT(peak - before, 100.0) << "resident " << before << " MiB before, " << peak << " MiB at most";

  std::string error;
  for (;;) {
    auto frame = json::parse(stalled.read_message());
    ASSERT_TRUE(frame && frame->is_object());
    if (const auto* item = frame->find("item")) {
      seqs.push_back(item->find("seq")->as_uint());
      continue;
    }
    if (const auto* err = frame->find("err")) error = std::string(err->as_string());
    break;
  }
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "events lost or repeated";
  const auto last = seqs.back();
  EXPECT_EQ(error, "Terminal output outran this viewer: subscribe again with afterSeq " + std::to_string(last));

  // The viewer comes back only now, long after the cut: the buffer has moved
  // on past `last`, and going on after it says where what is kept begins
  // instead of skipping the output in between.
  auto gap = e.client->call(600, "SubscribeTerminal",
                            R"({"terminalId":")" + id + R"(","afterSeq":)" + std::to_string(last) + "}");
  const std::string gap_head = "err: \"Terminal output after seq " + std::to_string(last) +
                               " is no longer kept (the oldest kept is ";
  ASSERT_TRUE(gap.starts_with(gap_head)) << gap;
  const auto oldest = std::stoull(gap.substr(gap_head.size()));
  EXPECT_GT(oldest, last + 1);
  EXPECT_TRUE(gap.ends_with("): clear the view and subscribe again without afterSeq\"")) << gap;
  // Without afterSeq the window redraws from the oldest kept, in order.
  const std::uint64_t redraw = 601;
  e.client->send(redraw, "SubscribeTerminal", R"({"terminalId":")" + id + R"("})");
  EXPECT_EQ(write("exit 5\r"), R"({"ok":true})");
  auto rest = follow(*e.client, redraw);
  EXPECT_EQ(rest.exit_code, 5);
  ASSERT_FALSE(rest.seqs.empty());
  EXPECT_EQ(rest.seqs.front(), oldest);
  for (std::size_t i = 1; i < rest.seqs.size(); ++i) EXPECT_EQ(rest.seqs[i], rest.seqs[i - 1] + 1);
  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
