/*
 * Starts Cursor agent sessions and keeps the model catalog they draw defaults from. A run settles
 * the instruction-file watch, the model options, the store lease and the shim install in that
 * order, then spawns the shim, queues the "run" op on its stdin and moves every resource into a
 * detached session task. The caller gets back a stream fed by that task through a bounded channel.
 * The catalog path shares the fingerprint as its cache key, and the max-mode ids are replaced by
 * each successful probe.
 */
#include "harness/cursor/cursor_harness.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "harness/cursor/catalog.hpp"
#include "harness/cursor/credentials.hpp"
#include "harness/cursor/shim_install.hpp"
#include "harness/cursor/state_store.hpp"
#include "harness/discovery/availability.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/instructions/own_reading.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/launch/spawn_failure.hpp"
#include "harness/lines/adapter_drains.hpp"
#include "harness/pi/attachments.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::cursor {

namespace {

// The caller's end of a session: events arrive from the session task's channel, and an empty
// result means that the channel has ended.
class CursorEventStream final : public EventStream {
public:
  CursorEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  // Cancelling here is how the session task, which holds the same token, learns that nobody reads
  // any more and ends the shim.
  ~CursorEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

}  // namespace

// Absent optional values are written as JSON null, so the keys are present in each op whatever the
// caller chose. The caller fills the option defaults in before this, since the options are copied
// as they stand.
json::Object run_op(const SessionStart& start, const std::optional<std::filesystem::path>& store_dir, json::Array images,
                    rt::Duration silence_timeout) {
  json::Object op;
  op.set("op", "run");
  op.set("prompt", start.prompt);
  op.set("cwd", start.cwd);
  op.set("model", start.model ? json::Value(*start.model) : json::Value());
  op.set("modelOptions", model_options_value(start.model_options));
  op.set("resume", start.resume ? json::Value(*start.resume) : json::Value());
  op.set("mcp", start.mcp_server ? json::to_value(*start.mcp_server) : json::Value());
  op.set("storeDir", store_dir ? json::Value(store_dir->string()) : json::Value());
  op.set("images", std::move(images));
  op.set("imageBudget", static_cast<std::uint64_t>(pi::cursor_attachment_caps.total));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silence_timeout).count();
  // A negative duration would wrap to a huge number in the unsigned cast, so it is sent as 0; 600
  // seconds becomes 600000.
  op.set("silenceTimeoutMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
  return op;
}

bool CursorHarness::is_available() const { return cursor::is_available(settings_.executable_override, settings_.env, *settings_.executables);
}

std::optional<std::filesystem::path> CursorHarness::resolve_executable() const {
  // An override is returned as given, without checking that it exists.
  if (settings_.executable_override) return settings_.executable_override;
  return npm_tools::find_executable("cursor-agent", agent_candidates(settings_.env), settings_.env, *settings_.executables);
}

HarnessResult<ModelContext> CursorHarness::fingerprint() const {
  return credential_fingerprint(settings_.executable_override, settings_.env, settings_.clock.get());
}

HarnessResult<std::optional<ModelContext>> CursorHarness::model_context() const {
  auto context = fingerprint();
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional(std::move(*context));
}

// Returns a copy, so the caller can go on using the set after the lock is released while a refresh
// replaces the original.
std::set<std::string> CursorHarness::max_mode_ids() const {
  std::lock_guard lock(max_mode_mutex_);
  return max_mode_ids_;
}

// The fingerprint source and the probe are handed over as callbacks, and both capture `this`, so
// the adapter must stay alive until the refresh completes. An install or probe failure becomes the
// attempt's error and leaves the earlier max-mode ids in place.
rt::Awaitable<HarnessResult<ModelCatalog>> CursorHarness::refresh_model_catalog(bool force) {
  catalog::ContextSource context = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    auto installing = install_shim(settings_.executable_override, settings_.env, settings_.clock.get(), settings_.executables);
    auto shim = co_await std::move(installing);
    if (!shim) co_return harness_fail(std::move(shim.error()));
    auto probing = probe_models(std::move(*shim), settings_.env, settings_.clock.get());
    auto frame = co_await std::move(probing);
    if (!frame) co_return harness_fail(std::move(frame.error()));
    {
      // The block ends the lock before the coroutine returns, and no await happens while this
      // plain mutex is held.
      std::lock_guard lock(max_mode_mutex_);
      max_mode_ids_ = std::move(frame->max_mode_ids);
    }
    co_return std::move(frame->models);
  };
  auto refreshing =
      catalog::refresh_cached(catalog_cache_, std::move(context), force, catalog_deadline, std::move(attempt),
                              settings_.clock.get());
  co_return co_await std::move(refreshing);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> CursorHarness::discover_models() {
  auto refreshing = refresh_model_catalog(false);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return harness_fail(std::move(refreshed.error()));
  co_return std::move(refreshed->models);
}

// Gives the models whose option defaults a run may fill in. A cached catalog is used when it
// belongs to the current fingerprint; otherwise discovery runs, and its failure yields an empty
// list, so that a run without a catalog still starts, just without defaults.
rt::Awaitable<std::vector<Model>> CursorHarness::catalog_for_defaults() {
  std::optional<std::vector<Model>> models;
  // Never queue behind a refresh that holds the cache: discover instead.
  if (auto context = fingerprint()) {
    // With the lock taken elsewhere this falls through to discovery, the same as for a missing or
    // outdated catalog.
    if (auto guard = catalog_cache_.mutex.try_lock()) {
      const auto& state = catalog_cache_.state;
      // The cache stores the hash of the fingerprint, so the fresh one is hashed before comparing.
      // A changed sign-in makes the keys differ and the cached models are passed over.
      if (state.context_key && *state.context_key == bytes::sha256(context->fingerprint) && state.catalog)
        models = *state.catalog;
    }
  }
  if (!models) {
    auto discovering = discover_models();
    auto discovered = co_await std::move(discovering);
    models = discovered ? std::move(*discovered) : std::vector<Model>{};
  }
  const auto max_mode = max_mode_ids();
  // With max-mode models removed, `fill_option_defaults` finds no entry for them and leaves their
  // options as the caller set them.
  std::erase_if(*models, [&](const Model& m) { return max_mode.contains(m.id); });
  co_return std::move(*models);
}

// Each early return before the hand-over drops what was gathered so far, the lease included,
// because it is all held in locals. The coroutine refers to `settings_` throughout, so the adapter
// must outlive it.
rt::Awaitable<HarnessResult<EventStreamPtr>> CursorHarness::run(SessionStart start, EventSink sink) {
  const auto& env = settings_.env;
  const rt::Clock& clock = settings_.clock.get();
  // The Cursor SDK reads a project's instruction files itself and takes no
  // switch to leave them to the engine: it starts where they stay within
  // the checkout, and the shim waits once its agent is made until the
  // session task has asked the watch.
  std::unique_ptr<instructions::OwnReadingWatch> reading;
  if (!start.project_settings && !start.cwd.empty()) {
    auto judging = instructions::watch_own_reading("Cursor", start.cwd, env);
    auto judged = co_await std::move(judging);
    if (!judged) co_return harness_fail(std::move(judged.error()));
    reading = std::move(*judged);
  }
  auto cataloguing = catalog_for_defaults();
  auto models = co_await std::move(cataloguing);
  // Must come before `run_op`, which copies the options into the op. Choices already present in
  // the request are kept.
  fill_option_defaults(models, start.model, start.model_options);

  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> store_dir;
  std::optional<CursorStoreLease> lease;
  // The lease is taken before the shim is installed or started, so the process never runs on a
  // store folder that this session does not hold. With an override, `state`, `store_dir` and
  // `lease` all stay empty and the op carries a null "storeDir".
  if (!settings_.executable_override) {
    state = state_dir(env);
    auto store = choose_store(*state, start.resume);
    if (!store) co_return harness_fail(std::move(store.error()));
    // Copied out first, since the store itself is moved into `take_lease` on the next step.
    store_dir = store->store_dir;
    auto taking = take_lease(std::move(*store), clock);
    auto taken = co_await std::move(taking);
    if (!taken) co_return harness_fail(std::move(taken.error()));
    lease.emplace(std::move(*taken));
  }
  auto installing = install_shim(settings_.executable_override, env, clock, settings_.executables);
  auto shim = co_await std::move(installing);
  if (!shim) co_return harness_fail(std::move(shim.error()));

  process::Command command(shim->program.string(), env);
  command.args = shim->args;
  if (state) command.set_env(std::string(state_dir_env), state->string());
  process::set_search_path(command, shim->program.string(), env);
  // Applied after the state folder and the search path, so a variable of the same name in the
  // request is the last one set.
  for (const auto& [name, value] : start.env) command.set_env(name, value);
  if (!start.cwd.empty()) command.cwd = start.cwd;
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // The shim gets a process group of its own, apart from the engine's.
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto spawned = process::spawn(command);
  if (!spawned) co_return harness_fail(launch::spawn_failure(spawned.error(), start.cwd, spawned.error().message()));
  // The pipes are taken out before the rest of the spawned process moves into `OwnedChild`. That
  // owner exists before the pipe checks, so their early returns destroy it along with the locals.
  auto in = std::move(spawned->stdin_pipe);
  auto out = std::move(spawned->stdout_pipe);
  auto err = std::move(spawned->stderr_pipe);
  auto child = std::make_unique<process::OwnedChild>(std::move(*spawned), clock, command.base_env);
  if (!in) co_return harness_fail(HarnessError::protocol("cursor shim has no stdin"));
  if (!out) co_return harness_fail(HarnessError::protocol("cursor shim has no stdout"));

  auto executor = co_await boost::asio::this_coro::executor;
  StderrTail tail;
  if (err) (void)rt::spawn(executor, drain_stderr(std::move(err), tail, stderr_drain()));
  // Unbounded, so queueing an op never waits for the shim to read; the writer task drains the
  // queue into stdin in order.
  auto lines = rt::unbounded_channel<std::string>();
  (void)rt::spawn(executor, stdin_writer(std::move(in), std::move(lines.receiver)));

  // The shim is already running here and gets its first line once the attachments are encoded.
  auto encoding = pi::encode_attachments(start.attachments, pi::cursor_attachment_caps, start.attachment_reach);
  auto images = co_await std::move(encoding);
  auto op = run_op(start, store_dir, std::move(images), settings_.silence_timeout);
  // Matches the watch made above: with this flag the session task later answers the shim's "made"
  // frame with "go" or ends the run.
  if (reading) op.set("awaitGo", true);
  (void)lines.sender.try_send(json::write(json::Value(std::move(op))));

  // The bound of 256 events makes the session task wait when the reader falls behind, instead of
  // letting unread output pile up in memory.
  auto channel = rt::channel<AgentEvent>(event_capacity);
  rt::CancellationToken dropped;
  // From here the session task owns the child, the pipes, the lease and the watch. The catalog
  // goes along because later steers fill their defaults from it, and `dropped` is shared with the
  // stream returned below.
  CursorSessionHandOver hand_over{
      .child = std::move(child),
      .stdout_lines = std::make_unique<LossyLines>(std::move(out)),
      .frames = std::move(lines.sender),
      .tail = tail,
      .events = std::move(channel.sender),
      .stream_dropped = dropped,
      .sink = std::move(sink),
      .cwd = start.cwd,
      .attachment_reach = start.attachment_reach,
      .configured_model = start.model.value_or(""),
      .catalog = std::move(models),
      .timings = settings_.timings,
      .lease = lease ? std::make_shared<CursorStoreLease>(std::move(*lease)) : std::shared_ptr<CursorStoreLease>(),
      .clock = clock,
      .own_reading = std::move(reading),
  };
  // The task ends with the session: when the shim ends, the session is
  // shut down, or the stream is dropped.
  (void)rt::spawn(executor, session_task(std::move(hand_over)));
  co_return std::make_unique<CursorEventStream>(std::move(channel.receiver), std::move(dropped));
}

// Both callbacks hold their own copies of the environment and the cache pointer, but just the
// address of the clock, which must therefore outlive the factory too. If no builtin entry is for
// Cursor, the info stays default-constructed.
HarnessFactory cursor_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == HarnessKind::Cursor) info = builtin;
  return HarnessFactory{
      .info = std::move(info),
      .available = [env, executables] { return cursor::is_available(std::nullopt, env, *executables); },
      .make = [env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        return std::make_shared<CursorHarness>(CursorSettings(env, *clock, executables));
      }};
}

}  // namespace tessarin::harness::cursor
