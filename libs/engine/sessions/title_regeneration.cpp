/*
 * Picks text from a chat's user messages, has a title written from it and stores that title if the
 * chat's own is still what it was at the start. The chat's guard lives in the coroutine's frame
 * until it finishes, so a second request meanwhile is turned away, not queued. Failures come back
 * as errors, and the store is the last step that can fail.
 */
#include "engine/sessions/title_regeneration.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view log_target = "tessarin_engine::sessions";
constexpr std::size_t max_message_chars = 1000;
// Besides the first message, the last ones give the chat's current topic.
constexpr std::size_t recent_messages = 3;

}  // namespace

std::string title_source_text(const ChatMessages& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (message.role != doc::MessageRole::User) continue;
    std::string joined;
    bool first = true;
    for (const auto& part : message.parts) {
      const auto* text = std::get_if<doc::part::Text>(&part);
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    // Blank messages are dropped before the counting below, so they use up none of the recent
    // places.
    if (!text::trim(joined).empty()) texts.push_back(std::move(joined));
  }
  std::string source;
  // Index 0 is taken in any case, so the tail starts at 1 or later. Six texts give from = 3 and
  // keep 0, 3, 4 and 5; three texts give 1 and keep all, none twice.
  const std::size_t from = std::max<std::size_t>(1, texts.size() > recent_messages ? texts.size() - recent_messages : 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0 && i < from) continue;
    if (!source.empty()) source += "\n\n";
    source += text::first_chars(texts[i], max_message_chars);
  }
  return source;
}

// The caller must keep `with` alive until this finishes: it is a reference, read again after
// suspensions.
rt::Awaitable<Result<api::ChatTitleResult>> regenerate_chat_title(const TitleRegeneration& with, std::string chat_id) {
  auto guard = with.guards->take(chat_id);
  if (!guard) co_return fail("This session's title is already being written");

  auto row = with.registry->chat_run_row(chat_id);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return fail("chat has no workspace row");
  // May be empty; a chat that gets its first name during the run then differs from it and keeps
  // that name.
  const auto previous = (*row)->title;
  const auto kind = (*row)->config ? (*row)->config->harness : doc::HarnessKind::ClaudeCode;

  auto messages = co_await with.read_messages(chat_id);
  if (!messages) co_return std::unexpected(messages.error());
  auto source = title_source_text(*messages);
  if (source.empty()) co_return fail("This session has no messages to title yet");

  auto made = co_await with.write_title(chat_id, kind, std::move(source), (*row)->cwd.value_or(""));
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return fail("Could not write a title. Try again.");

  // A rename by the user while the agent wrote wins.
  auto again = with.registry->chat_run_row(chat_id);
  if (!again) co_return std::unexpected(again.error());
  if (!*again) co_return fail("chat has no workspace row");
  if ((*again)->title != previous) co_return fail("The session was renamed meanwhile, so that title stays");

  // An unchanged title skips the write but still counts as success.
  if (**made != previous) {
    auto stored = co_await with.registry->set_chat_title(chat_id, **made);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return fail("chat has no workspace row");
    LOG_INFO(log_target, "chat title regenerated", {"chat", chat_id});
  }
  co_return api::ChatTitleResult{std::move(**made), previous};
}

}  // namespace tessarin::engine::sessions
