/*
 * Turns a createChat request into a Cloud session and deletes the machines of deleted chats. A
 * start passes through a client, the project's repository, the user's GitHub list and then the
 * edge, and the first step that fails ends it with a refusal text. Teardown instead logs a failure
 * and moves on to the next chat.
 */
#include "engine/cloud/cloud_chats.hpp"

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/rpc_service.hpp"

namespace tessarin::engine::cloud {

namespace {

constexpr std::string_view log_target = "tessarin_engine::cloud";

std::unexpected<rpc::RpcError> refuse(std::string text) {
  return rpc::rpc_fail(dispatch::call_failure(Error(std::move(text))));
}

// GitHub treats names that differ only in letter case as the same repository, so "Acme/App"
// matches "acme/app".
bool same_repo(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// On a Cloud machine a Cloud chat is a child of the chat the machine runs,
// and clones that chat's repository.
rpc::RpcResult<std::string> parent_repo(const workspace::WorkspaceHost& registry, const api::CreateChat& request) {
  if (!request.parent_chat_id) return refuse(std::string(machine_children_only));
  auto parent = registry.read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, *request.parent_chat_id); });
  if (!parent) return refuse(std::string(machine_children_only));
  // The parent's space decides the repository; the request's own space_id is not looked at on this
  // path.
  return cloud_project_repo(registry, parent->space_id);
}

}  // namespace

rpc::RpcResult<std::string> cloud_project_repo(const workspace::WorkspaceHost& registry,
                                               const std::optional<std::string>& space_id) {
  // Each check relies on the one before it: an id, then a row for that id, then a repository name
  // that is not empty.
  if (!space_id) return refuse(std::string(no_project));
  auto space = registry.read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, *space_id); });
  if (!space) return refuse(std::string(project_gone));
  if (!space->github_repo || space->github_repo->empty()) return refuse(std::string(no_github_repo));
  return *space->github_repo;
}

rt::Awaitable<rpc::RpcResult<workspace::CloudChatStarted>> start_cloud_chat(CloudChatContext context,
                                                                            api::CreateChat request) {
  auto found = context.access->client();
  if (!found) co_return refuse(std::string(dispatch::cloud_needs_sign_in));
  const CloudClient client = std::move(*found);
  // Both branches read only the local registry, so a project that cannot be used is refused before
  // a request goes out.
  auto repo = context.on_cloud_machine ? parent_repo(*context.registry, request)
                                       : cloud_project_repo(*context.registry, request.space_id);
  if (!repo) co_return std::unexpected(std::move(repo.error()));

  // The repository as the user's GitHub connection knows it.
  std::optional<std::string> query = *repo;
  // The query only narrows the list; the loop below still compares full names, so a near match is
  // not taken.
  auto listed = co_await client.list_github_repos(std::move(query));
  if (!listed) co_return refuse(std::string(start_failed_prefix) + listed.error().message());
  // Points into listed, which must stay unchanged until the start request has been built.
  const api::GithubRepo* match = nullptr;
  for (const auto& r : *listed)
    if (same_repo(r.full_name, *repo)) match = &r;
  if (!match) co_return refuse(std::string(start_failed_prefix) + "your GitHub connection can't reach " + *repo);

  // Sends the repository as GitHub spells it, not as the registry does. A missing space goes as an
  // empty string, which can happen on a Cloud machine, where only the parent's space was checked.
  StartSessionRequest start{.chat_id = request.chat_id,
                            .space_id = request.space_id.value_or(""),
                            .repo = match->full_name,
                            .parent_chat_id = request.parent_chat_id,
                            .config = std::nullopt,
                            .branch = request.branch};
  if (request.config) start.config = json::to_value(*request.config);
  auto started = co_await client.start_session(start);
  if (!started) co_return refuse(std::string(start_failed_prefix) + started.error().message());
  LOG_INFO(log_target, "Cloud session started", {"chat", request.chat_id}, {"device", started->device_id});
  co_return workspace::CloudChatStarted{.device_id = std::move(started->device_id),
                                        .cwd = std::move(started->cwd),
                                        .create_row = true};
}

rt::Awaitable<void> cloud_teardown_task(std::shared_ptr<const CloudAccess> access, std::vector<std::string> chat_ids) {
  for (const auto& chat : chat_ids) {
    // A client is made anew for each chat, so signing out halfway skips the chats that follow, and
    // signing in again lets the later ones through.
    auto found = access->client();
    if (!found) {
      LOG_WARN(log_target, "Cloud machine not deleted", {"chat", chat}, {"error", std::string(dispatch::cloud_needs_sign_in)});
      continue;
    }
    const CloudClient client = std::move(*found);
    auto done = co_await client.delete_chat_machine(chat);
    if (done) LOG_INFO(log_target, "deleted chat's Cloud machine", {"chat", chat});
    else LOG_WARN(log_target, "Cloud machine not deleted", {"chat", chat}, {"error", done.error().message()});
  }
}

}  // namespace tessarin::engine::cloud
