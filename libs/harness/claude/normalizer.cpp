/*
 * Frames come in through normalize, which hands each one to a handler for its kind, and the
 * handlers append events to one shared vector in the order the engine should see them. System and
 * assistant frames record ids of tasks, subagents and Bash calls, and later frames rely on those
 * records to find the right subagent or to decide whether output is kept. Handlers that report a
 * blocking problem set a flag, and the result handler reads and clears it so that the same problem
 * is not told twice. The tables of texts and tool names below are stateless and serve these
 * handlers.
 */
#include "harness/claude/normalizer.hpp"

#include <limits>

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "proto/agent_vocabulary.hpp"
#include "proto/usage_windows.hpp"

namespace tessarin::harness::claude {

namespace {

namespace ev = doc::event;

constexpr std::string_view log_target = "tessarin_harness::claude";
constexpr std::size_t output_tail = 16384;
// Bounds the detail text in bytes before the ellipsis is added, so a shortened detail can be
// slightly longer than this.
constexpr std::size_t detail_bytes = 500;
// Shared by terminal_reason_text and failed_success_message; the latter compares against this text
// to decide whether to drop the detail.
constexpr std::string_view context_window_text =
    "The conversation no longer fits the model's context window. Run /compact or start a new chat.";

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::optional<json::Value> whole_input(const json::Value& input) {
  if (input.is_null()) return std::nullopt;
  return input;
}

// A value of another kind, such as a string or a fraction, counts as absent rather than as zero,
// so callers can tell "no number" from 0.
std::optional<std::uint64_t> json_count(const json::Value* v) {
  if (v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

// The content blocks of a message body; elements that do not read are skipped.
std::vector<ContentBlock> blocks_of(std::optional<MessageBody>& body) {
  // The elements are moved out of the body, so this can be called once per frame; the body's model
  // and usage stay readable afterwards. A missing body or content that is not an array gives no
  // blocks.
  std::vector<ContentBlock> blocks;
  if (!body || !body->content.is_array()) return blocks;
  auto& elements = body->content.as_array();
  blocks.reserve(elements.size());
  for (auto& element : elements)
    if (auto block = json::read<ContentBlock>(std::move(element))) blocks.push_back(std::move(*block));
  return blocks;
}

void push_wrapped(std::vector<AgentEvent>& out, const std::string& display, const AgentEvent& inner) {
  out.push_back(subagent_event(display, inner));
}

// Several spellings fold into one status. An unknown word gives nothing, and on_system then sends
// no Done for the subagent, so a new final status must be added here to close it.
std::optional<doc::DoneStatus> task_status(std::string_view status) {
  if (status == "success" || status == "complete" || status == "completed" || status == "succeeded")
    return doc::DoneStatus::Completed;
  if (status == "killed" || status == "stopped" || status == "canceled" || status == "cancelled" ||
      status == "interrupted")
    return doc::DoneStatus::Interrupted;
  if (status == "error" || status == "failed" || status == "errored") return doc::DoneStatus::Errored;
  return std::nullopt;
}

bool is_abort(const std::optional<std::string>& reason) {
  return reason && (*reason == "aborted_tools" || *reason == "aborted_streaming");
}

// Looks for the model's usage entry by exact key, then by its "canonicalModel" member. With model
// "m" and a sole key "m-long" whose canonicalModel is "m", the second step finds it.
std::optional<std::uint64_t> context_window(const ResultFrame& frame, const std::optional<std::string>& model) {
  const json::Value* entry = nullptr;
  if (model) {
    if (auto it = frame.model_usage.find(*model); it != frame.model_usage.end()) {
      entry = &it->second;
    } else {
      for (const auto& [key, value] : frame.model_usage) {
        const json::Value* canonical = value.find("canonicalModel");
        if (canonical && canonical->is_string() && canonical->as_string() == *model) {
          entry = &value;
          break;
        }
      }
    }
  }
  // A single entry leaves no doubt about which one is meant, even when no model is known yet. With
  // two or more entries and no match the window stays unknown rather than guessed.
  if (!entry && frame.model_usage.size() == 1) entry = &frame.model_usage.begin()->second;
  if (!entry || !entry->is_object()) return std::nullopt;
  auto window = json_count(entry->find("contextWindow"));
  // A window of zero is treated as unknown, so no ContextUsage event is sent for it.
  if (!window || *window == 0) return std::nullopt;
  return window;
}

// Strings are shown without JSON quotes; other values are written out as JSON so that their
// content is not lost.
std::string error_text_of(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::write(v);
}

// The error of a result whose subtype is not "success"; absent when only
// diagnostics or a notice stand for it.
std::optional<std::string> other_subtype_error(const ResultFrame& frame, bool notice_shown) {
  // Errors "a", one holding the diagnostic marker, and "b" give "a; b": marked entries go to the
  // debug log and leave no separator behind.
  std::string joined;
  bool shown = false;
  bool diagnostic = false;
  for (const auto& e : frame.errors) {
    std::string text = error_text_of(e);
    if (text.find("[ede_diagnostic]") != std::string::npos) {
      LOG_DEBUG(log_target, "(internal CLI diagnostic (not surfaced): " + text + ")");
      diagnostic = true;
      continue;
    }
    if (shown) joined += "; ";
    joined += text;
    shown = true;
  }
  // Real error texts win over the fixed sentences below, and they are returned even if a notice
  // was already shown.
  if (shown) return joined;
  if (frame.subtype == "error_max_turns") return "The run hit the maximum number of turns.";
  if (frame.subtype == "error_max_budget_usd") return "The run hit its cost budget.";
  if (frame.subtype == "error_max_structured_output_retries") return "The run exhausted its structured-output retries.";
  // This check stands after the limit subtypes on purpose of order: a turn or budget limit is
  // still named, and just the generic sentence is held back.
  if (diagnostic || notice_shown) return std::nullopt;
  return "The run ended with an error.";
}

}  // namespace

std::string keep_tail(std::string text) {
  if (text.size() <= output_tail) return text;
  // Moving the cut forward to a boundary keeps the result within the limit. For 16390 bytes the
  // cut starts at 6; if that is inside a character and the next one begins at 8, 16382 bytes
  // remain.
  std::size_t from = text::next_char_boundary(text, text.size() - output_tail);
  return text.substr(from);
}

// An unlisted kind is still shown, with its raw word: "foo" becomes "Claude error: foo".
std::string assistant_error_text(std::string_view kind) {
  if (kind == "unknown") return "Claude returned an unspecified error.";
  if (kind == "rate_limit") return "Claude usage limit reached — try again after the limit resets.";
  if (kind == "overloaded") return "Claude is overloaded right now — try again shortly.";
  if (kind == "server_error") return "Claude had a server error — try again.";
  if (kind == "billing_error") return "Billing error — check your Claude plan or payment method.";
  if (kind == "invalid_request") return "The request was rejected as invalid.";
  if (kind == "model_not_found") return "The selected model isn't available.";
  if (kind == "max_output_tokens") return "The reply hit the maximum output length.";
  if (kind == "authentication_failed") return "Authentication failed — sign in to Claude again.";
  if (kind == "oauth_org_not_allowed") return "This organization isn't allowed to use Claude here.";
  return "Claude error: " + std::string(kind);
}

// More than a text table: on_result treats a "success" result as failed when its reason has a text
// here, so adding a reason also changes the turn's status. The returned views point at constants
// and stay valid.
std::optional<std::string_view> terminal_reason_text(std::string_view reason) {
  if (reason == "api_error") return "Claude gave up after repeated API errors.";
  if (reason == "turn_setup_failed") return "Claude could not start the turn.";
  if (reason == "model_error") return "Claude stopped: the model returned an error.";
  if (reason == "image_error") return "Claude stopped: an image in the conversation could not be processed.";
  if (reason == "rapid_refill_breaker") return "Claude stopped: the context refilled too quickly after compaction.";
  if (reason == "tool_deferred_unavailable")
    return "Claude could not resume a deferred tool call: the tool is no longer available.";
  if (reason == "prompt_too_long" || reason == "blocking_limit") return context_window_text;
  if (reason == "budget_exhausted") return "Claude stopped: the turn's token budget ran out.";
  if (reason == "structured_output_retry_exhausted") return "Claude could not produce the requested structured output.";
  if (reason == "malformed_tool_use_exhausted") return "Claude gave up after repeated malformed tool calls.";
  return std::nullopt;
}

// A missing type and an unlisted one both read "usage", which still fits the sentence built in
// on_rate_limit.
std::string_view rate_limit_label(const std::optional<std::string>& type) {
  if (!type) return "usage";
  if (*type == "five_hour") return "5-hour";
  if (*type == "seven_day" || *type == "seven_day_overage_included") return "weekly";
  if (*type == "seven_day_opus") return "weekly (Opus)";
  if (*type == "seven_day_sonnet") return "weekly (Sonnet)";
  if (*type == "overage") return "overage";
  return "usage";
}

// Builds a head from the status or reason and a detail from the result text, then joins what
// exists. Status 529 with result "Busy" gives the overloaded sentence followed by "Busy".
std::string failed_success_message(const ResultFrame& frame) {
  std::optional<std::string> detail;
  if (frame.result) {
    std::string trimmed(text::trim(*frame.result));
    if (!trimmed.empty()) {
      if (trimmed.size() > detail_bytes) {
        // The cut moves back to a character boundary so the text stays valid UTF-8. If a character
        // covers bytes 499 to 501, 499 bytes are kept before the ellipsis.
        trimmed.resize(text::previous_char_boundary(trimmed, detail_bytes));
        trimmed += "…";
      }
      detail = std::move(trimmed);
    }
  }
  std::optional<std::string> head;
  bool context_head = false;
  if (frame.api_error_status == 429) {
    head = "Claude rate limit reached — try again after it resets.";
  } else if (frame.api_error_status == 529) {
    // The search runs on the shortened detail, so the phrase counts when it lies within the kept
    // part; letter case does not matter. The two status codes above take precedence.
    head = "Claude is overloaded right now — try again shortly.";
  } else if (detail && text::ascii_lower(*detail).find("prompt is too long") != std::string::npos) {
    head = std::string(context_window_text);
    context_head = true;
  } else if (frame.terminal_reason) {
    auto text = terminal_reason_text(*frame.terminal_reason);
    // For "api_error" the detail says more than the general sentence, so the detail stands alone;
    // without a detail the sentence is used.
    if (text && !(*frame.terminal_reason == "api_error" && detail)) {
      head = std::string(*text);
      context_head = *text == context_window_text;
    }
  }
  // The context window text already says what happened and what to do, so the detail is left out
  // there.
  if (head && detail) return context_head ? *head : *head + " " + *detail;
  if (head) return *head;
  if (detail) return *detail;
  return "Claude's API request failed.";
}

// Names match exactly, including case. Required text that is missing becomes an empty string, so a
// malformed input still yields a call; unlisted tools keep their name and whole input.
doc::ToolCall tool_call(std::string_view name, const json::Value& input) {
  namespace tool = doc::tool;
  if (name == "Bash") return tool::Exec{json::string_member_or_empty(input, "command")};
  if (name == "Read") return tool::ReadFile{json::string_member_or_empty(input, "file_path")};
  if (name == "Write") return tool::WriteFile{json::string_member_or_empty(input, "file_path"), json::string_member_copy(input, "content")};
  if (name == "Edit")
    return tool::EditFile{json::string_member_or_empty(input, "file_path"), json::string_member_copy(input, "old_string"),
                          json::string_member_copy(input, "new_string")};
  if (name == "Grep") return tool::Search{json::string_member_or_empty(input, "pattern"), json::string_member_copy(input, "path")};
  if (name == "Glob") return tool::Glob{json::string_member_or_empty(input, "pattern")};
  if (name == "WebFetch") return tool::WebFetch{json::string_member_or_empty(input, "url"), json::string_member_copy(input, "prompt")};
  if (name == "WebSearch") return tool::WebSearch{json::string_member_or_empty(input, "query")};
  if (name == "TodoWrite") {
    tool::Todo todo;
    if (const json::Value* todos = input.find("todos"); todos && todos->is_array()) {
      for (const auto& element : todos->as_array()) {
        auto status = proto::todo_status_from_str(json::string_member_or_empty(element, "status"));
        todo.items.push_back(new_todo_item(json::string_member_or_empty(element, "content"), static_cast<std::uint8_t>(status)));
      }
    }
    return todo;
  }
  if (name == "Task" || name == "Agent") {
    std::string description = json::string_member_or_empty(input, "description");
    return tool::Unknown{description.empty() ? "Agent" : "Agent: " + description, whole_input(input)};
  }
  if (name.starts_with("mcp__")) {
    // Skips the five characters of "mcp__" and splits at the first "__" after them: "mcp__a__b__c"
    // gives "a" and "b__c". Without a second separator the name falls through to Unknown.
    const std::string_view rest = name.substr(5);
    if (const auto split = rest.find("__"); split != std::string_view::npos)
      return tool::Mcp{std::string(rest.substr(0, split)), std::string(rest.substr(split + 2)), whole_input(input)};
  }
  return tool::Unknown{std::string(name), whole_input(input)};
}

// The id exists before any frame arrives because SessionStarted already announces it; the same id
// then goes out with the first completed assistant message unless it is taken in between.
ClaudeNormalizer::ClaudeNormalizer() : message_id(new_uuid_string()) {}

std::string ClaudeNormalizer::take_message_id() { return rotate_uuid(message_id).first; }

// Maps a parent tool call to the id its subagent is shown under. An unmapped parent stands for
// itself, and the reference returned is then the argument, so it must not outlive that string.
const std::string& ClaudeNormalizer::display_of(const std::string& parent) const {
  if (auto it = tool_display.find(parent); it != tool_display.end()) return it->second;
  return parent;
}

std::vector<AgentEvent> ClaudeNormalizer::normalize(ClaudeFrame frame, bool interrupted) {
  std::vector<AgentEvent> out;
  // The case numbers follow the order of the alternatives in ClaudeFrame. Reordering them there
  // without changing this switch makes std::get throw; an alternative without a case gives no
  // events.
  switch (frame.index()) {
    case 0: on_system(std::get<SystemFrame>(frame), out); break;
    case 1: on_stream_event(std::get<StreamEventFrame>(frame), out); break;
    case 2: on_assistant(std::get<AssistantFrame>(frame).frame, out); break;
    case 3: on_user(std::get<UserFrame>(frame).frame, out); break;
    case 4: on_rate_limit(std::get<RateLimitEventFrame>(frame), out); break;
    case 5: on_result(std::get<ResultFrame>(frame), interrupted, out); break;
    default: break;
  }
  return out;
}

void ClaudeNormalizer::on_system(SystemFrame& f, std::vector<AgentEvent>& out) {
  if (f.subtype == "init") {
    // A repeated init frame is dropped whole, so neither a second SessionStarted nor a new session
    // id comes from it.
    if (init_emitted) return;
    init_emitted = true;
    // Copied before the event below moves the frame's id away.
    session_id = f.session_id;
    out.push_back(ev::SessionStarted{doc::HarnessKind::ClaudeCode, std::move(f.model), std::move(f.tools), std::move(f.cwd),
                                     std::move(f.session_id), message_id});
  } else if (f.subtype == "status") {
    if (f.status == "compacting") out.push_back(ev::ReasoningDelta{""});
  } else if (f.subtype == "api_retry") {
    // A retry frame without an attempt number counts as the first, which keeps it below the notice
    // threshold.
    const std::uint64_t attempt = f.attempt.value_or(1);
    LOG_INFO(log_target, "Claude API retry", {"attempt", attempt},
             {"max_retries", f.max_retries ? std::to_string(*f.max_retries) : std::string("none")},
             {"error_status", f.error_status ? std::to_string(*f.error_status) : std::string("none")},
             {"error", f.error ? json::write(*f.error) : std::string("none")},
             {"retry_delay_ms", f.retry_delay_ms ? std::to_string(*f.retry_delay_ms) : std::string("none")});
    out.push_back(ev::ReasoningDelta{""});
    // Attempts 1 to 4 give four empty deltas but one notice, at attempt 3; on_result rearms it for
    // the next turn. It leaves blocking_notice_emitted alone, because the turn may still fail and
    // then needs its own error text.
    if (attempt >= 3 && !retry_notice_emitted) {
      retry_notice_emitted = true;
      auto error_is = [&](std::string_view word) { return f.error && f.error->is_string() && f.error->as_string() == word; };
      std::string reason;
      if (f.error_status == 429 || error_is("rate_limit")) reason = "is rate limited";
      else if (f.error_status == 529 || error_is("overloaded")) reason = "is overloaded";
      else if (f.error_status) reason = "returned an error (" + std::to_string(*f.error_status) + ")";
      else reason = "could not be reached";
      std::string count = f.max_retries ? " of " + std::to_string(*f.max_retries) : std::string();
      out.push_back(ev::Error{"The Claude API " + reason + " — still retrying (attempt " + std::to_string(attempt) +
                              count + ")."});
    }
  } else if (f.subtype == "task_started") {
    // Tasks that are not subagents, or lack either id, are not recorded, and their later
    // notifications are then ignored unless the tool call is already known as a subagent.
    if (!f.subagent_type || !f.task_id || f.task_id->empty() || !f.tool_use_id || f.tool_use_id->empty()) return;
    std::string display;
    // A task keeps the display id of its first start. If task t starts under call u1 and again
    // under u2, u2 is mapped to u1, so frames with parent u2 still land in the same subagent.
    if (auto it = task_display.find(*f.task_id); it != task_display.end()) {
      display = it->second;
    } else {
      task_display.emplace(*f.task_id, *f.tool_use_id);
      display = *f.tool_use_id;
    }
    subagent_ids.insert(display);
    tool_display[*f.tool_use_id] = display;
  } else if (f.subtype == "compact_boundary") {
    // Carries the token count alone; the window size is sent separately by on_result.
    if (f.compact_metadata && f.compact_metadata->is_object())
      if (auto tokens = json_count(f.compact_metadata->find("post_tokens")))
        out.push_back(ev::ContextUsage{tokens, std::nullopt});
  } else if (f.subtype == "task_notification") {
    std::optional<std::string> display;
    if (f.task_id)
      if (auto it = task_display.find(*f.task_id); it != task_display.end()) display = it->second;
    if (!display && f.tool_use_id && !f.tool_use_id->empty()) display = *f.tool_use_id;
    // Notifications about anything not known as a subagent are dropped, since there is no subagent
    // to close.
    if (!display || !subagent_ids.contains(*display) || !f.status) return;
    if (auto status = task_status(*f.status))
      push_wrapped(out, *display, ev::Done{*status, std::nullopt, std::nullopt, std::nullopt});
  }
}

void ClaudeNormalizer::on_stream_event(StreamEventFrame& f, std::vector<AgentEvent>& out) {
  if (f.event.type != "content_block_delta") return;
  auto& delta = f.event.delta;
  if (!f.parent_tool_use_id) {
    // Tool input fragments become an empty delta, which signals activity without showing partial
    // JSON. The complete call is emitted later by on_assistant.
    if (delta.type == "text_delta") out.push_back(ev::TextDelta{std::move(delta.text)});
    else if (delta.type == "thinking_delta") out.push_back(ev::ReasoningDelta{std::move(delta.thinking)});
    else if (delta.type == "input_json_delta") out.push_back(ev::ReasoningDelta{""});
    return;
  }
  const std::string& display = display_of(*f.parent_tool_use_id);
  if (delta.type == "text_delta") push_wrapped(out, display, ev::TextDelta{std::move(delta.text)});
  else if (delta.type == "thinking_delta" && !delta.thinking.empty())
    push_wrapped(out, display, ev::ReasoningDelta{std::move(delta.thinking)});
}

void ClaudeNormalizer::on_assistant(MessageFrame& f, std::vector<AgentEvent>& out) {
  auto blocks = blocks_of(f.message);
  // Subagent messages return early, so they neither change the model and context usage of the main
  // conversation nor use up its message id.
  if (f.parent_tool_use_id) {
    const std::string display = display_of(*f.parent_tool_use_id);
    for (auto& b : blocks) {
      if (b.type == "text" && !b.text.empty()) {
        // The blank line keeps successive text blocks of a subagent from running together.
        push_wrapped(out, display, ev::TextDelta{b.text + "\n\n"});
      } else if (b.type == "tool_use") {
        push_wrapped(out, display, ev::ToolCall{b.id, tool_call(b.name, b.input)});
      }
    }
    // This does not set blocking_notice_emitted, so a failure of the main turn still gets its own
    // text.
    if (f.error) push_wrapped(out, display, ev::Error{assistant_error_text(*f.error)});
    return;
  }
  // Records the ids that later frames depend on: on_user keeps output for Bash ids, and task
  // notifications need the subagent ids.
  for (const auto& b : blocks) {
    if (b.type != "tool_use") continue;
    if (b.name == "Task" || b.name == "Agent") subagent_ids.insert(b.id);
    else if (b.name == "Bash") bash_ids.insert(b.id);
  }
  // Text and thinking blocks are passed over here because on_stream_event delivers them as deltas
  // for the main conversation.
  for (auto& b : blocks) {
    if (b.type != "tool_use") continue;
    out.push_back(ev::ToolCall{b.id, tool_call(b.name, b.input)});
    if (b.name == "Task" || b.name == "Agent") {
      // The prompt is shown as the first user message inside the subagent, after the call that
      // starts it.
      const json::Value* prompt = b.input.find("prompt");
      if (prompt && prompt->is_string() && !is_blank(prompt->as_string()))
        push_wrapped(out, b.id, ev::UserMessage{prompt->as_string()});
    } else if (b.name == "SendMessage") {
      const json::Value* to = b.input.find("to");
      // The second name is tried when "to" is absent, not when it holds something other than a
      // string; the latter skips the message.
      if (!to) to = b.input.find("recipient");
      if (!to || !to->is_string()) continue;
      // The recipient must be a task id seen in a task_started frame; otherwise there is no
      // subagent to show the message in.
      auto it = task_display.find(to->as_string());
      if (it == task_display.end()) continue;
      const json::Value* message = b.input.find("message");
      if (!message) message = b.input.find("content");
      if (message && message->is_string() && !is_blank(message->as_string()))
        push_wrapped(out, it->second, ev::UserMessage{message->as_string()});
    }
  }
  // Remembered for on_result, which needs it to pick the right usage entry.
  if (f.message && f.message->model) model = f.message->model;
  if (f.message && f.message->usage && f.message->usage->is_object()) {
    // Stays empty until one count is readable, so missing usage sends no event while a real 0
    // does. Counts of 10, 2000 and 300 give 2310.
    std::optional<std::uint64_t> tokens;
    for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      if (auto n = json_count(f.message->usage->find(key))) {
        const std::uint64_t sum = tokens.value_or(0);
        // Compares against the room left before adding, so the sum stops at the maximum instead of
        // wrapping round to a small number.
        tokens = sum > std::numeric_limits<std::uint64_t>::max() - *n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + *n;
      }
    }
    if (tokens) out.push_back(ev::ContextUsage{tokens, std::nullopt});
  }
  if (f.error) {
    // Tells on_result that the user has already seen the reason, so its Done can go without a
    // repeated text.
    blocking_notice_emitted = true;
    out.push_back(ev::Error{assistant_error_text(*f.error)});
  }
  out.push_back(ev::AssistantMessageCompleted{take_message_id()});
}

void ClaudeNormalizer::on_user(MessageFrame& f, std::vector<AgentEvent>& out) {
  auto blocks = blocks_of(f.message);
  if (!f.parent_tool_use_id) {
    for (auto& b : blocks) {
      if (b.type != "tool_result") continue;
      std::optional<std::string> output;
      // Output is kept for Bash calls alone; other tools report just success or failure. The
      // assistant frame with the call must have been handled first, or its output is left out.
      if (bash_ids.contains(b.tool_use_id)) {
        std::string text;
        if (b.content.is_string()) {
          text = std::move(b.content.as_string());
        } else if (b.content.is_array()) {
          // Text parts are joined by line breaks and other parts are skipped; tracking the first
          // part avoids a leading break.
          bool first = true;
          for (const auto& element : b.content.as_array()) {
            const json::Value* t = element.find("text");
            if (!t || !t->is_string()) continue;
            if (!first) text += '\n';
            text += t->as_string();
            first = false;
          }
        }
        if (!text.empty()) output = keep_tail(std::move(text));
      }
      out.push_back(ev::ToolResult{std::move(b.tool_use_id), b.is_error.value_or(false), std::move(output),
                                   std::nullopt});
    }
    return;
  }
  const std::string display = display_of(*f.parent_tool_use_id);
  for (const auto& b : blocks)
    if (b.type == "tool_result")
      push_wrapped(out, display, ev::ToolResult{b.tool_use_id, b.is_error.value_or(false), std::nullopt, std::nullopt});
  for (const auto& b : blocks) {
    if (b.type != "text" || is_blank(b.text)) continue;
    // Trimming serves the marker test; the message sent on keeps its original spacing.
    const std::string_view lead = text::trim(b.text);
    if (lead.starts_with("<system-reminder>") || lead.starts_with("[Request interrupted")) continue;
    push_wrapped(out, display, ev::UserMessage{b.text});
  }
}

void ClaudeNormalizer::on_rate_limit(RateLimitEventFrame& f, std::vector<AgentEvent>& out) {
  const auto& info = f.rate_limit_info;
  // Warnings and permitted requests end here, as do rejections covered by overage below, so
  // neither raises the blocked notice.
  if (info.status != "rejected") return;
  if (info.overage_status == "allowed" || info.overage_status == "allowed_warning") return;
  if (info.is_using_overage || info.overage_in_use) return;
  blocking_notice_emitted = true;
  out.push_back(ev::Error{"Claude " + std::string(rate_limit_label(info.rate_limit_type)) +
                          " limit reached — the turn was blocked. Try again after it resets."});
  // A missing or unreadable reset time still gives LimitReached, without a time.
  std::optional<doc::UtcTime> resets_at;
  if (info.resets_at)
    if (auto at = proto::json_timestamp(&*info.resets_at)) resets_at = doc::UtcTime{*at};
  out.push_back(ev::LimitReached{resets_at});
}

void ClaudeNormalizer::on_result(ResultFrame& f, bool interrupted, std::vector<AgentEvent>& out) {
  // The flag is saved before it is cleared, and both notices are cleared ahead of every return, so
  // a turn that ends badly cannot silence the next one.
  const bool notice_shown = blocking_notice_emitted;
  blocking_notice_emitted = false;
  retry_notice_emitted = false;
  if (f.unreadable) {
    LOG_WARN(log_target, "unreadable result frame");
    // An interruption outranks the error flag. The Done event uses the remembered session id
    // instead of one from the unreadable frame.
    const auto status = interrupted  ? doc::DoneStatus::Interrupted
                        : f.is_error ? doc::DoneStatus::Errored
                                     : doc::DoneStatus::Completed;
    std::optional<std::string> error;
    if (f.is_error && !interrupted && !notice_shown) error = "Claude's result for this turn could not be read.";
    out.push_back(ev::Done{status, std::nullopt, std::move(error), session_id});
    return;
  }
  auto window = context_window(f, model);
  if (f.session_id) session_id = f.session_id;
  if (window) out.push_back(ev::ContextUsage{std::nullopt, window});
  out.push_back(ev::Usage{f.usage.input_tokens, f.usage.output_tokens});
  const bool aborted = is_abort(f.terminal_reason);
  if (f.subtype == "success") {
    // A "success" subtype can still hide a failure. With is_error false and reason
    // "prompt_too_long" the turn ends Errored, while a reason without a text leaves it Completed;
    // an interruption or abort rules out failure.
    const bool failed = !interrupted && !aborted &&
                        (f.is_error || f.api_error_status == 429 || f.api_error_status == 529 ||
                         (f.terminal_reason && terminal_reason_text(*f.terminal_reason)));
    if (failed) {
      std::optional<std::string> error;
      // After a notice the status is still Errored, but the text is left empty to avoid telling it
      // twice.
      if (!notice_shown) error = failed_success_message(f);
      out.push_back(ev::Done{doc::DoneStatus::Errored, std::nullopt, std::move(error), f.session_id});
    } else {
      out.push_back(ev::Done{interrupted || aborted ? doc::DoneStatus::Interrupted : doc::DoneStatus::Completed,
                             std::move(f.result), std::nullopt, f.session_id});
    }
    return;
  }
  out.push_back(ev::Done{interrupted || aborted ? doc::DoneStatus::Interrupted : doc::DoneStatus::Errored,
                         std::nullopt, other_subtype_error(f, notice_shown), f.session_id});
}

}  // namespace tessarin::harness::claude
