// The project action arms and the worktree arms (CreateWorktree,
// DeleteWorktree) of the repository domain. Actions run in terminals; an
// engine without them makes every check of the action and its folder, then
// answers that terminals are not available.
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
#include "engine/repos/project_setup.hpp"
#include "engine/repos/repo_methods.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::string_view log_target = "tessarin_engine::project_actions";

using dispatch::make_arm;
using StoreOp = std::function<Result<api::ProjectActionList>(ProjectActionsStore&, const std::filesystem::path& root)>;

// Resolves the space, then runs the store operation on a blocking thread.
rt::Awaitable<Result<api::ProjectActionList>> with_project(RepoServices services, std::string space_id, StoreOp op) {
  // A refused space ends the call before the store is touched, so op runs only for a space whose
  // device id is this engine's.
  auto space = resolve_project_space(services, space_id);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto store = services.project_actions;
  std::filesystem::path root = space->path;
  // The job owns its store pointer, root and operation, so the pool thread refers to nothing in
  // this coroutine's frame. op may therefore block on the store's files without holding up the
  // runtime.
  auto job = [store, root, op = std::move(op)] { return op(*store, root); };
  co_return co_await rt::run_blocking(std::move(job));
}

// The action in a new terminal, started on the blocking pool (a fork).
rt::Awaitable<Result<api::StartedProjectAction>> start_action(const RepoServices& services,
                                                              const api::ProjectAction& action,
                                                              const std::filesystem::path& project,
                                                              const std::filesystem::path& worktree,
                                                              std::uint16_t cols, std::uint16_t rows,
                                                              bool always_worktree) {
  if (!services.terminals) co_return fail(std::string(terminals_unavailable));
  // action, project and worktree are references to the caller's objects. The closure copies them,
  // so the pool thread works on values of its own.
  auto open = [terminals = services.terminals, action, project, worktree, cols, rows, always_worktree] {
    return terminals->open_action_terminal(action, project, worktree, cols, rows, always_worktree);
  };
  co_return co_await rt::run_blocking(std::move(open));
}

// Works in three steps: match the repository to the space, add the worktree, then try the set-up
// action. A failure in the first two is the call's error. Once the worktree exists, a set-up
// failure no longer fails the call, since the caller must still learn where the worktree is.
// Without a space id the first and last steps are skipped.
rt::Awaitable<Result<api::CreatedWorktreeReply>> create_worktree(RepoServices services,
                                                                 api::CreateWorktreeParams params,
                                                                 api::DoorFindings found) {
  std::optional<registry::Space> space;
  if (params.space_id) {
    auto resolved = resolve_project_space(services, *params.space_id);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    space = std::move(*resolved);
    // Both paths are made canonical before they are compared, because the same folder can be
    // written in several ways. With a link /w/app to /data/app, a root of /w/app and a repository
    // of /data/app/../app both become /data/app and match. canonical also fails for a folder that
    // does not exist, which gives the two "unavailable" answers.
    auto paths = [root = space->path, repo = params.repo_path]() -> Result<void> {
      std::error_code ec;
      auto real_root = std::filesystem::canonical(root, ec);
      if (ec) return fail("Project root is unavailable");
      auto real_repo = std::filesystem::canonical(repo, ec);
      if (ec) return fail("Worktree repository is unavailable");
      if (real_root != real_repo) return fail("Worktree repository does not match project space");
      return {};
    };
    // This has to finish before add_git_worktree runs: a mismatch found later would leave a new
    // worktree behind in the wrong repository.
    auto same = co_await rt::run_blocking(std::move(paths));
    if (!same) co_return std::unexpected(std::move(same.error()));
  }
  auto made = co_await add_git_worktree(*services.context, params.repo_path, params.branch, std::move(found));
  if (!made) co_return std::unexpected(std::move(made.error()));
  api::CreatedWorktreeReply reply{made->repo_path, made->path,       made->branch, made->name,
                                  made->checkout_id, std::nullopt, std::nullopt};
  // From here on failures are only reported. An error in the lookup is logged and sets neither
  // set-up field, a project with no marked action sets neither and logs nothing, and a failed
  // start sets setup_error. setup_action and setup_error are never both set.
  if (space && services.project_actions) {
    auto store = services.project_actions;
    auto lookup = [store, id = space->id, root = std::filesystem::path(space->path)] {
      return find_setup_action(*store, id, root);
    };
    auto setup = co_await rt::run_blocking(std::move(lookup));
    if (!setup) {
      LOG_WARN(log_target, "failed to resolve project setup Action", {"error", setup.error().chain_text()});
    } else if (*setup) {
      // Named: a temporary in the awaited call is destroyed twice under GCC 12.
      const std::filesystem::path project = space->path;
      const std::filesystem::path worktree = made->path;
      // The final true asks for the worktree folder in the terminal's environment without regard
      // to how it compares with the project folder. The outcome goes straight into the reply, not
      // through SetupRecords as it does for a run.
      auto started = co_await start_action(services, **setup, project, worktree, 80, 24, true);
      if (started) {
        reply.setup_action = std::move(*started);
      } else {
        reply.setup_error = started.error().message();
        LOG_WARN(log_target, "failed to start project setup Action", {"error", *reply.setup_error});
      }
    }
  }
  co_return reply;
}

// The folder a project action runs in for the chat: the space's own for its
// canvas chat, else the chat's checkout, which must be one of the space's.
rt::Awaitable<Result<std::filesystem::path>> action_folder(const RepoServices& services, const registry::Space& space,
                                                            const std::string& chat_id) {
  std::string folder = space.path;
  // The canvas chat's id is the prefix followed by the space id, so it is recognised by building
  // that string and is never looked up with find_chat. Every other chat must pass the checks
  // below, in order: it exists, is on this device, is in this space, and has a folder.
  if (chat_id != std::string(canvas_chat_prefix) + space.id) {
    // An unset find_chat gives the same answer as an unknown chat.
    auto chat = services.find_chat ? services.find_chat(chat_id) : std::nullopt;
    if (!chat) co_return fail("Project chat not found");
    if (chat->device_id != services.context->device_id) co_return fail("Project chat belongs to another device");
    if (chat->space_id != space.id) co_return fail("Project chat belongs to another space");
    if (!chat->cwd || chat->cwd->empty()) co_return fail("Project chat has no checkout");
    folder = *chat->cwd;
  }
  // The canvas chat's folder goes through this check too, with root and folder the same path.
  // Callers get the path the check returned, not the text stored in the chat, and its own error is
  // replaced by one fixed message.
  auto checkout = co_await authorize_checkout(space.path, folder, git::query_options(services.context->clock, services.context->env));
  if (!checkout) co_return fail("Project chat checkout is unavailable");
  co_return std::move(*checkout);
}

// Resolves the space, then the chat's folder, then the action, and only then opens a terminal. The
// order decides which error is seen: with both an unknown chat and an unknown action, the chat is
// reported.
rt::Awaitable<Result<api::StartedProjectAction>> run_project_action(RepoServices services,
                                                                    api::RunProjectActionParams params) {
  auto space = resolve_project_space(services, params.space_id);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto folder = co_await action_folder(services, *space, params.chat_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto store = services.project_actions;
  auto lookup = [store, id = space->id, root = std::filesystem::path(space->path)] {
    return store->actions_for(id, root);
  };
  auto actions = co_await rt::run_blocking(std::move(lookup));
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  // action is an iterator into the list held by actions, so that list must stay alive and
  // unchanged until start_action has been awaited.
  auto action = std::ranges::find(*actions, params.action_id, &api::ProjectAction::id);
  if (action == actions->end()) co_return fail("Project action not found");
  // The same test as in action_folder. It decides here whether root needs resolving and whether
  // the terminal is tied to a chat.
  const bool canvas = params.chat_id == std::string(canvas_chat_prefix) + space->id;
  // The root as the checkout check saw it, so that the canvas chat's own
  // folder compares equal to it.
  std::filesystem::path root = *folder;
  if (!canvas) {
    std::filesystem::path given = space->path;
    // A root that cannot be resolved is used as it was given, so this step adds no error of its
    // own. For a space path /w/app that links to /data/app, root becomes /data/app and equals a
    // checkout returned under that name.
    auto canonical_root = [given]() -> std::filesystem::path {
      std::error_code ec;
      auto canonical = std::filesystem::canonical(given, ec);
      if (ec) return given;
      return canonical;
    };
    auto real = co_await rt::run_blocking(std::move(canonical_root));
    if (real) root = std::move(*real);
  }
  // With false, the worktree folder enters the environment only when *folder differs from root,
  // which is why both must be in the same canonical form.
  auto started = co_await start_action(services, *action, root, *folder, params.cols, params.rows, false);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // services.terminals is set here, since start_action fails without it. The canvas chat has no
  // binding; for any other chat a failed binding is the method's error, whereas run_setup ignores
  // one.
  if (!canvas)
    if (auto tied = services.terminals->bind_terminal_to_chat(started->terminal.id, params.chat_id); !tied)
      co_return std::unexpected(std::move(tied.error()));
  co_return std::move(*started);
}

// Needs only the repository context: no project space is resolved and no action store is read, so
// it works on an engine that has neither.
rt::Awaitable<Result<api::OkReply>> delete_worktree(std::shared_ptr<RepoContext> context,
                                                   api::DeleteWorktreeParams params) {
  git::GitOptions options{.trust = git::GitTrust::confined, .time_limit = git::git_time_limit, .clock = context->clock, .base_env = context->env};
  auto removed = co_await remove_git_worktree(params.repo_path, params.worktree_path, options);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return api::OkReply{};
}

}  // namespace

// The common gate of the methods here that take a space id. An unset find_space reads as "not
// found". A space of another device is refused because its path names a folder on that device, not
// on this one.
Result<registry::Space> resolve_project_space(const RepoServices& services, std::string_view space_id) {
  auto space = services.find_space ? services.find_space(space_id) : std::nullopt;
  if (!space) return fail("Project space not found");
  if (space->device_id != services.context->device_id) return fail("Project space belongs to another device");
  return std::move(*space);
}

// The two worktree methods are added in every case, the four action methods only when there is a
// store. The first add that fails ends the registration with its error.
Result<void> register_project_methods(dispatch::MethodTableBuilder& table, const RepoServices& services) {
  using api::Method;
  if (auto r = table.add(Method::CreateWorktree,
                         dispatch::make_found_arm<api::CreateWorktreeParams>(
                             [services](api::CreateWorktreeParams p, api::DoorFindings found) {
                               return create_worktree(services, std::move(p), std::move(found));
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
  // with_project and run_project_action dereference the store without a test. They rely on this
  // return, which keeps their methods out of the table when there is none.
  if (!services.project_actions) return {};
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::ListProjectActions,
       make_arm<api::ListProjectActionsParams>([services](api::ListProjectActionsParams p) {
         // The id is copied in a statement of its own because p.space_id is moved in the call
         // below. Arguments are evaluated in no fixed order, so a copy made in the lambda's
         // capture could read a string already moved from.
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
      {Method::RunProjectAction,
       make_arm<api::RunProjectActionParams>([services](api::RunProjectActionParams p) {
         // The one action method that bypasses with_project: it also needs the chat's folder and a
         // terminal, and answers with the started action instead of the project's list.
         return run_project_action(services, std::move(p));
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
