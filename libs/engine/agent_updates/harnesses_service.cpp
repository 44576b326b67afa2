/*
 * Opening this service makes the cache of program versions, then the registry that consults it for
 * what can be installed, then registers a factory for each kind, and hands both objects to the
 * scope at the end. The factories written out here build no adapter yet: they hold an environment
 * copy, the clock's address and, for Claude, a share of the cache, and make the adapter when
 * called.
 */
#include "engine/agent_updates/harnesses_service.hpp"

#include "engine/agent_updates/agent_install.hpp"
#include "harness/acp/acp_harness.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/claude/paths.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/cursor/cursor_harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/pi/pi_harness.hpp"
#include "harness/registry/harness_prefs.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::agent_updates {

using harness::HarnessKind;

graph::ServiceDecl harnesses_service() {
  return {.name = "harnesses",
          .needs = {graph::handle<harness::HarnessPrefs>()},
          .provides = {graph::handle<harness::HarnessRegistry>(),
                       graph::handle<harness::executable::ExecutableCache>()},
          // The table of agent adapters, with the user's choice of agents;
          // a kind is installable where this domain has a way to install it.
          // The adapters, the installs and whoever else looks for a program
          // share one cache of program versions, so an install's forget
          // reaches them all.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto prefs = scope.need<harness::HarnessPrefs>();
            // The factories below keep this clock's address, so the clock has to outlive the
            // registry that holds them.
            const rt::Clock& clock = scope.facts().clock;
            const auto& env = scope.facts().env;
            auto executables = std::make_shared<harness::executable::ExecutableCache>(clock, env);
            // The install check runs after this function has returned, so it owns a copy of the
            // environment and a share of the cache. Capturing references to these locals would
            // leave it dangling.
            auto harnesses = std::make_shared<harness::HarnessRegistry>(
                *prefs, [env, executables](HarnessKind kind) { return can_install(kind, env, *executables); });
            // The mock needs no program on disk and so reports itself available without a search.
            // Its clock is captured as a pointer because capturing the reference by name would
            // copy the clock itself.
            harness::HarnessFactory mock{
                .info = {HarnessKind::Mock, "Mock", true, harness::SteeringModeName::StepBoundary,
                         {harness::ReasoningLevel::Medium}, true, false, std::nullopt},
                .available = [] { return true; },
                .make = [env = scope.facts().env, clock = &clock]() -> harness::HarnessResult<harness::HarnessPtr> {
                  return std::make_shared<harness::MockHarness>(harness::mock::base_script(), env, *clock);
                }};
            harnesses->register_factory(HarnessKind::Mock, std::move(mock));
            harnesses->register_factory(HarnessKind::Codex, harness::codex_factory(env, clock, executables));
            harnesses->register_factory(HarnessKind::Pi, harness::pi::pi_factory(env, clock, executables));
            harnesses->register_factory(HarnessKind::Cursor, harness::cursor::cursor_factory(env, clock, executables));
            // These four kinds go through one adapter factory, told apart by the kind passed in.
            for (auto kind : {HarnessKind::Devin, HarnessKind::Grok, HarnessKind::Hermes, HarnessKind::Antigravity})
              harnesses->register_factory(kind, harness::acp::acp_factory(kind, env, clock, executables));
            harnesses->register_factory(HarnessKind::Opencode, harness::opencode::opencode_factory(env, clock, executables));
            // Picks the Claude row out of the built-in infos. If there were no such row, no Claude
            // factory would be registered.
            for (auto& info : harness::builtin_harness_infos()) {
              if (info.id != HarnessKind::ClaudeCode) continue;
              harness::HarnessFactory claude{
                  .info = std::move(info),
                  .available = [env, executables] {
                    // The search runs whenever availability is asked, not once at registration.
                    return harness::claude::find_executable(std::nullopt, env, *executables).has_value();
                  },
                  .make = [env, clock = &clock, executables]() -> harness::HarnessResult<harness::HarnessPtr> {
                    return std::make_shared<harness::claude::ClaudeHarness>(
                        env, harness::claude::ClaudeSettings{.clock = *clock, .executables = executables});
                  }};
              // The row was moved into the factory above, so its id must not be read here.
              harnesses->register_factory(HarnessKind::ClaudeCode, std::move(claude));
            }
            // Moving empties the local pointer, so every registration has to come before this
            // line.
            scope.provide(std::move(harnesses));
            scope.provide(std::move(executables));
            return {};
          }};
}

}  // namespace tessarin::engine::agent_updates
