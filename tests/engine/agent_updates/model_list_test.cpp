// ListModels through the method table: the adapter's catalog as the reply,
// and the agent's errors as their display texts.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_updates/harness_methods.hpp"
#include "harness/mock/mock_harness.hpp"

namespace tessarin::engine::commands {
namespace {

using harness::HarnessKind;

struct ModelList : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<harness::HarnessRegistry> harnesses = std::make_shared<harness::HarnessRegistry>();
  std::shared_ptr<const dispatch::MethodTable> methods;

  ModelList() {
    // The mock goes in as a finished adapter with no scripted events, so its catalog is available
    // without a factory.
    harnesses->insert_ready(HarnessKind::Mock, std::make_shared<harness::MockHarness>(std::vector<doc::AgentEvent>{},
        env::Environment::from_process(), rt::system_clock()));
    // Codex's program is found, but its adapter cannot be built.
    harness::HarnessFactory broken;
    broken.info.id = HarnessKind::Codex;
    // Reported as available so that the call gets as far as make and returns its error, not the
    // one for a missing program.
    broken.available = [] { return true; };
    broken.make = [] {
      return harness::HarnessResult<harness::HarnessPtr>(
          harness::harness_fail(harness::HarnessError::protocol("codex app-server did not start")));
    };
    harnesses->register_factory(HarnessKind::Codex, std::move(broken));
    dispatch::MethodTableBuilder builder;
    // No save hook is given, since listing models does not change which agents are enabled.
    EXPECT_TRUE(agent_updates::register_harness_methods(builder, {.harnesses = harnesses, .clock = rt::system_clock()}));
    methods = std::move(builder).freeze();
  }
  // Gives the model ids in reply order, each followed by a space, or the error text. A success
  // with an empty catalog would give an empty string.
  std::string call(std::string_view params) {
    auto ran = rt::block_on(runtime, methods->arm(api::Method::ListModels)->run(api::params_envelope(*json::parse(params))));
    if (!ran) return "task failed: " + ran.error().message();
    const dispatch::CallResult& result = *ran;
    if (!result) return "err: " + result.error().text();
    std::string ids;
    for (const auto& model : std::get<json::Value>(*result).as_array())
      ids += std::string(model.find("id")->as_string()) + " ";
    return ids;
  }
};

TEST_F(ModelList, CatalogOrTheAgentsError) {
  // Grok is a known kind with nothing registered, so its program counts as not found, while "nope"
  // is no kind at all and fails while the params are read. Forcing a refresh does not change the
  // mock's list.
  const struct {
    std::string_view params, reply;
  } cases[] = {
      {R"({"harness":"mock"})", "mock-1 mock-fable-5 "},
      {R"({"harness":"mock","force":true})", "mock-1 mock-fable-5 "},
      {R"({"harness":"grok","force":false})", "err: harness binary not found: Grok"},
      {R"({"harness":"codex"})", "err: harness protocol error: codex app-server did not start"},
      {R"({"harness":"nope"})", "err: bad params: "},
  };
  for (const auto& c : cases) {
    auto got = call(c.params);
    // For bad params only the prefix is compared; the other replies must match in full, trailing
    // space included.
    if (c.reply == "err: bad params: ") EXPECT_TRUE(got.starts_with(c.reply)) << got;
    else EXPECT_EQ(got, c.reply) << c.params;
  }
}

}  // namespace
}  // namespace tessarin::engine::commands
