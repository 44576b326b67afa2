// The title settings: an agent must be enabled and able to write titles,
// and a model needs its agent.
#include "base/json/codec.hpp"
#include "engine/sessions/session_methods.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

TEST(TitleSettings, ChoicesAndRefusals) {
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  // Both agents are registered with the same data apart from their kind, and ClaudeCode is left
  // out on purpose for the last check.
  for (auto kind : {harness::HarnessKind::Codex, harness::HarnessKind::Opencode})
    harnesses->register_factory(kind, {.info = {kind, "Agent", true, {}, {}, true, false, std::nullopt},
                                       .available = [] { return true; },
                                       .make = nullptr});
  // Folds both outcomes into one string, a refusal as "err: " and its text, a success as JSON, so
  // each check is a single comparison.
  auto set = [&](harness::TitleSettings wanted) {
    auto handle = rt::spawn(runtime.executor(), sessions::set_title_settings(*harnesses, wanted));
    auto out = rt::block_on(runtime, handle.join());
    if (!out) return "err: " + out.error().message();
    return json::write(json::to_value(*out));
  };
  EXPECT_EQ(set({std::nullopt, "m"}), "err: Choose a title harness before choosing a model");
  // Choosing neither is accepted and gives both back as null.
  EXPECT_EQ(set({std::nullopt, std::nullopt}), R"({"harness":null,"model":null})");
  // A model of nothing but spaces counts as no model, not as a refusal.
  EXPECT_EQ(set({harness::HarnessKind::Codex, "   "}), R"({"harness":"codex","model":null})");
  EXPECT_EQ(set({harness::HarnessKind::Codex, "gpt-x"}), R"({"harness":"codex","model":"gpt-x"})");
  // Opencode is registered and available just like Codex, so its refusal follows from the kind.
  // ClaudeCode below gets the same text without being registered.
  EXPECT_EQ(set({harness::HarnessKind::Opencode, std::nullopt}),
            "err: Choose an enabled harness that supports title generation");
  EXPECT_EQ(set({harness::HarnessKind::ClaudeCode, std::nullopt}),
            "err: Choose an enabled harness that supports title generation");
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
