// The turnless start a chat's voice session asks for: the agent's session
// opens (its conversation, no turn) and parks, and the voice session drives
// the run's realtime side. A message of the chat later becomes a turn of
// that same runtime.
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/turn_loop.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
}  // namespace

// Gives a slot for Codex alone; the null for another kind is what makes `attach_session` refuse
// it.
std::shared_ptr<harness::RealtimeSlot> realtime_slot_for(doc::HarnessKind kind) {
  if (kind != doc::HarnessKind::Codex) return nullptr;
  return std::make_shared<harness::RealtimeSlot>();
}

// Null has two meanings: the chat has no runtime, or its runtime has no realtime side.
// `attach_session` tells them apart with `has_runtime`. The slot comes back as a shared pointer,
// so it outlives both the lock and the runtime's entry.
std::shared_ptr<harness::RealtimeSlot> Sessions::realtime_slot(std::string_view chat_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  if (it == runtimes_.end()) return nullptr;
  return it->second.realtime;
}

// Opens or joins the chat's runtime in three steps: it settles what already runs, gathers folder,
// harness, chat and fingerprints across several suspensions, then registers the runtime under
// `runtimes_mu_` and spawns its task. The lock is not held across the awaits, so what the first
// step found is checked again before the entry is made.
rt::Awaitable<Result<std::shared_ptr<harness::RealtimeSlot>>> Sessions::attach_session(std::string chat_id,
                                                                                       doc::HarnessKind kind,
                                                                                       SessionStart request) {
  using Out = Result<std::shared_ptr<harness::RealtimeSlot>>;
  if (!opts_.executor) co_return Out(fail("the engine runs no agent sessions"));
  if (shutting_down()) co_return Out(fail("The engine is shutting down."));
  if (auto slot = realtime_slot(chat_id)) co_return Out(std::move(slot));
  if (has_runtime(chat_id)) {
    // Another agent's runtime: replaced, unless it is at work.
    if (is_turn_running(chat_id) || runtime_busy(chat_id)) co_return Out(fail("a turn of the chat is running"));
    const auto old = co_await shut_down_runtime(chat_id);
    if (old == ShutDown::StillRunning) co_return Out(fail("the chat's previous agent is still stopping"));
  }

  auto ensure = [cwd = request.cwd, root = opts_.scratch_root, home = repos::home_lookup(opts_.env)] {
    return repos::ensure_chat_folder(cwd, root, home);
  };
  auto folder = co_await rt::run_blocking(std::move(ensure));
  if (!folder) co_return Out(fail(folder.error().message()));
  // The ensured folder replaces the requested one before `choose_resume_session` and the task use
  // it.
  request.cwd = std::move(*folder);
  // No turn starts here, so the session must not open with a message to answer.
  request.prompt.clear();
  request.attachments.clear();

  auto adapter = co_await opts_.harnesses->get(kind);
  if (!adapter) co_return Out(fail(adapter.error().text()));
  harness::HarnessPtr harness = std::move(*adapter);
  auto realtime = realtime_slot_for(kind);
  if (!realtime) co_return Out(fail("the agent has no realtime side"));
  auto opened = co_await open_chat(chat_id);
  if (!opened) co_return Out(std::unexpected(std::move(opened.error())));
  auto open_chat = std::move(*opened);

  auto credential = co_await credential_fingerprint(kind);
  auto probe = [h = harness] { return executable_fingerprint(*h); };
  auto probed = co_await rt::run_blocking(std::move(probe));
  // A failed probe does not stop the start; the runtime is then kept without an executable
  // fingerprint.
  std::optional<std::string> executable = probed ? std::move(*probed) : std::nullopt;
  // A session named by the caller wins; one is chosen only when there is none.
  if (!request.resume) {
    auto chosen = co_await choose_resume_session(chat_id, kind, request.cwd, open_chat->doc);
    request.resume = std::move(chosen);
  }

  auto shared = std::make_shared<RuntimeShared>(harness::new_uuid_string());
  auto turns = rt::channel<TurnInput>(turn_channel_capacity);
  auto injected = rt::unbounded_channel<doc::AgentEvent>();
  shared->inject = injected.sender;
  {
    std::lock_guard lock(runtimes_mu_);
    if (auto it = runtimes_.find(chat_id); it != runtimes_.end()) {
      // Another start came first: its runtime serves, when it can.
      if (!it->second.realtime) co_return Out(fail("another agent started in the chat"));
      co_return Out(it->second.realtime);
    }
    if (shutting_down()) co_return Out(fail("The engine is shutting down."));
    LiveRuntime runtime;
    runtime.runtime_id = shared->runtime_id;
    // Copied, because `request` is still to be moved into the task's input further down.
    runtime.start = request;
    runtime.harness = harness;
    runtime.kind = kind;
    runtime.credential_fingerprint = credential;
    runtime.executable_fingerprint = executable;
    runtime.accepts_turns = harness->supports_steering();
    // Needs both: with a harness that can be steered but not parked after a turn, the runtime
    // accepts turns and is not interruptible.
    runtime.interruptible = runtime.accepts_turns && harness->parkable_after_turn();
    runtime.turn_tx = turns.sender;
    runtime.shared = shared;
    runtime.realtime = realtime;
    runtimes_.insert_or_assign(chat_id, std::move(runtime));
  }
  announce_change();
  LOG_INFO(log_target, "agent session opened without a turn", {"chat", chat_id});

  // The task gets the receiving ends of the two channels; the senders stay in the runtime's entry
  // and in `shared`. As the entry is made first, another start can find the runtime before the
  // task has run.
  TurnTaskInput input;
  // Keeps this `Sessions` alive for as long as the input holds the pointer.
  input.sessions = shared_from_this();
  input.chat_id = chat_id;
  input.shared = shared;
  input.harness = std::move(harness);
  input.kind = kind;
  input.request = std::move(request);
  input.writer = TurnWriter(opts_.doc_host, std::move(open_chat));
  input.turn_rx = std::move(turns.receiver);
  input.inject_rx = std::move(injected.receiver);
  input.attach = true;
  input.realtime = realtime;
  auto work = run_session_turn(std::move(input));
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
  // The task is not awaited, so the caller may get the slot before the agent's session has opened.
  // It is the same object that the runtime's entry and the task hold.
  co_return Out(std::move(realtime));
}

}  // namespace tessarin::engine::sessions
