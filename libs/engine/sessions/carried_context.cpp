/*
 * Builds the prompt that brings a provider up to date after a chat has moved to it, or gives
 * nothing when no context is to be added. It looks back for the newest switch marker, checks that
 * the marker leads to this provider and that no answer since then already had the context, and
 * picks where the quotation starts. Messages from there up to the marker are rendered as plain
 * text, labelled by who answered, with the user's text after them. The `ChatDoc` overload gathers
 * the inputs for the other one.
 */
#include "engine/sessions/carried_context.hpp"

#include "base/json/codec.hpp"
#include "proto/harness_kind.hpp"
#include "proto/invocation/invocation.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view taking_over =
    "This conversation was started with a different AI provider and you are now taking over. The earlier messages "
    "are below as context; answer the final request as the continuation of that conversation.";
constexpr std::string_view while_away =
    "While you were away, this conversation continued with a different AI provider. The messages you missed are "
    "below; answer the final request as the continuation of the whole conversation. Tool calls listed below ran on "
    "the other provider — do not assume their state is still live.";

const doc::part::Switch* switch_part(const doc::SessionMessageEntry& message) {
  for (const auto& part : message.parts)
    if (const auto* change = std::get_if<doc::part::Switch>(&part)) return change;
  return nullptr;
}

// Joins the parts without a separator, so a slash command split over two text parts still reads as
// one.
std::string text_of(const doc::SessionMessageEntry& message) {
  std::string out;
  for (const auto& part : message.parts)
    if (const auto* t = std::get_if<doc::part::Text>(&part)) out += t->text;
  return out;
}

bool has_fork(const doc::SessionMessageEntry& message) {
  for (const auto& part : message.parts)
    if (std::holds_alternative<doc::part::Fork>(part)) return true;
  return false;
}

// One message as the plain text of the quoted conversation; empty when it
// shows nothing (reasoning alone, say).
std::string render(const doc::SessionMessageEntry& message, const std::string& provider) {
  // A marker is shown by this line alone; other parts of the same message are not quoted.
  if (const auto* change = switch_part(message))
    return "(The conversation moved from " + change->from + " to " + change->to + ".)";
  std::string body;
  auto line = [&](std::string text) {
    if (text.empty()) return;
    if (!body.empty()) body += "\n";
    body += std::move(text);
  };
  // Part types not named here add nothing, which is how a message can end up with an empty body.
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<doc::part::Text>(&part)) line(t->text);
    else if (const auto* image = std::get_if<doc::part::Image>(&part)) line("[image: " + image->name + "]");
    else if (const auto* tool = std::get_if<doc::part::Tool>(&part))
      line("Tool call: " + json::write(tool->call) + (tool->is_error ? " (failed)" : ""));
    else if (const auto* error = std::get_if<doc::part::Error>(&part)) line("Error: " + error->message);
  }
  if (body.empty()) return {};
  switch (message.role) {
    case doc::MessageRole::User: return "User: " + body;
    case doc::MessageRole::Assistant:
      return provider.empty() ? "Assistant: " + body : "Assistant (" + provider + "): " + body;
    case doc::MessageRole::System: return "System: " + body;
  }
  return body;
}

}  // namespace

std::optional<std::string> carried_context_prompt(const std::vector<doc::SessionMessageEntry>& messages,
                                                  const CarriedContextInput& input) {
  if (!input.provider_switched) return std::nullopt;
  // A slash command gets no context, since quoted text ahead of it would keep it from being the
  // start of the prompt.
  if (proto::invocation::parse_slash_command(input.text)) return std::nullopt;
  const auto wire = std::string(proto::harness_id(input.kind));

  // The switch to this provider: the newest marker, with no fork after it.
  std::optional<std::size_t> last;
  // The test comes before the decrement, so the unsigned index does not wrap inside the loop:
  // three messages give 2, 1, 0. A message with both a fork and a switch counts as a fork; forks
  // older than the marker are not reached.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (has_fork(messages[i])) return std::nullopt;
    if (switch_part(messages[i])) {
      last = i;
      break;
    }
  }
  if (!last || switch_part(messages[*last])->to_harness != wire) return std::nullopt;
  // A provider that has answered a message since then had the context
  // already; a slash command's answer does not count, as the command
  // carried nothing (and the reply this prompt starts may be open already).
  bool command = false;
  // `command` follows the latest user message. After the marker, "hello" and a finished answer
  // mean no prompt, while a slash command and its answer let the loop go on.
  for (std::size_t i = *last + 1; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role == doc::MessageRole::User) command = proto::invocation::parse_slash_command(text_of(m)).has_value();
    else if (m.role == doc::MessageRole::Assistant && m.status != doc::MessageStatus::Streaming && !command)
      return std::nullopt;
  }

  // Where a returning provider left off: its own switch away, else the
  // last message its recorded session saw.
  std::size_t from = 0;
  bool returning = false;
  // Without a resumed session `from` stays 0, and everything before the marker is quoted.
  if (input.resuming) {
    for (std::size_t i = *last; i-- > 0;) {
      const auto* change = switch_part(messages[i]);
      if (change && change->from_harness == wire) {
        // With this provider's switch away at 4 and the switch back at 9, `from` becomes 5 and
        // messages 5 to 8 are quoted.
        from = i + 1;
        returning = true;
        break;
      }
    }
    if (!returning && input.sessions) {
      auto mark = input.sessions->find(wire);
      if (mark != input.sessions->end() && mark->second.seen) {
        // Only messages before the marker are searched. When the recorded id is not among them,
        // `from` stays 0 and the prompt opens with the `taking_over` text.
        for (std::size_t i = 0; i < *last; ++i)
          if (messages[i].id == *mark->second.seen) {
            from = i + 1;
            returning = true;
            break;
          }
      }
    }
  }

  // Who answered each stretch: the first marker's source before it, each
  // marker's target after it.
  std::string provider;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (const auto* change = switch_part(messages[i])) {
      provider = change->from;
      break;
    }
  std::string quoted;
  // Starts at 0 even when `from` is later: skipped markers still have to move `provider` on, or
  // the first quoted answers could carry the wrong name.
  for (std::size_t i = 0; i < *last; ++i) {
    const auto* change = switch_part(messages[i]);
    if (i >= from) {
      auto shown = render(messages[i], provider);
      if (!shown.empty()) {
        if (!quoted.empty()) quoted += "\n\n";
        quoted += shown;
      }
    }
    if (change) provider = change->to;
  }
  // Nothing to quote, for instance when the marker is the chat's first message.
  if (quoted.empty()) return std::nullopt;
  std::string out(returning ? while_away : taking_over);
  out += "\n\n<conversation>\n";
  out += quoted;
  out += "\n</conversation>\n\n";
  out += input.text;
  return out;
}

// Reads the messages only once the document says the provider was switched; a failed read gives no
// prompt rather than an error. `sessions` is a local passed by address, so it has to stay alive
// until the call returns.
std::optional<std::string> carried_context_prompt(const doc::ChatDoc& doc, doc::HarnessKind kind,
                                                  std::string_view text, bool resuming) {
  if (!doc.provider_switched()) return std::nullopt;
  auto messages = doc.read_messages();
  if (!messages) return std::nullopt;
  auto sessions = doc.provider_sessions();
  return carried_context_prompt(*messages, {kind, text, true, &sessions, resuming});
}

}  // namespace tessarin::engine::sessions
