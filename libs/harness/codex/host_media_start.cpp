/*
 * Brings up a voice host process and connects it to a realtime thread, one step after another in a
 * single coroutine. Lookup, availability and build commit are settled before the session's process
 * is spawned, so most refusals cost no long-lived child. After the spawn, the reaper owns the
 * process and VoiceHost owns its two pipes, with the lifetime token shared by both. The host's SDP
 * offer then goes to the app server, whose answer arrives through the start signals and is handed
 * back to the host before its devices are opened.
 */
#include "harness/codex/host_media_start.hpp"

#include <sys/wait.h>

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/codex/voice_host.hpp"
#include "harness/discovery/semver.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::codex_voice {

namespace {

using std::chrono::seconds;
using Started = std::expected<std::unique_ptr<VoiceHost>, VoiceReason>;

constexpr std::size_t max_build_commit_bytes = 128;

// The result of one look: the path and the selection support read from the manifest beside it,
// kept together so that they describe the same installation.
struct Located {
  std::filesystem::path host;
  bool selection = false;
};

// Reads the file system, so start_host_media runs it through run_blocking.
std::expected<Located, VoiceReason> locate(const HostLauncher& launcher) {
  auto host = launcher.find();
  if (!host) return std::unexpected(host.error());
  auto selection = host_selection_supported(*host);
  if (!selection) return std::unexpected(selection.error());
  return Located{*host, *selection};
}

// `--build-commit`: a success status and 1 to 128 bytes of trimmed output.
rt::Awaitable<std::expected<std::string, VoiceReason>> probe_build_commit(process::Command command,
                                                                          const rt::Clock& clock) {
  using Unavailable = std::unexpected<VoiceReason>;
  command.arg("--build-commit");
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  // If the five-second limit below ends the run early, the child goes away with it instead of
  // lingering.
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return Unavailable(VoiceReason::NativeRuntimeUnavailable);
  struct Run {
    int status = 0;
    std::string out;
  };
  // The child is a by-value parameter and not a capture: the coroutine frame then owns it, while
  // captures would live in the lambda object.
  auto run = [](process::Child c) -> rt::Awaitable<Result<Run>> {
    auto read = process::read_to_end(std::move(c.stdout_pipe), 4096);
    // Output is drained before waiting for the exit; a child blocked on a full pipe would
    // otherwise never finish.
    std::string out = co_await std::move(read);
    auto status = co_await c.wait();
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return Run{*status, std::move(out)};
  };
  auto op = run(std::move(*child));
  auto bounded = rt::with_timeout(clock, seconds(5), std::move(op));
  auto ran = co_await std::move(bounded);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
  // signal counts as failure.
  if (!ran || !WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0)
    co_return Unavailable(VoiceReason::NativeRuntimeUnavailable);
  // The commit is later sent as a JSON string in the hello message, so it must be valid text.
  if (!text::is_valid_utf8(ran->out)) co_return Unavailable(VoiceReason::NativeRuntimeUnavailable);
  std::string commit(text::trim(ran->out));
  if (commit.empty() || commit.size() > max_build_commit_bytes)
    co_return Unavailable(VoiceReason::NativeRuntimeUnavailable);
  co_return commit;
}

// A bring-up call: a host that answers with the wrong type (or cannot
// speak the protocol at all) is a runtime that is not there.
VoiceReason as_bring_up(VoiceReason reason) {
  // Applied to hello and initializeRuntime only; from the transport step on, a Protocol failure is
  // reported as such.
  return reason == VoiceReason::Protocol ? VoiceReason::NativeRuntimeUnavailable : reason;
}

// A timeout and a receive that yields no value both become nullopt. The receiver is held by
// reference and must outlive the wait; here the shared signals in the coroutine's own argument
// keep it alive.
template <class T>
rt::Awaitable<std::optional<T>> within(const rt::Clock& clock, seconds limit, rt::OneshotReceiver<T>& receiver) {
  auto wait = receiver.recv();
  auto bounded = rt::with_timeout(clock, limit, std::move(wait));
  auto got = co_await std::move(bounded);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

}  // namespace

std::expected<bool, VoiceReason> host_selection_supported(const std::filesystem::path& host) {
  const auto bin = host.parent_path();
  const auto voice = bin.parent_path();
  // Refuses paths too short to have two folders above the program: "host" has an empty parent, and
  // for "/host" both parents are "/".
  if (bin.empty() || voice.empty() || bin == host || voice == bin)
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto text = fs::read_file_if_exists(voice / "manifest.json");
  // The outer result is a failed read, the inner optional an absent file. The first is an error,
  // the second just means no device selection.
  if (!text) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  if (!*text) return false;
  auto manifest = json::parse(**text);
  if (!manifest) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  const auto* app = manifest->find("appVersion");
  // A readable manifest without a usable version is Unsupported, unlike one that is not JSON,
  // which counts as a missing runtime.
  if (!app || !app->is_string()) return std::unexpected(VoiceReason::Unsupported);
  auto version = SemVer::parse(app->as_string());
  if (!version) return std::unexpected(VoiceReason::Unsupported);
  return *version >= *SemVer::parse("0.161.0");
}

// Takes its argument by value so that the coroutine frame keeps everything alive across the
// awaits. The clock is a reference, so the caller must keep it alive until the start ends.
rt::Awaitable<Started> start_host_media(HostStart in) {
  using Failed = std::unexpected<VoiceReason>;
  const rt::Clock& clock = in.clock.get();
  // 1-2: the host is there and realtime is allowed, with the voice asked for.
  // run_blocking holds its work by reference until awaited: keep it named.
  auto find_first = [launcher = in.launcher] { return locate(launcher); };
  auto first = co_await rt::run_blocking(std::move(find_first));
  // Two layers again: the outer result tells whether the blocking job ran, the inner one carries
  // locate's own reason.
  if (!first) co_return Failed(VoiceReason::NativeRuntimeUnavailable);
  if (!*first) co_return Failed(first->error());
  auto check = check_availability(in.client, in.context, clock);
  auto voices = co_await std::move(check);
  if (!voices) co_return Failed(voices.error());
  // Without a requested voice any list will do; a requested one must be among those reported.
  if (in.voice && std::ranges::find(*voices, *in.voice) == voices->end()) co_return Failed(VoiceReason::Unsupported);
  // 3-4: again, for the path and the manifest as they are now.
  auto find_again = [launcher = in.launcher] { return locate(launcher); };
  auto located = co_await rt::run_blocking(std::move(find_again));
  if (!located) co_return Failed(VoiceReason::NativeRuntimeUnavailable);
  if (!*located) co_return Failed(located->error());
  const Located where = **located;
  // 5: the build commit, from a run of its own.
  auto probe = probe_build_commit(in.launcher.command(where.host), clock);
  auto commit = co_await std::move(probe);
  if (!commit) co_return Failed(commit.error());
  // 6-7: the session's host, owned by its reaper until the lifetime ends.
  auto command = in.launcher.command(where.host);
  command.stdin_mode = process::Stdio::pipe;
  command.stdout_mode = process::Stdio::pipe;
  command.kill_on_drop = true;
  auto spawned = process::spawn(command);
  if (!spawned) co_return Failed(VoiceReason::NativeRuntimeUnavailable);
  if (!spawned->stdin_pipe || !spawned->stdout_pipe) co_return Failed(VoiceReason::Protocol);
  // The pipe ends must be taken out before the child is moved into the reaper below.
  fs::UniqueFd to_host = std::move(spawned->stdin_pipe);
  fs::UniqueFd from_host = std::move(spawned->stdout_pipe);
  auto executor = co_await boost::asio::this_coro::executor;
  auto reaper = voice_host_reaper(std::move(*spawned), in.lifetime);
  // With a tracker the reaper is registered there; without one it is spawned on its own on the
  // same executor.
  if (in.reapers)
    (void)in.reapers->spawn(executor, std::move(reaper));
  else
    (void)rt::spawn(executor, std::move(reaper));
  auto host = std::make_unique<VoiceHost>(executor, std::move(to_host), std::move(from_host), in.lifetime, clock,
                                          where.selection);
  // 8-9: bring-up.
  json::Object hello;
  hello.set("protocol", 1);
  hello.set("buildCommit", *commit);
  // The greeting returns the commit that this very program printed in the probe. VoiceReason::None
  // stands for success in these calls.
  auto greet = host->call(host_request("hello", std::move(hello)), "ready", seconds(30));
  if (auto r = co_await std::move(greet); r != VoiceReason::None) co_return Failed(as_bring_up(r));
  auto init = host->call(host_request("initializeRuntime"), "runtimeReady", seconds(30));
  if (auto r = co_await std::move(init); r != VoiceReason::None) co_return Failed(as_bring_up(r));
  // 10: the host's offer.
  auto transport = host->exchange(host_request("startTransport"), seconds(20));
  auto offered = co_await std::move(transport);
  if (!offered) co_return Failed(offered.error());
  const auto* type = offered->find("type");
  const auto* sdp = offered->find("sdp");
  if (!type || !type->is_string() || type->as_string() != "offer" || !sdp || !sdp->is_string() ||
      sdp->as_string().empty() || sdp->as_string().size() > max_sdp_bytes)
    co_return Failed(VoiceReason::Protocol);
  // 11-13: realtime on the app server, then its started signal and answer.
  auto params = start_params(in.thread_id, sdp->as_string(), in.realtime_session_id, in.voice);
  // Set before the request goes out and left set on failure: a request that times out may still
  // have reached the app server, and holders of the shared flag can see that a start was
  // attempted.
  in.realtime_started->store(true);
  auto request = in.client.request("thread/realtime/start", std::move(params));
  auto sent = rt::with_timeout(clock, seconds(30), std::move(request));
  auto reply = co_await std::move(sent);
  // Only success matters here; the useful data comes later through the signals, each awaited for
  // up to 30 seconds.
  if (!reply) co_return Failed(VoiceReason::Protocol);
  auto started = within(clock, seconds(30), in.signals->started);
  if (!co_await std::move(started)) co_return Failed(VoiceReason::Protocol);
  auto answered = within(clock, seconds(30), in.signals->answer);
  auto answer = co_await std::move(answered);
  if (!answer) co_return Failed(VoiceReason::Protocol);
  // 14-15: the answer applied, the devices opened.
  json::Object apply;
  apply.set("sdp", std::move(*answer));
  auto applied = host->call(host_request("applyAnswer", std::move(apply)), "transportReady", seconds(20));
  if (auto r = co_await std::move(applied); r != VoiceReason::None) co_return Failed(r);
  json::Object open;
  // The member is added, as an empty object, only for a host whose manifest allows selection;
  // others get openDevices without it.
  if (host->selection_supported()) open.set("selection", json::Value(json::Object{}));
  auto opened = host->call(host_request("openDevices", std::move(open)), "devicesOpened", seconds(5));
  // Whatever reason the call gives, the caller sees DeviceUnavailable, because everything but the
  // devices already works by now.
  if (auto r = co_await std::move(opened); r != VoiceReason::None) co_return Failed(VoiceReason::DeviceUnavailable);
  co_return std::move(host);
}

}  // namespace tessarin::harness::codex_voice
