/*
 * Reads commands and messages without changing them: one half finds the message ids that a Stop
 * has to cancel, the other finds an unanswered question in the chat and words its answer as a
 * prompt for a new turn.
 */
#include "engine/commands/command_prompts.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"

namespace tessarin::engine::commands {

std::optional<std::string> prompt_message_id(const doc::SessionCommandEntry& command) {
  if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) return run->message_id;
  if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload))
    return steer->message_id.value_or(command.id);
  return std::nullopt;
}

std::vector<std::string> pending_prompt_ids(std::span<const doc::SessionCommandEntry> commands) {
  std::vector<std::string> ids;
  for (const auto& command : commands) {
    if (command.status != doc::CommandStatus::Pending) continue;
    if (auto id = prompt_message_id(command)) ids.push_back(std::move(*id));
  }
  return ids;
}

std::optional<std::vector<doc::UserInputQuestion>> find_pending_input(
    const std::vector<doc::SessionMessageEntry>* messages, std::string_view request_id) {
  // Callers pass null when the messages could not be read, which counts as nothing pending.
  if (!messages) return std::nullopt;
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (m->status == doc::MessageStatus::Streaming) continue;
    for (const auto& part : m->parts) {
      const auto* input = std::get_if<doc::part::Input>(&part);
      // A resolved part with the same request id does not end the search; older messages are still
      // looked at.
      if (input && !input->resolved && input->request_id == request_id) return input->questions;
    }
  }
  return std::nullopt;
}

std::string input_answer_text(const std::vector<doc::UserInputQuestion>& questions,
                              const std::vector<doc::UserInputAnswer>& answers) {
  std::string out = "Answering your earlier question:";
  for (const auto& answer : answers) {
    std::string labels;
    for (const auto& label : answer.labels) {
      if (!labels.empty()) labels += ", ";
      labels += label;
    }
    auto question = std::find_if(questions.begin(), questions.end(),
                                 [&](const auto& q) { return q.id == answer.question_id; });
    out += "\n";
    // An unknown question id or a blank question leaves only the labels. Otherwise " Which branch?
    // " answered with main and dev adds the line "Which branch? — main, dev".
    auto asked = question == questions.end() ? std::string_view{} : text::trim(question->question);
    if (!asked.empty()) {
      out += asked;
      out += " — ";
    }
    out += labels;
  }
  return out;
}

}  // namespace tessarin::engine::commands
