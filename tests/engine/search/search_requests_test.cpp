// The request workers: query checks, limits, the walk mode of the name
// search, content search answers, suggestions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/search/search_requests.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::search {
namespace {

using test::git_ok;
using test::write_file;

std::string real(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

std::shared_ptr<WorkspaceSearchHost> plain_host(std::optional<std::string> home = std::nullopt) {
  SearchHostOptions o{.clock = rt::system_clock(), .scan_clock = rt::system_clock()};
  o.reaper = false;
  o.home = std::move(home);
  return WorkspaceSearchHost::create(std::move(o));
}

TEST(SearchRequests, QueryChecks) {
  struct Case {
    std::string query;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"main", nullptr},
      {"  \t", "query must not be empty"},
      {std::string(256, 'a'), nullptr},
      {std::string(257, 'a'), "query must not exceed 256 characters"},
      {std::string(256, 'a') + " ", "query must not exceed 256 characters"},
  };
  std::string emoji;
  for (int i = 0; i < 256; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(check_search_query(emoji));  // characters, not bytes
  for (const auto& c : cases) {
    auto e = check_search_query(c.query);
    if (c.error == nullptr) {
      EXPECT_FALSE(e) << c.query;
    } else {
      ASSERT_TRUE(e) << c.query;
      EXPECT_EQ(e->message, c.error);
      EXPECT_EQ(e->kind, files::FileErrorKind::Invalid);
    }
  }
}

TEST(SearchRequests, NameSearchIndexModeAndLimits) {
  test::TempDir dir;
  for (int i = 0; i < 250; ++i) write_file(dir / "many" / ("item" + std::to_string(i) + ".txt"), "x");
  auto host = plain_host();
  std::atomic<bool> cancel{false};
  auto root = real(dir.path());
  auto empty = search_workspace_files(*host, root, "", false, std::nullopt, cancel);  // allowed, lists files
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 200u);
  auto zero = search_workspace_files(*host, root, "item", false, 0, cancel);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto capped = search_workspace_files(*host, root, "item", false, 500, cancel);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 200u);
  auto refused = search_workspace_files(*host, root, "", true, std::nullopt, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "query must not be empty");
  cancel = true;
  auto cancelled = search_workspace_files(*host, root, "item", false, std::nullopt, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "workspace search cancelled");
}

TEST(SearchRequests, WalkModeFindsIgnoredAndHiddenButNeverGit) {
  test::TempDir dir;
  auto root_path = dir / "repo";
  std::filesystem::create_directories(root_path);
  git_ok(root_path, {"init", "-q"});
  write_file(root_path / ".gitignore", "ignored/\n");
  for (const char* f : {"README.md", "src/thread.rs", "area/notes.txt", "ignored/already.txt", ".hidden/rea.cfg",
                        "sub/.git/rea_inside"})
    write_file(root_path / f, "x");
  auto host = plain_host();
  std::atomic<bool> cancel{false};
  auto root = real(root_path);
  auto r = search_workspace_files(*host, root, "REA", true, std::nullopt, cancel);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> got;
  for (const auto& m : *r) got.push_back(m.path + "=" + std::to_string(m.score));
  // score 2 before 1 before 0, shorter path first
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got, (std::vector<std::string>{"README.md=2", ".hidden/rea.cfg=2", "area=1", "src/thread.rs=1",
                                           "ignored/already.txt=1", "area/notes.txt=0"}));
  // The index mode leaves out what git ignores.
  auto indexed = search_workspace_files(*host, root, "already", false, std::nullopt, cancel);
  ASSERT_TRUE(indexed);
  EXPECT_TRUE(indexed->empty());
}

TEST(SearchRequests, ContentAnswers) {
  test::TempDir dir;
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "    match here\n";
  for (int f = 0; f < 30; ++f) write_file(dir / ("f" + std::to_string(10 + f) + ".txt"), lines);
  auto host = plain_host(real(dir / "f10.txt"));
  auto root = real(dir.path());
  auto per_file = search_workspace_content(*host, root, "match", std::nullopt, 10, nullptr);
  ASSERT_TRUE(per_file);
  EXPECT_EQ(per_file->matches.size(), 100u);
  EXPECT_TRUE(per_file->truncated);
  EXPECT_EQ(per_file->matches[0].preview, "match here");
  EXPECT_EQ(per_file->matches[0].ranges, (std::vector<std::vector<std::uint32_t>>{{0, 5}}));
  EXPECT_EQ(per_file->matches[9].path, "f10.txt");
  EXPECT_EQ(per_file->matches[10].path, "f11.txt");
  auto two = search_workspace_content(*host, root, "match", 2, 10, nullptr);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->matches.size(), 2u);
  auto refused = search_workspace_content(*host, root, " ", std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(refused);

  // The home folder is never searched by content.
  auto home_host = plain_host(root);
  auto home = search_workspace_content(*home_host, root, "match", std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->matches.empty());
  EXPECT_FALSE(home->indexing);
}

TEST(SearchRequests, WarmUpReportsReady) {
  test::TempDir dir;
  write_file(dir / "a.txt", "x");
  auto host = plain_host();
  auto root = real(dir.path());
  ASSERT_TRUE(warm_workspace_search(*host, root));
  auto index = host->index_for(root, false);
  ASSERT_TRUE(WorkspaceSearchHost::wait_for_scan(rt::system_clock(), *index, std::chrono::seconds(30)));
  auto again = warm_workspace_search(*host, root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, api::WarmSearchState::Ready);
  auto missing = warm_workspace_search(*host, root + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "workspace search is unavailable: Invalid path " + root + "/missing");
}

TEST(SearchRequests, SuggestionsTakeCandidatesFirst) {
  test::TempDir dir;
  auto base = dir / "base";
  write_file(dir / "outside.txt", "x");
  for (int i = 0; i < 10; ++i) write_file(base / ("c" + std::to_string(i) + ".txt"), "x");
  write_file(base / ".git/HEAD", "x");
  write_file(base / "linked/real.txt", "x");
  std::filesystem::create_directory_symlink(base / "linked", base / "via-link");
  auto host = plain_host();
  std::vector<std::string> candidates = {real(dir / "outside.txt"), ".git/HEAD", "missing.txt", "c3.txt",
                                         real(base / "c3.txt"), "c1.txt"};
  auto got = file_suggestions(*host, real(base), "", candidates);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 8u);
  EXPECT_EQ((*got)[0].path, "c3.txt");
  EXPECT_EQ((*got)[1].path, "c1.txt");

  auto queried = file_suggestions(*host, real(base), "real", {});
  ASSERT_TRUE(queried);
  std::vector<std::string> paths;
  for (const auto& h : *queried) paths.push_back(h.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"linked/real.txt"}));  // never through via-link
}

TEST(SearchRequests, HomeFolderSuggestionsRankSegments) {
  test::TempDir dir;
  auto home = dir / "home";
  for (const char* d : {"src/comp", "src/components", "lib/components", "proj", "code/projects", "myproj", "x/y/proj"})
    std::filesystem::create_directories(home / d);
  std::filesystem::create_directories(home / "x/y/proj/.git");
  ::setenv("HOME", home.c_str(), 1);
  auto host = plain_host(real(home));
  ASSERT_EQ(host->home_index(real(home), false, std::chrono::seconds(60)) != nullptr, true);
  auto seg = home_folder_suggestions(*host, "src/comp", 10, env::Environment::from_process());
  ASSERT_TRUE(seg) << seg.error().message();
  std::vector<std::string> got;
  for (const auto& m : seg->matches) got.push_back(m.relative);
  EXPECT_EQ(got, (std::vector<std::string>{"src/comp", "src/components"}));
  EXPECT_EQ(seg->matches[0].path, (home / "src/comp").string());

  auto proj = home_folder_suggestions(*host, "Proj", 10, env::Environment::from_process());
  ASSERT_TRUE(proj);
  got.clear();
  for (const auto& m : proj->matches) got.push_back(m.relative + (m.is_repo ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"x/y/proj*", "proj", "code/projects", "myproj"}));
  auto none = home_folder_suggestions(*host, "proj", 0, env::Environment::from_process());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
}

}  // namespace
}  // namespace tessarin::engine::search
