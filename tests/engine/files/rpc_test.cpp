// The workspace file methods through the real engine program, over a
// WebSocket client with the engine's token: a space on a folder, then
// listing, reading, a stale save refused, a save, a move, a delete, a
// chat's read outside its workspace refused, and a WatchWorkspaceFiles
// stream that shows a change made on disk.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::files {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

class Connection {
public:
  Connection(std::uint16_t port, const std::string& token) : ws_(boost::asio::ip::tcp::socket(io_)) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  void send(std::uint64_t id, std::string_view method, std::string_view params) {
    auto frame = R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
                 std::string(params) + "}";
    ws_.write(boost::asio::buffer(frame));
  }
  json::Value read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    auto v = json::parse(boost::beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(v);
    return v ? *v : json::Value(nullptr);
  }
  // The call's `ok` value, or "err: " and its error; watch items that come
  // meanwhile are kept.
  std::string call(std::uint64_t id, std::string_view method, std::string_view params) {
    send(id, method, params);
    for (;;) {
      auto frame = read();
      if (frame.find("id")->as_uint() != id) {
        if (auto* item = frame.find("item")) items.push_back(*item);
        continue;
      }
      if (auto* ok = frame.find("ok")) return json::write(*ok);
      if (auto* err = frame.find("err")) return "err: " + json::write(*err);
    }
  }
  std::string next_item() {
    if (!items.empty()) {
      auto v = items.front();
      items.erase(items.begin());
      return json::write(v);
    }
    for (;;) {
      auto frame = read();
      if (auto* item = frame.find("item")) return json::write(*item);
    }
  }
  std::vector<json::Value> items;

private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

std::string member(const std::string& json_text, std::string_view key) {
  auto v = json::parse(json_text);
  if (!v) return "";
  const auto* m = v->find(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

TEST(FilesRpc, ReadWriteMoveDeleteListAndWatchThroughTheEngine) {
  apps::testing::EngineHome home;
  auto ws = home.dir.path() / "project";
  test::write_file(ws / "notes.txt", "hello\n");
  test::write_file(home.dir.path() / "secret.txt", "secret\n");
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();
  auto token = apps::testing::slurp(home.data / "ipc-token");
  token.pop_back();
  Connection c(*port, token);
  for (int i = 0; i < 300 && c.call(1000 + i, "EngineReady", "null") != R"({"ready":true})"; ++i)
    std::this_thread::sleep_for(20ms);
  const auto device = apps::testing::slurp(home.data / "device-id");
  ASSERT_EQ(c.call(1, "Mutate",
                   R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" + ws.string() +
                       R"("})"),
            R"({"ok":true})");
  const std::string target = R"("spaceId":"s1")";

  c.send(2, "WatchWorkspaceFiles", "{" + target + "}");
  EXPECT_EQ(c.next_item(), R"({"sequence":0,"resyncRequired":true,"changes":[]})");

  auto listing = c.call(3, "ListWorkspaceDirectory", "{" + target + "}");
  const auto checkout = member(listing, "checkoutId");
  EXPECT_TRUE(checkout.starts_with("folder-")) << listing;
  EXPECT_NE(listing.find(R"("path":"notes.txt","name":"notes.txt","kind":"file","size":6)"), std::string::npos)
      << listing;

  auto read = c.call(4, "ReadWorkspaceFile", "{" + target + R"(,"path":"notes.txt"})");
  const auto hash = member(read, "contentHash");
  EXPECT_NE(read.find(R"("text":"hello\n")"), std::string::npos) << read;
  auto save = [&](std::uint64_t id, const std::string& text, const std::string& expected) {
    return c.call(id, "WriteWorkspaceFile",
                  "{" + target + R"(,"path":"notes.txt","text":)" + json::write(json::Value(text)) +
                      R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" + checkout +
                      R"(","expectedContentHash":")" + expected + R"("})");
  };
  EXPECT_NE(save(5, "second\n", hash).find(R"("status":"written")"), std::string::npos);
  // The first hash is stale now: refused with the current one, not merged.
  auto stale = save(6, "third\n", hash);
  EXPECT_NE(stale.find(R"("status":"conflict","reason":"changed")"), std::string::npos) << stale;
  EXPECT_EQ(apps::testing::slurp(ws / "notes.txt"), "second\n");
  EXPECT_EQ(save(7, "x\r\n", hash), R"(err: "bad params: write text must use normalized LF line endings")");

  // A change on disk reaches the stream (after the engine's own save).
  test::write_file(ws / "made-outside.txt", "x");
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) seen = c.next_item().find(R"("path":"made-outside.txt")") != std::string::npos;
  EXPECT_TRUE(seen);

  auto relisted = c.call(8, "ListWorkspaceDirectory", "{" + target + "}");
  auto entry_at = relisted.find(R"("path":"made-outside.txt")");
  ASSERT_NE(entry_at, std::string::npos);
  auto revision_at = relisted.rfind(R"("mutationRevision":")", entry_at) + 20;
  const auto revision = relisted.substr(revision_at, 64);
  auto moved = c.call(9, "MoveWorkspaceEntry",
                      "{" + target + R"(,"operationId":"mv-1","sourcePath":"made-outside.txt","destinationPath":"moved.txt","expectedCheckoutId":")" +
                          checkout + R"(","expectedSourceRevision":")" + revision + R"(","expectedKind":"file"})");
  EXPECT_NE(moved.find(R"("status":"applied")"), std::string::npos) << moved;
  auto moved_revision = member(json::write(json::parse(moved)->find("entry") ? *json::parse(moved)->find("entry")
                                                                              : json::Value(nullptr)),
                               "mutationRevision");
  auto deleted = c.call(10, "DeleteWorkspaceEntry",
                        "{" + target + R"(,"operationId":"rm-1","path":"moved.txt","recursive":false,"expectedCheckoutId":")" +
                            checkout + R"(","expectedSourceRevision":")" + moved_revision +
                            R"(","expectedKind":"file"})");
  EXPECT_NE(deleted.find(R"("status":"applied")"), std::string::npos) << deleted;
  EXPECT_FALSE(std::filesystem::exists(ws / "moved.txt"));
  seen = false;
  for (int i = 0; i < 10 && !seen; ++i) seen = c.next_item().find(R"("operationId":"rm-1")") != std::string::npos;
  EXPECT_TRUE(seen);

  // A chat's read is routed from other devices: nothing outside its
  // workspace comes back.
  ASSERT_EQ(c.call(11, "Mutate",
                   R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":")" + ws.string() +
                       R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto outside = c.call(12, "ReadWorkspaceFile",
                        R"({"chatId":"c1","path":")" + (home.dir.path() / "secret.txt").string() + R"("})");
  EXPECT_EQ(outside, R"(err: "path is outside the workspace")");
  auto escape = c.call(13, "ReadWorkspaceFile", "{" + target + R"(,"path":"../secret.txt"})");
  EXPECT_EQ(escape, R"(err: "bad params: path must not contain . or ..")");
}

}  // namespace
}  // namespace tessarin::engine::files
