// Homebrew: the version texts of its API and of `brew info --json=v2`, the
// probe over a loopback API and a scripted `brew`, and the check of an agent
// installed from a formula, with and without an upstream feed ahead of it.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/agent_updates/homebrew_probe.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using api::HarnessUpdatePhase;
using Reply = test::FakeHttpServer::Reply;

Reply json_reply(std::string body) { return Reply(200, {{"Content-Type", "application/json"}}, std::move(body)); }

TEST(HomebrewVersion, FromTheApiAndFromBrewInfo) {
  // A formula's version is read from versions.stable and a cask's from version, either at the top
  // level or inside the first entry of the formulae or casks list. Spaces are trimmed, and a cask
  // version is cut at the comma, so "2.1.0,abcdef" gives 2.1.0. A cask given the formula's shape
  // has no version.
  const struct {
    bool cask;
    std::string_view text;
    TextOutcome want;
  } cases[] = {
      {false, R"({"versions":{"stable":"0.46.0"}})", "0.46.0"},
      {false, R"({"formulae":[{"versions":{"stable":" 0.47.1 "}}],"casks":[]})", "0.47.1"},
      {true, R"({"version":"2.1.0,abcdef"})", "2.1.0"},
      {true, R"({"formulae":[],"casks":[{"version":"2.1.3"}]})", "2.1.3"},
      {true, R"({"versions":{"stable":"1.0.0"}})", std::unexpected("Homebrew version response contained no version")},
      {false, R"({"versions":{"stable":"  "}})", std::unexpected("Homebrew version response contained no version")},
      {false, R"({"formulae":[]})", std::unexpected("Homebrew version response contained no version")},
      {true, R"({"version":"latest"})", std::unexpected("Homebrew version latest is not comparable")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_homebrew_version(c.cask, c.text), c.want) << c.text;
  auto invalid = parse_homebrew_version(false, "<html>");
  ASSERT_FALSE(invalid);
  // Only the prefix is compared, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(invalid.error().starts_with("Homebrew version response was invalid: ")) << invalid.error();
}

struct Homebrew : test_support::UpdatesFixture {
  std::filesystem::path prefix = dir.path() / "homebrew";
  std::filesystem::path brew_args = dir.path() / "brew-args";

  // `brew` prints `out` (and records its arguments and one variable).
  void brew(std::string_view out, int status = 0) {
    std::filesystem::create_directories(prefix / "bin");
    // The quoted heredoc word keeps the shell from expanding anything in the JSON, while the
    // arguments and the variable on the echo line are expanded when the script runs. Arguments are
    // written before the exit, so a failing run is recorded too.
    std::ofstream(prefix / "bin" / "brew", std::ios::trunc)
        << "#!/bin/sh\necho \"$@ auto-update=$HOMEBREW_NO_AUTO_UPDATE\" > '" << brew_args.string() << "'\n"
        << "cat <<'JSON'\n" << out << "\nJSON\nexit " << status << "\n";
    // The stream above is a temporary and closed by the end of its statement, so the script is
    // complete before it becomes executable.
    std::filesystem::permissions(prefix / "bin" / "brew", std::filesystem::perms::owner_all);
  }
  // Each run of the script overwrites the file, so this is the latest call only; it is empty if
  // brew has not run.
  std::string brew_saw() const {
    std::ifstream in(brew_args);
    std::string line;
    std::getline(in, line);
    return line;
  }
  ProbeContext context() const {
    ProbeHosts hosts;
    // Only the Homebrew API is redirected to the loopback server; the other hosts keep their
    // defaults.
    hosts.homebrew_api = feeds.base();
    return {.client = client.get(), .hosts = hosts, .env = environment(), .clock = clock};
  }
  // A Codex program inside a formula's folder.
  std::filesystem::path codex_in_cellar(std::string_view version) {
    // The folder always says 0.40.0 while the program prints the version passed in. A check that
    // reports 0.46.0 therefore asked the program and did not read the path.
    auto program = prefix / "Cellar" / "codex" / "0.40.0" / "bin" / "codex";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\necho \"codex-cli " << version << "\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
  }
};

TEST_F(Homebrew, ProbeTakesTheNewerOfApiAndBrew) {
  const HomebrewInstall formula{.brew = prefix / "bin" / "brew", .name = "codex", .cask = false};
  const struct {
    std::optional<std::string> api;   // the API's stable version; none: 404
    std::optional<std::string> local;  // brew info's; none: brew fails
    TextOutcome want;
  } cases[] = {
      {"0.46.0", "0.47.0", "0.47.0"},
      {"0.48.0", "0.47.0", "0.48.0"},
      {std::nullopt, "0.47.0", "0.47.0"},
      {"0.46.0", std::nullopt, "0.46.0"},
  };
  // The API and brew are asked separately and the higher version wins, whichever side it is on:
  // 0.46.0 against 0.47.0 gives 0.47.0, and 0.48.0 against 0.47.0 gives 0.48.0. One failing side
  // is not an error as long as the other answers.
  for (const auto& c : cases) {
    feeds.set("/api/formula/codex.json", c.api ? json_reply(R"({"versions":{"stable":")" + *c.api + R"("}})")
                                               : Reply(404, {}, "missing"));
    if (c.local) brew(R"({"formulae":[{"versions":{"stable":")" + *c.local + R"("}}]})");
    else brew("oops", 1);
    EXPECT_EQ(run(probe_homebrew_latest(context(), formula)), c.want);
  }
  // This comes from the last row, where brew failed after writing its arguments. The variable
  // reads 1 because the probe sets it for the call.
  EXPECT_EQ(brew_saw(), "info --formula --json=v2 codex auto-update=1");

  // Both fail: the API's error first, then brew's.
  feeds.set("/api/cask/claude-code%40latest.json", Reply(500, {}, "down"));
  // Nothing exists at this brew path, and the @ in the name reaches the API as %40.
  auto failed = run(probe_homebrew_latest(
      context(), {.brew = dir.path() / "nowhere" / "brew", .name = "claude-code@latest", .cask = true}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Homebrew version check failed: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("; Homebrew was not found at " + (dir.path() / "nowhere" / "brew").string()))
      << failed.error();
  // A 500 from the API is not retried.
  EXPECT_EQ(feeds.count("/api/cask/claude-code%40latest.json"), 1u);
}

TEST_F(Homebrew, CheckOfAFormulaInstall) {
  // What the formula offers goes first: 0.40.0 is offered 0.46.0 even though upstream has 0.50.0.
  // Only when the formula has nothing newer does a newer upstream release count, and then with a
  // manual command. A failed feed or an older release, such as 0.45.0 against 0.46.0, leaves the
  // agent current.
  const struct {
    std::string installed, offered;
    std::optional<std::string> upstream;  // GitHub's release; none: the feed fails
    HarnessUpdatePhase phase;
    std::string latest;
    std::optional<std::string> manual;
  } cases[] = {
      {"0.40.0", "0.46.0", "0.50.0", HarnessUpdatePhase::Available, "0.46.0", std::nullopt},
      {"0.46.0", "0.46.0", "0.50.0", HarnessUpdatePhase::Available, "0.50.0", "brew upgrade --formula codex"},
      {"0.46.0", "0.46.0", std::nullopt, HarnessUpdatePhase::Current, "0.46.0", std::nullopt},
      {"0.46.0", "0.46.0", "0.45.0", HarnessUpdatePhase::Current, "0.46.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " " + c.offered);
    feeds.set("/api/formula/codex.json", json_reply(R"({"versions":{"stable":")" + c.offered + R"("}})"));
    // The release tag carries a prefix, so "rust-v0.50.0" has to come out as 0.50.0.
    feeds.set("/repos/openai/codex/releases/latest", c.upstream
                                                         ? json_reply(R"({"tag_name":"rust-v)" + *c.upstream + R"("})")
                                                         : Reply(503, {}, "down"));
    brew(R"({"formulae":[{"versions":{"stable":")" + c.offered + R"("}}]})");
    // A new registry per row, filled before open(), so the service starts with this row's program.
    registry = std::make_shared<harness::HarnessRegistry>();
    agent(HarnessKind::Codex, codex_in_cellar(c.installed));
    // The first row has no service yet; later rows stop the old one before open() replaces it.
    if (updates) (void)rt::block_on(runtime, updates->shutdown());
    open();
    // The check returns an error text on failure, so an empty optional is success.
    EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::Codex)), std::nullopt);
    const auto s = state(HarnessKind::Codex);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.installed_version, c.installed);
    EXPECT_EQ(s.latest_version, c.latest);
    EXPECT_EQ(s.manual_command, c.manual);
    EXPECT_EQ(s.source, api::HarnessUpdateSource::Homebrew);
    // Holds in every row, including the one that also gives a manual command.
    EXPECT_TRUE(s.can_apply);
    EXPECT_EQ(s.checked_at, clock.wall_ms());
  }
  // Homebrew unreachable both ways: the check fails with both reasons.
  feeds.set("/api/formula/codex.json", Reply(503, {}, "down"));
  std::filesystem::remove(prefix / "bin" / "brew");
  // Runs on the last row's service. The release feed still answers 0.45.0, but that does not stand
  // in for Homebrew's own answer.
  auto failed = run(check_harness_updates(updates, HarnessKind::Codex));
  ASSERT_TRUE(failed);
  // The leading semicolon shows that the API's reason was put in front of brew's.
  EXPECT_NE(failed->find("; Homebrew was not found at "), std::string::npos) << *failed;
  EXPECT_EQ(state(HarnessKind::Codex).phase, HarnessUpdatePhase::Failed);
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
