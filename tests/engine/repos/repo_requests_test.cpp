// ListRepos, AddRepo, CreateRepo and CloneRepo against real git, with a bare
// remote on disk; the URL check, folder names and remote keys as tables.
#include "engine/repos/repo_requests.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/repos/repo_list.hpp"
#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// Each refused row must also produce the exact message with the URL appended unaltered, so the row
// holding a line break expects that break in the error text.
TEST(CloneUrl, CommandRunningTransportsAreRefused) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://github.com/o/r.git", true},
      {"ssh://git@host/o/r", true},
      {"git@github.com:o/r.git", true},
      {"file:///srv/r.git", true},
      {"/srv/r.git", true},
      {"../r", true},
      {"git://host/r", true},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"EXT::sh", false},
      {"fd::17", false},
      {"weird+helper::addr", false},
      {"foo://host/r", false},
      {"-uhttps://x", false},
      {"--upload-pack=touch /tmp/x", false},
      {"ssh://-oProxyCommand=x/r", false},
      {"ssh://user@-oProxyCommand=x/r", false},
      {"https://host/r\nx", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_clone_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    // Only a refused row has an error to read, so the message is compared inside this branch.
    if (!r) {
      EXPECT_EQ(r.error().message(), "Unsupported repository URL: " + c.url);
    }
  }
}

TEST(RepoNames, CloneFolderRepoFolderAndRemoteKeys) {
  // Trailing slashes go before the suffix does: "name.git//" becomes "name.git", then "name".
  // Repeated ".git" suffixes all go, a backslash separates like a slash, and a URL that leaves
  // nothing usable, such as "///" or one ending in "..", falls back to "repo".
  for (auto [url, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {"https://github.com/o/name.git//", "name"},
           {"https://github.com/o/name", "name"},
           {"git@github.com:owner/name.git", "name"},
           {"https://host/o/..", "repo"},
           {"///", "repo"},
           {"C:\\src\\proj.git.git", "proj"}})
    EXPECT_EQ(clone_folder_name(url), name) << url;
  // Outer blanks are trimmed and unsupported characters turn into dashes. The two UTF-8 bytes of
  // "é" leave a single dash, so "ré_v2.x" gives "r-_v2.x". A result made up only of dots and
  // dashes is no name at all, which is why "é" alone is rejected while "..-x" stays.
  for (auto [in, out] : std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
           {"  My Repo ", "My-Repo"}, {"a/b", "a-b"}, {"..-x", "..-x"}, {"", std::nullopt}, {"   ", std::nullopt},
           {"..", std::nullopt}, {"-.-", std::nullopt}, {"é", std::nullopt}, {"ré_v2.x", "r-_v2.x"}})
    EXPECT_EQ(repo_folder_name(in), out) << in;
  // The key ignores letter case, the ".git" suffix and the difference between the https and
  // scp-like forms, so both spellings name one remote.
  EXPECT_EQ(normalize_remote_url("https://GitHub.com/Owner/Name.git"), normalize_remote_url("git@github.com:owner/name"));
  EXPECT_EQ(normalize_remote_url("file:///srv/Repo.git/"), "/srv/repo");
  // The user part is dropped but the port stays in the key, as does the whole path however deep it
  // is.
  EXPECT_EQ(normalize_remote_url("https://user@host:8080/a/b/c.git"), "host:8080/a/b/c");
  EXPECT_NE(normalize_remote_url("https://github.com/o/a"), normalize_remote_url("https://github.com/o/b"));
}

using RepoRequests = RepoTest;

TEST_F(RepoRequests, AddListAndDescribe) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  // With no list saved yet, the request succeeds with an empty result instead of failing.
  EXPECT_TRUE(run(list_repos(*context))->empty());
  GitRepo repo("project");
  repo.commit("a.txt", "a\n");
  // This folder has no .git of its own; it is accepted below because it lies inside the project's
  // work tree, and it is named after itself, not after the project.
  std::filesystem::create_directories(repo.root() / "sub");
  auto added = run(add_repo(*context, {repo.root().string()}));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, (api::RepoInfo{repo.root().string(), "project", "main"}));
  auto sub = run(add_repo(*context, {(repo.root() / "sub").string()}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->name, "sub");
  ASSERT_TRUE(run(add_repo(*context, {repo.root().string()})));  // again: listed once
  // Entries keep the order in which they were added, and adding the first one again neither
  // duplicates nor moves it.
  EXPECT_EQ(load_repo_list(context->data_dir),
            (std::vector<std::string>{repo.root().string(), (repo.root() / "sub").string()}));

  auto missing = run(add_repo(*context, {(dir / "gone").string()}));
  EXPECT_EQ(missing.error().message(), "No such folder: " + (dir / "gone").string());
  testing::write_file(dir / "file.txt", "x");
  auto file = run(add_repo(*context, {(dir / "file.txt").string()}));
  EXPECT_EQ(file.error().message(), "Not a git repository: " + (dir / "file.txt").string());
  // A relative path resolves against the engine's folder, "~" included.
  auto rel = run(add_repo(*context, {"~/nowhere"}));
  auto here = std::filesystem::current_path();
  EXPECT_EQ(rel.error().message(), "No such folder: " + (here / "~/nowhere").string());

  // A gone work tree is left out of the list but stays in the file; a
  // detached HEAD reads "HEAD".
  repo.git({"checkout", "-q", "--detach"});
  // Both entries depend on this one .git, so hiding it empties the whole listing, and renaming it
  // back makes both return without being added again.
  std::filesystem::rename(repo.root() / ".git", repo.root() / "git.off");
  auto listed = run(list_repos(*context)).value();
  EXPECT_TRUE(listed.empty());
  std::filesystem::rename(repo.root() / "git.off", repo.root() / ".git");
  listed = run(list_repos(*context)).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].default_branch, "HEAD");
}

// The planted content is valid JSON of the wrong shape, an object where an array is expected.
// Adding a repository must still succeed and start a new list, with the old text kept byte for
// byte under the ".unreadable" name.
TEST_F(RepoRequests, UnreadableListIsSetAsideNotOverwritten) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  std::filesystem::create_directories(context->data_dir);
  testing::write_file(context->data_dir / "repos.json", R"({"not": "a list"})");
  GitRepo repo;
  ASSERT_TRUE(run(add_repo(*context, {repo.root().string()})));
  EXPECT_EQ(load_repo_list(context->data_dir), std::vector<std::string>{repo.root().string()});
  EXPECT_EQ(::tessarin::test::read_file(context->data_dir / "repos.json.unreadable"), R"({"not": "a list"})");
}

TEST_F(RepoRequests, CreateRepo) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  auto made = run(create_repo(*context, {"  My Repo "}));
  ASSERT_TRUE(made) << made.error().message();
  auto folder = context->data_dir / "repos" / "My-Repo";
  EXPECT_EQ(*made, (api::RepoInfo{folder.string(), "My-Repo", "main"}));
  EXPECT_TRUE(std::filesystem::exists(folder / ".git"));
  // "My Repo" without the padding maps to the same "My-Repo" folder, so the clash is found on the
  // cleaned name.
  EXPECT_EQ(run(create_repo(*context, {"My Repo"})).error().message(), "Already exists: " + folder.string());
  EXPECT_EQ(run(create_repo(*context, {" -.- "})).error().message(), "Invalid repository name");
  // Neither refused request left an entry behind.
  EXPECT_EQ(load_repo_list(context->data_dir), std::vector<std::string>{folder.string()});
}

TEST_F(RepoRequests, CloneFromABareRemoteReusesTheSameRemoteOnly) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  GitRepo source("source");
  source.commit("a.txt", "a\n");
  // The remote is called "shared" while its source is "source", so the clone's folder name can
  // only have come from the URL.
  auto bare = source.parent() / "shared.git";
  source.git({"clone", "-q", "--bare", source.root().string(), bare.string()});

  auto parent = dir / "clones";
  std::filesystem::create_directories(parent);
  auto cloned = run(clone_repo_request(*context, {bare.string() + "/", parent.string()}));
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(*cloned, (api::RepoInfo{(parent / "shared").string(), "shared", "main"}));
  EXPECT_TRUE(std::filesystem::exists(parent / "shared" / "a.txt"));
  // The same remote again: the clone is reused; file:// names it too.
  auto again = run(clone_repo_request(*context, {"file://" + bare.string(), parent.string()}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, (parent / "shared").string());

  // Another remote whose folder name is taken.
  GitRepo other("other");
  other.commit("b.txt", "b\n");
  // Same last component as the first remote but a different path: the folder names collide while
  // the remote keys differ, so the request must be refused, not answered with the existing clone.
  auto other_bare = other.parent() / "shared.git";
  other.git({"clone", "-q", "--bare", other.root().string(), other_bare.string()});
  auto taken = run(clone_repo_request(*context, {other_bare.string(), parent.string()}));
  EXPECT_EQ(taken.error().message(), "Already exists: " + (parent / "shared").string());

  // Blank parent: the data folder's "repos".
  auto default_parent = run(clone_repo_request(*context, {bare.string(), std::string("   ")}));
  ASSERT_TRUE(default_parent) << default_parent.error().message();
  // Nothing here creates "repos" beforehand, so the request has to. The same remote is cloned
  // afresh because the earlier clone sits under another parent.
  EXPECT_EQ(default_parent->path, (context->data_dir / "repos" / "shared").string());

  testing::write_file(dir / "plain", "x");
  // The parent exists but is a plain file, which counts as no folder. The last argument, a reason
  // for lacking GitHub access, is appended to the error in parentheses.
  auto not_folder = run(clone_repo_request(*context, {bare.string(), (dir / "plain").string()}, "vault down"));
  EXPECT_EQ(not_folder.error().message(), "No such folder: " + (dir / "plain").string() + " (no GitHub access: vault down)");

  // An absolute path passes the URL check, so this failure comes from git itself; only the prefix
  // is compared because the rest is git's own wording.
  auto bad = run(clone_repo_request(*context, {(dir / "missing.git").string(), parent.string()}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("git: ")) << bad.error().message();

  // In an ext:: address "% " stands for a literal space, so running it would create the "pwned"
  // file; its absence shows that the command never started.
  auto helper = run(clone_repo_request(*context, {"ext::sh -c touch% " + (dir / "pwned").string(), parent.string()}));
  ASSERT_FALSE(helper);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // Just the two real clones are listed, in the order they were made; the reused clone added no
  // second entry and the failed requests added none.
  EXPECT_EQ(load_repo_list(context->data_dir),
            (std::vector<std::string>{(parent / "shared").string(), (context->data_dir / "repos" / "shared").string()}));
}

}  // namespace
}  // namespace tessarin::engine::repos
