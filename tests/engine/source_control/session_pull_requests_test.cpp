// The pull requests of chats: the detection of `gh pr create` in agents'
// shell commands, the link rules, the watcher's due rule, and its passes
// over a registry with a scripted gh (summaries, failures, settling).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/source_control/session_pull_requests.hpp"
#include "engine/workspace/registry_mutations.hpp"
#include "engine/workspace/support.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;
using registry::PreferenceSource;
using registry::PullRequestState;
using registry::SessionPullRequest;

TEST(CreatedPullRequestDetection, Scripts) {
  struct Case {
    std::string command;
    std::optional<std::string> output;
    // Holds the printed URLs first and the lookup folder second. An empty value means that the
    // command links nothing and that gh is not asked either.
    CreatedPullRequests expected;
  };
  const std::string url = "https://github.com/o/r/pull/7";
  // A folder is given only when it can be told from the text: sub becomes /w/sub, while $DIR, ~/x,
  // a bare cd, popd and a subshell give none. A repository or head named by option or by GH_REPO
  // rules the lookup out, as do two creations in one command. After gh pr list the printed URL may
  // belong to the list, so it is ignored in favour of a lookup.
  const std::vector<Case> cases = {
      {"gh pr create --fill", url + "\n", {{url}, std::nullopt}},
      {"bash -lc 'gh pr create --fill'", "Creating pull request\n" + url + "\n", {{url}, std::nullopt}},
      {"gh pr create --fill", "", {{}, std::filesystem::path("/w")}},
      {"gh pr create --fill", std::nullopt, {{}, std::filesystem::path("/w")}},
      {"cd sub && gh pr create -t x", "", {{}, std::filesystem::path("/w/sub")}},
      {"cd /abs/where && gh pr create", "", {{}, std::filesystem::path("/abs/where")}},
      {"pushd sub; gh pr create", "", {{}, std::filesystem::path("/w/sub")}},
      {"cd $DIR && gh pr create", "", {}},
      {"cd ~/x && gh pr create", "", {}},
      {"cd && gh pr create", "", {}},
      {"popd; gh pr create", "", {}},
      {"(cd sub && gh pr create)", "", {}},
      {"gh pr create --repo o/r", "", {}},
      {"gh pr create -R o/r", "", {}},
      {"gh pr create --head=x", "", {}},
      {"GH_REPO=o/r gh pr create", "", {}},
      {"gh pr create -t a; gh pr create -t b", "", {}},
      {"gh pr create --help", url + "\n", {}},
      {"gh pr create --dry-run", "", {}},
      {"gh pr list; gh pr create", url + "\n", {{}, std::filesystem::path("/w")}},
      {"gh pr view 7", url + "\n", {}},
      {"git push && /usr/bin/gh pr create --fill", url + "\n", {{url}, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The last argument limits detection to printed URLs. It is false here, so that the cases can
    // expect a lookup folder, and true in the two checks after the loop.
    auto got = detect_created_pull_requests(c.command, c.output, "/w", false);
    EXPECT_EQ(got.printed_urls, c.expected.printed_urls) << c.command;
    EXPECT_EQ(got.lookup_folder, c.expected.lookup_folder) << c.command;
  }
  // Printed URLs only: never a lookup.
  EXPECT_FALSE(detect_created_pull_requests("gh pr create", "", "/w", true).lookup_folder);
  EXPECT_EQ(detect_created_pull_requests("gh pr create", url, "/w", true).printed_urls, std::vector<std::string>{url});
}

// Builds a link with a summary only when a state is given. The due rule treats a link without a
// summary differently from one in any state, so nullopt is a case of its own.
SessionPullRequest link(std::string chat, std::string url, std::optional<PullRequestState> state) {
  SessionPullRequest l;
  l.chat_id = std::move(chat);
  l.url = std::move(url);
  if (state)
    l.summary = registry::ChangeRequestSummary{"github", 1, "t", l.url, *state, "main", "b"};
  return l;
}

TEST(WatcherDueRule, Waits) {
  // The rule works with two clocks: t0 measures the time since the last fetch, while wall is
  // compared with the update time that GitHub reports.
  const rt::Instant t0{};
  const Timestamp wall = Timestamp(std::chrono::seconds(2'000'000'000));
  const std::string u = "https://github.com/o/r/pull/1";
  // known is what the watcher remembers of the URL, with nullopt for one it has not fetched. group
  // holds the links to that URL, possibly from several chats, and elapsed is the time since the
  // fetch at t0.
  struct Case {
    std::string name;
    std::optional<PolledPullRequest> known;
    std::vector<SessionPullRequest> group;
    rt::Duration elapsed;
    bool due;
  };
  auto polled = [&](bool failed, std::optional<Timestamp> updated) { return PolledPullRequest{t0, updated, failed}; };
  // One minute ago falls in the short wait of 55 seconds, one hour ago in the long wait of 295.
  const auto recent = std::optional<Timestamp>(wall - 60s);
  const auto quiet = std::optional<Timestamp>(wall - 3600s);
  // The pairs one second apart pin each limit: 55 seconds for a recent open pull request, 295 for
  // a quiet one or after a failure, 895 for a closed one. A merged one is not due again unless its
  // last fetch failed. One link without a summary makes the whole group due, even when another
  // says merged or the fetch was just now.
  const std::vector<Case> cases = {
      {"unknown", std::nullopt, {link("c", u, std::nullopt)}, 0s, true},
      {"unknown open", std::nullopt, {link("c", u, PullRequestState::Open)}, 0s, true},
      {"unknown merged", std::nullopt, {link("c", u, PullRequestState::Merged)}, 0s, false},
      {"unknown merged, another link without summary", std::nullopt,
       {link("c", u, PullRequestState::Merged), link("d", u, std::nullopt)}, 0s, true},
      {"recent open at 55", polled(false, recent), {link("c", u, PullRequestState::Open)}, 55s, true},
      {"recent open at 54", polled(false, recent), {link("c", u, PullRequestState::Open)}, 54s, false},
      {"no update time at 55", polled(false, std::nullopt), {link("c", u, PullRequestState::Open)}, 55s, true},
      {"future update time", polled(false, wall + 600s), {link("c", u, PullRequestState::Open)}, 55s, true},
      {"quiet open at 294", polled(false, quiet), {link("c", u, PullRequestState::Open)}, 294s, false},
      {"quiet open at 295", polled(false, quiet), {link("c", u, PullRequestState::Open)}, 295s, true},
      {"closed at 894", polled(false, recent), {link("c", u, PullRequestState::Closed)}, 894s, false},
      {"closed at 895", polled(false, recent), {link("c", u, PullRequestState::Closed)}, 895s, true},
      {"merged never", polled(false, recent), {link("c", u, PullRequestState::Merged)}, 100000s, false},
      {"failed at 55", polled(true, recent), {link("c", u, PullRequestState::Open)}, 55s, false},
      {"failed at 295", polled(true, recent), {link("c", u, PullRequestState::Open)}, 295s, true},
      {"failed merged at 295", polled(true, recent), {link("c", u, PullRequestState::Merged)}, 295s, true},
      {"no summary at once", polled(false, recent), {link("c", u, std::nullopt)}, 0s, true},
  };
  for (const auto& c : cases) {
    KnownPullRequests known;
    // Without an entry the map stays empty, which is how a URL not yet fetched looks to the rule.
    if (c.known) known[u] = *c.known;
    EXPECT_EQ(is_due(known, t0 + c.elapsed, wall, u, c.group), c.due) << c.name;
  }
  // A clock that reads earlier than the last fetch counts as no time passed.
  KnownPullRequests known{{u, PolledPullRequest{t0 + 100s, recent, false}}};
  EXPECT_FALSE(is_due(known, t0, wall, u, {link("c", u, PullRequestState::Open)}));
}

// A registry with this device's chat c1 and another device's chat c-other.
struct Links : test::SimulatedRuntime {
  // Members are built in this order and destroyed in reverse: the host loads from dir, and the
  // watcher takes the host and the runner. Moving one above something it uses would hand over an
  // object that is not built yet.
  engine::testing::TempDir dir;
  std::shared_ptr<workspace::WorkspaceHost> host =
      workspace::testing::load_host(dir.path(), workspace::testing::host_options(&clock, ex));
  workspace::MutateServices services{.registry = host};
  std::map<std::string, std::string> pr_state;  // number → state the fake gh reports
  std::shared_ptr<test::ScriptedCommandRunner> runner =
      std::make_shared<test::ScriptedCommandRunner>([this](const CommandRequest& r) -> RunResult {
        std::string selector = r.args.size() > 2 && r.args[2] != "--json" ? r.args[2] : "";
        auto number = selector.substr(selector.rfind('/') + 1);
        // A number missing from pr_state makes gh fail, so a test provokes a failed read by
        // erasing the entry.
        if (!pr_state.count(number)) return test::gh_failure("GraphQL: Could not resolve to a PullRequest");
        return test::gh_success(R"({"number":)" + number + R"(,"title":"T )" + number +
                                R"(","url":"https://github.com/o/r/pull/)" + number + R"(","state":")" +
                                pr_state[number] +
                                R"(","baseRefName":"main","headRefName":"b","updatedAt":"2026-01-01T00:00:00Z","isCrossRepository":false})");
      });
  SessionPullRequests watcher{SessionPullRequestsOptions{
      .registry = host, .runner = runner, .executor = ex, .clock = clock, .device_id = "dev-a"}};

  // Sets up space s1 on dev-a with chats c1 and c2, the space first because both chats refer to
  // it. The row of c-other is written straight into the registry with dev-b as its device, so the
  // watcher, which runs as dev-a, does not host it.
  Links() {
    for (const char* p : {R"({"op":"createSpace","spaceId":"s1","deviceId":"dev-a","path":"/p1"})",
                          R"({"op":"createChat","chatId":"c1","spaceId":"s1","config":{"harness":"mock","sandbox":"workspace-write"}})",
                          R"({"op":"createChat","chatId":"c2","spaceId":"s1","config":{"harness":"mock","sandbox":"workspace-write"}})"})
      EXPECT_EQ(workspace::testing::mutate(services, p), R"({"ok":true})") << p;
    host->write([](registry::RegistryDoc& doc) {
      doc.queue_row_op("chats", "c-other", registry::RowOpKind::Upsert,
                       {{"id", json::Value("c-other")}, {"deviceId", json::Value("dev-b")},
                        {"createdAt", json::Value(1)}});
    });
  }
  // Runs before the fixture's members are destroyed, so the watcher is shut down while its host,
  // runner and runtime still exist.
  void TearDown() override { rt::block_on(runtime, watcher.shutdown()); }
  // Returns the field as JSON text, so a string comes back with its quotes, as in "manual" with
  // the marks included. A field that is not there reads as absent, without quotes.
  std::string pref(std::string_view id, const std::string& key) {
    return workspace::testing::field(*host, "preferences", id, key);
  }
  void pass() {
    auto handle = start([&]() { return watcher.refresh_pass(); });
    (void)finish(handle);
  }
  // Counts the requests made to gh of whatever sort, the lookup by folder as well as the reads of
  // a pass.
  std::size_t reads() const { return runner->requests.size(); }
  bool archived(std::string_view chat) { return workspace::testing::field(*host, "chats", chat, "archived") == "true"; }
};

TEST_F(Links, LinkRules) {
  const std::string url = "https://github.com/Acme/Widget/pull/12?tab=files#x";
  const std::string row = "pr:c1:acme/widget/12";
  // The result has two layers: an error when the link is refused, otherwise true if the registry
  // changed and false if the link was there already. The row key lowers the case of owner and
  // repository, while the stored url keeps it and loses the query and fragment.
  auto linked = workspace::link_pull_request(*host, "c1", url, PreferenceSource::Manual);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(*linked);
  auto linked_at = pref(row, "linkedAt");
  EXPECT_EQ(pref(row, "url"), R"("https://github.com/Acme/Widget/pull/12")");
  // Moves the time on so that a second write of linkedAt would show as a different value.
  clock.advance(5s);
  // The detector's link of the same pull request changes nothing.
  EXPECT_FALSE(*workspace::link_pull_request(*host, "c1", "https://github.com/Acme/Widget/pull/12",
                                             PreferenceSource::Created));
  EXPECT_EQ(pref(row, "source"), R"("manual")");
  EXPECT_EQ(pref(row, "linkedAt"), linked_at);
  // Dismissed: the detector cannot revive it, a person can.
  ASSERT_EQ(workspace::testing::mutate(services, R"({"op":"unlinkChatPullRequest","chatId":"c1","url":")" + url + "\"}"),
            R"({"ok":true})");
  link_created(*host, "c1", url);
  EXPECT_EQ(pref(row, "source"), R"("dismissed")");
  EXPECT_TRUE(*workspace::link_pull_request(*host, "c1", url, PreferenceSource::Manual));
  EXPECT_EQ(pref(row, "source"), R"("manual")");

  // The three failures differ in what is wrong: the host of the URL, the form of the chat id, and
  // an id of valid form that names no chat.
  auto text = [&](std::string chat, std::string u) {
    auto r = workspace::link_pull_request(*host, chat, u, PreferenceSource::Agent);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(text("c1", "https://example.com/o/r/pull/1"), "doc: schema: Not a GitHub pull request URL");
  EXPECT_EQ(text("bad id", url), "doc: schema: Invalid session ID");
  EXPECT_EQ(text("ghost", url), "doc: schema: Session no longer exists");
}

TEST_F(Links, ObservedCommandsLinkWhatTheyCreated) {
  watcher.observe_command("c1", "/p1", "gh pr create --fill", "https://github.com/o/r/pull/3\n", false);
  EXPECT_EQ(pref("pr:c1:o/r/3", "source"), R"("created")");
  EXPECT_EQ(reads(), 0u);
  // Without a printed URL gh is asked about the folder's branch.
  pr_state["4"] = "OPEN";
  // Queued by hand because a request that names no pull request leaves the scripted handler with
  // an empty number, which pr_state does not hold.
  runner->queue(test::gh_success(
      R"({"number":4,"title":"T","url":"https://github.com/o/r/pull/4","state":"OPEN","baseRefName":"main","headRefName":"b","isCrossRepository":false})"));
  watcher.observe_command("c1", "/p1", "cd sub && gh pr create --fill", std::nullopt, false);
  // The lookup runs as a task of its own after observe_command has returned, so it needs this turn
  // of the runtime before its request and link can be seen.
  runtime.run_ready();
  ASSERT_EQ(reads(), 1u);
  EXPECT_EQ(runner->requests[0].cwd, std::filesystem::path("/p1/sub"));
  EXPECT_EQ(pref("pr:c1:o/r/4", "source"), R"("created")");
}

TEST_F(Links, PassesKeepSummariesOfHostedLinksOnly) {
  pr_state["1"] = "OPEN";
  pr_state["2"] = "OPEN";
  ASSERT_TRUE(workspace::link_pull_request(*host, "c1", "https://github.com/o/r/pull/1", PreferenceSource::Manual));
  ASSERT_TRUE(workspace::link_pull_request(*host, "c2", "https://github.com/o/r/pull/1", PreferenceSource::Agent));
  // Number 2 is open in pr_state and could be read, so only the device of c-other explains why its
  // summary stays absent.
  host->write([](registry::RegistryDoc& doc) {
    doc.queue_row_op("preferences", "pr:c-other:o/r/2", registry::RowOpKind::Upsert,
                     {{"chatId", json::Value("c-other")}, {"url", json::Value("https://github.com/o/r/pull/2")},
                      {"source", json::Value("manual")}, {"linkedAt", json::Value(1)}});
  });
  pass();
  EXPECT_EQ(reads(), 1u);  // one read for the two chats of #1; #2 is another device's
  EXPECT_NE(pref("pr:c1:o/r/1", "summary").find(R"("state":"open")"), std::string::npos);
  EXPECT_NE(pref("pr:c2:o/r/1", "summary").find(R"("title":"T 1")"), std::string::npos);
  EXPECT_EQ(pref("pr:c-other:o/r/2", "summary"), "absent");
  // 30 seconds after the first read is below the limit of 55, so nothing is asked. Another 30 make
  // 60, and the second read takes place.
  clock.advance(30s);
  pass();
  EXPECT_EQ(reads(), 1u);
  clock.advance(30s);
  pass();
  EXPECT_EQ(reads(), 2u);

  // A failed read slows the URL to one read in five minutes.
  pr_state.erase("1");
  clock.advance(60s);
  pass();
  EXPECT_EQ(reads(), 3u);
  clock.advance(60s);
  pass();
  EXPECT_EQ(reads(), 3u);
  // 60 and 235 seconds make 295 since the failed read, exactly the wait after a failure. The pass
  // at 60 seconds would have read an open pull request but skips a failed one.
  clock.advance(235s);
  pass();
  EXPECT_EQ(reads(), 4u);
}

TEST_F(Links, AMergeSeenFirstSettlesTheChatWhenNothingIsOpen) {
  pr_state["1"] = "OPEN";
  pr_state["2"] = "OPEN";
  ASSERT_TRUE(workspace::link_pull_request(*host, "c1", "https://github.com/o/r/pull/1", PreferenceSource::Manual));
  ASSERT_TRUE(workspace::link_pull_request(*host, "c1", "https://github.com/o/r/pull/2", PreferenceSource::Manual));
  // Records both as open, so that the next pass sees number 1 change to merged.
  pass();
  EXPECT_FALSE(archived("c1"));
  pr_state["1"] = "MERGED";
  clock.advance(61s);
  pass();
  // #2 is still open: the chat waits.
  EXPECT_TRUE(watcher.settle_candidates().contains("c1"));
  EXPECT_FALSE(archived("c1"));
  // Closed without a merge is enough, since the chat waits only for the last open pull request.
  // Number 1 is merged and no longer due, so the candidate kept from the pass before is what lets
  // this one archive the chat.
  pr_state["2"] = "CLOSED";
  clock.advance(61s);
  pass();
  EXPECT_TRUE(archived("c1"));
  EXPECT_TRUE(watcher.settle_candidates().empty());
}

TEST_F(Links, SettleOnMergeOffDropsTheCandidate) {
  pr_state["1"] = "OPEN";
  ASSERT_TRUE(workspace::link_pull_request(*host, "c1", "https://github.com/o/r/pull/1", PreferenceSource::Manual));
  pass();
  // The preference is in place before the merge is seen, and its key is made of settle and the
  // chat id.
  host->write([](registry::RegistryDoc& doc) {
    doc.queue_row_op("preferences", "settle:c1", registry::RowOpKind::Upsert,
                     {{"sessionId", json::Value("c1")}, {"onMerge", json::Value(false)}});
  });
  pr_state["1"] = "MERGED";
  clock.advance(61s);
  pass();
  EXPECT_FALSE(archived("c1"));
  // The candidate is given up and not merely held back: the set is empty although the chat was not
  // archived.
  EXPECT_TRUE(watcher.settle_candidates().empty());
}

}  // namespace
}  // namespace tessarin::engine::source_control
