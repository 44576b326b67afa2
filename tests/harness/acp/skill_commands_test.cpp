// Commands from an ACP agent's own skill folders: the front-matter lookup
// (plain, quoted and block values), the first sentence of a description,
// files that do not count, and the merge with the announced commands
// (hidden names dropped, skills not announced added after them, a failed
// discovery answered by the skills alone).
#include <gmock/gmock.h>

#include "acp_test_support.hpp"
#include "harness/acp/skill_commands.hpp"

namespace tessarin::harness::acp::testing {
namespace {

using ::testing::ElementsAre;

TEST(AcpSkillCommands, FrontMatterValues) {
  struct Case {
    const char* front_matter;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name: fmt\ndescription: Formats code.", "Formats code."},
      {"description: \"Quoted text\"", "Quoted text"},
      {"description: 'single'", "single"},
      {"description: >\n  first line\n\tsecond line\nother: x", "first line second line"},
      {"description: |-\n  only line", "only line"},
      {"description:\nname: x", ""},
      {"descriptions: wrong key", std::nullopt},
      {" description: indented key", std::nullopt},
      {"name: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.front_matter, "description"), c.want) << c.front_matter;
}

TEST(AcpSkillCommands, SkillFilesInTheAgentsFolders) {
  harness::testing::TempDir dir;
  dir.write("a/zeta/SKILL.md", "---\nname: zeta\ndescription: Formats code. Use it before commits.\n---\nbody\n");
  dir.write("a/alpha/SKILL.md", "---\nname: alpha\ndescription: >\n  Two lines\n  joined\n---\n");
  dir.write("a/nofront/SKILL.md", "name: nofront\n");
  dir.write("a/unclosed/SKILL.md", "---\nname: unclosed\n");
  dir.write("a/noname/SKILL.md", "---\ndescription: nameless\n---\n");
  dir.write("a/other.md", "---\nname: loose\n---\n");
  dir.write("b/again/SKILL.md", "---\nname: zeta\ndescription: a second zeta\n---\n");
  dir.write("b/plain/SKILL.md", "---\nname: \"plain\"\n---\n");
  auto commands = skill_commands({dir / "a", dir / "missing", dir / "b"});
  EXPECT_THAT(commands, ElementsAre(doc::SlashCommand{"alpha", "Two lines joined", std::nullopt},
                                    doc::SlashCommand{"zeta", "Formats code.", std::nullopt},
                                    doc::SlashCommand{"plain", "", std::nullopt}));
}

TEST(AcpSkillCommands, MergeWithTheAnnouncedCommands) {
  using Commands = std::vector<doc::SlashCommand>;
  const Commands announced{{"plan", "Make a plan", std::nullopt}, {"secret", "hidden", std::nullopt},
                           {"fmt", "the agent's own", std::nullopt}};
  const Commands skills{{"fmt", "from a skill", std::nullopt}, {"review", "Reviews.", std::nullopt}};
  auto merged = merge_skill_commands(announced, {"secret"}, skills);
  ASSERT_TRUE(merged);
  EXPECT_THAT(*merged, ElementsAre(announced[0], announced[2], skills[1]));

  auto failed = [] { return HarnessResult<Commands>(harness_fail(HarnessError::protocol("probe failed"))); };
  auto alone = merge_skill_commands(failed(), {}, skills);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, skills);
  auto none = merge_skill_commands(failed(), {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "harness protocol error: probe failed");
}

class AcpSkillFolders : public AcpFixture {};

TEST_F(AcpSkillFolders, AdapterCommandsCarryTheAgentsSkillsWithoutItsHiddenOnes) {
  harness::testing::ScopedEnv scenario("FAKE_ACP_SCENARIO", "basic");
  harness::testing::ScopedEnv log_file("FAKE_ACP_LOG", log.string());
  dir.write("gemini/config/skills/review/SKILL.md", "---\nname: review\ndescription: Reviews the diff. Then more.\n---\n");
  auto agent = fake_agent();
  const auto skills_root = dir / "gemini/config/skills";
  agent.skill_dirs = [skills_root](const env::Environment&) { return std::vector<std::filesystem::path>{skills_root}; };
  agent.hidden_commands = {"plan"};
  AcpHarness harness(agent, environment(), rt::system_clock());
  auto missing_agent = agent;
  missing_agent.executable = dir / "no-such-agent";
  AcpHarness missing(missing_agent, environment(), rt::system_clock());
  std::filesystem::create_directories(repo);
  auto names = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto joined = [](const HarnessResult<std::vector<doc::SlashCommand>>& listed) {
      if (!listed) return "error: " + listed.error().text();
      std::string text;
      for (const auto& c : *listed) text += (text.empty() ? "" : ",") + c.name + "=" + c.description;
      return text;
    };
    out.push_back(joined(co_await harness.builtin_commands()));
    out.push_back(joined(co_await harness.list_commands(repo)));
    out.push_back(joined(co_await missing.builtin_commands()));
    co_return out;
  }());
  EXPECT_THAT(names, ElementsAre("review=Reviews the diff.", "review=Reviews the diff.", "review=Reviews the diff."));
}

TEST(AcpSkillCommands, AntigravityLooksInItsGeminiHome) {
  auto env = env::Environment::from({{"HOME", "/home/u"}, {"GEMINI_HOME", "/g"}});
  auto dirs = antigravity_agent().skill_dirs(env);
  EXPECT_THAT(dirs, ElementsAre(std::filesystem::path("/g/config/skills"), std::filesystem::path("/g/antigravity-cli/skills")));
  EXPECT_FALSE(hermes_agent().skill_dirs);
}

}  // namespace
}  // namespace tessarin::harness::acp::testing
