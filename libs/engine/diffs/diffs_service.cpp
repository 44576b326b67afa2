/*
 * Declares the diff service to the graph: what it needs, what it provides, and the callbacks for
 * opening, stopping and method registration. Opening gathers the needed services and host facts
 * into one options value, starts DiffSync from it, then binds callbacks into the late links for
 * turn starts and chat viewers. Stopping and method registration fetch the DiffSync that opening
 * provided from the scope, so both rely on opening having run.
 */
#include "engine/diffs/diffs_service.hpp"

#include "base/env/millis.hpp"
#include "engine/diffs/diff_methods.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/diffs/live_watch.hpp"
#include "engine/diffs/recent_files.hpp"
#include "engine/dochost/doc_host_methods.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/repos/repos_service.hpp"
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::diffs {

namespace {

// TESSARIN_TEST_DIFF_REPAIR_MS: the repair tick's period, for tests that
// must see a change heard live; else the default.
rt::Duration repair_period(const env::Environment& env, rt::Duration fallback) {
  if (auto ms = env::positive_millis(env, "TESSARIN_TEST_DIFF_REPAIR_MS")) return *ms;
  return fallback;
}

}  // namespace

graph::ServiceDecl diffs_service() {
  return {.name = "checkout diffs",
          .needs = {graph::handle<repos::RepoContext>(), graph::handle<workspace::WorkspaceHost>(),
                    graph::handle<sessions::Sessions>(), graph::handle<graph::LateLink<sessions::TurnHook>>(),
                    graph::handle<graph::LateLink<dochost::AddViewer>>(), graph::handle<files::WorkspaceFiles>(),
                    graph::handle<dochost::DocHost>()},
          .provides = {graph::handle<DiffSync>(), graph::handle<repos::AfterFetch>(),
                       graph::handle<graph::LateLink<DiffSidecar>>(), graph::handle<search::ChatRecentFiles>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            // Held weakly so that the activity check below does not keep the sessions alive
            // through DiffSync's options.
            std::weak_ptr<sessions::Sessions> weak_sessions = scope.need<sessions::Sessions>();
            DiffSyncOptions options{.clock = scope.facts().clock, .env = scope.facts().env};
            options.device_id = scope.facts().device_id;
            options.data_dir = scope.facts().data_dir;
            options.repos = scope.need<repos::RepoContext>();
            options.workspace = scope.need<workspace::WorkspaceHost>();
            options.files = scope.need<files::WorkspaceFiles>();
            // A chat counts as active while its turn runs or waits for input. An unknown chat, or
            // sessions already destroyed, reads as inactive.
            options.active = [weak_sessions](std::string_view chat_id) {
              auto s = weak_sessions.lock();
              if (!s) return false;
              auto status = s->status_of(chat_id);
              return status && (status->status == sessions::SessionStatus::Working ||
                                status->status == sessions::SessionStatus::AwaitingInput);
            };
            options.tree_watch = bridge_tree_watch(files::FsWatchBridge::global());
            // The fallback is the period the options already carry, so without the variable this
            // assignment changes nothing.
            options.repair_period = repair_period(scope.facts().env, options.repair_period);
            options.executor = scope.facts().executor;
            // Where a changed diff goes beyond this device: bound by the chat
            // rooms when a sync service is configured.
            auto sidecar = std::make_shared<graph::LateLink<DiffSidecar>>();
            // The link is read on each call, so a receiver bound after DiffSync has started is
            // still reached. While nothing is bound, the diff is not passed on from here.
            options.sidecar = [sidecar](const PublishedDiff& diff, const std::vector<std::string>& chats) {
              if (auto post = sidecar->get()) (*post)(diff, chats);
            };
            scope.provide(sidecar);
            auto diffs = DiffSync::start(std::move(options));
            // The snapshot taken as each turn starts.
            if (auto hook = scope.need<graph::LateLink<sessions::TurnHook>>()) {
              // The hook outlives this scope's locals, so it holds DiffSync weakly. A turn that
              // starts once DiffSync is gone takes no snapshot.
              std::weak_ptr<DiffSync> weak = diffs;
              hook->bind(std::make_shared<sessions::TurnHook>([weak](std::string_view chat_id, std::string_view cwd) {
                if (auto d = weak.lock()) d->on_turn_start(chat_id, cwd);
              }));
            }
            // The windows watching a chat's messages keep it followed once archived.
            if (auto viewers = scope.need<graph::LateLink<dochost::AddViewer>>()) {
              std::weak_ptr<DiffSync> weak = diffs;
              // The caller gets an opaque handle from add_viewer, or null once DiffSync is gone,
              // so it must accept a null one.
              viewers->bind(std::make_shared<dochost::AddViewer>([weak](std::string_view chat_id) -> std::shared_ptr<void> {
                auto d = weak.lock();
                return d ? d->add_viewer(chat_id) : nullptr;
              }));
            }
            // Unlike the two callbacks above, this one owns DiffSync: whoever holds the AfterFetch
            // also keeps DiffSync alive.
            scope.provide(std::make_shared<repos::AfterFetch>(repos::AfterFetch{[diffs] { diffs->notify_all_watchers(); }}));
            scope.provide(chat_recent_files(scope.need<dochost::DocHost>(), scope.need<workspace::WorkspaceHost>(), diffs));
            // Must stay the last use of the local pointer, since the move leaves it empty; the
            // lines above still copy it.
            scope.provide(std::move(diffs));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // The stop waits for the shutdown to finish, and does nothing when the scope has no
            // DiffSync.
            if (auto diffs = scope.need<DiffSync>()) co_await diffs->shutdown();
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            auto targets = std::make_shared<files::TargetContext>();
            targets->registry = scope.need<workspace::WorkspaceHost>();
            targets->repos = scope.need<repos::RepoContext>();
            return register_diff_methods(table, scope.need<DiffSync>(), std::move(targets));
          }};
}

}  // namespace tessarin::engine::diffs
