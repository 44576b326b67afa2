/*
 * Declares source control to the service graph: what it needs and provides, and how it opens,
 * stops and registers its arms. Opening builds one command runner and shares it between the
 * change-request hub, `SourceControl` and the pull-request watcher. Each later step tolerates a
 * service that opening left out, so stop tests every pointer and the arms are registered with
 * whatever the scope holds.
 */
#include "engine/source_control/source_control_service.hpp"

#include "engine/files/workspace_target.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/source_control/session_pull_requests.hpp"
#include "engine/source_control/source_control.hpp"
#include "engine/source_control/source_control_methods.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::source_control {

graph::ServiceDecl source_control_service() {
  return {.name = "source control",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<graph::LateLink<sessions::CommandObserver>>()},
          .provides = {graph::handle<SourceControl>(), graph::handle<SessionPullRequests>(),
                       graph::handle<ChangeRequestHub>()},
          .method_needs = {graph::handle<files::TargetContext>(), graph::handle<CloudGithubRepos>(),
                           graph::handle<GithubListing>()},
          // Fetch tasks and the watcher need the runtime: an engine opened
          // without one answers the change-request arms with a failure.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            // Success with nothing provided: the engine still opens, and the arms are then
            // registered with null pointers for these services.
            if (!facts.executor) return {};
            const auto& clock = scope.facts().clock.get();
            auto runner = std::make_shared<SystemCommandRunner>(SystemRunnerOptions{.clock = clock, .env = facts.env});
            scope.provide(std::make_shared<ChangeRequestHub>(ChangeRequestHubOptions{
                .device_id = facts.device_id, .source = github_change_requests(runner), .clock = clock}));
            scope.provide(std::make_shared<SourceControl>(SourceControlOptions{
                .runner = runner,
                .store = std::make_shared<ChangeRequestStore>(facts.data_dir / change_request_store_file, clock),
                .executor = facts.executor,
                .clock = clock,
                .env = facts.env}));
            auto registry = scope.need<workspace::WorkspaceHost>();
            // Without a workspace host, the hub and `SourceControl` provided above stay in place;
            // only the pull-request tracking is left out.
            if (!registry) return {};
            auto pull_requests = std::make_shared<SessionPullRequests>(SessionPullRequestsOptions{
                .registry = registry, .runner = runner, .executor = facts.executor, .clock = clock,
                .device_id = facts.device_id});
            if (auto link = scope.need<graph::LateLink<sessions::CommandObserver>>()) {
              // The observer bound to the link holds a weak pointer, so the link does not keep
              // `SessionPullRequests` alive. A command reported after that object is gone finds
              // `lock()` null and is dropped.
              std::weak_ptr<SessionPullRequests> weak = pull_requests;
              link->bind(std::make_shared<sessions::CommandObserver>(
                  [weak](std::string_view chat_id, std::string_view cwd, std::string_view command,
                         std::optional<std::string_view> output, bool printed_only) {
                    if (auto observer = weak.lock())
                      observer->observe_command(std::string(chat_id), cwd, command, output, printed_only);
                  }));
            }
            // Must come before the next line, which moves the pointer away and leaves
            // `pull_requests` null. The observer is bound by now, so commands can already be
            // reported when the watcher starts.
            pull_requests->start_watcher();
            scope.provide(std::move(pull_requests));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // One after another: the hub's shutdown is a plain call, while the other two are
            // awaited, `SourceControl` last. After an open without an executor all three tests
            // fail and nothing is awaited.
            if (auto hub = scope.need<ChangeRequestHub>()) hub->shutdown();
            if (auto pull_requests = scope.need<SessionPullRequests>()) co_await pull_requests->shutdown();
            if (auto source_control = scope.need<SourceControl>()) co_await source_control->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            // The first two are this service's own and come back from the scope; the other three
            // are those listed under `method_needs`.
            return register_source_control_methods(
                table, {.source_control = scope.need<SourceControl>(),
                        .hub = scope.need<ChangeRequestHub>(),
                        .targets = scope.need<const files::TargetContext>(),
                        .cloud_repos = scope.need<const CloudGithubRepos>(),
                        .own_repos = scope.need<const GithubListing>()});
          }};
}

}  // namespace tessarin::engine::source_control
