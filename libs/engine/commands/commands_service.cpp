#include "engine/commands/commands_service.hpp"

#include "doc/registry/tables.hpp"
#include "engine/commands/chat_commands.hpp"
#include "engine/commands/command_methods.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/project_setup.hpp"
#include "engine/sessions/harness_prefs_file.hpp"
#include "engine/sessions/queue_probe.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_registry_link.hpp"
#include "engine/sessions/titles.hpp"

namespace tessarin::engine::commands {

namespace {

// What a run needs to start a new worktree's setup action: the projects'
// rows, their actions, the terminals they run in and where set-ups wait.
std::shared_ptr<const repos::ProjectSetup> project_setup(const graph::ServiceScope& scope) {
  auto setup = std::make_shared<repos::ProjectSetup>();
  setup->device_id = scope.facts().device_id;
  if (auto host = scope.need<workspace::WorkspaceHost>())
    setup->find_space = [host](std::string_view id) {
      return host->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id); });
    };
  setup->project_actions = scope.need<repos::ProjectActionsStore>();
  setup->records = scope.need<repos::SetupRecords>();
  setup->terminals = scope.need<repos::SetupTerminals>();
  return setup;
}

}  // namespace

graph::ServiceDecl commands_service() {
  return {.name = "chat commands",
          .needs = {graph::handle<dochost::DocHost>(), graph::handle<sessions::Sessions>(),
                    graph::handle<workspace::WorkspaceHost>(), graph::handle<repos::RepoContext>(),
                    graph::handle<repos::ProjectActionsStore>(), graph::handle<repos::SetupRecords>(),
                    graph::handle<repos::SetupTerminals>(), graph::handle<dochost::SessionPort>()},
          .provides = {graph::handle<ViewportFocus>()},
          .method_needs = {graph::handle<harness::HarnessRegistry>(), graph::handle<sessions::TitleService>(),
                           graph::handle<ViewportFocus>(),
                           graph::handle<files::TargetContext>(), graph::handle<sessions::HarnessPrefsFile>(),
                           graph::handle<agent_updates::HarnessUpdates>()},
          // The chats' commands are carried out from here on: the host's
          // session port is served with the handler and the session
          // runtime's probe.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            // The windows' focus reports, read by the desktop banners too.
            scope.provide(std::make_shared<ViewportFocus>(scope.facts().clock.get()));
            auto host = scope.need<dochost::DocHost>();
            auto port = scope.need<dochost::SessionPort>();
            if (!host || !port) return {};
            auto workspace = scope.need<workspace::WorkspaceHost>();
            auto sessions = scope.need<sessions::Sessions>();
            port->serve({.commands = ChatCommands::create(
                             {.host = host,
                              .sessions = sessions,
                              .registry = workspace ? std::make_shared<TurnRegistryLink>(workspace) : nullptr,
                              .repos = scope.need<repos::RepoContext>(),
                              .project_setup = project_setup(scope)}),
                         .probe = sessions ? sessions::queue_probe(sessions) : nullptr});
            return {};
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            auto file = scope.need<sessions::HarnessPrefsFile>();
            return register_command_methods(
                table, {.host = scope.need<dochost::DocHost>(),
                        .registry = scope.need<workspace::WorkspaceHost>(),
                        .harnesses = scope.need<harness::HarnessRegistry>(),
                        .titles = scope.need<sessions::TitleService>(),
                        .sessions = scope.need<sessions::Sessions>(),
                        .viewports = scope.need<ViewportFocus>(),
                        .setup_records = scope.need<repos::SetupRecords>(),
                        .listing_folders = {.targets = scope.need<const files::TargetContext>()},
                        .save_prefs = [file](const harness::HarnessPrefs& prefs) { file->save(prefs); },
                        .save_disabled =
                            [file](const std::vector<harness::HarnessKind>& disabled) {
                              // The file's title settings stay as they are.
                              file->update([&](harness::HarnessPrefs& prefs) { prefs.disabled = disabled; });
                            },
                        .updates = scope.need<agent_updates::HarnessUpdates>(),
                        .data_dir = scope.facts().data_dir,
                        .clock = scope.facts().clock});
          }};
}

}  // namespace tessarin::engine::commands
