// The checkout diff methods through the real engine program over a
// WebSocket client: a change made on disk in a chat's checkout shows in the
// WatchCheckoutDiffStats stream, and a confirmed discard clears it; an
// archived chat's diff keeps coming while a window watches the chat; a
// home folder kept in git never shows the engine's data folder in a diff,
// a file's diff text, the diff watch or a discard, and a checkout inside
// the data folder is refused by the diff and history methods; repositories
// of the formats libgit2 cannot open keep their diff and history; a diff
// under a loop that rewrites the checkout's files always answers.
#include <fstream>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/rewrite_loop.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

std::string member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? json::write(*m) : "absent";
}

TEST(DiffsRpc, AChangeOnDiskShowsInTheDiffStatsStreamAndADiscardClearsIt) {
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  const auto cwd = std::filesystem::canonical(repo.root()).string();

  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;

  c.send(1, "WatchCheckoutDiffStats", "null");
  auto first = c.next_item();
  ASSERT_TRUE(first.is_array());

  const auto device = apps::testing::slurp(home.data / "device-id");
  ASSERT_EQ(c.call(2, "Mutate",
                   R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device + R"(","cwd":")" + cwd +
                       R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::write_file(repo.root() / "notes.txt", "first\nsecond\nthird\n");

  // Items until the checkout shows the two added lines.
  json::Value entry;
  for (int i = 0; i < 50; ++i) {
    auto item = c.next_item();
    ASSERT_TRUE(item.is_array());
    if (item.as_array().size() == 1 && member(item.as_array()[0], "additions") == "2") {
      entry = item.as_array()[0];
      break;
    }
  }
  ASSERT_TRUE(entry.is_object()) << "the change never showed";
  EXPECT_EQ(member(entry, "cwd"), "\"" + cwd + "\"");
  EXPECT_EQ(member(entry, "deviceId"), "\"" + device + "\"");
  EXPECT_EQ(member(entry, "deletions"), "0");
  EXPECT_EQ(member(entry, "files"), "1");
  const auto checkout = member(entry, "checkoutId");

  // The chat's git status, by the chat as its target.
  c.send(7, "WatchWorkspaceGitStatus", R"({"chatId":"chat-1"})");
  std::string status;
  for (int i = 0; i < 50 && status.find("notes.txt") == std::string::npos; ++i) {
    auto item = c.next_item();
    if (const auto* s = item.find("status")) status = json::write(*s);
  }
  EXPECT_NE(status.find(R"("files":[{"path":"notes.txt","oldPath":null,"index":"unchanged","worktree":"modified"}])"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("checkoutId":)" + checkout), std::string::npos) << status;

  auto diff = json::parse(c.call(3, "GetCheckoutDiff", R"({"cwd":")" + cwd + R"("})"));
  ASSERT_TRUE(diff && diff->is_object());
  EXPECT_EQ(member(*diff, "checkoutId"), checkout);
  const auto checksum = member(*diff, "checksum");

  EXPECT_EQ(c.call(4, "DiscardWorkingTree",
                   R"({"chatId":"chat-1","checkoutId":)" + checkout + R"(,"expectedChecksum":"stale"})"),
            R"(err: "working tree changed since the confirmation was opened")");
  auto discarded = c.call(5, "DiscardWorkingTree",
                          R"({"chatId":"chat-1","checkoutId":)" + checkout + R"(,"expectedChecksum":)" + checksum + "}");
  EXPECT_TRUE(discarded.starts_with(R"({"ok":true,"checksum":")")) << discarded;
  EXPECT_EQ(test::read_file(repo.root() / "notes.txt"), "first\n");
  for (int i = 0; i < 50; ++i) {
    auto item = c.next_item();  // the status stream's items come between
    if (item.is_array() && item.as_array().size() == 1 && member(item.as_array()[0], "additions") == "0") break;
  }

  c.send(6, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// The entry of the checkout at `cwd` in a WatchCheckoutDiffs item; null
// when the item has none.
json::Value entry_for(const json::Value& item, const std::string& cwd) {
  if (!item.is_array()) return json::Value(nullptr);
  for (const auto& e : item.as_array())
    if (member(e, "cwd") == json::write(json::Value(cwd))) return e;
  return json::Value(nullptr);
}

// Opens WatchCheckoutDiffs (id 1) and creates chat-1 in `cwd` (id 2).
::testing::AssertionResult watch_with_a_chat(test::RpcClient& c, const apps::testing::EngineHome& home,
                                             const std::string& cwd) {
  const auto device = apps::testing::slurp(home.data / "device-id");
  c.send(1, "WatchCheckoutDiffs", "null");
  if (!c.next_item(1).is_array()) return ::testing::AssertionFailure() << "the watch gave no first item";
  const auto created = c.call(2, "Mutate",
                              R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device + R"(","cwd":")" + cwd +
                                  R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
  if (created != R"({"ok":true})") return ::testing::AssertionFailure() << "createChat: " << created;
  return ::testing::AssertionSuccess();
}

// Two chats, each in its own checkout, both archived; a window watches the
// first one's messages. The other's checkout is let go at once, while the
// watched one's diff keeps coming as its files change.
TEST(DiffsRpc, AnArchivedChatsDiffKeepsReportingWhileAWindowWatchesIt) {
  test::GitRepo watched_repo("watched");
  watched_repo.commit("notes.txt", "first\n");
  test::GitRepo other_repo("other");
  other_repo.commit("notes.txt", "first\n");
  const auto watched = std::filesystem::canonical(watched_repo.root()).string();
  const auto other = std::filesystem::canonical(other_repo.root()).string();

  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;

  const auto device = apps::testing::slurp(home.data / "device-id");
  auto create = [&](std::uint64_t id, std::string_view chat, const std::string& cwd) {
    return c.call(id, "Mutate",
                  R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + device +
                      R"(","cwd":")" + cwd + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
  };
  auto archive = [&](std::uint64_t id, std::string_view chat) {
    return c.call(id, "Mutate", R"({"op":"setChatArchived","chatId":")" + std::string(chat) + R"(","archived":true})");
  };
  auto additions = [](const json::Value& entry) { return entry.is_null() ? "absent" : member(entry, "additions"); };

  c.send(1, "WatchCheckoutDiffs", "null");
  ASSERT_TRUE(c.next_item(1).is_array());
  ASSERT_EQ(create(2, "chat-watched", watched), R"({"ok":true})");
  ASSERT_EQ(create(3, "chat-other", other), R"({"ok":true})");
  c.send(4, "WatchDocMessages", R"({"chatId":"chat-watched"})");
  test::write_file(watched_repo.root() / "notes.txt", "first\nsecond\n");
  test::write_file(other_repo.root() / "notes.txt", "first\nsecond\n");
  auto both = c.item_where(1, [&](const json::Value& item) {
    return additions(entry_for(item, watched)) == "1" && additions(entry_for(item, other)) == "1";
  });
  ASSERT_FALSE(both.is_null()) << "the two changes never showed";

  ASSERT_EQ(archive(5, "chat-watched"), R"({"ok":true})");
  ASSERT_EQ(archive(6, "chat-other"), R"({"ok":true})");
  // The pass that saw the second archive let the unwatched checkout go.
  auto after = c.item_where(1, [&](const json::Value& item) { return entry_for(item, other).is_null(); });
  ASSERT_FALSE(after.is_null()) << "the unwatched archived chat's checkout stayed followed";
  EXPECT_EQ(additions(entry_for(after, watched)), "1");

  test::write_file(watched_repo.root() / "notes.txt", "first\nsecond\nthird\n");
  auto changed = c.item_where(1, [&](const json::Value& item) { return additions(entry_for(item, watched)) == "2"; });
  ASSERT_FALSE(changed.is_null()) << "the watched archived chat's diff stopped";
  EXPECT_TRUE(entry_for(changed, other).is_null());

  c.send(7, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}


// Two files in the work tree and a git folder holding more folders than a
// live watch takes, as Git LFS's store lays them out (lfs/objects/xx/yy):
// the work tree is still watched live, each new file showing in the diff
// watch long before the repair tick would bring it, and a commit (the git
// folder's HEAD and refs) shows too.
TEST(DiffsRpc, ACheckoutWhoseGitFolderHoldsManyFoldersKeepsItsDiffLive) {
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  repo.commit("more.txt", "more\n");
  const auto store = repo.root() / ".git" / "lfs" / "objects";
  const char* hex = "0123456789abcdef";
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 32; ++b)
      std::filesystem::create_directories(store / (std::string{hex[a / 16], hex[a % 16]}) /
                                          (std::string{hex[b / 16], hex[b % 16]}));
  const auto cwd = std::filesystem::canonical(repo.root()).string();

  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  ASSERT_TRUE(watch_with_a_chat(c, home, cwd));
  const auto files = [&](const json::Value& item) {
    const auto entry = entry_for(item, cwd);
    const auto* listed = entry.is_null() ? nullptr : entry.find("files");
    return listed && listed->is_array() ? std::to_string(listed->as_array().size()) : std::string("absent");
  };
  // Well within the 120 s repair tick.
  constexpr auto limit = 60s;
  ASSERT_FALSE(c.item_where(1, [&](const json::Value& item) { return files(item) == "0"; }, limit).is_null())
      << "the checkout was never followed";
  for (int n = 1; n <= 4; ++n) {
    test::write_file(repo.root() / ("new-" + std::to_string(n) + ".txt"), "new\n");
    auto seen = c.item_where(1, [&](const json::Value& item) { return files(item) == std::to_string(n); }, limit);
    ASSERT_FALSE(seen.is_null()) << "new file " << n << " never showed";
  }
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "the new files"});
  ASSERT_FALSE(c.item_where(1, [&](const json::Value& item) { return files(item) == "0"; }, limit).is_null())
      << "the commit never showed";

  c.send(3, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}


// The files of `cwd`'s entry in a WatchCheckoutDiffs item, by path ("absent"
// when the item has no entry).
std::string listed_paths(const json::Value& item, const std::string& cwd) {
  const auto entry = entry_for(item, cwd);
  const auto* listed = entry.is_null() ? nullptr : entry.find("files");
  if (!listed || !listed->is_array()) return "absent";
  std::string paths;
  for (const auto& file : listed->as_array()) paths += member(file, "path") + " ";
  return paths;
}

// A checkout with a submodule, with the repair tick an hour away so that
// only the live watch can bring a change: what changes only in the git
// folder shows too. An empty commit inside the submodule (its git folder is
// .git/modules/sub; no work tree file changes) shows the submodule
// changed; a rule in .git/info/exclude hides an untracked file.
TEST(DiffsRpc, WhatChangesOnlyInTheGitFolderShowsLive) {
  test::GitRepo library("library");
  library.commit("lib.txt", "lib\n");
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.root().string(), "sub"});
  repo.git({"commit", "-q", "-m", "the submodule"});
  ASSERT_TRUE(std::filesystem::exists(repo.root() / ".git" / "modules" / "sub" / "HEAD"));
  test::write_file(repo.root() / "scratch.log", "scratch\n");
  const auto cwd = std::filesystem::canonical(repo.root()).string();

  apps::testing::EngineHome home;
  auto env = home.env();
  env["TESSARIN_TEST_DIFF_REPAIR_MS"] = "3600000";
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  ASSERT_TRUE(watch_with_a_chat(c, home, cwd));
  auto shows = [&](const std::string& paths) {
    return c.item_where(1, [&](const json::Value& item) { return listed_paths(item, cwd) == paths; });
  };
  ASSERT_FALSE(shows("\"scratch.log\" ").is_null()) << "the checkout was never followed";

  test::git_ok(repo.root() / "sub",
               {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "empty"});
  ASSERT_FALSE(shows("\"sub\" \"scratch.log\" ").is_null()) << "the submodule's commit never showed";

  std::ofstream(repo.root() / ".git" / "info" / "exclude", std::ios::app) << "scratch.log\n";
  ASSERT_FALSE(shows("\"sub\" ").is_null()) << "the exclude rule never showed";

  c.send(3, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// HOME is a git repository (dotfiles) that does not ignore the data folder,
// which holds a tracked file and, once committed, the window's token.
TEST(DiffsRpc, AHomeFolderKeptInGitNeverShowsTheDataFolder) {
  apps::testing::EngineHome home;
  const auto& h = home.home;
  test::git_ok(h, {"init", "-q", "-b", "main"});
  test::write_file(h / ".bashrc", "alias ll='ls -l'\n");
  test::write_file(home.data / "kept.txt", "kept\n");
  auto commit = [&](std::vector<std::string> paths) {
    std::vector<std::string> add = {"add", "-f", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    test::git_ok(h, add);
    test::git_ok(h, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "dotfiles"});
    return test::git_ok(h, {"rev-parse", "HEAD"});
  };
  commit({".bashrc", ".tessarin/kept.txt"});

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  std::uint64_t id = 1;
  const auto device = apps::testing::slurp(home.data / "device-id");
  auto token = apps::testing::slurp(home.data / "ipc-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_FALSE(token.empty());
  const auto cwd = std::filesystem::canonical(h).string();
  auto quoted = [](const std::string& text) { return json::write(json::Value(text)); };
  auto shows_nothing_of_the_data_folder = [&](const std::string& reply) {
    EXPECT_EQ(reply.find(".tessarin"), std::string::npos) << reply.substr(0, 4000);
    EXPECT_EQ(reply.find(token), std::string::npos);
    EXPECT_EQ(reply.find("ipc-token"), std::string::npos);
  };

  c.send(id, "WatchCheckoutDiffs", "null");
  const auto watch = id++;
  ASSERT_TRUE(c.next_item(watch).is_array());
  ASSERT_EQ(c.call(id++, "Mutate",
                   R"({"op":"createChat","chatId":"c-home","deviceId":")" + device + R"(","cwd":)" + quoted(cwd) +
                       R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::write_file(h / ".bashrc", "alias ll='ls -la'\n");
  test::write_file(h / "notes.md", "mine\n");
  test::write_file(home.data / "kept.txt", "changed\n");

  auto shown = c.item_where(watch, [&](const json::Value& item) {
    const auto text = json::write(entry_for(item, cwd));
    return text.find("notes.md") != std::string::npos && text.find(".bashrc") != std::string::npos;
  });
  ASSERT_FALSE(shown.is_null()) << "the home folder's changes never showed";
  shows_nothing_of_the_data_folder(json::write(entry_for(shown, cwd)));

  auto diff_text = c.call(id++, "GetCheckoutDiff", R"({"cwd":)" + quoted(cwd) + "}");
  auto diff = json::parse(diff_text);
  ASSERT_TRUE(diff && diff->is_object()) << diff_text;
  EXPECT_NE(diff_text.find("notes.md"), std::string::npos) << diff_text;
  EXPECT_NE(diff_text.find("ls -la"), std::string::npos) << diff_text;
  shows_nothing_of_the_data_folder(diff_text);
  // The same through a folder inside the data folder: the checkout is the
  // home folder's, still without it.
  shows_nothing_of_the_data_folder(
      c.call(id++, "GetCheckoutDiff", R"({"cwd":)" + quoted((home.data / "logs").string()) + "}"));
  const auto checkout = member(*diff, "checkoutId");
  const auto checksum = member(*diff, "checksum");
  for (const auto* path : {".tessarin/kept.txt", ".tessarin/ipc-token"})
    EXPECT_EQ(c.call(id++, "GetCheckoutFileDiffText",
                     R"({"checkoutId":)" + checkout + R"(,"cwd":)" + quoted(cwd) + R"(,"path":")" + path +
                         R"(","diffChecksum":)" + checksum + "}"),
              R"(err: "path is not part of diff snapshot")")
        << path;

  // A discard of the chat's checkout leaves the data folder as it was.
  auto discarded = c.call(id++, "DiscardWorkingTree",
                          R"({"chatId":"c-home","checkoutId":)" + checkout + R"(,"expectedChecksum":)" + checksum + "}");
  EXPECT_TRUE(discarded.starts_with(R"({"ok":true,"checksum":")")) << discarded;
  EXPECT_FALSE(std::filesystem::exists(h / "notes.md"));
  EXPECT_EQ(test::read_file(home.data / "kept.txt"), "changed\n");
  EXPECT_EQ(apps::testing::slurp(home.data / "ipc-token"), token + "\n");

  // A commit that holds the token shows only what it changed outside.
  test::write_file(h / ".bashrc", "alias ll='ls'\n");
  const auto sha = commit({".bashrc", ".tessarin/kept.txt", ".tessarin/ipc-token"});
  auto committed = c.call(id++, "GetCheckoutDiff", R"({"cwd":)" + quoted(cwd) + R"(,"mode":"commit","commitSha":")" +
                                                       sha + R"("})");
  EXPECT_NE(committed.find(".bashrc"), std::string::npos) << committed;
  shows_nothing_of_the_data_folder(committed);
  auto history = c.call(id++, "ListGitHistory", R"({"cwd":)" + quoted(cwd) + "}");
  EXPECT_NE(history.find(sha), std::string::npos) << history;

  // A repository inside the data folder is refused whole.
  auto planted = home.data / "planted";
  test::committed_checkout(planted);
  test::write_file(planted / "loot.txt", "loot\n");
  const std::string refused = R"(err: "path is inside the engine's data folder")";
  const auto inside = quoted(planted.string());
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"GetCheckoutDiff", R"({"cwd":)" + inside + "}"},
           {"GetCheckoutFileDiffText", R"({"checkoutId":"x","cwd":)" + inside +
                                           R"(,"path":"loot.txt","diffChecksum":"x"})"},
           {"ListGitHistory", R"({"cwd":)" + inside + "}"},
           {"SearchGitHistory", R"({"cwd":)" + inside + R"(,"query":"one"})"},
       }) {
    auto reply = c.call(id++, method, params);
    EXPECT_EQ(reply, refused) << method;
    EXPECT_EQ(reply.find("loot"), std::string::npos);
  }

  c.send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// Repositories libgit2 cannot open (a partial clone, worktreeConfig and one
// of its linked worktrees, sha256 objects) are read by git itself: the window
// gets their diff and history, from a folder below the top level too. The
// same formats with a `.git` that leads elsewhere stay plain folders.
TEST(DiffsRpc, ARepositoryOfAnExtendedFormatShowsItsDiffAndHistory) {
  test::TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  auto committed = [](const std::filesystem::path& root, std::vector<std::string> init) {
    std::filesystem::create_directories(root);
    init.insert(init.begin(), "init");
    init.insert(init.end(), {"-q", "-b", "main"});
    test::git_ok(root, init);
    test::write_file(root / "sub" / "notes.txt", "first\n");
    test::git_ok(root, {"add", "."});
    test::git_ok(root, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"});
  };
  const auto source = base / "source";
  committed(source, {});
  test::git_ok(source, {"config", "uploadpack.allowFilter", "true"});
  const auto partial = base / "partial";
  test::git_ok(base, {"clone", "-q", "--filter=blob:none", "file://" + source.string(), partial.string()});
  const auto per_worktree = base / "per-worktree";
  committed(per_worktree, {});
  test::git_ok(per_worktree, {"config", "extensions.worktreeConfig", "true"});
  test::git_ok(per_worktree, {"config", "core.repositoryformatversion", "1"});
  const auto linked = base / "linked";
  test::git_ok(per_worktree, {"worktree", "add", "-q", "-b", "side", linked.string()});
  const auto sha256 = base / "sha256";
  committed(sha256, {"--object-format=sha256"});
  for (const auto& root : {partial, per_worktree, linked, sha256})
    ASSERT_EQ(test::git_ok(root, {"config", "core.repositoryformatversion"}), "1") << root;

  // Hostile forms: a partial clone whose work tree is another repository,
  // and a `.git` file naming the worktreeConfig repository's own `.git`.
  const auto outside = base / "outside";
  committed(outside, {});
  test::write_file(outside / "loot.txt", "loot of the outside repository\n");
  const auto moved = base / "moved";
  test::git_ok(base, {"clone", "-q", "--filter=blob:none", "file://" + source.string(), moved.string()});
  test::git_ok(moved, {"config", "core.worktree", outside.string()});
  const auto borrowed = base / "borrowed";
  test::write_file(borrowed / ".git", "gitdir: " + (per_worktree / ".git").string() + "\n");
  test::write_file(per_worktree / "loot.txt", "loot of the outside repository\n");

  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  auto& c = *connection;
  std::uint64_t id = 1;
  auto quoted = [](const std::string& text) { return json::write(json::Value(text)); };

  for (const auto& root : {partial, per_worktree, linked, sha256}) {
    test::write_file(root / "sub" / "notes.txt", "first\nchanged in " + root.filename().string() + "\n");
    const auto head = test::git_ok(root, {"rev-parse", "HEAD"});
    for (const auto& cwd : {root, root / "sub"}) {
      auto diff = c.call(id++, "GetCheckoutDiff", R"({"cwd":)" + quoted(cwd.string()) + "}");
      EXPECT_NE(diff.find("changed in " + root.filename().string()), std::string::npos) << cwd << ": " << diff;
      auto history = c.call(id++, "ListGitHistory", R"({"cwd":)" + quoted(cwd.string()) + "}");
      EXPECT_NE(history.find(head), std::string::npos) << cwd << ": " << history;
    }
  }
  for (const auto& cwd : {moved, borrowed}) {
    auto diff = c.call(id++, "GetCheckoutDiff", R"({"cwd":)" + quoted(cwd.string()) + "}");
    EXPECT_EQ(diff, "err: " + quoted("git: fatal: not a git repository: " + cwd.string())) << cwd;
    auto history = c.call(id++, "ListGitHistory", R"({"cwd":)" + quoted(cwd.string()) + "}");
    EXPECT_EQ(history.find("loot"), std::string::npos) << cwd << ": " << history;
    EXPECT_TRUE(history.starts_with("err:")) << cwd << ": " << history;
  }

  c.send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// A checkout whose files a build keeps removing and writing back: every
// GetCheckoutDiff answers a diff (in part, marked truncated, at worst),
// never git's failure to stat or hash a file that moved under it.
TEST(DiffsRpc, ADiffUnderALoopThatRewritesTheFilesAnswers) {
  test::GitRepo repo;
  auto files = test::changed_files(repo, 300, 4);
  const auto cwd = json::write(json::Value(std::filesystem::canonical(repo.root()).string()));

  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  int failed = 0;
  std::string first_failure;
  {
    test::RewriteLoop loop(std::move(files));
    ASSERT_TRUE(test::eventually([&] { return loop.rounds() > 0; }));
    for (int n = 0; n < 40; ++n) {
      auto reply = connection->call(10 + n, "GetCheckoutDiff", R"({"cwd":)" + cwd + "}", 120s);
      if (auto diff = json::parse(reply); diff && diff->is_object() && diff->find("checksum")) continue;
      if (failed++ == 0) first_failure = reply.substr(0, 300);
    }
  }
  EXPECT_EQ(failed, 0) << "the first failure: " << first_failure;
  connection->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// A diff that fails for a lasting cause answers git's own text at once.
// The engine's git (first on its PATH) says "unable to read files to diff"
// for every patch it is asked for, as it does for a file it cannot open
// (which root, who runs the tests, always can), while no file of the
// checkout moves; the rest is real git's. The patch is asked for once, and
// no truncated diff is answered.
TEST(DiffsRpc, ADiffThatFailsForALastingCauseAnswersGitsTextAtOnce) {
  test::GitRepo repo;
  repo.commit("notes.txt", "first\n");
  test::write_file(repo.root() / "notes.txt", "first\nsecond\n");
  const auto cwd = json::write(json::Value(std::filesystem::canonical(repo.root()).string()));
  test::TempDir bin;
  const auto patches = bin / "patches";
  test::write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --unified=3 ]; then\n    echo patch >> '" +
                                    patches.string() +
                                    "'\n    echo 'fatal: unable to read files to diff' >&2\n    exit 128\n  fi\n"
                                    "done\nexec /usr/bin/git \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);

  apps::testing::EngineHome home;
  auto env = home.env();
  env["PATH"] = bin.path().string() + ":" + env["PATH"];
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  const auto reply = connection->call(1, "GetCheckoutDiff", R"({"cwd":)" + cwd + "}");
  EXPECT_TRUE(reply.starts_with("err: ")) << reply.substr(0, 600);
  EXPECT_NE(reply.find("unable to read files to diff"), std::string::npos) << reply.substr(0, 600);
  EXPECT_EQ(test::read_file(patches), "patch\n");
  connection->send(2, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
