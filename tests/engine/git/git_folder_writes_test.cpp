// A new worktree's git run on a frozen copy, with the real `worktrees`
// changed after the copy was made and before git wrote: pruned away, made
// a link to a folder elsewhere, or given an admin folder of the new one's
// name. Git's admin folder reaches the real `worktrees` (made again where
// pruned) under a free name, named so by the new worktree's `.git`, or the
// carry is refused naming the link and nothing is made elsewhere.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/git/frozen_config.hpp"
#include "engine/git/git_folder_writes.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::git {
namespace {

namespace stdfs = std::filesystem;

// Git run as the engine runs it on a copy: GIT_COMMON_DIR names the copy,
// with what its writes were prepared for.
test::GitResult git_on_copy(const stdfs::path& folder, const FrozenCommonDir& frozen,
                            const std::vector<std::string>& args) {
  const auto start = git_folder_writes_start(frozen, args);
  ::setenv("GIT_COMMON_DIR", frozen.dir.c_str(), 1);
  for (const auto& [name, value] : start.env) ::setenv(name.c_str(), value.c_str(), 1);
  auto line = start.switches;
  line.insert(line.end(), args.begin(), args.end());
  auto ran = test::run_git_sync(folder, line);
  ::unsetenv("GIT_COMMON_DIR");
  for (const auto& [name, value] : start.env) ::unsetenv(name.c_str());
  return ran;
}

// Every file below `top` with its bytes (links as what they name).
std::map<std::string, std::string> files_below(const stdfs::path& top) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), top).string();
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = test::read_file(it->path());
  }
  return out;
}

// A project with one commit, a folder elsewhere, and a data folder for
// the copy.
struct Project {
  test::GitRepo repo{"project"};
  test::TempDir elsewhere;
  test::TempDir data;
  stdfs::path common = repo.root() / ".git";

  Project() { repo.commit("a.txt", "one\n", "first"); }
  Result<FrozenCommonDir> copy() const {
    return make_frozen_common_dir(common, test::read_file(common / "config"),
                                  env::Environment::from({{"TESSARIN_DATA_DIR", data.path().string()}}));
  }
};

struct Meanwhile {
  const char* name;
  std::function<void(const stdfs::path& worktrees, const stdfs::path& elsewhere)> change;
  bool placed;  // else refused
};

TEST(GitFolderWrites, ANewAdminFolderReachesOnlyTheRealWorktreesHoweverItChangedMeanwhile) {
  const std::vector<Meanwhile> cases = {
      {"pruned away", [](const stdfs::path& w, const stdfs::path&) { stdfs::remove(w); }, true},
      {"made a link elsewhere",
       [](const stdfs::path& w, const stdfs::path& elsewhere) {
         stdfs::remove(w);
         stdfs::create_directory_symlink(elsewhere, w);
       },
       false},
      {"given the new one's name",
       [](const stdfs::path& w, const stdfs::path&) { stdfs::create_directory(w / "wt"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Project p;
    const auto& repo = p.repo;
    const auto worktrees = p.common / "worktrees";
    stdfs::create_directory(worktrees);  // empty, as a prune of the user's finds it
    auto frozen = p.copy();
    ASSERT_TRUE(frozen) << frozen.error().message();
    const auto path = repo.parent() / "wt";
    const std::vector<std::string> args = {"worktree", "add", "--no-checkout", "-b", "tessarin/wt", "--",
                                           path.string(), "HEAD"};
    auto prepared = prepare_git_folder_writes(*frozen, args, p.common);
    ASSERT_TRUE(prepared) << prepared.error().message();
    c.change(worktrees, p.elsewhere.path());

    const auto added = git_on_copy(repo.root(), *frozen, args);
    EXPECT_EQ(added.status, 0) << added.err;
    auto carried = carry_git_folder_writes(*frozen, *prepared, repo.root(), args);
    remove_frozen_common_dir(*frozen);
    EXPECT_TRUE(stdfs::is_empty(p.elsewhere.path()));
    if (!c.placed) {
      ASSERT_FALSE(carried);
      EXPECT_NE(carried.error().chain_text().find(worktrees.string() + " is a link"), std::string::npos)
          << carried.error().chain_text();
      continue;
    }
    ASSERT_TRUE(carried) << carried.error().message();
    // Under a name of its own, never one a prune may still be removing.
    const auto marker = test::read_file(path / ".git");
    const auto prefix = "gitdir: " + (worktrees / "wt-").string();
    ASSERT_TRUE(marker.starts_with(prefix) && marker.ends_with("\n")) << marker;
    const stdfs::path admin = marker.substr(8, marker.size() - 9);
    EXPECT_EQ(test::read_file(admin / "gitdir"), (path / ".git").string() + "\n");
    EXPECT_FALSE(stdfs::exists(admin / "locked"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(worktrees)) ++entries;
    EXPECT_EQ(entries, stdfs::exists(worktrees / "wt") ? 2u : 1u);
    EXPECT_EQ(test::git_ok(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "tessarin/wt");
    EXPECT_NE(repo.git({"worktree", "list", "--porcelain"}).find("worktree " + path.string()), std::string::npos);
  }
}

// A branch written through a link under `refs/heads` (or its log's folder)
// is refused before git runs, naming the link; a folder missing is git's to
// make.
TEST(GitFolderWrites, ABranchIsWrittenOnlyThroughRealFoldersOfTheCommonFolder) {
  struct Planted {
    std::string at;  // below the common folder; empty: nothing planted
    bool refused;
  };
  for (const auto& c : std::vector<Planted>{{"", false}, {"refs/heads/tessarin", true}, {"logs/refs/heads/tessarin", true}}) {
    SCOPED_TRACE(c.at);
    const Project p;
    const auto& common = p.common;
    if (!c.at.empty()) {
      stdfs::create_directories((common / c.at).parent_path());
      stdfs::create_directory_symlink(p.elsewhere.path(), common / c.at);
    }
    auto frozen = p.copy();
    ASSERT_TRUE(frozen) << frozen.error().message();
    auto prepared = prepare_git_folder_writes(*frozen, {"branch", "-m", "main", "tessarin/new"});
    remove_frozen_common_dir(*frozen);
    EXPECT_EQ(!prepared, c.refused);
    if (!prepared)
      EXPECT_NE(prepared.error().chain_text().find((common / c.at).string() + " is a link"), std::string::npos)
          << prepared.error().chain_text();
  }
}

// A chat's branch moved, or made for a new worktree, while an agent that
// writes the repository's .git changes the folders git writes it through
// after they were looked at: a folder of `refs/heads/…` or of its log made
// a link to another repository's (the branches packed, so that the folder
// is only what the agent made, or loose and moved away), or a user's git
// holding the new name's lock, moving the old branch on or packing it, or
// switching the chat's worktree to another branch. The branch reaches the
// repository only
// through its real folders; else nothing of it is written, the refusal
// names what is in the way, and the other repository gets nothing.
struct BranchChange {
  const char* name;
  bool adds_worktree;  // else a move
  bool packed;
  // Below the common folder: made a link to the other repository's folder
  // `to` (its real folder moved away first when there is one).
  const char* linked;
  const char* to;
  bool locked;   // a user's git holds the new name's lock
  // What a user's git does meanwhile: "commit" or "pack" the old branch,
  // "head" switch the chat's worktree.
  const char* meanwhile;
  const char* refused;  // below the common folder: what the refusal names; none: written
};

TEST(GitFolderWrites, ABranchReachesTheRepositoryOnlyThroughItsRealFoldersWhenItIsWritten) {
  const std::vector<BranchChange> cases = {
      {"a move", false, false, nullptr, nullptr, false, nullptr, nullptr},
      {"a move of packed branches", false, true, nullptr, nullptr, false, nullptr, nullptr},
      {"a new worktree's branch", true, false, nullptr, nullptr, false, nullptr, nullptr},
      {"refs folder linked, packed", false, true, "refs/heads/tessarin", "refs/heads", false, nullptr,
       "refs/heads/tessarin is a link"},
      {"refs folder linked, loose", false, false, "refs/heads/tessarin", "refs/heads", false, nullptr,
       "refs/heads/tessarin is a link"},
      {"log folder linked", false, false, "logs/refs/heads/tessarin", "logs/refs/heads", false, nullptr,
       "logs/refs/heads/tessarin is a link"},
      {"worktrees linked", false, false, "worktrees", "worktrees", false, nullptr, "worktrees is a link"},
      {"a new worktree's refs folder linked", true, true, "refs/heads/tessarin", "refs/heads", false, nullptr,
       "refs/heads/tessarin is a link"},
      {"the new name locked", false, false, nullptr, nullptr, true, nullptr, "refs/heads/tessarin/new.lock exists"},
      {"the old branch moved on", false, false, nullptr, nullptr, false, "commit", "refs/heads/tessarin/old changed"},
      {"the old branch packed", false, false, nullptr, nullptr, false, "pack", "refs/heads/tessarin/old changed"},
      {"the chat's HEAD moved elsewhere", false, false, nullptr, nullptr, false, "head",
       "worktrees/chat/HEAD changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    test::GitRepo other{"other"};
    other.commit("b.txt", "two\n", "elsewhere");
    other.git({"branch", "tessarin/sib"});
    other.git({"branch", "tessarin/old"});
    other.git({"branch", "old"});  // what the moved branch's name leads to through a link to its `refs/heads`
    other.git({"worktree", "add", "-q", (other.parent() / "chat").string(), "tessarin/old"});
    const auto chat = p.repo.parent() / "chat";
    p.repo.git({"branch", "tessarin/old"});
    p.repo.git({"branch", "tessarin/sib"});
    p.repo.git({"worktree", "add", "-q", chat.string(), "tessarin/old"});
    if (c.packed) p.repo.git({"pack-refs", "--all"});
    const auto commit = p.repo.git({"rev-parse", "tessarin/old"});
    const auto old_log = test::read_file(p.common / "logs/refs/heads/tessarin/old");
    const auto others_before = files_below(other.root() / ".git");

    std::vector<std::string> args = {"branch", "-m", "tessarin/old", "tessarin/new"};
    if (c.adds_worktree)
      args = {"worktree", "add", "--no-checkout", "-b", "tessarin/new", "--", (p.repo.parent() / "wt").string(), "HEAD"};
    auto frozen = p.copy();
    ASSERT_TRUE(frozen) << frozen.error().message();
    const auto runs_in = c.adds_worktree ? p.repo.root() : chat;
    auto prepared = prepare_git_folder_writes(*frozen, args, p.common / (c.adds_worktree ? "" : "worktrees/chat"));
    ASSERT_TRUE(prepared) << prepared.error().message();
    // What the agent or the user does once the folders were looked at.
    const auto moved_away = p.common / "moved-away";
    if (c.linked) {
      const auto at = p.common / c.linked;
      if (stdfs::exists(at)) stdfs::rename(at, moved_away);
      stdfs::create_directory_symlink(other.root() / ".git" / c.to, at);
    }
    const auto lock = p.common / "refs/heads/tessarin/new.lock";
    if (c.locked) test::write_file(lock, "");
    auto old_now = commit;
    const bool head_moved = c.meanwhile != nullptr && c.meanwhile == std::string_view("head");
    if (c.meanwhile != nullptr && c.meanwhile == std::string_view("commit")) {
      old_now = p.repo.git({"commit-tree", "-p", commit, "-m", "theirs", commit + "^{tree}"});
      p.repo.git({"update-ref", "refs/heads/tessarin/old", old_now});
    } else if (head_moved) {
      test::git_ok(chat, {"symbolic-ref", "HEAD", "refs/heads/tessarin/sib"});
    } else if (c.meanwhile != nullptr) {
      p.repo.git({"pack-refs", "--all"});
    }

    const auto ran = git_on_copy(runs_in, *frozen, args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto carried = carry_git_folder_writes(*frozen, *prepared, p.repo.root(), args);
    remove_frozen_common_dir(*frozen);
    EXPECT_EQ(files_below(other.root() / ".git"), others_before);
    if (c.linked) {
      stdfs::remove(p.common / c.linked);
      if (stdfs::exists(moved_away)) stdfs::rename(moved_away, p.common / c.linked);
    }
    const auto branch = [&](const std::string& name) {
      return test::run_git_sync(p.repo.root(), {"rev-parse", "--verify", "-q", "refs/heads/" + name}).out;
    };
    if (c.refused) {
      EXPECT_FALSE(carried);
      if (carried) continue;
      EXPECT_NE(carried.error().chain_text().find((p.common / c.refused).string()), std::string::npos)
          << carried.error().chain_text();
      EXPECT_EQ(branch("tessarin/new"), "");
      if (!c.adds_worktree) EXPECT_EQ(branch("tessarin/old"), old_now + "\n");
      if (!c.adds_worktree)
        EXPECT_EQ(test::git_ok(chat, {"branch", "--show-current"}), head_moved ? "tessarin/sib" : "tessarin/old");
      EXPECT_EQ(stdfs::exists(lock), c.locked);
      continue;
    }
    EXPECT_TRUE(carried) << carried.error().chain_text();
    if (!carried) continue;
    EXPECT_EQ(branch("tessarin/new"), commit + "\n");
    EXPECT_EQ(branch("tessarin/sib"), commit + "\n");
    const auto new_log = test::read_file(p.common / "logs/refs/heads/tessarin/new");
    if (c.adds_worktree) {
      EXPECT_NE(new_log.find("branch: Created from HEAD"), std::string::npos) << new_log;
      EXPECT_EQ(branch("tessarin/old"), commit + "\n");
      continue;
    }
    // The reflog goes with the branch, and the chat's checkout with it.
    EXPECT_TRUE(new_log.starts_with(old_log)) << new_log;
    EXPECT_FALSE(stdfs::exists(p.common / "logs/refs/heads/tessarin/old"));
    EXPECT_EQ(branch("tessarin/old"), "");
    EXPECT_EQ(test::git_ok(chat, {"branch", "--show-current"}), "tessarin/new");
  }
}

// What else a copy holds once git ran (as a process that could write the
// copy would leave it) beside what the command wrote: a `commondir` at its
// top naming another repository whose config names a program, an admin
// folder of its own in `worktrees`, edited packed refs, a HEAD moved
// elsewhere, a file or a `commondir` of its own in the new admin folder,
// the new ref at another commit. None of it reaches the repository and the
// user's own git runs nothing of it: it is left out, or the whole carry is
// refused and nothing is written.
struct Tamper {
  const char* name;
  bool adds_worktree;  // else a move of the chat's branch
  // Given the copy, the other repository's git folder and the new
  // worktree's admin folder in the copy (a new worktree's).
  std::function<void(const stdfs::path& copy, const stdfs::path& other, const stdfs::path& admin)> change;
  const char* refused;  // what the refusal says; none: the command's writes land
};

TEST(GitFolderWrites, WhatElseACopyHoldsOnceGitRanReachesNothingOfTheRepository) {
  const auto commondir = [](const stdfs::path& copy, const stdfs::path& other, const stdfs::path&) {
    test::write_file(copy / "commondir", other.string() + "\n");
  };
  const auto admin_folder = [](const stdfs::path& copy, const stdfs::path& other, const stdfs::path&) {
    stdfs::create_directories(copy / "worktrees" / "evil");
    test::write_file(copy / "worktrees" / "evil" / "gitdir", (other.parent_path() / ".git").string() + "\n");
    test::write_file(copy / "worktrees" / "evil" / "commondir", other.string() + "\n");
    test::write_file(copy / "worktrees" / "evil" / "HEAD", "ref: refs/heads/main\n");
  };
  const auto packed_refs = [](const stdfs::path& copy, const stdfs::path&, const stdfs::path&) {
    auto text = test::read_file(copy / "packed-refs");
    const auto main = text.find(" refs/heads/main\n");
    ASSERT_NE(main, std::string::npos) << text;
    const auto line = text.rfind('\n', main) + 1;
    const auto oid = text.substr(line, main - line);
    text.erase(line, main + std::string_view(" refs/heads/main\n").size() - line);
    test::write_file(copy / "packed-refs", text + oid + " refs/heads/evil\n");
  };
  const std::vector<Tamper> cases = {
      {"nothing: a move", false, nullptr, nullptr},
      {"nothing: a new worktree", true, nullptr, nullptr},
      {"a commondir at the top, a move", false, commondir, nullptr},
      {"a commondir at the top, a new worktree", true, commondir, nullptr},
      {"an admin folder of its own, a move", false, admin_folder, nullptr},
      {"an admin folder of its own, a new worktree", true, admin_folder, nullptr},
      {"the packed refs edited, a move", false, packed_refs, nullptr},
      {"the packed refs edited, a new worktree", true, packed_refs, nullptr},
      {"the main HEAD moved elsewhere", false,
       [](const stdfs::path& copy, const stdfs::path&, const stdfs::path&) {
         stdfs::remove(copy / "HEAD");
         test::write_file(copy / "HEAD", "ref: refs/heads/evil\n");
       },
       nullptr},
      {"a file of its own in the new admin folder", true,
       [](const stdfs::path&, const stdfs::path&, const stdfs::path& admin) {
         test::write_file(admin / "config.worktree", "[core]\n\tfsmonitor = x\n");
       },
       nullptr},
      {"the new admin folder's commondir elsewhere", true,
       [](const stdfs::path&, const stdfs::path& other, const stdfs::path& admin) {
         test::write_file(admin / "commondir", other.string() + "\n");
       },
       "commondir of it is not what `worktree add` writes"},
      {"the moved branch at another commit", false,
       [](const stdfs::path& copy, const stdfs::path& other, const stdfs::path&) {
         test::write_file(copy / "refs/heads/tessarin/new", test::git_ok(other.parent_path(), {"rev-parse", "HEAD"}) + "\n");
       },
       "not at the commit it was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    test::GitRepo other{"other"};
    other.commit("b.txt", "two\n", "elsewhere");
    const auto mark = other.parent() / "MARK";
    other.git({"config", "core.fsmonitor", "touch '" + mark.string() + "'; false"});
    const auto chat = p.repo.parent() / "chat";
    p.repo.git({"branch", "tessarin/old"});
    p.repo.git({"worktree", "add", "-q", chat.string(), "tessarin/old"});
    p.repo.git({"pack-refs", "--all"});
    const auto wt = p.repo.parent() / "wt";
    const std::vector<std::string> args =
        c.adds_worktree
            ? std::vector<std::string>{"worktree", "add", "--no-checkout", "-b", "tessarin/new", "--", wt.string(), "HEAD"}
            : std::vector<std::string>{"branch", "-m", "tessarin/old", "tessarin/new"};
    const auto refs_before = p.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    auto frozen = p.copy();
    ASSERT_TRUE(frozen) << frozen.error().message();
    auto prepared = prepare_git_folder_writes(*frozen, args, c.adds_worktree ? p.common : p.common / "worktrees/chat");
    ASSERT_TRUE(prepared) << prepared.error().message();
    const auto ran = git_on_copy(c.adds_worktree ? p.repo.root() : chat, *frozen, args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    if (c.change) c.change(frozen->dir, other.root() / ".git", frozen->dir / "worktrees" / "wt");
    auto carried = carry_git_folder_writes(*frozen, *prepared, p.repo.root(), args);
    remove_frozen_common_dir(*frozen);

    // The user's own git in each of the repository's checkouts.
    for (const auto& at : {p.repo.root(), chat, wt})
      if (stdfs::exists(at / ".git")) (void)test::run_git_sync(at, {"status", "--porcelain"});
    EXPECT_FALSE(stdfs::exists(mark)) << "the other repository's fsmonitor ran";
    EXPECT_FALSE(stdfs::exists(p.common / "commondir"));
    EXPECT_FALSE(stdfs::exists(p.common / "worktrees" / "evil"));
    EXPECT_EQ(test::git_ok(p.repo.root(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
    std::vector<std::string> admins;
    for (const auto& entry : stdfs::directory_iterator(p.common / "worktrees")) {
      admins.push_back(entry.path().filename().string());
      EXPECT_FALSE(stdfs::exists(entry.path() / "config.worktree")) << entry.path();
    }
    const auto refs = p.repo.git({"for-each-ref", "--format=%(refname) %(objectname)"});
    const auto commit = p.repo.git({"rev-parse", "main"});
    if (c.refused) {
      ASSERT_FALSE(carried);
      EXPECT_NE(carried.error().chain_text().find(c.refused), std::string::npos) << carried.error().chain_text();
      EXPECT_EQ(refs, refs_before);
      EXPECT_EQ(admins, std::vector<std::string>{"chat"});
      continue;
    }
    ASSERT_TRUE(carried) << carried.error().chain_text();
    // The command's writes, and nothing else.
    const auto expected = c.adds_worktree
                              ? fmt::format("refs/heads/main {0}\nrefs/heads/tessarin/new {0}\nrefs/heads/tessarin/old {0}",
                                            commit)
                              : fmt::format("refs/heads/main {0}\nrefs/heads/tessarin/new {0}", commit);
    EXPECT_EQ(refs, expected);
    EXPECT_EQ(admins.size(), c.adds_worktree ? 2u : 1u);
    if (c.adds_worktree) EXPECT_EQ(test::git_ok(wt, {"symbolic-ref", "HEAD"}), "refs/heads/tessarin/new");
    else EXPECT_EQ(test::git_ok(chat, {"symbolic-ref", "HEAD"}), "refs/heads/tessarin/new");
  }
}

}  // namespace
}  // namespace tessarin::engine::git
