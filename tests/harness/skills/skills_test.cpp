// Skills discovery over a temporary home and project: precedence, command
// names, front matter, limits and plugin roots.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/skills/discover.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using doc::HarnessKind;
using testing::ScopedEnv;
using testing::TempDir;

// `front` must end with a newline, or the closing dashes would join its last line and the front
// matter would never be closed.
std::string skill_md(const std::string& front) { return "---\n" + front + "---\nbody\n"; }

// The pointer refers into `skills`, so it is valid only while that vector lives unchanged. It is
// null when no name matches.
const Skill* find(const std::vector<Skill>& skills, const std::string& name) {
  for (const auto& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

class SkillsScan : public ::testing::Test {
protected:
  // Must stay the first member: home and repo are computed from it, and members are initialized in
  // declaration order.
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path repo = dir / "home/code/repo";
  // These two overrides keep settings of the machine running the tests from steering the scan away
  // from the temporary home.
  ScopedEnv claude_config{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv pi_dir{"PI_CODING_AGENT_DIR", std::nullopt};
  // An empty .git folder is enough to mark the repository, and creating it also creates home and
  // repo.
  void SetUp() override { std::filesystem::create_directories(repo / ".git"); }
};

TEST_F(SkillsScan, ProjectWinsOverHomeAndCommandsAreNamedByPath) {
  dir.write("home/.agents/skills/deploy/SKILL.md", skill_md("description: home one\n"));
  // The quoted blanks around the description are trimmed, so "repo one" is expected below.
  dir.write("home/code/repo/.agents/skills/deploy/SKILL.md", skill_md("description: '  repo one  '\n"));
  // A command is named by its path under commands, git/commit.md giving "git:commit", and the name
  // in its front matter is ignored.
  dir.write("home/.claude/commands/git/commit.md", skill_md("name: other\n"));
  dir.write("home/.claude/commands/notes.txt", "x");
  // Writing this file creates the sub folder, so the scan starts below the repository root and has
  // to look upwards to find the project's skills.
  dir.write("home/code/repo/sub/.keep", "");
  auto skills = skills::scan_skill_dirs(HarnessKind::ClaudeCode, repo / "sub", home, testing::process_env());
  const auto* deploy = find(skills, "deploy");
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(deploy->description, "repo one");
  EXPECT_EQ(deploy->path, (repo / ".agents/skills/deploy/SKILL.md").string());
  ASSERT_NE(find(skills, "git:commit"), nullptr);
  EXPECT_EQ(find(skills, "other"), nullptr);
  // Two remain: one deploy, as the home copy is shadowed, and git:commit. The text file adds
  // nothing.
  EXPECT_EQ(skills.size(), 2u);
  // Strictly increasing names prove both the sort order and the absence of duplicates.
  for (std::size_t i = 1; i < skills.size(); ++i) EXPECT_LT(skills[i - 1].name, skills[i].name);
}

TEST_F(SkillsScan, LooseMarkdownOnlyAtThePiRootLevel) {
  dir.write("home/.pi/skills/review.md", "plain\n");
  dir.write("home/.pi/skills/deeper/inner.md", "plain\n");
  dir.write("home/.codex/skills/review.md", "plain\n");
  // The project folder does not exist, which is no error; only the home folder contributes.
  auto pi = skills::scan_skill_dirs(HarnessKind::Pi, dir / "elsewhere", home, testing::process_env());
  ASSERT_EQ(pi.size(), 1u);
  EXPECT_EQ(pi[0].name, "review");
  EXPECT_TRUE(skills::scan_skill_dirs(HarnessKind::Codex, dir / "elsewhere", home, testing::process_env()).empty());
}

TEST_F(SkillsScan, FrontMatterRules) {
  // Front matter that is never closed drops the whole file, so neither the folder name nor the
  // declared name may appear.
  dir.write("home/.agents/skills/unclosed/SKILL.md", "---\nname: x\nbody\n");
  dir.write("home/.agents/skills/bare/SKILL.md", "no front matter\n");
  dir.write("home/.agents/skills/hidden/SKILL.md", skill_md("user-invocable: false\n"));
  // The quotes make this a string and not the boolean false, so the skill stays enabled.
  dir.write("home/.agents/skills/stringy/SKILL.md", skill_md("user-invocable: 'no'\n"));
  // A name with a space is refused and the folder name does not replace it, which leaves three
  // skills: bare, hidden and stringy.
  dir.write("home/.agents/skills/spaced/SKILL.md", skill_md("name: two words\n"));
  auto skills = skills::scan_skill_dirs(HarnessKind::Codex, dir / "elsewhere", home, testing::process_env());
  EXPECT_EQ(find(skills, "unclosed"), nullptr);
  EXPECT_EQ(find(skills, "x"), nullptr);
  ASSERT_NE(find(skills, "bare"), nullptr);
  EXPECT_EQ(find(skills, "bare")->description, "");
  EXPECT_TRUE(find(skills, "bare")->enabled);
  ASSERT_NE(find(skills, "hidden"), nullptr);
  EXPECT_FALSE(find(skills, "hidden")->enabled);
  ASSERT_NE(find(skills, "stringy"), nullptr);
  EXPECT_TRUE(find(skills, "stringy")->enabled);
  EXPECT_EQ(skills.size(), 3u);
}

TEST_F(SkillsScan, FileSizeLimit) {
  // The limit is inclusive: exactly max_file_bytes is read, and one byte more drops the file.
  dir.write("home/.agents/skills/fits/SKILL.md", std::string(skills::max_file_bytes, 'a'));
  dir.write("home/.agents/skills/over/SKILL.md", std::string(skills::max_file_bytes + 1, 'a'));
  auto skills = skills::scan_skill_dirs(HarnessKind::Codex, dir / "elsewhere", home, testing::process_env());
  EXPECT_NE(find(skills, "fits"), nullptr);
  EXPECT_EQ(find(skills, "over"), nullptr);
}

TEST_F(SkillsScan, DepthLimitAndSymlinkCycles) {
  std::string deep = "home/.agents/skills";
  // Builds d0 to d11, twelve nested folders, so edge is the thirteenth level below skills.
  for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
  dir.write(deep + "/edge/SKILL.md", "x\n");  // level 13: not read
  dir.write("home/.agents/skills/d0/d1/shallow/SKILL.md", "x\n");
  // The link leads back to the folder being scanned and so contains itself. The scan must still
  // end and find shallow.
  std::filesystem::create_directory_symlink(home / ".agents/skills", home / ".agents/skills/d0/loop");
  auto skills = skills::scan_skill_dirs(HarnessKind::Codex, dir / "elsewhere", home, testing::process_env());
  EXPECT_NE(find(skills, "shallow"), nullptr);
  EXPECT_EQ(find(skills, "edge"), nullptr);
}

TEST_F(SkillsScan, EntryBudgetStopsTheScan) {
  // Empty files that are not skills use up the budget too. It is spent in .agents and is not
  // renewed for .codex, so late is never reached.
  for (std::size_t i = 0; i < skills::max_entries; ++i) dir.write("home/.agents/skills/a/f" + std::to_string(i), "");
  dir.write("home/.codex/skills/late/SKILL.md", "x\n");
  auto skills = skills::scan_skill_dirs(HarnessKind::Codex, dir / "elsewhere", home, testing::process_env());
  EXPECT_EQ(find(skills, "late"), nullptr);
}

TEST_F(SkillsScan, PluginRootsRespectTheirProject) {
  auto install = dir / "plugins/review-1";
  dir.write("plugins/review-1/skills/lint/SKILL.md", "x\n");
  dir.write("plugins/other-1/skills/fmt/SKILL.md", "x\n");
  // The part of the key before the @ becomes the prefix, so review@market gives "review:lint"
  // whatever its install folder is called. An entry without projectPath applies everywhere; the
  // other one is bound to a different project and is left out.
  dir.write("home/.claude/plugins/installed_plugins.json",
            R"({"plugins":{"review@market":[{"installPath":")" + install.string() +
                R"("}],"other@market":[{"installPath":")" + (dir / "plugins/other-1").string() +
                R"(","projectPath":"/somewhere/else"}]}})");
  auto skills = skills::scan_skill_dirs(HarnessKind::ClaudeCode, repo, home, testing::process_env());
  EXPECT_NE(find(skills, "review:lint"), nullptr);
  EXPECT_EQ(find(skills, "other:fmt"), nullptr);
}

TEST(Skills, AgentsSkillsFolders) {
  EXPECT_TRUE(skills::is_agents_skills_dir("/h/.agents/skills"));
  EXPECT_TRUE(skills::is_agents_skills_dir("/h/.agents/skills/deploy/SKILL.md"));
  EXPECT_FALSE(skills::is_agents_skills_dir("/h/.claude/skills/deploy"));
  EXPECT_FALSE(skills::is_agents_skills_dir("/h/agents/skills"));
}

TEST(Skills, DiscoverRunsTheScanForTheHomeFolder) {
  TempDir dir;
  dir.write("home/.agents/skills/deploy/SKILL.md", "x\n");
  // HOME must be set before process_env() is called below, since discover_skills is given no home
  // folder of its own.
  ScopedEnv home("HOME", (dir / "home").string());
  auto found = testing::run(skills::discover_skills(HarnessKind::Devin, dir / "nowhere", testing::process_env()));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "deploy");
}

}  // namespace
}  // namespace tessarin::harness

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "harness/skills/commands_cache.hpp"

namespace tessarin::harness {
namespace {

TEST(CommandsCache, ConcurrentCallsShareOneProbeAndLaterCallsProbeAgain) {
  testing::JumpingClock clock;
  skills::CommandsCache cache;
  int probes = 0;
  // The coroutine reads its captures through the closure, so the closure must outlive every run;
  // as a local of the test it does.
  skills::CommandsProbe probe = [&]() -> rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> {
    ++probes;
    co_await rt::sleep(clock, std::chrono::milliseconds(10));  // lets the second call queue up
    co_return std::vector<doc::SlashCommand>{{"review", "Review the diff", std::nullopt}};
  };
  auto total = testing::run([&]() -> rt::Awaitable<std::size_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both calls are spawned before either is joined, so the second can arrive while the first
    // one's probe is still sleeping.
    auto a = rt::spawn(ex, skills::cached_commands(cache, "/w", probe, clock));
    auto b = rt::spawn(ex, skills::cached_commands(cache, "/w", probe, clock));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // A failed join or probe counts as 0 and a success as 1, so a total of 2 means both callers
    // received the single command.
    co_return (ra && *ra ? (*ra)->size() : 0) + (rb && *rb ? (*rb)->size() : 0);
  }());
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(probes, 1);
  testing::run(rt::sleep(clock, std::chrono::milliseconds(1)));  // time passes before the next call
  // One millisecond later the finished result is not reused, and the probe count goes from 1 to 2.
  auto later = testing::run(skills::cached_commands(cache, "/w", probe, clock));
  ASSERT_TRUE(later);
  EXPECT_EQ(probes, 2);
}

TEST(CommandsCache, FailuresAreNotStored) {
  testing::JumpingClock clock;
  skills::CommandsCache cache;
  skills::CommandsProbe failing = []() -> rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> {
    co_return harness_fail(HarnessError::protocol("probe failed"));
  };
  auto result = testing::run(skills::cached_commands(cache, "/w", failing, clock));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "harness protocol error: probe failed");
  // The entry stays empty after a failure, so a later call cannot be handed the old error.
  EXPECT_FALSE(cache.entry);
}

}  // namespace
}  // namespace tessarin::harness
