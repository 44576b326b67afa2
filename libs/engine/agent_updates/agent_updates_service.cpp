/*
 * Wires the update service into the engine's service graph through callbacks for opening, stopping
 * and registering methods. Opening builds the service from the harness registry and the scope's
 * facts, starts its background loop and provides it to the scope. The stop and method callbacks
 * fetch that same object back from the scope. The preferences file is used by the methods alone,
 * to store which kinds are switched off.
 */
#include "engine/agent_updates/agent_updates_service.hpp"

#include <algorithm>

#include "engine/agent_updates/harness_updates.hpp"
#include "engine/agent_updates/background_loop.hpp"
#include "engine/agent_updates/harness_methods.hpp"
#include "engine/agent_updates/update_methods.hpp"
#include "harness/registry/harness_prefs_file.hpp"

namespace tessarin::engine::agent_updates {

graph::ServiceDecl agent_updates_service() {
  return {.name = "agent updates",
          .needs = {graph::handle<harness::HarnessRegistry>()},
          .provides = {graph::handle<HarnessUpdates>()},
          .method_needs = {graph::handle<harness::executable::ExecutableCache>(), graph::handle<harness::HarnessPrefsFile>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto registry = scope.need<harness::HarnessRegistry>();
            // Having no registry is not an error: opening succeeds but provides nothing, which is
            // why the stop callback tests its lookup for null.
            if (!registry) return {};
            const auto& facts = scope.facts();
            // Kinds the user switched off start dormant; the registry's
            // availability checks run in the first check, right after.
            std::vector<HarnessKind> enabled;
            const auto off = registry->disabled();
            // The mock kind is left out even when nobody switched it off: kinds {Mock, A, B} with
            // B switched off give {A}.
            for (auto kind : registry->kinds())
              if (kind != HarnessKind::Mock && std::find(off.begin(), off.end(), kind) == off.end())
                enabled.push_back(kind);
            // Stays null when the facts carry no executor, so the stop callback tests the pointer
            // before it shuts the client down.
            std::shared_ptr<http::Client> client;
            // Plain http only reaches loopback hosts (test fakes); the rest is https.
            if (facts.executor)
              client = std::make_shared<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            auto updates = HarnessUpdates::open({.data_dir = facts.data_dir,
                                                 .registry = registry,
                                                 .enabled = std::move(enabled),
                                                 .executor = facts.executor,
                                                 .env = facts.env,
                                                 .clock = facts.clock,
                                                 .http = client});
            // Checks at start and then on its schedule, the change watch,
            // automatic updates.
            updates->spawn_background([updates]() { return background_update_loop(updates); });
            // The loop's closure already holds its own shared copy, so moving this pointer into
            // the scope must come after the spawn and leaves the loop's copy intact.
            scope.provide(std::move(updates));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto updates = scope.need<HarnessUpdates>()) {
              // The service ends before its HTTP client does, so its work is not left running on a
              // client that is already shut down. The local pointer keeps the configuration
              // readable for the next line.
              co_await updates->shutdown();
              if (auto client = updates->config().http) client->shutdown();
            }
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            // An error here is returned at once, and the harness methods below are then not
            // registered.
            if (auto r = register_update_methods(table, scope.need<HarnessUpdates>(), scope.need<harness::HarnessRegistry>(),
                                                 scope.facts().env, scope.facts().clock,
                                                 scope.need<harness::executable::ExecutableCache>());
                !r)
              return r;
            // Captured by value in the save callback, which therefore keeps the file object alive
            // for as long as the callback exists.
            auto file = scope.need<harness::HarnessPrefsFile>();
            return register_harness_methods(
                table, {.harnesses = scope.need<harness::HarnessRegistry>(),
                        .save_disabled =
                            [file](const std::vector<harness::HarnessKind>& disabled) {
                              // The file's title settings stay as they are.
                              [[maybe_unused]] auto saved =
                                  file->update([&](harness::HarnessPrefs& prefs) { prefs.disabled = disabled; });
                            },
                        .updates = scope.need<HarnessUpdates>(),
                        .data_dir = scope.facts().data_dir,
                        .clock = scope.facts().clock});
          }};
}

}  // namespace tessarin::engine::agent_updates
