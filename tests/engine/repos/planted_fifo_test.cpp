// A fifo planted where git opens a repository's file by name (an agent can
// write its work tree, and in some sandboxes its git folder) holds a
// blocking open() for ever: every reading of the checkout returns instead,
// taking the folder for the plain one it is.
#include <git2.h>

#include <gtest/gtest.h>

#include "engine/git/checkout_place.hpp"
#include "engine/git/checkout_probe.hpp"
#include "engine/git/git_files.hpp"
#include "engine/repos/find_checkout.hpp"
#include "repos_support.hpp"
#include "support/planted_fifo.hpp"

namespace tessarin::engine::git {
namespace {

using testing::git_ok;
using testing::RepoTest;
using testing::TempDir;

struct Planted {
  const char* name;
  // Below the main checkout's folder, or the linked worktree's.
  const char* fifo;
  bool in_worktree = false;
  // Packs the refs first, so that the branch is read from `packed-refs`.
  bool packed = false;
};

const Planted planted[] = {
    {"the .git file", ".git", true},
    {"commondir", ".git/worktrees/tree/commondir"},
    {"gitdir", ".git/worktrees/tree/gitdir"},
    {"a worktree's HEAD", ".git/worktrees/tree/HEAD"},
    {"HEAD", ".git/HEAD"},
    {"config", ".git/config"},
    {"objects/info/alternates", ".git/objects/info/alternates"},
    {"the branch's ref", ".git/refs/heads/main"},
    {"packed-refs", ".git/packed-refs", false, true},
    {"index", ".git/index"},
    {"info/exclude", ".git/info/exclude"},
};

struct PlantedFifos : RepoTest {};

TEST_F(PlantedFifos, EveryReadingOfTheCheckoutReturnsWithThePlainFolder) {
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const auto home = std::filesystem::canonical(dir.path());
    const auto main = test::committed_checkout(home / "main");
    const auto tree = home / "tree";
    git_ok(main, {"worktree", "add", "-q", "-b", "side", tree.string()});
    if (p.packed) git_ok(main, {"pack-refs", "--all"});
    const bool in_tree = p.in_worktree;
    const auto fifo = (in_tree ? tree : main) / p.fifo;
    test::plant_fifo(fifo);
    // The folder the reading starts from: the worktree for its own files.
    const std::string fifo_text = p.fifo;
    const auto folder = in_tree || fifo_text.find("worktrees") != std::string::npos ? tree : main;
    const auto env = env::Environment::from(std::map<std::string, std::string>{{"HOME", home.string()}});

    std::optional<CheckoutProbe> probe;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { probe = probe_checkout("device-1", folder, env); }));
    ASSERT_TRUE(probe);
    EXPECT_FALSE(std::holds_alternative<CheckoutHead>(*probe));
    // Git itself is asked only where it would not block.
    auto context = repos::testing::make_context(home, "device-1");
    std::optional<Result<GitCheckout>> found;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { found = run(repos::find_checkout(*context, folder)); }));
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());

    std::optional<CheckoutPlace> place;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { place = run(checkout_place(folder, rt::system_clock(), env)).value(); }));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->root, folder);
    EXPECT_FALSE(place->git_dir);

    std::vector<std::filesystem::path> worktrees{tree};
    EXPECT_TRUE(test::returns_within({fifo}, [&] { worktrees = linked_worktrees(main); }));
    EXPECT_EQ(worktrees, std::vector<std::filesystem::path>{});

    git_repository* repo = nullptr;
    int opened = 0;
    EXPECT_TRUE(test::returns_within({fifo}, [&] { opened = open_repository(&repo, folder); }));
    EXPECT_NE(opened, 0);
    git_repository_free(repo);
  }
}

// The check leaves an ordinary checkout and its worktree as they were.
TEST_F(PlantedFifos, AnOrdinaryCheckoutAndItsWorktreeStayCheckouts) {
  TempDir dir;
  const auto home = std::filesystem::canonical(dir.path());
  const auto main = test::committed_checkout(home / "main");
  const auto tree = home / "tree";
  git_ok(main, {"worktree", "add", "-q", "-b", "side", tree.string()});
  git_ok(main, {"pack-refs", "--all"});
  EXPECT_EQ(linked_worktrees(main), std::vector<std::filesystem::path>{tree});
  for (const auto& folder : {main, tree}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(repository_opens(folder));
    const auto env = env::Environment::from(std::map<std::string, std::string>{{"HOME", home.string()}});
    EXPECT_TRUE(std::holds_alternative<CheckoutHead>(probe_checkout("device-1", folder, env)));
    EXPECT_TRUE(run(checkout_place(folder, rt::system_clock(), env)).value().git_dir);
  }
}

}  // namespace
}  // namespace tessarin::engine::git
