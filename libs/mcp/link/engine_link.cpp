/*
 * Dials the local engine, keeps one shared client, and runs calls, streams and snapshots on it.
 * Requests pass through with_one_redial, which takes the client from connect(), empties the slot
 * with reset() when the connection has closed, and asks repeatable_after_cut whether to send
 * again. Calls and streams raise finished_ when they end; current_snapshot compares that count
 * with the one its held watch was opened at to tell whether the kept item may still be used.
 * slot_mutex_ guards the client and held_mutex_ the watches, and neither is taken while the other
 * is held.
 */
#include "mcp/link/engine_link.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/engine/engine_replies.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "rpc/ipc_auth.hpp"

namespace tessarin::mcp {

using rpc::RpcError;
using rpc::RpcErrorKind;

std::optional<std::string> trimmed_env(const env::Environment& env, std::string_view name) {
  auto value = env.text(name);
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The folder and the environment come by value so that they live in the coroutine's frame across
// each dial; the clock is only referred to and must outlive the call.
rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> connect_local(std::uint16_t port,
                                                                          std::filesystem::path data_dir,
                                                                          env::Environment env,
                                                                          const rt::Clock& clock) {
  const std::string address = "ws://127.0.0.1:" + std::to_string(port);
  const rpc::ConnectOptions options{.clock = clock};
  auto candidates = rpc::ipc_auth::token_candidates(data_dir, env);
  const auto credential = rpc::ipc_auth::credential_file(env);
  // An agent's bridge holds its session's credential and nothing else.
  auto credential_refused = [&](std::string what) {
    return rpc::rpc_fail(RpcError::transport(std::move(what) +
                                             ": the agent session it was issued for has ended, and a client "
                                             "given a credential uses no other token"));
  };
  // This must come before the dial without a token below: a missing credential also leaves the
  // candidates empty, and the bridge would otherwise connect with no token at all.
  if (credential && candidates.empty())
    co_return credential_refused("no agent credential in " + text::decode_lossy(credential->string()));
  if (candidates.empty()) {
    auto client = co_await rpc::connect(address, std::nullopt, options);
    if (client) co_return std::move(*client);
    if (client.error().kind == rpc::ConnectError::Kind::Unauthorized)
      co_return rpc::rpc_fail(RpcError::transport(address + " rejected the IPC token (401 Unauthorized)"));
    co_return rpc::rpc_fail(RpcError::transport(std::move(client.error().text)));
  }
  for (auto& token : candidates) {
    auto client = co_await rpc::connect(address, token, options);
    if (client) co_return std::move(*client);
    // A refused or unsendable token: the next source may hold the current one.
    if (client.error().kind != rpc::ConnectError::Kind::Transport) continue;
    // Another token cannot help when the dial itself failed. With two candidates, a refusal of the
    // first leads to the second, but a transport failure on the first ends the loop with the
    // second untried.
    co_return rpc::rpc_fail(RpcError::transport(std::move(client.error().text)));
  }
  // Reached only after every candidate, at least one, was turned down; the two texts differ
  // because a credential belongs to one session while the token file can be compared with the
  // engine's.
  if (credential)
    co_return credential_refused("the engine on 127.0.0.1:" + std::to_string(port) + " rejected the agent credential in " +
                                 text::decode_lossy(credential->string()) + " (401)");
  auto token_path = text::decode_lossy((data_dir / rpc::ipc_auth::token_file_name).string());
  co_return rpc::rpc_fail(RpcError::transport("the engine on 127.0.0.1:" + std::to_string(port) +
                                              " rejected this client's IPC token (401) — it must match " +
                                              token_path + " of the running engine"));
}

EngineLink::EngineLink(BridgeSettings settings, env::Environment env, const rt::Clock& clock)
    : settings_(std::move(settings)), clock_(&clock) {
  // Reads settings_ because the parameter has been moved from by now. The lambda holds copies and
  // the clock pointer, not `this`, and each dial gets its own copies of the folder and the
  // environment.
  dialer_ = [port = settings_.port, dir = settings_.data_dir, env = std::move(env), clock = clock_] {
    return connect_local(port, dir, env, *clock);
  };
}

EngineLink::EngineLink(BridgeSettings settings, Dialer dialer, const rt::Clock& clock)
    : settings_(std::move(settings)), dialer_(std::move(dialer)), clock_(&clock) {}

Error EngineLink::method_error(std::string_view method, const RpcError& error) {
  return Error(std::string(method) + ": " + error.text());
}

Error EngineLink::unreachable_error(std::uint16_t port, const RpcError& error) {
  return Error("no Tessarin engine reachable at ws://127.0.0.1:" + std::to_string(port) + " (" + error.text() +
               ") — is Tessarin running?");
}

rt::Awaitable<Result<std::shared_ptr<rpc::Client>>> EngineLink::connect() {
  auto guard = co_await slot_mutex_.lock();
  if (client_) co_return client_;
  auto dialled = co_await dialer_();
  // A failed dial leaves the slot empty, so nothing of the failure is kept and the next caller
  // dials again.
  if (!dialled) co_return std::unexpected(unreachable_error(settings_.port, dialled.error()));
  client_ = std::move(*dialled);
  co_return client_;
}

rt::Awaitable<void> EngineLink::reset() {
  // Declared outside the locked block so that, if this was the last reference, the client is
  // destroyed after the mutex is released.
  std::shared_ptr<rpc::Client> dropped;
  {
    auto guard = co_await slot_mutex_.lock();
    dropped = std::move(client_);
    client_.reset();
  }
}

Error EngineLink::cut_error(std::string_view method) {
  return Error(std::string(method) +
               ": connection closed before the engine answered; the call may have been applied, so check before "
               "sending it again");
}

bool repeatable_after_cut(std::string_view method) {
  const auto* row = api::find_method(method);
  // Counted idle for a runner, yet it applies (or drops) a proposed change.
  if (!row || row->method == api::Method::ResolveAutomationChange) return false;
  return row->activity == api::RunnerActivity::Idle;
}

// One attempt, and after a closed connection one redial and one more for a
// read; a write cut with its connection is answered with cut_error (the
// engine may have carried it out). A failed connect is returned as it is,
// every other failure with the method name in front.
template <class T, class Attempt>
rt::Awaitable<Result<T>> EngineLink::with_one_redial(const std::string& method, Attempt attempt) {
  // A read gets at most two attempts and a write one, though a write may connect twice: once to
  // find the old connection closed and once to replace it. Reads skip the check for a closed
  // client, since the retry further down covers them.
  const bool repeatable = repeatable_after_cut(method);
  auto client = co_await connect();
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (!repeatable && (*client)->is_closed()) {
    // A connection already seen closed has carried nothing of this call
    // (the engine restarted since the last one): dial before sending it.
    client->reset();
    co_await reset();
    client = co_await connect();
    if (!client) co_return std::unexpected(std::move(client.error()));
  }
  auto first = co_await attempt(**client);
  if (first) co_return std::move(*first);
  // Any other error means the connection still stands, so the client stays in the slot and the
  // error is final.
  if (first.error().kind != RpcErrorKind::ConnectionClosed) co_return std::unexpected(method_error(method, first.error()));
  // Drops this task's own reference; the next line empties the link's slot. Both happen before the
  // write is refused, so the call after a cut write starts on a new connection.
  client->reset();
  co_await reset();
  if (!repeatable) co_return std::unexpected(cut_error(method));
  auto again = co_await connect();
  if (!again) co_return std::unexpected(std::move(again.error()));
  auto second = co_await attempt(**again);
  if (second) co_return std::move(*second);
  // There is no third attempt: a second closure is reported like any other error. The closed
  // client then stays in the slot until a later call finds it closed and redials.
  co_return std::unexpected(method_error(method, second.error()));
}

namespace {

// Counts a request as finished when it returns, whatever its outcome.
struct CountFinished {
  std::atomic<std::uint64_t>& finished;
  ~CountFinished() { finished.fetch_add(1); }
};

}  // namespace

rt::Awaitable<Result<json::Value>> EngineLink::call(std::string method, json::Value params) {
  // Being a local, it is destroyed before the awaiting caller resumes, so a current_snapshot asked
  // for after this call already sees the higher count and does not reuse an item from before it.
  CountFinished counted{finished_};
  // Named, not a temporary: GCC 12 destroys a temporary function object of
  // an awaited call twice.
  auto attempt = [&](rpc::Client& client) { return client.call(method, params); };
  co_return co_await with_one_redial<json::Value>(method, attempt);
}

rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> EngineLink::open_stream(const std::string& method,
                                                                                const json::Value& params) {
  // Captures by reference and leaves the params unmoved, because a second attempt sends them
  // again. The callers keep both arguments in their own frames while they await this.
  auto attempt = [&](rpc::Client& client) { return client.stream(method, params); };
  co_return co_await with_one_redial<std::unique_ptr<rpc::CallStream>>(method, attempt);
}

rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> EngineLink::stream(std::string method, json::Value params) {
  CountFinished counted{finished_};
  co_return co_await open_stream(method, params);
}

rt::Awaitable<Result<json::Value>> EngineLink::first_item(const std::string& method, rpc::CallStream& stream) {
  // The result has three layers, tested from the outside in: empty when the time ran out, then a
  // failed read, then the end of the stream. The last two share one message.
  auto step = co_await rt::with_timeout(*clock_, snapshot_limit, stream.next());
  if (!step)
    co_return fail(method + ": no snapshot within " + std::to_string(snapshot_limit.count()) + "s");
  if (!*step || !**step) co_return fail(method + ": stream ended before its first snapshot");
  co_return std::move(***step);
}

rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> EngineLink::stream(api::Method method, json::Value params) {
  co_return co_await stream(std::string(api::method_name(method)), std::move(params));
}

rt::Awaitable<Result<json::Value>> EngineLink::first_snapshot(api::Method method, json::Value params) {
  co_return co_await first_snapshot(std::string(api::method_name(method)), std::move(params));
}

rt::Awaitable<Result<json::Value>> EngineLink::current_snapshot(api::Method method, json::Value params) {
  co_return co_await current_snapshot(std::string(api::method_name(method)), std::move(params));
}

rt::Awaitable<Result<json::Value>> EngineLink::first_snapshot(std::string method, json::Value params) {
  // Goes through stream(), so even this plain read raises finished_ and makes the held watches out
  // of date. The method is passed as a copy because first_item needs its name for messages.
  auto opened = co_await stream(method, std::move(params));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<rpc::CallStream> stream = std::move(*opened);
  co_return co_await first_item(method, *stream);
}

rt::Awaitable<Result<json::Value>> EngineLink::current_snapshot(std::string method, json::Value params) {
  // Watches are told apart by the method and the written params, so the same method with other
  // params has a watch of its own.
  std::string key = method + " " + json::write(params);
  // Read before the stream is opened. If it is 7 and another call finishes during the opening, the
  // watch is stored with 7 while the count is 8, so the next read opens a new stream instead of
  // trusting an item that may predate that call.
  const std::uint64_t asked_at = finished_.load();
  std::optional<json::Value> held;
  {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(key); it != held_.end() && it->second->opened_at() == asked_at)
      held = it->second->latest();
  }
  if (held) co_return std::move(*held);

  // Uses open_stream and not stream() because counting this opening would defeat the watch: asked
  // for at 7, it would leave the count at 8 and never match on the next read.
  auto opened = co_await open_stream(method, params);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<rpc::CallStream> stream = std::move(*opened);
  auto first = co_await first_item(method, *stream);
  if (!first) co_return first;
  auto executor = co_await boost::asio::this_coro::executor;
  // The watch gets a copy of the first item, since the same item is returned to the caller below.
  auto watch = std::make_unique<HeldWatch>(executor, std::move(stream), *first, asked_at);
  // Outlives the locked block, so the old watch, whose destructor aborts its task, is destroyed
  // after held_mutex_ is released.
  std::unique_ptr<HeldWatch> replaced;
  {
    std::lock_guard lock(held_mutex_);
    auto& slot = held_[key];
    // Two reads that both opened a stream: the one asked for later stays.
    if (!slot || slot->opened_at() <= asked_at) {
      // With a held watch opened at 9 and this one asked for at 7, the test fails and this one is
      // dropped on return; with equal counts the newcomer replaces the held one. The caller gets
      // its own first item in either case.
      replaced = std::move(slot);
      slot = std::move(watch);
    }
  }
  co_return first;
}

rt::Awaitable<Result<std::string>> local_device_id(EngineLink& link) {
  json::Object none;
  auto reply = co_await link.call(api::Method::LocalDevice, std::move(none));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply of any wrong shape ends in the one message below; the reading error is not passed on.
  auto local = read_reply_object<api::LocalDeviceReply>(std::move(*reply));
  if (!local) co_return fail("LocalDevice reply missing deviceId");
  co_return std::move(local->device_id);
}

}  // namespace tessarin::mcp
