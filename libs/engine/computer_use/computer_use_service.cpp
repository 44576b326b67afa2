#include "engine/computer_use/computer_use_service.hpp"

#include <filesystem>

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
            const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
            auto tool = locate_desktop_tool(scope.facts().env, ec ? std::filesystem::path() : own);
            scope.provide(ComputerUse::create({.backend = nullptr, .tool = std::move(tool)}));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // The preview's worker ends with it; a running tool ends at its next stop check.
            if (auto cu = scope.need<ComputerUse>(); cu && cu->enabled()) (void)cu->set_enabled(false);
            co_return;
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto cu = scope.need<ComputerUse>();
            return table.add_family(api::MethodFamily::ComputerUse, [cu](const api::MethodInfo& method, json::Value params) {
              return handle_computer_use(cu, method, std::move(params));
            });
          }};
}

}  // namespace tessarin::engine::computer_use
