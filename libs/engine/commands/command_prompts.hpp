// The pieces of a chat's commands in the user's sense: the message ids of
// prompt commands (those a Stop cancels), and answering an agent's question
// after its session is gone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/records/message_entry.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::engine::commands {

// The message id a prompt command carries: a run's, a steer's (else the
// command id); none for other commands.
std::optional<std::string> prompt_message_id(const doc::SessionCommandEntry& command);
// The message ids of the pending prompts among `commands`, in order.
std::vector<std::string> pending_prompt_ids(std::span<const doc::SessionCommandEntry> commands);

// The questions of the unresolved input part with this request id, newest
// message first, streaming messages skipped.
std::optional<std::vector<doc::UserInputQuestion>> find_pending_input(
    const std::vector<doc::SessionMessageEntry>* messages, std::string_view request_id);
// The prompt of a turn that answers questions its session no longer waits for.
std::string input_answer_text(const std::vector<doc::UserInputQuestion>& questions,
                              const std::vector<doc::UserInputAnswer>& answers);

}  // namespace tessarin::engine::commands
