// The start of a chat's turn: a live runtime takes it (unchanged or with its
// changed request), or the old runtime is shut down and a new one started.
#include <filesystem>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/sessions/carried_context.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/project_settings.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/sessions/turn_loop.hpp"
#include "engine/sessions/turn_preparation.hpp"
#include "engine/sessions/unavailable_agent.hpp"
#include "harness/adapter/helpers.hpp"
#include "proto/invocation/invocation.hpp"
#include "proto/invocation/prompt_expansion.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view log_target = "tessarin_engine::sessions";

// Releases a start's claim on a pending usage-limit resume when the start
// ends, also when it is abandoned halfway.
class LimitClaim {
public:
  LimitClaim(Sessions* sessions, std::shared_ptr<LimitResumes> store, std::string chat_id)
      : sessions_(sessions), store_(std::move(store)), chat_id_(std::move(chat_id)) {}
  LimitClaim(const LimitClaim&) = delete;
  LimitClaim& operator=(const LimitClaim&) = delete;
  ~LimitClaim() {
    if (!sessions_) return;
    store_->remove_if(chat_id_, [](const LimitResumeEntry& e) { return e.in_flight; });
    sessions_->publish_session_status(chat_id_);
  }

private:
  Sessions* sessions_;
  std::shared_ptr<LimitResumes> store_;
  std::string chat_id_;
};

// The resume marker a first attempt puts in place before its message
// stands in the chat: a crash from then on leaves a run that the next engine
// resumes, never a message that nobody answers. Taken away again when the
// start dispatches nothing; the turn task writes its own once it runs (and
// flushes that one: these early ones are left to the page cache, a power
// cut may lose them, and RetryDelivery then sends the message again).
class StartMarker {
public:
  StartMarker(Sessions& sessions, ResumeMarker marker) : sessions_(sessions), marker_(std::move(marker)) {}
  StartMarker(const StartMarker&) = delete;
  StartMarker& operator=(const StartMarker&) = delete;
  ~StartMarker() {
    if (placed_) sessions_.unmark_turn_start(marker_.chat_id);
  }
  // Also again after another runtime of the chat ended (its end takes its
  // marker away). The one the caller marked the message with is taken over
  // while it stands: a placement costs a rename on the start path.
  void place() {
    const auto& dir = sessions_.journal_dir();
    const auto path = marker_path(dir, marker_.chat_id, resume_ending);
    if (auto taken = sessions_.take_turn_start_mark(marker_.chat_id, marker_.message_id);
        taken && taken->file && taken->file->stands_at(path)) {
      placed_ = true;
      file_ = std::move(*taken);
      return;
    }
    if (auto placed = place_resume_marker(dir, marker_)) {
      placed_ = true;
      file_ = StartedMarker{std::make_shared<fs::PlacedFile>(std::move(*placed)), marker_.request.resume};
      return;
    }
    // The one placed before (if any) stands no more.
    file_.reset();
  }
  // The runtime owns the marker from now on.
  std::optional<StartedMarker> hand_over() {
    placed_ = false;
    return std::exchange(file_, std::nullopt);
  }

private:
  Sessions& sessions_;
  ResumeMarker marker_;
  bool placed_ = false;
  std::optional<StartedMarker> file_;
};

bool any_image_missing(const std::vector<std::string>& paths) {
  std::error_code ec;
  for (const auto& p : paths)
    if (!std::filesystem::exists(p, ec)) return true;
  return false;
}

}  // namespace

// Counts the start as under way from its first step to its end, also when
// it is abandoned halfway; a Stop meanwhile waits for the end.
class Sessions::StartInFlight {
public:
  StartInFlight(Sessions& sessions, std::string chat_id) : sessions_(sessions), chat_id_(std::move(chat_id)) {
    std::lock_guard lock(sessions_.stops_mu_);
    ++sessions_.starts_in_flight_[chat_id_];
    auto it = sessions_.stop_generations_.find(chat_id_);
    dispatched_ = it == sessions_.stop_generations_.end() ? 0 : it->second;
  }
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;
  ~StartInFlight() {
    {
      std::lock_guard lock(sessions_.stops_mu_);
      auto it = sessions_.starts_in_flight_.find(chat_id_);
      if (it != sessions_.starts_in_flight_.end() && --it->second == 0) sessions_.starts_in_flight_.erase(it);
    }
    sessions_.start_ends_.modify([](std::uint64_t& n) { ++n; });
  }
  // The chat's stop count as the start began.
  std::uint64_t dispatched() const noexcept { return dispatched_; }

private:
  Sessions& sessions_;
  std::string chat_id_;
  std::uint64_t dispatched_ = 0;
};

bool Sessions::mark_turn_start(std::string_view chat_id, std::string_view message_id, doc::HarnessKind kind,
                               const SessionStart& request) {
  // A running turn's marker names its own message.
  if (message_id.empty() || is_turn_running(chat_id) || runtime_busy(chat_id)) return false;
  ResumeMarker marker{std::string(chat_id), std::string(message_id), kind, clock().wall_ms(),
                      to_session_start(request)};
  auto placed = place_resume_marker(opts_.journal_dir, marker);
  if (!placed) return false;
  StartedMarker started{std::make_shared<fs::PlacedFile>(std::move(*placed)), request.resume};
  std::lock_guard lock(requests_mu_);
  turn_start_marks_.insert_or_assign(std::string(chat_id), TurnStartMark{std::string(message_id), std::move(started)});
  return true;
}

void Sessions::unmark_turn_start(std::string_view chat_id) {
  {
    std::lock_guard lock(requests_mu_);
    if (auto it = turn_start_marks_.find(chat_id); it != turn_start_marks_.end()) turn_start_marks_.erase(it);
  }
  if (!is_turn_running(chat_id) && !runtime_busy(chat_id)) remove_marker(opts_.journal_dir, chat_id, resume_ending);
}

std::optional<StartedMarker> Sessions::take_turn_start_mark(std::string_view chat_id, std::string_view message_id) {
  std::lock_guard lock(requests_mu_);
  auto it = turn_start_marks_.find(chat_id);
  if (it == turn_start_marks_.end() || it->second.message_id != message_id) return std::nullopt;
  auto marker = std::move(it->second.marker);
  turn_start_marks_.erase(it);
  return marker;
}

std::string agent_prompt(std::string_view text, doc::HarnessKind kind) {
  if (kind == doc::HarnessKind::Opencode) return std::string(text);
  return proto::mentions::expand_prompt(text, kind);
}

rt::Awaitable<Result<std::string>> Sessions::start_turn(TurnStart start) {
  StartInFlight in_flight(*this, start.chat_id);
  // A newer message supersedes a pending usage-limit resume: the entry is
  // held in flight while this start runs and removed when it ends.
  bool claimed = false;
  if (opts_.limit_resumes) {
    claimed = opts_.limit_resumes->update(start.chat_id, [&](LimitResumeEntry& e) {
      if (e.in_flight || (start.message_id && e.saved.message_id == *start.message_id)) return false;
      e.in_flight = true;
      return true;
    });
    if (claimed) publish_session_status(start.chat_id);
  }
  LimitClaim claim(claimed ? this : nullptr, opts_.limit_resumes, start.chat_id);
  co_return co_await start_or_resume(std::move(start), in_flight.dispatched());
}

// The chat's runtime as a start finds it, read under the runtimes' lock.
struct Sessions::FoundRuntime {
  std::string runtime_id;
  std::optional<std::string> credential_fingerprint;
  std::optional<std::string> executable_fingerprint;
  rt::Sender<TurnInput> turn_tx;
  std::shared_ptr<RuntimeShared> shared;
  harness::HarnessPtr harness;
  StartVerdict verdict = StartVerdict::Restart;
  bool can_take_turns = false;
  bool resuming = false;  // the runtime continues an earlier session of the agent
};

rt::Awaitable<Result<std::string>> Sessions::start_or_resume(TurnStart start, std::uint64_t dispatched) {
  const auto& chat = start.chat_id;
  if (!opts_.executor) co_return fail("the engine runs no agent sessions");
  if (shutting_down() && !start.expected_stop_generation) co_return fail("The engine is shutting down.");
  if (auto prepared = co_await prepare_start(start); !prepared) co_return fail(std::move(prepared.error()));
  if (resume_overtaken(start)) co_return std::string();

  auto found = find_runtime(start);
  std::string message_id = start.message_id.value_or("");
  if (message_id.empty()) message_id = harness::new_uuid_string();
  // A message for a running turn joins it; any other opens the next turn.
  if (!is_turn_running(chat) && !runtime_busy(chat)) open_turn(chat, message_id);
  if (!found) co_return co_await fresh_start(std::move(start), std::move(message_id), dispatched);

  co_await check_parked_runtime(start, *found);
  if (found->verdict != StartVerdict::Restart && found->can_take_turns &&
      !opts_.harnesses->is_held(start.kind)) {
    auto joined = co_await join_runtime(start, *found, message_id);
    if (joined) co_return std::move(*joined);
  } else if (found->verdict == StartVerdict::Restart) {
    LOG_INFO(log_target, "restarting live harness to apply changed run configuration", {"chat", chat});
  }
  const auto old = co_await shut_down_runtime(chat);
  if (old == ShutDown::StillRunning)
    co_return fail("The chat's previous agent is still stopping; its processes have not ended yet. Try again in "
                   "a moment.");
  co_return co_await fresh_start(std::move(start), std::move(message_id), dispatched);
}

// The working folder (a scratch chat's folder is made on demand), and the
// prompt's native skills checked against the agent.
Result<std::string> Sessions::chat_folder(const std::string& cwd) const {
  return repos::ensure_chat_folder(cwd, opts_.scratch_root, repos::home_lookup(opts_.env));
}

rt::Awaitable<Result<void>> Sessions::prepare_start(TurnStart& start) {
  if (!start.folder_ready) {
    auto ensure = [this, cwd = start.request.cwd] { return chat_folder(cwd); };
    auto folder = co_await rt::run_blocking(std::move(ensure));
    if (!folder) co_return fail(folder.error().message());
    start.request.cwd = std::move(*folder);
  }
  // Whatever the request said: the user's choice alone, read afresh, for
  // the folder resolved once; the program starts in that resolved folder.
  auto folders = opts_.harnesses ? opts_.harnesses->prefs().project_settings : std::vector<std::string>{};
  auto judged = co_await judge_folder(std::move(folders), start.request.cwd, clock(), opts_.env);
  start.request.cwd = judged.folder.string();
  start.request.project_settings = judged.project_settings;
  // Where the program's attachments may be read, from what the engine
  // holds: the folders are looked at only as the attachments are read.
  auto& reach = start.request.attachment_reach;
  if (auto uploads = opts_.doc_host ? opts_.doc_host->uploads() : nullptr) reach.store = uploads->folders();
  reach.run_folder = judged.folder;
  reach.home = repos::user_home(opts_.env).value_or(std::filesystem::path());
  reach.data_folder = opts_.data_dir;
  co_await pause_after_judging(opts_.env, judged.folder);

  if (auto refusal = proto::invocation::check_native_skills(start.request.prompt, start.kind))
    co_return fail(*refusal);
  co_return Result<void>{};
}

// A resume whose chat has a runtime by now has nothing left to do: its
// interrupted run is forgotten.
bool Sessions::resume_overtaken(const TurnStart& start) {
  const auto& chat = start.chat_id;
  if (!start.message_id) return false;
  bool resume = start.limit_episode.has_value();
  if (!resume) {
    std::lock_guard lock(requests_mu_);
    auto it = interrupted_runs_.find(chat);
    resume = it != interrupted_runs_.end() && it->second.message_id == *start.message_id;
  }
  if (!resume || !has_runtime(chat)) return false;
  {
    std::lock_guard lock(requests_mu_);
    auto it = interrupted_runs_.find(chat);
    if (it != interrupted_runs_.end() && it->second.message_id == *start.message_id) interrupted_runs_.erase(it);
  }
  LOG_INFO(log_target, "auto-resume skipped: the chat moved on", {"chat", chat});
  return true;
}

std::optional<Sessions::FoundRuntime> Sessions::find_runtime(const TurnStart& start) {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(start.chat_id);
  if (it == runtimes_.end()) return std::nullopt;
  const auto& rt = it->second;
  return FoundRuntime{rt.runtime_id,
                      rt.credential_fingerprint,
                      rt.executable_fingerprint,
                      rt.turn_tx,
                      rt.shared,
                      rt.harness,
                      rt.compare_start(start.kind, start.request),
                      rt.accepts_turns && !rt.shared->closed.load(),
                      rt.start.resume.has_value()};
}

// Changed credentials or a replaced program make a parked runtime stale;
// a running turn is never torn down for them.
rt::Awaitable<void> Sessions::check_parked_runtime(const TurnStart& start, FoundRuntime& found) {
  const auto& chat = start.chat_id;
  if (is_turn_running(chat) || runtime_busy(chat) || found.verdict == StartVerdict::Restart) co_return;
  auto credential = co_await credential_fingerprint(start.kind);
  if (credential && credential != found.credential_fingerprint) {
    LOG_INFO(log_target, "credential changed; replacing the parked session", {"chat", chat},
             {"harness", proto::harness_id(start.kind)});
    found.verdict = StartVerdict::Restart;
  } else if (found.executable_fingerprint) {
    auto probe = [h = found.harness] { return executable_fingerprint(*h); };
    auto current = co_await rt::run_blocking(std::move(probe));
    if (current && *current && **current != *found.executable_fingerprint) {
      LOG_INFO(log_target, "agent CLI changed on disk; replacing the parked session", {"chat", chat},
               {"harness", proto::harness_id(start.kind)});
      found.verdict = StartVerdict::Restart;
    }
  }
}

// The live runtime takes the message as its next turn input. None when it
// did not: the runtime is replaced by a fresh start.
rt::Awaitable<std::optional<Result<std::string>>> Sessions::join_runtime(const TurnStart& start, FoundRuntime& found,
                                                                         const std::string& message_id) {
  using Joined = std::optional<Result<std::string>>;
  const auto& chat = start.chat_id;
  // The user's message stands in the chat before the agent can answer it.
  auto opened = co_await open_chat(chat);
  if (!opened) co_return Joined(fail(std::move(opened.error())));
  std::optional<std::string> carried;
  if (!found.shared->context_delivered.load())
    carried = carried_context_prompt(*(*opened)->doc, start.kind, start.request.prompt, found.resuming);
  TurnInput input{agent_prompt(carried ? *carried : start.request.prompt, start.kind), start.request.attachments,
                  message_id,
                  found.verdict == StartVerdict::Reconfigure ? std::optional<SessionStart>(start.request)
                                                             : std::nullopt,
                  start.request.attachment_reach.by};
  auto written =
      user_message_if_new(*(*opened)->doc, message_id, start.request.prompt, clock().wall_ms(), opts_.device_id);
  if (!written) co_return Joined(fail(std::move(written.error())));
  bool queued = false;
  {
    std::lock_guard lock(found.shared->pending_mu);
    if (!found.shared->closed.load()) {
      found.shared->pending_inputs.push_back(
          PendingInput{start.request.prompt, message_id, start.request, carried.has_value(), false});
      queued = true;
    }
  }
  if (!queued) co_return std::nullopt;
  auto sent = co_await found.turn_tx.send(std::move(input));
  found.shared->wake.notify_one();
  if (!sent) {
    found.shared->remove_pending(message_id);
    co_return std::nullopt;
  }
  if (found.verdict == StartVerdict::Reconfigure) {
    {
      std::lock_guard lock(runtimes_mu_);
      auto it = runtimes_.find(chat);
      if (it != runtimes_.end() && it->second.runtime_id == found.runtime_id) it->second.start = start.request;
    }
    std::lock_guard lock(requests_mu_);
    last_run_requests_.insert_or_assign(chat, start.request);
  }
  call_turn_hook(chat, start.request.cwd);
  if (entry_equals(chat, found.runtime_id)) {
    if (carried) found.shared->context_delivered.store(true);
    set_status(chat, SessionStatus::Working, false);
    record_last_message(chat, start.request.prompt);
    co_return Joined(found.runtime_id);
  }
  // The runtime went away meanwhile: a message it never took starts
  // anew; one it took is its own.
  if (!found.shared->remove_pending(message_id)) {
    record_last_message(chat, start.request.prompt);
    co_return Joined(found.runtime_id);
  }
  co_return std::nullopt;
}

// What a fresh start registers its runtime with.
struct Sessions::FreshRuntime {
  std::shared_ptr<RuntimeShared> shared;
  harness::HarnessPtr harness;
  std::optional<std::string> credential;
  std::optional<std::string> executable;
  rt::Sender<TurnInput> turn_tx;
  std::shared_ptr<harness::RealtimeSlot> realtime;
};

// What the registration of a fresh start's runtime found.
struct Sessions::Registration {
  bool stopped = false;            // a Stop came while the start was on its way
  bool skip = false;               // a resume the chat no longer wants
  bool stale = false;              // a retry that a Stop since overtook
  bool retry_on_shutdown = false;  // a retry while the engine shuts down
  bool occupied = false;           // another start registered a runtime meanwhile
};

rt::Awaitable<Result<std::string>> Sessions::fresh_start(TurnStart start, std::string message_id,
                                                        std::uint64_t dispatched) {
  const auto chat = start.chat_id;
  if (cancelled_by_stop(chat, message_id)) co_return std::string();
  auto adapter = co_await opts_.harnesses->get(start.kind);
  // A kind without an adapter here still takes the turn, which ends errored
  // with the registry's reason.
  harness::HarnessPtr harness = adapter ? std::move(*adapter)
                                        : std::make_shared<UnavailableAgent>(start.kind, std::move(adapter.error()));
  auto opened = co_await open_chat(chat);
  if (!opened) co_return fail(std::move(opened.error()));
  auto open_chat = std::move(*opened);

  auto interrupted = take_interrupted_run(start, message_id);
  // A retry or a resume keeps the marker of the run it carries on.
  const bool first_attempt = !interrupted && !start.crash_retry && !start.start_retry;
  StartMarker marker(*this, ResumeMarker{chat, message_id, start.kind, clock().wall_ms(),
                                         to_session_start(start.request)});
  if (first_attempt) marker.place();
  co_await switch_chat_provider(chat, start.kind, open_chat);
  auto written =
      user_message_if_new(*open_chat->doc, message_id, start.request.prompt, clock().wall_ms(), opts_.device_id);
  if (!written) co_return fail(std::move(written.error()));
  if (const auto pause = timings().test_pause_after_user_message) co_await rt::sleep(clock(), *pause);

  auto credential = co_await credential_fingerprint(start.kind);
  // Only a parked runtime is compared with the program on disk: one that
  // never parks spares the probe its trip to the blocking pool.
  std::optional<std::string> executable;
  if (harness->supports_steering() && harness->parkable_after_turn()) {
    auto probe = [h = harness] { return executable_fingerprint(*h); };
    auto probed = co_await rt::run_blocking(std::move(probe));
    if (probed) executable = std::move(*probed);
  }

  if (auto chosen = co_await choose_resume(start, interrupted, open_chat); !chosen)
    co_return fail(std::move(chosen.error()));
  remember_run_request(start);
  const bool moved_on = moved_on_since(interrupted, *open_chat, message_id);
  const bool resume_wanted = !start.limit_episode || limit_resume_enabled(chat);

  auto turns = rt::channel<TurnInput>(turn_channel_capacity);
  FreshRuntime fresh{.shared = std::make_shared<RuntimeShared>(harness::new_uuid_string()),
                     .harness = harness,
                     .credential = credential,
                     .executable = executable,
                     .turn_tx = turns.sender,
                     .realtime = realtime_slot_for(start.kind)};
  auto injected = rt::unbounded_channel<doc::AgentEvent>();
  fresh.shared->inject = injected.sender;

  // A Stop that came while this first attempt was on its way: the turn is
  // registered and ends at once, as a Stop ends a running turn.
  bool stopped = false;
  for (;;) {
    const auto registered = register_runtime(start, dispatched, fresh, interrupted.has_value(), moved_on, resume_wanted);
    stopped = registered.stopped;
    if (registered.skip) {
      LOG_INFO(log_target, "auto-resume skipped: the chat moved on", {"chat", chat});
      co_return std::string();
    }
    if (registered.stale || registered.retry_on_shutdown) {
      abandon_start_retry(chat, registered);
      co_return std::string();
    }
    if (!registered.occupied) break;
    // Another start registered a runtime meanwhile: it must be gone before
    // this one starts, or two agents would work on the chat at once.
    const auto other = co_await shut_down_runtime(chat);
    if (other == ShutDown::StillRunning)
      co_return fail("The chat's previous agent is still stopping; its processes have not ended yet. Try again in "
                     "a moment.");
    if (first_attempt) marker.place();
  }
  auto started_marker = marker.hand_over();
  auto shared = fresh.shared;
  if (stopped) {
    LOG_INFO(log_target, "stopped while its turn was starting: the turn ends at once", {"chat", chat});
    shared->ask_to_end();
  }
  announce_change();
  set_status(chat, SessionStatus::Working, true);
  record_last_message(chat, start.request.prompt);
  if (auto service = titles()) service->consider_chat(chat, start.kind, start.request.prompt, start.request.cwd);

  TurnTaskInput input;
  input.sessions = shared_from_this();
  input.chat_id = chat;
  input.shared = shared;
  input.harness = std::move(harness);
  input.kind = start.kind;
  input.request = std::move(start.request);
  input.writer = TurnWriter(opts_.doc_host, std::move(open_chat));
  input.message_id = std::move(message_id);
  input.interrupted = std::move(interrupted);
  input.turn_rx = std::move(turns.receiver);
  input.inject_rx = std::move(injected.receiver);
  input.crash_retry = start.crash_retry;
  input.start_retry = start.start_retry;
  input.start_marker = std::move(started_marker);
  input.realtime = std::move(fresh.realtime);
  auto work = run_session_turn(std::move(input));
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
  co_return shared->runtime_id;
}

bool Sessions::cancelled_by_stop(const std::string& chat, const std::string& message_id) {
  std::lock_guard lock(requests_mu_);
  auto it = cancelled_messages_.find(chat);
  if (it == cancelled_messages_.end() || !it->second.contains(message_id)) return false;
  LOG_INFO(log_target, "message cancelled by a later Stop: not dispatched", {"chat", chat});
  return true;
}

// The interrupted run this start carries on, taken from the table.
std::optional<InterruptedRun> Sessions::take_interrupted_run(const TurnStart& start, const std::string& message_id) {
  std::lock_guard lock(requests_mu_);
  auto it = interrupted_runs_.find(start.chat_id);
  if (it == interrupted_runs_.end() || it->second.message_id != message_id ||
      (start.limit_episode && it->second.limit_episode != start.limit_episode))
    return std::nullopt;
  auto interrupted = std::move(it->second);
  interrupted_runs_.erase(it);
  return interrupted;
}

// The agent session the start resumes, when the request names none; a
// limit resume whose images are gone is refused, and an interrupted run
// that resumes nothing carries no attachments on.
rt::Awaitable<Result<void>> Sessions::choose_resume(TurnStart& start, std::optional<InterruptedRun>& interrupted,
                                                    std::shared_ptr<dochost::OpenChat> open_chat) {
  if (!start.request.resume) {
    auto chosen = co_await choose_resume_session(start.chat_id, start.kind, start.request.cwd, open_chat->doc);
    start.request.resume = std::move(chosen);
  }
  if (start.limit_episode && !start.request.resume && interrupted && !interrupted->attachments.empty() &&
      any_image_missing(start.request.attachments))
    co_return fail("An image this message went with is gone");
  if (interrupted && !start.request.resume) interrupted->attachments.clear();
  co_return Result<void>{};
}

// Stored with its kind: the next turn's provider switch compares with it.
void Sessions::remember_run_request(const TurnStart& start) {
  auto last = start.request;
  if (!last.harness) last.harness = start.kind;
  std::lock_guard lock(requests_mu_);
  last_run_requests_.insert_or_assign(start.chat_id, std::move(last));
}

// An interrupted run whose chat has a later user message than its own.
bool Sessions::moved_on_since(const std::optional<InterruptedRun>& interrupted, const dochost::OpenChat& open_chat,
                              const std::string& message_id) {
  if (!interrupted) return false;
  auto messages = open_chat.doc->read_messages();
  auto last = messages ? last_user_message_id(*messages) : std::nullopt;
  return last && *last != message_id;
}

// Under the runtimes' lock: registers the fresh runtime unless the start
// is to be skipped or abandoned, or another runtime holds the chat.
Sessions::Registration Sessions::register_runtime(const TurnStart& start, std::uint64_t dispatched,
                                                  const FreshRuntime& fresh, bool interrupted, bool moved_on,
                                                  bool resume_wanted) {
  const auto& chat = start.chat_id;
  Registration out;
  std::lock_guard lock(runtimes_mu_);
  const auto generation = stop_generation(chat);
  out.stopped = !start.expected_stop_generation && generation != dispatched;
  if (start.limit_episode) {
    out.skip = !resume_wanted || shutting_down() || !opts_.limit_resumes ||
               !opts_.limit_resumes->confirm_dispatch(chat, *start.limit_episode);
  }
  if (moved_on) out.skip = true;
  if ((interrupted || start.limit_episode) && runtimes_.contains(chat)) out.skip = true;
  out.stale = start.expected_stop_generation && *start.expected_stop_generation != generation;
  out.retry_on_shutdown = start.expected_stop_generation && shutting_down();
  out.occupied = !out.skip && !out.stale && !out.retry_on_shutdown && runtimes_.contains(chat);
  if (out.skip || out.stale || out.retry_on_shutdown || out.occupied) return out;
  // A stopped turn is never resumed after a crash.
  if (out.stopped) write_stop_marker(opts_.journal_dir, chat);
  else remove_marker(opts_.journal_dir, chat, stopped_ending);
  LiveRuntime runtime;
  runtime.runtime_id = fresh.shared->runtime_id;
  runtime.start = start.request;
  runtime.harness = fresh.harness;
  runtime.kind = start.kind;
  runtime.credential_fingerprint = fresh.credential;
  runtime.executable_fingerprint = fresh.executable;
  runtime.accepts_turns = fresh.harness->supports_steering();
  runtime.interruptible = runtime.accepts_turns && fresh.harness->parkable_after_turn();
  runtime.turn_tx = fresh.turn_tx;
  runtime.shared = fresh.shared;
  runtime.realtime = fresh.realtime;
  runtime.stop_requested = out.stopped;
  runtimes_.insert_or_assign(chat, std::move(runtime));
  return out;
}

// A retry that a Stop overtook, or that the engine's shutdown ends: the
// turn it carried ends interrupted.
void Sessions::abandon_start_retry(const std::string& chat, const Registration& registered) {
  LOG_INFO(log_target, "start retry abandoned", {"chat", chat}, {"stopped", registered.stale});
  std::optional<std::string> why;
  if (registered.retry_on_shutdown && !registered.stale) {
    write_shutdown_marker(opts_.journal_dir, chat, clock().wall_ms());
    why = "Run interrupted by engine shutdown";
  }
  append_journal(chat, doc::event::Done{doc::DoneStatus::Interrupted, std::nullopt, why, std::nullopt});
  set_status(chat, SessionStatus::Idle, false, std::nullopt, TurnOutcomeStatus::Interrupted);
}

}  // namespace tessarin::engine::sessions
