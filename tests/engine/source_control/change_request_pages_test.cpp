// ListChangeRequestPage over a scripted gh and a real disk cache: the
// account lookup and its reuse, the disk cache's read and write-back, the
// request cache's keys, and the failures that reach the caller.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/source_control/change_request_pages.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using Kind = SourceControlErrorKind;
using api::ChangeRequestFilter;
using api::ChangeRequestStateFilter;

// Builds one search node in GitHub's spelling, with states in capitals. The day in updatedAt is
// number % 9 + 1, which stays a single digit: hit 2 is dated the 3rd and hit 4 the 5th, so for
// numbers up to 8 a higher number is the more recent one.
std::string hit(std::uint64_t number, std::string state = "OPEN") {
  return R"({"author":{"login":"octo"},"number":)" + std::to_string(number) + R"(,"title":"PR )" +
         std::to_string(number) + R"(","url":"https://github.com/o/r/pull/)" + std::to_string(number) +
         R"(","state":")" + state + R"(","isDraft":false,"mergeable":"UNKNOWN","createdAt":"2026-02-01T00:00:00Z",)" +
         R"("updatedAt":"2026-03-0)" + std::to_string(number % 9 + 1) +
         R"(T00:00:00Z","additions":1,"deletions":1,"repository":{"nameWithOwner":"o/r"}})";
}

// issueCount is the number of hits passed in, and an empty cursor means there is no further page.
// The cursor is inserted without escaping, so it must not contain quotes or backslashes.
std::string search_reply(std::vector<std::string> hits, std::string cursor = "") {
  std::string joined;
  for (auto& h : hits) joined += (joined.empty() ? "" : ",") + h;
  std::string info = cursor.empty() ? R"({"hasNextPage":false})"
                                    : R"({"hasNextPage":true,"endCursor":")" + cursor + "\"}";
  return R"({"data":{"repository":{"nameWithOwner":"o/r"},"search":{"issueCount":)" + std::to_string(hits.size()) +
         R"(,"pageInfo":)" + info + R"(,"nodes":[)" + joined + "]}}}";
}

// Test fixture with a real store in a temporary directory and a scripted runner that counts
// account lookups and searches apart. The counters tell which cache answered: a page returned
// while `searches` stands still did not come from gh.
struct Pages : test::SimulatedRuntime {
  test::TempDir dir;
  // Ends in a newline as command output does, so the account name is usable as a key only after
  // trimming.
  std::string login_answer = "octo\n";
  std::string search_answer = search_reply({hit(1), hit(2)}, "next:1");
  int logins = 0;
  int searches = 0;
  // The answers are read through `this` at each call, so a test can reassign the strings between
  // requests. A command whose first argument is "config" counts as the account lookup, and
  // everything else as a search.
  std::shared_ptr<test::ScriptedCommandRunner> runner =
      std::make_shared<test::ScriptedCommandRunner>([this](const CommandRequest& r) -> RunResult {
        if (r.args.at(0) == "config") {
          ++logins;
          return test::gh_success(login_answer);
        }
        ++searches;
        return test::gh_success(search_answer);
      });
  std::shared_ptr<ChangeRequestStore> store =
      std::make_shared<ChangeRequestStore>(dir / "pull-requests.sqlite3", clock);
  // Declared last because make() uses the runner and the store, which have to be constructed by
  // then.
  std::unique_ptr<SourceControl> source_control = make({});

  // The new object shares the runner, the store and the clock with the one before it, so pages on
  // disk outlive a replacement made in the middle of a test. Only the environment differs.
  std::unique_ptr<SourceControl> make(std::map<std::string, std::string> env) {
    return std::make_unique<SourceControl>(SourceControlOptions{
        .runner = runner, .store = store, .executor = ex, .clock = clock, .env = env::Environment::from(env)});
  }

  // The shutdown is awaited on the runtime while the members still exist. A test that replaces
  // source_control has to shut the old one down itself, as this reaches only the last.
  void TearDown() override { rt::block_on(runtime, source_control->shutdown()); }

  // Runs the request to its end before returning, which is why the task may refer to the local
  // `params`. A task that does not finish normally fails the test and comes back as a default
  // error.
  std::expected<api::ChangeRequestPage, SourceControlError> list(api::ListChangeRequestPageParams params) {
    auto handle = start([&]() { return list_change_request_page(*source_control, params); });
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
  static api::ListChangeRequestPageParams params(bool cached = false, bool refresh = false) {
    return {.repository = "o/r", .filter = ChangeRequestFilter::All, .state = ChangeRequestStateFilter::Open,
            .after = std::nullopt, .refresh = refresh, .cached = cached};
  }
  // The filter part of the key also carries the state: "all" holds the open pages, and "all:any"
  // those asked for with the state All.
  std::optional<CachedChangeRequestPage> stored(std::string filter = "all") {
    return store->read("octo", "o/r", filter);
  }
};

TEST_F(Pages, AFetchedPageIsAnsweredAndKeptOnDiskUnderTheAccount) {
  auto page = list(params());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->next_cursor, "next:1");
  EXPECT_EQ(searches, 1);
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->items.size(), 2u);
  EXPECT_EQ(kept->next_cursor, "next:1");
  EXPECT_EQ(kept->total_count, 2);
  // The clock has not moved since the request, so the current time is the fetch time.
  EXPECT_EQ(kept->fetched_at, clock.wall_ms());
}

TEST_F(Pages, TheDiskCacheAnswersWhenAskedWithoutSearching) {
  ASSERT_TRUE(list(params()));
  // One hit now instead of two, so the number of items alone tells whether a page came from disk
  // or from a new search.
  search_answer = search_reply({hit(9)});
  clock.advance(400s);  // the in-memory entry is stale too

  auto cached = list(params(/*cached=*/true));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->items.size(), 2u);
  EXPECT_EQ(searches, 1);
  // The disk key has no cursor: a later page's call gets it as well.
  auto with_cursor = params(true);
  with_cursor.after = "next:1";
  ASSERT_TRUE(list(with_cursor));
  EXPECT_EQ(searches, 1);

  // refresh overrides cached.
  auto fresh = list(params(true, /*refresh=*/true));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->items.size(), 1u);
  EXPECT_EQ(searches, 2);
}

TEST_F(Pages, AStoredPageKeepsOnlyTheItemsOfTheStateAsked) {
  // Two open hits among four, so the filtering on reading has something to remove.
  search_answer = search_reply({hit(1, "MERGED"), hit(2), hit(3, "CLOSED"), hit(4)});
  auto all = params();
  all.state = ChangeRequestStateFilter::All;
  ASSERT_TRUE(list(all));
  // Store the same list under the open key, as another query might have left it.
  auto kept = stored("all:any");
  ASSERT_TRUE(kept);
  // The total of 40 differs from the number of items on purpose, to show below which of the two is
  // reported.
  ChangeRequestPageWrite open_copy{"octo", "o/r", "all", kept->fetched_at, std::nullopt, 40, {}};
  for (auto& text : kept->items) open_copy.items.emplace_back(api::item_from_json_text(text)->url, text);
  ASSERT_TRUE(store->write(open_copy));

  auto page = list(params(true));
  ASSERT_TRUE(page);
  std::vector<std::uint64_t> numbers;
  for (auto& item : page->items) numbers.push_back(item.number);
  // The merged and the closed item are gone and the later updatedAt comes first: hit 4 of the 5th,
  // then hit 2 of the 3rd. The total stays the stored 40 and is not counted again after the
  // filtering.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(page->total_count, 40u);
  EXPECT_FALSE(page->next_cursor);
}

TEST_F(Pages, AnUnreadableStoredItemFallsThroughToGithub) {
  // Valid JSON, but url is a number and the other required keys are absent, so the item cannot be
  // decoded. One such item must make the whole stored page count as missing, hence the single
  // search and its two items.
  ASSERT_TRUE(store->write(ChangeRequestPageWrite{"octo", "o/r", "all", clock.wall_ms(), {}, {}, {{"u", "{\"url\":1}"}}}));
  auto page = list(params(true));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 2u);
  EXPECT_EQ(searches, 1);
}

TEST_F(Pages, ATokenInTheEnvironmentMeansNoAccountAndNoDiskCache) {
  struct Case {
    std::map<std::string, std::string> env;
    bool disk;
  };
  // Either variable with a value switches off both the account lookup and the disk cache, as pages
  // are filed under an account name that is then not known. An empty GH_TOKEN counts as not set.
  const std::vector<Case> cases = {
      {{{"GH_TOKEN", "secret"}}, false},
      {{{"GITHUB_TOKEN", "secret"}}, false},
      {{{"GH_TOKEN", ""}}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    rt::block_on(runtime, source_control->shutdown());
    source_control = make(c.env);
    // Without this the page written by an earlier case would still be found, and the cases that
    // expect no disk cache would fail.
    std::filesystem::remove(store->path());
    logins = 0;
    ASSERT_TRUE(list(params()));
    EXPECT_EQ(logins, c.disk ? 1 : 0);
    EXPECT_EQ(stored().has_value(), c.disk);
    clock.advance(301s);
  }
}

TEST_F(Pages, OnlyAValidLoginKeepsPages) {
  struct Case {
    std::string answer;
    bool disk;
  };
  // Surrounding blanks are trimmed and hyphens and digits accepted. 39 characters is the longest
  // login taken, so 40 is refused, as are an underscore, an inner space, an empty answer and bytes
  // that are not UTF-8.
  const std::vector<Case> cases = {
      {"  octo-cat9\n", true},     {std::string(39, 'a'), true}, {std::string(40, 'a'), false},
      {"octo_cat", false},         {"", false},                  {"two words", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(store->path());
    login_answer = c.answer;
    // Past the 30 s for which an account is reused, so the new answer is really asked for.
    clock.advance(31s);
    // The refresh flag keeps the page held in memory from answering. The request succeeds even for
    // a refused login: only the copy on disk is left out.
    ASSERT_TRUE(list(params(false, true)));
    auto login = text::trim(c.answer);
    EXPECT_EQ(store->read(std::string(login), "o/r", "all").has_value(), c.disk) << c.answer;
  }
}

TEST_F(Pages, TheAccountIsAskedOnceInThirtySeconds) {
  ASSERT_TRUE(list(params()));
  clock.advance(29s);
  ASSERT_TRUE(list(params()));
  EXPECT_EQ(logins, 1);
  // Exactly 30 s after the first lookup. The account is reused at 29 s and asked for again at 30
  // s, so the limit itself already counts as expired.
  clock.advance(1s);
  ASSERT_TRUE(list(params()));
  EXPECT_EQ(logins, 2);
}

TEST_F(Pages, APageFromTheRequestCacheIsWrittenAgainWithItsFetchTime) {
  ASSERT_TRUE(list(params()));
  // Taken before the clock moves, so this is the time of the only search.
  const auto first_fetch = clock.wall_ms();
  // With the file gone, the page found at the end can only have been written by the second
  // request.
  std::filesystem::remove(store->path());
  clock.advance(100s);
  ASSERT_TRUE(list(params()));
  EXPECT_EQ(searches, 1);
  auto kept = stored();
  ASSERT_TRUE(kept);
  // The page from memory keeps its original time. Stamping it with the time of the write would
  // make it look 100 s fresher than it is.
  EXPECT_EQ(kept->fetched_at, first_fetch);
}

TEST_F(Pages, RepositoryCaseSharesTheKeys) {
  auto upper = params();
  upper.repository = "O/R";
  ASSERT_TRUE(list(upper));
  ASSERT_TRUE(list(params()));
  // "O/R" and "o/r" lead to one key, so the second request is answered from the first one's page.
  EXPECT_EQ(searches, 1);
  EXPECT_TRUE(stored());
  // With no cursor the last part is empty but its colon stays, so a first page and a later one
  // cannot share a key.
  EXPECT_EQ(list_cache_key(upper), "list:o/r:All:Open:");
  auto reviewing = params();
  reviewing.filter = ChangeRequestFilter::Reviewing;
  reviewing.state = ChangeRequestStateFilter::Closed;
  reviewing.after = "c";
  EXPECT_EQ(list_cache_key(reviewing), "list:o/r:Reviewing:Closed:c");
}

TEST_F(Pages, FailuresReachTheCaller) {
  // A single node without its required members fails the whole reply as Decode, and nothing is
  // written to disk: a partial list is never kept.
  search_answer = R"({"data":{"search":{"nodes":[{}]}}})";
  auto bad = list(params());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Decode);
  EXPECT_FALSE(stored());

  auto no_slash = params();
  no_slash.repository = "nope";
  EXPECT_EQ(list(no_slash).error().kind, Kind::UnsupportedRepository);
  auto bad_cursor = params();
  bad_cursor.after = "a b";
  EXPECT_EQ(list(bad_cursor).error().kind, Kind::Decode);
  // Only the first request reached gh; the repository without a slash and the cursor with a space
  // were refused beforehand.
  EXPECT_EQ(searches, 1);
}

}  // namespace
}  // namespace tessarin::engine::source_control
