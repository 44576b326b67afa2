// The chat operations of Mutate: create, rename, branch, folder, host,
// activity times, archive, configuration, read mark and delete. Each runs
// the row writers (lock, queue, release, announce). A field write of a chat
// without a row (not yet received from the room, or never made) is refused
// with `missing_chat_refusal`, writing nothing and ending no session.
//
// Called on the request's task; the registry lock is held only inside the
// writers, never across a hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/mutate/mutate_params.hpp"
#include "doc/records/run_request.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

MutateResult create_chat_op(const MutateServices& s, const api::CreateChat& args);
MutateResult rename_chat(const MutateServices& s, const std::string& chat_id, std::string title);
MutateResult set_chat_branch_op(const MutateServices& s, const std::string& chat_id, std::string branch);
MutateResult set_chat_cwd_op(const MutateServices& s, const std::string& chat_id, std::string cwd);
MutateResult set_chat_host(const MutateServices& s, const std::string& chat_id, std::string device_id);
MutateResult set_chat_activity(const MutateServices& s, const std::string& chat_id,
                               std::optional<std::int64_t> last_message_at_ms,
                               std::optional<std::int64_t> created_at_ms);
MutateResult set_chat_archived_op(const MutateServices& s, const std::string& chat_id, bool archived);
MutateResult set_chat_config_op(const MutateServices& s, const std::string& chat_id, const doc::ChatConfig& config);
MutateResult mark_chat_seen_op(const MutateServices& s, const std::string& chat_id, std::optional<std::int64_t> at_ms);
MutateResult delete_chat_op(const MutateServices& s, const std::string& chat_id);

// Whether the chat's device can take a provider switch: true for a chat
// without a readable row or hosted here, else whether its device's row
// lists "provider-switch-v1".
bool chat_host_can_switch_provider(const Registry& registry, std::string_view chat_id);

inline constexpr std::string_view missing_chat_refusal = "Session no longer exists";
inline constexpr std::string_view turn_running_refusal = "Wait for the current turn to finish before switching provider";
inline constexpr std::string_view old_host_refusal = "This chat's computer needs a newer Tessarin to switch provider";

}  // namespace tessarin::engine::workspace
