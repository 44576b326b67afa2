// The workspace file methods through the real engine program, over a
// WebSocket client with the engine's token: a space on a folder, then
// listing, reading, a stale save refused, a save, a move, a delete, a
// chat's read outside its workspace refused, and a WatchWorkspaceFiles
// stream that shows a change made on disk.
#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"

namespace tessarin::engine::files {
namespace {

std::string item_text(const json::Value& item) { return json::write(item); }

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
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  const auto device = apps::testing::slurp(home.data / "device-id");
  ASSERT_EQ(c.call(1, "Mutate",
                   R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" + ws.string() +
                       R"("})"),
            R"({"ok":true})");
  const std::string target = R"("spaceId":"s1")";

  c.send(2, "WatchWorkspaceFiles", "{" + target + "}");
  EXPECT_EQ(item_text(c.next_item(2)), R"({"sequence":0,"resyncRequired":true,"changes":[]})");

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
  auto contains = [](std::string text) {
    return [text](const json::Value& item) { return item_text(item).find(text) != std::string::npos; };
  };
  EXPECT_FALSE(c.item_where(2, contains(R"("path":"made-outside.txt")")).is_null());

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
  EXPECT_FALSE(c.item_where(2, contains(R"("operationId":"rm-1")")).is_null());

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
