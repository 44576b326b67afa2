// Preflight checks and the process runner under them, with real `sh`
// scripts and git: the output file's forms, exit codes and their one-line
// errors, a time-out on the test clock, output far over 8 MiB, a script
// that leaves a background child, the state file's bound, and commits
// already seen.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs/read_file.hpp"
#include "base/json/text.hpp"
#include "engine/automations/preflight.hpp"
#include "engine/automations/proc_runner.hpp"
#include "support/fake_github.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using namespace std::chrono_literals;

// Turns an outcome into one line of text so the tests can compare it with a plain string. The
// three `get_if` branches return early, so the last `std::get` only meets `Items`; a new
// alternative without its own branch would make it throw.
std::string describe(const PreflightOutcome& outcome) {
  if (const auto* run = std::get_if<preflight::Run>(&outcome))
    return run->seen ? "run " + run->seen->first + " " + run->seen->second : "run";
  if (const auto* skip = std::get_if<preflight::Skip>(&outcome)) return "skip: " + skip->reason;
  if (const auto* failed = std::get_if<preflight::Failed>(&outcome)) return "error: " + failed->message;
  std::string out = "items:";
  // Each item adds a space, its id, a slash, its version and its vars as JSON. An item with id 7
  // and neither version nor vars therefore reads ` 7/{}`, with nothing between the slash and the
  // brace.
  for (const PreflightItem& item : std::get<preflight::Items>(outcome).items)
    out += " " + item.id + "/" + item.version + json::write(json::Value(item.vars));
  return out;
}

TEST(PreflightOutputTest, EveryForm) {
  struct Case {
    const char* text;
    std::uint32_t max_items;
    const char* outcome;
  };
  // The rows fix the less obvious choices. `items` wins over `run` when both are there. An empty
  // `reason` stays empty, while a missing one gets the default text. A numeric id becomes text,
  // and a text id is trimmed. `vars` that aren't an object count as none. A limit of 0 still lets
  // one item through, and items past the limit aren't checked: with a limit of 2, the third
  // entry's missing id is no error.
  const std::vector<Case> cases = {
      {R"({"run":true})", 10, "run"},
      {R"({"run":false})", 10, "skip: the script said not to run"},
      {R"({"run":false,"reason":""})", 10, "skip: "},
      {R"({"run":false,"reason":"quiet day"})", 10, "skip: quiet day"},
      {R"({"run":"yes"})", 10, "error: OUTPUT_FILE needs run or items"},
      {R"([1])", 10, "error: OUTPUT_FILE needs run or items"},
      {R"({"items":[]})", 10, "skip: the script found no items"},
      {R"({"items":{},"run":true})", 10, "error: items must be a list"},
      {R"({"items":null})", 10, "error: items must be a list"},
      {R"({"items":[{"id":7}]})", 10, "items: 7/{}"},
      {R"({"items":[{"id":" a ","version":3,"vars":{"x":"y","n":[1]}}]})", 10, R"(items: a/3{"x":"y","n":[1]})"},
      {R"({"items":[{"id":"a","version":null,"vars":"no"}]})", 10, "items: a/{}"},
      {R"({"items":[{"id":"   "}]})", 10, "error: every item needs an id"},
      {R"({"items":[{"id":true}]})", 10, "error: every item needs an id"},
      {R"({"items":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"}]})", 3, "items: 1/{} 2/{} 3/{}"},
      {R"({"items":[{"id":"1"},{"id":"2"}]})", 0, "items: 1/{}"},
      {R"({"items":[{"id":"1"},{"id":"2"},{"nothing":0}]})", 2, "items: 1/{} 2/{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(read_preflight_output(c.text, c.max_items)), c.outcome) << c.text;
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(describe(read_preflight_output("{", 1)).starts_with("error: OUTPUT_FILE is not JSON: "));
  // Only `refs/heads/` or `refs/remotes/` is dropped, so the remote's name stays in `origin/main`,
  // and a name without either prefix comes back as it was.
  EXPECT_EQ(short_ref_name("refs/heads/main"), "main");
  EXPECT_EQ(short_ref_name("refs/remotes/origin/main"), "origin/main");
  EXPECT_EQ(short_ref_name("v1"), "v1");
}

// Members are destroyed in reverse order, so the runtime is gone before the folder its scripts ran
// in.
struct ProcFixture {
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};

  // Blocks the test's thread until the script has ended or run into its limit. The script starts
  // in `dir`, which is why a relative name such as `bg.pid` can be found there afterwards.
  Result<std::string> sh(std::string script, std::chrono::seconds limit = 30s,
                         const rt::Clock& clock = rt::system_clock()) {
    return rt::block_on(runtime, proc_output({.program = "sh",
                                              .args = {"-c", std::move(script)},
                                              .folder = dir.path(),
                                              .label = "preflight",
                                              .limit = limit,
                                              .clock = clock,
                                              .base_env = env::Environment::from_process()}));
  }
  // Running: there and not a zombie waiting for its reaper.
  static bool alive(const std::filesystem::path& pid_file) {
    // A missing or empty pid file gives "", which `atoi` reads as 0, so it counts as not running.
    const std::string text = fs::read_file(pid_file).value_or("");
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    // The test for `pid <= 0` has to come first: `kill` with pid 0 addresses the caller's own
    // process group and would succeed. Signal 0 delivers nothing and only asks whether the process
    // exists.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A zombie still answers signal 0, so its state is read as well. In `123 (sleep) S 1` the
    // state letter sits two past the closing parenthesis. The search runs from the end because a
    // program's name may itself hold a `)`. If the file can't be read, the process counts as gone.
    const std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
};

TEST(ProcRunnerTest, OutcomesAsOneLine) {
  ProcFixture f;
  struct Case {
    const char* script;
    const char* result;
  };
  // A failing script is reported by the last line of its standard error that isn't blank, trimmed:
  // `last\r\n  \n` gives `last`. With only blank lines there, the exit status or the signal is
  // named instead. Output that isn't UTF-8 is repaired, not refused: the byte 0xFF becomes U+FFFD,
  // three bytes long.
  const std::vector<Case> cases = {
      {"printf 'out\\n'", "ok: out\n"},
      {"true", "ok: "},
      {"echo warming >&2; echo broken >&2; exit 1", "err: preflight: broken"},
      {"printf 'last\\r\\n  \\n' >&2; exit 4", "err: preflight: last"},
      {"exit 2", "err: preflight exited with exit status: 2"},
      {"printf '  \\n\\n ' >&2; exit 1", "err: preflight exited with exit status: 1"},
      {"kill -9 $$", "err: preflight exited with signal: 9 (SIGKILL)"},
      {"cat; echo read", "ok: read\n"},  // standard input is at its end at once
      {"printf '\\377ok'", "ok: \xEF\xBF\xBDok"},
  };
  for (const Case& c : cases) {
    auto r = f.sh(c.script);
    // The prefix keeps a success whose output looks like an error message apart from a real
    // failure.
    EXPECT_EQ(r ? "ok: " + *r : "err: " + r.error().message(), c.result) << c.script;
  }
  // No label is given here, so the message names the program itself.
  auto missing =
      rt::block_on(f.runtime, proc_output({.program = "tessarin-no-such-program",
                                           .clock = rt::system_clock(),
                                           .base_env = env::Environment::from_process()}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("tessarin-no-such-program didn't start: ")) << missing.error().message();
  // Error 2 is ENOENT, the system's answer for a program that isn't there.
  EXPECT_TRUE(missing.error().message().ends_with("(os error 2)")) << missing.error().message();
}

TEST(ProcRunnerTest, BoundsOutputAndLeavesNothingRunning) {
  ProcFixture f;
  // Far more than 8 MiB: the first 8 MiB are kept, and the child never blocks.
  auto big = f.sh("head -c 20000000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big) << big.error().message();
  // About 11.6 MB of the 20,000,000 bytes are dropped, yet the script still succeeds. The runner
  // has to go on reading past its bound, or the full pipe would stall `tr` until the time limit.
  EXPECT_EQ(big->size(), proc_output_limit);
  // A long standard error keeps its last line.
  auto noisy = f.sh("head -c 3000000 /dev/zero | tr '\\0' x >&2; echo >&2; echo the-end >&2; exit 1");
  ASSERT_FALSE(noisy);
  // The 3,000,000 bytes before the last line are one unbroken line. A runner that kept only the
  // start of standard error would never get to `the-end`.
  EXPECT_EQ(noisy.error().message(), "preflight: the-end");
  // A background child holding the pipes ends with the script.
  const auto started = std::chrono::steady_clock::now();
  // The `sleep` inherits the script's output pipe, so waiting for that pipe to close would take
  // the full 30 seconds. `$!` is the pid of the `sleep`, saved for the check below.
  auto left = f.sh("sleep 30 & echo $! > bg.pid; echo done");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, "done\n");
  // 20 seconds leaves room for a slow machine and is still clearly shorter than the `sleep`.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcFixture::alive(f.dir.path() / "bg.pid"));
}

TEST(ProcRunnerTest, ATimeOutOnTheTestClockKillsTheWholeGroup) {
  ProcFixture f;
  rt::SimClock clock;
  // Spawned and not blocked on, so this thread stays free to move the clock. `go` is created after
  // `bg.pid` is written, so once it exists the pid can be read. `wait` keeps the shell itself
  // running into the limit.
  auto task = rt::spawn(f.runtime.executor(), proc_output({.program = "sh",
                                                          .args = {"-c", "sleep 60 & echo $! > bg.pid; touch go; wait"},
                                                          .folder = f.dir.path(),
                                                          .label = "preflight",
                                                          .limit = 10s,
                                                          .clock = clock,
                                                          .base_env = env::Environment::from_process()}));
  const auto until = std::chrono::steady_clock::now() + 20s;
  // This wait uses real time, since the test clock stands still. Its bound turns a script that
  // never starts into a failed assertion, not a hang.
  while (!std::filesystem::exists(f.dir.path() / "go") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ProcFixture::alive(f.dir.path() / "bg.pid"));
  // The child can be running before the runner has armed its limit: time
  // moves only once the limit's timer waits on the clock.
  for (int i = 0; i < 5000 && clock.pending_timers() < 1; ++i) std::this_thread::sleep_for(1ms);
  // 9 of the 10 seconds pass and nothing may end yet; the 2 seconds below make 11 and cross the
  // limit. Had the clock moved before the timer was armed, the limit would fall at 19 and `join`
  // would wait for good.
  clock.advance(9s);
  // Gives a kill that came too early real time to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ProcFixture::alive(f.dir.path() / "bg.pid"));
  clock.advance(2s);
  auto result = rt::block_on(f.runtime, task.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "preflight timed out after 10s");
  std::this_thread::sleep_for(50ms);
  // The pid is that of the shell's child, so this fails if only the shell was killed.
  EXPECT_FALSE(ProcFixture::alive(f.dir.path() / "bg.pid"));
}

struct CheckFixture {
  test::GitRepo repo{"project"};
  test::TempDir folder;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};

  // A check that fails is still a value, the `Failed` outcome, which is why `value()` can be
  // called on the result even for refs that don't read.
  std::string check(api::Preflight preflight, std::map<std::string, std::string> seen = {},
                    std::optional<std::string> default_ref = std::nullopt) {
    // Each call on one fixture uses the same automation folder, so files a script leaves there are
    // met by the next check. `github_repo` is left unset, which the pull request check reports as
    // an error.
    PreflightInputs inputs{.automation_folder = folder.path() / "automations" / "aut_1",
                           .event = json::Value(json::Object{}),
                           .project_folder = repo.root(),
                           .seen_shas = std::move(seen),
                           .default_ref = std::move(default_ref),
                           .check = std::move(preflight),
                           .clock = rt::system_clock(),
                           .env = env::Environment::from_process()};
    return describe(rt::block_on(runtime, run_preflight(std::move(inputs))).value());
  }
};

TEST(PreflightCheckTest, CommitsAlreadySeenAndRefsThatDoNotRead) {
  CheckFixture f;
  const std::string head = f.repo.commit("a.txt", "a\n");
  const api::Preflight main_branch = api::NoNewCommits{.branch = "refs/heads/main"};
  // With neither a branch nor a default ref the check reads `HEAD`. The outcome carries the ref
  // and its commit, the same pair that `seen` holds for a later check.
  EXPECT_EQ(f.check(api::NoNewCommits{}), "run HEAD " + head);
  EXPECT_EQ(f.check(main_branch), "run refs/heads/main " + head);
  // The seen commit is looked up under the full ref name; only the message uses the short one.
  EXPECT_EQ(f.check(main_branch, {{"refs/heads/main", head}}), "skip: no new commits on main since the last run");
  // An empty branch now means the default ref and not `HEAD`, so the entry for `refs/heads/main`
  // applies.
  EXPECT_EQ(f.check(api::NoNewCommits{}, {{"refs/heads/main", head}}, "refs/heads/main"),
            "skip: no new commits on main since the last run");
  EXPECT_TRUE(f.check(api::NoNewCommits{.branch = "nope"}).starts_with("error: can't read nope: ")) << f.check(api::NoNewCommits{.branch = "nope"});
  // Git would take a name with a leading dash for an option, so it is turned down as a ref.
  EXPECT_TRUE(f.check(api::NoNewCommits{.branch = "--output=x"}).starts_with("error: can't read --output=x: not a usable git ref"));
  EXPECT_EQ(f.check(api::NoOpenPrsMatching{}), "error: the project has no GitHub repository");
}

// The real gh against the fake GitHub: octo's draft #6 labelled "wip" and
// alice's #5 are open, bob's #7 is merged. The check runs while an open
// pull request matches every filter and skips when none does.
TEST(PreflightCheckTest, OpenPullRequestsThroughGh) {
  // The JSON is glued together without escaping, so the arguments must not hold quotes or
  // backslashes. An empty label gives an empty list of labels.
  auto pull = [](int number, std::string title, std::string author, std::string state, bool draft,
                 std::string label) {
    return R"({"number":)" + std::to_string(number) + R"(,"title":")" + title + R"(","author":")" + author +
           R"(","state":")" + state + R"(","isDraft":)" + (draft ? "true" : "false") +
           R"(,"body":"","authorAssociation":"MEMBER","mergeCommit":null,"labels":{"nodes":[)" +
           (label.empty() ? "" : R"({"name":")" + label + R"("})") +
           R"(]},"comments":{"nodes":[]},"reviewThreads":{"nodes":[]},)"
           R"("commits":{"nodes":[{"commit":{"oid":"abc","checkSuites":{"nodes":[]}}}]}})";
  };
  test::FakeGithub github(R"({"viewer":"octo","repositories":[{"nameWithOwner":"o/r","defaultBranch":"main",)"
                          R"("pullRequests":[)" +
                          pull(5, "Add widgets", "alice", "OPEN", false, "ready") + "," +
                          pull(6, "Try things", "octo", "OPEN", true, "wip") + "," +
                          pull(7, "Fix the widgets", "bob", "MERGED", false, "") + "]}]}");
  ::setenv("GH_CONFIG_DIR", github.config_dir().c_str(), 1);
  ::setenv("GH_NO_UPDATE_NOTIFIER", "1", 1);
  // The variables above have to be set before `check` runs, because it copies the process
  // environment for `gh`. They stay set after this test ends.
  CheckFixture f;
  auto check = [&](std::vector<api::Filter> filters, std::string repo = "o/r") {
    PreflightInputs inputs{.github_repo = std::move(repo),
                           .event = json::Value(json::Object{}),
                           .project_folder = f.repo.root(),
                           .check = api::NoOpenPrsMatching{.filters = std::move(filters)},
                           .clock = rt::system_clock(),
                           .env = env::Environment::from_process()};
    return describe(rt::block_on(f.runtime, run_preflight(std::move(inputs))).value());
  };
  using Field = api::FilterField;
  using Op = api::FilterOp;
  // For filters on text; the draft filters below hold a bool and are written out in full.
  auto text = [](Field field, Op op, std::string value) {
    return api::Filter{.field = field, .op = op, .value = api::FilterValue{std::move(value)}};
  };
  struct Case {
    std::vector<api::Filter> filters;
    const char* outcome;
  };
  // All filters must hold for the same pull request. #5 is no draft and isn't `wip`, so the first
  // draft row runs; #6 is a draft but is `wip`, so the second skips. `@me` stands for the viewer,
  // octo. The rows for bob and `Fix` fit only the merged #7, which doesn't count. A pattern that
  // isn't a valid expression, `(`, matches nothing and isn't an error.
  const std::vector<Case> cases = {
      {{}, "run"},
      {{text(Field::Author, Op::Equals, "@me")}, "run"},
      {{text(Field::Author, Op::Equals, "bob")}, "skip: no open pull requests match"},
      {{text(Field::Title, Op::Contains, "Fix")}, "skip: no open pull requests match"},
      {{api::Filter{.field = Field::Draft, .op = Op::Equals, .value = api::FilterValue{false}},
        text(Field::Labels, Op::NotOneOf, "wip")},
       "run"},
      {{api::Filter{.field = Field::Draft, .op = Op::Equals, .value = api::FilterValue{true}},
        text(Field::Labels, Op::NotOneOf, "wip")},
       "skip: no open pull requests match"},
      {{text(Field::Title, Op::Matches, "(")}, "skip: no open pull requests match"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.filters), c.outcome) << test::read_file(github.log());
  EXPECT_EQ(check({}, "not-a-repo"), "error: not-a-repo is not owner/name");
}

TEST(PreflightCheckTest, ScriptsTalkThroughTheirFiles) {
  CheckFixture f;
  const std::filesystem::path base = f.folder.path() / "automations" / "aut_1";
  // The steps are joined by `&&`, so the reason `seen` comes back only if the event file has
  // content, the state starts as `{}` and the last runs can be read. The raw strings need the
  // delimiter `s` because the script itself contains `)"`.
  const std::string reads =
      R"s(test -s "$EVENT_FILE" && test "$(cat "$STATE_FILE")" = "{}" && cat "$LAST_RUNS_FILE" > /dev/null && )s"
      R"s(echo '{"run":false,"reason":"seen"}' > "$OUTPUT_FILE")s";
  EXPECT_EQ(f.check(api::Script{.command = reads}), "skip: seen");
  EXPECT_EQ(fs::read_file(base / "preflight" / "last-runs.json").value(), "[]");
  // A run that writes nothing leaves no earlier output behind.
  EXPECT_EQ(f.check(api::Script{.command = "true"}), "error: the script wrote nothing to OUTPUT_FILE");
  // The process runner's one-line error is passed on, with its `preflight` label.
  EXPECT_EQ(f.check(api::Script{.command = "echo nope >&2; exit 3"}), "error: preflight: nope");
  // The state file is the script's, kept from run to run, up to 64 KiB.
  EXPECT_EQ(f.check(api::Script{.command = R"(echo '{"n":1}' > "$STATE_FILE"; echo '{"run":true}' > "$OUTPUT_FILE")"}),
            "run");
  // The newline that `echo` adds is still there: the file is kept as the script wrote it.
  EXPECT_EQ(fs::read_file(base / "preflight-state.json").value(), "{\"n\":1}\n");
  // 70,000 bytes is past the bound of 65,536. The error wins although the script also asked to
  // run.
  EXPECT_EQ(f.check(api::Script{.command = R"(head -c 70000 /dev/zero > "$STATE_FILE"; echo '{"run":true}' > "$OUTPUT_FILE")"}),
            "error: STATE_FILE grew past 64 KiB and was reset");
  // After the reset the next script finds the same `{}` as on a first run.
  EXPECT_EQ(fs::read_file(base / "preflight-state.json").value(), "{}");
}

}  // namespace
}  // namespace tessarin::engine::automations
