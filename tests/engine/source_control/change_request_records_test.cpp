// The board's records: a list item's stored text and the page's reply form,
// the CI and review summary of GitHub's metadata, and the reading of the
// search reply with its node checks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/change_requests/change_request_page.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "engine/source_control/github_records.hpp"

namespace tessarin::engine::source_control {
namespace {

// The keys stand in the order the writer uses and without spaces, because the round trip below
// compares text byte for byte. Reordering them would break that test. The fraction .250 and the
// null viewerReviewRequested are there to show that both survive.
const std::string full_item =
    R"({"provider":"github","author":{"login":"octo"},"repository":"o/r","headRefOid":"abc","ci":{"state":"passed","totalCount":3},)"
    R"("viewerDidAuthor":true,"viewerReviewRequested":null,"number":7,"title":"Fix it","url":"https://github.com/o/r/pull/7",)"
    R"("state":"open","isDraft":false,"reviewDecision":"approved","additions":10,"deletions":2,"mergeability":"mergeable",)"
    R"("createdAt":"2026-03-04T05:06:07Z","updatedAt":"2026-03-05T05:06:07.250Z"})";

TEST(ChangeRequestItemText, WrittenCompactInOrderAndReadBack) {
  auto item = api::item_from_json_text(full_item);
  ASSERT_TRUE(item) << item.error().message();
  // The url comes back beside the text as a pair, the form in which a page write takes its items.
  auto [url, text] = api::to_json_text(*item);
  EXPECT_EQ(url, "https://github.com/o/r/pull/7");
  EXPECT_EQ(text, full_item);
  EXPECT_EQ(api::item_from_json_text(text), item);
}

TEST(ChangeRequestItemText, OptionalKeysTakeTheirDefaults) {
  auto item = api::item_from_json_text(
      R"({"provider":"github","repository":"o/r","number":1,"title":"t","url":"u","state":"merged","isDraft":true,)"
      R"("additions":0,"deletions":0,"mergeability":"unknown","createdAt":"2026-03-04T07:06:07+02:00",)"
      R"("updatedAt":"2026-03-04T05:06:07Z","labels":[1,2]})");
  ASSERT_TRUE(item) << item.error().message();
  // Absent strings become empty, absent enums Unknown and absent counts 0, while the two viewer
  // fields stay unset, which is distinct from false.
  EXPECT_EQ(item->head_ref_oid, "");
  EXPECT_EQ(item->author.login, "");
  EXPECT_EQ(item->ci.state.state, api::CiState::Unknown);
  EXPECT_EQ(item->ci.total_count, 0u);
  EXPECT_EQ(item->review_decision, api::ReviewDecision::Unknown);
  EXPECT_FALSE(item->viewer_did_author);
  EXPECT_FALSE(item->viewer_review_requested);
  auto text = api::to_json_text(*item).second;
  // The offset is folded into UTC on reading: 07:06:07+02:00 is written as 05:06:07Z.
  EXPECT_NE(text.find(R"("createdAt":"2026-03-04T05:06:07Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("viewerDidAuthor":null,"viewerReviewRequested":null)"), std::string::npos);
  // An unknown key is accepted on reading but not kept, so it does not come back when the item is
  // written.
  EXPECT_EQ(text.find("labels"), std::string::npos);
}

TEST(ChangeRequestItemText, RefusesWhatDoesNotFit) {
  // Rebuilds the object without one key, leaving the others untouched, so a refusal can only be
  // due to the missing member.
  auto without = [](std::string_view key) {
    auto v = *json::parse(full_item);
    json::Object kept;
    for (const auto& member : v.as_object().entries)
      if (member.key != key) kept.set(member.key, member.value);
    return json::write(json::Value(std::move(kept)));
  };
  // These are the required keys. Those of full_item not named here, such as author, ci and
  // reviewDecision, are the ones that take defaults in the test above.
  for (auto key : {"provider", "repository", "number", "title", "url", "state", "isDraft", "additions", "deletions",
                   "mergeability", "createdAt", "updatedAt"})
    EXPECT_FALSE(api::item_from_json_text(without(key))) << key;
  // `from` must occur in full_item exactly as written: otherwise find gives npos and replace
  // throws std::out_of_range. A change to full_item may therefore need one here too.
  auto replaced = [](std::string_view from, std::string_view to) {
    auto text = full_item;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Stored enums are lower-case, so GitHub's own "OPEN" is refused. So are a negative number, null
  // for a bool, a null CI state, and an array in place of the object. The case with a second
  // "title" drops the closing brace and appends the key again, as duplicate keys are refused too.
  const std::vector<std::string> bad = {
      replaced(R"("state":"open")", R"("state":"OPEN")"),
      replaced(R"("mergeability":"mergeable")", R"("mergeability":"maybe")"),
      replaced(R"("reviewDecision":"approved")", R"("reviewDecision":"APPROVED")"),
      replaced(R"("number":7)", R"("number":-7)"),
      replaced(R"("isDraft":false)", R"("isDraft":null)"),
      replaced(R"("ci":{"state":"passed","totalCount":3})", R"("ci":{"state":null})"),
      full_item.substr(0, full_item.size() - 1) + R"(,"title":"again"})",
      "[]",
  };
  for (const auto& text : bad) EXPECT_FALSE(api::item_from_json_text(text)) << text;
  // An unknown CI state text is "unknown", not a failure.
  auto odd_ci = api::item_from_json_text(replaced(R"("state":"passed")", R"("state":"weird")"));
  ASSERT_TRUE(odd_ci);
  EXPECT_EQ(odd_ci->ci.state.state, api::CiState::Unknown);
  // Only the state falls back; the count beside it is still read.
  EXPECT_EQ(odd_ci->ci.total_count, 3u);
}

TEST(ChangeRequestPageReply, NullsAndAnOmittedFetchTime) {
  api::ChangeRequestPage empty;
  // A missing cursor and total are written as null, but an unset fetch time has no key at all, so
  // a reader can tell the three forms apart.
  EXPECT_EQ(json::write(empty), R"({"items":[],"nextCursor":null,"totalCount":null})");
  auto page = json::read<api::ChangeRequestPage>(std::string_view(R"({"items":[],"totalCount":null})"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->total_count);
  EXPECT_FALSE(page->fetched_at);
  // The cursor may be absent, as in the page read above, but a page without items and totalCount
  // is refused.
  EXPECT_FALSE(json::read<api::ChangeRequestPage>(std::string_view(R"({"nextCursor":"a"})")));
  auto with_time = json::read<api::ChangeRequestPage>(
      std::string_view(R"({"items":[],"nextCursor":"c","totalCount":5,"fetchedAt":"2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(with_time);
  EXPECT_EQ(json::write(*with_time),
            R"({"items":[],"nextCursor":"c","totalCount":5,"fetchedAt":"2026-01-02T03:04:05Z"})");
}

// ---- metadata summary ----

PrMetadataSummary summary_of(std::string_view metadata_json) {
  // Reading goes in two stages: the metadata first, then the rollup inside it through
  // read_ci_rollup. They can fail separately, which MembersThatDoNotRead depends on.
  auto metadata = json::read<GhPrMetadata>(metadata_json);
  EXPECT_TRUE(metadata) << metadata_json;
  auto rollup = read_ci_rollup(*metadata);
  EXPECT_TRUE(rollup) << metadata_json;
  return summarize_pull_request_metadata(*metadata, *rollup);
}

TEST(PullRequestMetadata, CiStateFromTheRollup) {
  using api::CiState;
  struct Case {
    std::string metadata;
    CiState state;
    std::uint64_t total;
  };
  // `counts` is pasted right after "totalCount":, so it can be a bare number or a number followed
  // by further members, such as 2,"checkRunCountsByState":[...]. `extra` names the commit and by
  // default matches the head "h"; passing "" leaves the commit out.
  auto rollup = [](std::string state, std::string counts, std::string extra = R"("commit":{"oid":"h"},)") {
    return R"({"headRefOid":"h","statusCheckRollup":{)" + extra + R"("state":")" + state +
           R"(","contexts":{"totalCount":)" + counts + "}}}";
  };
  // A null rollup means no checks, an absent one unknown. A total of 0 is NoChecks whatever the
  // state says. When neutral and skipped runs make up the total (1 + 1 of 2) the result is
  // Skipped, but one successful run makes it Passed. A failing count above 0 overrides both
  // PENDING and SUCCESS, and a count of 0 is ignored. A rollup tied to a commit needs a matching
  // head; if that fails the state is Unknown while the total is kept.
  const std::vector<Case> cases = {
      {R"({"headRefOid":"h"})", CiState::Unknown, 0},
      {R"({"headRefOid":"h","statusCheckRollup":null})", CiState::NoChecks, 0},
      {rollup("SUCCESS", "3"), CiState::Passed, 3},
      {rollup("SUCCESS", "0"), CiState::NoChecks, 0},
      {rollup("SUCCESS", R"(2,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":1}])"),
       CiState::Skipped, 2},
      {rollup("SUCCESS", R"(3,"checkRunCountsByState":[{"state":"SKIPPED","count":1},{"state":"SUCCESS","count":2}])"),
       CiState::Passed, 3},
      {rollup("FAILURE", "1"), CiState::Failed, 1},
      {rollup("ERROR", "1"), CiState::Failed, 1},
      {rollup("PENDING", "2"), CiState::Pending, 2},
      {rollup("EXPECTED", "2"), CiState::Pending, 2},
      {rollup("STALE", "2"), CiState::Unknown, 2},
      {rollup("PENDING", R"(2,"statusContextCountsByState":[{"state":"ERROR","count":1}])"), CiState::Failed, 2},
      {rollup("SUCCESS", R"(2,"checkRunCountsByState":[{"state":"TIMED_OUT","count":0}])"), CiState::Passed, 2},
      {rollup("SUCCESS", R"(2,"checkRunCountsByState":[{"state":"STARTUP_FAILURE","count":1}])"), CiState::Failed,
       2},
      // The rollup of another commit says nothing about this head.
      {rollup("FAILURE", "2", R"("commit":{"oid":"other"},)"), CiState::Unknown, 2},
      {rollup("SUCCESS", "2", ""), CiState::Passed, 2},
      {R"({"statusCheckRollup":{"commit":{"oid":"h"},"state":"SUCCESS","contexts":{"totalCount":1}}})",
       CiState::Unknown, 1},
  };
  for (const auto& c : cases) {
    auto s = summary_of(c.metadata);
    EXPECT_EQ(s.ci.state.state, c.state) << c.metadata;
    EXPECT_EQ(s.ci.total_count, c.total) << c.metadata;
  }
}

TEST(PullRequestMetadata, ReviewRequestOfTheViewer) {
  struct Case {
    std::string metadata;
    std::optional<bool> requested;
  };
  // Finding the viewer's request id among the nodes gives true even if more pages follow. Not
  // finding it gives false only when hasNextPage is false, since the request could be on a page
  // not read; until then the answer stays unset. Null nodes are skipped, and a missing
  // reviewRequests leaves the answer unset even with a known id.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt},
      {R"({"reviewRequests":{"nodes":[],"pageInfo":{"hasNextPage":false}}})", false},
      {R"({"reviewRequests":{"nodes":[],"pageInfo":{"hasNextPage":true}}})", std::nullopt},
      {R"({"viewerLatestReviewRequest":{"id":"R2"},"reviewRequests":{"nodes":[null,{"id":"R1"},{"id":"R2"}],"pageInfo":{"hasNextPage":true}}})",
       true},
      {R"({"viewerLatestReviewRequest":{"id":"R9"},"reviewRequests":{"nodes":[{"id":"R1"}],"pageInfo":{"hasNextPage":false}}})",
       false},
      {R"({"viewerLatestReviewRequest":null,"reviewRequests":{"nodes":[null],"pageInfo":{"hasNextPage":false}}})",
       false},
      {R"({"viewerLatestReviewRequest":{"id":"R1"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.metadata).viewer_review_requested, c.requested) << c.metadata;
  EXPECT_EQ(summary_of(R"({"viewerDidAuthor":false})").viewer_did_author, false);
  EXPECT_EQ(summary_of(R"({"headRefOid":"abc"})").head_ref_oid, "abc");
}

TEST(PullRequestMetadata, MembersThatDoNotRead) {
  // Optional members may be absent, but one that is present must be complete and of the right
  // type: a review request needs its id, and a list of requests its pageInfo.
  for (std::string_view bad : {R"({"viewerLatestReviewRequest":{}})", R"({"reviewRequests":{"nodes":[]}})",
                               R"({"headRefOid":1})", R"({"viewerDidAuthor":"yes"})"})
    EXPECT_FALSE(json::read<GhPrMetadata>(bad)) << bad;
  // These rollups lack contexts, lack a state or have a negative total. The metadata around them
  // still reads, so the failure has to come from read_ci_rollup.
  for (std::string_view bad : {R"({"statusCheckRollup":{"state":"SUCCESS"}})",
                               R"({"statusCheckRollup":{"contexts":{"totalCount":1}}})",
                               R"({"statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":-1}}})"}) {
    auto metadata = json::read<GhPrMetadata>(bad);
    ASSERT_TRUE(metadata) << bad;
    EXPECT_FALSE(read_ci_rollup(*metadata)) << bad;
  }
}

TEST(ChangeRequestChecks, RecordsAndContextNodes) {
  auto check = json::read<api::ChangeRequestCheck>(std::string_view(R"({"name":"build"})"));
  ASSERT_TRUE(check);
  // Absent members read as "" and are written out again, so the reply has the same keys for a
  // check run and for a status context. An explicit null is refused, unlike an absent key.
  EXPECT_EQ(json::write(*check),
            R"({"name":"build","context":"","status":"","conclusion":"","state":"","detailsUrl":"","targetUrl":""})");
  EXPECT_FALSE(json::read<api::ChangeRequestCheck>(std::string_view(R"({"name":"build","conclusion":null})")));
  auto file = json::read<api::ChangeRequestFile>(std::string_view(R"({"path":"a.txt"})"));
  ASSERT_TRUE(file);
  EXPECT_EQ(json::write(*file), R"({"path":"a.txt","additions":0,"deletions":0})");
  // Counts must be whole and not negative, so 1.5 is refused instead of being rounded.
  for (std::string_view bad : {R"({"additions":-1})", R"({"deletions":1.5})", R"({"path":null})"})
    EXPECT_FALSE(json::read<api::ChangeRequestFile>(bad)) << bad;

  auto nodes = json::parse(R"([null,{"name":"lint","status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":"https://ci/1"},)"
                           R"({"context":"ci/legacy","state":"PENDING","targetUrl":"https://ci/2"},5,{}])");
  ASSERT_TRUE(nodes);
  auto checks = checks_from_context_nodes(nodes->as_array());
  // Five nodes give four checks: null is dropped, while the number 5 and the empty object each
  // become a blank check and still count towards the size.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "lint");
  EXPECT_EQ(checks[0].conclusion, "SUCCESS");
  EXPECT_EQ(checks[0].details_url, "https://ci/1");
  // A status context fills context, state and targetUrl and leaves name empty, so code that shows
  // a check cannot rely on the name alone.
  EXPECT_EQ(checks[1].context, "ci/legacy");
  EXPECT_EQ(checks[1].state, "PENDING");
  EXPECT_EQ(checks[1].name, "");
  EXPECT_EQ(checks[2], api::ChangeRequestCheck{});
  EXPECT_EQ(checks[3], api::ChangeRequestCheck{});
}

}  // namespace
}  // namespace tessarin::engine::source_control
