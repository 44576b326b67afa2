// GitHub's REST reads and the repository listing against a loopback fake of
// GitHub's REST API, with a fake grant source: the outcome classes and the
// request's headers; the listing's paging, a 401 that drops the grant, the
// grant's failures; the element defaults, the filter and the sort.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/github_repos.hpp"
#include "engine/source_control/github_rest.hpp"
#include "support/fake_http_server.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;
using Seen = FakeHttpServer::Seen;

// Kept recognisable because the tests search failure texts for it, to show that the token does not
// end up in them.
const std::string token = "ghs_secret_installation_token";

std::string repo_json(int n) {
  return R"({"full_name":"org/repo-)" + std::to_string(n) + R"(","clone_url":"https://github.com/org/repo-)" +
         std::to_string(n) + R"(.git","default_branch":"main","private":false,"pushed_at":"2026-01-01T00:00:00Z"})";
}

// GitHub's installation endpoint over `count` repositories, 100 a page.
struct RestFake {
  std::mutex mutex;
  int count = 0;
  int unauthorized_page = 0;  // 0: none
  // Declared last so that the mutex and the counts exist before the callback can run and outlive
  // the server, which is destroyed first.
  FakeHttpServer server{[this](const Seen& seen) { return answer(seen); }};

  Reply answer(const Seen& seen) {
    std::lock_guard lock(mutex);
    const std::string prefix = "/installation/repositories?per_page=100&page=";
    if (!seen.target.starts_with(prefix)) return Reply{404, {}, R"({"message":"Not Found"})"};
    const int page = std::stoi(seen.target.substr(prefix.size()));
    if (page == unauthorized_page) return Reply{401, {}, R"({"message":"Bad credentials"})"};
    std::string items;
    // With 250 repositories page 3 runs from 200 to 249 and holds 50; a page past the end yields
    // an empty list, still with status 200.
    for (int n = (page - 1) * 100; n < std::min(count, page * 100); ++n)
      items += (items.empty() ? "" : ",") + repo_json(n);
    return Reply{200, {{"Content-Type", "application/json"}}, R"({"total_count":)" + std::to_string(count) +
                                                                  R"(,"repositories":[)" + items + "]}"};
  }
};

// Hands out the token, or the failure that is set, and counts the calls. Dropping the grant just
// raises a counter, so a fetch after a 401 succeeds again.
class FakeGrants final : public GithubGrantSource {
public:
  std::optional<GrantFailure> failure;
  std::string base;
  int fetched = 0, written = 0, dropped = 0;
  rt::Awaitable<std::expected<GithubGrant, GrantFailure>> fetch_github_grant() override {
    ++fetched;
    if (failure) co_return std::unexpected(*failure);
    co_return GithubGrant{token};
  }
  rt::Awaitable<void> write_git_credentials(const GithubGrant&) override {
    ++written;
    co_return;
  }
  void drop_github_grant() override { ++dropped; }
  std::string github_api_base() const override { return base; }
};

struct GithubRest : test::SimulatedRuntime {
  http::Client client{ex, http::ClientOptions{.clock = clock, .allow_loopback_http = true}};
  RestFake fake;
  FakeGrants grants;
  // The two extra slashes test that the listing strips them before it adds its path; RestFake
  // would answer 404 otherwise.
  GithubRest() { grants.base = fake.server.base() + "//"; }
  // Runs before any member is destroyed, so the client is shut down while the fake server still
  // stands; the server, declared later, would otherwise go first.
  ~GithubRest() override { client.shutdown(); }

  // The outer result of block_on says whether the task ran to its end, and the value inside is the
  // read's own outcome. A dead task fails the test and comes back as GithubReadFailed.
  GithubRead get(const std::string& url) {
    auto read = rt::block_on(runtime, github_get_json(client, url, token));
    EXPECT_TRUE(read);
    return read ? std::move(*read) : GithubRead{GithubReadFailed{"the task died"}};
  }
  std::expected<std::vector<api::GithubRepo>, std::string> list(std::optional<std::string> query = std::nullopt) {
    auto listed = rt::block_on(runtime, list_github_repos(grants, client, std::move(query)));
    EXPECT_TRUE(listed);
    return listed ? std::move(*listed) : std::unexpected(std::string("the task died"));
  }
};

TEST_F(GithubRest, OutcomeClassesAndHeaders) {
  FakeHttpServer server([](const Seen& seen) {
    if (seen.target == "/object") return Reply{200, {}, R"({"login":"octo"})"};
    if (seen.target == "/array") return Reply{200, {}, "[1,2]"};
    if (seen.target == "/unauthorized") return Reply{401, {}, R"({"message":"Bad credentials"})"};
    // 204 counts as a success status, so the empty body goes on to the parser and fails there as
    // malformed.
    if (seen.target == "/empty") return Reply{204, {}, ""};
    // If the redirect were followed, the read would end as unreachable and not as "(302)", since
    // the target has no listener.
    if (seen.target == "/moved") return Reply{302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""};
    if (seen.target == "/broken") return Reply{200, {}, "{not json"};
    if (seen.target == "/down") return Reply{503, {}, "{}"};
    return Reply{404, {}, "{}"};
  });
  struct Case {
    std::string path;
    std::variant<std::string, GithubUnauthorized, GithubReadFailed> expected;  // a value as JSON text
    // Set where the parser's own detail follows the prefix; the test then asks that some detail is
    // there without fixing its words.
    bool failure_prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"/object", std::string(R"({"login":"octo"})")},
      {"/array", std::string("[1,2]")},
      {"/unauthorized", GithubUnauthorized{}},
      {"/empty", GithubReadFailed{"malformed GitHub reply: "}, true},
      {"/broken", GithubReadFailed{"malformed GitHub reply: "}, true},
      {"/moved", GithubReadFailed{"GitHub request failed (302)"}},
      {"/missing", GithubReadFailed{"GitHub request failed (404)"}},
      {"/down", GithubReadFailed{"GitHub request failed (503)"}},
  };
  for (const auto& c : cases) {
    auto read = get(server.base() + c.path);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<json::Value>(read)) << c.path;
      EXPECT_EQ(json::write(std::get<json::Value>(read)), *text) << c.path;
    } else if (std::holds_alternative<GithubUnauthorized>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<GithubUnauthorized>(read)) << c.path;
    } else {
      ASSERT_TRUE(std::holds_alternative<GithubReadFailed>(read)) << c.path;
      const auto& got = std::get<GithubReadFailed>(read).text;
      const auto& want = std::get<GithubReadFailed>(c.expected).text;
      if (c.failure_prefix_only) {
        EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
      } else {
        EXPECT_EQ(got, want) << c.path;
      }
      EXPECT_EQ(got.find(token), std::string::npos);
    }
  }
  EXPECT_EQ(server.count("/elsewhere"), 0u) << "a redirect is not followed with the token";
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(seen.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen.header("X-GitHub-Api-Version"), "2022-11-28");

  // Nothing listens on port 1 of loopback.
  auto down = get("http://127.0.0.1:1/user");
  ASSERT_TRUE(std::holds_alternative<GithubReadFailed>(down));
  EXPECT_TRUE(std::get<GithubReadFailed>(down).text.starts_with("GitHub is unreachable: "));
  EXPECT_EQ(std::get<GithubReadFailed>(down).text.find(token), std::string::npos);
}

TEST_F(GithubRest, PagesOfTheInstallation) {
  struct Case {
    int count;
    std::size_t listed;
    std::size_t requests;
  };
  // A page of 100 may have a successor, so exactly 100 repositories cost a second, empty read,
  // while 99 end the listing after one. The total_count in the reply does not shorten this.
  // Reading stops after 10 pages, so 1500 repositories give 10 * 100 = 1000 listed, without an
  // error.
  const std::vector<Case> cases = {{0, 0, 1}, {30, 30, 1}, {99, 99, 1}, {100, 100, 2}, {250, 250, 3}, {1500, 1000, 10}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(fake.mutex);
      fake.count = c.count;
    }
    // The server keeps its requests across the cases, so each case counts the difference.
    const auto before = fake.server.requests().size();
    auto repos = list();
    ASSERT_TRUE(repos) << repos.error();
    EXPECT_EQ(repos->size(), c.listed) << c.count;
    EXPECT_EQ(fake.server.requests().size() - before, c.requests) << c.count;
  }
  EXPECT_EQ(fake.server.requests().front().target, "/installation/repositories?per_page=100&page=1")
      << "the base's trailing slashes go";
  EXPECT_EQ(grants.written, static_cast<int>(cases.size())) << "git's credentials are written from each grant";
}

TEST_F(GithubRest, GrantFailuresAndARejectedToken) {
  {
    std::lock_guard lock(fake.mutex);
    fake.count = 450;
    // 450 repositories would take 5 pages; the 401 on page 3 makes the whole listing fail, and the
    // 200 already read are not returned.
    fake.unauthorized_page = 3;
  }
  auto rejected = list();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "GitHub rejected this device's token \u2014 reconnect GitHub in Settings \u2192 Cloud");
  EXPECT_EQ(grants.dropped, 1);
  EXPECT_EQ(fake.server.requests().size(), 3u) << "nothing is read after the 401";
  {
    std::lock_guard lock(fake.mutex);
    fake.unauthorized_page = 0;
  }
  ASSERT_TRUE(list());
  EXPECT_EQ(grants.fetched, 2) << "the next request asks for the grant again";

  // The detail "no grant" does not reach the text, which is fixed for this kind; VaultUnreachable
  // below appends its detail.
  grants.failure = GrantFailure{GrantFailureKind::NotConnected, "no grant"};
  EXPECT_EQ(list().error(),
            "github_not_connected: GitHub isn't connected for this device \u2014 connect it in Settings \u2192 Cloud");
  grants.failure = GrantFailure{GrantFailureKind::VaultUnreachable, "connection refused"};
  EXPECT_EQ(list().error(), "Couldn't reach the credential vault: connection refused");
  // The 2 are the rejected listing and the good one. The failed fetches added none, and a 401 from
  // the listing does not keep the credentials from being written.
  EXPECT_EQ(grants.written, 2) << "no credentials without a grant";

  // A set failure would end the listing before a request is made, so it has to go before the
  // unreachable base can be tested.
  grants.failure.reset();
  grants.base = "http://127.0.0.1:1";
  auto unreachable = list();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("GitHub is unreachable: "));
}

TEST(GithubRepoFromJson, DefaultsOfMissingMembers) {
  auto read = [](const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    return github_repo_from_json(*value);
  };
  // full_name is the one member without a default: when it is missing or not a string, there is no
  // repository.
  EXPECT_EQ(read(R"({"clone_url":"x"})"), std::nullopt);
  EXPECT_EQ(read(R"({"full_name":7})"), std::nullopt);
  // Wrong types and unusable values fall back like missing ones: "yes" is no boolean and gives
  // false, "yesterday" is no timestamp and gives 0, a blank description gives none, and the clone
  // URL is built from the full name.
  auto bare = read(R"({"full_name":"o/r","description":"   ","pushed_at":"yesterday","private":"yes"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (api::GithubRepo{.full_name = "o/r",
                                    .clone_url = "https://github.com/o/r.git",
                                    .default_branch = "main",
                                    .is_private = false,
                                    .description = std::nullopt,
                                    .pushed_at = 0}));
  auto full = read(R"({"full_name":"o/r","clone_url":"https://x/o/r.git","default_branch":"trunk","private":true,)"
                   R"("description":" A tool ","pushed_at":"2026-01-01T00:00:01.5Z"})");
  ASSERT_TRUE(full);
  // Blanks matter just for telling whether a description is empty; a kept one is not trimmed.
  EXPECT_EQ(full->description, " A tool ");
  // Milliseconds since 1970: midnight is 1'767'225'600'000 and the 1.5 seconds add 1'500.
  EXPECT_EQ(full->pushed_at, 1'767'225'601'500);
  EXPECT_TRUE(full->is_private);
  EXPECT_EQ(full->default_branch, "trunk");
  EXPECT_EQ(json::write(json::to_value(*bare)),
            R"({"fullName":"o/r","cloneUrl":"https://github.com/o/r.git","defaultBranch":"main","private":false,)"
            R"("pushedAt":0})");
}

TEST(FilterAndSortRepos, QueryDuplicatesAndPushOrder) {
  auto repo = [](std::string name, std::int64_t pushed) {
    return api::GithubRepo{.full_name = std::move(name), .clone_url = "", .default_branch = "main",
                           .is_private = false, .description = std::nullopt, .pushed_at = pushed};
  };
  // "ORG/website" repeats "org/website" in another case. The first one stays with its push time
  // 10, though the second has 40; that is why org/website sorts below org/api (30) and Org/WEB-app
  // (20).
  const std::vector<api::GithubRepo> all = {repo("org/api", 30),      repo("org/website", 10), repo("Org/WEB-app", 20),
                                            repo("ORG/website", 40),  repo("zed/never", 0),    repo("abc/never", 0),
                                            repo("org/equal-b", 10),  repo("org/equal-a", 10)};
  auto names = [](const std::vector<api::GithubRepo>& repos) {
    std::vector<std::string> out;
    for (const auto& r : repos) out.push_back(r.full_name);
    return out;
  };
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> names;
  };
  // Newest push first, and equal times by name: the three at 10 come out as equal-a, equal-b,
  // website, and those at 0 come last. The query is trimmed and compared without case, so " WeB "
  // finds "WEB-app" and "website"; a blank one filters nothing.
  const std::vector<Case> cases = {
      {" WeB ", {"Org/WEB-app", "org/website"}},
      {std::nullopt,
       {"org/api", "Org/WEB-app", "org/equal-a", "org/equal-b", "org/website", "abc/never", "zed/never"}},
      {"   ", {"org/api", "Org/WEB-app", "org/equal-a", "org/equal-b", "org/website", "abc/never", "zed/never"}},
      {"never", {"abc/never", "zed/never"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(filter_and_sort_repos(all, c.query)), c.names) << c.query.value_or("-");
}

}  // namespace
}  // namespace tessarin::engine::source_control
