// `TurnPreparation`: a chat's message carried to an agent turn. A run
// command goes through its stages in order: the request it was held with,
// the pending uploads, the worktree (reused or created, with the chat's
// space, folder and branch stamps), the project setup, the run-config
// backfill, the held send (parked while another turn runs) and the user
// message (the resume marker first, then the message, then the start).
// Every turn starts through `start_turn`, which first stamps the chat's
// conversation source (its git checkout, branch and head commit) on its
// registry row.
//
// Concurrency: one object per engine, shared by handle; calls for different
// chats run side by side. It keeps no state of its own: what it changes
// lives on the chat's `OpenChat` (the held lists, the queue pause) and in
// the session table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/session_command.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/git/checkout_probe.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/project_setup.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_registry.hpp"

namespace tessarin::engine::sessions {

struct TurnLinks {
  // Both weak: the host holds the command handler that holds this, and the
  // session table the host.
  std::weak_ptr<dochost::DocHost> host;
  std::weak_ptr<Sessions> sessions;
  // None: registry steps are skipped.
  std::shared_ptr<TurnRegistry> registry;
  // None: no worktree can be created ("repos engine not wired") and no
  // conversation source is stamped.
  std::shared_ptr<const repos::RepoContext> repos;
  // None: a run's new worktree gets no setup action and no set-up record.
  std::shared_ptr<const repos::ProjectSetup> project_setup;
};

// What a job that ran on the pool before a start found for it beside its
// own work: the in-process checkout probe of the request's folder (for the
// conversation source stamp) and the chat's working folder (for the start).
struct StartFacts {
  std::optional<git::CheckoutProbe> source{};
  std::optional<std::string> folder{};
};

namespace resolution {
inline constexpr std::string_view held = "held until the turn ends";
}  // namespace resolution

class TurnPreparation : public std::enable_shared_from_this<TurnPreparation> {
public:
  static std::shared_ptr<TurnPreparation> create(TurnLinks links);

  // Carries a run command of the chat to a turn; its outcome.
  rt::Awaitable<Result<dochost::CommandOutcome>> run(std::shared_ptr<dochost::DocHost> host,
                                                     std::shared_ptr<dochost::OpenChat> chat,
                                                     doc::SessionCommandEntry command);
  // Stamps the chat's conversation source, then hands the turn to the
  // session runtime; its result unchanged.
  rt::Awaitable<Result<std::string>> start_turn(std::string chat_id, doc::HarnessKind kind,
                                                harness::SessionStart request,
                                                std::optional<std::string> message_id, StartFacts facts = {});
  // Never fails: a folder outside git, a failed git call or a missing row
  // end it quietly. `folder`: where the chat's `cwd` leads (its "~" or
  // scratch form made a path), the folder the checkout is looked for in;
  // `probed`: that folder's checkout probe, already made.
  rt::Awaitable<void> stamp_conversation_source(std::string chat_id, std::string cwd, std::string folder,
                                                std::optional<git::CheckoutProbe> probed = std::nullopt);
  // Whether a start of this folder stamps the conversation source.
  bool stamps_source(const std::string& cwd) const;
  // The chat's agent kind: its stored configuration's, else its last run's,
  // else Claude Code.
  doc::HarnessKind chat_harness_kind(std::string_view chat_id) const;
  // The run request a new turn of the chat takes: its last, else one from
  // its registry row.
  std::optional<harness::SessionStart> fallback_request(std::string_view chat_id, std::string text) const;

  const TurnLinks& links() const noexcept { return links_; }

private:
  explicit TurnPreparation(TurnLinks links) : links_(std::move(links)) {}

  using ChatPtr = std::shared_ptr<dochost::OpenChat>;
  using HostPtr = std::shared_ptr<dochost::DocHost>;
  // What one run's stages hand on to the next.
  struct Run {
    HostPtr host;
    ChatPtr chat;
    const doc::SessionCommandEntry& command;
    const doc::command::Run& payload;
    harness::SessionStart request;
    bool with_registry = false;
    // The worktree the run created.
    std::optional<repos::CreatedWorktree> made{};
  };

  // run_held_sends.cpp: a run held while another turn ran keeps its request.
  static void take_held_request(Run& run);
  // run_worktree.cpp: the chat's worktree reused or created, then the
  // chat's space, folder and branch stamps (a new worktree's stored before
  // the run goes on).
  rt::Awaitable<Result<void>> worktree(Run& run);
  rt::Awaitable<Result<void>> stamp_chat_space(Run& run);
  // run_project_setup.cpp: the new worktree's setup action.
  rt::Awaitable<void> project_setup(Run& run);
  // turn_preparation.cpp: the chat's configuration when it has none.
  void backfill_run_config(const Run& run, doc::HarnessKind kind);
  // run_held_sends.cpp: parked while another turn runs; whether it was.
  rt::Awaitable<Result<bool>> hold_send_stage(Run& run, doc::HarnessKind kind);
  // run_user_message.cpp: the resume marker and the user message, then
  // the start.
  rt::Awaitable<Result<void>> write_and_start(Run& run, doc::HarnessKind kind);

  std::shared_ptr<Sessions> table() const { return links_.sessions.lock(); }

  TurnLinks links_;
};

// Whether the command comes before the interrupt that acted last.
bool issued_before_stop(const doc::ChatDoc& doc, std::string_view command_id, std::string_view stop_id);
// A prompt carried out lets the queue go on again, unless a Stop that came
// after it acted meanwhile: that Stop's pause holds.
void resume_queue(dochost::OpenChat& chat, const doc::SessionCommandEntry& command);
// run_uploads.cpp: pending upload references that have arrived, replaced
// by their files.
void resolve_pending_links(const dochost::PendingUploads& uploads, harness::SessionStart& request);
// run_user_message.cpp: writes the prompt as the user's message unless it
// is there; blocking.
Result<void> write_user_message(dochost::DocHost& host, dochost::OpenChat& chat, const std::string& message_id,
                                const std::string& text, std::int64_t issued_at);

}  // namespace tessarin::engine::sessions
