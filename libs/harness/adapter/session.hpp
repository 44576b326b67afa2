// What one run of an agent is given: the request (`SessionStart`: the run
// request itself, as the chat's queue and commands hold it) and the sink of
// the session's live channels (`EventSink`: the user-input requester,
// further input, cancellation and the session's turn handles).
//
// `SessionStart` is a plain value. An `EventSink` belongs to exactly one run
// and is moved into it; its parts may be handed to the run's own tasks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/watch.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::harness {

using doc::HarnessKind;
using doc::ReasoningLevel;
using doc::SandboxMode;

using doc::SessionInstructions;

// The run request itself (its MCP server entry, extra environment and
// instructions filled by the session runtime; an adapter has no use for its
// worktree).
using SessionStart = doc::RunRequest;

// Further user input for a running session.
struct SessionInput {
  std::string text;
  std::vector<std::string> attachments;
  std::optional<std::string> note;
  std::optional<SessionStart> replacement;
  // Who attached `attachments`: they are read within the run's reach as
  // that one's (`SessionStart::attachment_reach`); unknown counts as an
  // agent's.
  doc::AttachedBy attached_by = doc::AttachedBy::Agent;
};

inline constexpr std::size_t session_input_capacity = 32;

using AnswerReceiver = rt::OneshotReceiver<std::vector<doc::UserInputAnswer>>;

// Puts questions to the user; the returned channel yields the answers, or
// closes without a value when no answer will come.
class UserInputRequester {
public:
  virtual ~UserInputRequester() = default;
  virtual AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) = 0;
  // The same for a permission or approval request (the agent asks leave to
  // act), which only the person may answer; by default asked as a question.
  virtual AnswerReceiver request_approval(std::vector<doc::UserInputQuestion> questions) {
    return request(std::move(questions));
  }
};

// Where a run of an adapter with realtime voice leaves the session's voice
// side once its conversation is ready, for the chat's voice session to
// drive. The handle's type is the adapter's own (the Codex adapter's is
// `codex_voice::VoiceHandle`); `ready` turns true when it is set, and also
// when the run ends without one.
struct RealtimeSlot {
  std::shared_ptr<void> get() const {
    std::lock_guard lock(mu);
    return handle;
  }
  void set(std::shared_ptr<void> value) {
    {
      std::lock_guard lock(mu);
      handle = std::move(value);
    }
    ready.send(true);
  }

  mutable std::mutex mu;
  std::shared_ptr<void> handle;  // under mu
  rt::WatchSender<bool> ready{false};
  // Set by the adapter while a realtime conversation runs: the session
  // runtime does not end such a run for being idle.
  std::atomic<bool> realtime_running{false};
};

struct EventSink {
  std::shared_ptr<UserInputRequester> input;
  rt::Receiver<SessionInput> commands;
  // Stops the current turn.
  rt::CancellationToken cancel;
  // Stops the running turn each time it is raised, the run going on; given
  // to a run whose adapter keeps its session after a stop
  // (`Harness::keeps_session_after_stop`).
  std::shared_ptr<rt::Notify> stop;
  // Ends the session. Raised only for a harness that winds its run down by
  // itself (`Harness::winds_down_on_shutdown`); the engine then keeps the
  // stream until it ends, for a while, before it drops it.
  rt::CancellationToken shutdown;
  // The session runtime's turn handles: held for as long as the run lives,
  // released with the sink. Their meaning is the session runtime's.
  std::shared_ptr<void> turn_state;
  std::shared_ptr<void> turn_parts;
  std::optional<std::array<std::shared_ptr<void>, 4>> turn_group;
  std::shared_ptr<void> turn_extra;
  // Present when the session runtime wants the run's realtime voice side.
  std::shared_ptr<RealtimeSlot> realtime;
  // How many background tasks the agent last reported running; written by
  // the adapter, read by whoever holds a copy.
  std::shared_ptr<std::atomic<std::uint32_t>> background_tasks = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace tessarin::harness
