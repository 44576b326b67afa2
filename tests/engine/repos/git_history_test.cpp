// The history parsers, the search filter, and ListGitHistory /
// SearchGitHistory against real repositories with merges, branches, tags
// and a remote.
#include "engine/repos/git_history.hpp"
#include "engine/repos/filtered_parents.hpp"
#include "engine/repos/history_requests.hpp"

#include <algorithm>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

#include "repos_support.hpp"
#include "support/history_graph.hpp"

namespace tessarin::engine::repos {
namespace {

using api::GitRefKind;
using api::GitRefLabel;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

std::string ref_line(std::string_view name, std::string_view id, std::string_view type, std::string_view peeled = "",
                     std::string_view peeled_type = "", std::string_view symref = "") {
  std::string out;
  for (auto f : {name, id, type, peeled, peeled_type, symref}) {
    out += f;
    out += '\0';
  }
  return out;
}

TEST(RefLabels, KindsPeelingSymbolicRefsAndOrder) {
  const std::string a(40, 'a'), b(40, 'b'), t(40, 't');
  std::string listing = ref_line("refs/remotes/origin/main", a, "commit") + "\n" +
                        ref_line("refs/tags/release-2", t, "tag", a, "commit") + "\n" +
                        ref_line("refs/heads/main", a, "commit") + "\n" + ref_line("refs/heads/aaa", a, "commit") +
                        "\n" + ref_line("refs/remotes/origin/HEAD", a, "commit", "", "", "refs/remotes/origin/main") +
                        "\n" + ref_line("refs/tags/tree-tag", t, "tag", b, "tree") + "\n" +
                        ref_line("refs/notes/commits", b, "commit") + "\n" + ref_line("refs/stash", b, "commit") +
                        "\n" + ref_line("refs/tags/light", b, "commit") + "\nrefs/heads/cut";
  auto map = ref_labels(listing);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(a), (std::vector<GitRefLabel>{{GitRefKind::Branch, "aaa"},
                                                 {GitRefKind::Branch, "main"},
                                                 {GitRefKind::Tag, "release-2"},
                                                 {GitRefKind::Remote, "origin/main"}}));
  EXPECT_EQ(map.at(b), (std::vector<GitRefLabel>{{GitRefKind::Tag, "light"}}));
  EXPECT_TRUE(ref_labels("").empty());
  // A label is cut to 1,024 characters.
  auto long_map = ref_labels(ref_line("refs/heads/" + std::string(2000, 'x'), a, "commit"));
  EXPECT_EQ(long_map.at(a).front().label.size(), 1024u);
}

// One log record in the six NUL-ended fields.
std::string log_record(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

TEST(CommitEntries, RecordsLabelsAndACutLastRecord) {
  RefLabelMap labels{{"c2", {{GitRefKind::Branch, "main"}}}};
  std::string log = log_record({"c2", "c1 c0", "Second", "Ann", "ann@x", "2024-01-02T00:00:00+00:00"}) + "\n" +
                    log_record({"c1", "", "First", "Bob", "bob@x", "2024-01-01T00:00:00+00:00"}) + "\n" +
                    log_record({"c0", "", "Cut", "Bob", "bob@x"}) + "2024-01-01T00:00:00+00:00";
  auto commits = commit_entries(log, labels);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sha, "c2");
  EXPECT_EQ(commits[0].parent_shas, (std::vector<std::string>{"c1", "c0"}));
  EXPECT_EQ(commits[0].subject, "Second");
  EXPECT_EQ(commits[0].author_email, "ann@x");
  EXPECT_EQ(commits[0].authored_at, "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(commits[0].refs, labels.at("c2"));
  EXPECT_EQ(commits[1].sha, "c1");
  EXPECT_TRUE(commits[1].parent_shas.empty());
  EXPECT_TRUE(commits[1].refs.empty());
  EXPECT_TRUE(commit_entries("", labels).empty());
}

api::GitCommit commit(std::string sha, std::vector<std::string> parents, std::string subject) {
  return api::GitCommit{std::move(sha), std::move(parents), std::move(subject), "", "", "", {}};
}

TEST(HistoryQuery, IdPrefixAndWordsAsSubsequences) {
  auto c = commit("ABCdef0123", {}, "Fix the Übergang parser");
  struct Case {
    std::string query;
    bool match;
  } cases[] = {{"abcd", true},      {"ABCDEF", true},        {"bcd", true}, {"zq", false},         {"fix parser", true},
               {"parser fix", true}, {"fxprs", true},        {"übergang", true},     {"fix zebra", false},
               {"abc fix", true},    {"srp", false}};
  for (const auto& k : cases) EXPECT_EQ(HistoryQuery(k.query).matches(c), k.match) << k.query;
}

TEST(FilterHistory, ParentsBecomeNearestMatchingAncestors) {
  // m4 -> x3 -> (m2, x1); x1 -> m0; m2 -> outside.
  std::vector<api::GitCommit> all = {commit("m4", {"x3"}, "match"), commit("x3", {"m2", "x1"}, "other"),
                                     commit("m2", {"zz"}, "match"), commit("x1", {"m0"}, "other"),
                                     commit("m0", {}, "match")};
  auto out = filter_history(all, HistoryQuery("match"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].parent_shas, (std::vector<std::string>{"m2", "m0"}));
  EXPECT_EQ(out[1].parent_shas, (std::vector<std::string>{"zz"}));  // not listed: kept
  EXPECT_TRUE(out[2].parent_shas.empty());
}

// Each case: commits in log order as "id:parent,parent" (ids starting with
// "m" match the query), and the parents of each kept commit.
TEST(FilterHistory, RewrittenParentsOnMergeHeavyGraphs) {
  struct Case {
    const char* name;
    std::vector<std::string> commits;
    std::vector<std::vector<std::string>> parents;
  };
  const Case cases[] = {
      {"every commit kept", {"m3:m2,m1", "m2:m0", "m1:m0", "m0:"}, {{"m2", "m1"}, {"m0"}, {"m0"}, {}}},
      {"a run to the end of the loaded history", {"m2:x1", "x1:x0", "x0:out"}, {{"out"}}},
      {"a run to a root commit", {"m2:x1", "x1:x0", "x0:"}, {{}}},
      {"both sides reach one ancestor", {"m4:x3", "x3:x2,x1", "x2:m0", "x1:m0", "m0:"}, {{"m0"}, {}}},
      {"two kept commits on one run", {"m5:x4", "m4:x3", "x4:x3", "x3:x2", "x2:m0", "m0:"}, {{"m0"}, {"m0"}, {}}},
      {"a parent outside the history stays", {"m2:gone,x1", "x1:m0", "m0:"}, {{"gone", "m0"}, {}}},
      {"first parent's side first",
       {"m9:x8", "x8:x7,x6", "x7:m5", "x6:m4,m5", "m5:x3", "m4:x3", "x3:m1", "m1:"},
       {{"m5", "m4"}, {"m1"}, {"m1"}, {}}},
      {"criss-cross merges",
       {"m9:x8,x7", "x8:x6,x5", "x7:x5,x6", "x6:m3", "x5:m2,x4", "x4:m1", "m3:m1", "m2:m1", "m1:"},
       {{"m3", "m2", "m1"}, {"m1"}, {"m1"}, {}}},
      {"a kept merge of kept and unshown sides", {"m6:m5,x4", "m5:m2", "x4:x3", "x3:m2,m1", "m2:m1", "m1:"},
       {{"m5", "m2", "m1"}, {"m2"}, {"m1"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<api::GitCommit> all;
    for (const auto& line : c.commits) {
      const auto colon = line.find(':');
      std::vector<std::string> parents;
      for (auto rest = line.substr(colon + 1); !rest.empty();) {
        const auto comma = rest.find(',');
        parents.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
      const auto id = line.substr(0, colon);
      all.push_back(commit(id, parents, id.starts_with("m") ? "match" : "other"));
    }
    auto out = filter_history(all, HistoryQuery("match"));
    std::vector<std::vector<std::string>> parents;
    for (const auto& kept : out) parents.push_back(kept.parent_shas);
    EXPECT_EQ(parents, c.parents);
    std::unordered_set<std::string_view> shown;
    for (const auto& kept : out) shown.insert(kept.sha);
    EXPECT_EQ(out, test::parents_by_fresh_walks(all, shown));
  }
}

// Merge-heavy histories of several shapes: the memoised rewrite gives what a
// fresh walk per kept commit gives, and a second commit on a run reuses the
// first one's answer.
TEST(FilterHistory, TheMemoGivesWhatFreshWalksGive) {
  struct Shape {
    std::size_t epochs, run, fixes;
  };
  for (const Shape& shape : {Shape{1, 1, 1}, Shape{3, 7, 2}, Shape{5, 40, 9}, Shape{2, 300, 60}, Shape{4, 13, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(std::vector{shape.epochs, shape.run, shape.fixes}));
    const auto all = test::merge_heavy_history(shape.epochs, shape.run, shape.fixes);
    for (const char* query : {"fix", "work", "merge", "c1", "side"}) {
      SCOPED_TRACE(query);
      const HistoryQuery q(query);
      std::unordered_set<std::string_view> shown;
      for (const auto& c : all)
        if (q.matches(c)) shown.insert(c.sha);
      EXPECT_EQ(filter_history(all, q), test::parents_by_fresh_walks(all, shown));
    }
  }
}

TEST(FilterHistory, ASecondCommitOnARunReusesTheMemo) {
  std::vector<api::GitCommit> all = {commit("x4", {"x3"}, ""), commit("x3", {"x2", "x1"}, ""),
                                     commit("x2", {"m0"}, ""), commit("x1", {"m0", "gone"}, ""),
                                     commit("m0", {}, "")};
  CommitGraph graph;
  for (const auto& c : all) graph.emplace(c.sha, &c);
  const ShownCommits shown{"m0"};
  NearestShownMemo memo;
  const std::vector<std::string_view> found{"m0", "gone"};
  EXPECT_EQ(nearest_shown("x3", shown, graph, memo), found);
  EXPECT_EQ(memo.size(), 3u);  // x3, x2, x1
  EXPECT_EQ(memo.at("x2"), std::vector<std::string_view>{"m0"});
  EXPECT_EQ(nearest_shown("x4", shown, graph, memo), found);
  EXPECT_EQ(memo.size(), 4u);
  EXPECT_EQ(nearest_shown("m0", shown, graph, memo), std::vector<std::string_view>{"m0"});
  EXPECT_EQ(nearest_shown("gone", shown, graph, memo), std::vector<std::string_view>{"gone"});
  EXPECT_EQ(memo.size(), 4u);
}

using GitHistory = RepoTest;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// main: c1 - c2 - merge(c2, f1) - c4 (tag v1 annotated on c2, light tag on
// c4), feature: c1 - f1, a bare origin with main pushed.
struct HistoryRepo {
  GitRepo repo;
  std::string c1, c2, f1, merge, c4;
  HistoryRepo() {
    c1 = repo.commit("a.txt", "1\n", "first commit");
    repo.git({"checkout", "-q", "-b", "feature"});
    f1 = repo.commit("f.txt", "f\n", "feature work");
    repo.git({"checkout", "-q", "main"});
    c2 = repo.commit("a.txt", "2\n", "second commit");
    repo.git({"tag", "-a", "v1", "-m", "v1"});
    repo.git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
    merge = repo.git({"rev-parse", "HEAD"});
    c4 = repo.commit("a.txt", "4\n", "fourth commit");
    repo.git({"tag", "light"});
    repo.git({"init", "-q", "--bare", (repo.parent() / "origin.git").string()});
    repo.git({"remote", "add", "origin", (repo.parent() / "origin.git").string()});
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
  }
};

TEST_F(GitHistory, FirstPageCarriesTipsCountsLabelsAndComparison) {
  HistoryRepo h;
  TempDir dir;
  auto context = testing::make_context(dir.path());
  h.repo.commit("a.txt", "5\n", "ahead of origin");
  auto head = h.repo.git({"rev-parse", "HEAD"});
  auto page = run(list_git_history(*context, {h.repo.root().string(), 0, 100}));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->commits.size(), 6u);
  EXPECT_EQ(page->commits[0].sha, head);
  EXPECT_EQ(page->commits[0].refs, (std::vector<GitRefLabel>{{GitRefKind::Branch, "main"}}));
  EXPECT_EQ(page->commits[1].sha, h.c4);
  EXPECT_EQ(page->commits[1].refs,
            (std::vector<GitRefLabel>{{GitRefKind::Tag, "light"}, {GitRefKind::Remote, "origin/main"}}));
  auto merge = std::find_if(page->commits.begin(), page->commits.end(), [&](auto& c) { return c.sha == h.merge; });
  ASSERT_NE(merge, page->commits.end());
  EXPECT_EQ(merge->parent_shas, (std::vector<std::string>{h.c2, h.f1}));
  auto c2 = std::find_if(page->commits.begin(), page->commits.end(), [&](auto& c) { return c.sha == h.c2; });
  EXPECT_EQ(c2->refs, (std::vector<GitRefLabel>{{GitRefKind::Tag, "v1"}}));
  EXPECT_EQ(page->head_sha, head);
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(page->total_count, 6u);
  EXPECT_EQ(page->head_commit_count, 6u);
  // Tips: HEAD and every branch, no tags.
  std::vector<std::string> tips;
  for (auto& t : page->branch_tips) tips.push_back(t.sha);
  std::sort(tips.begin(), tips.end());
  std::vector<std::string> want = {head, h.c4, h.f1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tips, want);
  ASSERT_TRUE(page->comparison);
  EXPECT_EQ(*page->comparison, (api::BranchComparison{"origin/main", 1, 0}));
}

TEST_F(GitHistory, PagesFollowTheCursor) {
  HistoryRepo h;
  TempDir dir;
  auto context = testing::make_context(dir.path());
  std::vector<std::string> seen;
  std::uint64_t cursor = 0;
  int pages = 0;
  while (true) {
    auto page = run(list_git_history(*context, {h.repo.root().string(), cursor, 2}));
    ASSERT_TRUE(page);
    ++pages;
    for (auto& c : page->commits) seen.push_back(c.sha);
    if (cursor != 0) {
      EXPECT_TRUE(page->branch_tips.empty());
      EXPECT_FALSE(page->total_count);
      EXPECT_FALSE(page->comparison);
    }
    if (!page->next_cursor) break;
    EXPECT_EQ(*page->next_cursor, cursor + 2);
    cursor = *page->next_cursor;
  }
  // 5 commits in pages of 2.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen.size(), 5u);
  auto past = run(list_git_history(*context, {h.repo.root().string(), 50, 2}));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->commits.empty());
  EXPECT_FALSE(past->next_cursor);
  // limit 0 gives one commit; limit 500 at most 200.
  auto exact = run(list_git_history(*context, {h.repo.root().string(), 1, 4}));
  EXPECT_EQ(exact->commits.size(), 4u);
  EXPECT_FALSE(exact->next_cursor);  // exactly a page left
  auto one = run(list_git_history(*context, {h.repo.root().string(), 0, 0}));
  EXPECT_EQ(one->commits.size(), 1u);
  EXPECT_EQ(one->next_cursor, 1u);
  EXPECT_EQ(history_page_size(500), 200u);
}

TEST_F(GitHistory, EmptyUnbornAndDetachedRepositories) {
  TempDir dir;
  auto context = testing::make_context(dir.path());
  GitRepo empty;
  auto page = run(list_git_history(*context, {empty.root().string(), 0, 100}));
  ASSERT_TRUE(page);
  EXPECT_EQ(json::write(*page), R"({"commits":[],"branchTips":[],"headSha":null,"nextCursor":null,)"
                                R"("totalCount":0,"headCommitCount":0})");

  GitRepo unborn;
  auto c1 = unborn.commit("a.txt", "1\n");
  unborn.git({"branch", "other"});
  unborn.git({"checkout", "-q", "--orphan", "fresh"});
  unborn.git({"rm", "-q", "-rf", "."});
  page = run(list_git_history(*context, {unborn.root().string(), 0, 100}));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->commits.size(), 1u);
  EXPECT_EQ(page->commits[0].sha, c1);
  EXPECT_FALSE(page->head_sha);
  EXPECT_FALSE(page->head_commit_count);
  EXPECT_FALSE(page->comparison);
  EXPECT_EQ(page->total_count, 1u);

  HistoryRepo h;
  h.repo.git({"checkout", "-q", h.c2});
  page = run(list_git_history(*context, {h.repo.root().string(), 0, 100}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->head_sha, h.c2);
  EXPECT_FALSE(page->comparison);
  EXPECT_EQ(json::write(*page).find("comparison"), std::string::npos);

  auto not_repo = run(list_git_history(*context, {dir.path().string(), 0, 100}));
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().message().starts_with("git: ")) << not_repo.error().message();
}

TEST_F(GitHistory, SearchFiltersThePagesGraph) {
  HistoryRepo h;
  TempDir dir;
  auto context = testing::make_context(dir.path());
  auto page = run(search_git_history(*context, {h.repo.root().string(), "  commit ", 0, 2}));
  ASSERT_TRUE(page) << page.error().message();
  // first, second, fourth commit match; the merge between them does not.
  EXPECT_EQ(page->total_count, 3u);
  ASSERT_EQ(page->commits.size(), 2u);
  EXPECT_EQ(page->commits[0].sha, h.c4);
  EXPECT_EQ(page->commits[0].parent_shas, (std::vector<std::string>{h.c2, h.c1}));
  EXPECT_EQ(page->next_cursor, 2u);
  EXPECT_EQ(page->head_sha, h.c4);
  EXPECT_FALSE(page->head_commit_count);
  auto next = run(search_git_history(*context, {h.repo.root().string(), "commit", 2, 2}));
  ASSERT_EQ(next->commits.size(), 1u);
  EXPECT_EQ(next->commits[0].sha, h.c1);
  EXPECT_FALSE(next->next_cursor);

  // The whole id: a short prefix can also be a scattered match inside
  // another commit's random id, which the search counts too.
  auto by_id = run(search_git_history(*context, {h.repo.root().string(), upper(h.f1), 0, 100}));
  ASSERT_EQ(by_id->commits.size(), 1u);
  EXPECT_EQ(by_id->commits[0].sha, h.f1);

  auto blank = run(search_git_history(*context, {h.repo.root().string(), "   ", 0, 100}));
  EXPECT_EQ(json::write(*blank), R"({"commits":[],"branchTips":[],"headSha":null,"nextCursor":null,)"
                                 R"("totalCount":0,"headCommitCount":null})");
}

}  // namespace
}  // namespace tessarin::engine::repos
