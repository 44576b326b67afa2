// What a chat's turn preparation and command handler reach of the registry
// replica (`TurnRegistry`: the chat's folder, agent configuration, space
// and branch stamps, the conversation source, the mesh rule for agents on
// other devices). Optional: without the registry every registry step is
// skipped, as on a standalone host.
//
// Implementations are shared by handle and called from any task; registry
// calls only queue their writes and return at once, but for the worktree
// stamp, which completes once it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/row_forms.hpp"

namespace tessarin::engine::sessions {

// Where a chat's conversation takes place: the git checkout of the run's
// folder, its branch and head commit, as the chat's registry row keeps it.
using ChatCheckout = registry::ConversationSourceContext;

class TurnRegistry {
public:
  virtual ~TurnRegistry() = default;
  // The chat row's "cwd"; none without a row or a folder.
  virtual std::optional<std::string> chat_cwd(std::string_view chat_id) const = 0;
  // The chat's stored agent configuration; none without one.
  virtual std::optional<doc::ChatConfig> chat_config(std::string_view chat_id) const = 0;
  // Stores the chat's configuration on its row; false when there is none.
  virtual Result<bool> set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) = 0;
  // Brings the chat's space in line with the run's folder.
  virtual Result<void> ensure_chat_space(std::string_view chat_id, std::string_view cwd) = 0;
  // The chat's row (made when it has none) names the worktree a run made
  // for it, its folder and its branch, in one change; completes once that
  // change is stored, or with the error that refused it (nothing of it
  // stays then).
  virtual rt::Awaitable<Result<void>> set_chat_worktree(std::string chat_id, std::string folder,
                                                        std::string branch) = 0;
  // Queues "sourceContext", "branch" and "checkoutId" on the chat's row when
  // it exists; wakes the registry's readers in every case.
  virtual void stamp_conversation_source(std::string_view chat_id, const ChatCheckout& checkout) = 0;
  // The refusal text when this device takes no work from an agent on the
  // given device; none when it does.
  virtual std::optional<std::string> refuse_remote_start(std::string_view agent_device_id) const = 0;
};

}  // namespace tessarin::engine::sessions
