// The device hub's life: install on demand, start it on loopback, learn
// its token and where it listens from its output, wait until it answers
// there, record it in hub.json for a later engine's cleanup, watch it and
// restart it with back-off when it dies.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/simulators/captured_run.hpp"
#include "engine/simulators/simulators.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/install/adapter_install.hpp"
#include "harness/launch/login_shell.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/process/command.hpp"

#ifndef TESSARIN_DEVICE_HUB_INTEGRITY
#define TESSARIN_DEVICE_HUB_INTEGRITY ""
#endif

namespace tessarin::engine::simulators {

namespace ai = harness::adapter_install;
namespace hp = harness::process;
using namespace std::chrono_literals;

// An empty definition gives nullopt rather than an empty digest, so a caller can test for a
// missing pin. install_device_hub refuses to install when its options carry none, though a package
// that is already installed still starts.
std::optional<std::string> pinned_hub_integrity() {
  if (!*TESSARIN_DEVICE_HUB_INTEGRITY) return std::nullopt;
  return std::string(TESSARIN_DEVICE_HUB_INTEGRITY);
}

namespace {

// Covers both halves of wait_until_ready together: hearing the token and port, and polling until
// the hub answers.
constexpr auto ready_limit = 30s;

// The contents of hub.json. The pid and entry let a later engine find the process and check it is
// still the hub; the port is only logged. All three are required, so a record lacking one is not
// acted on.
struct HubStateFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string entry;
};
TESSARIN_JSON_RECORD(HubStateFile, "HubStateFile", (pid, "pid", required), (port, "port", required),
                     (entry, "entry", required));

// Splits a PATH-like value and drops empty parts: "/a::/b" gives "/a" and "/b", and a missing
// value gives an empty list. A trailing colon is fine too, as substr at the very end yields an
// empty part.
std::vector<std::string> split_colons(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::size_t start = 0;
  for (;;) {
    auto colon = value->find(':', start);
    auto part = value->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty()) out.push_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Binds to port 0 on loopback so that the kernel picks a free port, then reads the choice back
// with getsockname. The socket closes on return, which frees the port for the hub to bind; nothing
// holds it in between.
Result<std::uint16_t> reserve_port() {
  fs::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(Error::last_os());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(Error::last_os());
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(Error::last_os());
  // The kernel reports the port in network byte order, so it is swapped to host order before use.
  return ntohs(addr.sin_port);
}

// Ends a hub left behind by an earlier engine: only a process whose command
// line still holds the recorded entry, signalled through a pidfd opened
// before that line is read, so a pid reused meanwhile is never hit.
rt::Awaitable<void> clean_up_left_over_hub(const rt::Clock& clock, const env::Environment& env,
                                           std::filesystem::path folder) {
  auto file = folder / "hub.json";
  auto text = fs::read_file(file);
  if (!text) co_return;
  std::error_code ec;
  // The record goes before it is even parsed, so a damaged or outdated one is tried once and not
  // met again at each start.
  std::filesystem::remove(file, ec);
  auto state = json::read<HubStateFile>(*text);
  // A pid of 0 would make kill address the engine's own process group, so it is turned away before
  // the call below.
  if (!state || state->pid == 0) co_return;
  auto pid = static_cast<pid_t>(state->pid);
  // Signal 0 delivers nothing; it only tests that the process exists and may be signalled. A hub
  // that is already gone ends the cleanup here.
  if (::kill(pid, 0) != 0) co_return;
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) co_return;
  // The equals sign after "command" leaves the header empty, so ps prints just the command line of
  // this one process.
  std::vector<std::string> args{"-o", "command=", "-p", std::to_string(pid)};
  std::string ps = "ps";
  auto run = co_await run_captured(clock, env, std::move(ps), std::move(args), 10s);
  if (!run) co_return;
  auto line = text::decode_lossy(run->out);
  if (line.find(state->entry) == std::string::npos) co_return;
  LOG_WARN(hub_log_target, "stopping a device hub left behind by a previous engine", {"pid", state->pid},
           {"port", state->port});
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
}

// What the hub's own output says of it: its token, and the port of the
// address it names beside it.
struct HubWord {
  std::string token;
  std::optional<std::uint16_t> port;
};

// Reads until the stream ends or fails, also after the token is found: an undrained pipe would
// fill up and block the hub on its next write. Returning destroys the sender, which is how
// wait_until_ready learns that no token will come.
rt::Awaitable<void> read_hub_stdout(harness::LossyLines lines, pid_t pid, rt::OneshotSender<HubWord> word_tx) {
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    auto token = token_in_line(**line);
    if (!token.empty()) {
      // The line carries the hub's credential: never logged.
      if (!word_tx.is_closed()) word_tx.send(HubWord{std::move(token), hub_port_in_line(**line)});
      continue;
    }
    auto trimmed = text::trim(**line);
    if (!trimmed.empty()) LOG_DEBUG(hub_log_target, trimmed, {"pid", pid});
  }
}

// Drains stderr for the hub's whole life for the same reason as stdout, but looks for no token
// there.
rt::Awaitable<void> read_hub_stderr(harness::LossyLines lines, pid_t pid) {
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    auto trimmed = text::trim(**line);
    if (!trimmed.empty()) LOG_DEBUG(hub_log_target, trimmed, {"pid", pid});
  }
}

// Asks with SIGTERM first and gives the hub five seconds to finish; if the wait runs out or fails,
// it kills the process. The last wait reaps it, so no zombie stays behind. A child without a pid
// needs nothing.
rt::Awaitable<void> stop_hub_process(const rt::Clock& clock, hp::Child& child) {
  if (!child.pid()) co_return;
  (void)child.signal(SIGTERM);
  auto waiting = child.wait();
  auto ended = co_await rt::with_timeout(clock, 5s, std::move(waiting));
  if (ended) co_return;
  (void)child.kill();
  (void)co_await child.wait();
}

// The hub is asked only where its own output says it listens: the port it
// was given may be another program's by then.
rt::Awaitable<Result<void>> wait_until_ready(http::Client& client, const rt::Clock& clock,
                                             rt::OneshotReceiver<HubWord>& word_rx, std::uint16_t& port,
                                             std::string& token) {
  // Waits for read_hub_stdout to pass on the token. An empty result means the sender was dropped
  // unsent, so the output ended first.
  auto got = co_await word_rx.recv();
  if (!got) co_return fail("the device hub exited before it was ready");
  if (!got->port) co_return fail("the device hub did not say where it listens");
  token = std::move(got->token);
  // From here on port is the one the hub named. If it was asked to take 40001 but says 40002, the
  // probe, hub.json and the endpoint all use 40002.
  port = *got->port;
  const auto origin = fmt::format("http://127.0.0.1:{}", port);
  // The loop has no limit of its own: it ends when the probe succeeds or when the caller's
  // ready_limit timeout drops this coroutine.
  for (;;) {
    if (co_await probe_hub_ready(client, origin)) co_return Result<void>{};
    co_await rt::sleep(clock, 200ms);
  }
}

// The hub's command line and environment. Blocking: it reads the entry
// and may wait for the login-shell capture.
Result<hp::Command> hub_command(const std::filesystem::path& entry, std::uint16_t port, const std::optional<AndroidSdk>& sdk,
                                const env::Environment& env, const std::optional<std::string>& camera_args,
                                harness::executable::ExecutableCache& executables) {
  // The entry may need an interpreter in front of it, so program and leading arguments come from
  // here, and the hub's own flags are added after them.
  auto program = ai::command_for_bin(entry, env, executables);
  if (!program) return fail(program.error().text());
  hp::Command command(program->program.string(), env);
  command.args = program->args;
  command.args.push_back("--port");
  command.args.push_back(std::to_string(port));
  for (const char* a :
       {"--host", "127.0.0.1", "--require-token", "--hide-sidebar", "--hide-boot-device", "--platform", "android"})
    command.args.emplace_back(a);
  command.stdin_mode = hp::Stdio::null;
  command.stdout_mode = hp::Stdio::pipe;
  command.stderr_mode = hp::Stdio::pipe;
  // Ties the process to the Child object: if the install ends early and the object is destroyed,
  // the hub does not stay running unowned.
  command.kill_on_drop = true;
  hp::set_search_path(command, program->program.string(), env);
  // Order matters, as the first match in PATH wins: the chosen SDK's tools come before the entry's
  // folder, then the login shell's PATH and last the engine's own. This way the hub finds the adb
  // that belongs to the SDK it is told about.
  std::vector<std::string> entries;
  if (sdk) {
    entries.push_back((sdk->root / "platform-tools").string());
    entries.push_back((sdk->root / "emulator").string());
  }
  entries.push_back(entry.parent_path().string());
  for (auto& e : split_colons(harness::shell_env::login_path(env))) entries.push_back(e);
  for (auto& e : split_colons(env.text("PATH"))) entries.push_back(e);
  auto merged = hp::merge_search_path(entries);
  // PATH has no way to escape a colon. With an SDK root such as "/opt/a:b" the joined value would
  // split into wrong folders, so PATH is then not replaced here.
  bool joinable = std::none_of(merged.begin(), merged.end(), [](const std::string& e) { return e.find(':') != std::string::npos; });
  if (joinable) command.set_env("PATH", fmt::format("{}", fmt::join(merged, ":")));
  command.set_env("FORCE_COLOR", "0");
  command.set_env("NO_COLOR", "1");
  if (sdk) {
    command.set_env("ANDROID_HOME", sdk->root.string());
    if (camera_args) command.set_env("EXPO_DEVICE_HUB_EMULATOR_EXTRA_ARGS", *camera_args);
  }
  // Fills in the usual per-user runtime folder when the engine's environment has none, as can
  // happen outside a login session. For uid 1000 that is /run/user/1000, and it is set only if it
  // is a directory owned by that user.
  if (!env.text("XDG_RUNTIME_DIR")) {
    auto uid = ::getuid();
    auto run_dir = fmt::format("/run/user/{}", uid);
    struct stat st {};
    if (::stat(run_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
      command.set_env("XDG_RUNTIME_DIR", run_dir);
  }
  return command;
}

// Asks the emulator for its help on one camera: "front" runs it with -help-camera-front. Both
// output streams are joined, so the text is found on whichever one it was printed. A run that
// fails, is ended by a signal or exits non-zero gives nullopt.
rt::Awaitable<std::optional<std::string>> camera_probe(const rt::Clock& clock, const env::Environment& env,
                                                       const std::filesystem::path& emulator,
                                                       const char* camera) {
  std::vector<std::string> args{fmt::format("-help-camera-{}", camera)};
  auto program = emulator.string();
  auto run = co_await run_captured(clock, env, std::move(program), std::move(args), 5s);
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) co_return std::nullopt;
  co_return text::decode_lossy(run->out) + "\n" + text::decode_lossy(run->err);
}

}  // namespace

// Takes the hub from not installed to running and watched: install if needed, clean up an older
// hub, spawn, wait until ready, then publish the endpoint in slot_ and in the status. An error
// leaves slot_ as it was, and the process, if spawned, is stopped before a failure is returned.
rt::Awaitable<Result<HubEndpoint>> Simulators::install_device_hub() {
  const auto& env = options_.env;
  const auto& clock = options_.clock.get();
  std::uint64_t begun_under = 0;
  {
    std::lock_guard lock(slot_mutex_);
    // Remembers the generation before the long awaits. It is compared again once the hub is ready,
    // to notice a change made meanwhile.
    begun_under = slot_.generation;
  }
  ai::AdapterPackage package{hub_package, api::simulators::hub_version};
  auto entry = ai::installed_bin(package, hub_package, env);
  if (!entry) {
    const auto& integrity = options_.hub_integrity;
    if (!integrity)
      co_return fail(fmt::format("The device hub can't be installed: this build pins no digest for {}. Build with {} "
                                 "set to the package's npm integrity (sha512-\u2026).",
                                 package.text(), hub_integrity_setting));
    // Every awaited argument is named first: GCC 12 destroys a temporary one twice.
    auto find = [env] { return harness::npm_tools::find_npm(env); };
    // The search for npm runs on a blocking thread so it does not hold up the executor.
    auto npm = co_await rt::run_blocking(std::move(find));
    if (!npm || !*npm)
      co_return fail("The device hub installs with npm, which was not found. Install Node.js (it includes npm), then "
                     "try again.");
    update([](SimulatorStatus& s) {
      s.hub = HubState::Installing;
      s.detail = fmt::format("Installing device hub {}\u2026", api::simulators::hub_version);
    });
    std::string bin = hub_package;
    std::string label = hub_label;
    // The pinned digest goes along to the installer. On failure the function returns before
    // hub_installed is set.
    auto installed = co_await ai::ensure_adapter(package, std::move(bin), std::move(label), env, clock, integrity);
    if (!installed) co_return fail("Installing the device hub failed: " + installed.error().text());
    entry = *installed;
    update([](SimulatorStatus& s) { s.hub_installed = true; });
  }
  update([](SimulatorStatus& s) {
    // A restart's own words stay until the hub is ready again.
    if (s.hub != HubState::Starting) s.detail.reset();
    s.hub = HubState::Starting;
  });
  auto folder = options_.data_dir / "simulators";
  // Runs before the new process is spawned and before hub.json is written again; afterwards the
  // old pid would be lost, or the new record removed in its place.
  co_await clean_up_left_over_hub(clock, env, folder);
  {
    if (auto made = fs::create_private_folders(folder); !made)
      co_return fail(fmt::format("could not create {}: {}", folder.string(), made.error().code().message()));
  }
  // Stays empty when the SDK has no emulator, and hub_command then sets no camera variable.
  std::optional<std::string> camera_args;
  if (auto emulator = emulator_path(sdk_)) {
    auto front = co_await camera_probe(clock, env, *emulator, "front");
    auto back = co_await camera_probe(clock, env, *emulator, "back");
    camera_args = camera_extra_args(front, back, env.text("EXPO_DEVICE_HUB_EMULATOR_EXTRA_ARGS"));
  }
  // Only the port the hub is asked to take; where it listens is what it says.
  auto port = reserve_port();
  if (!port) co_return fail("could not reserve a loopback port: " + port.error().message());
  // The lambda holds copies of all it needs because it runs on another thread; the cache of
  // executables is shared through its pointer.
  auto build = [entry = *entry, port = *port, sdk = sdk_, env, camera_args, executables = options_.executables] {
    return hub_command(entry, port, sdk, env, camera_args, *executables);
  };
  auto built = co_await rt::run_blocking(std::move(build));
  if (!built) co_return fail(built.error().message());
  auto child = hp::spawn(*built);
  if (!child) co_return fail("could not start the device hub: " + child.error().message());
  auto pid = *child->pid();
  auto word_channel = rt::oneshot<HubWord>();
  auto word_rx = std::move(word_channel.receiver);
  harness::LossyLines out_lines(std::move(child->stdout_pipe));
  harness::LossyLines err_lines(std::move(child->stderr_pipe));
  // Both readers must run before the wait below: the token arrives only through the stdout reader,
  // and a full pipe would stall the hub. They hold only their own pipe and the pid, not the child.
  tasks_.spawn(options_.executor, read_hub_stdout(std::move(out_lines), pid, std::move(word_channel.sender)));
  tasks_.spawn(options_.executor, read_hub_stderr(std::move(err_lines), pid));

  std::uint16_t listening = 0;
  std::string token;
  // wait_until_ready fills listening and token by reference. Both are locals of this coroutine and
  // outlive the wait, since it is awaited right here.
  auto waiting = wait_until_ready(*http_, clock, word_rx, listening, token);
  auto ready = co_await rt::with_timeout(clock, ready_limit, std::move(waiting));
  if (!ready) {
    // The process may still be running after a timeout or an early end of its output, so it is
    // stopped before the error is returned.
    co_await stop_hub_process(clock, *child);
    if (rt::is_timeout(ready.error()))
      co_return fail(fmt::format("the device hub did not answer within {} seconds", ready_limit.count()));
    co_return fail(ready.error().message());
  }
  // The start of the hub's time in service, from which the watcher works out how long it ran and
  // so how long to back off.
  auto ready_at = clock.now();
  const auto origin = fmt::format("http://127.0.0.1:{}", listening);
  {
    // Written only once the hub answers, with the port it really uses. A failed write is just
    // logged: the hub works without it, but a later engine would have no record to clean up from.
    HubStateFile state{static_cast<std::uint32_t>(pid), listening, entry->string()};
    if (auto written = fs::write_file_atomic(folder / "hub.json", json::write(state)); !written)
      LOG_WARN(hub_log_target, "device hub: writing its state file failed", {"error", written.error().message()});
  }
  LOG_INFO(hub_log_target, "device hub started", {"pid", pid}, {"port", listening});
  HubEndpoint endpoint{origin, token};
  // The slot and the watcher share this token; cancelling it is how a running hub is stopped on
  // purpose.
  rt::CancellationToken stop;
  std::uint64_t generation = 0;
  std::optional<RunningHub> previous;
  bool turned_off = false;
  {
    // The check and the swap happen under one lock, so a turn-off cannot slip in between. The
    // scope ends before the next co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(slot_mutex_);
    // Simulators turned off (or the service stopping) while this hub started:
    // it is not kept, so no hub runs while they are off.
    turned_off = slot_.generation != begun_under || stopping_;
    if (!turned_off) {
      // The new number marks this hub as the current one. Watchers of earlier hubs carry an older
      // number and so will not restart theirs.
      ++slot_.generation;
      generation = slot_.generation;
      previous.swap(slot_.current);
      slot_.current = RunningHub{endpoint, stop};
    }
  }
  if (turned_off) {
    // The hub is stopped here directly, as no watcher has been started for it yet.
    co_await stop_hub_process(clock, *child);
    std::error_code ec;
    std::filesystem::remove(folder / "hub.json", ec);
    co_return fail(hub_off_text());
  }
  // A hub that was replaced is stopped by its own watcher, which wakes on this cancel. It is done
  // outside the lock.
  if (previous) previous->stop.cancel();
  update([&](SimulatorStatus& s) {
    s.hub = HubState::Ready;
    s.detail.reset();
    s.endpoint = endpoint;
  });
  // The watcher takes over the child and with it the duty to wait for and reap the process.
  tasks_.spawn(options_.executor, watch_device_hub(std::move(*child), folder, generation, ready_at, stop));
  co_return endpoint;
}

// Waits for either the hub's exit or a cancel of its stop token. A cancel means a wanted stop: the
// process is ended and nothing follows. Any other end is logged and handed to restart_device_hub.
rt::Awaitable<void> Simulators::watch_device_hub(hp::Child child, std::filesystem::path folder, std::uint64_t generation,
                                                 rt::Instant ready_at, rt::CancellationToken stop) {
  // Keeps the service alive while this task is suspended, since the members are used again after
  // the wait.
  auto self = shared_from_this();
  const auto& clock = options_.clock.get();
  auto waiting = child.wait();
  auto ended = co_await rt::with_cancel(stop, std::move(waiting));
  bool unexpected = true;
  if (!ended && rt::is_cancelled(ended.error())) {
    unexpected = false;
    co_await stop_hub_process(clock, child);
  } else if (ended) {
    LOG_WARN(hub_log_target, "device hub exited", {"status", exit_status_words(*ended)});
  } else {
    LOG_WARN(hub_log_target, "device hub exited", {"status", ended.error().message()});
  }
  std::error_code ec;
  std::filesystem::remove(folder / "hub.json", ec);
  if (!unexpected) co_return;
  // Cuts to whole seconds: a hub that ran for 59.9 seconds counts as 59.
  auto ready_for = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - ready_at);
  co_await restart_device_hub(ready_for, generation);
}

// Clears the dead hub from the slot, waits out the back-off and starts a new one. It acts only
// while the given generation is still current, so a hub that was replaced or turned off is left
// alone.
rt::Awaitable<void> Simulators::restart_device_hub(std::chrono::seconds ready_for, std::uint64_t generation) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_.generation != generation || stopping_) co_return;
    slot_.current.reset();
    // The delay before this restart and the one to store for the next both follow from the last
    // stored delay and how long the hub was ready.
    auto delay = next_restart_delay(slot_.restart_delay, ready_for);
    wait = delay.wait;
    slot_.restart_delay = delay.next;
  }
  update([](SimulatorStatus& s) {
    s.hub = HubState::Starting;
    s.endpoint.reset();
    s.detail = "The device hub stopped; restarting it\u2026";
  });
  co_await rt::sleep(options_.clock.get(), wait);
  {
    std::lock_guard lock(slot_mutex_);
    // Checked again because the lock was free during the sleep: simulators may have been turned
    // off, or another hub may have taken the slot.
    if (slot_.generation != generation || stopping_) co_return;
  }
  if (!settings().enabled) co_return;
  auto started = co_await ensure_device_hub();
  if (!started) co_return;
  (void)co_await list_devices();
}

}  // namespace tessarin::engine::simulators
