#include "engine/terminals/terminals_service.hpp"

#include "engine/repos/project_setup.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/terminals/terminal_methods.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::terminals {

namespace {

// Project actions in the engine's terminals.
class ActionTerminals final : public repos::SetupTerminals {
public:
  explicit ActionTerminals(std::shared_ptr<Terminals> terminals) : terminals_(std::move(terminals)) {}

  Result<api::StartedProjectAction> open_setup_terminal(const api::ProjectAction& action,
                                                        const std::filesystem::path& project,
                                                        const std::filesystem::path& worktree) override {
    return terminals_->open_for_chat(action, project, worktree, 120, 32, true);
  }
  Result<void> bind_terminal_to_chat(std::string_view terminal_id, std::string_view chat_id) override {
    return terminals_->set_chat(terminal_id, std::string(chat_id));
  }
  Result<api::StartedProjectAction> open_action_terminal(const api::ProjectAction& action,
                                                         const std::filesystem::path& project,
                                                         const std::filesystem::path& worktree, std::uint16_t cols,
                                                         std::uint16_t rows, bool always_worktree) override {
    return terminals_->open_for_chat(action, project, worktree, cols, rows, always_worktree);
  }

private:
  std::shared_ptr<Terminals> terminals_;
};

}  // namespace

graph::ServiceDecl terminals_service() {
  return {.name = "terminals",
          .needs = {},
          .provides = {graph::handle<Terminals>(), graph::handle<repos::SetupTerminals>()},
          .method_needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<repos::RepoContext>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto terminals = Terminals::create({.executor = facts.executor, .env = facts.env});
            scope.provide(std::shared_ptr<repos::SetupTerminals>(std::make_shared<ActionTerminals>(terminals)));
            scope.provide(std::move(terminals));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto terminals = scope.need<Terminals>()) co_await terminals->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_terminal_methods(table, {.terminals = scope.need<Terminals>(),
                                                     .registry = scope.need<workspace::WorkspaceHost>(),
                                                     .repos = scope.need<repos::RepoContext>()});
          }};
}

}  // namespace tessarin::engine::terminals
