/*
 * Connects the change-request and repository-listing API methods to coroutines that check their
 * input, call the service behind them and translate its failures into errors for the caller.
 * Handlers that take a folder first establish that it is a known checkout, then read its git
 * identity, and run or watch with a pin made from that reading. The change-request handlers share
 * the service through a pointer that may be null, in which case they answer with a failure.
 * Registration at the end binds everything and stops at the first refused entry.
 */
#include "engine/source_control/source_control_methods.hpp"

#include <cstring>

#include "api/change_requests/change_request_params.hpp"
#include "api/replies/serialize.hpp"
#include "engine/dispatch/arms.hpp"
#include "rpc/prepared_ok.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/source_control/change_request_comment.hpp"
#include "engine/source_control/change_request_fetch.hpp"
#include "api/change_requests/checkout_change_request.hpp"
#include "engine/files/known_checkout.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/source_control/change_request_pages.hpp"
#include "engine/source_control/checkout_repository.hpp"
#include "engine/source_control/github_names.hpp"
#include "engine/source_control/pinned_runner.hpp"

namespace tessarin::engine::source_control {

namespace {

// Parameters are judged before the service is looked at, so a malformed repository gets its own
// message even where no service exists.
rt::Awaitable<Result<api::ChangeRequestPage>> list_page(std::shared_ptr<SourceControl> source_control,
                                                        api::ListChangeRequestPageParams params) {
  if (!is_repository_name(params.repository)) co_return fail(Error::bad_params("repository must be owner/repo"));
  if (params.after && !is_page_cursor(*params.after)) co_return fail(Error::bad_params("invalid page cursor"));
  // A default SourceControlError is CommandFailed, so a missing service reaches the caller as
  // pull_requests.command_failed.
  if (!source_control) co_return fail(SourceControlError{}.to_error());
  auto page = co_await list_change_request_page(*source_control, std::move(params));
  if (!page) co_return fail(page.error().to_error());
  co_return std::move(*page);
}

// The reply is the cached answer's own text: a repeated read of a large
// pull request copies it once into the frame and writes nothing again.
rt::Awaitable<Result<rpc::PreparedOk>> read_change_request(std::shared_ptr<SourceControl> source_control,
                                                           api::GetChangeRequestDiffParams params, bool diff) {
  if (!source_control) co_return fail(SourceControlError{}.to_error());
  auto reply = co_await get_change_request_text(*source_control, std::move(params), diff);
  if (!reply) co_return fail(reply.error().to_error());
  // Borrowed from `reply`, which stays in the coroutine frame while the copy below runs; the size
  // and the bytes come from the same text.
  const std::string& text = **reply;
  co_return rpc::PreparedOk::build(text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); });
}

rt::Awaitable<Result<api::ChangeRequestComment>> post_comment(std::shared_ptr<SourceControl> source_control,
                                                              api::PostChangeRequestCommentParams params) {
  if (!is_postable_comment(params.body)) co_return fail(Error::bad_params("Comment must contain 1\u2013" "60000 bytes"));
  if (!source_control) co_return fail(SourceControlError{}.to_error());
  auto comment = co_await post_change_request_comment(*source_control, std::move(params));
  if (!comment) co_return fail(comment.error().to_error());
  co_return std::move(*comment);
}

constexpr std::string_view unknown_checkout = "cwd is not a known checkout on this device";

// The folder when it is a known checkout of this device; the message error
// otherwise (the check's own text).
rt::Awaitable<Result<std::string>> known_checkout(const SourceControlArms& arms, std::string cwd) {
  // Both are needed: targets to judge the folder, the service for its clock. Without either, the
  // answer is that the folder is unknown.
  if (!arms.targets || !arms.source_control) co_return fail(std::string(unknown_checkout));
  auto known = co_await files::ensure_known_checkout(*arms.targets, std::move(cwd), arms.source_control->clock());
  if (!known) co_return fail(known.error().message());
  co_return std::move(*known);
}

// The checkout `cwd` names as the bound check read it (or as read now): git
// runs pinned to it, whatever a `.git` on the way says by then.
rt::Awaitable<Result<git::GitCheckout>> judged_checkout(const SourceControlArms& arms, const std::string& cwd,
                                                        const api::DoorFindings& found) {
  // Relies on known_checkout having succeeded first, since that is where targets is checked for
  // null.
  auto pinned = co_await repos::pinned_checkout(*arms.targets->repos, cwd, found);
  if (!pinned) co_return fail(std::move(pinned.error()));
  co_return std::move(pinned->checkout);
}

GitPin pin_of(const git::GitCheckout& checkout) {
  return GitPin{checkout.root, checkout.git_dir, checkout.common_dir};
}

// Three outcomes: an error for a folder that is not a known checkout, null for a known one without
// a readable git checkout or without a repository found, else the repository as text.
rt::Awaitable<Result<json::Value>> checkout_repository(SourceControlArms arms,
                                                       api::GetChangeRequestRepositoryParams params,
                                                       api::DoorFindings door) {
  auto cwd = co_await known_checkout(arms, std::move(params.cwd));
  if (!cwd) co_return fail(std::move(cwd.error()));
  // A plain folder belongs to no repository.
  auto checkout = co_await judged_checkout(arms, *cwd, door);
  // Each failure of the reading ends here as null, whatever its cause; watch_checkout reports the
  // same failure as an error.
  if (!checkout) co_return json::Value();
  // Awaited apart: GCC 12 mishandles temporaries inside a co_await expression.
  std::filesystem::path folder(*cwd);
  std::optional<std::string> found;
  if (params.repository) {
    found = co_await confirm_checkout_repository(*arms.source_control, folder, std::move(*params.repository),
                                                 pin_of(*checkout));
  } else {
    // A local of the coroutine, so it lives until the awaited lookup has ended. It is built on the
    // shared runner and adds the pin, which the other branch hands over as an argument.
    PinnedRunner runner(arms.source_control->runner(), pin_of(*checkout));
    found = co_await repository_of_checkout(runner, folder);
  }
  co_return found ? json::Value(std::move(*found)) : json::Value();
}

rt::Awaitable<Result<rpc::ReplyStreamPtr>> watch_checkout(SourceControlArms arms,
                                                         api::CheckoutChangeRequestParams params,
                                                         api::DoorFindings door) {
  auto cwd = co_await known_checkout(arms, std::move(params.cwd));
  if (!cwd) co_return fail(std::move(cwd.error()));
  // Checked after the folder, so an unknown cwd gets its own message even without a hub.
  if (!arms.hub) co_return fail(SourceControlError{}.to_error());
  auto checkout = co_await judged_checkout(arms, *cwd, door);
  // Only the text is sent: the code for this kind would be the general
  // pull_requests.command_failed, which says nothing of the folder.
  if (!checkout) co_return fail(std::string(SourceControlError{SourceControlErrorKind::RepositoryUnavailable}.message()));
  // Identity and pin come from one reading, so they describe the same checkout. cwd may be moved
  // here because judged_checkout, which borrowed it, has finished.
  co_return arms.hub->watch(CheckoutWatchTarget{.checkout_id = checkout->checkout_id,
                                                .cwd = std::move(*cwd),
                                                .branch = std::move(params.branch),
                                                .pin = pin_of(*checkout)});
}

// The params as the Cloud's listing reads them: a text "query", absent or
// blank being no query.
rt::Awaitable<proto::RpcResult<json::Value>> list_own_repos(const GithubListing& own, json::Value params) {
  std::optional<std::string> query;
  // A query of another type, such as the number 5, counts as absent and is no error; a blank text
  // is passed on as it stands.
  if (const auto* q = params.find("query"); q && q->is_string()) query = std::string(q->as_string());
  // grants and http are checked for null by the registered arm before it calls this.
  auto listed = co_await list_github_repos(*own.grants, *own.http, std::move(query));
  if (!listed) co_return proto::rpc_fail(dispatch::call_failure(Error(std::move(listed.error()))));
  co_return api::serialize_response(api::GithubReposReply{std::move(*listed)});
}

}  // namespace

// The arms capture copies of the shared handles, so the change-request methods keep the service
// alive. A refused add returns at once; entries added before it are not taken out here.
Result<void> register_source_control_methods(dispatch::MethodTableBuilder& table, SourceControlArms arms) {
  auto source_control = arms.source_control;
  if (auto added = table.add(api::Method::ListChangeRequestPage,
                             dispatch::make_arm<api::ListChangeRequestPageParams>([source_control](
                                 api::ListChangeRequestPageParams p) { return list_page(source_control, std::move(p)); }));
      !added)
    return added;
  // diff is captured by value because the arm runs after the loop variable is gone.
  // GetChangeRequest registers with false and GetChangeRequestDiff with true; both take the same
  // parameter type.
  for (auto [method, diff] : {std::pair{api::Method::GetChangeRequest, false},
                              std::pair{api::Method::GetChangeRequestDiff, true}}) {
    if (auto added = table.add(method, dispatch::make_arm<api::GetChangeRequestDiffParams>(
                                           [source_control, diff](api::GetChangeRequestDiffParams p) {
                                             return read_change_request(source_control, std::move(p), diff);
                                           }));
        !added)
      return added;
  }
  if (auto added = table.add(api::Method::PostChangeRequestComment,
                             dispatch::make_arm<api::PostChangeRequestCommentParams>(
                                 [source_control](api::PostChangeRequestCommentParams p) {
                                   return post_comment(source_control, std::move(p));
                                 }));
      !added)
    return added;
  if (auto added = table.add(api::Method::GetChangeRequestRepository,
                             dispatch::make_found_arm<api::GetChangeRequestRepositoryParams>(
                                 [arms](api::GetChangeRequestRepositoryParams p, api::DoorFindings found) {
                                   return checkout_repository(arms, std::move(p), std::move(found));
                                 }));
      !added)
    return added;
  // With a credentials service the engine lists the repositories itself;
  // without one the listing is the Cloud's, and an engine without the
  // Cloud refuses it like every Cloud call.
  if (auto added = table.add(api::Method::ListGithubRepos,
                             dispatch::make_arm<json::Value>(
                                 [cloud = arms.cloud_repos, own = arms.own_repos](json::Value params)
                                     -> rt::Awaitable<proto::RpcResult<json::Value>> {
                                   // This lambda is itself a coroutine: its captures live in the
                                   // closure, not in the frame, so the closure must outlive a
                                   // running call. A listing with grants but no http falls through
                                   // to the Cloud.
                                   if (own && own->grants && own->http)
                                     co_return co_await list_own_repos(*own, std::move(params));
                                   if (!cloud || !cloud->list)
                                     co_return proto::rpc_fail(
                                         dispatch::call_failure(Error(std::string(dispatch::cloud_needs_sign_in))));
                                   co_return co_await cloud->list(std::move(params));
                                 }));
      !added)
    return added;
  // The last add's result is the result of the whole registration.
  return table.add(api::Method::WatchCheckoutChangeRequest,
                   dispatch::make_found_arm<api::CheckoutChangeRequestParams>(
                       [arms](api::CheckoutChangeRequestParams p, api::DoorFindings found) {
                         return watch_checkout(arms, std::move(p), std::move(found));
                       }));
}

}  // namespace tessarin::engine::source_control
