// What the Mutate executor reaches besides the registry: the services that
// own a chat's voice session, its running turn, its document and its design
// pages, and the Cloud. Each is optional; an engine without the service
// behaves as if the service had nothing for the chat.
//
// The hooks are called on the request's task with no registry lock held and
// must not wait long (teardowns start their own tasks).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/mutate/mutate_params.hpp"
#include "base/runtime/task.hpp"
#include "base/error.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::workspace {

// Where the Cloud started a Cloud chat: its machine and folder, and whether
// this engine still writes the chat's row.
struct CloudChatStarted {
  std::string device_id;
  std::string cwd;
  bool create_row = true;
};

struct MutateServices {
  std::shared_ptr<Registry> registry{};
  // Ends the chat's voice session, if one runs.
  std::function<void(std::string_view chat_id)> end_voice_session{};
  // Ends the agent session of a chat archived or deleted; its credentials
  // stop working before this returns.
  std::function<void(std::string_view chat_id)> end_chat_session{};
  // A turn runs in the chat's session on this device.
  std::function<bool(std::string_view chat_id)> is_turn_running{};
  // Drops the chat's open document and deletes what is stored of it.
  std::function<void(std::string_view chat_id)> forget_chat_doc{};
  // Drops the chat's design page state.
  std::function<void(std::string_view chat_id)> drop_design_state{};
  // Deletes the Cloud machines of these chats in the background.
  std::function<void(std::vector<std::string> chat_ids)> start_cloud_teardown{};
  // Starts a createChat that asks for the Cloud as a Cloud session.
  std::function<rt::Awaitable<rpc::RpcResult<CloudChatStarted>>(api::CreateChat request)> start_cloud_chat{};
  // Stops the sessions of a deleted space's chats and forgets their
  // documents in the background.
  std::function<void(std::vector<std::string> chat_ids)> start_space_teardown{};
};

// Success of a Mutate operation, or its failure: the Mutate arm answers
// the failure's message (dispatch::call_failure).
using MutateResult = Result<void>;

// A refusal of a Mutate operation: a registry or writer failure, or a text.
inline std::unexpected<Error> refuse(Error e) { return fail(std::move(e)); }
inline std::unexpected<Error> refuse(std::string text) { return fail(std::move(text)); }

// A device id naming a Cloud machine.
inline bool is_cloud_device(std::string_view device_id) { return device_id.starts_with("cloud-"); }

}  // namespace tessarin::engine::workspace
