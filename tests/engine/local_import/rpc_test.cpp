// `LocalImportStatus` and `ImportLocalWorkspace` as the window calls them: a
// real WebSocket client on the RPC server whose method table holds the two
// arms, over a data folder with a local profile to bring in.
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/local_import/local_import_methods.hpp"
#include "rpc/server.hpp"
#include "support.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::local_import::testing {
namespace {

// The server runs on threads of `runtime`, so that member is declared before `account` and
// `server` and destroyed after them. Each test fills the data folder first, then calls `start()`,
// then opens its client with the `port` found there and the same `token`.
struct ImportOverRpc : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<Account> account;
  const std::string token = "window-token";
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;

  // It returns void because `ASSERT_TRUE` needs that. A failed bind leaves only this function, not
  // the test that called it, and `port` then stays 0.
  void start() {
    account = std::make_unique<Account>(dir.path());
    dispatch::MethodTableBuilder table;
    auto context = std::make_shared<LocalImportContext>(account->context);
    // The arms go into the builder before `freeze()` consumes it below; the service only gets the
    // frozen table.
    EXPECT_TRUE(register_local_import_methods(table, context));
    auto service = dispatch::RpcService::create({.device_id = std::string(test_device),
                                                 .methods = std::move(table).freeze(),
                                                 .registry = nullptr,
                                                 .remote_peers = nullptr,
                                                 .device_room = nullptr,
                                                 .reset_voice_sessions = {},
                                                 .clock = rt::system_clock()});
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide. The number must be read back before the listener is moved into the accept loop.
    auto listener = rpc::RpcListener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = listener->port();
    server = rt::spawn(runtime.executor(), rpc::run_rpc_accept_loop(std::move(*listener),
                                                                    std::make_shared<const std::string>(token),
                                                                    service, rt::system_clock()));
  }
  // The body of a destructor runs before the members go, so the accept loop is told to stop while
  // the account and the runtime still exist.
  ~ImportOverRpc() override { server.abort(); }

  // Every frame of call `id` up to its end, written out.
  static std::vector<std::string> frames(test::RpcClient& window, std::uint64_t id) {
    // Frames of other calls are read and dropped here, so no other answer may be awaited while
    // this runs. If the client has no more frames to give, the list ends without its closing frame
    // and the caller's comparison fails.
    std::vector<std::string> out;
    for (;;) {
      auto frame = window.read();
      if (!frame) return out;
      if (frame->find("id")->as_uint() != id) continue;
      out.push_back(json::write(*frame));
      // The frame without an `item` is the end of the call. It was added just above, so
      // `{"id":2,"done":true}` is the last element of a complete list.
      if (!frame->find("item")) return out;
    }
  }
};

TEST_F(ImportOverRpc, TheWindowSeesWhatIsOfferedThenTheImportStreamsItsProgress) {
  // The two chats differ on purpose: `c2` has neither title nor journal. That gives `"title":null`
  // in its progress item and one copied journal for two imported chats; the single command gives
  // the one merged ledger row.
  seed_local_profile(dir.path(), {.spaces = {space("sp-1", "/p")},
                                  .chats = {{.id = "c1", .title = "First"}, {.id = "c2", .journal = false}},
                                  .commands = {{"cmd-1", 1}}});
  start();
  test::RpcClient window(port, token);
  EXPECT_EQ(window.call(1, "LocalImportStatus", "null"),
            R"({"availableChats":2,"availableSpaces":1,"importedBefore":false})");
  window.send(2, "ImportLocalWorkspace", "null");
  EXPECT_EQ(frames(window, 2),
            (std::vector<std::string>{
                R"({"id":2,"item":{"kind":"start","chats":2,"spaces":1}})",
                R"({"id":2,"item":{"kind":"chat","index":0,"total":2,"chatId":"c1","title":"First"}})",
                R"({"id":2,"item":{"kind":"chat","index":1,"total":2,"chatId":"c2","title":null}})",
                R"({"id":2,"item":{"kind":"summary","importedChats":2,"importedSpaces":1,"skippedChats":0,)"
                R"("skippedSpaces":0,"journalsCopied":1,"ledgerRowsMerged":1,"errors":[]}})",
                R"({"id":2,"done":true})"}));
  EXPECT_EQ(window.call(3, "LocalImportStatus", "null"),
            R"({"availableChats":0,"availableSpaces":0,"importedBefore":true})");
  // Read straight from the account's store, not through the RPC: the two default messages of `c2`
  // arrived although it had no journal.
  EXPECT_EQ(stored_messages(*account->store, "c2"), "c2-m0 c2-m1");
}

TEST_F(ImportOverRpc, AStoreThatCannotBeReadFailsTheStatusAndEndsTheImportWithOneSummary) {
  // 4096 bytes of `x` are not a SQLite database, so the file exists but cannot be read as one.
  write_text(local_dir(dir.path()) / "docs.sqlite3", std::string(4096, 'x'));
  start();
  test::RpcClient window(port, token);
  // Only the beginning is compared, because the rest of the text comes from the SQLite error.
  EXPECT_TRUE(window.call(1, "LocalImportStatus", "null").starts_with(R"(err: "store: sqlite: )"));
  window.send(2, "ImportLocalWorkspace", "null");
  auto got = frames(window, 2);
  // It must stop here on a wrong size, since both elements are indexed below. Two frames also mean
  // that no `start` item came before the summary.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"({"id":2,"item":{"kind":"summary","importedChats":0,"importedSpaces":0,)"
                                 R"("skippedChats":0,"skippedSpaces":0,"journalsCopied":0,"ledgerRowsMerged":0,)"
                                 R"("errors":["store: sqlite: )"))
      << got[0];
  EXPECT_EQ(got[1], R"({"id":2,"done":true})");
}

}  // namespace
}  // namespace tessarin::engine::local_import::testing
