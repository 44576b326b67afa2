// The space git identity against real repositories and a registry replica.
#include "engine/repos/space_identity.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "doc/registry/doc.hpp"
#include "doc/registry/tables.hpp"
#include "engine/repos/repo_queries.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::git_ok;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// A local query's options on the real clock.
git::GitOptions query() { return git::query_options(rt::system_clock(), env::Environment::from_process()); }

// In-memory registry around a real RegistryDoc, so stamping goes through the same row functions as
// in use, and the document's pending batches show whether anything was written.
struct FakeRegistry final : SpaceRegistry {
  registry::RegistryDoc doc{"device-1", rt::system_clock()};
  std::mutex mutex;
  // When false, with_doc fails before it runs its callback, so the document stays as it was.
  bool reachable = true;

  std::string device_id() const override { return "device-1"; }
  // The callback runs to its end under the lock, with no suspension while the lock is held. The
  // helpers below touch doc without the lock, so call them when no stamping is in progress.
  rt::Awaitable<Result<void>> with_doc(std::function<void(registry::RegistryDoc&)> fn) override {
    if (!reachable) co_return fail("registry replica closed");
    std::lock_guard lock(mutex);
    fn(doc);
    co_return Result<void>{};
  }

  // Writes straight into the document, past with_doc and its reachable switch. These writes queue
  // ops too, so take a queued_ops baseline after the last add_space that it should cover.
  void add_space(std::string id, std::string device, std::optional<std::string> github_repo = std::nullopt,
                 std::optional<std::string> repository_id = std::nullopt) {
    registry::Space space;
    space.id = std::move(id);
    space.device_id = std::move(device);
    // A placeholder: the tests hand the folder to stamp_space_git_identity separately, so the
    // row's path need not exist.
    space.path = "/somewhere";
    space.github_repo = std::move(github_repo);
    space.repository_id = std::move(repository_id);
    space.created_at = registry::registry_time(1'600'000'000'000);
    registry::write_space_row(doc, space);
  }
  // The row has to exist, since value() is taken unchecked.
  registry::Space space(const std::string& id) { return registry::space_row(doc, id).value(); }
  // Counts ops rather than batches, so a write that joins an existing batch still changes the
  // number.
  std::size_t queued_ops() const {
    std::size_t n = 0;
    for (const auto& batch : doc.pending()) n += batch.ops.size();
    return n;
  }
};

struct SpaceIdentity : RepoTest {
  TempDir dir;
  // Wall time for gitCheckedAt; never advanced, so no time limit fires.
  rt::SimClock clock;
  // Declared after dir and clock because its initializer uses both; members are built in
  // declaration order and destroyed in reverse.
  std::unique_ptr<RepoContext> context = testing::make_context(dir.path(), "device-1", std::nullopt, clock);

  // Flattens a result that holds an optional. A failed lookup is recorded as a test failure and
  // then reads as nullopt, like a lookup that found no identity.
  std::optional<std::string> identity(const std::filesystem::path& folder) {
    auto id = run(repository_identity(*context, folder));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::nullopt;
  }
};

TEST_F(SpaceIdentity, RootCommitNamesTheRepositoryEverywhere) {
  GitRepo repo;
  auto root = repo.commit("a.txt", "a\n");
  // A second commit makes HEAD differ from the root, so an identity taken from HEAD would fail
  // below.
  repo.commit("tools/cli/main.c", "int main;\n");
  EXPECT_EQ(identity(repo.root()), "commit:" + root);
  // A folder below the top gets its relative path appended after a second colon.
  EXPECT_EQ(identity(repo.root() / "tools" / "cli"), "commit:" + root + ":tools/cli");
  // A linked worktree lies in another folder but shares the history, so it gets the same identity
  // with no path suffix.
  repo.git({"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
  EXPECT_EQ(identity(dir / "side"), "commit:" + root);
  // The root is kept per HEAD and used from there.
  EXPECT_EQ(context->root_commits.find(repo.git({"rev-parse", "HEAD"})), root);
  // A made-up root under the real HEAD proves that the answer comes from the cache: git would
  // still report the true root.
  context->root_commits.insert(repo.git({"rev-parse", "HEAD"}), "cached-root");
  EXPECT_EQ(identity(repo.root()), "commit:cached-root");
}

// With no commit to name, a remote comes first, and the digest of device and folder is used when
// there is no remote.
TEST_F(SpaceIdentity, WithoutCommitsTheRemoteOrTheLocalFolder) {
  GitRepo repo;
  // The digest covers the resolved path of the .git folder, so the expected value has to be built
  // from the canonical path.
  auto common = std::filesystem::canonical(repo.root() / ".git");
  EXPECT_EQ(identity(repo.root()), "local:" + git::device_path_digest("device-1", common));
  // Same folder, other device id: local identities from two devices must not meet, even when their
  // paths are equal.
  auto elsewhere = testing::make_context(dir.path(), "device-2");
  EXPECT_NE(run(repository_identity(*elsewhere, repo.root())).value(), identity(repo.root()));

  // Not origin, but the first remote listed.
  repo.git({"remote", "add", "upstream", "https://Example.com/Team/Tool.git"});
  // Host and path are lower-cased and the .git ending is dropped: Example.com/Team/Tool.git
  // becomes example.com/team/tool.
  EXPECT_EQ(identity(repo.root()), "example.com/team/tool");
  // origin wins although it was added second, and the scp-like form reduces to the same
  // host/owner/name shape as a URL.
  repo.git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"});
  EXPECT_EQ(identity(repo.root()), "github.com/acme/widget");
}

// In a shallow clone the oldest commit present looks parentless without being the real root, so a
// root-based identity would differ from that of a full clone.
TEST_F(SpaceIdentity, ShallowClonesUseTheirRemote) {
  GitRepo upstream("upstream");
  upstream.commit("a.txt", "a\n");
  upstream.commit("b.txt", "b\n");
  auto clone = dir / "shallow";
  git_ok(dir.path(), {"clone", "-q", "--depth", "1", "file://" + upstream.root().string(), clone.string()});
  git_ok(clone, {"remote", "set-url", "origin", "git@github.com:Acme/Widget.git"});
  EXPECT_EQ(identity(clone), "github.com/acme/widget");
}

// Three outcomes are kept apart: no commit yet is a success without a value, a folder outside any
// repository carries git's own error, and a missing folder fails before git runs.
TEST_F(SpaceIdentity, HeadCommit) {
  GitRepo repo;
  EXPECT_EQ(run(head_commit(repo.root(), query())).value(), std::nullopt);
  auto id = repo.commit("a.txt", "a\n");
  EXPECT_EQ(run(head_commit(repo.root(), query())).value(), id);
  auto outside = run(head_commit(dir.path(), query()));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("git rev-parse failed (exit status: 128): fatal: not a git"))
      << outside.error().message();
  auto missing = run(head_commit(dir / "gone", query()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "git spawn failed: No such file or directory (os error 2)");
}

// A full cache is emptied as a whole before the new entry goes in, so the size drops from capacity
// to 1.
TEST(RootCommitCache, EmptiesWhenFull) {
  RootCommitCache cache;
  for (std::size_t i = 0; i < RootCommitCache::capacity; ++i) cache.insert(std::to_string(i), "root");
  EXPECT_EQ(cache.size(), RootCommitCache::capacity);
  cache.insert("one more", "root");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("one more"), "root");
}

// The line found is also trimmed: " abc " gives "abc". Text of nothing but whitespace gives
// nullopt.
TEST(FirstLine, SkipsBlankLines) {
  EXPECT_EQ(first_nonempty_line("\n  \n abc \ndef"), "abc");
  EXPECT_EQ(first_nonempty_line(" \n\t"), std::nullopt);
}

TEST_F(SpaceIdentity, StampWritesTheRowOnceAndOnlyForItsOwner) {
  GitRepo repo;
  auto root = repo.commit("a.txt", "a\n");
  repo.git({"remote", "add", "origin", "https://github.com/Acme/Widget.git"});
  FakeRegistry registry;
  registry.add_space("s1", "device-1");
  registry.add_space("theirs", "device-2");
  registry.add_space("plain", "device-1");

  run(stamp_space_git_identity(*context, registry, "s1", repo.root()));
  auto space = registry.space("s1");
  EXPECT_TRUE(space.git_detected);
  EXPECT_EQ(space.checkout_id, run(git_root(*context, repo.root()))->checkout_id);
  EXPECT_EQ(space.repository_id, "commit:" + root);
  // The row keeps the owner and name as the remote spells them, while identities made from a
  // remote are lower-cased.
  EXPECT_EQ(space.github_repo, "Acme/Widget");
  EXPECT_EQ(space.git_checked_at, registry::registry_time(clock.wall_ms()));

  // Nothing changed: nothing written.
  auto ops = registry.queued_ops();
  // The simulated clock stands still, so the check time is the same in both runs as well.
  run(stamp_space_git_identity(*context, registry, "s1", repo.root()));
  EXPECT_EQ(registry.queued_ops(), ops);

  // Another device's space, a missing row, an unreachable replica: nothing.
  run(stamp_space_git_identity(*context, registry, "theirs", repo.root()));
  run(stamp_space_git_identity(*context, registry, "gone", repo.root()));
  registry.reachable = false;
  run(stamp_space_git_identity(*context, registry, "plain", repo.root()));
  registry.reachable = true;
  EXPECT_EQ(registry.queued_ops(), ops);
  EXPECT_FALSE(registry.space("theirs").git_detected);

  // A folder outside any working tree, or one that does not exist.
  registry.add_space("p2", "device-1", "Acme/Widget", "commit:old");
  // p2 starts with an old repository and identity, so its empty fields below prove that stale
  // values are cleared; plain had none to begin with.
  run(stamp_space_git_identity(*context, registry, "plain", dir.path()));
  run(stamp_space_git_identity(*context, registry, "p2", dir / "gone"));
  for (const char* id : {"plain", "p2"}) {
    auto s = registry.space(id);
    EXPECT_FALSE(s.git_detected) << id;
    EXPECT_EQ(s.checkout_id, std::nullopt);
    EXPECT_EQ(s.repository_id, std::nullopt);
    EXPECT_EQ(s.github_repo, std::nullopt);
  }
}

// Stamping a local clone also passes its root identity to cloud rows with the same GitHub
// repository, compared without regard to case. An empty identity (cloud-a) or a remote-based one
// (cloud-b) is replaced; another commit identity (cloud-c), another repository (cloud-d) and a row
// of an ordinary device stay untouched.
TEST_F(SpaceIdentity, CloudProjectsJoinTheLocalClone) {
  GitRepo repo;
  auto root = repo.commit("a.txt", "a\n");
  repo.commit("tools/x.txt", "x\n");
  repo.git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"});
  FakeRegistry registry;
  registry.add_space("local", "device-1");
  registry.add_space("cloud-a", "cloud-1", "acme/widget");
  registry.add_space("cloud-b", "cloud-2", "ACME/Widget", "github.com/acme/widget");
  registry.add_space("cloud-c", "cloud-3", "Acme/Widget", "commit:other-root");
  registry.add_space("cloud-d", "cloud-4", "acme/gadget");
  registry.add_space("not-cloud", "device-9", "Acme/Widget");
  registry.add_space("sub", "device-1");

  run(stamp_space_git_identity(*context, registry, "local", repo.root()));
  EXPECT_EQ(registry.space("cloud-a").repository_id, "commit:" + root);
  EXPECT_EQ(registry.space("cloud-b").repository_id, "commit:" + root);
  // Joining changes the identity alone: the row keeps its own spelling of the repository and is
  // not marked as detected.
  EXPECT_EQ(registry.space("cloud-b").github_repo, "ACME/Widget");
  EXPECT_FALSE(registry.space("cloud-b").git_detected);
  EXPECT_EQ(registry.space("cloud-c").repository_id, "commit:other-root");
  EXPECT_EQ(registry.space("cloud-d").repository_id, std::nullopt);
  EXPECT_EQ(registry.space("not-cloud").repository_id, std::nullopt);

  // A space below the top of the tree groups nothing.
  registry.add_space("cloud-e", "cloud-5", "acme/widget");
  // cloud-e was added after the stamp of local, so this stamp is the one that could have filled
  // it, and its path-suffixed identity must not spread.
  run(stamp_space_git_identity(*context, registry, "sub", repo.root() / "tools"));
  EXPECT_EQ(registry.space("sub").repository_id, "commit:" + root + ":tools");
  EXPECT_EQ(registry.space("cloud-e").repository_id, std::nullopt);
}

}  // namespace
}  // namespace tessarin::engine::repos
