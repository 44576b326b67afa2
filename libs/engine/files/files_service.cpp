/*
 * Describes how the service graph opens, stops and exposes the workspace files. Opening gathers
 * the targets, creates WorkspaceFiles from them, binds the checkout hold on the repo context and
 * then provides both handles. Stopping first calls shutdown and then waits until the service
 * reports that it has stopped.
 */
#include "engine/files/files_service.hpp"

#include "engine/files/files_methods.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::files {

namespace {

// The locked pointer lives in the coroutine frame, so the service stays alive while the hold is
// awaited. Once the service is gone the result is nullopt, with no guard held.
rt::Awaitable<std::optional<rt::WriteGuard>> hold_while_open(std::weak_ptr<WorkspaceFiles> weak,
                                                              std::filesystem::path root) {
  auto files = weak.lock();
  if (!files) co_return std::nullopt;
  co_return co_await files->hold_checkout(std::move(root));
}

}  // namespace

graph::ServiceDecl files_service() {
  return {.name = "workspace files",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<repos::RepoContext>()},
          .provides = {graph::handle<WorkspaceFiles>(), graph::handle<TargetContext>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            TargetContext targets;
            targets.registry = scope.need<workspace::WorkspaceHost>();
            targets.repos = scope.need<repos::RepoContext>();
            if (targets.repos)
              targets.fence = std::make_shared<const DataFolderFence>(DataFolderFence::of(targets.repos->data_dir));
            auto files = WorkspaceFiles::create(
                {.targets = std::move(targets), .executor = scope.facts().executor, .clock = scope.facts().clock});
            // A branch switch holds its checkout against the saves here.
            if (auto repos = scope.need<repos::RepoContext>()) {
              // Weak, because the service's targets hold the repo context: a strong pointer in a
              // callback kept by that context would close a cycle, and neither would be freed.
              std::weak_ptr<WorkspaceFiles> weak = files;
              repos->checkout_hold.bind(std::make_shared<repos::RepoContext::CheckoutHold>(
                  [weak](std::filesystem::path root) { return hold_while_open(weak, std::move(root)); }));
            }
            // The pointer addresses the targets inside the service but shares ownership of the
            // whole service, so a holder of the targets keeps it alive. This has to come before
            // the next line, which moves files away.
            scope.provide(std::shared_ptr<const TargetContext>(files, &files->targets()));
            scope.provide(std::move(files));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            auto files = scope.need<WorkspaceFiles>();
            // Nothing to stop when no service was provided.
            if (!files) co_return;
            files->shutdown();
            co_await files->stopped();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_files_methods(table, scope.need<WorkspaceFiles>());
          }};
}

}  // namespace tessarin::engine::files
