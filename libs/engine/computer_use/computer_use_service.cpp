/*
 * Declares the service that owns the controller. Opening finds the desktop tool and provides the
 * controller, the methods are then registered on that same instance, and stopping switches it off.
 */
#include "engine/computer_use/computer_use_service.hpp"

#include <filesystem>

#include "base/runtime/blocking.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "engine/computer_use/computer_use_methods.hpp"

namespace tessarin::engine::computer_use {

graph::ServiceDecl computer_use_service() {
  return {.name = "computer use",
          .needs = {},
          .provides = {graph::handle<ComputerUse>()},
          .method_needs = {},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            std::error_code ec;
            // Where `/proc` does not exist, as on macOS, this sets `ec`, and the search for the
            // tool gets an empty path in place of the engine's own.
            const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
            auto tool = locate_desktop_tool(scope.facts().env, ec ? std::filesystem::path() : own);
            scope.provide(
                ComputerUse::create({.backend = nullptr, .tool = std::move(tool), .clock = scope.facts().clock}));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // Off: a running tool ends at its next stop check, and the
            // preview's worker is waited for (off the runtime's threads).
            auto cu = scope.need<ComputerUse>();
            // Nothing has to be ended when there is no controller or it is already off.
            if (!cu || !cu->enabled()) co_return;
            // The closure keeps its own reference, so the controller outlives the blocking call.
            // The result is dropped, so a failure to switch off does not stop the shutdown.
            auto off = [cu] { (void)cu->set_enabled(false); };
            (void)co_await rt::run_blocking(off);
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            return register_computer_use_methods(table, scope.need<ComputerUse>());
          }};
}

}  // namespace tessarin::engine::computer_use
