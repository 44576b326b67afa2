// What the adapter makes of its server's answers, without a server: the
// catalog's models and the "agent" option, the skills the server runs as
// commands, and which new request a running session takes.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "harness/opencode/catalog_models.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/opencode/server_skills.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::harness::opencode {
namespace {

using RL = doc::ReasoningLevel;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

opencode_catalog::ProviderCatalog providers(std::string_view text) {
  auto catalog = opencode_catalog::parse_provider_catalog(text);
  EXPECT_TRUE(catalog) << catalog.error().chain_text();
  return catalog ? *catalog : opencode_catalog::ProviderCatalog{};
}

TEST(OpenCodeCatalogModels, ProvidersModelsAndLevels) {
  const auto models = catalog_models(providers(R"({"all":[
    {"id":"b","name":"Bee Corp","models":{
      "zeta":{"name":"Apple","variants":{"high":{},"low":{},"turbo":{},"x-high":{},"xhigh":{}}},
      "alpha":{"name":"Zebra"},
      "mid":{}}},
    {"id":"a","models":{"one":{"variants":{"max":{},"minimal":{}}}}},
    {"id":"off","name":"Not connected","models":{"x":{}}},
    {"name":"no id","models":{"y":{}}}],"connected":["b","a"]})"));
  struct Expected {
    std::string id, label, description;
    std::vector<RL> levels;
  };
  // Providers in the order received, each one's models by label; variants
  // that name no level are skipped and the rest ascend without repeats.
  const std::vector<Expected> expected{
      {"b/zeta", "Apple", "Bee Corp", {RL::Low, RL::High, RL::Xhigh}},
      {"b/alpha", "Zebra", "Bee Corp", {}},
      {"b/mid", "mid", "Bee Corp", {}},
      {"a/one", "one", "a", {RL::Minimal, RL::Max}},
  };
  ASSERT_EQ(models.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(models[i].id, expected[i].id);
    EXPECT_EQ(models[i].label, expected[i].label);
    EXPECT_EQ(models[i].description, expected[i].description);
    EXPECT_EQ(models[i].reasoning_levels, expected[i].levels);
    EXPECT_TRUE(models[i].options.empty());
  }
  // With no connected list (or an empty one) every provider counts.
  EXPECT_EQ(catalog_models(providers(R"({"all":[{"id":"p","models":{"m":{}}}],"connected":[]})")).size(), 1u);
  EXPECT_EQ(catalog_models(providers(R"({"all":[{"id":"p","models":{"m":{}}}]})")).size(), 1u);
}

TEST(OpenCodeCatalogModels, TheAgentOptionOffersOnlyAgentsAPersonPicks) {
  const std::vector<ModelOptionChoice> server_default{{"", "Server default"}};
  const struct {
    std::string_view answer;
    std::vector<ModelOptionChoice> choices;
  } cases[] = {
      {R"({"data":[{"id":"build","name":"Build","mode":"primary"},{"id":"plan","name":"Plan"}]})",
       {{"", "Server default"}, {"build", "Build"}, {"plan", "Plan"}}},
      {R"({"data":[{"id":"general","name":"General","mode":"subagent"},{"id":"c","name":"C","hidden":true},
                   {"id":"v","name":"Visible","hidden":false,"mode":"all"}]})",
       {{"", "Server default"}, {"v", "Visible"}}},
      {R"({"data":[{"id":"","name":"Empty"},{"id":"n"},{"id":7,"name":"Seven"},{"name":"No id"},"text",
                   {"id":"x","name":3}]})",
       server_default},
      {R"({"data":{"id":"build","name":"Build"}})", server_default},
      {R"([{"id":"build","name":"Build"}])", server_default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto option = agent_option(parsed(c.answer));
    EXPECT_EQ(option.id, "agent");
    EXPECT_EQ(option.label, "Agent");
    EXPECT_EQ(option.default_choice, "");
    EXPECT_EQ(option.choices, c.choices);
  }
}

TEST(OpenCodeServerSkills, OnlyCommandsTheServerRunsAsSkillsBecomeOrMarkSkills) {
  const std::vector<Skill> on_disk{
      {"tidy", "/repo/.opencode/skills/tidy/SKILL.md", "Tidy up", std::nullopt, true},
      {"review", "/repo/.opencode/skills/review/SKILL.md", "Review", std::nullopt, true},
  };
  auto skills = on_disk;
  merge_server_skills(skills, parsed(R"([
    {"name":"tidy","source":"skill","description":"the server's words"},
    {"name":"review","source":"command","description":"a command of the same name"},
    {"name":"lint","source":"skill","description":"Lint it"},
    {"name":"bare","source":"skill"},
    {"name":"two words","source":"skill"},
    {"name":"mcp-tool","source":"mcp"},
    {"name":"nosource"},
    {"source":"skill"}])"));
  const proto::SkillCommand tidy{"tidy", proto::HarnessKind::Opencode};
  const std::vector<Skill> expected{
      {"tidy", "/repo/.opencode/skills/tidy/SKILL.md", "Tidy up", tidy, true},
      // Picking this skill must not run the command that shares its name.
      {"review", "/repo/.opencode/skills/review/SKILL.md", "Review", std::nullopt, true},
      {"lint", "opencode-skill:lint", "Lint it", proto::SkillCommand{"lint", proto::HarnessKind::Opencode}, true},
      {"bare", "opencode-skill:bare", "", proto::SkillCommand{"bare", proto::HarnessKind::Opencode}, true},
  };
  EXPECT_EQ(skills, expected);

  for (const auto* answer : {R"({"data":[{"name":"lint","source":"skill"}]})", "null", R"("skill")"}) {
    SCOPED_TRACE(answer);
    auto unchanged = on_disk;
    merge_server_skills(unchanged, parsed(answer));
    EXPECT_EQ(unchanged, on_disk);
  }
}

TEST(OpenCodeSessionReuse, ARunningSessionTakesAnotherModelOrLevelButNotALoss) {
  OpenCodeHarness h(OpenCodeSettings{env::Environment::from({}), rt::system_clock()});
  SessionStart running;
  running.cwd = "/repo";
  running.model = "fake/one";
  running.reasoning = RL::High;
  const struct {
    const char* name;
    void (*change)(SessionStart&);
    bool same;
  } cases[] = {
      {"unchanged", [](SessionStart&) {}, true},
      {"another model", [](SessionStart& s) { s.model = "fake/two"; }, true},
      {"another level", [](SessionStart& s) { s.reasoning = RL::Low; }, true},
      {"other approvals, sandbox and variables",
       [](SessionStart& s) {
         s.auto_approve = !s.auto_approve;
         s.sandbox = doc::SandboxMode::ReadOnly;
         s.env["EXTRA"] = "1";
       },
       true},
      {"no model", [](SessionStart& s) { s.model.reset(); }, false},
      {"no level", [](SessionStart& s) { s.reasoning.reset(); }, false},
      {"another folder", [](SessionStart& s) { s.cwd = "/other"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = running;
    c.change(next);
    EXPECT_EQ(h.same_session_config(running, next), c.same);
  }
  // A session begun without a model or level takes one.
  SessionStart bare;
  bare.cwd = "/repo";
  EXPECT_TRUE(h.same_session_config(bare, running));
}

TEST(OpenCodeSessionReuse, TheAdapterOffersTheLevelsListedBeforeItIsMade) {
  OpenCodeHarness h(OpenCodeSettings{env::Environment::from({}), rt::system_clock()});
  const auto infos = builtin_harness_infos();
  const auto listed = std::ranges::find(infos, HarnessKind::Opencode, &HarnessInfo::id);
  ASSERT_NE(listed, infos.end());
  EXPECT_EQ(h.reasoning_levels(), listed->reasoning_levels);
  EXPECT_EQ(h.reasoning_levels(), (std::vector<RL>{RL::Low, RL::Medium, RL::High, RL::Xhigh, RL::Max}));
}

}  // namespace
}  // namespace tessarin::harness::opencode
