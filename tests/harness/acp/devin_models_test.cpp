// Devin's catalog as Devin's command line prints it: families folded into
// models with levels and options, lead/sidekick pairings into one "fusion"
// model, the routes back to Devin's ids, the failures, and the listing run
// once for callers that wait on each other.
#include <gmock/gmock.h>

#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "base/json/text.hpp"
#include "harness/acp/acp_harness.hpp"
#include "harness/acp/devin_models.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using R = ReasoningLevel;

std::vector<std::string> summary(const DevinCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& m : catalog.models) {
    std::string line = m.id + "|" + m.label + "|";
    for (auto l : m.reasoning_levels) line += json::write(json::to_value(l)) + " ";
    for (const auto& o : m.options) line += "[" + o.id + ":" + o.label + "]";
    out.push_back(line);
  }
  return out;
}

TEST(DevinCatalog, FamiliesFoldIntoModelsAndRoutes) {
  auto catalog = parse_catalog(R"({"families":[
    {"family_label":"F","variants":[{"model_uid":"f-low","label":"F Low"},{"model_uid":"f-high","label":"F High Thinking"},
                                    {"model_uid":"f-high-fast","label":"F High Fast","cost_summary":"cheap"}]},
    {"family_label":"B","variants":[{"model_uid":"b","label":"B"},{"model_uid":"b-high","label":"B High"},
                                    {"model_uid":"f-low","label":"F Low again"}]},
    {"family_label":"S","variants":[["s-1","S Max"],["s-2","S Max"]]},
    {"variants":[{"model_uid":"adaptive","label":"Adaptive","cost_summary":null}]}]})");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_THAT(summary(*catalog), ElementsAre("f-low|F|\"low\" \"high\" [speed:Speed]", "b|B|", "b-high|B|\"high\" ",
                                             "s-1|S|\"max\" ", "s-2|S|\"max\" ", "adaptive|Adaptive|"));
  ASSERT_EQ(catalog->routes.size(), 6u);
  EXPECT_THAT(route_uids(catalog->routes[0]), ElementsAre("f-low", "f-high", "f-high-fast"));
  EXPECT_EQ(catalog->routes[0].variants[2], (RouteVariant{"f-high-fast", true, R::High}));
}

TEST(DevinCatalog, LeadSidekickPairingsBecomeFusion) {
  auto catalog = parse_catalog(R"j({"families":[
    {"family_label":"Adaptive","variants":[{"model_uid":"adaptive","label":"Adaptive"}]},
    {"family_label":"G","variants":[{"model_uid":"g-1","label":"G (A + B Fast)","cost_summary":"pairs"},
                                    {"model_uid":"g-2","label":"G (C High + B)"}]}]})j");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_THAT(summary(*catalog),
              ElementsAre("adaptive|Adaptive|", "fusion|G|\"high\" [lead:Lead][sidekick:Sidekick][speed:Fast Mode]"));
  const auto& fusion = catalog->models[1];
  EXPECT_EQ(fusion.description, std::optional<std::string>("pairs"));
  EXPECT_EQ(fusion.options[0].choices, (std::vector<ModelOptionChoice>{{"a", "A"}, {"c", "C"}}));
  EXPECT_EQ(fusion.options[1].choices, (std::vector<ModelOptionChoice>{{"b", "B"}}));
  ASSERT_EQ(catalog->routes.size(), 3u);
  EXPECT_EQ(catalog->routes[1].pair, (DevinPair{"a", "b"}));
  EXPECT_EQ(catalog->routes[2].pair, (DevinPair{"c", "b"}));
  EXPECT_EQ(slug("Claude Opus 4.5"), "claude-opus-4-5");
}

TEST(DevinCatalog, Failures) {
  struct Case {
    const char* printed;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"families":[]})", "harness protocol error: Devin returned an empty model catalog"},
           {R"({})", "harness protocol error: invalid Devin model catalog: missing field `families`"},
           {R"({"families":[{"family_label":"F"}]})", "harness protocol error: invalid Devin model catalog: missing field `variants`"},
           {R"({"families":[{"variants":[{"model_uid":" ","label":"x"}]}]})",
            "harness protocol error: invalid empty Devin model id or label"},
           {R"({"families":[],"families":[]})", "harness protocol error: invalid Devin model catalog: duplicate field"},
       }) {
    auto catalog = parse_catalog(c.printed);
    ASSERT_FALSE(catalog) << c.printed;
    EXPECT_EQ(catalog.error().text(), c.error) << c.printed;
  }
  EXPECT_THAT(parse_catalog("not json").error().text(), HasSubstr("invalid Devin model catalog: "));
}

TEST(DevinCatalog, ListingRunsTheProgramOnceForWaitingCallers) {
  harness::testing::TempDir dir;
  auto count = dir / "runs";
  auto devin = dir.script("bin/devin", "echo run >> '" + count.string() +
                                           "'\nsleep 0.2\n"
                                           "echo '{\"families\":[{\"family_label\":\"SWE\",\"variants\":[{\"model_uid\":\"swe-1\",\"label\":\"SWE\"}]}]}'");
  auto failing = dir.script("bin/devin-fails", "echo 'not signed in' >&2\nexit 3");
  auto env = env::Environment::from({{"PATH", "/usr/bin:/bin"}});
  DevinModelCache cache;
  auto results = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = rt::spawn(executor, list_devin_models(devin, std::chrono::seconds(10), cache, env, rt::system_clock()));
    auto second = rt::spawn(executor, list_devin_models(devin, std::chrono::seconds(10), cache, env, rt::system_clock()));
    auto a = co_await first.join();
    auto b = co_await second.join();
    DevinModelCache other;
    auto failed = co_await list_devin_models(failing, std::chrono::seconds(10), other, env, rt::system_clock());
    co_return std::vector<std::string>{a && *a ? (**a).front().id : "error", b && *b ? (**b).front().id : "error",
                                       failed ? "ok" : failed.error().text()};
  }());
  EXPECT_THAT(results, ElementsAre("swe-1", "swe-1", "harness protocol error: Devin models list failed (exit status: 3): not signed in"));
  std::ifstream in(count);
  std::string runs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(runs, "run\n") << "the second caller reuses the listing that finished after it started";
}

TEST(DevinCatalog, TheAdaptersCatalogComesFromTheListing) {
  harness::testing::TempDir dir;
  auto devin = dir.script("bin/devin", "echo '{\"families\":[{\"family_label\":\"SWE\",\"variants\":[{\"model_uid\":\"swe-9\",\"label\":\"SWE 9\"}]}]}'");
  auto agent = devin_agent();
  agent.executable = devin;
  AcpHarness harness(agent, env::Environment::from({{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()}}),
                     rt::system_clock());
  auto models = harness::testing::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    auto discovered = co_await harness.discover_models();
    std::vector<std::string> ids;
    if (discovered)
      for (const auto& m : *discovered) ids.push_back(m.id);
    else
      ids.push_back(discovered.error().text());
    co_return ids;
  }());
  EXPECT_THAT(models, ElementsAre("swe-9"));
}

}  // namespace
}  // namespace tessarin::harness::acp
