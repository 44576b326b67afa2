/*
 * Works out which provider a chat was on before a new turn and leaves the traces of a change in
 * its document. Sessions::switch_chat_provider gathers the messages, the recorded session and the
 * last run's kind, switched_from picks the previous kind from them, and write_provider_switch
 * writes through ProviderSwitchDoc. The kind last settled for a chat is kept in
 * switch_checked_kinds_ under requests_mu_, and a later start of that kind returns before it reads
 * anything.
 */
#include "engine/sessions/provider_switch.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/sessions/sessions.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view log_target = "tessarin_engine::sessions";

// The id of the newest message that is not the user's.
std::optional<std::string> newest_reply_id(const std::vector<doc::SessionMessageEntry>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role != doc::MessageRole::User) return it->id;
  return std::nullopt;
}

// The distance from the end back to the newest message of another role: a reply followed by two
// user messages gives 2, a list of user messages alone gives its full length, an empty one 0.
std::size_t trailing_user_messages(const std::vector<doc::SessionMessageEntry>& messages) {
  auto first_other = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const doc::SessionMessageEntry& m) { return m.role != doc::MessageRole::User; });
  return static_cast<std::size_t>(first_other - messages.rbegin());
}

}  // namespace

TranscriptProvider transcript_provider(const std::vector<doc::SessionMessageEntry>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (const auto& part : it->parts) {
      // A switch older than the fork is not looked at, so switched_from goes on to the recorded
      // session or the last run.
      if (std::holds_alternative<doc::part::Fork>(part)) return {};
      if (const auto* change = std::get_if<doc::part::Switch>(&part)) {
        // Determined even when no kind is found: switched_from then has no previous kind and does
        // not fall back to its other sources.
        TranscriptProvider found{true, std::nullopt};
        if (change->to_harness) found.kind = proto::harness_from_id(*change->to_harness);
        return found;
      }
    }
  }
  return {};
}

std::optional<doc::HarnessKind> switched_from(const std::vector<doc::SessionMessageEntry>& messages,
                                              const std::optional<ProviderSession>& recorded,
                                              std::optional<doc::HarnessKind> last_run_kind, doc::HarnessKind next) {
  std::optional<doc::HarnessKind> previous;
  if (auto on = transcript_provider(messages); on.determined) previous = on.kind;
  else if (recorded && recorded->kind) previous = recorded->kind;
  else previous = last_run_kind;
  // A first turn has no previous kind and a turn of the same kind changes nothing; both count as
  // no switch.
  if (!previous || *previous == next) return std::nullopt;
  return previous;
}

std::string provider_label(const std::vector<harness::HarnessInfo>& infos, doc::HarnessKind kind) {
  auto it = std::find_if(infos.begin(), infos.end(), [&](const harness::HarnessInfo& i) { return i.id == kind; });
  if (it != infos.end() && !it->name.empty()) return it->name;
  return std::string(proto::harness_id(kind));
}

bool write_provider_switch(const ProviderSwitch& change, ProviderSwitchDoc& doc) {
  const auto from = std::string(proto::harness_id(change.from));
  const auto to = std::string(proto::harness_id(change.to));
  if (!doc.provider_switched()) {
    const auto& recorded = change.recorded;
    // A recorded session without a kind can come this far, when the last run decided `from`. Its
    // id is not filed under a provider it may not belong to.
    if (recorded && recorded->kind == change.from && !recorded->session_id.empty()) {
      auto messages = doc.read_messages();
      std::optional<std::string> seen;
      // Stays empty when the read fails or no reply exists yet; the session is recorded all the
      // same.
      if (messages) seen = newest_reply_id(*messages);
      doc::ProviderSessionMark mark{recorded->session_id, recorded->cwd, std::move(seen)};
      // A failure here does not stop the marker below and does not change the returned value.
      if (auto r = doc.set_provider_session(from, mark); !r)
        LOG_WARN(log_target, "provider session record write failed", {"chat", change.chat_id}, {"provider", from},
                 {"error", r.error().chain_text()});
    }
  }

  auto messages = doc.read_messages();
  // Without the messages the marker's place cannot be counted, so this is a failure and not an
  // empty chat.
  if (!messages) {
    LOG_WARN(log_target, "provider switch marker write failed", {"chat", change.chat_id}, {"from", from}, {"to", to},
             {"error", messages.error().chain_text()});
    return false;
  }
  // Nothing stands before the new provider's first message, so no marker is due and the switch
  // counts as settled.
  if (messages->empty()) return true;
  // Keeps a second marker out when the caller judged without the transcript, for instance because
  // its own read failed.
  if (auto on = transcript_provider(*messages); on.determined && on.kind == change.to) return true;

  // The message and its part share this id: a now_ms of 1500 gives "switch:1500".
  const std::string id = "switch:" + std::to_string(change.now_ms);
  doc::SessionMessageEntry marker;
  marker.id = id;
  marker.role = doc::MessageRole::System;
  marker.created_at = change.now_ms;
  marker.device_id = change.device_id;
  marker.status = doc::MessageStatus::Complete;
  marker.parts.emplace_back(doc::part::Switch{id, change.from_label, change.to_label, from, to});
  // With a reply and then two user messages the count is 2, which puts the marker between the
  // reply and those two.
  if (auto r = doc.insert_switch_marker(trailing_user_messages(*messages), marker); !r) {
    LOG_WARN(log_target, "provider switch marker write failed", {"chat", change.chat_id}, {"from", from}, {"to", to},
             {"error", r.error().chain_text()});
    return false;
  }
  LOG_INFO(log_target, "chat switched provider", {"chat", change.chat_id}, {"from", from}, {"to", to});
  return true;
}

rt::Awaitable<void> Sessions::switch_chat_provider(std::string chat_id, doc::HarnessKind kind,
                                                  std::shared_ptr<dochost::OpenChat> chat) {
  auto& document = *chat->doc;
  // The chat's last check in this engine was for this kind and left the
  // chat on it: only a start of another kind switches again (neither the
  // transcript nor the row is read on every turn).
  {
    // The lock ends with this block, so it is not held over the document reads or the co_await
    // below.
    std::lock_guard lock(requests_mu_);
    auto it = switch_checked_kinds_.find(chat_id);
    if (it != switch_checked_kinds_.end() && it->second == kind) co_return;
  }
  // Markers come with the meta flag: a chat never switched has none to read
  // (a long transcript is not read on every start).
  std::vector<doc::SessionMessageEntry> messages;
  // A failed read leaves the list empty, and the recorded session or the last run decides instead.
  if (document.provider_switched())
    if (auto read = document.read_messages()) messages = std::move(*read);
  // After a restart the memory is empty until a start reads the row.
  auto recorded = provider_session(chat_id);
  if (!recorded)
    if (auto row = read_run_row(chat_id)) recorded = row->provider_session;
  std::optional<doc::HarnessKind> last_kind;
  if (auto last = last_run_request(chat_id)) last_kind = last->harness;
  auto from = switched_from(messages, recorded, last_kind, kind);
  if (!from) {
    remember_switch_checked(chat_id, kind);
    co_return;
  }
  // Asked for only once a switch is certain, as the infos serve just the two labels.
  auto infos = co_await opts_.harnesses->infos();
  ProviderSwitch change{chat_id,  *from, kind, provider_label(infos, *from), provider_label(infos, kind), recorded,
                        clock().wall_ms(), opts_.device_id};
  ChatSwitchDoc target(document);
  // A marker that could not be written is tried again at the next start.
  if (write_provider_switch(change, target)) remember_switch_checked(chat_id, kind);
}

// Keeps one kind per chat, the newest: after a change from one kind to another and back, the
// return is checked again because the stored kind differs.
void Sessions::remember_switch_checked(std::string_view chat_id, doc::HarnessKind kind) {
  std::lock_guard lock(requests_mu_);
  switch_checked_kinds_.insert_or_assign(std::string(chat_id), kind);
}

}  // namespace tessarin::engine::sessions
