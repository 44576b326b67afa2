#include "engine/dochost/command_drain.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queued_delivery.hpp"

namespace tessarin::engine::dochost {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr std::string_view pending_prefix = "pending://";

using Settled = std::set<std::string, std::less<>>;

bool is_pending_ref(std::string_view text) { return text.size() >= 10 && text.starts_with(pending_prefix); }

// A ledger read; a failed read counts as not consumed.
bool consumed(const DocHost& host, std::string_view id) {
  auto processed = host.docs()->is_command_processed(id);
  return processed && *processed;
}

std::optional<std::string> ledger_write(const DocHost& host, std::string_view id) {
  auto written = host.docs()->record_processed_command(id);
  if (!written) return written.error().text();
  return std::nullopt;
}

// What one cycle found, decided on the blocking pool.
struct Cycle {
  enum class Next : std::uint8_t {
    End,     // the drain ends (read failure, ledger failure)
    Defer,   // attachment bytes in transit: the drain ends, a wait task runs
    Empty,   // nothing to take
    Again,   // a command was resolved here: next cycle
    Act,     // `command` is claimed and consumed: carry it out
  };
  Next next = Next::End;
  doc::SessionCommandEntry command{};
};

// A run whose message stands nowhere (not in the transcript, not held back
// in the queue) while no resume of the chat is on its way never reached its
// agent: the message is written before the agent starts.
bool cut_before_its_message(const DocHost& host, const OpenChat& chat, const doc::SessionCommandEntry& command) {
  const auto* run = std::get_if<doc::command::Run>(&command.payload);
  if (!run || run->message_id.empty()) return false;
  if (chat.doc->queue_index_of(run->message_id)) return false;
  const auto ids = chat.doc->message_ids();
  if (std::find(ids->begin(), ids->end(), run->message_id) != ids->end()) return false;
  auto probe = host.session_probe();
  return probe && !probe->resume_on_its_way(chat.chat_id);
}

// Commands consumed earlier, still pending and in nobody's hands were cut
// mid-way (a crash between the ledger write and the outcome write): they
// are rejected, never carried out again, except a run cut before its
// message was written, which nothing ran yet: that one is carried out
// (`again`).
void reject_interrupted(DocHost& host, OpenChat& chat, const std::vector<doc::SessionCommandEntry>& commands,
                        Settled& settled, Settled& again) {
  for (const auto& command : commands) {
    if (command.status != doc::CommandStatus::Pending || settled.contains(command.id)) continue;
    auto processed = host.docs()->is_command_processed(command.id);
    if (!processed || !*processed) continue;
    if (host.command_in_flight(command.id)) continue;
    // Carried out through a relay before its entry arrived here: its
    // outcome is known, it was not cut.
    if (auto relayed = host.take_relayed_outcome(command.id)) {
      set_command_outcome(chat, command.id, *relayed);
      settled.insert(command.id);
      continue;
    }
    if (cut_before_its_message(host, chat, command)) {
      LOG_INFO(log_target, "a run cut before its message was written goes again", {"chat", chat.chat_id},
               {"command", command.id});
      again.insert(command.id);
      continue;
    }
    auto fresh = chat.doc->read_pending_commands();
    if (!fresh) continue;
    auto still = std::find_if(fresh->begin(), fresh->end(), [&](const auto& c) { return c.id == command.id; });
    if (still == fresh->end() || still->status != doc::CommandStatus::Pending) continue;
    LOG_WARN(log_target, "command consumed but never resolved (crash mid-execute?); rejecting",
             {"chat", chat.chat_id}, {"command", command.id});
    set_command_outcome(chat, command.id, {doc::CommandStatus::Rejected, std::string(interrupted_resolution)});
    settled.insert(command.id);
  }
}

bool has_no_pending_command(const OpenChat& chat) { return !chat.doc->has_pending_commands(); }

Cycle plan_cycle(DocHost& host, OpenChat& chat, Settled& settled, bool holds_permit) {
  auto commands = chat.doc->read_pending_commands();
  if (!commands) {
    LOG_WARN(log_target, "command read failed", {"chat", chat.chat_id}, {"error", commands.error().chain_text()});
    return {};
  }
  Settled again;
  reject_interrupted(host, chat, *commands, settled, again);
  const auto handled = [&](std::string_view command_id) {
    return !again.contains(command_id) && consumed(host, command_id);
  };

  const doc::SessionCommandEntry* chosen = nullptr;
  for (const auto& command : *commands) {
    if (command.status != doc::CommandStatus::Pending || settled.contains(command.id)) continue;
    if (!holds_permit && is_turn_command(command)) continue;
    if (handled(command.id)) continue;
    chosen = &command;
    break;
  }
  if (!chosen) return {Cycle::Next::Empty};
  Cycle cycle{Cycle::Next::Again, *chosen};
  const auto& id = cycle.command.id;

  const auto list = chat.doc->message_ids();
  const auto probe = host.session_probe();
  const auto opening = probe ? probe->turn_opening(chat.chat_id) : std::nullopt;
  const auto now = host.clock().wall_ms();
  doc::ClassifyContext context{
      .is_handled = handled,
      .entries = &*commands,
      .is_known_turn = [&](std::string_view message_id) { return of_an_earlier_turn(*list, opening, message_id); },
      .now_ms = now,
      .current_turn_id = list->empty() ? std::nullopt : std::optional<std::string>(list->back())};
  const auto verdict = doc::classify(cycle.command, context);

  if (verdict == doc::CommandVerdict::Act) {
    auto missing = missing_command_attachments(host, cycle.command);
    if (!missing.empty()) {
      if (!attachments_overdue(cycle.command.issued_at, now)) {
        LOG_INFO(log_target, "command deferred: attachment bytes in transit", {"chat", chat.chat_id}, {"command", id},
                 {"missing", missing.size()});
        return {Cycle::Next::Defer};
      }
      if (auto failed = ledger_write(host, id)) {
        LOG_ERROR(log_target, "processed-ledger write failed; halting drain", {"chat", chat.chat_id}, {"error", *failed});
        return {};
      }
      LOG_WARN(log_target, "command rejected: attachments never arrived", {"chat", chat.chat_id}, {"command", id});
      set_command_outcome(chat, id, {doc::CommandStatus::Rejected, std::string(attachments_lost_resolution)});
      return cycle;
    }
  }

  // In flight before the ledger: a command in the ledger and not in flight
  // is one a crash cut.
  if (!host.claim_command(id)) {
    settled.insert(id);
    return cycle;
  }
  if (auto failed = ledger_write(host, id)) {
    LOG_ERROR(log_target, "processed-ledger write failed; halting drain", {"chat", chat.chat_id}, {"error", *failed});
    host.release_command(id);
    return {};
  }
  switch (verdict) {
    case doc::CommandVerdict::Handled:
      settled.insert(id);
      break;
    case doc::CommandVerdict::Expired:
      set_command_outcome(chat, id, {doc::CommandStatus::Expired, std::nullopt});
      break;
    case doc::CommandVerdict::Superseded:
      set_command_outcome(chat, id, {doc::CommandStatus::Superseded, std::nullopt});
      break;
    case doc::CommandVerdict::Act:
      cycle.next = Cycle::Next::Act;
      return cycle;
  }
  host.release_command(id);
  return cycle;
}

std::vector<std::string> missing_of(const DocHost& host, const std::vector<std::string>& candidates) {
  std::vector<std::string> missing;
  auto uploads = host.uploads();
  if (!uploads) return missing;
  for (const auto& candidate : candidates)
    if (!uploads->resolve(candidate)) missing.push_back(candidate);
  return missing;
}

}  // namespace

bool attachments_overdue(std::int64_t issued_at_ms, std::int64_t now_ms) {
  const auto age = issued_at_ms > now_ms ? 0 : now_ms - issued_at_ms;
  return age >= attachment_deferral_ms;
}

std::int64_t attachments_due_ms(std::int64_t issued_at_ms) { return issued_at_ms + attachment_deferral_ms; }

bool is_turn_command(const doc::SessionCommandEntry& command) {
  return std::holds_alternative<doc::command::Run>(command.payload) ||
         std::holds_alternative<doc::command::Steer>(command.payload);
}

bool of_an_earlier_turn(const std::vector<std::string>& message_ids, const std::optional<std::string>& opening,
                        std::string_view message_id) {
  auto at = std::find(message_ids.begin(), message_ids.end(), message_id);
  if (at == message_ids.end()) return false;
  auto opened = opening ? std::find(message_ids.begin(), message_ids.end(), *opening) : message_ids.end();
  return opened == message_ids.end() || at < opened;
}

void set_command_outcome(OpenChat& chat, std::string_view command_id, const CommandOutcome& outcome) {
  auto written = chat.doc->set_command_outcome(command_id, outcome.status, outcome.resolution);
  if (!written)
    LOG_WARN(log_target, "command outcome write failed", {"chat", chat.chat_id}, {"command", command_id},
             {"error", written.error().chain_text()});
}

rt::Awaitable<void> drain_command_queue(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat,
                                        bool control_only) {
  std::optional<DocHost::DrainGuard> guard;
  if (!control_only) {
    guard = host->begin_drain();
    if (!guard) co_return;
  }
  auto sessions = host->sessions();
  if (!sessions) co_return;
  std::optional<rt::LockGuard> permit;
  if (!control_only) permit = chat->drain_permit.try_lock();

  auto settled = std::make_shared<Settled>();
  // Only the device that hosts the chat carries its commands out: asked in
  // the first cycle's job.
  bool ask_hosted = host->standalone() == 0;
  for (;;) {
    // Most changes leave no command pending (a reply streaming): the walk of
    // the statuses keeps what it learnt and reads no entry, so that is told
    // here without a trip to the blocking pool, and the cycle would end.
    if ((permit || control_only) && has_no_pending_command(*chat)) co_return;
    auto plan = [host, chat, settled, holds = permit.has_value(), ask_hosted] {
      if (ask_hosted && !host->hosts_chat(chat->chat_id)) return Cycle{};
      // Asked before every command: a switch may come between two.
      if (!host->store_is_current()) {
        LOG_DEBUG(log_target, "commands wait: the chat's workspace is not the signed-in one", {"chat", chat->chat_id});
        return Cycle{};
      }
      return plan_cycle(*host, *chat, *settled, holds);
    };
    ask_hosted = false;
    std::optional<Cycle> planned;
    {
      // A call that adds a command holds `send_lock` from its change until
      // the change is kept or taken back: the drain never claims a command
      // whose call is still to be answered, and so never one it refused.
      auto answered = co_await chat->send_lock.lock();
      auto cycle = co_await rt::run_blocking(std::move(plan));
      if (!cycle) co_return;
      planned = std::move(*cycle);
    }
    Cycle cycle = std::move(*planned);
    switch (cycle.next) {
      case Cycle::Next::End:
        co_return;
      case Cycle::Next::Defer:
        ensure_attachment_wait(host, chat);
        co_return;
      case Cycle::Next::Empty:
        if (permit || control_only) co_return;
        {
          auto taken = co_await chat->drain_permit.lock();
          permit.emplace(std::move(taken));
        }
        continue;
      case Cycle::Next::Again:
        continue;
      case Cycle::Next::Act:
        break;
    }

    const std::string id = cycle.command.id;
    if (is_turn_command(cycle.command)) co_await wait_for_earlier_commands(host, chat, id);
    auto handled = co_await sessions->handle_command(chat, std::move(cycle.command));
    CommandOutcome outcome = handled ? std::move(*handled)
                                     : CommandOutcome{doc::CommandStatus::Rejected, handled.error().chain_text()};
    auto write = [chat, id, outcome = std::move(outcome)] { set_command_outcome(*chat, id, outcome); };
    (void)co_await rt::run_blocking(std::move(write));
    host->release_command(id);
  }
}

rt::Awaitable<void> wait_for_earlier_commands(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat,
                                              std::string command_id) {
  const auto& clock = host->clock();
  const auto deadline = clock.now() + earlier_commands_limit;
  while (clock.now() < deadline) {
    auto commands = chat->doc->read_pending_commands();
    if (!commands) co_return;
    auto self = std::find_if(commands->begin(), commands->end(), [&](const auto& c) { return c.id == command_id; });
    if (self == commands->end()) co_return;
    bool waiting = std::any_of(commands->begin(), self, [&](const doc::SessionCommandEntry& c) {
      return c.status == doc::CommandStatus::Pending && !is_turn_command(c) && host->command_in_flight(c.id);
    });
    if (!waiting) co_return;
    co_await rt::sleep(clock, command_poll);
  }
}

std::vector<std::string> missing_command_attachments(const DocHost& host, const doc::SessionCommandEntry& command) {
  std::vector<std::string> candidates;
  if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) {
    for (const auto& a : run->request.attachments)
      if (is_pending_ref(a)) candidates.push_back(a);
  } else if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload)) {
    candidates = pending_refs_in_text(steer->prompt);
  }
  return missing_of(host, candidates);
}

std::vector<std::string> missing_queued_attachments(const DocHost& host, const doc::QueuedMessageEntry& entry) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& ref) {
    if (std::find(candidates.begin(), candidates.end(), ref) == candidates.end()) candidates.push_back(ref);
  };
  for (const auto& a : entry.request.attachments)
    if (is_pending_ref(a)) add(a);
  for (const auto& ref : pending_refs_in_text(entry.request.prompt)) add(ref);
  return missing_of(host, candidates);
}

std::optional<std::int64_t> attachment_wait_due(const DocHost& host, const OpenChat& chat) {
  std::optional<std::int64_t> due;
  const auto waits = [&](std::int64_t issued_at) {
    const auto at = attachments_due_ms(issued_at);
    if (!due || at < *due) due = at;
  };
  if (auto commands = chat.doc->read_pending_commands()) {
    for (const auto& command : *commands) {
      if (command.status != doc::CommandStatus::Pending || consumed(host, command.id)) continue;
      if (!missing_command_attachments(host, command).empty()) waits(command.issued_at);
    }
  }
  auto queue = chat.doc->read_queue();
  if (!queue.empty() && !missing_queued_attachments(host, queue.front()).empty()) waits(queue.front().issued_at);
  return due;
}

void ensure_attachment_wait(const std::shared_ptr<DocHost>& host, const std::shared_ptr<OpenChat>& chat) {
  if (!host->add_attachment_waiter(chat->chat_id)) return;
  if (!host->executor()) {
    host->remove_attachment_waiter(chat->chat_id);
    return;
  }
  auto wait = [weak_host = std::weak_ptr<DocHost>(host), weak_chat = chat->weak(), chat_id = chat->chat_id,
               shutdown = host->shutdown_token(), clock = &host->clock()]() -> rt::Awaitable<void> {
    // Leaves the waiter set however the task ends.
    struct Leave {
      std::weak_ptr<DocHost> host;
      std::string chat;
      ~Leave() {
        if (auto h = host.lock()) h->remove_attachment_waiter(chat);
      }
    } leave{weak_host, chat_id};
    const auto due_of = [](std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
      return [host = std::move(host), chat = std::move(chat)] { return attachment_wait_due(*host, *chat); };
    };
    // Each look comes a period after the last, or sooner when a wait runs
    // out before that (one a restart found nearly out included).
    std::optional<std::int64_t> due;
    if (auto live_host = weak_host.lock()) {
      if (auto live_chat = weak_chat.lock()) {
        auto first = due_of(live_host, live_chat);
        if (auto looked = co_await rt::run_blocking(std::move(first))) due = *looked;
      }
    }
    for (;;) {
      rt::Duration pause = attachment_wait_period;
      if (due) {
        const auto left = std::chrono::milliseconds(std::max<std::int64_t>(0, *due - clock->wall_ms()));
        pause = std::min<rt::Duration>(pause, left);
      }
      auto slept = co_await rt::with_cancel(shutdown, rt::sleep(*clock, pause));
      if (!slept) co_return;
      auto live_host = weak_host.lock();
      auto live_chat = weak_chat.lock();
      if (!live_host || !live_chat) co_return;
      auto check = due_of(live_host, live_chat);
      auto waits = co_await rt::run_blocking(check);
      // Bytes that arrived since the last look are taken now, not left for
      // the chat's next change; so is a wait that ran out.
      co_await drain_command_queue(live_host, live_chat, false);
      co_await send_queued_messages(live_host, live_chat);
      if (!waits || !*waits) co_return;
      auto again = co_await rt::run_blocking(std::move(check));
      if (!again || !*again) co_return;
      due = *again;
    }
  };
  (void)host->tasks().spawn(host->executor(), std::move(wait));
}

}  // namespace tessarin::engine::dochost
