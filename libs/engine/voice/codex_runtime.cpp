/*
 * Runs a Codex app server process for one voice chat and exposes it as a realtime link. `start`
 * builds the runtime step by step: folder, process, voice router, handshake, thread, and then the
 * tasks that share the connection. A step that fails returns a reason and drops what was built so
 * far. The process, the command sender, the stop token and the task tracker live in one private
 * struct, which `stop` winds down in a fixed order: signal, process, then tasks.
 */
#include "engine/voice/codex_runtime.hpp"

#include "base/runtime/blocking.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/voice/codex_link.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/json_read.hpp"
#include "harness/codex/realtime_session.hpp"
#include "harness/codex/session_task.hpp"
#include "harness/process/terminate.hpp"

namespace tessarin::engine::voice {

namespace cv = harness::codex_voice;

// Members are destroyed in reverse order, so the tracker goes first and the server last.
struct CodexVoiceRuntime::Parts {
  std::optional<harness::codex::AppServerChild> server;
  std::optional<harness::VoiceRouterGuard> router;
  std::optional<rt::Sender<cv::VoiceCommand>> commands;
  rt::CancellationToken stop;
  // The bridge task keeps a reference to this tracker. It must therefore stay at one address while
  // tasks run, which the heap-allocated Parts ensures.
  rt::TaskTracker tasks;
};

namespace {

// Applies to `initialize` and `thread/start` separately, so the two together may take up to 30
// seconds.
constexpr auto startup_limit = std::chrono::seconds(15);

// What comes on the connection besides realtime traffic: requests are
// refused, the rest dropped, until the app server's output ends.
rt::Awaitable<void> drain(harness::JsonRpcClient client, rt::Receiver<harness::JsonRpcIncoming> incoming,
                          std::weak_ptr<RealtimeLink> link) {
  for (;;) {
    auto message = co_await incoming.recv();
    if (!message || std::holds_alternative<harness::JsonRpcClosed>(*message)) break;
    // A request expects an answer, and without one the app server could wait on it. -32601 is
    // JSON-RPC's code for a method that is not found.
    if (auto* request = std::get_if<harness::JsonRpcRequest>(&*message))
      client.respond_error(request->id, -32601, "not available in a voice session");
  }
  // Covers the app server going away. The bridge may set the same flag, and setting it twice does
  // no harm.
  if (auto alive = link.lock()) alive->ended = true;
}

}  // namespace

rt::Awaitable<std::expected<std::shared_ptr<CodexVoiceRuntime>, VoiceUnavailable>> CodexVoiceRuntime::start(
    rt::Executor executor, std::filesystem::path codex, harness::SessionStart request, env::Environment env) {
  using Out = std::expected<std::shared_ptr<CodexVoiceRuntime>, VoiceUnavailable>;
  // The constructor is private, so std::make_shared cannot reach it.
  auto runtime = std::shared_ptr<CodexVoiceRuntime>(new CodexVoiceRuntime());
  runtime->parts_ = std::make_unique<Parts>();
  auto& parts = *runtime->parts_;
  // The chat's folder, made when it is its scratch folder not yet used.
  if (request.cwd == "~" || request.cwd.starts_with("~/")) {
    // Dropping just the tilde keeps the slash: with HOME=/home/u, "~/x" becomes "/home/u/x" and
    // "~" becomes "/home/u". A form such as "~name" is not expanded.
    if (auto home = env.non_empty("HOME")) request.cwd = *home + request.cwd.substr(1);
  }
  // Takes its own copy of the path, as it runs apart from this coroutine. A folder that already
  // exists is no error.
  auto make_folder = [cwd = request.cwd] {
    std::error_code ec;
    std::filesystem::create_directories(cwd, ec);
    return !ec;
  };
  auto making = rt::run_blocking(std::move(make_folder));
  auto made = co_await std::move(making);
  // The first test is for the blocking job itself, the second for the folder it was to make.
  if (!made || !*made) co_return Out(std::unexpected(VoiceUnavailable::Unsupported));
  auto spawned = harness::codex::spawn_app_server(executor, codex, request, env);
  if (!spawned) co_return Out(std::unexpected(VoiceUnavailable::NativeRuntimeUnavailable));
  parts.server.emplace(std::move(*spawned));
  auto client = parts.server->client;
  // Realtime traffic goes to the voice task from the first line on.
  auto router = rt::channel<harness::JsonRpcIncoming>(256);
  harness::VoiceRouter voice_router;
  voice_router.sender = std::move(router.sender);
  parts.router.emplace(client.set_voice_router(std::move(voice_router)));

  // Each awaited operation is named first: GCC 12 destroys temporaries of
  // an awaited expression twice.
  auto initialize = client.request("initialize", harness::codex::initialize_params(false));
  auto bounded_initialize = rt::with_timeout(rt::system_clock(), startup_limit, std::move(initialize));
  auto initialised = co_await std::move(bounded_initialize);
  if (!initialised) co_return Out(std::unexpected(VoiceUnavailable::NativeRuntimeUnavailable));
  // The handshake has a fixed order: the answer to `initialize`, then this notification, then
  // `thread/start`.
  client.notify("initialized");
  auto thread_start = client.request("thread/start", harness::codex::thread_start_params(request, false));
  auto bounded_thread_start = rt::with_timeout(rt::system_clock(), startup_limit, std::move(thread_start));
  auto thread = co_await std::move(bounded_thread_start);
  if (!thread) co_return Out(std::unexpected(VoiceUnavailable::Unsupported));
  const json::Value& answer = *thread;
  const auto* thread_object = answer.find("thread");
  const auto* thread_id = thread_object ? thread_object->find("id") : nullptr;
  if (!thread_id || !thread_id->is_string()) co_return Out(std::unexpected(VoiceUnavailable::Protocol));

  auto commands = rt::channel<cv::VoiceCommand>(8);
  cv::VoiceTaskInputs in;
  in.client = client;
  in.incoming = std::move(router.receiver);
  in.thread_id = thread_id->as_string();
  // The folder the server reports wins; the requested one is the fallback when the answer has
  // none.
  in.context = {harness::codex::string_if(answer, "cwd").value_or(request.cwd),
                harness::codex::string_if(answer, "modelProvider")};
  in.commands = std::move(commands.receiver);
  in.stop = parts.stop;
  // Subscribed before `in` is moved away and the task is spawned, so that its first events are not
  // missed.
  auto events = in.events.subscribe();
  auto voice_task = cv::voice_session_task(std::move(in));
  (void)parts.tasks.spawn(executor, std::move(voice_task));
  // A copy, taken before the next line moves the original into the bridge.
  parts.commands = commands.sender;
  runtime->link_ = bridge_codex_voice(executor, parts.tasks, std::move(commands.sender), std::move(events));
  auto draining = drain(client, std::move(parts.server->incoming), runtime->link_);
  (void)parts.tasks.spawn(executor, std::move(draining));
  co_return Out(std::move(runtime));
}

rt::Awaitable<void> CodexVoiceRuntime::stop() {
  if (!parts_) co_return;
  // Cancelled while the app server still runs, because the voice task needs it to stop realtime.
  parts_->stop.cancel();
  parts_->commands.reset();
  // Set before the wait below, so that the session loop can notice the end without waiting for the
  // process.
  if (link_) link_->ended = true;
  if (parts_->server) {
    auto ending = harness::process::terminate_child(parts_->server->child, rt::system_clock(), std::chrono::seconds(2));
    co_await std::move(ending);
  }
  // Waiting after the abort makes sure that no task still uses the tracker or the connection when
  // `stop` returns.
  parts_->tasks.abort_all();
  co_await parts_->tasks.wait();
}

// Defined here because destroying the unique_ptr needs the complete Parts, which the header only
// declares.
CodexVoiceRuntime::~CodexVoiceRuntime() = default;

}  // namespace tessarin::engine::voice
