#include "engine/dochost/retry_delivery.hpp"

#include <map>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"
#include "engine/dochost/relay_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

// The prompt's kind and message id, for a run or a steer that names one.
std::optional<std::pair<std::size_t, std::string>> prompt_of(const doc::SessionCommandEntry& c) {
  if (const auto* run = std::get_if<doc::command::Run>(&c.payload); run && !run->message_id.empty())
    return std::pair{c.payload.index(), run->message_id};
  if (const auto* steer = std::get_if<doc::command::Steer>(&c.payload); steer && steer->message_id)
    return std::pair{c.payload.index(), *steer->message_id};
  return std::nullopt;
}

}  // namespace

std::vector<doc::SessionCommandEntry> dead_send_attempts(const std::vector<doc::SessionCommandEntry>& commands,
                                                         const AttemptLookups& lookups) {
  using doc::CommandStatus;
  // A pending prompt the ledger has not taken is still on its way: its
  // message is not re-issued.
  std::set<std::pair<std::size_t, std::string>> on_their_way;
  for (const auto& c : commands) {
    auto prompt = prompt_of(c);
    if (!prompt || c.status != CommandStatus::Pending) continue;
    auto held = lookups.in_ledger(c.id);
    if (!held || !*held) on_their_way.insert(*prompt);
  }
  std::map<std::string, std::size_t> latest;  // message id -> index into commands
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    auto prompt = prompt_of(c);
    if (!prompt || on_their_way.contains(*prompt)) continue;
    if (lookups.transcript.contains(prompt->second) && prompt->second != lookups.unanswered) continue;
    bool dead = c.status == CommandStatus::Rejected || c.status == CommandStatus::Expired;
    if (c.status == CommandStatus::Pending) {
      auto held = lookups.in_ledger(c.id);
      dead = held && *held && !lookups.in_flight(c.id);
    }
    if (!dead) continue;
    auto [it, fresh] = latest.try_emplace(prompt->second, i);
    if (!fresh && commands[it->second].issued_at < c.issued_at) it->second = i;
  }
  std::vector<std::size_t> kept;
  for (const auto& [id, index] : latest) kept.push_back(index);
  std::sort(kept.begin(), kept.end());
  std::vector<doc::SessionCommandEntry> out;
  for (auto index : kept) out.push_back(commands[index]);
  return out;
}

rt::Awaitable<Result<json::Value>> retry_delivery(std::shared_ptr<DocHost> host, api::ChatParams params) {
  auto opened = co_await host->open(params.chat_id);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  // The commands whose relay starts again, and whether any was re-issued.
  struct Relays {
    std::vector<doc::SessionCommandEntry> entries;
    bool appended = false;
  };
  auto reissue = [host, chat]() -> Result<Relays> {
    {
      auto slot = chat->lock_chat_client();
      if (chat->chat_client) chat->chat_client->poke();
    }
    host->schedule_remote_wake(chat->chat_id);
    auto commands = chat->doc->read_commands();
    if (!commands) return fail(doc_error(commands.error()));
    Relays relays;
    for (const auto& command : *commands) {
      if (command.status != doc::CommandStatus::Pending) continue;
      auto held = host->docs()->is_command_processed(command.id);
      if (!held || !*held) relays.entries.push_back(command);
    }
    auto messages = chat->doc->read_messages();
    AttemptLookups lookups;
    std::optional<doc::CommandBasedOn> based_on;
    if (messages) {
      for (const auto& m : *messages) lookups.transcript.insert(m.id);
      if (!messages->empty()) based_on = doc::CommandBasedOn{messages->back().id, std::nullopt};
      auto probe = host->session_probe();
      const bool idle = probe && !probe->turn_running(chat->chat_id) && !probe->resume_on_its_way(chat->chat_id);
      if (idle && !messages->empty() && messages->back().role == doc::MessageRole::User)
        lookups.unanswered = messages->back().id;
    }
    lookups.in_ledger = [&](std::string_view id) -> std::optional<bool> {
      auto held = host->docs()->is_command_processed(id);
      if (!held) return std::nullopt;
      return *held;
    };
    lookups.in_flight = [&](std::string_view id) { return host->command_in_flight(id); };
    for (const auto& attempt : dead_send_attempts(*commands, lookups)) {
      if (attempt.status == doc::CommandStatus::Pending)
        set_command_outcome(*chat, attempt.id, {doc::CommandStatus::Rejected, std::string(superseded_by_retry)});
      const std::int64_t now = host->clock().wall_ms();
      doc::SessionCommandEntry again;
      again.id = new_queue_id();
      again.payload = attempt.payload;
      again.issued_by = host->device_id();
      again.issued_at = now;
      again.expires_at = now + doc::command_lifetime_ms;
      again.based_on = based_on;
      LOG_INFO(queue_log_target, "retry re-issues a dead send attempt", {"chat", chat->chat_id}, {"old", attempt.id},
               {"new", again.id});
      if (auto r = chat->doc->append_command(again); !r) return fail(doc_error(r.error()));
      relays.entries.push_back(std::move(again));
      relays.appended = true;
    }
    return relays;
  };
  auto reissued = co_await rt::run_blocking(std::move(reissue));
  if (!reissued) co_return std::unexpected(reissued.error());
  if (reissued->appended) {
    auto kept = co_await host->durable(chat);
    if (!kept) co_return std::unexpected(kept.error());
  }
  for (auto& entry : reissued->entries) {
    auto transfers = command_transfers(entry);
    spawn_relay(host, chat->chat_id, std::move(entry), std::move(transfers));
  }
  // A full drain in the background, as after any change of the chat.
  if (host->executor())
    (void)host->tasks().spawn(host->executor(),
                              rt::with_cancel(host->shutdown_token(), drain_command_queue(host, chat, false)));
  co_return json::Value(json::Object{});
}

}  // namespace tessarin::engine::dochost
