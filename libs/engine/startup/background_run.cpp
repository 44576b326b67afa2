#include "engine/startup/background_run.hpp"

#include <csignal>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs/engine_temp.hpp"
#include "base/fs/private_folder.hpp"
#include "base/log/log.hpp"
#include "base/log/setup.hpp"
#include "base/process/allocator_trimmer.hpp"
#include "base/runtime/abort_on_exit.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/panic.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "engine/auth/cloud_link.hpp"
#include "engine/auth/profile.hpp"
#include "engine/dispatch/agent_door.hpp"
#include "engine/git/frozen_config.hpp"
#include "engine/startup/shutdown.hpp"
#include "engine/lifetime/capabilities.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/startup/managed.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/graph/install_layout.hpp"
#include "engine/graph/restartable.hpp"
#include "engine/lifetime/restart.hpp"
#include "engine/lifetime/runner_identity.hpp"
#include "engine/startup/startup_gate.hpp"
#include "harness/cursor/shim_install.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "sync/store/connection.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::startup";
constexpr std::string_view deferred_log_target = "tessarin_engine::deferred";
constexpr std::string_view managed_log_target = "tessarin_engine::managed";
constexpr std::string_view timings_log_target = "tessarin_engine::timings";

namespace {

std::terminate_handler previous_terminate = nullptr;

// A C++ failure that ends the process (an uncaught exception on a plain
// thread) goes into the engine's log before the standard report runs.
[[noreturn]] void log_then_terminate() {
  rt::report_panic(std::current_exception(), std::source_location::current());
  if (previous_terminate) previous_terminate();
  std::abort();
}

// The run's waits for the blocking pool and its store commits, at debug
// level: benchmarks read them to see where a slow reply spent its time.
void log_run_timings() {
  const auto& waits = rt::blocking_wait_times();
  const auto& commits = sync::Transaction::commit_times();
  LOG_DEBUG(timings_log_target, "run timings", {"blocking_waits", waits.count()},
            {"blocking_wait_p50_ms", waits.quantile_ms(0.5)}, {"blocking_wait_p99_ms", waits.quantile_ms(0.99)},
            {"commits", commits.count()}, {"commit_p50_ms", commits.quantile_ms(0.5)},
            {"commit_p99_ms", commits.quantile_ms(0.99)});
}

constexpr auto retry_pause = std::chrono::milliseconds(250);
constexpr auto open_window = std::chrono::seconds(60);

struct Listening {
  rt::JoinHandle<void> server;
  std::uint16_t port = 0;
};

// Why an attempt failed; only a taken port is worth another.
struct ChannelFailure {
  Error error;
  bool port_taken = false;
};

// One attempt: a fresh token in `ipc-token`, the listener, the server task.
// The window's token is served by `handler`, an agent session's credential
// by the agent door in front of it.
std::expected<Listening, ChannelFailure> open_rpc_channel(const rt::Executor& ex, const EngineSettings& settings,
                                                          const std::filesystem::path& token_path,
                                                          const std::shared_ptr<dispatch::CallHandler>& handler,
                                                          const std::shared_ptr<dispatch::AgentCredentials>& agents,
                                                          const rt::Clock& clock) {
  auto token = rpc::ipc_auth::generate_token();
  if (!token) return std::unexpected(ChannelFailure{token.error()});
  if (auto w = rpc::ipc_auth::write_private_file(token_path, *token); !w)
    return std::unexpected(ChannelFailure{unusable_data_folder(settings.data_dir, token_path, w.error())});
  auto listener = rpc::RpcListener::bind(ex, "127.0.0.1", settings.ipc_port);
  if (!listener)
    return std::unexpected(ChannelFailure{listener.error(), listener.error().code() == std::errc::address_in_use});
  Listening out;
  out.port = listener->port();
  LOG_INFO(log_target, "IPC server listening", {"port", out.port});
  auto admit = dispatch::local_admission(std::make_shared<const std::string>(std::move(*token)), handler, agents);
  out.server = rt::spawn(ex, rpc::run_rpc_accept_loop(std::move(*listener), std::move(admit), clock));
  return out;
}

struct SignalEvent {
  Result<int> signal;
};

// SIGTERM and SIGINT, from the start of the run, so that one arriving while
// the engine starts still stops it cleanly; they reach the wait for a
// reason to stop through `events`.
struct StopSignals {
  rt::Channel<SignalEvent> events = rt::unbounded_channel<SignalEvent>();
  rt::AbortOnExit task;
};

void catch_stop_signals(const rt::Executor& ex, bool handle, StopSignals& out) {
  if (!handle) return;
  auto set = std::make_shared<boost::asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(SIGTERM, ec);
  if (!ec) set->add(SIGINT, ec);
  if (ec) {
    (void)out.events.sender.try_send(SignalEvent{fail("cannot install the signal handler: " + ec.message())});
    return;
  }
  out.task.task = rt::spawn(ex, [set, tx = out.events.sender]() mutable -> rt::Awaitable<void> {
                    int n = co_await set->async_wait(boost::asio::use_awaitable);
                    (void)tx.try_send(SignalEvent{n});
                  }).abort_handle();
}

// What the run knows before it listens: the held engine lock, the sign-in
// state, the workspace scope, the local profile (absent until a signed-in
// account finishes onboarding) and the device id.
struct RunState {
  EngineLock lock;
  std::shared_ptr<auth::Auth> auth;
  WorkspaceScope scope = WorkspaceScope::Local;
  std::optional<EngineProfile> profile;
  std::string device_id;
};

// Data folder (0700), engine lock (retried on the clock), runner identity,
// sign-in state, workspace scope and local profile, device id (read once,
// here).
rt::Awaitable<Result<RunState>> prepare_run(const EngineSettings& settings, const BackgroundOptions& opt) {
  const auto& data_dir = settings.data_dir;
  if (auto r = create_private_dirs(data_dir); !r) co_return std::unexpected(uncreatable_data_folder(data_dir, r.error()));
  // Narrowed at every start, whoever made it wider (an older engine, an
  // installer); what is below keeps its own mode, the managed install's
  // folder among it.
  if (auto narrowed = fs::narrow_private_folder(data_dir); !narrowed)
    LOG_WARN(log_target, "the data folder could not be made private", {"folder", data_dir.string()},
             {"error", narrowed.error().message()});
  auto lock = co_await acquire_engine_lock_with_retry(data_dir, opt.clock.get(), opt.lock_attempts);
  if (!lock) co_return std::unexpected(lock.error());
  // What a gone engine left for its programs in its temporary folder, once
  // no other engine of this data folder can be using it (only the folder
  // whose lock is held).
  if (auto named = data_dir_from(opt.env); named && *named == data_dir) {
    auto sweep = [&opt] { return fs::sweep_engine_temp(opt.env); };
    if (auto removed = co_await rt::run_blocking(sweep); removed && *removed > 0)
      LOG_INFO(log_target, "removed what an earlier engine left in its temporary folder", {"entries", *removed});
    // The room git's reads keep there goes back to the disk until every
    // store is open: it never costs a start.
    auto free_room = [&opt] { git::free_frozen_copy_room(opt.env); };
    (void)co_await rt::run_blocking(free_room);
  }

  set_desktop_notifications_enabled(true);

  std::optional<RunnerIdentity> runner;
  if (auto loaded = RunnerIdentity::load(data_dir)) runner = std::move(*loaded);
  else LOG_ERROR(log_target, "runner identity unusable; ignoring it", {"error", loaded.error().chain_text()});

  std::shared_ptr<auth::Auth> auth_state =
      runner ? auth::for_runner(std::move(*runner), data_dir, opt.clock.get())
             : auth::load_session(auth::AuthConfig::from_settings(settings, opt.env), opt.clock.get());
  const auto scope = decide_workspace_scope(*auth_state);
  auto profile = auth::load_local_profile(settings, *auth_state, scope);
  if (!profile) co_return std::unexpected(profile.error());
  auto device_id = load_or_create_device_id(data_dir);
  if (!device_id) co_return std::unexpected(device_id.error());
  co_return RunState{.lock = std::move(*lock),
                     .auth = std::move(auth_state),
                     .scope = scope,
                     .profile = std::move(*profile),
                     .device_id = std::move(*device_id)};
}

// The listener on 127.0.0.1 with a fresh token, retried for a minute on the
// clock while the port is taken; any other failure (a token file the data
// folder cannot take) ends the start at once.
rt::Awaitable<Result<Listening>> listen_for_app(const rt::Executor& ex, const EngineSettings& settings,
                                                const rt::Clock& clock, std::shared_ptr<dispatch::CallHandler> handler,
                                                std::shared_ptr<dispatch::AgentCredentials> agents) {
  const auto token_path = settings.data_dir / std::string(rpc::ipc_auth::token_file_name);
  const auto open_deadline = clock.now() + open_window;
  for (;;) {
    auto opened = open_rpc_channel(ex, settings, token_path, handler, agents, clock);
    if (opened) {
      LOG_INFO(log_target, "engine is listening for the desktop app", {"data_dir", settings.data_dir.string()},
               {"port", opened->port}, {"token_file", token_path.string()});
      co_return std::move(*opened);
    }
    if (!opened.error().port_taken || clock.now() >= open_deadline) co_return std::unexpected(opened.error().error);
    co_await rt::sleep(clock, retry_pause);
  }
}

// The process-wide restart hook (start the program again, then stop this
// run), and how the self-update restarts this engine: through that hook;
// without one, only as the user service it may run in.
std::shared_ptr<graph::Restartable> install_engine_restart(StopSender stop, const Environment& env) {
  install_restart_hook([stop = std::move(stop), env]() -> std::optional<Error> {
    auto exe = current_exe();
    if (!exe) return exe.error();
    // From a managed install this starts current/, the release just activated.
    if (auto r = restart_engine(relaunch_path(*exe, graph::install_layout(env)), current_args()); !r)
      return r.error();
    (void)stop.try_send(StopRequest{});
    return std::nullopt;
  });
  if (restart_hook_installed())
    return std::make_shared<graph::Restartable>(graph::Restartable{[] { return run_restart_hook(); }});
  return std::make_shared<graph::Restartable>();
}

// What the background run hands the assembly, filled by name.
struct AssemblyInputs {
  EngineSettings settings;
  std::string device_id;
  // Absent until a signed-in account finishes onboarding; the assembly then
  // waits for it.
  std::optional<EngineProfile> profile;
  WorkspaceScope workspace_scope = WorkspaceScope::Local;
  std::shared_ptr<auth::Auth> auth;
  EngineInfo info;
  EngineLock lock;
  BootStatusSender boot;
  std::shared_ptr<EngineSlot> slot;
  std::shared_ptr<RpcServiceSlot> service;
  StopSender stop;
  std::reference_wrapper<const rt::Clock> clock;
  Environment env;
  std::shared_ptr<graph::Restartable> restart;
  std::shared_ptr<VoiceStopLink> voice_stop;
  std::shared_ptr<dispatch::AgentCredentials> agent_credentials;
  std::shared_ptr<EarlyCallsLink> early_calls;
};

// The profile of an account that signs in while the engine runs, once its
// onboarding is done; the failure to report otherwise.
rt::Awaitable<Result<EngineProfile>> wait_for_onboarding(const AssemblyInputs& in) {
  auto changes = in.auth->subscribe();
  for (;;) {
    if (!co_await changes.next()) co_return fail("authentication state closed before workspace onboarding");
    if (!in.auth->signed_in()) continue;
    auto loaded = auth::load_local_profile(in.settings, *in.auth, in.workspace_scope);
    if (!loaded) co_return fail(loaded.error().message());
    if (!*loaded) co_return fail("workspace onboarding completed without an organization");
    co_return std::move(**loaded);
  }
}

// The tasks that run beside the opened engine until the shutdown: the
// services' follow-ups of sign-in changes (with a cloud link), and the
// app-gone watcher, which every service's work probe may hold off.
rt::Awaitable<void> start_engine_watchers(AssemblyInputs& in, const std::shared_ptr<EngineCore>& core) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto& clock = in.clock.get();
  rt::JoinHandle<void> sign_in_relay;
  if (!core->sign_in_followers.empty()) {
    if (auto link = auth::cloud_link_for(in.workspace_scope, in.settings, in.auth, in.device_id)) {
      auto relay = auth::relay_sign_in_changes(link->auth->subscribe(), [followers = core->sign_in_followers] {
        for (const auto& follow : followers) follow();
      });
      sign_in_relay = rt::spawn(executor, std::move(relay));
    }
  }
  rt::JoinHandle<void> watcher;
  if (auto exe = current_exe()) {
    AppPresenceWatch watch{relaunch_path(*exe, graph::install_layout(in.env)), core->work_probes, in.stop};
    watcher = rt::spawn(executor, [watch = std::move(watch), &clock]() mutable -> rt::Awaitable<void> {
      co_await watch_app_presence(std::move(watch), clock);
    });
  }
  auto guard = co_await in.slot->mutex.lock();
  in.slot->core = core;
  in.slot->app_watcher = std::move(watcher);
  in.slot->sign_in_relay = std::move(sign_in_relay);
}

// The open engine published: its watchers started, the RPC service set
// behind the gate, the boot status ready.
rt::Awaitable<void> publish_engine(AssemblyInputs& in, const std::shared_ptr<EngineCore>& core) {
  std::shared_ptr<dispatch::CallHandler> service = core->rpc;
  co_await start_engine_watchers(in, core);
  if (!in.service->set(service)) {
    in.boot.send(BootStatus::failed("engine RPC service was assembled more than once"));
    co_return;
  }
  in.boot.send(BootStatus::ready());
}

// The wait for a reason to stop: a signal, a stop request, a sign-out of a
// synced engine, a failed assembly. Its result is the run's.
rt::Awaitable<Result<void>> wait_for_stop(StopSignals& signals, StopReceiver& stop, auth::Auth& auth_state,
                                          WorkspaceScope scope, BootStatusReceiver boot_rx, const rt::Clock& clock) {
  auto sign_in = auth_state.subscribe();
  const bool follows_sign_out = scope == WorkspaceScope::Synced;
  Result<void> outcome;
  bool booted = false;
  rt::Select select;
  for (bool waiting = true; waiting;) {
    // Sources: 0 signals, 1 stop channel, 2 sign-in state, 3 boot status
    // (until the assembly has reported Ready).
    std::size_t which = booted ? co_await select.ready(signals.events.receiver, stop, sign_in)
                               : co_await select.ready(signals.events.receiver, stop, sign_in, boot_rx);
    switch (which) {
      case 0: {
        auto ev = signals.events.receiver.try_recv();
        if (ev && !ev->signal) outcome = std::unexpected(ev->signal.error());
        waiting = false;
        break;
      }
      case 1:
        (void)stop.try_recv();
        LOG_INFO(managed_log_target, "background engine stop requested");
        waiting = false;
        break;
      case 2: {
        auto change = co_await sign_in.next();
        if (!follows_sign_out || (change && change->signed_in)) break;
        LOG_INFO(managed_log_target, "signed out; stopping the synced background engine");
        co_await rt::sleep(clock, std::chrono::milliseconds(100));
        waiting = false;
        break;
      }
      default: {
        auto status = co_await boot_rx.next();
        if (!status) {
          outcome = fail("engine assembly ended without a result");
          waiting = false;
        } else if (status->kind == BootStatus::Kind::Failed) {
          outcome = fail(status->message);
          waiting = false;
        } else if (status->kind == BootStatus::Kind::Ready) {
          booted = true;
        }
        break;
      }
    }
  }
  co_return outcome;
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

Result<EngineSettings> prepare_engine_mode(const Environment& env) {
  auto data_dir = data_dir_from(env);
  if (!data_dir) return std::unexpected(data_dir.error());
  log::init_logging(log::LoggingOptions{true, "engine", false, *data_dir}, env);
  previous_terminate = std::set_terminate(log_then_terminate);
  process::start_allocator_trimmer();

  auto settings = read_engine_settings(env);
  if (!settings) return std::unexpected(settings.error());
  set_desktop_notifications_enabled(true);
  // TESSARIN_APP names the desktop application's bundle; on Linux neither
  // its identifier nor the notification click link is used.
  return settings;
}

rt::Awaitable<Result<void>> run_background_engine(EngineSettings settings, BackgroundOptions opt) {
  const rt::Clock& clock = opt.clock.get();
  auto ex = co_await boost::asio::this_coro::executor;

  StopSignals signals;
  catch_stop_signals(ex, opt.handle_signals, signals);

  LOG_INFO(managed_log_target, "background engine starting", {"data_dir", settings.data_dir.string()},
           {"port", settings.ipc_port});
  auto prepared = co_await prepare_run(settings, opt);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto& run = *prepared;

  // Keeps the session's access token fresh until the run ends.
  rt::AbortOnExit refresh_task;
  refresh_task.task = auth::Auth::start_refresh(run.auth, ex, auth::SignInOptions{.clock = clock}).abort_handle();

  // The start-up gate in front of the RPC service that the assembly
  // publishes, and the managed handler in front of both.
  BootStatusSender boot{BootStatus{}};
  auto slot = std::make_shared<EngineSlot>();
  auto service_slot = std::make_shared<RpcServiceSlot>();
  auto stop = rt::unbounded_channel<StopRequest>();
  auto context = std::make_shared<StartupContext>(StartupContext{
      EngineInfo{run.device_id, run.scope, harness::cursor::shim_version_label(opt.env), announced_capabilities()}, run.auth, boot.subscribe(),
      service_slot});
  context->voice_stop = std::make_shared<VoiceStopLink>();
  context->early_calls = std::make_shared<EarlyCallsLink>();
  auto handler = std::make_shared<ManagedHandler>(std::make_shared<StartupGate>(context), stop.sender, clock);
  // The agents' sessions mint their credentials here; the channel admits them.
  auto agent_credentials = dispatch::AgentCredentials::create();

  auto listening = co_await listen_for_app(ex, settings, clock, handler, agent_credentials);
  if (!listening) co_return std::unexpected(listening.error());
  if (opt.on_listening) opt.on_listening(listening->port);

  auto restart = install_engine_restart(stop.sender, opt.env);

  AssemblyInputs inputs{.settings = settings,
                        .device_id = run.device_id,
                        .profile = std::move(run.profile),
                        .workspace_scope = run.scope,
                        .auth = run.auth,
                        .info = context->info,
                        .lock = std::move(run.lock),
                        .boot = boot,
                        .slot = slot,
                        .service = service_slot,
                        .stop = stop.sender,
                        .clock = clock,
                        .env = opt.env,
                        .restart = std::move(restart),
                        .voice_stop = context->voice_stop,
                        .agent_credentials = agent_credentials,
                        .early_calls = context->early_calls};
  inputs.settings.ipc_port = listening->port;  // the bound one, when the setting was 0
  boot = BootStatusSender{BootStatus{}};  // the assembly holds the only live sender now

  // The assembly, in the background while the gate already answers: the
  // profile (once onboarding is done), `open_engine` on the blocking pool,
  // then the engine published. Its outcome goes once to the boot status.
  auto assembly = rt::spawn(ex, [in = std::move(inputs)]() mutable -> rt::Awaitable<void> {
    std::optional<EngineProfile> profile = std::move(in.profile);
    if (!profile) {
      auto onboarded = co_await wait_for_onboarding(in);
      if (!onboarded) {
        in.boot.send(BootStatus::failed(onboarded.error().message()));
        co_return;
      }
      profile = std::move(*onboarded);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Named, not a temporary: GCC 12 destroys a temporary function object
    // of an awaited call twice.
    auto open = [&]() {
      return open_engine(EngineOpen{.profile = std::move(*profile),
                                    .device_id = in.device_id,
                                    .default_harness = in.settings.harness,
                                    .lock = std::move(in.lock),
                                    .env = in.env,
                                    .auth = in.auth,
                                    .info = in.info,
                                    .ipc_port = in.settings.ipc_port,
                                    .executor = executor,
                                    .clock = in.clock.get(),
                                    .restart = in.restart,
                                    .voice_stop = in.voice_stop,
                                    .agent_credentials = in.agent_credentials,
                                    .early_calls = in.early_calls});
    };
    auto core = co_await rt::run_blocking(open);
    if (!core) {
      LOG_ERROR(deferred_log_target, "engine assembly failed", {"error", core.error().message()});
      in.boot.send(BootStatus::failed(core.error().chain_text(": ")));
      co_return;
    }
    LOG_INFO(log_target, "engine core assembled", {"device_id", (*core)->facts.device_id});
    co_await publish_engine(in, *core);
  });

  auto outcome = co_await wait_for_stop(signals, stop.receiver, *run.auth, run.scope, context->boot, clock);

  LOG_INFO(managed_log_target, "background engine shutting down");
  listening->server.abort();
  assembly.abort();
  signals.task.task.abort();
  // Named first: GCC 12 destroys a braced temporary argument of a
  // coroutine twice.
  ShutdownInputs stopping{run.auth, slot, clock};
  co_await shutdown_background(std::move(stopping));
  log_run_timings();
  co_return outcome;
}

}  // namespace tessarin::engine
