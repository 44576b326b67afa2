// The workspace's declarations in the service graph. `workspace_service()`
// opens the account's registry replica from its snapshot in the document
// store and provides `workspace::WorkspaceHost` and the channel the session
// runtime publishes its live sessions into; it registers the Mutate arm.
// `spaces_service()` provides the watchers of the spaces this device hosts
// (`workspace::SpaceWatchers`). They are two services because the chat
// documents open, and stop, between them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/service_decl.hpp"
#include "engine/dispatch/voice_stop.hpp"
#include "engine/workspace/mutate_services.hpp"
#include "engine/workspace/space_watchers.hpp"

namespace tessarin::engine::workspace {

// What the Mutate arm asks of the chats' sessions and documents, which are
// built above the workspace (the session runtime provides it).
struct ChatLinks {
  std::function<bool(std::string_view chat_id)> is_turn_running;
  std::function<void(std::string_view chat_id)> forget_chat_doc;
  // Ends the agent session of a chat archived or deleted, and its
  // credentials at once.
  std::function<void(std::string_view chat_id)> end_chat_session;
  // Stops the agent sessions of the chats (each as a chat's stop command
  // does) and completes once every one has ended or would not end.
  std::function<rt::Awaitable<void>(std::vector<std::string> chat_ids)> stop_chat_sessions;
  // Takes up the runs a killed engine left cut in the chats the registry
  // holds now (after a workspace switch: the new workspace's). Blocking.
  std::function<void()> resume_interrupted_runs;
  // Forgets a deleted chat's design-page reports (set by the design domain).
  std::function<void(std::string_view chat_id)> drop_design_state;
  // None without a runtime to run the teardowns on.
  std::function<void(std::vector<std::string> chat_ids)> start_space_teardown;
};

// What the Cloud gives the Mutate executor: the start of Cloud chats and
// the teardown of deleted chats' machines. Either may be empty.
struct CloudChatLinks {
  std::function<rt::Awaitable<rpc::RpcResult<CloudChatStarted>>(api::CreateChat request)> start_cloud_chat;
  std::function<void(std::vector<std::string> chat_ids)> start_cloud_teardown;
};

// What the Mutate arm asks of the voice service, which is built above the
// workspace.
using dispatch::VoiceStop;

graph::ServiceDecl workspace_service();
// `watch_folder`: how a space's folder is watched (the files domain's watch
// of the process); none: spaces are stamped at creation and by the sweep.
graph::ServiceDecl spaces_service(FolderWatch watch_folder);

}  // namespace tessarin::engine::workspace
