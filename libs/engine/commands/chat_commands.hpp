// `ChatCommands`: the chat command handler, the command face of the host's
// session port. The command drain hands it one command of a chat at a
// time; a run goes to the session runtime's turn preparation (which turns
// it into an agent turn, or a held send while another turn runs); here a
// steer becomes input for the running turn (or a new turn), an interrupt a
// Stop of the chat's session, and an answer input for the waiting agent
// (or a new turn when none waits), and the handler returns the command's
// outcome. An answer an agent queued (the command's `agent`, from this
// device or another) is rejected unless it answers a question its chat's
// agent waits on here, in a chat other than the agent's own.
//
// Concurrency: one object per engine, shared by handle; calls for
// different chats run side by side. It keeps no state of its own between
// commands: what it changes lives on the chat's `OpenChat` (the Stop
// marker, the held lists, the queue pause) and in the session table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::commands {

using dochost::CommandOutcome;

struct CommandServices {
  // Both weak: the host holds this handler, and the session table the host.
  std::weak_ptr<dochost::DocHost> host;
  std::weak_ptr<sessions::Sessions> sessions;
  // The session runtime's turn preparation, which takes the runs; its
  // registry (none: registry steps are skipped) is the handler's too.
  std::shared_ptr<sessions::TurnPreparation> turns;
};

// Resolutions the handler writes.
namespace resolution {
inline constexpr std::string_view cancelled_by_stop = "cancelled by the Stop sent after it";
inline constexpr std::string_view held = sessions::resolution::held;
inline constexpr std::string_view queued_as_new_turn = "queued as new turn";
inline constexpr std::string_view held_for_update = "held until the agent update finishes";
inline constexpr std::string_view no_prior_run = "no live run and no prior run config";
inline constexpr std::string_view no_pending_input = "no pending input request";
inline constexpr std::string_view no_input_no_run = "no pending input request and no prior run config";
inline constexpr std::string_view answered_as_new_turn = "answered as new turn";
}  // namespace resolution

class ChatCommands final : public dochost::ChatSessions, public std::enable_shared_from_this<ChatCommands> {
public:
  static std::shared_ptr<ChatCommands> create(CommandServices services);

  rt::Awaitable<Result<CommandOutcome>> handle_command(std::shared_ptr<dochost::OpenChat> chat,
                                                       doc::SessionCommandEntry command) override;

  const CommandServices& services() const noexcept { return services_; }

private:
  explicit ChatCommands(CommandServices services) : services_(std::move(services)) {}

  using ChatPtr = std::shared_ptr<dochost::OpenChat>;
  using HostPtr = std::shared_ptr<dochost::DocHost>;
  rt::Awaitable<Result<CommandOutcome>> steer(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command);
  rt::Awaitable<Result<CommandOutcome>> interrupt(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command);
  rt::Awaitable<Result<CommandOutcome>> answer(HostPtr host, ChatPtr chat, doc::SessionCommandEntry command);
  // The session table; the caller of `handle_command` keeps it alive for
  // the command.
  std::shared_ptr<sessions::Sessions> table() const { return services_.sessions.lock(); }
  sessions::TurnPreparation& turns() const { return *services_.turns; }

  CommandServices services_;
};

}  // namespace tessarin::engine::commands
