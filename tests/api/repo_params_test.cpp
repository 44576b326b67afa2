// The params and replies of the repository methods as the frame's text gives
// them: second keys and their duplicates, defaults, the record names in the
// texts, and which reply members are null or left out.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/repos/project_actions.hpp"
#include "api/repos/repo_params.hpp"
#include "api/repos/repo_replies.hpp"
#include "api/repos/worktree_settings.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

// Reads parameter records from JSON text and compares the outcome as one string: either the record
// written back as JSON or "error: " and the message. Writing the record back makes defaults
// visible and shows which key a second key ends up under. The second test goes the other way,
// building replies in code and checking which unset members become null and which disappear. The
// two tests share no state.
template <class T>
std::string read_as(std::string_view text) {
  // The lambda fixes T, so one outcome helper serves records of different types. The parsed value
  // is moved into the reader, which may therefore consume it.
  return testing::read_outcome([](json::Value v) { return json::read_parsed<T>(std::move(v)); }, text);
}

// Records read from an object or from an array of values in declaration order. A second key fills
// the same member as the first, so giving both is a duplicate, reported under the main name even
// when the second key comes later. Keys match by exact case, and unknown ones are skipped: "Repo"
// is ignored. Second keys belong to single records: SwitchRefParams doesn't take "repo".
TEST(RepoParams, SecondKeysDefaultsAndTexts) {
  // Defaults apply to a missing member, not to null: without "limit" the result is 100, but
  // "limit":null is refused. In array form trailing members with defaults may be absent, so
  // ["/r","main"] reads, while ["/r"] fails with length 1. The message still counts 3 elements,
  // the optional one included.
  struct Case {
    // Filled while the array is built, so the reads have all run before the first comparison.
    std::string got;
    // For UpsertProjectActionParams the null in ["s1",null,[...]] holds the place of an optional
    // string. Without it the action slides into that place and fails with "expected a string". An
    // icon may be a plain name or an object with the name as key and null as value.
    std::string_view expected;
  } cases[] = {
      {read_as<RepoPathParams>(R"({"repo":"/r"})"), R"({"repoPath":"/r"})"},
      {read_as<RepoPathParams>(R"({"repoPath":"/r","repo":"/s"})"), "error: duplicate field `repoPath`"},
      {read_as<RepoPathParams>(R"({})"), "error: missing field `repoPath`"},
      {read_as<RepoPathParams>(R"([])"), "error: invalid length 0, expected struct RepoPathParams with 1 element"},
      {read_as<RepoPathParams>(R"({"Repo":"/r","repoPath":"/x"})"), R"({"repoPath":"/x"})"},
      {read_as<SwitchRefParams>(R"({"repo":"/r","refName":"main"})"), "error: missing field `repoPath`"},
      {read_as<DeleteWorktreeParams>(R"({"repo":"/r","path":"/w"})"), R"({"repoPath":"/r","worktreePath":"/w"})"},
      {read_as<DeleteWorktreeParams>(R"({"repoPath":"/r","path":"/a","worktreePath":"/b"})"),
       "error: duplicate field `worktreePath`"},
      {read_as<CreateWorktreeParams>(R"(["/r","main"])"), R"({"repoPath":"/r","branch":"main"})"},
      {read_as<CreateWorktreeParams>(R"(["/r"])"),
       "error: invalid length 1, expected struct CreateWorktreeParams with 3 elements"},
      {read_as<ListGitHistoryParams>(R"({"cwd":"/r"})"), R"({"cwd":"/r","cursor":0,"limit":100})"},
      {read_as<ListGitHistoryParams>(R"(["/r",200])"), R"({"cwd":"/r","cursor":200,"limit":100})"},
      {read_as<ListGitHistoryParams>(R"({"cwd":"/r","limit":null})"), "error: invalid type: null, expected usize"},
      {read_as<ListGitHistoryParams>(R"({"cwd":"/r","limit":-1})"),
       "error: invalid value: integer `-1`, expected usize"},
      {read_as<SearchGitHistoryParams>(R"(["/r"])"), "error: invalid length 1, expected struct P with 4 elements"},
      {read_as<SearchGitHistoryParams>(R"({"query":"fix"})"), "error: missing field `cwd`"},
      {read_as<ResolveGitAvatarsParams>(R"({"cwd":"/r","authors":[["abc","dev"]]})"),
       R"({"cwd":"/r","authors":[{"sha":"abc","email":"dev"}],"cursor":0,"limit":100})"},
      {read_as<ResolveGitAvatarsParams>(R"({"cwd":"/r","authors":[{"sha":"abc"}]})"), "error: missing field `email`"},
      {read_as<ResolveGitAvatarsParams>(R"({"cwd":"/r"})"), "error: missing field `authors`"},
      {read_as<CloneRepoParams>(R"(["u"])"), R"({"url":"u"})"},
      {read_as<CloneRepoParams>(R"([])"), "error: invalid length 0, expected struct P with 2 elements"},
      {read_as<AddRepoParams>(R"({"path":"/r","name":"x"})"), R"({"path":"/r"})"},
      {read_as<WorktreeSettings>(R"({"useCustomDirectory":true})"),
       R"({"useCustomDirectory":true,"customDirectory":null})"},
      {read_as<UpsertProjectActionParams>(R"(["s1",null,["Dev","npm run dev","play"]])"),
       R"({"spaceId":"s1","action":{"name":"Dev","command":"npm run dev","icon":"play","runOnWorktreeCreate":false}})"},
      {read_as<UpsertProjectActionParams>(R"(["s1",["Dev","npm run dev","play"]])"),
       "error: invalid type: sequence, expected a string"},
      {read_as<UpsertProjectActionParams>(R"({"spaceId":"s","action":{"name":"a","command":"c","icon":{"build":null}}})"),
       R"({"spaceId":"s","action":{"name":"a","command":"c","icon":"build","runOnWorktreeCreate":false}})"},
      {read_as<UpsertProjectActionParams>(R"({"spaceId":"s","action":{"name":"a","command":"c","icon":"Build"}})"),
       "error: unknown variant `Build`, expected one of `play`, `test`, `lint`, `configure`, `build`, `debug`"},
      {read_as<UpsertProjectActionParams>(
           R"({"spaceId":"s","action":{"name":"a","command":"c","icon":"play","runOnWorktreeCreate":null}})"),
       "error: invalid type: null, expected a boolean"},
      {read_as<DeleteProjectActionParams>(R"(["s"])"),
       "error: invalid length 1, expected struct DeleteProjectActionParams with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(RepoReplies, NullsAndOmissions) {
  // Left untouched, the page's optional members show their unset form: headSha, nextCursor,
  // totalCount and headCommitCount become null, but comparison is left out.
  GitHistoryPage page;
  page.commits.push_back({"a", {}, "s", "n", "e", "t", {}});
  EXPECT_EQ(testing::reply_text(page),
            R"({"commits":[{"sha":"a","parentShas":[],"subject":"s","authorName":"n","authorEmail":"e",)"
            R"("authoredAt":"t","refs":[]}],"branchTips":[],"headSha":null,"nextCursor":null,"totalCount":null,)"
            R"("headCommitCount":null})");
  page.comparison = BranchComparison{"origin/main", 1, 2};
  // The kind is written as a lowercase name, here "remote".
  page.commits[0].refs = {{GitRefKind::Remote, "origin/main"}};
  // Searches for a fragment, so the rest of the page isn't checked again. The closing bracket in
  // it proves that the list holds just this one ref.
  EXPECT_NE(testing::reply_text(page).find(R"("refs":[{"kind":"remote","label":"origin/main"}])"), std::string::npos);
  EXPECT_NE(testing::reply_text(page).find(R"("comparison":{"base":"origin/main","ahead":1,"behind":2})"),
            std::string::npos);
  // An unset default branch is null, while the unset last member of BranchEntry below disappears.
  // Clients see the difference, so the two can't be swapped freely.
  EXPECT_EQ(testing::reply_text(RepoInfo{"/r", "r", std::nullopt}), R"({"path":"/r","name":"r","defaultBranch":null})");
  EXPECT_EQ(testing::reply_text(BranchEntry{"main", true, std::nullopt}), R"({"name":"main","current":true})");
  // An unset custom directory is null inside the nested settings as well, matching what
  // WorktreeSettings gives when read and written back above.
  EXPECT_EQ(testing::reply_text(WorktreeSettingsView{{false, std::nullopt}, "/d", "/d", std::nullopt}),
            R"({"settings":{"useCustomDirectory":false,"customDirectory":null},"defaultDirectory":"/d",)"
            R"("effectiveDirectory":"/d","environmentOverride":null})");
  EXPECT_EQ(testing::reply_text(ProjectActionList{"s", {}, {}, std::nullopt}),
            R"({"spaceId":"s","actions":[],"importableActions":[],"projectFileIssue":null})");
  // The three unset members at the end leave no trace in the reply, not even null.
  EXPECT_EQ(testing::reply_text(CreatedWorktreeReply{"/r", "/w", "tessarin/x", "x", std::nullopt, std::nullopt,
                                                     std::nullopt}),
            R"({"repoPath":"/r","path":"/w","branch":"tessarin/x","name":"x"})");
}

}  // namespace
}  // namespace tessarin::api
