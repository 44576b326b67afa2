/*
 * Binds the repository requests to the functions that answer them. register_repo_methods builds
 * arms that capture shared pointers to the services, adds them to the method table, and leaves the
 * project arms to register_project_methods. Most arms forward straight to a query or request
 * function. The small coroutines above it serve the arms that need a step before or after that
 * call, or something kept alive while it runs.
 */
#include "engine/repos/repo_methods.hpp"

#include "api/engine/engine_replies.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/repos/git_avatars.hpp"
#include "engine/repos/history_requests.hpp"
#include "engine/repos/ref_requests.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/repo_requests.hpp"
#include "engine/repos/worktree_requests.hpp"

namespace tessarin::engine::repos {

namespace {

using dispatch::make_arm;

// The context and the callback are taken by value, so the coroutine's own frame keeps both alive
// across the await.
rt::Awaitable<Result<api::OkReply>> fetch_and_tell(std::shared_ptr<RepoContext> context, std::function<void()> fetched,
                                                   std::string repo_path) {
  auto done = co_await fetch_all(*context, std::move(repo_path));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Reached only when the fetch succeeded, so a failed one does not set off a new look at the
  // checkouts. The callback runs before the reply is returned, and an empty one is skipped.
  if (fetched) fetched();
  co_return api::OkReply{};
}

// ListBranches, in the checkout the door read (or read now), git pinned to it.
rt::Awaitable<Result<std::vector<std::string>>> pinned_branches(std::shared_ptr<RepoContext> context,
                                                               std::string repo_path, api::DoorFindings found) {
  // pinned_checkout takes the context and `found` by reference. Both belong to this coroutine's
  // parameters, which last until the await is over.
  auto checkout = co_await pinned_checkout(*context, repo_path, found);
  if (!checkout) co_return fail(std::move(checkout.error()));
  // Uses the options for reading refs rather than the general query options in
  // `checkout->options`, since listing branches looks at nothing but refs and HEAD.
  auto listed = list_branches(checkout->checkout.root, checkout->refs.options);
  co_return co_await std::move(listed);
}

rt::Awaitable<Result<api::SwitchRefReply>> switch_and_tell(std::shared_ptr<RepoContext> context,
                                                           api::SwitchRefParams params, api::DoorFindings found) {
  // switch_ref gives the bare branch name; this wrapper exists to put it into the reply type, and
  // passes an error on unchanged.
  auto branch = co_await switch_ref(*context, std::move(params), std::move(found));
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  co_return api::SwitchRefReply{std::move(*branch)};
}

rt::Awaitable<Result<api::WorktreeSettingsView>> set_worktree_settings_kept(std::shared_ptr<RepoContext> context,
                                                                            api::WorktreeSettings wanted) {
  // The store, clock, threads and environment handed on all belong to the context, which the
  // shared pointer parameter holds until the await ends. Calling set_worktree_settings straight
  // from the arm would lose that hold.
  co_return co_await set_worktree_settings(context->worktree_settings, context->clock, context->threads,
                                           std::move(wanted), context->env);
}

// GitHub's credentials first (whatever comes of it), then the clone, whose
// failure carries the note.
rt::Awaitable<Result<api::RepoInfo>> clone_with_credentials(std::shared_ptr<RepoContext> context,
                                                            std::shared_ptr<const CloneCredentials> credentials,
                                                            api::CloneRepoParams params) {
  std::optional<std::string> note;
  // Both the service and its refresh function may be absent; `note` then stays empty and the clone
  // goes ahead. The refresh is awaited to its end first, so the clone never starts while it is
  // still running.
  if (credentials && credentials->refresh) note = co_await credentials->refresh();
  co_return co_await clone_repo_request(*context, std::move(params), std::move(note));
}

}  // namespace

Result<void> register_repo_methods(dispatch::MethodTableBuilder& table, RepoServices services) {
  // Copied rather than moved, because `services` is still needed whole for
  // register_project_methods at the end.
  auto context = services.context;
  using api::Method;
  // make_arm passes the request's parameters alone; make_found_arm also passes what the door found
  // out about the checkout, which the handler can use instead of reading it again. A new request
  // that works on an existing checkout and can use those findings belongs with the second kind.
  const std::pair<Method, dispatch::Arm> arms[] = {
      {Method::ListRepos, make_arm([context] { return list_repos(*context); })},
      {Method::AddRepo, make_arm<api::AddRepoParams>([context](api::AddRepoParams p) {
         return add_repo(*context, std::move(p));
       })},
      {Method::CreateRepo, make_arm<api::CreateRepoParams>([context](api::CreateRepoParams p) {
         return create_repo(*context, std::move(p));
       })},
      {Method::CloneRepo, make_arm<api::CloneRepoParams>([context, credentials = services.clone_credentials](
                                                             api::CloneRepoParams p) {
         // The arm holds its own pointer to the credentials, captured at registration, because
         // `services` is gone once this function returns. The fetch arm captures its callback for
         // the same reason.
         return clone_with_credentials(context, credentials, std::move(p));
       })},
      {Method::ListBranches, dispatch::make_found_arm<api::RepoPathParams>([context](api::RepoPathParams p,
                                                                                    api::DoorFindings found) {
         return pinned_branches(context, std::move(p.repo_path), std::move(found));
       })},
      {Method::ListRefs, dispatch::make_found_arm<api::RepoPathParams>([context](api::RepoPathParams p,
                                                                                api::DoorFindings found) {
         return list_refs(*context, std::move(p.repo_path), std::move(found));
       })},
      {Method::ListGitHistory,
       dispatch::make_found_arm<api::ListGitHistoryParams>([context](api::ListGitHistoryParams p, api::DoorFindings found) {
         return list_git_history(*context, std::move(p), std::move(found));
       })},
      {Method::SearchGitHistory,
       dispatch::make_found_arm<api::SearchGitHistoryParams>(
           [context](api::SearchGitHistoryParams p, api::DoorFindings found) {
             return search_git_history(*context, std::move(p), std::move(found));
           })},
      {Method::SwitchRef, dispatch::make_found_arm<api::SwitchRefParams>([context](api::SwitchRefParams p,
                                                                                  api::DoorFindings found) {
         return switch_and_tell(context, std::move(p), std::move(found));
       })},
      {Method::FetchAll, make_arm<api::RepoPathParams>([context, fetched = services.fetched](api::RepoPathParams p) {
         return fetch_and_tell(context, fetched, std::move(p.repo_path));
       })},
      {Method::GetWorktreeSettings,
       make_arm([context] { return worktree_settings_view(context->worktree_settings); })},
      {Method::SetWorktreeSettings, make_arm<api::WorktreeSettings>([context](api::WorktreeSettings p) {
         return set_worktree_settings_kept(context, std::move(p));
       })},
  };
  // The first method the table refuses ends the registration with that error, so the avatar and
  // project arms are then not added.
  for (const auto& [method, arm] : arms)
    if (auto r = table.add(method, arm); !r) return r;
  // Without an avatar service the method is left out of the table altogether, so the arm can use
  // its captured pointer without testing it.
  if (auto avatars = services.avatars) {
    auto r = table.add(Method::ResolveGitAvatars,
                       dispatch::make_found_arm<api::ResolveGitAvatarsParams>(
                           [context, avatars](api::ResolveGitAvatarsParams p, api::DoorFindings found) {
                             return avatars->reply(*context, std::move(p), std::move(found));
                           }));
    if (!r) return r;
  }
  return register_project_methods(table, services);
}

}  // namespace tessarin::engine::repos
