// The engine link against a fake engine on loopback: the token sources and
// every refusal text, the dial and first-snapshot limits on the simulated
// clock, one redial after a restart, one dial for concurrent first calls.
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/chats/command_params.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "mcp/link/engine_link.hpp"
#include "support/cutting_proxy.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tessarin::mcp {
namespace {

using test::FakeEngine;

using test::eventually;

// The dial function given to each link counts its runs and remembers the client it made, so a test
// can check how many connections were attempted and when the old one died. That function captures
// the fixture itself, so a link must not outlive the test that made it.
struct McpEngineLink : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  test::TempDir data;
  std::atomic<int> dials{0};
  // Weak, so that the fixture does not keep a client alive after the link has let go of it.
  std::weak_ptr<rpc::Client> last_client;

  // The environment holds just the variables passed in. The clock is captured by reference, so one
  // handed in by a test must live longer than the link.
  std::shared_ptr<EngineLink> link(std::uint16_t port, std::map<std::string, std::string> vars = {},
                                   const rt::Clock& clock = rt::system_clock()) {
    BridgeSettings settings{data.path(), std::string("c1"), std::nullopt, port};
    auto env = env::Environment::from(std::move(vars));
    auto dir = data.path();
    return std::make_shared<EngineLink>(
        std::move(settings),
        [this, port, dir, env, &clock]() -> rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> {
          // Counted before the connect, so a failed dial counts too. Trying several tokens inside
          // one connect_local still counts as one.
          ++dials;
          auto client = co_await connect_local(port, dir, env, clock);
          if (client) last_client = *client;
          co_return client;
        },
        clock);
  }
  // Folds both outcomes into one string: the reply as JSON text or the error message. A string
  // reply therefore keeps its quotes, and pong is compared as "pong" with them. It blocks the test
  // thread, so a test that has to advance a clock during the call spawns the call instead.
  std::string call(EngineLink& l, std::string method = "Echo") {
    auto result = rt::block_on(runtime, l.call(method, json::Object{}));
    return result ? json::write(*result) : result.error().message();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the token
  // is on disk before the next call reads it.
  void write_token_file(std::string_view text) { std::ofstream(data.path() / "ipc-token") << text; }
  std::string token_path() const { return (data.path() / "ipc-token").string(); }
};

// Each case sets up the environment and the ipc-token file, makes one call on a fresh link and
// compares the reply or the complete refusal text. Together the cases fix the order of the
// sources: a named token file excludes the rest, otherwise the environment is tried first and the
// data folder's file second.
TEST_F(McpEngineLink, TokenSourcesAndRefusals) {
  FakeEngine engine;
  engine.answer("Echo", FakeEngine::Reply{"pong"});
  const std::string good = engine.token();
  const std::string port = std::to_string(engine.port());
  const std::string address = "ws://127.0.0.1:" + port;
  auto unreachable = [&](std::string detail) {
    return "no Tessarin engine reachable at " + address + " (transport: " + detail + ") — is Tessarin running?";
  };
  // The refusal when there was at least one candidate and none was accepted. It names the
  // ipc-token path even if that file does not exist, as in the last case.
  const std::string all_refused = unreachable("the engine on 127.0.0.1:" + port +
                                              " rejected this client's IPC token (401) — it must match " +
                                              token_path() + " of the running engine");
  // A folder apart from the data folder, so these files are found through the variable alone.
  test::TempDir other;
  auto token_file = other.path() / "token";
  // The trailing newline has to be trimmed before the token is sent, or the "token file variable"
  // case would be refused.
  std::ofstream(token_file) << good << "\n";
  auto stale_file = other.path() / "stale";
  std::ofstream(stale_file) << std::string(64, 'd') << "\n";
  // A client given a credential file uses nothing else.
  auto credential_refused = [&](std::string what) {
    return unreachable(what + ": the agent session it was issued for has ended, and a client given a credential "
                              "uses no other token");
  };
  // A missing file and a path that is a folder give the same text, so one helper serves both.
  auto no_credential = [&](const std::filesystem::path& file) {
    return credential_refused("no agent credential in " + file.string());
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    // With nullopt the file is absent, which is not the same as an empty file.
    std::optional<std::string> file;  // the data folder's ipc-token
    std::string expect;
  };
  // An empty TESSARIN_IPC_TOKEN_FILE counts as unset and the data folder's token is used, while
  // one naming a missing file fails even with a good token there. A malformed environment token
  // does not stop the search, but it does count as a candidate: alone it gives the "rejected this
  // client's IPC token" text, not the one for no token at all.
  const std::vector<Case> cases = {
      {"no token at all", {}, std::nullopt, unreachable(address + " rejected the IPC token (401 Unauthorized)")},
      {"environment, trimmed", {{"TESSARIN_IPC_TOKEN", "  " + good + " \n"}}, std::nullopt, R"("pong")"},
      {"data folder file", {}, good + "\n", R"("pong")"},
      {"stale environment, current file", {{"TESSARIN_IPC_TOKEN", std::string(64, 'e')}}, good, R"("pong")"},
      {"token file variable", {{"TESSARIN_IPC_TOKEN_FILE", token_file.string()}}, std::nullopt, R"("pong")"},
      {"empty token file variable", {{"TESSARIN_IPC_TOKEN_FILE", ""}}, good, R"("pong")"},
      {"missing token file", {{"TESSARIN_IPC_TOKEN_FILE", (other.path() / "none").string()}}, good,
       no_credential(other.path() / "none")},
      {"token file is a folder", {{"TESSARIN_IPC_TOKEN_FILE", other.path().string()}}, good,
       no_credential(other.path())},
      {"refused token file, good environment and data folder",
       {{"TESSARIN_IPC_TOKEN_FILE", stale_file.string()}, {"TESSARIN_IPC_TOKEN", good}}, good,
       credential_refused("the engine on 127.0.0.1:" + port + " rejected the agent credential in " +
                          stale_file.string() + " (401)")},
      {"token file beside a stale environment", {{"TESSARIN_IPC_TOKEN_FILE", token_file.string()},
                                                 {"TESSARIN_IPC_TOKEN", "stale"}}, std::nullopt, R"("pong")"},
      {"line break inside, then current", {{"TESSARIN_IPC_TOKEN", "ab\ncd"}}, good, R"("pong")"},
      {"every candidate stale", {{"TESSARIN_IPC_TOKEN", "stale-1"}}, "stale-2", all_refused},
      {"only a malformed token", {{"TESSARIN_IPC_TOKEN", "ab\ncd"}}, std::nullopt, all_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is shared by all cases. A file left from the case before would give a case
    // with nullopt a token it must not have.
    std::filesystem::remove(data.path() / "ipc-token");
    if (c.file) write_token_file(*c.file);
    // A new link each time, because one that has connected keeps its connection and would not read
    // the token sources again.
    auto l = link(engine.port(), c.vars);
    EXPECT_EQ(call(*l), c.expect);
  }
}

// A refused connect is reported straight away and not remembered, so the same link can succeed
// later once an engine is up.
TEST_F(McpEngineLink, NothingListeningFailsAtOnceWithoutCaching) {
  FakeEngine engine;
  // Read while the engine runs; after the stop the port is one that nothing listens on.
  auto port = engine.port();
  engine.stop();
  auto l = link(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = call(*l);
    // The detail after "transport: " comes from the failed connect and may vary by system, so just
    // the text around it is compared.
    EXPECT_TRUE(text.starts_with("no Tessarin engine reachable at ws://127.0.0.1:" + std::to_string(port) +
                                 " (transport: "))
        << text;
    EXPECT_TRUE(text.ends_with(") — is Tessarin running?")) << text;
  }
  // One dial for each call: the failure is neither cached for the second call nor dialled again
  // within the first.
  EXPECT_EQ(dials.load(), 2);
}

// The limit covers the whole dial and not each token, so a hanging engine costs five seconds
// however many candidates there are.
TEST_F(McpEngineLink, ADialThatHangsEndsAfterFiveSecondsOfTheClock) {
  // A socket that listens but never accepts: the TCP handshake completes in
  // the kernel, the upgrade is never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // The port was left at zero, so the kernel chose a free one at bind; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);

  rt::SimClock clock;
  // Together with t0 from the environment this makes two candidates, which is what lets the end of
  // the test show that the second is not tried.
  write_token_file("t1\n");
  auto l = link(port, {{"TESSARIN_IPC_TOKEN", "t0"}}, clock);
  auto handle = rt::spawn(runtime.executor(), l->call("Echo", json::Object{}));
  // The clock may move only once the dial has set its timer. Advanced earlier, the limit would be
  // measured from the later time, and the join below would wait for a deadline that never comes.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(handle.is_finished());
  // 4999 + 1 = 5000 ms: the dial is still open one millisecond before the limit and ends exactly
  // on it.
  clock.advance(std::chrono::milliseconds(1));
  auto result = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no Tessarin engine reachable at ws://127.0.0.1:" + std::to_string(port) +
                                           " (transport: timed out dialing ws://127.0.0.1:" + std::to_string(port) +
                                           ") — is Tessarin running?");
  // The second candidate was never tried.
  EXPECT_EQ(clock.pending_timers(), 0u);
  ::close(fd);
}

// An error answered by the engine shows that the connection works, so the link passes it on with
// the method's name in front and does not dial again.
TEST_F(McpEngineLink, AnEngineErrorKeepsTheConnection) {
  FakeEngine engine;
  write_token_file(engine.token());
  engine.answer("Mutate", FakeEngine::Refuse{rpc::RpcError::message("Not a GitHub pull request URL")});
  engine.answer("QueueMessage", FakeEngine::Refuse{rpc::RpcError::bad_params("missing field `chatId`")});
  engine.answer("Echo", FakeEngine::Reply{1});
  auto l = link(engine.port());
  EXPECT_EQ(call(*l, "Mutate"), "Mutate: Not a GitHub pull request URL");
  EXPECT_EQ(call(*l, "QueueMessage"), "QueueMessage: bad params: missing field `chatId`");
  // No answer was set for Nope, so the engine's own unknown-method error comes back. The name
  // appears twice, once from the link's prefix and once from that error.
  EXPECT_EQ(call(*l, "Nope"), "Nope: unknown method: Nope");
  EXPECT_EQ(call(*l), "1");
  // Three errors and a reply all went over the first connection.
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(engine.methods(), (std::vector<std::string>{"Mutate", "QueueMessage", "Nope", "Echo"}));
}

TEST_F(McpEngineLink, ARestartedEngineIsDialledOnceMoreAndTheCallSent) {
  FakeEngine engine;
  write_token_file(engine.token());
  engine.answer("Echo", FakeEngine::Reply{"one"});
  auto l = link(engine.port());
  EXPECT_EQ(call(*l), R"("one")");
  // The new engine has a new token: the link reads the sources afresh.
  engine.restart(std::string(64, '2'));
  // Without this the redial would offer the old token and be refused.
  write_token_file(engine.token());
  engine.answer("Echo", FakeEngine::Reply{"two"});
  // Both sides must have seen the close before the next call. Otherwise it could go out on the
  // dying connection and test a cut call instead of a redial.
  ASSERT_TRUE(eventually([&] { return engine.connections() == 0; }));
  ASSERT_TRUE(eventually([&] {
    auto client = last_client.lock();
    // Either state will do: the link may already have dropped the client, or may still hold it
    // closed until the next call.
    return !client || client->is_closed();
  }));
  EXPECT_EQ(call(*l), R"("two")");
  // One dial for the first call and one after the restart. The call below stays on the second
  // connection, so the count does not move again.
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(call(*l), R"("two")");
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(McpEngineLink, TenConcurrentFirstCallsShareOneDial) {
  FakeEngine engine;
  write_token_file(engine.token());
  engine.answer("Echo", FakeEngine::Reply{"x"});
  auto l = link(engine.port());
  std::vector<rt::JoinHandle<Result<json::Value>>> calls;
  // Spawned without waiting in between, so calls can arrive while the first dial is still under
  // way and have to wait for it rather than start their own.
  for (int i = 0; i < 10; ++i) calls.push_back(rt::spawn(runtime.executor(), l->call("Echo", json::Object{})));
  for (auto& c : calls) {
    auto result = rt::block_on(runtime, c.join());
    ASSERT_TRUE(result) << result.error().message();
  }
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(engine.connections(), 1u);
  // Only the dial is shared: each of the ten calls reaches the engine and gets its own reply.
  EXPECT_EQ(engine.calls().size(), 10u);
}

// The method must be one that may be repeated, since a write would already end at the first close.
// The first restart makes the link dial and send again, and the second ends the call.
TEST_F(McpEngineLink, ACallClosedTwiceIsNotTriedAThirdTime) {
  FakeEngine engine;
  write_token_file(engine.token());
  engine.answer("ListHarnesses", FakeEngine::Hold{"late"});
  auto l = link(engine.port());
  auto handle = rt::spawn(runtime.executor(), l->call("ListHarnesses", json::Object{}));
  ASSERT_TRUE(eventually([&] { return engine.held() == 1; }));
  // The ipc-token file is not rewritten here, so the redial works only because a restart without
  // an argument leaves the token valid.
  engine.restart();
  ASSERT_TRUE(eventually([&] { return engine.held() == 1; }));
  engine.restart();
  auto result = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(result);
  // For a read the plain close error is enough; the warning that the call may have been applied is
  // kept for writes.
  EXPECT_EQ(result.error().message(), "ListHarnesses: connection closed");
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(engine.methods(), (std::vector<std::string>{"ListHarnesses", "ListHarnesses"}));
}

// The connection cut by a proxy while the engine holds the call: a write
// (or a name no method has) is sent once and answered with the error that
// it may have been applied; a read is sent again on a new connection and
// answered there. Either way the next call dials anew.
TEST_F(McpEngineLink, ACutWriteIsSentOnceAndACutReadAgain) {
  FakeEngine engine;
  write_token_file(engine.token());
  // The link dials the proxy, so a cut closes its connection while the engine keeps running with
  // the same token and the same record of calls.
  test::CuttingProxy proxy(engine.port());
  auto l = link(proxy.port());
  const auto maybe_applied = [](std::string method) {
    return method +
           ": connection closed before the engine answered; the call may have been applied, so check before sending "
           "it again";
  };
  struct Case {
    std::string method;
    std::string expect;
    // How many times the engine receives the call: 1 for a write, 2 for a read that is sent again.
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"QueueMessage", maybe_applied("QueueMessage"), 1},
      {"Mutate", maybe_applied("Mutate"), 1},
      {"Slow", maybe_applied("Slow"), 1},
      {"ListHarnesses", R"("second")", 2},
      {"LocalDevice", R"("second")", 2},
  };
  engine.answer("Echo", FakeEngine::Reply{"pong"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A live connection for the cut (after a cut write, dialled anew).
    ASSERT_EQ(call(*l), R"("pong")");
    // The first arrival is held until the cut and a second would be answered. A write sent again
    // by mistake would thus return "second" and fail the comparison.
    engine.answer_each(c.method, {FakeEngine::Hold{"first"}, FakeEngine::Reply{"second"}});
    // Both counts are taken after the Echo above, so its own call and any redial it needed are
    // left out of the sums below.
    const auto before = engine.calls().size();
    const int dialled = dials.load();
    auto handle = rt::spawn(runtime.executor(), l->call(c.method, json::Object{}));
    // Cut only once the engine has the call; before that, the case of a call that may have been
    // applied would not arise.
    ASSERT_TRUE(eventually([&] { return engine.calls().size() == before + 1; }));
    proxy.cut();
    auto result = rt::block_on(runtime, handle.join());
    EXPECT_EQ(result ? json::write(*result) : result.error().message(), c.expect);
    EXPECT_EQ(engine.calls().size(), before + c.sent);
    // The first send uses the live connection and each further one needs a dial: sent 1 adds 0,
    // sent 2 adds 1.
    EXPECT_EQ(dials.load(), dialled + static_cast<int>(c.sent) - 1);
  }
  EXPECT_EQ(call(*l), R"("pong")");
}

// A name that is not known counts as not repeatable, so a new method is sent once until it is
// listed as a read.
TEST(McpRepeatableAfterCut, OnlyReadsListingsWatchesAndProbes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ListHarnesses", true},  {"WatchSessions", true},    {"LocalDevice", true},
      {"EngineInfo", true},     {"QueueMessage", false},    {"QueueCommand", false},
      {"Mutate", false},        {"RunAutomation", false},   {"SetAutomationMemory", false},
      {"ResolveAutomationChange", false}, {"NoSuchMethod", false},
  };
  for (const auto& [method, repeatable] : cases) EXPECT_EQ(repeatable_after_cut(method), repeatable) << method;
}

// A stream gives its first item and the rest is ignored. An empty stream and a refused one end in
// the same message, so the engine's own reason, here "gone", does not reach the caller.
TEST_F(McpEngineLink, FirstSnapshotTakesTheFirstItemWithinFifteenSeconds) {
  FakeEngine engine;
  write_token_file(engine.token());
  engine.answer("WatchSessions", FakeEngine::Items{{json::Array{1}, json::Array{2}}});
  engine.answer("WatchChats", FakeEngine::Items{{}});
  engine.answer("WatchSpaces", FakeEngine::Refuse{rpc::RpcError::message("gone")});
  engine.answer("WatchDevices", FakeEngine::Silent{});
  rt::SimClock clock;
  auto l = link(engine.port(), {}, clock);
  auto snapshot = [&](std::string method) {
    auto r = rt::block_on(runtime, l->first_snapshot(method, json::Object{}));
    return r ? json::write(*r) : r.error().message();
  };
  EXPECT_EQ(snapshot("WatchSessions"), "[1]");
  EXPECT_EQ(snapshot("WatchChats"), "WatchChats: stream ended before its first snapshot");
  EXPECT_EQ(snapshot("WatchSpaces"), "WatchSpaces: stream ended before its first snapshot");

  // The snapshots above have already connected the link, so the timer awaited next belongs to this
  // snapshot and not to the five-second dial limit.
  auto handle = rt::spawn(runtime.executor(), l->first_snapshot("WatchDevices", json::Object{}));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  clock.advance(std::chrono::milliseconds(14999));
  EXPECT_FALSE(handle.is_finished());
  // 14999 + 1 = 15000 ms, the exact limit.
  clock.advance(std::chrono::milliseconds(1));
  auto result = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "WatchDevices: no snapshot within 15s");
}

// A missing id, an id that is not a string and a reply that is not an object all give one message;
// a number is not converted to text.
TEST_F(McpEngineLink, LocalDeviceIdReadsItsReply) {
  FakeEngine engine;
  write_token_file(engine.token());
  auto l = link(engine.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"deviceId":"d1","name":"n"})", "d1"},
      {R"({"name":"n"})", "LocalDevice reply missing deviceId"},
      {R"({"deviceId":7})", "LocalDevice reply missing deviceId"},
      {R"(["d1"])", "LocalDevice reply missing deviceId"},
  };
  for (const auto& [reply, expect] : cases) {
    SCOPED_TRACE(reply);
    engine.answer("LocalDevice", FakeEngine::Reply{*json::parse(reply)});
    auto id = rt::block_on(runtime, local_device_id(*l));
    EXPECT_EQ(id ? *id : id.error().message(), expect);
  }
}

// A call by api::Method sends the method's name and the params written from
// their record, and reads the reply into the record asked for; a reply of
// another shape fails with the method's name, an engine error as by name.
TEST_F(McpEngineLink, TypedCallsWriteTheirParamsAndReadTheirReply) {
  FakeEngine engine;
  write_token_file(engine.token());
  auto l = link(engine.port());
  // The extra field must be ignored, so that an engine can add to its reply without breaking this
  // client.
  engine.answer("QueueCommand", FakeEngine::Reply{*json::parse(R"({"commandId":"cmd-9","extra":1})")});
  api::QueueCommandParams params{.chat_id = "c1", .command = doc::command::Interrupt{}, .transfers = {}, .agent_origin = {}};
  auto queued = rt::block_on(runtime, l->call<api::QueuedCommandReply>(api::Method::QueueCommand, params));
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->command_id, "cmd-9");
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].method, "QueueCommand");
  // Both sides go through the same writer, so equal text means the engine received just what the
  // record converts to.
  EXPECT_EQ(json::write(engine.calls()[0].params), json::write(json::to_value(params)));

  // The cause sits beneath the "QueueCommand reply" context, which is why these are compared by
  // chain_text() and not message().
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {R"({"id":"x"})", "QueueCommand reply: missing field `commandId`"},
      {R"({"commandId":7})", "QueueCommand reply: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [reply, expect] : shapes) {
    engine.answer("QueueCommand", FakeEngine::Reply{*json::parse(reply)});
    auto read = rt::block_on(runtime, l->call<api::QueuedCommandReply>(api::Method::QueueCommand, params));
    EXPECT_EQ(read ? read->command_id : read.error().chain_text(), expect) << reply;
  }
  engine.answer("QueueCommand", FakeEngine::Refuse{rpc::RpcError::message("No such chat")});
  auto refused = rt::block_on(runtime, l->call<api::QueuedCommandReply>(api::Method::QueueCommand, params));
  EXPECT_EQ(refused ? "" : refused.error().message(), "QueueCommand: No such chat");
  // The JSON form passes through as it came.
  engine.answer("LocalDevice", FakeEngine::Reply{*json::parse("[1]")});
  // No record type is asked for, so the shape is not checked: the array comes back even though
  // local_device_id would reject it.
  auto raw = rt::block_on(runtime, l->call(api::Method::LocalDevice, json::Object{}));
  EXPECT_EQ(raw ? json::write(*raw) : raw.error().message(), "[1]");
}

}  // namespace
}  // namespace tessarin::mcp
