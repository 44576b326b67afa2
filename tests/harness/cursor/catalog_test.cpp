// Cursor's catalog: the readers of items, parameters and values, the parse
// of a models probe's output, a refresh through the real shim's models mode
// (with the max-mode ids it learns), and how the option defaults and the
// first ops are built from it.
#include "harness/cursor/catalog.hpp"
#include "harness/cursor/cursor_test_support.hpp"
#include "harness/cursor/session_task.hpp"

namespace tessarin::harness::cursor {
namespace {

using testing::CursorFixture;

// Dereferences the result without a check, so it is meant for literals in this file that are known
// to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Turns the model into its JSON text, or "none" when the item is rejected, so that one string
// comparison covers every written field and its order.
std::string read_item(std::string_view item) {
  auto model = model_from_cursor_item(parse(item));
  return model ? json::write(*model) : "none";
}

// Labels fall back to the id, and a choice's label to its value. A parameter called "effort" still
// becomes an option, and reasoningLevels stays empty. The default choice comes from the variant
// marked isDefault: with "low" in the first variant and "high" in the default one, the result is
// "high". If that variant has no value or an empty one, the first listed value is used.
TEST(CursorCatalogReaders, ItemsParametersAndDefaults) {
  struct Case {
    std::string name;
    std::string item;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"the id \"default\" is never a model", R"({"id":"default","displayName":"Auto"})", "none"},
      {"no id", R"({"displayName":"x"})", "none"},
      {"an empty id", R"({"id":""})", "none"},
      {"an empty label falls back to the id", R"({"id":"m","displayName":"","description":""})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[]})"},
      {"a description is kept", R"({"id":"m","displayName":"M","description":"fast"})",
       R"({"id":"m","label":"M","description":"fast","reasoningLevels":[],"options":[]})"},
      {"the default variant's value is the default choice",
       R"({"id":"m","parameters":[{"id":"effort","displayName":"Effort","values":[{"value":"low"},{"value":"high","displayName":"High"}]}],
           "variants":[{"params":[{"id":"effort","value":"low"}]},{"isDefault":true,"params":[{"id":"effort","value":"high"}]}]})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[{"id":"effort","label":"Effort","choices":[{"id":"low","label":"low"},{"id":"high","label":"High"}],"defaultChoice":"high"}]})"},
      {"no value in the default variant: the first value",
       R"({"id":"m","parameters":[{"id":"p","values":[{"value":"a"},{"value":"b"}]}],"variants":[{"isDefault":true,"params":[]}]})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[{"id":"p","label":"p","choices":[{"id":"a","label":"a"},{"id":"b","label":"b"}],"defaultChoice":"a"}]})"},
      {"an empty default value: the first value",
       R"({"id":"m","parameters":[{"id":"p","values":[{"value":"a"},{"value":"b"}]}],"variants":[{"isDefault":true,"params":[{"id":"p","value":""}]}]})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[{"id":"p","label":"p","choices":[{"id":"a","label":"a"},{"id":"b","label":"b"}],"defaultChoice":"a"}]})"},
      {"parameters without an id or a valid value are skipped",
       R"({"id":"m","parameters":[{"values":[{"value":"a"}]},{"id":"q","values":[{"value":""},{"displayName":"x"}]},5],"variants":"no"})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[]})"},
      {"parameters that are not a list count as none", R"({"id":"m","parameters":{"id":"p"}})",
       R"({"id":"m","label":"m","reasoningLevels":[],"options":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_item(c.item), c.model) << c.name;
}

// The checks have an order that the cases pin down: a fatal frame comes first, then the exit
// status, then the absence of a models frame. So a complete catalog is still refused when the
// probe exits with an error.
TEST(CursorCatalogReaders, ProbeOutput) {
  struct Case {
    std::string name;
    std::string out;
    // A raw wait status and not an exit code: 256 is 1 shifted left by eight bits, which the error
    // text reports as exit code 1.
    int status;
    std::string outcome;  // model ids, then "|" and the max-mode ids; or the error
  };
  // Builds the expected text with the same error constructor, so the rows hold just the message
  // and not the prefix.
  const auto protocol = [](const char* text) { return HarnessError::protocol(text).text(); };
  // Three items give two models, because the id "default" is dropped. Only "a" has a default
  // variant with max mode, hence the outcome "a,b|a".
  const std::string models =
      R"({"ev":"models","items":[{"id":"a","variants":[{"isDefault":true,"isMaxMode":true}]},{"id":"b"},{"id":"default"}]})";
  const std::vector<Case> cases = {
      {"one frame", models + "\n", 0, "a,b|a"},
      {"only the first models frame counts", models + "\n" + R"({"ev":"models","items":[{"id":"z"}]})" + "\n", 0,
       "a,b|a"},
      {"a fatal frame anywhere wins", models + "\n" + R"({"ev":"fatal","message":"signed out"})" + "\n", 0,
       protocol("signed out")},
      {"a fatal frame without a message", R"({"ev":"fatal"})", 256, protocol("Cursor model discovery failed")},
      {"a failed exit without a fatal frame", models, 256, protocol("cursor models probe exited with exit code 1")},
      {"no catalog", "noise\n{\"ev\":\"other\"}\n", 0, protocol("cursor models probe returned no catalog")},
      {"items that are not a list", R"({"ev":"models","items":{}})", 0, "|"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_models_output(c.out, c.status);
    std::string outcome;
    if (!parsed) {
      outcome = parsed.error().text();
    } else {
      // An empty outcome means that no id has been written yet, so the first one gets no comma.
      for (const auto& m : parsed->models) outcome += (outcome.empty() ? "" : ",") + m.id;
      outcome += "|";
      // The string already holds at least "|" here, so emptiness no longer marks the first id and
      // a flag is needed.
      bool first = true;
      // The comma operator keeps the append and the clearing of the flag in a single loop body.
      for (const auto& id : parsed->max_mode_ids) outcome += (first ? "" : ",") + id, first = false;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// Covers the step from catalog to wire format: defaults are filled into a set of options, then the
// steer and run operations are compared as whole JSON texts, so a changed field order fails too.
TEST(CursorOps, OptionDefaultsAndTheOpsTheEngineWrites) {
  // The choices are shorter than the values used below on purpose of the cases: "high" is not a
  // listed choice, yet a value that is already set is kept.
  const std::vector<Model> catalog = {
      {"m", "M", std::nullopt, {},
       {ModelOption{"effort", "Effort", {ModelOptionChoice{"low", "low"}}, "low"},
        ModelOption{"optimize_for", "O", {ModelOptionChoice{"cost", "c"}}, "cost"}}},
  };
  struct Case {
    std::string name;
    std::optional<std::string> model;
    std::string options;
    std::string filled;
  };
  const std::vector<Case> cases = {
      {"unset options get their defaults", "m", "{}", R"({"effort":"low","optimize_for":"cost"})"},
      {"set options stay", "m", R"({"effort":"high"})", R"({"effort":"high","optimize_for":"cost"})"},
      {"the legacy key keeps optimize_for out", "m", R"({"optimizeFor":"speed"})",
       R"({"optimizeFor":"speed","effort":"low"})"},
      {"no model", std::nullopt, "{}", "{}"},
      {"a model not in the catalog", "other", "{}", "{}"},
  };
  for (const auto& c : cases) {
    doc::ModelOptions options;
    const auto given = parse(c.options);
    for (const auto& member : given.as_object().entries) options[member.key] = member.value;
    // Works in place and adds missing keys behind the given ones. With optimizeFor set to "speed",
    // only effort is added, since the older spelling counts as a value for optimize_for.
    fill_option_defaults(catalog, c.model, options);
    json::Object out;
    for (const auto& [k, v] : options.entries) out.set(k, v);
    EXPECT_EQ(json::write(json::Value(out)), c.filled) << c.name;
  }

  // With no images and no new settings, the operation holds the prompt alone, without empty fields
  // for the rest.
  SessionInput plain{"hi", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(json::Value(steer_op(plain, {}, catalog))), R"({"op":"steer","prompt":"hi"})");
  SessionStart next;
  next.model = "m";
  // The last member carries new session settings. Its presence adds "reconfigure" and the model,
  // whose options are filled from the catalog although none were set.
  SessionInput reconfigured{"go", {"/tmp/a.png"}, std::nullopt, next};
  // The images are handed over already encoded; the path in the input above does not show up in
  // the operation.
  json::Array images;
  images.push_back(parse(R"({"type":"image","data":"AA==","mimeType":"image/png"})"));
  EXPECT_EQ(json::write(json::Value(steer_op(reconfigured, images, catalog))),
            R"({"op":"steer","prompt":"go","images":[{"type":"image","data":"AA==","mimeType":"image/png"}],)"
            R"("reconfigure":true,"model":"m","modelOptions":{"effort":"low","optimize_for":"cost"}})");

  // In contrast to a steer, a run writes unset values as null and empty lists as [].
  SessionStart start;
  start.prompt = "hello";
  start.cwd = "/repo";
  // The variables are given as B, A and expected as A, B, so the output does not depend on the
  // order in which they were listed.
  start.mcp_server = doc::McpServer{"tessarin", "/bin/mcp", {"--stdio"}, {{"B", "2"}, {"A", "1"}}};
  // The timeout is passed in seconds and written in milliseconds: 600 becomes 600000.
  EXPECT_EQ(json::write(json::Value(run_op(start, std::filesystem::path("/state/agents/x"), {}, std::chrono::seconds(600)))),
            R"({"op":"run","prompt":"hello","cwd":"/repo","model":null,"modelOptions":{},"resume":null,)"
            R"("mcp":{"name":"tessarin","command":"/bin/mcp","args":["--stdio"],"env":{"A":"1","B":"2"}},)"
            R"("storeDir":"/state/agents/x","images":[],"imageBudget":8388608,"silenceTimeoutMs":600000})");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CursorCatalog : public CursorFixture {};

TEST_F(CursorCatalog, RefreshThroughTheShimLearnsMaxModeAndFillsDefaults) {
  // The package has to be in place before the harness first starts the shim, which loads the fake
  // SDK from it.
  seed_sdk();
  const auto env_script = script(R"({"models":[
    {"id":"plain","displayName":"Plain","parameters":[{"id":"effort","values":[{"value":"low"},{"value":"high"}]}],
     "variants":[{"isDefault":true,"params":[{"id":"effort","value":"high"}]}]},
    {"id":"max","displayName":"Max","parameters":[{"id":"effort","values":[{"value":"low"}]}],
     "variants":[{"isDefault":true,"isMaxMode":true,"params":[]}]}]})");
  // The probe child reads the script from the adapter's environment.
  CursorHarness harness{CursorSettings(environment(env_script), rt::system_clock())};
  // The lambda is called on the spot and its coroutine refers to locals of the test. The checks
  // after this statement rely on run having driven it to its end.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto first = co_await harness.refresh_model_catalog(false);
    EXPECT_TRUE(first) << (first ? "" : first.error().text());
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so a failed
    // check is followed by an explicit co_return.
    if (!first) co_return;
    EXPECT_EQ(first->source, "live");
    EXPECT_EQ(first->models.size(), 2U);
    // Guards the index below, as EXPECT_EQ does not stop the test.
    if (first->models.size() != 2U) co_return;
    // "high" is the second listed value, so it can only have come from the default variant.
    EXPECT_EQ(first->models[0].options.at(0).default_choice, "high");
    auto again = co_await harness.refresh_model_catalog(false);
    EXPECT_EQ(again->source, "cache") << "fresh for 60 seconds";
  }());
  // Max mode is not a field of the models checked above; the harness keeps these ids itself as a
  // result of the refresh.
  EXPECT_EQ(harness.max_mode_ids(), (std::set<std::string>{"max"}));
  // Two refreshes but one call in the SDK's log: the second answer started no further probe.
  EXPECT_EQ(calls("models.list").size(), 1U);
}

}  // namespace
}  // namespace tessarin::harness::cursor

namespace tessarin::harness::cursor {
namespace {

// The test never asks for a refresh, so the starts themselves have to obtain the catalog that the
// defaults come from.
TEST_F(CursorCatalog, SessionStartsFillDefaultsExceptForMaxModeModels) {
  seed_sdk();
  const auto env_script = script(R"({"models":[
    {"id":"plain","parameters":[{"id":"effort","values":[{"value":"low"},{"value":"high"}]}],
     "variants":[{"isDefault":true,"params":[{"id":"effort","value":"high"}]}]},
    {"id":"max","parameters":[{"id":"effort","values":[{"value":"low"}]}],
     "variants":[{"isDefault":true,"isMaxMode":true,"params":[]}]}],
    "turns":[{"steps":[]},{"steps":[]}]})");
  CursorHarness harness{CursorSettings(environment(env_script), rt::system_clock())};
  // The order matters: the log is read by position below, with "plain" first and "max" second.
  for (const char* model : {"plain", "max"}) {
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto start_request = request("hi");
      start_request.model = model;
      auto started = co_await start(harness, std::move(start_request));
      EXPECT_TRUE(started) << (started ? "" : started.error().text());
      if (!started) co_return;
      (void)co_await until_done(*started);
      // Done ends a turn and not the session. The sender is let go and the stream awaited once
      // more, so the ending is driven here and not left over when the next model starts.
      started->inputs = {};
      (void)co_await started->stream->next();
    }());
  }
  const auto created = calls("create");
  ASSERT_EQ(created.size(), 2U);
  // The request named only the model, so the effort value was filled in from the default variant.
  EXPECT_EQ(json::write(*created[0].find("options")->find("model")),
            R"({"id":"plain","params":[{"id":"effort","value":"high"}]})");
  // The catalog lists an effort value for this model too, but a max-mode model is sent without any
  // params.
  EXPECT_EQ(json::write(*created[1].find("options")->find("model")), R"({"id":"max"})");
}

}  // namespace
}  // namespace tessarin::harness::cursor
