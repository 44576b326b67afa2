// SetHarnessEnabled through the method table: the refusals with their
// texts, a change saved once with the harness list as the reply, and a
// request for what already holds that changes and saves nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_updates/harness_methods.hpp"

namespace tessarin::engine::commands {
namespace {

using harness::HarnessKind;
using ::testing::ElementsAre;

// Each test gets a fresh registry, save log and method table, so a kind turned off in one test is
// on again in the next. saved gets one entry per save, each the full list of disabled kinds, so
// its size counts the saves and its last entry is what was stored last.
struct HarnessEnablement : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<harness::HarnessRegistry> harnesses = std::make_shared<harness::HarnessRegistry>();
  std::vector<std::vector<HarnessKind>> saved;
  std::shared_ptr<const dispatch::MethodTable> methods;

  HarnessEnablement() {
    // Claude Code and Codex installed, Cursor not; the mock as always.
    for (auto [kind, installed] : {std::pair{HarnessKind::Mock, true}, {HarnessKind::ClaudeCode, true},
                                   {HarnessKind::Codex, true}, {HarnessKind::Cursor, false}}) {
      harness::HarnessFactory factory;
      factory.info.id = kind;
      factory.info.name = std::string(proto::harness_id(kind));
      // installed is copied into the lambda because the registry keeps the factory after this loop
      // round is over.
      factory.available = [installed] { return installed; };
      // Building succeeds but yields a null adapter, so nothing in these tests may call through
      // one.
      factory.make = [] { return harness::HarnessResult<harness::HarnessPtr>(harness::HarnessPtr{}); };
      harnesses->register_factory(kind, std::move(factory));
    }
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(agent_updates::register_harness_methods(
        builder, {.harnesses = harnesses,
                  .save_disabled = [this](const std::vector<HarnessKind>& off) { saved.push_back(off); },
                  .clock = rt::system_clock()}));
    // Freezing consumes the builder, so all registration has to come before it.
    methods = std::move(builder).freeze();
  }

  // Folds the three outcomes into one string that a test can compare: a task that did not finish,
  // a refusal by the method, or the list as "id=on " and "id=off " pieces in reply order.
  std::string set(std::string_view params) {
    // The parse result is dereferenced unchecked, so params must be valid JSON even where a
    // refusal is expected.
    auto ran = rt::block_on(runtime, methods->arm(api::Method::SetHarnessEnabled)->run(api::params_envelope(*json::parse(params))));
    if (!ran) return "task failed: " + ran.error().message();
    const dispatch::CallResult& result = *ran;
    if (!result) return "err: " + result.error().text();
    // The reply: each kind with whether it is enabled.
    std::string out;
    for (const auto& info : std::get<json::Value>(*result).as_array()) {
      const auto* on = info.find("enabled");
      out += std::string(info.find("id")->as_string()) + "=" + (on && on->as_bool() ? "on " : "off ");
    }
    return out;
  }
};

TEST_F(HarnessEnablement, Refusals) {
  const struct {
    std::string_view params, error;
  } cases[] = {
      {R"({"harness":"grok","enabled":true})", "err: unknown harness Grok"},
      {R"({"harness":"grok","enabled":false})", "err: unknown harness Grok"},
      {R"({"harness":"mock","enabled":true})", "err: Mock cannot be enabled from Settings"},
      {R"({"harness":"cursor","enabled":true})", "err: Cursor CLI is not installed on this device"},
      {R"({"harness":"codex"})", "err: bad params: missing field `enabled`"},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.params), c.error) << c.params;
  // The list opens with the mock, so "moc" means success; a refusal would start with "err".
  ASSERT_EQ(set(R"({"harness":"codex","enabled":false})").substr(0, 3), "moc");
  // Codex is off and Cursor is not installed, so Claude Code is the last one left. The mock is
  // available but does not count.
  EXPECT_EQ(set(R"({"harness":"claude-code","enabled":false})"), "err: cannot disable the last enabled harness");
  EXPECT_THAT(harnesses->disabled(), ElementsAre(HarnessKind::Codex));
  // The one save is Codex being turned off; the refused calls before and after it added none.
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(HarnessEnablement, ChangesAreSavedOnce) {
  auto off = set(R"({"harness":"codex","enabled":false})");
  EXPECT_THAT(off, ::testing::HasSubstr("codex=off"));
  EXPECT_THAT(off, ::testing::HasSubstr("claude-code=on"));
  EXPECT_THAT(harnesses->disabled(), ElementsAre(HarnessKind::Codex));

  // Already so: nothing changes, nothing is saved.
  EXPECT_EQ(set(R"({"harness":"codex","enabled":false})"), off);
  // Cursor is not installed and so already reads as off. It is not added to the disabled list
  // either.
  EXPECT_EQ(set(R"({"harness":"cursor","enabled":false})"), off);
  EXPECT_EQ(set(R"({"harness":"mock","enabled":false})"), off);
  EXPECT_EQ(set(R"({"harness":"claude-code","enabled":true})"), off);
  EXPECT_THAT(saved, ElementsAre(ElementsAre(HarnessKind::Codex)));

  // Enabling removes every mention of the kind.
  harnesses->set_disabled({HarnessKind::Codex, HarnessKind::Cursor, HarnessKind::Codex});
  // set_disabled on the registry goes past the save hook, so the last saved entry below comes from
  // this call: Codex, Cursor, Codex becomes just Cursor.
  EXPECT_THAT(set(R"({"harness":"codex","enabled":true})"), ::testing::HasSubstr("codex=on"));
  EXPECT_THAT(harnesses->disabled(), ElementsAre(HarnessKind::Cursor));
  EXPECT_THAT(saved.back(), ElementsAre(HarnessKind::Cursor));
}

}  // namespace
}  // namespace tessarin::engine::commands
