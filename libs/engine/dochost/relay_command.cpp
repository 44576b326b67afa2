/*
 * Carries a relayed command from its arrival to its stored outcome. `relay_command` opens the
 * chat, refuses while attachments or the sessions are missing, decides on the blocking pool
 * whether to act, and only then hands the command to the sessions. Those refusals come before the
 * ledger write, so a refused command can be relayed again; after that write a repeat is answered
 * as a duplicate. A claim taken while deciding is given back there unless the command is to be
 * carried out; then it is given back once the outcome is written.
 */
#include "engine/dochost/relay_command.hpp"

#include <algorithm>

#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/queue_common.hpp"

namespace tessarin::engine::dochost {

namespace {

// What was decided before acting, on the blocking pool.
struct Decision {
  // Has a value whenever `act` is false; `relay_command` dereferences it unchecked in that case.
  std::optional<std::string> answer;  // settled without acting
  bool act = false;
};

// A command list that cannot be read counts as not holding the entry, so `keep_outcome` then puts
// the outcome beside the ledger.
bool entry_present(OpenChat& chat, std::string_view id) {
  auto commands = chat.doc->read_commands();
  return commands && std::any_of(commands->begin(), commands->end(), [&](const auto& c) { return c.id == id; });
}

// Into the entry when this document holds it, else beside the ledger.
void keep_outcome(DocHost& host, OpenChat& chat, std::string_view id, const CommandOutcome& outcome) {
  if (entry_present(chat, id)) set_command_outcome(chat, id, outcome);
  else host.remember_relayed_outcome(id, outcome);
}

}  // namespace

rt::Awaitable<Result<RelayCommandReply>> relay_command(std::shared_ptr<DocHost> host, api::RelayCommandParams params) {
  auto opened = co_await host->open(params.chat_id);
  if (!opened) co_return std::unexpected(opened.error());
  auto chat = std::move(*opened);
  auto entry = std::make_shared<doc::SessionCommandEntry>(std::move(params.entry));

  auto missing_check = [host, entry] { return missing_command_attachments(*host, *entry).empty(); };
  auto landed = co_await rt::run_blocking(std::move(missing_check));
  if (!landed || !*landed) co_return fail(std::string(attachments_not_landed));
  auto sessions = host->sessions();
  if (!sessions) co_return fail(std::string(executor_unavailable));

  // Stays empty for other than turn commands, which therefore do not wait for the permit. For a
  // turn command the coroutine holds it until it returns, so the verdict, the wait for earlier
  // commands and the act share one hold.
  std::optional<rt::LockGuard> permit;
  if (is_turn_command(*entry)) {
    auto taken = co_await chat->drain_permit.lock();
    permit.emplace(std::move(taken));
  }

  auto decide = [host, chat, entry]() -> Result<Decision> {
    auto commands = chat->doc->read_commands();
    if (!commands) return fail(doc_error(commands.error()));
    const auto ids = chat->doc->message_ids();
    const auto probe = host->session_probe();
    const auto opening = probe ? probe->turn_opening(chat->chat_id) : std::nullopt;
    const auto handled = [&](std::string_view id) {
      // A failed ledger read counts as not handled here; the read after the claim turns such a
      // failure into an error.
      auto held = host->docs()->is_command_processed(id);
      return held && *held;
    };
    doc::ClassifyContext context{
        .is_handled = handled,
        .entries = &*commands,
        .is_known_turn = [&](std::string_view id) { return of_an_earlier_turn(*ids, opening, id); },
        .now_ms = host->clock().wall_ms(),
        .current_turn_id = ids->empty() ? std::nullopt : std::optional<std::string>(ids->back())};
    const auto verdict = doc::classify(*entry, context);
    if (verdict == doc::CommandVerdict::Handled) return Decision{"duplicate"};
    // Another drain or relay carries it out now.
    if (!host->claim_command(entry->id)) return Decision{"duplicate"};
    // Asked again under the claim, since another task may have recorded the command and released
    // its claim after the classification above.
    auto held = host->docs()->is_command_processed(entry->id);
    if (!held) {
      host->release_command(entry->id);
      return fail(held.error().text());
    }
    if (*held) {
      host->release_command(entry->id);
      return Decision{"duplicate"};
    }
    // Comes before the verdict is acted on, so expired and superseded commands are recorded too.
    if (auto r = host->docs()->record_processed_command(entry->id); !r) {
      host->release_command(entry->id);
      return fail(r.error().text());
    }
    switch (verdict) {
      case doc::CommandVerdict::Expired:
        keep_outcome(*host, *chat, entry->id, {doc::CommandStatus::Expired, std::nullopt});
        host->release_command(entry->id);
        return Decision{"expired"};
      case doc::CommandVerdict::Superseded:
        keep_outcome(*host, *chat, entry->id, {doc::CommandStatus::Superseded, std::nullopt});
        host->release_command(entry->id);
        return Decision{"superseded"};
      default:
        return Decision{std::nullopt, true};
    }
  };
  auto decided = co_await rt::run_blocking(std::move(decide));
  if (!decided) co_return std::unexpected(decided.error());
  if (!decided->act) {
    // An outcome written answers once it is stored.
    if (decided->answer != "duplicate")
      if (auto kept = co_await host->durable(chat); !kept) co_return std::unexpected(kept.error());
    co_return RelayCommandReply{*decided->answer};
  }

  const std::string id = entry->id;
  if (is_turn_command(*entry)) co_await wait_for_earlier_commands(host, chat, id);
  auto handled = co_await sessions->handle_command(chat, *entry);
  // An error from the sessions becomes a `Rejected` outcome with the error's text, so an outcome
  // is kept either way.
  CommandOutcome outcome = handled ? *handled : CommandOutcome{doc::CommandStatus::Rejected, handled.error().chain_text()};
  auto write = [host, chat, id, outcome] { keep_outcome(*host, *chat, id, outcome); };
  (void)co_await rt::run_blocking(std::move(write));
  host->release_command(id);
  auto kept = co_await host->durable(chat);
  // The sessions' error goes before a storage error, and both are answered only after the wait for
  // durability.
  if (!handled) co_return std::unexpected(std::move(handled.error()));
  if (!kept) co_return std::unexpected(kept.error());
  co_return RelayCommandReply{"executed"};
}

Result<void> register_relay_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host) {
  // A command another device relayed here, carried out once.
  auto relay = dispatch::make_arm<api::RelayCommandParams>(
      [host](api::RelayCommandParams params) -> rt::Awaitable<Result<RelayCommandReply>> {
        if (!host) co_return fail(std::string(executor_unavailable));
        // The callee gets its own copy of `host`, which keeps the host alive while it is
        // suspended.
        co_return co_await relay_command(host, std::move(params));
      });
  return table.add(api::Method::RelayCommand, std::move(relay));
}

}  // namespace tessarin::engine::dochost
