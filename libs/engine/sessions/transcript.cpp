/*
 * Works on a chat's messages in list order, oldest first, and keeps no state between calls. The
 * lookups scan a message list the caller has already read, so their answers are only as fresh as
 * that list. The two writers go through the `ChatDoc`: one appends a user message, the other reads
 * its own snapshot and ends what is still streaming. An absent message is a normal result here,
 * while document errors come back through `Result`.
 */
#include "engine/sessions/transcript.hpp"

#include <algorithm>

namespace tessarin::engine::sessions {

namespace {
// How far back the cheap look for a just-written message goes.
constexpr std::size_t recent_messages = 4;
}  // namespace

Result<void> user_message_if_new(doc::ChatDoc& doc, std::string_view message_id, std::string_view text,
                                 std::int64_t created_at, std::string_view device_id) {
  // A start that carries on what a command began finds the message it
  // wrote last; only a message not seen there costs the walk of every id.
  if (doc.among_last_messages(message_id, recent_messages)) return {};
  const auto ids = doc.message_ids();
  // A repeated id is a success like an append, so the caller cannot tell the two apart, and the
  // stored text stays even if `text` differs.
  if (std::find(ids->begin(), ids->end(), message_id) != ids->end()) return {};
  doc::SessionMessageEntry entry;
  entry.id = std::string(message_id);
  entry.role = doc::MessageRole::User;
  entry.created_at = created_at;
  entry.device_id = std::string(device_id);
  // Complete from the start, so `close_streaming_messages` passes over it.
  entry.status = doc::MessageStatus::Complete;
  entry.parts.push_back(doc::part::Text{"t0", std::string(text)});
  return doc.append_message(entry);
}

std::optional<std::string> message_text(const std::vector<doc::SessionMessageEntry>& messages,
                                        std::string_view message_id) {
  for (const auto& m : messages) {
    if (m.id != message_id) continue;
    std::string out;
    for (const auto& p : m.parts)
      if (const auto* t = std::get_if<doc::part::Text>(&p)) out += t->text;
    // A message without text parts gives an empty string, not `nullopt`.
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> last_user_message_id(const std::vector<doc::SessionMessageEntry>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == doc::MessageRole::User) return it->id;
  return std::nullopt;
}

std::string last_text(const std::vector<doc::MessagePart>& parts) {
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (const auto* t = std::get_if<doc::part::Text>(&*it)) return t->text;
  return {};
}

std::optional<std::string> complete_reply_to(const std::vector<doc::SessionMessageEntry>& messages,
                                             std::string_view message_id) {
  auto user = std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
    return m.role == doc::MessageRole::User && m.id == message_id;
  });
  if (user == messages.end()) return std::nullopt;
  const doc::SessionMessageEntry* last = nullptr;
  // With u1, a1 complete, a2 aborted, u2, asking for u1 stops at u2 with `last` on a2, so the
  // answer is none despite a1.
  for (auto it = std::next(user); it != messages.end() && it->role != doc::MessageRole::User; ++it)
    if (it->role == doc::MessageRole::Assistant) last = &*it;
  // Complete does not mean error-free: `TurnTask::end_turn` uses Aborted only for interrupted
  // turns, so an errored reply passes too.
  if (!last || last->status != doc::MessageStatus::Complete) return std::nullopt;
  return last->id;
}

Result<std::size_t> close_streaming_messages(doc::ChatDoc& doc, std::string_view note_id, std::string_view note,
                                             std::int64_t now_ms) {
  auto messages = doc.read_messages();
  if (!messages) return fail(std::move(messages.error()));
  std::size_t closed = 0;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    if (m.status != doc::MessageStatus::Streaming) continue;
    auto parts = m.parts;
    bool noted = std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return doc::part_id(p) == note_id; });
    if (!noted) parts.push_back(doc::part::Error{std::string(note_id), std::string(note)});
    auto handle = doc.reopen_message(i, m.parts);
    // A failure returns at once and loses the count, but messages already finished stay finished.
    if (auto r = doc.finish_message_at(std::move(handle), parts, doc::MessageStatus::Aborted, now_ms); !r)
      return fail(std::move(r.error()));
    ++closed;
  }
  return closed;
}

}  // namespace tessarin::engine::sessions
