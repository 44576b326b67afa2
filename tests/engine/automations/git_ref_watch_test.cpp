// The git ref watcher: reading for-each-ref lines, what counts as a change
// between two snapshots, the state file's form and name, and the watcher
// itself on real repositories (a commit, a tag, a deleted branch, packed
// refs, a linked worktree, a background fetch from a bare remote, moves made
// while it was stopped, a folder that is no repository).
#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "engine/automations/git_ref_watch.hpp"
#include "engine/automations/trigger_state.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using namespace std::chrono_literals;

TEST(ParseRefLine, NameAndIdOrNothing) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_ref_line("refs/heads/main abc123"), (Pair{{"refs/heads/main", "abc123"}}));
  EXPECT_EQ(parse_ref_line("refs/tags/v1 abc  "), (Pair{{"refs/tags/v1", "abc"}}));
  EXPECT_EQ(parse_ref_line("refs/remotes/origin/HEAD abc"), Pair{});
  EXPECT_EQ(parse_ref_line("refs/heads/HEAD abc"), Pair{});
  EXPECT_EQ(parse_ref_line("refs/heads/HEADS abc"), (Pair{{"refs/heads/HEADS", "abc"}}));
  EXPECT_EQ(parse_ref_line("no-space"), Pair{});
  EXPECT_EQ(parse_ref_line(""), Pair{});

  const RefSnapshot listed = parse_ref_listing("refs/heads/b 2\r\nrefs/heads/a 1\nrefs/heads/b 3\n\nbroken\n");
  EXPECT_EQ(listed, (RefSnapshot{{"refs/heads/a", "1"}, {"refs/heads/b", "3"}}));
}

TEST(RefChanges, NewAndMovedBranchesAndNewTagsOnly) {
  const RefSnapshot before = {{"refs/heads/main", "a1"},     {"refs/heads/gone", "g1"},
                              {"refs/remotes/origin/main", "r1"}, {"refs/tags/v1", "t1"},
                              {"refs/notes/x", "n1"}};
  const RefSnapshot after = {{"refs/heads/main", "a2"},       {"refs/heads/new", "b1"},
                             {"refs/remotes/origin/main", "r2"}, {"refs/tags/v1", "t2"},
                             {"refs/tags/v2", "t3"},            {"refs/notes/x", "n2"}};
  const std::vector<GitRefEvent> changes = ref_changes(before, after);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].ref, "refs/heads/main");
  EXPECT_EQ(changes[0].name, "main");
  EXPECT_EQ(changes[0].sha, "a2");
  EXPECT_EQ(changes[0].kind, api::GitEvent::BranchUpdated);
  EXPECT_EQ(changes[0].ref_kind, RefKind::Branch);
  EXPECT_EQ(changes[1].name, "new");
  EXPECT_EQ(changes[2].name, "origin/main");
  EXPECT_EQ(changes[2].ref_kind, RefKind::RemoteBranch);
  EXPECT_EQ(changes[2].kind, api::GitEvent::BranchUpdated);
  EXPECT_EQ(changes[3].name, "v2");
  EXPECT_EQ(changes[3].kind, api::GitEvent::TagCreated);
  EXPECT_EQ(changes[3].ref_kind, RefKind::Tag);
  EXPECT_TRUE(ref_changes(after, after).empty());
}

TEST(TriggerStateFiles, SnapshotFormAndFileNames) {
  const RefSnapshot s = {{"refs/heads/main", "a1"}, {"refs/tags/v\"1", "t1"}};
  EXPECT_EQ(snapshot_json(s), R"({"refs/heads/main":"a1","refs/tags/v\"1":"t1"})");
  EXPECT_EQ(snapshot_from_json(snapshot_json(s)), s);
  EXPECT_EQ(snapshot_from_json("{}"), RefSnapshot{});
  EXPECT_FALSE(snapshot_from_json("[]"));
  EXPECT_FALSE(snapshot_from_json(R"({"refs/heads/main":1})"));
  EXPECT_FALSE(snapshot_from_json("{not json"));

  const std::filesystem::path p = state_file_path("/data/triggers", "git", "/work/repo");
  EXPECT_EQ(p.parent_path(), "/data/triggers");
  const std::string name = p.filename().string();
  ASSERT_EQ(name.size(), 4 + 16 + 5) << name;
  EXPECT_TRUE(name.starts_with("git-") && name.ends_with(".json"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), 20u);
  EXPECT_EQ(state_file_path("/d", "linear", "issues").filename(), "linear-02e3fe5aad80ca85.json")
      << "the Linear file's name is fixed";
  EXPECT_NE(state_file_path("/d", "pr", "a/b"), state_file_path("/d", "pr", "a/c"));
}

// A watcher on a runtime with its batches on a channel.
struct Watch {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  rt::Channel<TriggerBatch> channel = rt::unbounded_channel<TriggerBatch>();
  rt::JoinHandle<void> task;

  void start(std::filesystem::path folder, std::filesystem::path state,
             std::optional<std::chrono::seconds> fetch = std::nullopt) {
    GitWatchOptions options{.folder = std::move(folder),
                            .state_file = std::move(state),
                            .fetch_interval = fetch,
                            .sender = channel.sender,
                            .clock = rt::system_clock(),
                            .env = env::Environment::from_process(),
                            .settle = 300ms};
    task = rt::spawn(runtime.executor(), watch_git_refs(std::move(options)));
  }
  void stop() {
    task.abort();
    (void)rt::block_on(runtime, task.join());
  }
  ~Watch() {
    if (task) task.abort();
  }
  // The next batch's changes, waiting `limit` at most; none after that.
  std::optional<std::vector<GitRefEvent>> next(std::chrono::milliseconds limit = 15s) {
    auto wait = [](rt::Receiver<TriggerBatch>* r) -> rt::Awaitable<std::optional<TriggerBatch>> {
      co_return co_await r->recv();
    };
    auto got = rt::block_on(runtime, rt::with_timeout(rt::system_clock(), limit, wait(&channel.receiver)));
    if (!got || !*got) return std::nullopt;
    return std::get<batch::Git>(**got).events;
  }
};

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 300 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return std::filesystem::exists(path);
}

// Waits until the file holds `text` (or no longer holds it).
bool wait_for_text(const std::filesystem::path& path, const std::string& text, bool present = true) {
  auto holds = [&] {
    auto content = fs::read_file(path);
    return content && (content->find(text) != std::string::npos) == present;
  };
  for (int i = 0; i < 300; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string names(const std::vector<GitRefEvent>& events) {
  std::string out;
  for (const GitRefEvent& e : events)
    out += (out.empty() ? "" : " ") + std::string(e.kind == api::GitEvent::TagCreated ? "tag:" : "") + e.name;
  return out;
}

TEST(GitRefWatcher, CommitsTagsAndDeletionsOfARepository) {
  test::GitRepo repo;
  repo.commit("a.txt", "one\n", "first");
  test::TempDir data;
  const std::filesystem::path state = data.path() / "triggers" / "git-x.json";
  Watch w;
  w.start(repo.root(), state);
  // The first snapshot is the baseline: saved, nothing sent.
  ASSERT_TRUE(wait_for_file(state));
  EXPECT_FALSE(w.next(300ms));

  const std::string second = repo.commit("a.txt", "two\n");
  auto moved = w.next();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].ref, "refs/heads/main");
  EXPECT_EQ((*moved)[0].name, "main");
  EXPECT_EQ((*moved)[0].sha, second);
  EXPECT_EQ((*moved)[0].ref_kind, RefKind::Branch);
  EXPECT_TRUE(wait_for_text(state, second));

  // A burst of moves within the settling time: one batch with the latest id.
  // The commits are made off the branch first and the branch is moved twice by
  // one shell, so a loaded machine cannot spread the burst past the settling.
  auto commit_off_branch = [&](const std::string& parent, const std::string& message) {
    std::string id = repo.git({"commit-tree", parent + "^{tree}", "-p", parent, "-m", message});
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  };
  const std::string third = commit_off_branch(second, "three");
  const std::string fourth = commit_off_branch(third, "four");
  repo.git({"-c", "alias.burst=!git update-ref refs/heads/main " + third + " && git update-ref refs/heads/main " + fourth,
            "burst"});
  moved = w.next();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].sha, fourth);

  repo.git({"tag", "v1"});
  moved = w.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), "tag:v1");

  // Moving the tag gives nothing; a new branch does (alone).
  repo.commit("a.txt", "five\n");
  ASSERT_TRUE(w.next());  // main moved
  repo.git({"tag", "-f", "v1"});
  repo.git({"branch", "side"});
  moved = w.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), "side");

  // Deleting a branch sends nothing but is saved; packing the refs changes
  // no id and sends nothing either.
  // The batch goes out before the state is saved: wait for the save.
  ASSERT_TRUE(wait_for_text(state, "refs/heads/side"));
  repo.git({"branch", "-D", "side"});
  EXPECT_TRUE(wait_for_text(state, "refs/heads/side", false));
  repo.git({"pack-refs", "--all"});
  EXPECT_FALSE(w.next(1s));
  // A ref that appears in packed-refs alone still wakes the watcher.
  {
    // Written without the "sorted" trait, so git reads the appended line.
    const std::filesystem::path packed = repo.root() / ".git" / "packed-refs";
    std::string text = fs::read_file(packed).value();
    text = "# pack-refs with: peeled\n" + text.substr(text.find('\n') + 1) + fourth + " refs/heads/packed\n";
    std::ofstream(packed, std::ios::trunc) << text;
  }
  moved = w.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), "packed");

  // Moves while stopped are sent at the next start.
  ASSERT_TRUE(wait_for_text(state, "refs/heads/packed"));
  w.stop();
  const std::string offline = repo.commit("a.txt", "six\n");
  repo.git({"tag", "v2"});
  w.start(repo.root(), state);
  moved = w.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), "main tag:v2");
  EXPECT_EQ((*moved)[0].sha, offline);
}

TEST(GitRefWatcher, LinkedWorktreeAndBackgroundFetch) {
  test::GitRepo upstream("upstream");
  upstream.commit("a.txt", "one\n", "first");
  const std::filesystem::path bare = upstream.parent() / "bare.git";
  test::git_ok(upstream.parent(), {"clone", "-q", "--bare", upstream.root().string(), bare.string()});
  const std::filesystem::path clone = upstream.parent() / "clone";
  test::git_ok(upstream.parent(), {"clone", "-q", bare.string(), clone.string()});
  const std::filesystem::path linked = upstream.parent() / "linked";
  test::git_ok(clone, {"worktree", "add", "-q", "-b", "side", linked.string()});

  test::TempDir data;
  // The linked worktree's watcher reads the shared refs and fetches each second.
  Watch w;
  w.start(linked, data.path() / "git-linked.json", 1s);
  ASSERT_TRUE(wait_for_file(data.path() / "git-linked.json"));

  // A commit in the worktree writes refs/heads/side in the common folder.
  test::git_ok(linked, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "w"});
  auto moved = w.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(names(*moved), "side");

  // A push to the remote reaches origin/main through the background fetch.
  const std::string pushed = upstream.commit("a.txt", "two\n");
  test::git_ok(upstream.root(), {"push", "-q", bare.string(), "main"});
  moved = w.next();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].name, "origin/main");
  EXPECT_EQ((*moved)[0].ref_kind, RefKind::RemoteBranch);
  EXPECT_EQ((*moved)[0].sha, pushed);
  // origin/HEAD never appears.
  EXPECT_EQ(fs::read_file(data.path() / "git-linked.json").value().find("HEAD"), std::string::npos);
}

TEST(GitRefWatcher, AFolderThatIsNoRepositoryEndsTheWatcher) {
  test::TempDir plain;
  Watch w;
  w.start(plain.path(), plain.path() / "state.json");
  EXPECT_TRUE(rt::block_on(w.runtime, w.task.join()).has_value());
  EXPECT_FALSE(std::filesystem::exists(plain.path() / "state.json"));
}

TEST(GitRefWatcher, EndsWhenTheReceiverIsGone) {
  test::GitRepo repo;
  repo.commit("a.txt", "one\n");
  test::TempDir data;
  Watch w;
  w.start(repo.root(), data.path() / "s.json");
  ASSERT_TRUE(wait_for_file(data.path() / "s.json"));
  w.channel.receiver.close();
  repo.commit("a.txt", "two\n");
  auto ended = rt::block_on(w.runtime, rt::with_timeout(rt::system_clock(), 15s, w.task.join()));
  EXPECT_TRUE(ended.has_value()) << ended.error().message();
}

}  // namespace
}  // namespace tessarin::engine::automations
