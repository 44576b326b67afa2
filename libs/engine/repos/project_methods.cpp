// The project action arms and the worktree arms (CreateWorktree,
// DeleteWorktree) of the repository domain.
#include <algorithm>
#include <system_error>

#include "api/repos/project_actions.hpp"
#include "api/repos/repo_params.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "api/engine/engine_replies.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/repos/repo_methods.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr const char* log_target = "tessarin_engine::project_actions";

using dispatch::make_arm;
using StoreOp = std::function<Result<api::ProjectActionList>(ProjectActionsStore&, const std::filesystem::path& root)>;

// Resolves the space, then runs the store operation on a blocking thread.
rt::Awaitable<Result<api::ProjectActionList>> with_project(RepoServices services, std::string space_id, StoreOp op) {
  auto space = resolve_project_space(services, space_id);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto store = services.project_actions;
  std::filesystem::path root = space->path;
  auto job = [store, root, op = std::move(op)] { return op(*store, root); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Awaitable<Result<api::CreatedWorktreeReply>> create_worktree(RepoServices services,
                                                                 api::CreateWorktreeParams params) {
  std::optional<registry::Space> space;
  if (params.space_id) {
    auto found = resolve_project_space(services, *params.space_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    space = std::move(*found);
    auto paths = [root = space->path, repo = params.repo_path]() -> Result<void> {
      std::error_code ec;
      auto real_root = std::filesystem::canonical(root, ec);
      if (ec) return fail("Project root is unavailable");
      auto real_repo = std::filesystem::canonical(repo, ec);
      if (ec) return fail("Worktree repository is unavailable");
      if (real_root != real_repo) return fail("Worktree repository does not match project space");
      return {};
    };
    auto same = co_await rt::run_blocking(std::move(paths));
    if (!same) co_return std::unexpected(std::move(same.error()));
  }
  auto made = co_await add_git_worktree(*services.context, params.repo_path, params.branch);
  if (!made) co_return std::unexpected(std::move(made.error()));
  api::CreatedWorktreeReply reply{made->repo_path, made->path,       made->branch, made->name,
                                  made->checkout_id, std::nullopt, std::nullopt};
  if (space && services.project_actions) {
    auto store = services.project_actions;
    auto lookup = [store, id = space->id, root = std::filesystem::path(space->path)] {
      return store->actions_for(id, root);
    };
    auto actions = co_await rt::run_blocking(std::move(lookup));
    if (!actions) {
      LOG_WARN(log_target, "failed to resolve project setup Action", {"error", actions.error().chain_text()});
    } else {
      auto setup = std::find_if(actions->begin(), actions->end(),
                                [](const api::ProjectAction& a) { return a.run_on_worktree_create; });
      if (setup != actions->end()) {
        // Actions run in terminals, which this engine does not host yet.
        reply.setup_error = "Terminals are not available on this device";
        LOG_WARN(log_target, "failed to start project setup Action", {"error", *reply.setup_error});
      }
    }
  }
  co_return reply;
}

rt::Awaitable<api::OkReply> delete_worktree(std::shared_ptr<RepoContext> context, api::DeleteWorktreeParams params) {
  GitOptions options{.trust = GitTrust::confined, .time_limit = git_time_limit, .clock = &context->clock};
  co_await remove_git_worktree(params.repo_path, params.worktree_path, options);
  co_return api::OkReply{};
}

}  // namespace

Result<registry::Space> resolve_project_space(const RepoServices& services, std::string_view space_id) {
  auto space = services.find_space ? services.find_space(space_id) : std::nullopt;
  if (!space) return fail("Project space not found");
  if (space->device_id != services.context->device_id) return fail("Project space belongs to another device");
  return std::move(*space);
}

Result<void> register_project_methods(dispatch::MethodTableBuilder& table, const RepoServices& services) {
  using api::Method;
  if (auto r = table.add(Method::CreateWorktree,
                         make_arm<api::CreateWorktreeParams>([services](api::CreateWorktreeParams p) {
                           return create_worktree(services, std::move(p));
                         }));
      !r)
    return r;
  auto context = services.context;
  if (auto r = table.add(Method::DeleteWorktree,
                         make_arm<api::DeleteWorktreeParams>([context](api::DeleteWorktreeParams p) {
                           return delete_worktree(context, std::move(p));
                         }));
      !r)
    return r;
  if (!services.project_actions) return {};
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::ListProjectActions,
       make_arm<api::ListProjectActionsParams>([services](api::ListProjectActionsParams p) {
         auto id = p.space_id;
         return with_project(services, std::move(p.space_id),
                             [id](ProjectActionsStore& store, const std::filesystem::path& root) {
                               return store.list(id, root);
                             });
       })},
      {Method::UpsertProjectAction,
       make_arm<api::UpsertProjectActionParams>([services](api::UpsertProjectActionParams p) {
         auto id = p.space_id;
         return with_project(services, std::move(p.space_id),
                             [id, action_id = std::move(p.action_id), draft = std::move(p.action)](
                                 ProjectActionsStore& store, const std::filesystem::path& root) {
                               return store.upsert(id, root, action_id, draft);
                             });
       })},
      {Method::DeleteProjectAction,
       make_arm<api::DeleteProjectActionParams>([services](api::DeleteProjectActionParams p) {
         auto id = p.space_id;
         return with_project(services, std::move(p.space_id),
                             [id, action_id = std::move(p.action_id)](ProjectActionsStore& store,
                                                                      const std::filesystem::path& root) {
                               return store.remove(id, root, action_id);
                             });
       })},
  };
  for (const auto& [method, arm] : arms)
    if (auto r = table.add(method, arm); !r) return r;
  return {};
}

}  // namespace tessarin::engine::repos
