/*
 * Keeps the state of each chat's agent runtime and publishes what others see of it: status
 * records, provider sessions to resume, and the answers and events passed into a live turn. The
 * state is split over several mutexes (runtimes, statuses, requests, stops, providers), and
 * methods that need more than one take them in turn, not nested. A runtime's shared part is copied
 * out of the table before it is waited on or sent to. A status change is published to watchers,
 * then mirrored to the registry, then announced. Shutdown asks the runtimes to end, drains the
 * tasks and writes a last list.
 */
#include "engine/sessions/sessions.hpp"

#include <algorithm>
#include <chrono>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "engine/sessions/journal_writer.hpp"
#include "engine/sessions/markers.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";

proto::UtcTime utc_ms(std::int64_t ms) { return proto::UtcTime{Timestamp(std::chrono::milliseconds(ms))}; }

// A turn that waits for an answer is still under way, so it counts as running.
bool running(SessionStatus s) { return s == SessionStatus::Working || s == SessionStatus::AwaitingInput; }
}  // namespace

// The object must be owned by a shared_ptr, since its background tasks keep it alive through
// shared_from_this.
std::shared_ptr<Sessions> Sessions::create(SessionsOptions options) {
  return std::shared_ptr<Sessions>(new Sessions(std::move(options)));
}

// The status sender is picked from opts_, because options has been moved from by then; opts_ must
// stay declared before statuses_tx_. A sender handed in keeps the list it already holds, else the
// list starts empty.
Sessions::Sessions(SessionsOptions options)
    : opts_(std::move(options)),
      statuses_tx_(opts_.statuses ? *opts_.statuses
                                  : rt::WatchSender<SessionRecords>(
                                        std::make_shared<const std::vector<SessionStatusRecord>>())) {}

// Nothing is waited for, flushed or marked here; an orderly end goes through shut_down_all first.
Sessions::~Sessions() {
  shutdown_.cancel();
  tasks_.abort_all();
}

// ---- links ----

std::shared_ptr<SessionRegistry> Sessions::registry() const { return opts_.registry; }

void Sessions::call_turn_hook(std::string_view chat_id, std::string_view cwd) {
  if (opts_.turn_hook) opts_.turn_hook(chat_id, cwd);
}

void Sessions::observe_command(std::string_view chat_id, std::string_view cwd, std::string_view command,
                               std::optional<std::string_view> output) {
  if (opts_.command_observer) opts_.command_observer(chat_id, cwd, command, output, false);
}

// A started session is remembered before it is appended, so a journal scan running in
// choose_resume_session finds the newer entry and leaves it in place.
void Sessions::append_journal(std::string_view chat_id, const doc::AgentEvent& event) {
  const auto& journal = opts_.journal;
  if (!journal) return;
  if (const auto* started = std::get_if<doc::event::SessionStarted>(&event)) {
    std::lock_guard lock(providers_mu_);
    journal_sessions_.insert_or_assign(std::string(chat_id),
                                       ProviderSession{started->session_id, started->cwd, started->harness});
  }
  journal->append(chat_id, event);
}

rt::Awaitable<std::optional<std::string>> Sessions::credential_fingerprint(doc::HarnessKind kind) const {
  auto source = opts_.credentials;
  if (!source) co_return std::nullopt;
  co_return co_await source->fingerprint(kind);
}

rt::Awaitable<Result<std::shared_ptr<dochost::OpenChat>>> Sessions::open_chat(std::string chat_id) {
  if (!opts_.doc_host) co_return fail("doc host not wired into sessions engine");
  co_return co_await opts_.doc_host->open(std::move(chat_id));
}

// ---- registry reads ----

std::optional<ChatRunRow> Sessions::read_run_row(std::string_view chat_id) const {
  auto reg = registry();
  if (!reg) return std::nullopt;
  auto row = reg->chat_run_row(chat_id);
  if (!row) {
    LOG_WARN(log_target, "workspace chat read failed", {"chat", chat_id}, {"error", row.error().chain_text()});
    return std::nullopt;
  }
  return *row;
}

// Nothing comes back when the chat has no row or the row cannot be read. A row without a config
// still gives a request, with the folder and text set and the other fields at their defaults.
std::optional<SessionStart> Sessions::request_for_chat(std::string_view chat_id, std::string text) const {
  auto row = read_run_row(chat_id);
  if (!row) return std::nullopt;
  SessionStart request;
  request.prompt = std::move(text);
  request.cwd = row->cwd.value_or("");
  if (row->config) {
    request.model_options = row->config->model_options;
    request.model = row->config->model;
    request.sandbox = row->config->sandbox;
    request.reasoning = row->config->reasoning;
    request.harness = row->config->harness;
  }
  return request;
}

bool Sessions::limit_resume_enabled(std::string_view chat_id) const {
  auto reg = registry();
  if (!reg) return true;  // a standalone engine hosts every chat
  auto row = reg->chat_run_row(chat_id);
  // A failed read and a missing row both count as off, as does a chat hosted by another device. A
  // row that names no host device is judged by its own setting.
  if (!row || !*row) return false;
  const auto& r = **row;
  if (r.host_device_id && *r.host_device_id != opts_.device_id) return false;
  return r.limit_resume;
}

bool Sessions::registry_holds(std::string_view chat_id) const {
  return !opts_.registry || opts_.registry->holds_chat(chat_id);
}

void Sessions::record_last_message(std::string_view chat_id, std::string_view text) {
  if (text.empty()) return;
  // A turn writes only into the rows of its workspace: a chat with no row
  // here (one of the workspace a switch left) gets none made for it, which
  // would list it in this one.
  if (auto reg = registry(); reg && registry_holds(chat_id)) reg->set_last_message(chat_id, text);
}

// ---- the table ----

bool Sessions::has_runtime(std::string_view chat_id) const {
  std::lock_guard lock(runtimes_mu_);
  return runtimes_.contains(chat_id);
}

bool Sessions::entry_equals(std::string_view chat_id, std::string_view runtime_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  return it != runtimes_.end() && it->second.runtime_id == runtime_id;
}

bool Sessions::runtime_busy(std::string_view chat_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  return it != runtimes_.end() && it->second.shared->busy.load() != 0;
}

bool Sessions::is_turn_running(std::string_view chat_id) const {
  std::lock_guard lock(statuses_mu_);
  auto it = statuses_.find(chat_id);
  return it != statuses_.end() && running(it->second.status);
}

bool Sessions::resume_on_its_way(std::string_view chat_id) const {
  std::lock_guard lock(requests_mu_);
  return resumes_on_their_way_.contains(chat_id);
}

// Either sign is enough: a status that says running, or a runtime with a nonzero busy count. The
// first lock is released before the second is taken.
bool Sessions::has_active_work() const {
  {
    std::lock_guard lock(statuses_mu_);
    for (const auto& [chat, record] : statuses_)
      if (running(record.status)) return true;
  }
  std::lock_guard lock(runtimes_mu_);
  return std::any_of(runtimes_.begin(), runtimes_.end(),
                     [](const auto& item) { return item.second.shared->busy.load() != 0; });
}

std::optional<SessionStart> Sessions::last_run_request(std::string_view chat_id) const {
  std::lock_guard lock(requests_mu_);
  auto it = last_run_requests_.find(chat_id);
  if (it == last_run_requests_.end()) return std::nullopt;
  return it->second;
}

std::optional<SessionStart> Sessions::run_request_for(std::string_view chat_id, std::string text) const {
  auto last = last_run_request(chat_id);
  // The chat's row holds its config as the user last set it (agent, model,
  // sandbox); the last run only lends what the row does not keep.
  if (auto request = request_for_chat(chat_id, text)) {
    // Example: the last run used model A with auto-approve on, and the user has since set model B
    // in the row. The result asks for model B and still auto-approves.
    if (last) {
      request->auto_approve = last->auto_approve;
      request->instructions = std::move(last->instructions);
    }
    return request;
  }
  // Without a row the whole last request is reused. Its attachments belonged to the earlier
  // message, so they are dropped along with its prompt.
  if (!last) return std::nullopt;
  last->prompt = std::move(text);
  last->attachments.clear();
  return last;
}

// The number goes up by one with each request_stop and is 0 for a chat never stopped. Comparing it
// with a value read earlier tells whether a Stop came in between.
std::uint64_t Sessions::stop_generation(std::string_view chat_id) const {
  std::lock_guard lock(stops_mu_);
  auto it = stop_generations_.find(chat_id);
  return it == stop_generations_.end() ? 0 : it->second;
}

void Sessions::cancel_messages(std::string_view chat_id, const std::vector<std::string>& message_ids) {
  std::lock_guard lock(requests_mu_);
  auto& set = cancelled_messages_[std::string(chat_id)];
  for (const auto& id : message_ids) set.insert(id);
}

bool Sessions::turn_starting(std::string_view chat_id) const {
  std::lock_guard lock(stops_mu_);
  return starts_in_flight_.contains(chat_id);
}

std::optional<std::string> Sessions::turn_opening(std::string_view chat_id) const {
  // A recorded opening counts only while the chat has a turn running, busy or starting; an entry
  // left over from a finished turn is not reported. The three checks take their own locks, so they
  // come before requests_mu_ is held.
  if (!is_turn_running(chat_id) && !runtime_busy(chat_id) && !turn_starting(chat_id)) return std::nullopt;
  std::lock_guard lock(requests_mu_);
  auto it = turn_openings_.find(chat_id);
  if (it == turn_openings_.end()) return std::nullopt;
  return it->second;
}

void Sessions::open_turn(std::string_view chat_id, std::string_view message_id) {
  // A turn without a message id leaves the recorded opening as it is.
  if (message_id.empty()) return;
  std::lock_guard lock(requests_mu_);
  turn_openings_.insert_or_assign(std::string(chat_id), std::string(message_id));
}

void Sessions::close_turn(std::string_view chat_id, std::string_view message_id) {
  std::lock_guard lock(requests_mu_);
  // The entry goes only if it still names this message: closing turn A late must not drop the
  // opening that turn B has recorded since.
  if (auto it = turn_openings_.find(chat_id); it != turn_openings_.end() && it->second == message_id)
    turn_openings_.erase(it);
}

// Returns whether a start was in flight, which the caller may then wait out with starts_settled.
// The generation goes up even when the chat has no runtime.
bool Sessions::request_stop(std::string_view chat_id) {
  bool starting = false;
  {
    // The count and the look at starts in flight share one lock, so no start can enter or leave
    // that set between them.
    std::lock_guard lock(stops_mu_);
    ++stop_generations_[std::string(chat_id)];
    starting = starts_in_flight_.contains(chat_id);
  }
  // A withdrawn limit resume changes what the status record shows, so the record is published
  // again without the wait.
  if (opts_.limit_resumes && opts_.limit_resumes->take(chat_id) > 0) publish_session_status(chat_id);
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it == runtimes_.end()) return starting;
    // A stopped turn must not be picked up by the next engine. The second flag keeps shut_down_all
    // from setting the first one again.
    it->second.resume_after_shutdown = false;
    it->second.stop_requested = true;
  }
  if (is_turn_running(chat_id)) write_stop_marker(opts_.journal_dir, chat_id);
  return starting;
}

rt::Awaitable<void> Sessions::starts_settled(std::string chat_id) {
  // The subscription comes before the first check; a start that ends between the check and the
  // wait would otherwise go unnoticed until the deadline.
  auto ends = start_ends_.subscribe();
  // One deadline covers the whole loop, so ends that do not settle this chat cannot prolong the
  // wait. Running out of time is not reported; the caller simply goes on.
  const auto deadline = clock().now() + opts_.timings.shutdown_wait;
  while (turn_starting(chat_id)) {
    auto next = ends.next();
    auto waited = co_await rt::with_deadline(clock(), deadline, std::move(next));
    if (!waited || !*waited) co_return;
  }
}


rt::Awaitable<ShutDown> Sessions::shut_down_runtime(std::string chat_id) {
  // The shared part is copied out so that the table lock is not held across the wait, and so that
  // it outlives an entry removed meanwhile.
  std::shared_ptr<RuntimeShared> shared;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it == runtimes_.end()) co_return ShutDown::NoRuntime;
    shared = it->second.shared;
  }
  shared->ask_to_end();
  auto waited = co_await rt::with_timeout(clock(), opts_.timings.shutdown_wait, until_set(shared->ended.subscribe()));
  if (!waited) {
    // The table entry is left in place on a timeout, as the agent may still be running.
    LOG_WARN(log_target, "agent session did not stop in time", {"chat", chat_id}, {"runtime", shared->runtime_id});
    co_return ShutDown::StillRunning;
  }
  co_return ShutDown::Ended;
}

rt::Awaitable<Result<bool>> Sessions::stop_chat_session(std::string chat_id) {
  // A start under way ends the turn it registers by itself; the runtime it
  // leaves is shut down as a running one is.
  const bool starting = request_stop(chat_id);
  if (starting) co_await starts_settled(chat_id);
  auto outcome = co_await shut_down_runtime(chat_id);
  if (outcome == ShutDown::StillRunning)
    co_return fail("The chat's agent did not stop; its processes are still running.");
  // True when a runtime ended or a start was caught on its way; false means there was nothing to
  // stop.
  co_return outcome == ShutDown::Ended || starting;
}

void Sessions::end_chat_session(std::string_view chat_id) {
  // The chat's credentials are revoked at once, before the slower stop and even when there is no
  // executor to run that stop on.
  if (opts_.agent_credentials) opts_.agent_credentials->revoke_chat(chat_id);
  if (!opts_.executor) return;
  // The task outlives this call, so it owns a copy of the chat id and a reference to the engine.
  // Its failure can only be logged, since nobody waits for it.
  auto work = [self = shared_from_this(), id = std::string(chat_id)]() -> rt::Awaitable<void> {
    auto stopped = co_await self->stop_chat_session(id);
    if (!stopped) LOG_WARN(log_target, "agent session of an archived or deleted chat did not stop", {"chat", id},
                           {"error", stopped.error().chain_text()});
  };
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
}

void Sessions::remove_runtime(std::string_view chat_id, std::string_view runtime_id) {
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    // The runtime id guards a replacement: a runtime that ends late must not remove the entry of
    // the one that took its place.
    if (it == runtimes_.end() || it->second.runtime_id != runtime_id) return;
    runtimes_.erase(it);
  }
  announce_change();
}

// The order matters: runtimes are marked and asked to end, then waited for, then background tasks
// are aborted and drained, and only then is the journal flushed and the last status list written.
// Work still running after the flush could leave entries behind it.
rt::Awaitable<void> Sessions::shut_down_all(bool resume_after_restart) {
  shutting_down_.store(true);
  shutdown_.cancel();
  // Signed out: the next engine must not run anything of this user's.
  if (!resume_after_restart && opts_.limit_resumes) opts_.limit_resumes->clear();
  // Holding the shared parts here lets the waits below run without the table lock, while ending
  // runtimes may leave the table.
  std::vector<std::pair<std::string, std::shared_ptr<RuntimeShared>>> live;
  {
    std::lock_guard lock(runtimes_mu_);
    for (auto& [chat, runtime] : runtimes_) {
      // A running turn is resumed by the next engine, unless a Stop was
      // asked for it or the user signed out.
      runtime.resume_after_shutdown =
          resume_after_restart && runtime.shared->busy.load() != 0 && !runtime.stop_requested;
      live.emplace_back(chat, runtime.shared);
    }
  }
  // When nothing is to be resumed, turns still running get a stop marker. This comes before they
  // are asked to end, while their status still tells which ones were running.
  if (!resume_after_restart)
    for (const auto& [chat, shared] : live)
      if (is_turn_running(chat)) write_stop_marker(opts_.journal_dir, chat);
  // All are asked before any is waited for, so they wind down side by side.
  for (auto& [chat, shared] : live) shared->ask_to_end();
  // The wait is shared, not granted per runtime. With a limit of 10 seconds and a first runtime
  // that takes 4, the second gets the remaining 6; once the time is used up the rest get zero.
  auto deadline = clock().now() + opts_.timings.shutdown_wait;
  for (auto& [chat, shared] : live) {
    auto left = std::max(rt::Duration::zero(), deadline - clock().now());
    auto waited = co_await rt::with_timeout(clock(), left, until_set(shared->ended.subscribe()));
    if (!waited) LOG_WARN(log_target, "agent session did not stop in time", {"chat", chat});
  }
  tasks_.abort_all();
  // Aborting only asks; the wait makes sure no task is left that could still write to the journal
  // or the statuses.
  co_await tasks_.wait();
  if (auto journal = opts_.journal) co_await journal->flush();
  write_final_session_list();
}

void Sessions::write_final_session_list() {
  std::vector<SessionStatusRecord> list;
  {
    std::lock_guard lock(statuses_mu_);
    list.reserve(statuses_.size());
    for (const auto& [chat, record] : statuses_) list.push_back(record);
    const auto now = registry::registry_time(clock().wall_ms());
    // The sender may have been handed in with records this engine never touched. They are carried
    // over with a new time, and this engine's own record wins where both have the chat.
    if (auto published = statuses_tx_.get())
      for (const auto& record : *published) {
        if (statuses_.contains(record.chat_id)) continue;
        auto kept = record;
        kept.updated_at = now;
        list.push_back(std::move(kept));
      }
  }
  // Carried-over records were appended after the others, so the list is put back in chat id order.
  std::sort(list.begin(), list.end(),
            [](const SessionStatusRecord& a, const SessionStatusRecord& b) { return a.chat_id < b.chat_id; });
  // Only chats that have a row get their session stored; a chat without one is passed over, as is
  // one whose row cannot be read.
  if (auto reg = opts_.mirror_to_registry ? registry() : nullptr)
    for (const auto& record : list)
      if (auto row = reg->chat_run_row(record.chat_id); row && *row) reg->put_session(record);
  statuses_tx_.send(std::make_shared<const std::vector<SessionStatusRecord>>(std::move(list)));
}

// ---- provider sessions ----

std::optional<ProviderSession> Sessions::provider_session(std::string_view chat_id) const {
  std::lock_guard lock(providers_mu_);
  auto it = provider_sessions_.find(chat_id);
  if (it == provider_sessions_.end()) return std::nullopt;
  return it->second;
}

void Sessions::record_provider_session(std::string_view chat_id, ProviderSession session) {
  // An empty id would overwrite a session that can still be resumed.
  if (session.session_id.empty()) return;
  {
    std::lock_guard lock(providers_mu_);
    provider_sessions_.insert_or_assign(std::string(chat_id), session);
  }
  if (auto reg = registry()) reg->set_provider_session(chat_id, session);
}

void Sessions::mark_provider_session_lost(std::string_view chat_id, std::string session_id) {
  std::lock_guard lock(providers_mu_);
  // Lost ids are kept beside the known session rather than deleting it. choose_resume_session
  // checks them, so a registry row that still names such a session does not bring it back.
  lost_provider_sessions_[std::string(chat_id)].insert(std::move(session_id));
}

bool Sessions::provider_session_lost(std::string_view chat_id, std::string_view session_id) const {
  std::lock_guard lock(providers_mu_);
  auto it = lost_provider_sessions_.find(chat_id);
  return it != lost_provider_sessions_.end() && it->second.contains(session_id);
}

namespace {
// Empty recorded folders match; else the texts, else the resolved paths.
bool same_folder(std::string_view recorded, std::string_view folder) {
  if (recorded.empty() || recorded == folder) return true;
  // This catches two spellings of one folder, such as a symlink and its target. A path that no
  // longer exists cannot be resolved, so a deleted folder matches by its text alone.
  std::error_code a, b;
  auto x = std::filesystem::canonical(std::filesystem::path(recorded), a);
  auto y = std::filesystem::canonical(std::filesystem::path(folder), b);
  return !a && !b && x == y;
}
}  // namespace

// Looks for a session to continue, from the nearest source to the farthest: memory, the registry
// row, the journal, and last the marks in the chat document. An empty result means that no
// recorded session fits this agent and folder.
rt::Awaitable<std::optional<std::string>> Sessions::choose_resume_session(std::string chat_id, doc::HarnessKind kind,
                                                                            std::string cwd,
                                                                            std::shared_ptr<doc::ChatDoc> chat) {
  // A session recorded without a kind is accepted for any agent; one with a kind must match the
  // agent being started.
  auto qualifies = [&](const ProviderSession& s) {
    return !s.session_id.empty() && same_folder(s.cwd, cwd) && (!s.kind || *s.kind == kind);
  };
  // A remembered session that does not say its agent is not settled yet, so the row and the
  // journal are asked as well.
  std::optional<ProviderSession> found = provider_session(chat_id);
  if (!found || !found->kind) {
    if (auto row = read_run_row(chat_id); row && row->provider_session) {
      found = row->provider_session;
    } else if (opts_.journals) {
      // The two levels differ: outer empty means the journal was not read yet, inner empty means
      // it was read and held no session. The second is remembered too, so a chat without a session
      // is not scanned on each start.
      std::optional<std::optional<ProviderSession>> known;
      {
        std::lock_guard lock(providers_mu_);
        if (auto it = journal_sessions_.find(chat_id); it != journal_sessions_.end()) known = it->second;
      }
      if (!known) {
        auto scan = [journals = opts_.journals, chat_id] { return scan_journal_session(*journals, chat_id); };
        auto scanned = co_await rt::run_blocking(std::move(scan));
        if (scanned) {
          // A session journalled while the file was read is newer than
          // what the read found. A failed read is tried again next time.
          std::lock_guard lock(providers_mu_);
          known = journal_sessions_.try_emplace(chat_id, std::move(*scanned)).first->second;
        }
      }
      found = known ? std::move(*known) : std::nullopt;
      // A journalled session that names its agent is recorded, so the next call finds it in memory
      // and skips these lookups.
      if (found && found->kind) record_provider_session(chat_id, *found);
    }
  }
  if (found && qualifies(*found) && !provider_session_lost(chat_id, found->session_id)) co_return found->session_id;
  // A chat switched back to an agent it was on before resumes the session
  // the switch recorded for that agent.
  if (!chat || !chat->provider_switched()) co_return std::nullopt;
  // The marks are kept by agent, so the lookup uses the id of the kind being started. The folder
  // and lost-session checks apply to them as well.
  auto marks = chat->provider_sessions();
  auto mark = marks.find(std::string(proto::harness_id(kind)));
  if (mark == marks.end()) co_return std::nullopt;
  ProviderSession recorded{mark->second.session_id, mark->second.cwd, kind};
  if (!qualifies(recorded) || provider_session_lost(chat_id, recorded.session_id)) co_return std::nullopt;
  co_return recorded.session_id;
}

// ---- statuses ----

void Sessions::publish_statuses_locked() {
  // The caller holds statuses_mu_, and the list is sent under it so that lists go out in the order
  // of the changes. Each send builds a new list, so a reader holding an older one sees no change
  // in it.
  auto list = std::make_shared<std::vector<SessionStatusRecord>>();
  list->reserve(statuses_.size());
  for (const auto& [chat, record] : statuses_) list->push_back(record);
  statuses_tx_.send(std::move(list));
}

// The map is the full picture, not a set of changes: a chat missing from it has its terminal
// activity cleared.
void Sessions::set_terminal_activity(const std::map<std::string, registry::TerminalActivity, std::less<>>& by_chat) {
  const auto now = registry::registry_time(clock().wall_ms());
  std::vector<SessionStatusRecord> changed;
  {
    std::lock_guard lock(statuses_mu_);
    for (const auto& [chat, activity] : by_chat) {
      // A chat with terminal activity but no record gets an idle one. Its activity then differs
      // from the empty field, so the loop below always counts it as changed.
      if (statuses_.contains(chat)) continue;
      auto& r = statuses_[chat];
      r.chat_id = chat;
      r.device_id = opts_.device_id;
      r.status = SessionStatus::Idle;
    }
    for (auto& [chat, r] : statuses_) {
      auto it = by_chat.find(chat);
      std::optional<registry::TerminalActivity> next;
      if (it != by_chat.end()) next = it->second;
      // Unchanged records keep their time, and a call that changes nothing publishes and announces
      // nothing.
      if (next == r.terminal_activity) continue;
      r.terminal_activity = std::move(next);
      r.updated_at = now;
      changed.push_back(r);
    }
    if (!changed.empty()) publish_statuses_locked();
  }
  // The registry is written from copies, after the lock is released.
  for (const auto& record : changed) mirror_status(record);
  if (!changed.empty()) announce_change();
}

void Sessions::mirror_status(const SessionStatusRecord& record) {
  if (!opts_.mirror_to_registry) return;
  // As the last message: only into the rows of a chat of this workspace.
  if (auto reg = registry(); reg && registry_holds(record.chat_id)) reg->put_session(record);
}

void Sessions::announce_change() {
  changes_tx_.modify([](std::uint64_t& n) { ++n; });
}

void Sessions::set_status(std::string_view chat_id, SessionStatus status, bool restart,
                          std::optional<std::string> last_completed_turn, std::optional<TurnOutcomeStatus> outcome) {
  const auto now_ms = clock().wall_ms();
  const auto now = registry::registry_time(now_ms);
  // Read before statuses_mu_ is taken, so that the two locks are not nested.
  std::optional<LimitWait> wait;
  if (opts_.limit_resumes) wait = opts_.limit_resumes->wait_of(chat_id);
  SessionStatusRecord copy;
  {
    std::lock_guard lock(statuses_mu_);
    auto [it, inserted] = statuses_.try_emplace(std::string(chat_id));
    auto& r = it->second;
    if (inserted) {
      r.chat_id = std::string(chat_id);
      r.device_id = opts_.device_id;
      r.status = status;
      r.updated_at = now;
    }
    const auto old = r.status;
    r.status = status;
    if (last_completed_turn) r.last_completed_turn = std::move(last_completed_turn);
    // Going from AwaitingInput back to Working continues the same turn and keeps its start time.
    // From Idle, or with restart set, Working begins a new one.
    const bool continuing = !restart && running(old);
    // A given outcome is stored whatever the status. The start time survives only while the turn
    // goes on: Working sets it when a new turn begins, AwaitingInput leaves it alone, and other
    // statuses clear it.
    if (outcome) {
      r.last_turn_outcome = doc::NativeTurnOutcome{*outcome, utc_ms(now_ms), wait};
      r.updated_at = now;
      if (status == SessionStatus::Working) {
        if (!continuing) r.started_at = now;
      } else if (status != SessionStatus::AwaitingInput) {
        r.started_at.reset();
      }
    } else {
      r.updated_at = now;
      switch (status) {
        case SessionStatus::Working:
          // A new turn drops the outcome of the one before it; a continued turn keeps both the
          // outcome and the start time.
          if (!continuing) {
            r.last_turn_outcome.reset();
            r.started_at = now;
          }
          break;
        // An error reported without an outcome still gets one, so that the limit wait has a place
        // in the record.
        case SessionStatus::Errored:
          r.last_turn_outcome = doc::NativeTurnOutcome{TurnOutcomeStatus::Errored, utc_ms(now_ms), wait};
          r.started_at.reset();
          break;
        case SessionStatus::Idle:
          r.started_at.reset();
          break;
        case SessionStatus::AwaitingInput:
          break;
      }
    }
    // The copy lets the registry write happen outside the lock with the values just published.
    copy = r;
    publish_statuses_locked();
  }
  mirror_status(copy);
  announce_change();
}

// Refreshes the limit wait in a chat's record without changing its status, for when a wait was set
// or withdrawn.
void Sessions::publish_session_status(std::string_view chat_id) {
  std::optional<LimitWait> wait;
  if (opts_.limit_resumes) wait = opts_.limit_resumes->wait_of(chat_id);
  const auto now_ms = clock().wall_ms();
  const auto now = registry::registry_time(now_ms);
  SessionStatusRecord copy;
  {
    std::lock_guard lock(statuses_mu_);
    auto it = statuses_.find(chat_id);
    // With no wait to show and no record to correct, none is made.
    if (!wait && it == statuses_.end()) return;
    if (it == statuses_.end()) {
      SessionStatusRecord fresh;
      fresh.chat_id = std::string(chat_id);
      fresh.device_id = opts_.device_id;
      fresh.status = SessionStatus::Idle;
      fresh.updated_at = now;
      it = statuses_.emplace(std::string(chat_id), std::move(fresh)).first;
    }
    auto& r = it->second;
    // An existing outcome takes the wait as it is now, so an empty one clears the old value.
    // Without an outcome, a wait needs an errored one made to carry it.
    if (r.last_turn_outcome) r.last_turn_outcome->limit = wait;
    else if (wait) r.last_turn_outcome = doc::NativeTurnOutcome{TurnOutcomeStatus::Errored, utc_ms(now_ms), wait};
    r.updated_at = now;
    copy = r;
    publish_statuses_locked();
  }
  mirror_status(copy);
  announce_change();
}

std::optional<SessionStatusRecord> Sessions::status_of(std::string_view chat_id) const {
  std::lock_guard lock(statuses_mu_);
  auto it = statuses_.find(chat_id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

// ---- questions and injected events ----

bool Sessions::answer_input(std::string_view chat_id, std::string_view request_id,
                            std::vector<doc::UserInputAnswer> answers) {
  std::shared_ptr<RuntimeShared> shared;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it == runtimes_.end()) return false;
    shared = it->second.shared;
  }
  // The waiter is taken out of the map under the lock, so of two answers to one request only the
  // first finds it; the second returns false. The approval mark goes with it.
  AnswerSender waiter;
  {
    std::lock_guard lock(shared->waiters_mu);
    auto it = shared->input_waiters.find(request_id);
    if (it == shared->input_waiters.end()) return false;
    waiter = std::move(it->second);
    shared->input_waiters.erase(it);
    if (auto approval = shared->approval_requests.find(request_id); approval != shared->approval_requests.end())
      shared->approval_requests.erase(approval);
  }
  // The send happens after the lock is released. The resolved event follows whether or not the
  // answer was delivered, and the wake comes last so that the turn finds the event queued.
  bool delivered = waiter.send(std::move(answers));
  (void)shared->inject.try_send(doc::event::InputResolved{std::string(request_id)});
  shared->wake.notify_one();
  return delivered;
}

Sessions::InputWait Sessions::input_wait(std::string_view chat_id, std::string_view request_id) const {
  std::shared_ptr<RuntimeShared> shared;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it == runtimes_.end()) return InputWait::none;
    shared = it->second.shared;
  }
  std::lock_guard lock(shared->waiters_mu);
  // The waiter decides first: an approval mark without a waiter counts as no wait at all.
  if (!shared->input_waiters.contains(request_id)) return InputWait::none;
  return shared->approval_requests.contains(request_id) ? InputWait::approval : InputWait::question;
}

bool Sessions::send_to_live_turn(std::string_view chat_id, doc::AgentEvent event) {
  std::shared_ptr<RuntimeShared> shared;
  {
    std::lock_guard lock(runtimes_mu_);
    auto it = runtimes_.find(chat_id);
    if (it == runtimes_.end()) return false;
    shared = it->second.shared;
  }
  // The table lock is already released, so the turn may end right after this check. The result of
  // the queueing below is therefore checked as well.
  if (shared->closed.load() || shared->busy.load() == 0) return false;
  if (shared->inject.try_send(std::move(event)) != rt::TrySend::sent) return false;
  shared->wake.notify_one();
  return true;
}

}  // namespace tessarin::engine::sessions

namespace tessarin::engine::sessions {

// Asked by runtime id, so a runtime that was replaced does not read the flag of its successor. The
// flag is set in shut_down_all before the runtimes are asked to end.
bool Sessions::resume_after_shutdown(std::string_view chat_id, std::string_view runtime_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  return it != runtimes_.end() && it->second.runtime_id == runtime_id && it->second.resume_after_shutdown;
}

void Sessions::redispatch(std::string chat_id, doc::HarnessKind kind, PendingInput input) {
  if (!opts_.executor) return;
  // The message's own request comes first; the chat's last one stands in when it has none. With
  // neither, the message cannot be started and is dropped with a warning.
  auto request = input.request ? std::move(input.request) : last_run_request(chat_id);
  if (!request) {
    LOG_WARN(log_target, "steered message dropped: no run request", {"chat", chat_id});
    return;
  }
  request->prompt = std::move(input.text);
  // A resume choice copied from an earlier request must not be carried into this new start.
  request->resume.reset();
  // The fields are filled in order, so the harness is read from the request before the request is
  // moved. The kind passed in is used only when the request names no harness.
  TurnStart start{.chat_id = std::move(chat_id),
                  .kind = request->harness.value_or(kind),
                  .request = std::move(*request),
                  .message_id = std::move(input.message_id)};
  auto work = [self = shared_from_this(), start = std::move(start)]() mutable -> rt::Awaitable<void> {
    // The id is copied first, because start is moved into the call and the warning still needs it.
    auto chat = start.chat_id;
    auto started = co_await self->start_turn(std::move(start));
    if (!started) LOG_WARN(log_target, "steered message could not start a turn", {"chat", chat},
                           {"error", started.error().chain_text()});
  };
  [[maybe_unused]] auto task = tasks_.spawn(opts_.executor, std::move(work));
}

}  // namespace tessarin::engine::sessions
