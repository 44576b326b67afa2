#include "engine/repos/repos_service.hpp"

#include <system_error>

#include "base/fs/engine_temp.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/git/older_copies.hpp"
#include "engine/git/settings_carry.hpp"
#include "engine/repos/git_avatars.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/project_setup.hpp"
#include "engine/repos/registry_rows.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/repo_methods.hpp"
#include "engine/repos/setup_methods.hpp"

namespace tessarin::engine::repos {

graph::ServiceDecl repos_service() {
  return {.name = "repositories",
          .needs = {graph::handle<http::Client>()},
          .provides = {graph::handle<RepoContext>(), graph::handle<ProjectActionsStore>(),
                       graph::handle<SetupRecords>(), graph::handle<GitAvatars>()},
          // The registry's rows come from the workspace host, built above.
          .method_needs = {graph::handle<RegistryRows>(), graph::handle<AfterFetch>(),
                           graph::handle<SetupTerminals>(), graph::handle<CloneCredentials>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            const auto& data_dir = facts.data_dir;
            auto context = std::make_shared<RepoContext>(
                data_dir, facts.device_id,
                WorktreeSettingsStore::open(data_dir, facts.home, facts.env.raw("TESSARIN_WORKTREES_DIR")),
                facts.env, facts.clock.get());
            // The gits an earlier run left writing a checkout hold it from
            // now on, and keep what was left of their time limits; the
            // settings each wrote into its copy reach its repository once
            // it ended (at once for one that ended with the earlier run).
            // A lock a dead run took in a repository goes first; the
            // settings it held wait for nothing but the lock.
            context->ref_locks->sweep();
            git::set_noted_locks(context->ref_locks);
            // A branch move a dead run cut is finished or undone before any
            // git reads the repository; its chat's row is stamped once the
            // sessions open.
            context->branch_moves->sweep();
            git::set_branch_moves(context->branch_moves);
            context->config_carries->resume(facts.executor);
            git::set_config_carries(context->config_carries);
            context->alone_children.resume(
                facts.executor, [env = context->env, clock = &context->clock](std::string then) {
                  return git::carry_back_noted(std::move(then), env, *clock);
                });
            // Confined gits read frozen copies of their judged configuration,
            // made where no agent writes. Those a previous run left are
            // stale, unless a git it left still runs: that one (and the
            // filters it starts) may still read its copy, so the sweep waits
            // for a start with none running. An older engine's copies go too.
            const bool left_running = context->alone_children.any_running();
            if (!left_running) git::sweep_frozen_copies(facts.env);
            git::remove_older_copies(data_dir, left_running);
            // What worktree creations the last stop cut is removed now, not
            // only at the next use of their repositories (which waits for it).
            context->worktree_creations.sweep_cut(
                facts.executor, git::GitOptions{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit,
                                                .clock = context->clock, .base_env = context->env, .env = {}});
            if (auto place = fs::engine_temp_place_path(git::frozen_place, facts.env))
              LOG_INFO("tessarin_engine::repos", "confined git reads frozen copies of the configuration judged for it",
                       {"folder", place->string()});
            scope.provide(std::move(context));
            auto actions = load_project_actions(facts.profile_dir);
            if (!actions) return std::unexpected(actions.error());
            scope.provide(std::make_shared<ProjectActionsStore>(std::move(actions->path), std::move(actions->projects)));
            // The set-ups of new worktrees, waiting for the window to take them.
            scope.provide(std::make_shared<SetupRecords>(facts.clock.get()));
            // Authors' pictures of the history view, cached in cache/git-avatars.
            GitAvatarsOptions avatars;
            if (auto api = facts.env.text("TESSARIN_GITHUB_API_URL"); api && !text::trim(*api).empty())
              avatars.api_base = std::string(text::trim(*api));
            scope.provide(std::make_shared<GitAvatars>(data_dir / "cache" / "git-avatars", scope.need<http::Client>(),
                                                       facts.env, std::move(avatars)));
            return {};
          },
          // The waits end; the gits go on, their notes kept for the next run,
          // as the carries waiting for a lock do.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto context = scope.need<RepoContext>()) {
              co_await context->worktree_creations.stop();
              co_await context->alone_children.stop();
              // The carries that wait go on at the next start, by their notes.
              git::set_config_carries(nullptr);
              co_await context->config_carries->stop();
              git::set_branch_moves(nullptr);
              git::set_noted_locks(nullptr);
            }
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            std::function<void()> fetched;
            if (auto after = scope.need<AfterFetch>()) fetched = after->notify;
            RepoServices services{.context = scope.need<RepoContext>(),
                                  .fetched = std::move(fetched),
                                  .find_space = {},
                                  .find_chat = {},
                                  .project_actions = scope.need<ProjectActionsStore>(),
                                  .avatars = scope.need<GitAvatars>(),
                                  .terminals = scope.need<SetupTerminals>(),
                                  .clone_credentials = scope.need<const CloneCredentials>()};
            if (auto rows = scope.need<RegistryRows>()) {
              services.find_space = rows->find_space;
              services.find_chat = rows->find_chat;
            }
            if (auto r = register_repo_methods(table, std::move(services)); !r) return r;
            return register_setup_methods(table, scope.need<SetupRecords>());
          },
          // The room for git's reads; the worktrees earlier runs made for
          // chats and left before the row naming them was known stored: the
          // loaded registry holds what was stored, so a worktree stays only
          // where it names it.
          .started = [](graph::ServiceScope& scope) {
            // Every store is open: the room is taken, as much as the disk
            // spares.
            git::keep_frozen_copy_room(scope.facts().env);
            auto context = scope.need<RepoContext>();
            auto rows = scope.need<RegistryRows>();
            if (!context || !rows || !rows->find_chat) return;
            auto named = [find = rows->find_chat](const WorktreeCreation& creation) {
              auto chat = find(*creation.chat);
              return chat && chat->cwd == creation.worktree_path;
            };
            context->worktree_creations.settle_for_chats(
                named, scope.facts().executor,
                git::GitOptions{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context->clock,
                                .base_env = context->env, .env = {}});
          }};
}

}  // namespace tessarin::engine::repos
