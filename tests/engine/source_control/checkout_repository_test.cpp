// The repository of a checkout on real git checkouts, with a fake ssh on
// PATH for host aliases: the branch's push remote, "origin" when HEAD is
// detached, aliases that map to GitHub or elsewhere, names confirmed as a
// remote URL spells them, every URL of a remote, and renamed repositories
// confirmed by GitHub's current name within 5 s of the simulated clock.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/checkout_repository.hpp"
#include "engine/source_control/repository_lookup.hpp"
#include "engine/source_control/source_control.hpp"
#include "support/fake_ssh.hpp"
#include "support/git_repo.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

// The accepted names use letters, digits, dots, underscores and dashes. A leading dash is refused
// because ssh would read it as an option, while a dash further in, as in "a_b-c.9", is fine. The
// two long names mark the limit: 253 characters pass, 254 do not.
TEST(SshAlias, OnlyPlainHostNamesReachSsh) {
  for (const char* ok : {"gh", "work.example", "a_b-c.9", "x"}) EXPECT_TRUE(is_ssh_alias(ok)) << ok;
  // The escaped bytes are one non-ASCII letter in UTF-8; such letters are refused along with
  // spaces, semicolons, slashes, colons and the empty name.
  for (std::string bad : {"", "-oProxyCommand=x", "a b", "a;b", "h\xc3\xa4", "a/b", "a:b"})
    EXPECT_FALSE(is_ssh_alias(bad)) << bad;
  EXPECT_TRUE(is_ssh_alias(std::string(253, 'a')));
  EXPECT_FALSE(is_ssh_alias(std::string(254, 'a')));
}

// ssh_hostname reads lines of a key and a value. The key matches in any case, the blanks around
// the value are dropped, and the value keeps its own case: "  HostName   GitHub.com  " gives
// "GitHub.com", and the later "hostname other" is not considered.
TEST(SshAlias, TheFirstHostnameLineDecides) {
  struct Case {
    std::string dump;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"host gh\nuser git\nhostname github.com\nport 22\n", "github.com"},
      {"  HostName   GitHub.com  \nhostname other\n", "GitHub.com"},
      {"hostname\nhostname\tgit.example\n", "git.example"},  // a key without a value is skipped
      {"host gh\nuser git\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_hostname(c.dump), c.host) << c.dump;
}

// Only a reply with a nameWithOwner gives a name. A null repository, a list at the top, `data`
// that is text, and a reply with errors alone all give JSON null.
TEST(RepositoryLookup, ReplyShapes) {
  struct Case {
    std::string reply;
    // Comparing as JSON text keeps the value null apart from a string, which would be written with
    // quotes.
    std::string value;  // as JSON text
  };
  const std::vector<Case> cases = {
      {R"({"data":{"repository":null}})", "null"},
      {R"({"data":{"repository":{"nameWithOwner":"New-Owner/new-name"}}})", R"("New-Owner/new-name")"},
      {R"([{"data":1}])", "null"},
      {R"({"data":"text"})", "null"},
      {R"({"errors":[{"message":"x"}]})", "null"},
  };
  for (const auto& c : cases) {
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    EXPECT_EQ(json::write(repository_name_of_reply(*reply)), c.value) << c.reply;
  }
}

// git and ssh run for real; gh is the test's script.
class ForwardingRunner final : public CommandRunner {
public:
  // The two runners are held by reference and must outlive this object; the folder of the fake ssh
  // is its own copy.
  ForwardingRunner(CommandRunner& system, test::ScriptedCommandRunner& gh, std::filesystem::path fake_bin)
      : system_(system), gh_(gh), fake_bin_(std::move(fake_bin)) {}
  rt::Awaitable<RunResult> run(CommandRequest request) override {
    // gh requests leave before anything is recorded, so `programs` lists only what went to the
    // system runner. The tests count gh calls through the script's `requests` instead.
    if (request.program == "gh") co_return co_await gh_.run(std::move(request));
    programs.push_back(request.program);
    if (request.program == "ssh") {
      const char* path = std::getenv("PATH");
      // Putting the fake folder first makes "ssh" resolve to the fake one, and the old PATH stays
      // behind it. The pair is added at the end because the later of two pairs with the same key
      // wins. If PATH is unset, a plain default is used.
      request.env.emplace_back("PATH", fake_bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    co_return co_await system_.run(std::move(request));
  }
  // Grows over the whole test. A test that counts runs has to clear it first.
  std::vector<std::string> programs;

private:
  CommandRunner& system_;
  test::ScriptedCommandRunner& gh_;
  std::filesystem::path fake_bin_;
};

// The members depend on each other in the order they are declared: the forwarding runner needs the
// system runner, the gh script and the fake ssh's folder, and `source_control` needs the
// forwarding runner. Moving one up would use a member before it is built.
struct CheckoutRepository : test::SimulatedRuntime {
  test::TempDir dir;
  // The fake ssh knows two aliases: one leads to GitHub, the other to a different host, so a test
  // can tell "resolved" from "resolved to GitHub".
  test::FakeSsh ssh{{{"gh-alias", "github.com"}, {"work", "git.example.com"}}};
  SystemCommandRunner system{SystemRunnerOptions{.clock = clock, .env = env::Environment::from_process()}};
  test::ScriptedCommandRunner gh;
  std::shared_ptr<ForwardingRunner> runner = std::make_shared<ForwardingRunner>(system, gh, ssh.bin());
  SourceControl source_control{SourceControlOptions{.runner = runner, .store = nullptr, .executor = ex, .clock = clock, .env = env::Environment::from({})}};

  std::filesystem::path checkout(const std::string& name) { return test::committed_checkout(dir / name); }
  // Starts `fn` as a task, drives it to its end and removes the outer layer. A failed task also
  // comes back as nullopt, but the EXPECT has then failed the test, so it cannot pass for "no
  // repository".
  template <class F>
  std::optional<std::string> answer(F fn) {
    auto handle = start(std::move(fn));
    auto result = finish(handle);
    EXPECT_TRUE(result);
    return result ? *result : std::nullopt;
  }
  // Calls the function on the runner directly, without SourceControl, so no cache takes part here.
  // confirm() goes through `source_control` and shares its cache between calls.
  std::optional<std::string> of(const std::filesystem::path& folder) {
    return answer([&]() { return repository_of_checkout(*runner, folder); });
  }
  std::optional<std::string> confirm(const std::filesystem::path& folder, std::string repository) {
    return answer([&, repository]() { return confirm_checkout_repository(source_control, folder, repository); });
  }
  // Shutdown is awaited here because the runtime it runs on belongs to the base class, and the
  // runners it uses are destroyed only after this body.
  ~CheckoutRepository() override { rt::block_on(runtime, source_control.shutdown()); }
};

// Each row checks the answer and also whether ssh was asked. ssh is needed only when the host of
// an ssh-style URL may be an alias: `git@gh-alias:Owner/App.git` takes one run and gives
// "Owner/App", while an https URL is judged by its host as written.
TEST_F(CheckoutRepository, TheRepositoryTheBranchPushesTo) {
  using Setup = std::function<void(const std::filesystem::path&)>;
  auto git = [](const std::filesystem::path& f, std::vector<std::string> a) { test::git_ok(f, a); };
  struct Case {
    std::string name;
    Setup setup;
    std::optional<std::string> repository;
    // True means exactly one ssh run for the row, false means none.
    bool runs_ssh;
  };
  const std::vector<Case> cases = {
      {"https push URL", [&](const auto& f) { git(f, {"remote", "add", "origin", "https://github.com/o/r.git"}); },
       "o/r", false},
      {"scp-like alias of GitHub",
       [&](const auto& f) { git(f, {"remote", "add", "origin", "git@gh-alias:Owner/App.git"}); }, "Owner/App", true},
      {"ssh:// alias of GitHub with a port",
       [&](const auto& f) { git(f, {"remote", "add", "origin", "ssh://git@gh-alias:2222/o/r"}); }, "o/r", true},
      {"alias of another host", [&](const auto& f) { git(f, {"remote", "add", "origin", "git@work:o/r.git"}); },
       std::nullopt, true},
      {"https URL of another host",
       [&](const auto& f) { git(f, {"remote", "add", "origin", "https://git.example.com/o/r"}); }, std::nullopt,
       false},
      {"push URL a local path, no fallback to origin",
       [&](const auto& f) {
         git(f, {"remote", "add", "origin", "/srv/git/r.git"});
       },
       std::nullopt, false},
      {"alias like an option never reaches ssh",
       [&](const auto& f) { git(f, {"remote", "add", "origin", "ssh://-oProxyCommand=x/o/r"}); }, std::nullopt,
       false},
      {"detached HEAD: origin's repository",
       [&](const auto& f) {
         git(f, {"remote", "add", "up", "https://github.com/u/up"});
         // `up` is added first, so the answer shows that a detached HEAD picks `origin` by name.
         git(f, {"remote", "add", "origin", "https://github.com/o/origin"});
         git(f, {"checkout", "-q", "--detach"});
       },
       "o/origin", false},
      {"detached HEAD without origin",
       [&](const auto& f) {
         // A detached HEAD looks for `origin` alone. That this is the only remote does not make it
         // the answer.
         git(f, {"remote", "add", "up", "https://github.com/u/up"});
         git(f, {"checkout", "-q", "--detach"});
       },
       std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto folder = checkout("c" + std::to_string(n++));
    c.setup(folder);
    // Drops the runs of the rows before, so the count below belongs to this row.
    runner->programs.clear();
    EXPECT_EQ(of(folder), c.repository) << c.name;
    EXPECT_EQ(std::count(runner->programs.begin(), runner->programs.end(), "ssh"), c.runs_ssh ? 1 : 0) << c.name;
  }
  // Asks the fake ssh itself, over all rows, so the option-like host is shown not to have arrived
  // in any argument.
  EXPECT_EQ(ssh.calls().find("-oProxyCommand"), std::string::npos);
  // Finding the repository of a checkout takes git and ssh only; no row may lead to a gh call.
  EXPECT_TRUE(gh.requests.empty());
}

// The request is compared without regard to case, over every URL of every remote, and the answer
// is the remote's spelling: "team/tool" gives "Team/Tool". Since a remote matches directly, gh is
// not asked.
TEST_F(CheckoutRepository, ARequestedNameIsConfirmedAsTheRemoteSpellsIt) {
  auto folder = checkout("confirm");
  // The bare "--" ends git's options, so "--help" is taken as the remote's name.
  test::git_ok(folder, {"remote", "add", "--", "--help", "https://github.com/h/help"});
  test::git_ok(folder, {"remote", "add", "origin", "https://gitlab.com/o/first"});
  // --add keeps the first URL, which is on another host, and puts this one second. Looking at the
  // first URL only would miss the match.
  test::git_ok(folder, {"remote", "set-url", "--add", "origin", "git@gh-alias:Team/Tool.git"});
  EXPECT_EQ(confirm(folder, "team/tool"), "Team/Tool");  // the second URL of origin
  EXPECT_EQ(confirm(folder, "H/HELP"), "h/help");        // a remote named like an option
  EXPECT_TRUE(gh.requests.empty());

  runner->programs.clear();
  // Three parts, one part, a ".." owner and a blank are all refused before git is started, which
  // the empty `programs` below confirms.
  for (std::string bad : {"a/b/c", "a", "../x", "a b/c"}) EXPECT_EQ(confirm(folder, bad), std::nullopt) << bad;
  EXPECT_TRUE(runner->programs.empty()) << "nothing runs for a name that is not owner/name";
}

TEST_F(CheckoutRepository, ARenamedRepositoryIsConfirmedByItsCurrentName) {
  auto folder = checkout("renamed");
  test::git_ok(folder, {"remote", "add", "origin", "https://github.com/Old-Owner/Old"});
  // Only one reply is queued, so the confirmations after the first have to get by without a second
  // lookup.
  gh.queue(test::gh_success(R"({"data":{"repository":{"nameWithOwner":"New-Owner/New"}}})"));
  EXPECT_EQ(confirm(folder, "new-owner/new"), "New-Owner/New");
  ASSERT_EQ(gh.requests.size(), 1u);
  const auto& args = gh.requests[0].args;
  // The remote says "Old-Owner/Old", but the lookup asks in lower case. Spellings that differ only
  // in case thus lead to the same lookup.
  EXPECT_EQ(args, (std::vector<std::string>{"api", "graphql", "-f", "query=" + std::string(repository_name_query), "-f",
                                            "owner=old-owner", "-f", "name=old"}));
  // Answered from the cache within its window; another requested name is
  // not confirmed by the same lookup.
  EXPECT_EQ(confirm(folder, "New-Owner/New"), "New-Owner/New");
  // The cached name is "New-Owner/New", which is not the one requested, so the answer is none; the
  // request count stays at one.
  EXPECT_EQ(confirm(folder, "someone/else"), std::nullopt);
  EXPECT_EQ(gh.requests.size(), 1u);
}

TEST_F(CheckoutRepository, ALookupSlowerThanFiveSecondsGivesNothingButFillsTheCache) {
  auto folder = checkout("slow");
  test::git_ok(folder, {"remote", "add", "origin", "https://github.com/old/r"});
  // Holds back the queued reply, so the lookup stays open until release_all().
  gh.hold(true);
  gh.queue(test::gh_success(R"({"data":{"repository":{"nameWithOwner":"new/r"}}})"));
  auto handle = start([&]() { return confirm_checkout_repository(source_control, folder, "new/r"); });
  // git runs for real: wait until the lookup is the one thing left.
  for (int i = 0; i < 500 && gh.requests.empty(); ++i) {
    // A real pause, as the git children run in real time. The simulated clock stands still
    // meanwhile, so none of the five seconds is used up. The loop gives up after 500 rounds of 10
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.run_ready();
  }
  ASSERT_EQ(gh.requests.size(), 1u);
  // 4900 ms is still within the limit and the task must be waiting. The next 200 ms bring it to
  // 5100 ms, past the limit.
  clock.advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::milliseconds(200));
  auto result = finish(handle);
  ASSERT_TRUE(result);
  // Running out of time is an ordinary "not confirmed", not a failed task.
  EXPECT_EQ(*result, std::nullopt);

  gh.hold(false);
  gh.release_all();
  // Lets the lookup that nobody waits for any more finish and store its answer, before the next
  // confirmation looks for it in the cache.
  runtime.run_ready();
  EXPECT_EQ(confirm(folder, "new/r"), "new/r");
  EXPECT_EQ(gh.requests.size(), 1u) << "the abandoned lookup's answer was kept";
}

TEST_F(CheckoutRepository, ARateLimitedLookupPausesTheOthers) {
  auto folder = checkout("limited");
  test::git_ok(folder, {"remote", "add", "a", "https://github.com/old/one"});
  test::git_ok(folder, {"remote", "add", "b", "https://github.com/old/two"});
  // There is one reply for two candidate remotes: the first lookup uses it up, and the second must
  // fail without reaching gh.
  gh.queue(test::gh_failure("HTTP 403: API rate limit exceeded for user ID 1."));
  EXPECT_EQ(confirm(folder, "new/name"), std::nullopt);
  EXPECT_EQ(gh.requests.size(), 1u) << "the second candidate fails at once during the pause";
  // Asks the cache for the key of the first lookup with a fetcher that would succeed. Getting
  // RateLimited rather than "unused" shows that this fetcher's answer was not used.
  auto cached = start([&]() {
    return source_control.cache().fetch_shared("repository:old/one", false, [] {
      // The inner lambda is a coroutine called on the spot. It captures nothing, so it does not
      // matter that the closure is gone before the coroutine runs.
      return []() -> rt::Awaitable<FetchResult> { co_return json::Value("unused"); }();
    });
  });
  auto result = finish(cached);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Kind::RateLimited);
}

}  // namespace
}  // namespace tessarin::engine::source_control
