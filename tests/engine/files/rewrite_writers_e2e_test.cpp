// The workspace writers against the engine's own rewrites of a checkout,
// through the engine program. A branch switch and a discard of 150 files
// through the user's own slow smudge filter run for many seconds; a save,
// a move, a delete and a design canvas write sent while one runs are kept
// out and refused with the rewrite's text (the save within its own limit),
// or, let in after it, hold. The discard's clean removes an untracked file
// only while it is the one it confirmed: a file the user moved onto that
// name, through the engine or in the file system, survives.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/index_lock.hpp"

namespace tessarin::engine::files {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using apps::testing::reply_string;
using test::commit_all;
using test::git_ok;

constexpr int slow_files = 150;

std::string slow_name(int n) { return fmt::format("s/f{:03}.bin", n); }

void write_side(const std::filesystem::path& repo, std::string_view side) {
  for (int n = 0; n < slow_files; ++n) test::write_file(repo / slow_name(n), fmt::format("{} {}\n", side, n));
  for (const auto* doc : {"zz-doc.txt", "zz-doc2.txt", "zz-notes.txt"})
    test::write_file(repo / doc, fmt::format("{} of {}\n", doc, side));
}

// A repository on main whose branch "other" differs in every file; its
// ".bin" files pass through the smudge filter "slow", which the engine's
// user defines (the engine's HOME) as one that takes a tenth of a second
// and notes each run in `runs`, as a Git LFS download would take its time.
// `keep/` is ignored.
struct SlowFilter {
  apps::testing::EngineHome home;
  std::filesystem::path repo = home.dir / "repo";
  std::filesystem::path runs = home.dir / "filter-runs";

  SlowFilter() {
    std::ofstream(home.home / ".gitconfig")
        << "[filter \"slow\"]\n\tsmudge = \"echo run >> '" << runs.string() << "'; sleep 0.1; cat\"\n";
    std::filesystem::create_directories(repo / "moved");
    git_ok(repo, {"init", "-q", "-b", "main"});
    test::write_file(repo / ".gitattributes", "*.bin filter=slow\n");
    test::write_file(repo / ".gitignore", "keep/\nmoved/\n");
    write_side(repo, "main");
    commit_all(repo, "main");
    git_ok(repo, {"checkout", "-q", "-b", "other"});
    write_side(repo, "other");
    commit_all(repo, "other");
    git_ok(repo, {"checkout", "-q", "main"});
    repo = std::filesystem::canonical(repo);
  }

  // Once the engine's git has passed a file through the filter: the
  // rewrite is under way, and has most of its files before it.
  void wait_for_the_filter() {
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(runs); }, 120s))
        << "the engine's git never ran the filter";
  }
};

const std::string rewritten = "The checkout is being rewritten (a branch switch or a discard); ";

bool refused_for_the_rewrite(const std::string& reply, std::string_view again) {
  return reply.find(rewritten + std::string(again) + " once it has ended") != std::string::npos;
}
bool applied(const std::string& reply) { return reply.find(R"("status":"applied")") != std::string::npos; }

// The window as one connection of its own, so that its writers can run
// side by side.
struct Window {
  std::unique_ptr<test::RpcClient> client;
  std::uint64_t next_id = 100;

  std::string call(std::string_view method, const std::string& params, std::chrono::milliseconds limit = 120s) {
    return client->call(next_id++, method, params, limit);
  }
};

// A call on a connection of its own, answered while the test goes on.
struct Running {
  std::string answer;
  std::thread thread;

  Running(apps::testing::EngineProcess& engine, const apps::testing::EngineHome& home, std::string method,
          std::string params)
      : thread([this, &engine, &home, method = std::move(method), params = std::move(params)] {
          Window own{apps::testing::connect_when_ready(engine, home)};
          answer = own.client ? own.call(method, params, 300s) : "no connection";
        }) {}
  std::string finish() {
    thread.join();
    return answer;
  }
};

// The space "s1" and the chat "chat-1" on the repository; the engine's
// device id, or none when either could not be made.
std::string add_space(Window& window, const SlowFilter& f) {
  const auto device = apps::testing::slurp(f.home.data / "device-id");
  const auto made = window.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device +
                                              R"(","path":)" + json_quoted(f.repo.string()) + "}");
  EXPECT_EQ(made, R"({"ok":true})");
  const auto chat = window.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device +
                                              R"(","cwd":)" + json_quoted(f.repo.string()) +
                                              R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})");
  EXPECT_EQ(chat, R"({"ok":true})");
  return made == R"({"ok":true})" && chat == R"({"ok":true})" ? device : std::string();
}

// What the window read of the space before the rewrite began.
struct Seen {
  std::string checkout;
  std::map<std::string, std::string> revisions;  // by path
  std::string notes_hash;
};

Seen look(Window& window, std::initializer_list<std::string> paths) {
  Seen seen;
  for (const auto& path : paths) {
    const auto folder = std::filesystem::path(path).parent_path().string();
    auto listing = json::parse(window.call("ListWorkspaceDirectory", R"({"spaceId":"s1","directory":)" +
                                                                        json_quoted(folder) + R"(,"includeIgnored":true})"));
    if (!listing || !listing->find("entries")) {
      ADD_FAILURE() << "no listing of " << folder;
      continue;
    }
    seen.checkout = json::string_member_or_empty(*listing, "checkoutId");
    for (const auto& entry : listing->find("entries")->as_array())
      if (json::string_member_or_empty(entry, "path") == path)
        seen.revisions[path] = json::string_member_or_empty(entry, "mutationRevision");
    EXPECT_FALSE(seen.revisions[path].empty()) << path << " is not listed";
  }
  seen.notes_hash = reply_string(window.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"zz-notes.txt"})"),
                                 "contentHash");
  return seen;
}

std::string remove(Window& window, const Seen& seen, const std::string& path) {
  return window.call("DeleteWorkspaceEntry", R"({"spaceId":"s1","operationId":"rm-)" + path +
                                                 R"(","path":)" + json_quoted(path) +
                                                 R"(,"recursive":false,"expectedCheckoutId":")" + seen.checkout +
                                                 R"(","expectedSourceRevision":")" + seen.revisions.at(path) +
                                                 R"(","expectedKind":"file"})");
}

std::string move(Window& window, const Seen& seen, const std::string& from, const std::string& to) {
  return window.call("MoveWorkspaceEntry", R"({"spaceId":"s1","operationId":"mv-)" + from +
                                               R"(","sourcePath":)" + json_quoted(from) +
                                               R"(,"destinationPath":)" + json_quoted(to) +
                                               R"(,"expectedCheckoutId":")" + seen.checkout +
                                               R"(","expectedSourceRevision":")" + seen.revisions.at(from) +
                                               R"(","expectedKind":"file"})");
}

std::string save(Window& window, const Seen& seen, const std::string& text) {
  return window.call("WriteWorkspaceFile", R"({"spaceId":"s1","path":"zz-notes.txt","text":)" + json_quoted(text) +
                                               R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
                                               seen.checkout + R"(","expectedContentHash":")" + seen.notes_hash +
                                               R"("})");
}

// The writers a rewrite met, each on its own connection, and their answers.
struct Writers {
  std::string saved, deleted, moved, canvas;
  std::string saved_text = "the window's notes, saved during the rewrite\n";

  void run_during(apps::testing::EngineProcess& engine, const apps::testing::EngineHome& home, const Seen& seen) {
    std::vector<std::thread> threads;
    auto on_own_connection = [&](std::string& answer, auto write) {
      threads.emplace_back([&engine, &home, &answer, write] {
        Window window{apps::testing::connect_when_ready(engine, home)};
        if (!window.client) return;
        answer = write(window);
      });
    };
    on_own_connection(saved, [&](Window& w) { return save(w, seen, saved_text); });
    on_own_connection(deleted, [&](Window& w) { return remove(w, seen, "zz-doc.txt"); });
    on_own_connection(moved, [&](Window& w) { return move(w, seen, "zz-doc2.txt", "moved/zz-doc2.txt"); });
    on_own_connection(canvas, [&](Window& w) {
      return w.call("WriteDesignCanvas", R"({"chatId":"chat-1","text":"{\"drawn\":true}"})");
    });
    for (auto& t : threads) t.join();
    std::printf("during the rewrite: save %s\n  delete %s\n  move %s\n  canvas %s\n", saved.c_str(),
                deleted.c_str(), moved.c_str(), canvas.c_str());
  }

  // Each answer is the rewrite's refusal, or what it said done holds now
  // that the rewrite has ended.
  void expect_kept_out_or_held(const std::filesystem::path& repo) const {
    if (!saved.starts_with("{")) {
      EXPECT_EQ(saved, "err: " + json_quoted(rewritten + "save again once it has ended"));
    } else if (saved.find(R"("status":"written")") != std::string::npos) {
      EXPECT_EQ(test::read_file(repo / "zz-notes.txt"), saved_text) << saved;
    }
    if (applied(deleted)) { EXPECT_FALSE(std::filesystem::exists(repo / "zz-doc.txt")) << deleted; }
    else EXPECT_TRUE(refused_for_the_rewrite(deleted, "delete again")) << deleted;
    if (applied(moved)) {
      EXPECT_TRUE(std::filesystem::exists(repo / "moved/zz-doc2.txt")) << moved;
      EXPECT_FALSE(std::filesystem::exists(repo / "zz-doc2.txt")) << moved;
    } else {
      EXPECT_TRUE(refused_for_the_rewrite(moved, "move again")) << moved;
    }
    if (canvas.starts_with(R"({"written":true)"))
      EXPECT_EQ(test::read_file(repo / "designs/canvas.json"), R"({"drawn":true})") << canvas;
    else
      EXPECT_TRUE(refused_for_the_rewrite(canvas, "write again")) << canvas;
  }
};

TEST(RewriteWriters, ASaveMoveAndDeleteDuringASlowSwitchAreKeptOutOrHold) {
  SlowFilter f;
  apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
  Window window{apps::testing::connect_when_ready(engine, f.home)};
  ASSERT_TRUE(window.client) << engine.out() << engine.err();
  const auto device = add_space(window, f);
  ASSERT_FALSE(device.empty());
  const auto seen = look(window, {"zz-doc.txt", "zz-doc2.txt"});

  Running switching(engine, f.home, "SwitchRef",
                    R"({"repoPath":)" + json_quoted(f.repo.string()) + R"(,"refName":"other"})");
  f.wait_for_the_filter();
  Writers writers;
  writers.run_during(engine, f.home, seen);
  const auto switched = switching.finish();
  std::printf("the switch: %s\n", switched.c_str());
  EXPECT_EQ(switched, R"({"branch":"other"})");
  EXPECT_TRUE(test::unlocked_within(f.repo, 120s));
  EXPECT_EQ(git_ok(f.repo, {"branch", "--show-current"}), "other");
  writers.expect_kept_out_or_held(f.repo);
  window.client->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

TEST(RewriteWriters, ADiscardKeepsOutTheWritersAndCleansOnlyWhatItConfirmed) {
  SlowFilter f;
  write_side(f.repo, "changed");
  test::write_file(f.repo / "zz-build.log", "the build's log\n");
  test::write_file(f.repo / "zz-trace.log", "the trace's log\n");
  const std::string mywork = "the user's own notes, never committed\n";
  const std::string draft = "the user's draft, never committed\n";
  test::write_file(f.repo / "keep/mywork.txt", mywork);
  test::write_file(f.repo / "keep/draft.txt", draft);

  apps::testing::EngineProcess engine({}, f.home.env(), f.home.dir.path());
  Window window{apps::testing::connect_when_ready(engine, f.home)};
  ASSERT_TRUE(window.client) << engine.out() << engine.err();
  const auto device = add_space(window, f);
  ASSERT_FALSE(device.empty());
  const auto seen = look(window, {"zz-doc.txt", "zz-doc2.txt", "zz-build.log", "keep/mywork.txt"});
  auto diff = json::parse(window.call("GetCheckoutDiff", R"({"cwd":)" + json_quoted(f.repo.string()) + "}", 300s));
  ASSERT_TRUE(diff && diff->find("checksum"));

  Running discarding(engine, f.home, "DiscardWorkingTree",
                     R"({"chatId":"chat-1","checkoutId":)" + apps::testing::member(*diff, "checkoutId") +
                         R"(,"expectedChecksum":)" + apps::testing::member(*diff, "checksum") + "}");
  f.wait_for_the_filter();
  // During the restore the user, in the file system, replaces one log the
  // discard confirmed with a draft of their own...
  std::filesystem::remove(f.repo / "zz-trace.log");
  std::filesystem::rename(f.repo / "keep/draft.txt", f.repo / "zz-trace.log");
  // ...and, through the engine, deletes the other and moves their notes
  // onto its name, while the other writers run too.
  std::string deleted_log, moved_notes;
  std::thread user([&] {
    Window own{apps::testing::connect_when_ready(engine, f.home)};
    if (!own.client) return;
    deleted_log = remove(own, seen, "zz-build.log");
    moved_notes = move(own, seen, "keep/mywork.txt", "zz-build.log");
  });
  Writers writers;
  writers.run_during(engine, f.home, seen);
  user.join();
  std::printf("during the restore: delete of the log %s\n  move of the notes onto it %s\n", deleted_log.c_str(),
              moved_notes.c_str());
  const auto discarded = discarding.finish();
  std::printf("the discard: %s\n", discarded.c_str());
  EXPECT_TRUE(test::unlocked_within(f.repo, 120s));

  // The user's files survive under one name or the other.
  EXPECT_EQ(test::read_file(f.repo / "zz-trace.log"), draft);
  const bool notes_moved = std::filesystem::exists(f.repo / "zz-build.log") &&
                           test::read_file(f.repo / "zz-build.log") == mywork;
  EXPECT_TRUE(notes_moved || test::read_file(f.repo / "keep/mywork.txt") == mywork) << moved_notes;
  if (applied(moved_notes)) { EXPECT_TRUE(notes_moved) << moved_notes; }
  // The log the engine kept its writers from is the one confirmed: removed.
  if (!applied(deleted_log) && !applied(moved_notes)) {
    EXPECT_FALSE(std::filesystem::exists(f.repo / "zz-build.log")) << discarded;
  }
  // The tracked files were restored before the clean.
  EXPECT_EQ(test::read_file(f.repo / slow_name(0)), "main 0\n");
  if (!applied(deleted_log)) { EXPECT_TRUE(refused_for_the_rewrite(deleted_log, "delete again")) << deleted_log; }
  writers.expect_kept_out_or_held(f.repo);
  window.client->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

}  // namespace
}  // namespace tessarin::engine::files
