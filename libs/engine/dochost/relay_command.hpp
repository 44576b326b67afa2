// `RelayCommand` on the device that hosts a chat: a command another device
// queued, relayed here beside document sync, is carried out at most once.
// The processed-commands ledger is written before acting, and the chat's
// in-flight set keeps a drain and a relay from taking the same command, so
// a command that also arrives by sync runs once. Its outcome is written
// into the command entry when the entry is already in this device's
// document, else kept for the drain, which writes it when the entry comes.
#pragma once

#include <memory>
#include <string_view>

#include "api/chats/command_params.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dochost {

class DocHost;

inline constexpr std::string_view attachments_not_landed = "attachments not landed yet";
inline constexpr std::string_view executor_unavailable = "executor unavailable";

// "executed", "duplicate", "superseded" or "expired".
struct RelayCommandReply {
  std::string outcome;
};
TESSARIN_JSON_RECORD(RelayCommandReply, "RelayCommandReply", (outcome, "outcome", required));

rt::Awaitable<Result<RelayCommandReply>> relay_command(std::shared_ptr<DocHost> host, api::RelayCommandParams params);

// The arm, registered once by the engine's open; without a host it answers
// `executor_unavailable`.
Result<void> register_relay_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host);

}  // namespace tessarin::engine::dochost
