/*
 * Declares the "cloud" service and wires its parts together. Opening it creates one HTTP client
 * and one access object, and the repository listing, chat links, router and method arms share that
 * access. Method registration and stopping fetch what opening provided, and skip what isn't there.
 * Chat teardowns run in the background and are tracked so that stopping can abort them.
 */
#include "engine/cloud/cloud_service.hpp"

#include "api/replies/serialize.hpp"
#include "base/http/client.hpp"
#include "base/text/unicode.hpp"
#include "engine/cloud/background_tasks.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/cloud/cloud_chats.hpp"
#include "engine/cloud/cloud_methods.hpp"
#include "engine/cloud/cloud_routing.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/source_control/cloud_github_repos.hpp"
#include "engine/workspace/workspace_service.hpp"

namespace tessarin::engine::cloud {

namespace {

// The Cloud's own HTTP client: plain http is allowed to loopback only (a
// local edge in development and tests), never elsewhere.
struct CloudHttp {
  // The wrapper gives this client a handle type of its own, by which the stop step finds the
  // client to shut down.
  std::shared_ptr<http::Client> client;
};

rt::Awaitable<rpc::RpcResult<json::Value>> list_repos(std::shared_ptr<const CloudAccess> access, json::Value params) {
  std::optional<std::string> query;
  // A query that is missing, not a string or blank counts as none, so "  " lists without a filter.
  // Any other text is passed on as typed, without trimming.
  if (const auto* q = params.find("query"); q && q->is_string() && !text::trim(q->as_string()).empty())
    query = std::string(q->as_string());
  auto found = access->client();
  if (!found) co_return rpc::rpc_fail(dispatch::call_failure(Error(std::string(dispatch::cloud_needs_sign_in))));
  const CloudClient client = std::move(*found);
  auto repos = co_await client.list_github_repos(std::move(query));
  if (!repos) co_return rpc::rpc_fail(dispatch::call_failure(repos.error()));
  co_return api::serialize_response(api::GithubReposReply{std::move(*repos)});
}

}  // namespace

graph::ServiceDecl cloud_service() {
  return {.name = "cloud",
          // The agent sign-ins' way for Cloud logins, which the vault takes.
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<CloudAccount>(), graph::handle<CloudLogins>()},
          .provides = {graph::handle<CloudAccess>(), graph::handle<CloudHttp>(), graph::handle<BackgroundTasks>(),
                       graph::handle<dispatch::CloudRouter>(), graph::handle<workspace::CloudChatLinks>(),
                       graph::handle<source_control::CloudGithubRepos>(), graph::handle<graph::LateLink<CloudLogins>>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            // Without an executor the service still opens successfully but provides nothing. The
            // methods step then finds no access and adds no arms, so its null test must stay.
            if (!facts.executor) return {};
            auto http = std::make_shared<http::Client>(facts.executor, http::ClientOptions{.clock = facts.clock, .allow_loopback_http = true});
            auto access = std::make_shared<const CloudAccess>(CloudAccessOptions{.scope = facts.workspace_scope,
                                                                                 .edge_url = facts.edge_url,
                                                                                 .account = scope.need<const CloudAccount>(),
                                                                                 .http = http});
            auto tasks = std::make_shared<BackgroundTasks>();
            auto platform = facts.env.text("TESSARIN_DEVICE_PLATFORM");
            // The platform text is trimmed before comparing, so "cloud\n" still counts as a Cloud
            // machine; an unset variable gives false.
            CloudChatContext chats{.access = access,
                                   .registry = scope.need<workspace::WorkspaceHost>(),
                                   .on_cloud_machine = platform && text::trim(*platform) == "cloud"};
            auto links = std::make_shared<workspace::CloudChatLinks>();
            // Without a workspace registry, start_cloud_chat stays an empty function. The links
            // are provided all the same, so callers must test it before calling.
            if (chats.registry) {
              // The context is captured by value, which keeps the access and registry alive after
              // opening has returned.
              links->start_cloud_chat = [chats](api::CreateChat request) { return start_cloud_chat(chats, std::move(request)); };
            }
            // The teardown is spawned and not awaited, so the caller gets control back at once.
            // Its abort handle goes into the shared task list, which is how stopping reaches a
            // teardown still running.
            links->start_cloud_teardown = [access, tasks, ex = facts.executor](std::vector<std::string> ids) {
              tasks->keep(rt::spawn(ex, cloud_teardown_task(access, std::move(ids))).abort_handle());
            };
            // Both functions have to be set before this line, because the move leaves the local
            // pointer null.
            scope.provide(std::move(links));
            scope.provide(std::make_shared<source_control::CloudGithubRepos>(source_control::CloudGithubRepos{
                .list = [access](json::Value params) { return list_repos(access, std::move(params)); }}));
            scope.provide(std::shared_ptr<dispatch::CloudRouter>(std::make_shared<CloudRouting>(access)));
            scope.provide(std::make_shared<CloudHttp>(CloudHttp{http}));
            scope.provide(std::move(tasks));
            // The link is provided even when no sign-ins were found, so the connect methods can
            // read it and answer that Cloud sign-ins are unavailable.
            auto logins = std::make_shared<graph::LateLink<CloudLogins>>();
            if (auto sign_ins = scope.need<CloudLogins>()) (void)logins->bind(std::move(sign_ins));
            scope.provide(std::move(logins));
            // The cast only fits the handle type listed under provides. The object was created as
            // const and must not be changed through this pointer.
            scope.provide(std::const_pointer_cast<CloudAccess>(access));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            // Background teardowns send through this HTTP client, so they are aborted before it is
            // shut down.
            if (auto tasks = scope.need<BackgroundTasks>()) tasks->abort_all();
            if (auto http = scope.need<CloudHttp>()) http->client->shutdown();
            co_return;
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto access = scope.need<CloudAccess>();
            if (!access) return {};
            return register_cloud_methods(table, access, scope.need<graph::LateLink<CloudLogins>>());
          }};
}

}  // namespace tessarin::engine::cloud
