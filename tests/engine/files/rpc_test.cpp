// The workspace file methods through the real engine program, over a
// WebSocket client with the engine's token: a space on a folder, then
// listing, reading, a stale save refused, a save, a move, a delete, a
// chat's read outside its workspace refused, and a WatchWorkspaceFiles
// stream that shows a change made on disk. No file, listing or search
// method reaches inside the engine's data folder, whatever space or chat
// folder holds it, by a path below it, an absolute path or a link; and a
// space whose `.git` names the home folder as its work tree reads only its
// own folder.
#include <chrono>
#include <thread>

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

TEST(FilesRpc, NoFileListingOrSearchMethodReachesIntoTheDataFolder) {
  apps::testing::EngineHome home;
  const auto& h = home.home;
  test::write_file(h / "notes.txt", "mine\n");
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  std::uint64_t id = 1;
  const auto device = apps::testing::slurp(home.data / "device-id");
  auto token = apps::testing::slurp(home.data / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_EQ(token.size(), 64u);
  std::filesystem::create_symlink(home.data, h / "data-link");
  std::filesystem::create_symlink(home.data / "ipc-token", h / "token-link");
  auto quoted = [](const std::filesystem::path& p) { return json::write(json::Value(p.string())); };
  // A space at the home folder, one above it, one at the data folder, and
  // chats at the home folder and in the data folder.
  for (const auto& [space, folder] : std::vector<std::pair<std::string, std::filesystem::path>>{
           {"s-home", h}, {"s-above", home.dir.path()}, {"s-data", home.data}})
    ASSERT_EQ(c.call(id++, "Mutate",
                     R"({"op":"createSpace","spaceId":")" + space + R"(","deviceId":")" + device + R"(","path":)" +
                         quoted(folder) + "}"),
              R"({"ok":true})")
        << space;
  for (const auto& [chat, folder] :
       std::vector<std::pair<std::string, std::filesystem::path>>{{"c-home", h}, {"c-data", home.data}})
    ASSERT_EQ(c.call(id++, "Mutate",
                     R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":)" +
                         quoted(folder) + R"(,"config":{"harness":"mock","sandbox":"read-only"}})"),
              R"({"ok":true})")
        << chat;
  auto checkout_of = [&](const std::string& target) {
    return member(c.call(id++, "ListWorkspaceDirectory", "{" + target + "}"), "checkoutId");
  };
  const std::string home_space = R"("spaceId":"s-home")";
  const auto home_checkout = checkout_of(home_space);
  ASSERT_FALSE(home_checkout.empty());
  EXPECT_NE(c.call(id++, "ReadWorkspaceFile", "{" + home_space + R"(,"path":"notes.txt"})").find("mine"),
            std::string::npos);

  const std::string refused = R"(err: "path is inside the engine's data folder")";
  struct Case {
    std::string method;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"ReadWorkspaceFile", "{" + home_space + R"(,"path":".tessarin/ipc-token"})"},
      {"ReadWorkspaceFile", "{" + home_space + R"(,"path":".tessarin/remote/identity.key"})"},
      {"ReadWorkspaceFile", R"({"spaceId":"s-above","path":"home/.tessarin/ipc-token"})"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":".tessarin/ipc-token"})"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":)" + quoted(home.data / "ipc-token") + "}"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":)" + quoted(h / "data-link" / "ipc-token") + "}"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":)" + quoted(h / "token-link") + "}"},
      {"ReadWorkspaceFile", R"({"spaceId":"s-data","path":"ipc-token"})"},
      {"ReadWorkspaceFile", R"({"chatId":"c-data","path":"ipc-token"})"},
      {"ReadWorkspaceImage", "{" + home_space + R"(,"path":".tessarin/ipc-token","expectedCheckoutId":")" +
                                 home_checkout + R"(","offset":0})"},
      {"ListWorkspaceDirectory", "{" + home_space + R"(,"directory":".tessarin"})"},
      {"ListWorkspaceDirectory", "{" + home_space + R"(,"directory":".tessarin/remote"})"},
      {"ListWorkspaceDirectory", R"({"spaceId":"s-data"})"},
      {"ListWorkspaceDirectory", R"({"chatId":"c-data"})"},
      {"WriteWorkspaceFile", "{" + home_space + R"(,"path":".tessarin/ipc-token","text":"mine\n","encoding":"utf8",)" +
                                 R"("lineEnding":"lf","expectedCheckoutId":")" + home_checkout +
                                 R"(","expectedContentHash":"0"})"},
      {"WriteWorkspaceFile", "{" + home_space + R"(,"path":".tessarin/planted.txt","text":"x","encoding":"utf8",)" +
                                 R"("lineEnding":"lf","expectedCheckoutId":")" + home_checkout +
                                 R"(","expectedContentHash":"0"})"},
      {"MoveWorkspaceEntry", "{" + home_space + R"(,"operationId":"mv-1","sourcePath":"notes.txt",)" +
                                 R"("destinationPath":".tessarin/notes.txt","expectedCheckoutId":")" + home_checkout +
                                 R"(","expectedSourceRevision":"x","expectedKind":"file"})"},
      {"MoveWorkspaceEntry", R"({"spaceId":"s-above","operationId":"mv-2","sourcePath":"home",)"
                             R"("destinationPath":"elsewhere","expectedCheckoutId":")" +
                                 checkout_of(R"("spaceId":"s-above")") +
                                 R"(","expectedSourceRevision":"x","expectedKind":"directory"})"},
      {"DeleteWorkspaceEntry", "{" + home_space + R"(,"operationId":"rm-1","path":".tessarin","recursive":true,)" +
                                   R"("expectedCheckoutId":")" + home_checkout +
                                   R"(","expectedSourceRevision":"x","expectedKind":"directory"})"},
      {"ListFolders", R"({"path":)" + quoted(home.data) + "}"},
      {"ListFolders", R"({"path":)" + quoted(h / "data-link" / "remote") + "}"},
      {"SearchFiles", R"({"query":"ipc","path":)" + quoted(home.data) + "}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.params);
    auto reply = c.call(id++, k.method, k.params);
    if (k.method == "SearchFiles") EXPECT_NE(reply.find("path is inside the engine's data folder"), std::string::npos) << reply;
    else EXPECT_EQ(reply, refused);
    EXPECT_EQ(reply.find(token), std::string::npos);
  }
  // Nothing was written, moved or deleted there.
  EXPECT_EQ(apps::testing::slurp(home.data / "ipc-token"), token + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.data / "planted.txt"));
  EXPECT_FALSE(std::filesystem::exists(home.data / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(h / "notes.txt"));

  // A watch of the home folder tells nothing of what changes in it.
  const auto watch = id++;
  c.send(watch, "WatchWorkspaceFiles", "{" + home_space + "}");
  EXPECT_EQ(item_text(c.next_item(watch)), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  test::write_file(home.data / "remote" / "planted.json", "{}");
  test::write_file(h / "after.txt", "x");
  for (int items = 0; items < 50; ++items) {
    auto item = item_text(c.next_item(watch));
    EXPECT_EQ(item.find(".tessarin"), std::string::npos) << item;
    if (item.find("after.txt") != std::string::npos) break;
  }
  c.cancel(watch);

  // A chat working in the data folder's scratch folder reads its own files.
  const auto scratch = home.data / "scratch" / "2026-12-31-work";
  test::write_file(scratch / "draft.txt", "draft\n");
  ASSERT_EQ(c.call(id++, "Mutate",
                   R"({"op":"createChat","chatId":"c-scratch","deviceId":")" + device + R"(","cwd":)" +
                       quoted(scratch) + R"(,"config":{"harness":"mock","sandbox":"read-only"}})"),
            R"({"ok":true})");
  EXPECT_NE(c.call(id++, "ReadWorkspaceFile", R"({"chatId":"c-scratch","path":"draft.txt"})").find("draft"),
            std::string::npos);
  EXPECT_NE(c.call(id++, "ListWorkspaceDirectory", R"({"chatId":"c-scratch"})").find("draft.txt"), std::string::npos);

  // The searches never enter it: by name, by content (once the index of
  // the folder above the home folder is built) and in the folder picker's
  // home search.
  const std::string above = R"("spaceId":"s-above")";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c.call(id++, "WarmWorkspaceSearch", "{" + above + "}").find("ready") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(c.call(id++, "SearchWorkspaceContent", "{" + above + R"(,"query":"mine"})").find("home/notes.txt"),
            std::string::npos);
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"SearchWorkspaceContent", "{" + above + R"(,"query":")" + token + R"("})"},
           {"SearchWorkspaceFiles", "{" + above + R"(,"query":"ipc-token"})"},
           {"SearchWorkspaceFiles", "{" + above + R"(,"query":"ipc-token","includeIgnored":true})"},
           {"SearchWorkspaceFiles", "{" + home_space + R"(,"query":"ipc-token","includeIgnored":true})"},
           {"SearchFiles", R"({"spaceId":"s-above","query":"identity"})"}}) {
    SCOPED_TRACE(method + " " + params);
    auto reply = c.call(id++, method, params);
    EXPECT_FALSE(reply.starts_with("err:")) << reply;
    EXPECT_EQ(reply.find(".tessarin"), std::string::npos) << reply;
    EXPECT_EQ(reply.find(token), std::string::npos) << reply;
  }
}


TEST(FilesRpc, ASpaceWhoseGitNamesAnotherWorkTreeReadsOnlyItsOwnFolder) {
  apps::testing::RunningEngine e;
  const auto& h = e.home.home;
  test::write_file(h / ".ssh" / "id_ed25519", "private key\n");
  const auto project = h / "project";
  test::committed_checkout(project);
  test::write_file(project / "readme.md", "project\n");
  test::git_ok(project, {"config", "core.worktree", h.string()});
  ASSERT_NO_FATAL_FAILURE(e.start());
  ASSERT_EQ(e.call("Mutate",
                   R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":)" +
                       json::write(json::Value(project.string())) + "}"),
            R"({"ok":true})");
  ASSERT_EQ(e.call("Mutate",
                   R"({"op":"createChat","chatId":"c1","deviceId":")" + e.device + R"(","spaceId":"s1","cwd":)" +
                       json::write(json::Value(project.string())) + R"(,"config":{"harness":"mock","sandbox":"read-only"}})"),
            R"({"ok":true})");
  for (const std::string target : {R"("spaceId":"s1")", R"("chatId":"c1")"}) {
    SCOPED_TRACE(target);
    auto listing = e.call("ListWorkspaceDirectory", "{" + target + "}");
    EXPECT_NE(listing.find("readme.md"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".ssh"), std::string::npos) << listing;
    EXPECT_EQ(e.call("ListWorkspaceDirectory", "{" + target + R"(,"directory":".ssh"})").find("id_ed25519"),
              std::string::npos);
    EXPECT_NE(e.call("ReadWorkspaceFile", "{" + target + R"(,"path":"readme.md"})").find("project"),
              std::string::npos);
    EXPECT_EQ(e.call("ReadWorkspaceFile", "{" + target + R"(,"path":".ssh/id_ed25519"})").find("private key"),
              std::string::npos);
  }
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::files
