// Cloud chats: starting a createChat as a Cloud session (the project checks,
// the repository among the user's GitHub repositories, the edge's start),
// and deleting the machines of deleted Cloud chats in the background.
//
// start_cloud_chat is a coroutine safe from any task; the teardown task
// runs on the given executor and holds its own copies of what it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/mutate/mutate_params.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/workspace/mutate_services.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::cloud {

struct CloudChatContext {
  std::shared_ptr<const CloudAccess> access;
  std::shared_ptr<workspace::WorkspaceHost> registry;
  // This engine runs on a Cloud machine.
  bool on_cloud_machine = false;
};

rt::Awaitable<rpc::RpcResult<workspace::CloudChatStarted>> start_cloud_chat(CloudChatContext context,
                                                                            api::CreateChat request);

// The project checks, in order, before anything goes to the edge: the
// space's GitHub repository, or the check's refusal.
rpc::RpcResult<std::string> cloud_project_repo(const workspace::WorkspaceHost& registry,
                                               const std::optional<std::string>& space_id);

// Asks the edge to delete each chat's machine, one after the other; logs
// each outcome and goes on after a failure.
rt::Awaitable<void> cloud_teardown_task(std::shared_ptr<const CloudAccess> access, std::vector<std::string> chat_ids);

inline constexpr std::string_view no_project = "Cloud sessions run in a project.";
inline constexpr std::string_view project_gone = "That project no longer exists.";
inline constexpr std::string_view no_github_repo = "This project has no GitHub repository for Cloud to clone.";
inline constexpr std::string_view machine_children_only =
    "A Cloud machine starts Cloud chats only as children of the chat it runs.";
inline constexpr std::string_view start_failed_prefix = " Couldn't start a Cloud session: ";

}  // namespace tessarin::engine::cloud
