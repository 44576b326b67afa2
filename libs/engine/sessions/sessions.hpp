// `Sessions`: the table of every chat's live or parked agent runtime, and
// the session runtime built around it: a chat's turn starts here (a parked
// runtime takes it, is reconfigured, or is replaced by a new one that
// resumes the agent's own session), its events are folded into the chat's
// document by the runtime's turn task (turn_loop.hpp), further messages are
// steered into a running turn, questions are answered, turns are
// interrupted and runtimes stopped; the chat's session status is published
// for the window and mirrored into the registry; a turn stopped at a usage
// limit is resumed when the limit resets; and the marker files beside the
// run journals let the next engine finish or resume what this one was
// running when it stopped or died.
//
// Concurrency: one object per engine, shared by handle; every method may be
// called from any task or thread. Each table has its own mutex, held only
// for a look-up or a change and never across a wait; where two are held,
// `runtimes_mu_` comes first. Waits (a runtime's shutdown, the fingerprints)
// hold no lock. Starts of one chat are serialised only where they must be:
// the start guard and the insertion of a new runtime happen under one hold
// of `runtimes_mu_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "doc/records/turn_outcome.hpp"
#include "engine/credit/run_gate.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/tool_payload_sink.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/sessions/agent_env.hpp"
#include "engine/sessions/limit_resumes.hpp"
#include "engine/sessions/links.hpp"
#include "engine/sessions/live_runtime.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/timings.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

using SessionStatus = registry::SessionStatus;
using doc::TurnOutcomeStatus;

class TitleService;

// Takes an image an agent reports into the engine's own store: given the
// reported image and a key naming it, the image as stored, or why not.
// Blocking; called on the blocking pool.
using ImageIntake = std::function<Result<doc::event::GeneratedImage>(const doc::event::GeneratedImage& reported,
                                                                      std::string_view key)>;
// Called with the chat and its working folder whenever a turn starts.
using TurnHook = std::function<void(std::string_view chat_id, std::string_view cwd)>;
// When the used-up usage window of an agent program's active account
// resets, for turns that stopped at a limit without saying when; none when
// it cannot be told.
using AccountResetTime = std::function<rt::Awaitable<std::optional<proto::UtcTime>>(proto::HarnessKind)>;
// Told of every shell command an agent ran, with its output when known
// (the pull requests of chats watch for `gh pr create`). Must not wait.
using CommandObserver = std::function<void(std::string_view chat_id, std::string_view cwd, std::string_view command,
                                           std::optional<std::string_view> output, bool printed_only)>;

struct SessionsOptions {
  std::string device_id;
  // The run journals' folder, where the marker files lie.
  std::filesystem::path journal_dir;
  // The run journals, read for the agent session a chat last had; none: not
  // read. (Events reach them through the journal link.)
  std::shared_ptr<journal::RunJournals> journals;
  // Prepares every agent run's request before the agent starts (the run
  // hook, commit credit); none: runs start as they are.
  std::shared_ptr<credit::RunGate> run_gate;
  // Where scratch chats get their folders.
  std::filesystem::path scratch_root;
  // The engine's data folder: no attachment of the person's is read in it
  // for an agent program (empty: none is kept from it).
  std::filesystem::path data_dir;
  // The engine's environment: the home folder behind a chat's "~".
  env::Environment env;
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  std::shared_ptr<dochost::DocHost> doc_host;
  // None: usage-limit stops are not resumed.
  std::shared_ptr<LimitResumes> limit_resumes;
  // None: agents are not given the engine's MCP server.
  std::optional<McpEndpoint> mcp;
  // Where each agent session's credential is minted; without them agents
  // are not given the MCP server either.
  std::shared_ptr<dispatch::AgentCredentials> agent_credentials{};
  // Per-chat additions to that entry's environment; none: nothing added.
  std::shared_ptr<const BridgeEnv> bridge_env{};
  // Codex runs get it as CODEX_HOME (a Cloud device's managed home); none:
  // the one Codex finds itself.
  std::optional<std::filesystem::path> codex_home{};
  SessionTimings timings;
  // Where turn tasks run; without one no turn can start.
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // Mirror every status change into the registry's "sessions" rows.
  bool mirror_to_registry = true;
  // The registry replica's rows of the chats; none: no row is read or written.
  std::shared_ptr<SessionRegistry> registry{};
  // The automatic chat titles; none on engines without them.
  std::shared_ptr<TitleService> titles{};
  // Where the turns' events are journalled; none: they are not.
  std::shared_ptr<TurnJournal> journal{};
  // What the agents' installed credentials are, asked at every start (a
  // change replaces a parked runtime); none: never asked.
  std::shared_ptr<CredentialSource> credentials{};
  TurnHook turn_hook{};
  CommandObserver command_observer{};
  // Asked when a turn stops at a usage limit without a reset time; none:
  // such a turn waits without one.
  AccountResetTime account_reset_time{};
  // None: images stay where the agent put them.
  ImageIntake image_intake{};
  // Where the status list is published (the workspace host reads it);
  // none: a channel of the table's own.
  std::optional<rt::WatchSender<SessionRecords>> statuses{};
  // Where finished replies go with the tool payloads they keep in full;
  // while nothing is linked in, the parts keep no payloads.
  std::shared_ptr<graph::LateLink<dochost::ToolPayloadSink>> tool_payloads{};
};

// A turn to start (`start_turn`): the chat's run request and what the
// runtime keeps beside it.
struct TurnStart {
  std::string chat_id;
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
  doc::RunRequest request{};
  // The user message the turn carries; none: a new one.
  std::optional<std::string> message_id{};
  // Set on a re-dispatch after the agent failed to start.
  bool start_retry = false;
  bool crash_retry = false;
  // The chat's stop count when the first attempt was dispatched (retries).
  std::optional<std::uint64_t> expected_stop_generation{};
  // The usage-limit wait being resumed.
  std::optional<std::uint64_t> limit_episode{};
  // `request.cwd` is the chat's folder already (`Sessions::chat_folder`,
  // made in a job the caller ran anyway): the start does not make it again.
  bool folder_ready = false;
};

// A run cut by a restart or a usage limit, waiting for its resume.
struct InterruptedRun {
  std::optional<std::uint64_t> limit_episode;
  std::string message_id;
  std::vector<std::string> attachments;
  // Resumes made so far for the usage limit that cut it.
  std::uint32_t limit_resumes = 0;
};

enum class SteerOutcome : std::uint8_t { Delivered = 0, Held = 1, NoLiveTurn = 2 };

struct SteerRequest {
  std::string chat_id;
  std::string text;
  std::optional<std::string> message_id;
  std::int64_t issued_at_ms = 0;
};

// How a runtime's shutdown went.
enum class ShutDown : std::uint8_t {
  NoRuntime,     // the chat had none
  Ended,         // its task, its agent run and the run's processes are gone
  StillRunning,  // they did not end in time; nothing may start in their place
};

class Sessions : public std::enable_shared_from_this<Sessions> {
public:
  static std::shared_ptr<Sessions> create(SessionsOptions options);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // ---- links, given at construction ----
  const std::shared_ptr<TitleService>& titles() const noexcept { return opts_.titles; }
  using ImageIntake = sessions::ImageIntake;
  const ImageIntake& image_intake() const noexcept { return opts_.image_intake; }
  // None while no sink is linked in.
  std::shared_ptr<dochost::ToolPayloadSink> tool_payload_sink() const {
    return opts_.tool_payloads ? opts_.tool_payloads->get() : nullptr;
  }

  // ---- turns ----

  // Starts the chat's turn: a live runtime takes it, or a new one is started
  // (replacing the old). The runtime id that took it; empty when the start
  // was skipped (a Stop cancelled it, a resume whose chat moved on).
  rt::Awaitable<Result<std::string>> start_turn(TurnStart start);
  // The working folder a start runs in: `cwd` itself, or a scratch chat's
  // folder, made on demand. Blocking.
  Result<std::string> chat_folder(const std::string& cwd) const;
  // Sends a message into the chat's running turn.
  rt::Awaitable<Result<SteerOutcome>> steer_turn(SteerRequest request);
  // Ends the chat's running or starting turn: a Stop is recorded, the turn
  // is interrupted (or its runtime torn down when it cannot be) and the call
  // waits until the turn has ended, 15 seconds at most. False when no turn
  // was running or starting.
  rt::Awaitable<bool> interrupt_turn(std::string chat_id);
  // The chat's stop command: a Stop, then the runtime's shutdown (a turn
  // still starting is waited for and ends with it). Whether a runtime ended
  // or a start was stopped; an error when the runtime would not end.
  rt::Awaitable<Result<bool>> stop_chat_session(std::string chat_id);
  // The chat's Stop: an agent whose session outlives a stop
  // (`Harness::keeps_session_after_stop`) has its running or starting turn
  // ended as `interrupt_turn` ends it and keeps its session for the next
  // message; any other agent's session is stopped (`stop_chat_session`).
  // Whether a turn or a runtime was stopped; an error when the agent would
  // not stop.
  rt::Awaitable<Result<bool>> stop_chat_turn(std::string chat_id);
  // The chat was archived or deleted: its agent session ends, whatever its
  // agent. Every credential of the chat stops working before this returns;
  // the stop (`stop_chat_session`: not resumed after a restart, the agent's
  // processes gone) runs as a task of the table.
  void end_chat_session(std::string_view chat_id);
  // Answers a question of the chat's agent; false when nobody waits for it.
  bool answer_input(std::string_view chat_id, std::string_view request_id,
                    std::vector<doc::UserInputAnswer> answers);
  // What the chat's agent waits on as `request_id`: a question, a
  // permission or approval request, or nothing this engine sees (no live
  // runtime here, a request already answered).
  enum class InputWait { none, question, approval };
  InputWait input_wait(std::string_view chat_id, std::string_view request_id) const;
  // Whether an agent's answer to `request_id` must be refused: an agent
  // answers only a question it can be seen to answer, so a request that is
  // not a live question here (a chat hosted elsewhere) counts as one.
  bool refuses_agent_answer(std::string_view chat_id, std::string_view request_id) const {
    return input_wait(chat_id, request_id) != InputWait::question;
  }
  // Hands an event to the chat's live turn; false without one.
  bool send_to_live_turn(std::string_view chat_id, doc::AgentEvent event);
  // A turnless start for the chat's voice session: the chat's live runtime
  // when it has one, else a fresh one that opens the agent's session (the
  // thread, no turn) and parks. The runtime's realtime slot, which the run
  // fills once its conversation is ready; an error when no runtime could be
  // started or it has no realtime side.
  rt::Awaitable<Result<std::shared_ptr<harness::RealtimeSlot>>> attach_session(std::string chat_id,
                                                                               doc::HarnessKind kind,
                                                                               SessionStart request);
  // The realtime slot of the chat's live runtime, under the table's lock;
  // none without a runtime or when it has no realtime side.
  std::shared_ptr<harness::RealtimeSlot> realtime_slot(std::string_view chat_id) const;
  // Messages that a Stop cancelled before they were dispatched: their
  // starts are skipped.
  void cancel_messages(std::string_view chat_id, const std::vector<std::string>& message_ids);

  // ---- the table ----

  bool has_runtime(std::string_view chat_id) const;
  bool entry_equals(std::string_view chat_id, std::string_view runtime_id) const;
  // The live runtime's busy count is not 0.
  bool runtime_busy(std::string_view chat_id) const;
  // The chat's status is working or awaiting input.
  bool is_turn_running(std::string_view chat_id) const;
  // A `start_turn` of the chat is under way (its runtime may not be in the
  // table yet, nor its status working).
  bool turn_starting(std::string_view chat_id) const;
  // The message the chat's running or starting turn opened with (its user
  // message; the reply of a turn the agent began by itself); none while no
  // turn runs or starts, or when it is not known.
  std::optional<std::string> turn_opening(std::string_view chat_id) const;
  // Recovery is starting the chat's cut run again and its start has not
  // ended yet (the turn runs from then on, or nothing does).
  bool resume_on_its_way(std::string_view chat_id) const;
  // Set by recovery before the chat opens, cleared when the start ends.
  void mark_resume_on_its_way(std::string_view chat_id, bool on_its_way);
  // Called before a message that is to start a turn is written into the
  // chat: while no turn of the chat runs (no runtime, or a parked one), the
  // resume marker naming the message is put in place first, so that a crash
  // from then on leaves a run the next engine resumes (not flushed: the
  // turn's own marker is). Whether it was.
  bool mark_turn_start(std::string_view chat_id, std::string_view message_id, doc::HarnessKind kind,
                       const SessionStart& request);
  // Takes that marker back after a start that dispatched nothing (while
  // still no turn of the chat runs).
  void unmark_turn_start(std::string_view chat_id);
  // The marker when the chat's mark names this message; the mark is used up
  // then (the start that took it owns the marker, or a runtime took the turn).
  std::optional<StartedMarker> take_turn_start_mark(std::string_view chat_id, std::string_view message_id);
  // A turn runs anywhere, or a runtime is busy.
  bool has_active_work() const;
  std::optional<SessionStart> last_run_request(std::string_view chat_id) const;
  // The request a new message of the chat starts a turn with: one built
  // from its registry row (with the approval and instructions of its last
  // run), else its last run's, carrying `text`.
  std::optional<SessionStart> run_request_for(std::string_view chat_id, std::string text) const;
  // The chat's live runtime as the command handler weighs it; none without one.
  struct RuntimeView {
    doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
    bool running = false;        // a turn is in progress
    bool accepts_turns = false;  // further input can be steered in
  };
  std::optional<RuntimeView> runtime_view(std::string_view chat_id) const;
  // Whether the chat's live runtime would have to be replaced to take this
  // request (another agent kind, or a request its session cannot continue).
  bool would_replace(std::string_view chat_id, doc::HarnessKind kind, const SessionStart& request) const;
  std::uint64_t stop_generation(std::string_view chat_id) const;
  // Counts a Stop, drops a pending usage-limit resume, and marks a running
  // turn so that it is not resumed after a restart. A start under way sees
  // the count change when it registers its runtime, and ends its turn at
  // once. Whether a start of the chat was under way.
  bool request_stop(std::string_view chat_id);
  // Asks the chat's runtime to end and waits until it and its agent's
  // processes are gone (at most the shutdown wait).
  rt::Awaitable<ShutDown> shut_down_runtime(std::string chat_id);
  // The engine's shutdown: marks the running turns (resumed after the
  // restart, or stopped), ends every runtime, waits for them (bounded) and
  // writes the final session list. `resume_after_restart` false (the user
  // signed out of a synced engine): nothing is resumed by the next engine,
  // every running chat gets its stop marker and the pending usage-limit
  // resumes are dropped.
  rt::Awaitable<void> shut_down_all(bool resume_after_restart = true);

  std::optional<ProviderSession> provider_session(std::string_view chat_id) const;
  void record_provider_session(std::string_view chat_id, ProviderSession session);
  void mark_provider_session_lost(std::string_view chat_id, std::string session_id);
  bool provider_session_lost(std::string_view chat_id, std::string_view session_id) const;

  // ---- statuses ----

  // Updates the chat's status record and publishes the list.
  void set_status(std::string_view chat_id, SessionStatus status, bool restart,
                  std::optional<std::string> last_completed_turn = std::nullopt,
                  std::optional<TurnOutcomeStatus> outcome = std::nullopt);
  // Refreshes the chat's usage-limit wait in its status and publishes.
  void publish_session_status(std::string_view chat_id);
  std::optional<SessionStatusRecord> status_of(std::string_view chat_id) const;
  // Puts each chat's terminal activity into its status record (a record is
  // made for a chat that has none; a chat left out has its activity
  // cleared); a record whose activity changed is stamped now, published and
  // mirrored.
  void set_terminal_activity(const std::map<std::string, registry::TerminalActivity, std::less<>>& by_chat);
  // The status list, sorted by chat id, as every change publishes it.
  rt::WatchReceiver<SessionRecords> watch_statuses() const { return statuses_tx_.subscribe(); }
  // Advances whenever the table changes (a runtime comes or goes, a status).
  rt::WatchReceiver<std::uint64_t> changes() const { return changes_tx_.subscribe(); }

  // ---- start-up ----

  // Finishes what the previous engine left running: a chat whose run was
  // cut has its streaming messages finished with a note; unless a Stop was
  // asked for it, its run is started again (as a task), else it is marked
  // interrupted. The chats it handled, or the error of a journals folder
  // that cannot be read. Blocking (it opens the chats); call once, from the
  // engine's open, before any turn starts.
  Result<std::size_t> recover_stale_sessions();
  // The same for the runs whose chats the registry holds now, leaving the
  // others' markers for when it does (the chats of another workspace); a
  // chat that runs already is left alone. Called again once a workspace
  // switch has moved the chats' store. Blocking, like the above.
  Result<std::size_t> resume_interrupted_runs();
  // Starts the task that resumes turns stopped at usage limits once their
  // limits reset.
  void start_limit_resumes();
  // `LimitResume` "cancel": drops the chat's pending resume unless it is
  // being resumed or superseded right now, then republishes the chat's
  // status either way; whether it dropped one.
  bool cancel_limit_resume(std::string_view chat_id);
  // `LimitResume` "resumeNow": starts the chat's stopped turn now, whatever
  // its wait; false when there is nothing to resume or it is being resumed
  // already; the failure when the resume cannot start (kept in the entry).
  rt::Awaitable<Result<bool>> resume_limit_now(std::string chat_id);

  // ---- plumbing ----

  const std::string& device_id() const noexcept { return opts_.device_id; }
  const rt::Clock& clock() const noexcept { return opts_.clock; }
  const rt::Executor& executor() const noexcept { return opts_.executor; }
  const std::filesystem::path& journal_dir() const noexcept { return opts_.journal_dir; }
  const SessionTimings& timings() const noexcept { return opts_.timings; }
  const std::shared_ptr<harness::HarnessRegistry>& harnesses() const noexcept { return opts_.harnesses; }
  const std::shared_ptr<LimitResumes>& limit_resumes() const noexcept { return opts_.limit_resumes; }
  bool shutting_down() const noexcept { return shutting_down_.load(); }
  // The chat's document, opened through the document host.
  rt::Awaitable<Result<std::shared_ptr<dochost::OpenChat>>> open_chat(std::string chat_id);

private:
  friend class TurnTask;
  // Counts a start while it runs (start.cpp).
  class StartInFlight;
  explicit Sessions(SessionsOptions options);
  // Whether the registry (of the workspace the engine is in) has the chat's
  // row; true without a registry or when it cannot be read.
  bool registry_holds(std::string_view chat_id) const;

  // `dispatched`: the chat's stop count when the start began; a Stop since
  // then ends the turn the start registers.
  rt::Awaitable<Result<std::string>> start_or_resume(TurnStart start, std::uint64_t dispatched);
  rt::Awaitable<Result<std::string>> fresh_start(TurnStart start, std::string message_id, std::uint64_t dispatched);
  // start_or_resume's and fresh_start's stages, in the order they run them
  // (start.cpp).
  struct FoundRuntime;
  struct FreshRuntime;
  struct Registration;
  rt::Awaitable<Result<void>> prepare_start(TurnStart& start);
  bool resume_overtaken(const TurnStart& start);
  std::optional<FoundRuntime> find_runtime(const TurnStart& start);
  rt::Awaitable<void> check_parked_runtime(const TurnStart& start, FoundRuntime& found);
  rt::Awaitable<std::optional<Result<std::string>>> join_runtime(const TurnStart& start, FoundRuntime& found,
                                                                 const std::string& message_id);
  bool cancelled_by_stop(const std::string& chat, const std::string& message_id);
  std::optional<InterruptedRun> take_interrupted_run(const TurnStart& start, const std::string& message_id);
  rt::Awaitable<Result<void>> choose_resume(TurnStart& start, std::optional<InterruptedRun>& interrupted,
                                            std::shared_ptr<dochost::OpenChat> open_chat);
  void remember_run_request(const TurnStart& start);
  static bool moved_on_since(const std::optional<InterruptedRun>& interrupted, const dochost::OpenChat& open_chat,
                             const std::string& message_id);
  Registration register_runtime(const TurnStart& start, std::uint64_t dispatched, const FreshRuntime& fresh,
                                bool interrupted, bool moved_on, bool resume_wanted);
  void abandon_start_retry(const std::string& chat, const Registration& registered);
  // Returns once no start of the chat is under way, or after the shutdown
  // wait.
  rt::Awaitable<void> starts_settled(std::string chat_id);
  // Once a Stop is recorded: an interruptible running turn is interrupted
  // and waited for (15 s), else the runtime is shut down. None when the turn
  // ended and its runtime stays; else how the shutdown went.
  rt::Awaitable<std::optional<ShutDown>> end_running_turn(std::string chat_id);
  // The live runtime's adapter keeps its session after a stop.
  bool keeps_session_after_stop(std::string_view chat_id) const;
  void release_limit_claim(std::string_view chat_id);
  std::optional<ChatRunRow> read_run_row(std::string_view chat_id) const;
  std::optional<SessionStart> request_for_chat(std::string_view chat_id, std::string text) const;
  // Carries the chat over when `kind` is another provider than the one it
  // was last on: the switch marker and, before the first switch, the
  // previous provider's session in the chat's document.
  rt::Awaitable<void> switch_chat_provider(std::string chat_id, doc::HarnessKind kind,
                                           std::shared_ptr<dochost::OpenChat> chat);
  // What the last switch check of the chat in this engine left it on.
  void remember_switch_checked(std::string_view chat_id, doc::HarnessKind kind);
  // A turn of the chat opens with the message; the turn that opened with it
  // ended.
  void open_turn(std::string_view chat_id, std::string_view message_id);
  void close_turn(std::string_view chat_id, std::string_view message_id);
  rt::Awaitable<std::optional<std::string>> choose_resume_session(std::string chat_id, doc::HarnessKind kind,
                                                                  std::string cwd,
                                                                  std::shared_ptr<doc::ChatDoc> chat = nullptr);
  bool limit_resume_enabled(std::string_view chat_id) const;
  rt::Awaitable<std::optional<std::string>> credential_fingerprint(doc::HarnessKind kind) const;
  void record_last_message(std::string_view chat_id, std::string_view text);
  void call_turn_hook(std::string_view chat_id, std::string_view cwd);
  void observe_command(std::string_view chat_id, std::string_view cwd, std::string_view command,
                       std::optional<std::string_view> output);
  void append_journal(std::string_view chat_id, const doc::AgentEvent& event);
  void publish_statuses_locked();
  // The shutdown's last word on the statuses: the table's records and
  // those of the last published list it no longer holds (stamped now), by
  // chat id, each mirrored into the registry row of a chat that has one,
  // and published.
  void write_final_session_list();
  void mirror_status(const SessionStatusRecord& record);
  void announce_change();
  std::shared_ptr<SessionRegistry> registry() const;
  // The turn task's end: its entry leaves the table.
  void remove_runtime(std::string_view chat_id, std::string_view runtime_id);
  // Starts a message that a runtime left untaken as a new turn.
  void redispatch(std::string chat_id, doc::HarnessKind kind, PendingInput input);
  // Whether an engine shutdown is to resume the runtime's cut run.
  bool resume_after_shutdown(std::string_view chat_id, std::string_view runtime_id) const;
  // Runs the chat's queued delivery once (a change of the chat runs it too).
  rt::Awaitable<void> deliver_queued(std::string chat_id);
  // The limit-resume loop and one resume.
  rt::Awaitable<void> limit_resume_loop();
  rt::Awaitable<Result<bool>> resume_after_limit(std::string chat_id, bool asked);
  void record_limit_stop(std::string_view chat_id, std::string_view message_id, doc::HarnessKind kind,
                         std::optional<proto::UtcTime> resets_at, std::vector<std::string> attachments,
                         std::uint32_t resumes);

  SessionsOptions opts_;
  rt::TaskTracker tasks_;
  rt::CancellationToken shutdown_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::uint64_t> next_episode_{1};
  rt::Notify limit_wake_;

  mutable std::mutex runtimes_mu_;
  std::map<std::string, LiveRuntime, std::less<>> runtimes_;
  mutable std::mutex stops_mu_;
  std::map<std::string, std::uint64_t, std::less<>> stop_generations_;
  // chat id -> its starts under way (under stops_mu_, so that a Stop and a
  // start agree on which came first).
  std::map<std::string, std::uint32_t, std::less<>> starts_in_flight_;
  // Advances whenever a start ends.
  rt::WatchSender<std::uint64_t> start_ends_{0};
  mutable std::mutex statuses_mu_;
  std::map<std::string, SessionStatusRecord, std::less<>> statuses_;
  rt::WatchSender<SessionRecords> statuses_tx_;
  rt::WatchSender<std::uint64_t> changes_tx_{0};
  mutable std::mutex requests_mu_;
  std::map<std::string, SessionStart, std::less<>> last_run_requests_;
  std::map<std::string, InterruptedRun, std::less<>> interrupted_runs_;
  std::set<std::string, std::less<>> resumes_on_their_way_;
  // chat id -> the message whose marker mark_turn_start put in place.
  struct TurnStartMark {
    std::string message_id;
    StartedMarker marker;
  };
  std::map<std::string, TurnStartMark, std::less<>> turn_start_marks_;
  // chat id -> the message its running or starting turn opened with.
  std::map<std::string, std::string, std::less<>> turn_openings_;
  // chat id -> the kind its last switch check left it on.
  std::map<std::string, doc::HarnessKind, std::less<>> switch_checked_kinds_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> cancelled_messages_;
  mutable std::mutex providers_mu_;
  std::map<std::string, ProviderSession, std::less<>> provider_sessions_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> lost_provider_sessions_;
  // The last agent session each chat's run journal names (none: it names
  // none), read from the file once and then kept in step with the events
  // journalled here, so a new runtime does not scan a long journal again.
  std::map<std::string, std::optional<ProviderSession>, std::less<>> journal_sessions_;
};

}  // namespace tessarin::engine::sessions
