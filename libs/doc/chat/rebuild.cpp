// Rebuilding a chat document into a fresh one at parts epoch 2, with the
// inline payloads of tool parts moved out into blobs.
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/roots.hpp"
#include "doc/chat/tool_payloads.hpp"

namespace tessarin::doc {

namespace {

constexpr std::string_view space = " \t\n\r\f\v";
constexpr std::size_t preview_chars = 160;

}  // namespace

std::optional<std::string> tool_output_preview(std::string_view output) {
  std::string kept;
  std::size_t start = 0;
  bool first = true;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto lead = line.find_first_not_of(space);
    bool fence = lead != std::string_view::npos && line.substr(lead).starts_with("```");
    if (!fence) {
      if (!first) kept.push_back('\n');
      kept.append(line);
      first = false;
    }
    start = end + 1;
  }
  std::string_view text = text::trim_ascii(kept);
  if (text.empty()) return std::nullopt;
  if (text::char_count(text) <= preview_chars) return std::string(text);
  std::string_view line = text.substr(0, text.find('\n'));
  line = line.substr(0, line.find_last_not_of(space) + 1);
  return std::string(text::first_chars(line, preview_chars)) + "\u2026";
}

namespace {

// Moves a tool part's payloads into a blob and leaves references behind.
std::optional<ToolBlob> move_payloads_out(part::Tool& tool, std::string_view chat_id) {
  ToolBlob blob{tool.id, take_tool_output(tool, chat_id), take_tool_diff(tool, chat_id)};
  if (!blob.output && !blob.diff) return std::nullopt;
  return blob;
}

}  // namespace

Result<RebuiltChatDoc> ChatDoc::rebuild_at_parts_epoch() const {
  auto chat_id = meta_chat_id();
  if (!chat_id) return fail(Error::schema("source doc has no chatId"));
  auto made = init_meta(*chat_id);
  if (!made) return fail(std::move(made.error()));
  RebuiltChatDoc out;
  out.doc = std::move(*made);
  ChatDoc& fresh = *out.doc;
  {
    auto guard = fresh.lock();
    if (auto r = fresh.settle(roots::check(fresh.doc_->map_set(roots::meta(), "epoch", crdt::Value(std::int64_t{2})))); !r)
      return fail(std::move(r.error()));
  }
  if (auto usage = read_context_usage())
    if (auto r = fresh.write_context_usage(usage->tokens, usage->window); !r) return fail(std::move(r.error()));

  auto messages = read_messages();
  if (!messages) return fail(std::move(messages.error()));
  for (auto& message : *messages) {
    for (auto& p : message.parts)
      if (auto* tool = std::get_if<part::Tool>(&p))
        if (auto blob = move_payloads_out(*tool, *chat_id)) out.blobs.push_back(std::move(*blob));
    if (auto r = fresh.append_message(message); !r) return fail(std::move(r.error()));
    ++out.messages;
  }

  auto commands = read_commands();
  if (!commands) return fail(std::move(commands.error()));
  for (const auto& command : *commands) {
    if (command.status != CommandStatus::Pending) continue;
    if (auto r = fresh.append_command(command); !r) return fail(std::move(r.error()));
    ++out.commands;
  }

  // Nothing else re-adds what a user queued or which provider sessions the
  // chat resumes, so they travel with the chat. The sessions are only read
  // for a chat whose provider was switched, so that mark travels too.
  if (auto fork = fork_history_session())
    if (auto r = fresh.set_fork_history_session(*fork); !r) return fail(std::move(r.error()));
  if (provider_switched())
    if (auto r = fresh.set_provider_switched(); !r) return fail(std::move(r.error()));
  for (const auto& [provider, mark] : provider_sessions())
    if (auto r = fresh.set_provider_session(provider, mark); !r) return fail(std::move(r.error()));
  for (const auto& entry : read_queue())
    if (auto r = fresh.append_queued_message(entry); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace tessarin::doc
