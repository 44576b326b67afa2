// The board's search: its gh command line, the reading of GitHub's reply
// with the node checks (no partial pages), and the fetch of one key with
// the second search under a renamed repository's new name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/source_control/change_request_search.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;
using api::ChangeRequestFilter;
using api::ChangeRequestStateFilter;

// One search hit as GitHub sends it; `extra` adds members and replaces the
// defaults of the keys it names (the "repeated key" case names `number`
// twice on purpose).
std::string node(std::uint64_t number, std::string updated = "2026-03-01T00:00:00Z", std::string extra = "",
                 std::string state = "OPEN", std::string repo = "o/r") {
  const auto n = std::to_string(number);
  // Only these members can be replaced through `extra`; the rest are written for every node. The
  // title carries runs of spaces and an escaped line break, and the url a mixed-case host, so that
  // the reader's tidying shows in the item test.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"title", R"("  Fix   the\n  thing ")"},
      {"url", R"("https://GitHub.com/o/r/pull/)" + n + "\""},
      {"mergeable", R"("MERGEABLE")"},
      {"reviewDecision", "null"},
      {"statusCheckRollup", "null"},
  };
  std::string out = R"({"author":{"login":"octo"},"headRefOid":"h)" + n + R"(","viewerDidAuthor":false,"number":)" + n +
                    R"(,"state":")" + state + R"(","isDraft":false,"createdAt":"2026-02-01T00:00:00Z","updatedAt":")" +
                    updated + R"(","additions":3,"deletions":1,"repository":{"nameWithOwner":")" + repo + "\"}";
  // A default is dropped when `extra` contains its quoted key anywhere, by plain text search. So
  // `,"mergeable":"MAYBE"` leaves a single mergeable member, while `,"number":2` leaves two number
  // members, because number is not among the defaults.
  for (const auto& [key, value] : defaults)
    if (extra.find("\"" + key + "\"") == std::string::npos) out += ",\"" + key + "\":" + value;
  // `extra` is pasted straight after the last member, so a non-empty one must begin with a comma.
  return out + extra + "}";
}

std::string reply(std::vector<std::string> nodes, std::string search_extra = "",
                  std::string repository = R"({"nameWithOwner":"o/r"})", std::string top_extra = "") {
  std::string joined;
  for (auto& n : nodes) joined += (joined.empty() ? "" : ",") + n;
  // `issueCount` is the count of nodes passed in, null ones included. The extras land at two
  // depths: `search_extra` inside the search object, where pageInfo belongs, and `top_extra`
  // beside data, where errors belong. Each must bring its own leading comma.
  return R"({"data":{"repository":)" + repository + R"(,"search":{"issueCount":)" + std::to_string(nodes.size()) +
         search_extra + R"(,"nodes":[)" + joined + "]}}" + top_extra + "}";
}

SearchRequest request(ChangeRequestStateFilter state = ChangeRequestStateFilter::Open,
                      ChangeRequestFilter filter = ChangeRequestFilter::All, std::optional<std::string> after = {}) {
  return SearchRequest{"o/r", std::move(after), filter, state};
}

// Handed to the reader as an argument, so the item test can expect exactly this time. It differs
// on purpose from nothing in the nodes: no timestamp in a reply is taken for it.
const Timestamp fetched_at = Timestamp(std::chrono::seconds(1'800'000'000));

// The reader needs the request as well as the run: its state decides which nodes fit, and its
// filter decides which viewer flag can be filled in without being sent.
std::expected<SearchPage, SourceControlError> read(RunResult run, SearchRequest r = request()) {
  return read_search_run(std::move(run), r, fetched_at);
}

TEST(SearchCommand, SearchStringAndArguments) {
  struct Case {
    ChangeRequestStateFilter state;
    ChangeRequestFilter filter;
    std::string search;
  };
  // The qualifiers keep one order: is:pr, state, filter, repo, sort. All adds no word, for the
  // state as for the filter, so the first case has neither.
  const std::vector<Case> cases = {
      {ChangeRequestStateFilter::All, ChangeRequestFilter::All, "is:pr repo:o/r sort:updated-desc"},
      {ChangeRequestStateFilter::Open, ChangeRequestFilter::Reviewing,
       "is:pr is:open review-requested:@me repo:o/r sort:updated-desc"},
      {ChangeRequestStateFilter::Closed, ChangeRequestFilter::Authored,
       "is:pr is:closed author:@me repo:o/r sort:updated-desc"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_string(request(c.state, c.filter)), c.search);

  auto args = search_arguments(request());
  ASSERT_TRUE(args);
  // Two words for the command, then four flag and value pairs: 2 + 4 * 2 = 10, with the values at
  // places 3, 5, 7 and 9. The Fetch tests read places 7 and 9 by position, so a new order here
  // breaks them too.
  ASSERT_EQ(args->size(), 10u);
  EXPECT_EQ((*args)[0], "api");
  EXPECT_EQ((*args)[1], "graphql");
  EXPECT_EQ((*args)[3], "query=" + std::string(pull_request_search_query));
  EXPECT_EQ((*args)[5], "owner=o");
  EXPECT_EQ((*args)[7], "name=r");
  EXPECT_EQ((*args)[9], "search=is:pr is:open repo:o/r sort:updated-desc");
  // A cursor adds one more pair at the end, 10 + 2 = 12. Without a cursor there is no `after`
  // argument at all.
  auto paged = search_arguments(request(ChangeRequestStateFilter::Open, ChangeRequestFilter::All, "Y3Vy"));
  ASSERT_EQ(paged->size(), 12u);
  EXPECT_EQ((*paged)[10], "-f");
  EXPECT_EQ((*paged)[11], "after=Y3Vy");
  // A name without a slash cannot be split into owner and name, so the caller gets an error
  // instead of a command line.
  auto no_slash = search_arguments(SearchRequest{"just-a-name", {}, ChangeRequestFilter::All, ChangeRequestStateFilter::All});
  ASSERT_FALSE(no_slash);
  EXPECT_EQ(no_slash.error().kind, Kind::UnsupportedRepository);
}

TEST(SearchReply, ANodeBecomesAnItem) {
  auto page = read(test::gh_success(reply({node(7, "2026-03-01T00:00:00Z",
                                                R"(,"reviewDecision":"CHANGES_REQUESTED")")})));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->page.items.size(), 1u);
  const auto& item = page->page.items[0];
  EXPECT_EQ(item.provider, "github");
  EXPECT_EQ(item.author.login, "octo");
  // Runs of white space, the line break included, shrink to one space, and both ends are trimmed.
  EXPECT_EQ(item.title, "Fix the thing");
  EXPECT_EQ(item.url, "https://github.com/o/r/pull/7");
  EXPECT_EQ(item.head_ref_oid, "h7");
  // A null rollup is a known answer, no checks. It must stay distinct from Unknown, which stands
  // for a reply that came with errors.
  EXPECT_EQ(item.ci.state.state, api::CiState::NoChecks);
  // The false was sent, so it is kept as an answer. The review flag below stays empty because
  // neither the node nor the All filter says anything about it.
  EXPECT_EQ(item.viewer_did_author, false);
  EXPECT_EQ(item.viewer_review_requested, std::nullopt);
  EXPECT_EQ(item.review_decision, api::ReviewDecision::ChangesRequested);
  EXPECT_EQ(item.mergeability, api::Mergeability::Mergeable);
  EXPECT_EQ(page->canonical_name, "o/r");
  // Taken from issueCount, which `reply` set to 1 for the single node.
  EXPECT_EQ(page->page.total_count, 1u);
  EXPECT_EQ(page->page.fetched_at, proto::UtcTime{fetched_at});
  EXPECT_FALSE(page->page.next_cursor);
}

TEST(SearchReply, RepliesThatDoNotFitAreDecodeFailures) {
  // One misfit fails the whole page and is not dropped alone: in the open list with a merged
  // entry, node 1 is fine and is lost too. The repeated key case holds number 1 and number 2 in
  // one object, and neither is picked. The bad rollup has a state but no contexts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not json"},
      {"no data", R"({"errors":[{"message":"x"}]})"},
      {"null data", R"({"data":null})"},
      {"empty node", reply({"{}"})},
      {"unlisted mergeable", reply({node(1, "2026-03-01T00:00:00Z", R"(,"mergeable":"MAYBE")")})},
      {"title of white space", reply({node(1, "2026-03-01T00:00:00Z", R"(,"title":" \t ")")})},
      {"number 0", reply({node(0)})},
      {"ftp url", reply({node(1, "2026-03-01T00:00:00Z", R"(,"url":"ftp://github.com/o/r/pull/1")")})},
      {"relative url", reply({node(1, "2026-03-01T00:00:00Z", R"(,"url":"/o/r/pull/1")")})},
      {"two slashes", reply({node(1, "2026-03-01T00:00:00Z", "", "OPEN", "o/r/x")})},
      {"space in name", reply({node(1, "2026-03-01T00:00:00Z", "", "OPEN", "o/r x")})},
      {"merged in an open list", reply({node(1), node(2, "2026-03-01T00:00:00Z", "", "MERGED")})},
      {"bad canonical name", reply({}, "", R"({"nameWithOwner":"not a name"})")},
      {"bad rollup", reply({node(1, "2026-03-01T00:00:00Z", R"(,"statusCheckRollup":{"state":"SUCCESS"})")})},
      {"repeated key", reply({node(1, "2026-03-01T00:00:00Z", R"(,"number":2)")})},
  };
  for (const auto& [name, text] : cases) {
    auto page = read(test::gh_success(text));
    ASSERT_FALSE(page) << name;
    EXPECT_EQ(page.error().kind, Kind::Decode) << name;
  }
  // The text itself is complete and would read well. The truncation flag alone makes it a decode
  // failure.
  auto cut = test::gh_success(reply({node(1)}));
  cut.stdout_truncated = true;
  EXPECT_EQ(read(cut).error().kind, Kind::Decode);
}

TEST(SearchReply, AFailedGhIsClassifiedUnlessItsReplyNamesTheRepository) {
  // With no reply to read, the kind comes from the message gh printed.
  EXPECT_EQ(read(test::gh_failure("HTTP 401: Bad credentials")).error().kind, Kind::Authentication);
  // There is data here, but it names no repository, so the message decides. The same data from a
  // gh that succeeded is accepted, as the smallest reply test shows.
  EXPECT_EQ(read(test::gh_failure("API rate limit exceeded", R"({"data":{"search":{"nodes":[]}}})")).error().kind,
            Kind::RateLimited);
  // ENOENT on starting the command means there is no gh to run, so it gets a kind apart from a
  // command that ran and failed.
  EXPECT_EQ(read(std::unexpected(RunError{RunErrorKind::Io, ENOENT})).error().kind, Kind::CliUnavailable);
  EXPECT_EQ(read(std::unexpected(RunError{RunErrorKind::TimedOut})).error().kind, Kind::Timeout);
  // Whole, this reply would be used, since it names its repository. Cut, it is ignored, and a
  // message that fits no special kind gives CommandFailed.
  auto cut = test::gh_failure("GraphQL: something", reply({node(1)}));
  cut.stdout_truncated = true;
  EXPECT_EQ(read(cut).error().kind, Kind::CommandFailed);

  // GraphQL errors beside data: the items stay, their CI and viewer flags
  // become unknown, except the flag the filter implies.
  auto partial = reply({node(1, "2026-03-01T00:00:00Z",
                             R"(,"statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":2}})")},
                       "", R"({"nameWithOwner":"o/r"})", R"(,"errors":[{"message":"forbidden"}])");
  auto page = read(test::gh_failure("GraphQL: forbidden", partial),
                   request(ChangeRequestStateFilter::Open, ChangeRequestFilter::Reviewing));
  ASSERT_TRUE(page);
  const auto& item = page->page.items.at(0);
  // The node claims SUCCESS with 2 checks. Both are discarded because errors stand beside the
  // data, so the count falls to 0 along with the state.
  EXPECT_EQ(item.ci.state.state, api::CiState::Unknown);
  EXPECT_EQ(item.ci.total_count, 0u);
  // The node sent false, which is no longer relied on. The Reviewing filter settles the other flag
  // by itself, since the search asked for review-requested:@me.
  EXPECT_EQ(item.viewer_did_author, std::nullopt);
  EXPECT_EQ(item.viewer_review_requested, true);
}

TEST(SearchReply, OrderCursorAndTheFirstFifty) {
  // A null entry is skipped without failing the page, unlike the empty object in the decode cases.
  // The others are sent as 3, 1, 2, 4, so the order below must come from sorting.
  std::vector<std::string> nodes = {node(3, "2026-03-01T00:00:00Z", "", "OPEN", "o/r"), "null",
                                    node(1, "2026-03-02T00:00:00Z"), node(2, "2026-03-01T00:00:00Z", "", "OPEN", "a/r"),
                                    node(4, "2026-03-01T00:00:00Z", "", "OPEN", "o/r")};
  auto page = read(test::gh_success(reply(nodes, R"(,"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vy:50"})")),
                   request(ChangeRequestStateFilter::Open, ChangeRequestFilter::Authored));
  ASSERT_TRUE(page);
  std::vector<std::uint64_t> order;
  for (const auto& item : page->page.items) {
    order.push_back(item.number);
    // Each node says false; the Authored filter outranks it.
    EXPECT_EQ(item.viewer_did_author, true);
  }
  // Number 1 was updated a day later and leads. The other three share one time and come out as 2,
  // 3, 4, although 3 was sent first.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(page->page.next_cursor, "Y3Vy:50");

  struct Cursor {
    std::string page_info;
    bool any_items;
    std::optional<std::string> next;
  };
  // A cursor is passed on only if another page is announced, this page has items, and the cursor
  // is present, has no space and is not too long: 256 characters pass, 257 do not. An unusable
  // cursor costs only the link to the next page; the page itself still reads.
  const std::vector<Cursor> cursors = {
      {R"(,"pageInfo":{"hasNextPage":false,"endCursor":"abc"})", true, std::nullopt},
      {R"(,"pageInfo":{"hasNextPage":true,"endCursor":"abc"})", false, std::nullopt},
      {R"(,"pageInfo":{"hasNextPage":true})", true, std::nullopt},
      {R"(,"pageInfo":{"hasNextPage":true,"endCursor":")" + std::string(257, 'a') + "\"}", true, std::nullopt},
      {R"(,"pageInfo":{"hasNextPage":true,"endCursor":"a b"})", true, std::nullopt},
      {R"(,"pageInfo":{"hasNextPage":true,"endCursor":")" + std::string(256, 'a') + "\"}", true,
       std::string(256, 'a')},
      {R"(,"pageInfo":null)", true, std::nullopt},
  };
  for (const auto& c : cursors) {
    auto p = read(test::gh_success(reply(c.any_items ? std::vector<std::string>{node(1)} : std::vector<std::string>{},
                                         c.page_info)));
    ASSERT_TRUE(p) << c.page_info;
    EXPECT_EQ(p->page.next_cursor, c.next) << c.page_info;
  }

  std::vector<std::string> many;
  // All sixty share one update time, so they stand in number order and the fifty that are kept end
  // with number 50.
  for (int i = 1; i <= 60; ++i) many.push_back(node(i));
  auto capped = read(test::gh_success(reply(many)));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->page.items.size(), 50u);
  EXPECT_EQ(capped->page.items.back().number, 50u);
}

TEST(SearchReply, TheSmallestReplyAndClosedLists) {
  // A successful reply may leave out repository, issueCount and pageInfo. The count is then empty,
  // not 0, so a caller can tell unknown from none.
  auto bare = read(test::gh_success(R"({"data":{"search":{"nodes":[]}}})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->page.items.empty());
  EXPECT_FALSE(bare->canonical_name);
  EXPECT_FALSE(bare->page.total_count);
  // A merged pull request counts as closed, so a closed list holds both states.
  auto closed = read(test::gh_success(reply({node(1, "2026-03-01T00:00:00Z", "", "MERGED"),
                                             node(2, "2026-03-01T00:00:00Z", "", "CLOSED")})),
                     request(ChangeRequestStateFilter::Closed));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->page.items.size(), 2u);
  // The check works both ways: an open node spoils a closed list as a merged one spoils an open
  // list.
  EXPECT_FALSE(read(test::gh_success(reply({node(1)})), request(ChangeRequestStateFilter::Closed)));
}

struct Fetch : test::SimulatedRuntime {
  std::shared_ptr<test::ScriptedCommandRunner> runner = std::make_shared<test::ScriptedCommandRunner>();

  FetchResult fetch(SearchRequest r) {
    // The lambda holds `r` and the members by reference. That works because `finish` is called
    // before this function returns.
    auto handle = start([&]() { return fetch_change_request_page(runner, clock, r); });
    auto result = finish(handle);
    // A run that yields no result becomes an error, so the test fails on its own check and does
    // not read an empty value.
    return result ? std::move(*result) : std::unexpected(SourceControlError{Kind::CommandFailed});
  }
  // Place 7 holds the name argument, as the command test lays down. `at` throws if fewer searches
  // were run than the caller expects.
  std::string searched_name(std::size_t run) { return runner->requests.at(run).args.at(7); }
};

TEST_F(Fetch, ARenamedRepositoryIsSearchedAgainUnderItsNewName) {
  // Answers are used in the order they are queued. The first has no items and a canonical name
  // other than o/r, which together set off the second search.
  runner->queue(test::gh_success(reply({}, "", R"({"nameWithOwner":"new-owner/new-name"})")));
  runner->queue(test::gh_success(reply({node(5, "2026-03-01T00:00:00Z", "", "OPEN", "new-owner/new-name")})));
  auto value = fetch(request());
  ASSERT_TRUE(value);
  ASSERT_EQ(runner->requests.size(), 2u);
  EXPECT_EQ(searched_name(1), "name=new-name");
  // The space after the name ends the qualifier, so a longer name with the same start would not
  // match.
  EXPECT_NE(runner->requests[1].args.at(9).find("repo:new-owner/new-name "), std::string::npos);
  // The fetch hands back a JSON value, not the struct, so the page is decoded again to look
  // inside.
  auto page = json::read<api::ChangeRequestPage>(*value);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.at(0).number, 5u);
}

TEST_F(Fetch, NoSecondSearchForTheSameNameACursorOrAPageWithItems) {
  struct Case {
    std::string first_reply;
    std::optional<std::string> after;
  };
  // Each case lacks one condition for a second search: a name that differs only in case is the
  // same repository, a cursor was given with the request, the page has items, or a null repository
  // offers no new name.
  const std::vector<Case> cases = {
      {reply({}, "", R"({"nameWithOwner":"O/R"})"), std::nullopt},
      {reply({}, "", R"({"nameWithOwner":"x/y"})"), std::string("Y3Vy")},
      {reply({node(1)}, "", R"({"nameWithOwner":"x/y"})"), std::nullopt},
      {R"({"data":{"repository":null,"search":{"nodes":[]}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared so that the count below covers this case alone.
    runner->requests.clear();
    runner->queue(test::gh_success(c.first_reply));
    auto value = fetch(request(ChangeRequestStateFilter::Open, ChangeRequestFilter::All, c.after));
    EXPECT_TRUE(value) << c.first_reply;
    EXPECT_EQ(runner->requests.size(), 1u) << c.first_reply;
  }
  // The second search's answer stands, empty or failed: never a third.
  runner->requests.clear();
  runner->queue(test::gh_success(reply({}, "", R"({"nameWithOwner":"x/y"})")));
  // This answer names yet another repository, z/w, which is not followed.
  runner->queue(test::gh_success(reply({}, "", R"({"nameWithOwner":"z/w"})")));
  auto value = fetch(request());
  ASSERT_TRUE(value);
  EXPECT_EQ(runner->requests.size(), 2u);
  runner->requests.clear();
  runner->queue(test::gh_success(reply({}, "", R"({"nameWithOwner":"x/y"})")));
  runner->queue(test::gh_failure("API rate limit exceeded"));
  // The first search succeeded with an empty page, but that page is no fallback: the caller sees
  // the second search's error.
  EXPECT_EQ(fetch(request()).error().kind, Kind::RateLimited);
}

TEST_F(Fetch, TheValueIsThePagesJsonForm) {
  runner->queue(test::gh_success(reply({node(1)})));
  auto value = fetch(request());
  ASSERT_TRUE(value && value->is_object());
  const auto* fetched = value->find("fetchedAt");
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->as_string(), "2023-11-14T22:13:20Z");  // the simulated clock's wall time
  // A missing cursor is written as an explicit null, so the member is there for readers of the
  // JSON.
  ASSERT_NE(value->find("nextCursor"), nullptr);
  EXPECT_TRUE(value->find("nextCursor")->is_null());
}

}  // namespace
}  // namespace tessarin::engine::source_control
