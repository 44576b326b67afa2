// The mock agent's scripted events: the base reply and the blocks that its
// environment switches add, the fan-out's parts and the question script's
// texts.
//
// Pure functions building fresh values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/records/agent_event.hpp"

namespace tessarin::harness::mock {

using doc::AgentEvent;

std::vector<AgentEvent> base_script();

std::vector<AgentEvent> thinking_block();
std::vector<AgentEvent> code_tool_block();
std::vector<AgentEvent> subagent_block();
std::vector<AgentEvent> todo_block();
// A build whose log runs to 64 lines and an edit of one file, in one tool.
std::vector<AgentEvent> long_output_block();
AgentEvent code_text();
AgentEvent table_text();
AgentEvent mend_text();
AgentEvent limit_error();

// The fan-out's label of scout `k`: "{verb} {object}".
std::string fanout_label(std::uint64_t k);
// The opening text and, per scout, its launch, its prompt and first words.
std::vector<AgentEvent> fanout_start(std::uint64_t scouts);
// What scout `k` reports when it finishes.
std::vector<AgentEvent> fanout_finish(std::uint64_t k);
std::vector<AgentEvent> fanout_end(std::uint64_t scouts);

std::vector<doc::UserInputQuestion> question_script();
inline constexpr const char* question_opening =
    "Before I wire the reconciliation path I need two decisions from you.\n\n";
// "Locked in: **a**, **b**. Proceeding with the plan." ("your defaults"
// when there are no labels).
std::string question_closing(const std::vector<std::string>& labels);

// Convenience constructors.
AgentEvent text_delta(std::string text);
AgentEvent exec_call(std::string id, std::string command);
AgentEvent tool_ok(std::string id, bool is_error = false);
AgentEvent done(doc::DoneStatus status = doc::DoneStatus::Completed);

}  // namespace tessarin::harness::mock
