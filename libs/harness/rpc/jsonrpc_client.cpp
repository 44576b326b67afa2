/*
 * Speaks JSON-RPC with a child process, one message per line, over its stdin and stdout. A write
 * loop drains a queue of lines into stdin; a read loop parses stdout and sorts messages into
 * replies, requests and notifications. Both loops and the client's copies share a `JsonRpcCore`,
 * whose map ties a request's id to the caller waiting for it. Requests and notifications go to the
 * owner through a bounded channel, except the realtime ones that a voice router takes. When stdin
 * fails or stdout ends, waiting requests fail with an error that `is_app_server_gone` recognises.
 */
#include "harness/rpc/jsonrpc_client.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/lines/lossy_lines.hpp"

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// delete for a mismatched pair when the frame's creation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessarin::harness {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tessarin_harness::rpc";
constexpr std::string_view exited_before_responding = "app-server exited before responding";
constexpr std::string_view stdin_closed = "app-server stdin closed";
constexpr std::string_view sign_in_prefix = "Open the following link to authenticate the ACP server: ";
// The channel to the owner is bounded: once it is full, the read loop waits, and replies further
// down the pipe wait with it. The owner must keep draining the channel, also while it awaits a
// request.
constexpr std::size_t incoming_capacity = 256;

using Reply = std::variant<json::Value, detail::JsonRpcFailure>;

// The code of the errors that say the child is gone.
const std::error_category& child_gone_category() {
  // One static instance, since error categories compare by address; a second instance would make
  // `is_app_server_gone` miss the errors.
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "tessarin.jsonrpc"; }
    std::string message(int) const override { return "app-server gone"; }
  };
  static const Category category;
  return category;
}
std::error_code child_gone_code() { return {1, child_gone_category()}; }

Error protocol_error(std::string_view method, std::string_view text) {
  return Error(fmt::format("{}: {}", method, text));
}

Error gone_error(std::string_view method, std::string_view text) {
  return Error(fmt::format("{}: {}", method, text), child_gone_code());
}

// A response id as the 64-bit integer it names, when it names one.
std::optional<std::int64_t> id_number(const json::Value& id) {
  // Replies are matched by number however the child writes the id: 7, 7.0, "7" and "+7" all name
  // request 7. 7.5, "7x", an empty string and null name none.
  switch (id.kind()) {
    case json::Kind::UInt:
      // Larger values are clamped, as a plain cast would wrap them: 2^64 - 1 becomes the largest
      // int64 instead of -1.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(id.as_uint(), std::numeric_limits<std::int64_t>::max()));
    case json::Kind::Int:
      return id.as_int();
    case json::Kind::Float: {
      double d = id.as_float();
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      // The bound is 2^63, one more than the largest int64. Casting such a double is undefined
      // behaviour, so both ends are clamped before the cast.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case json::Kind::String: {
      std::string_view s = id.as_string();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Moves the value out but leaves the member in the object, so pointers into it, such as `id` and
// `error` in the read loop, stay valid. A missing member reads as null.
json::Value take_member(json::Object& object, std::string_view key) {
  if (auto* v = object.find(key)) return std::move(*v);
  return nullptr;
}

}  // namespace

namespace detail {

// State shared by the two loops, the client's copies and the voice router guards. `pending`
// belongs to `pending_mutex`, and `closed` is set under that mutex too, so that no request can
// register after the map has been emptied for good.
struct JsonRpcCore {
  std::atomic<std::uint64_t> next_id{0};
  std::mutex pending_mutex;
  std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> pending;
  std::atomic<bool> closed{false};
  std::mutex router_mutex;
  std::optional<VoiceRouter> router;

  // Fails every waiting request as gone, with `text` (or, without text, as
  // "exited before responding").
  void fail_pending(std::optional<std::string> text) {
    // The map is swapped out under the lock and the senders are resolved after it is released, so
    // a woken caller does not run into the held mutex. A second call finds an empty map and does
    // nothing more.
    std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> taken;
    {
      std::lock_guard lock(pending_mutex);
      closed = true;
      taken.swap(pending);
    }
    if (text)
      for (auto& [id, sender] : taken) sender.send(detail::JsonRpcFailure{*text, true});
    // Senders dropped without a value: "exited before responding".
  }

  // The callback runs with `router_mutex` held, so it must not set a router or release a guard of
  // this client: either would lock the same mutex again.
  void wake_router() {
    std::lock_guard lock(router_mutex);
    if (router && router->wake) router->wake();
  }
};

struct JsonRpcWriter {
  rt::Sender<std::string> lines;
};

}  // namespace detail

namespace {

asio::awaitable<void> write_loop(std::shared_ptr<detail::JsonRpcCore> core, rt::Receiver<std::string> lines,
                                 fs::UniqueFd pipe) {
  // The descriptor takes over the pipe and closes it when this coroutine ends. This loop alone
  // writes to it, so lines from different callers do not mix.
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, pipe.release());
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;  // every handle is gone: closing stdin ends the child's input
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    // The length is given because the literal "\n" is an array of two bytes, and its closing zero
    // must not reach the child.
    if (!ec) std::tie(ec, n) = co_await asio::async_write(out, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_DEBUG(log_target, fmt::format("stdin write failed (tolerated): {}", ec.message()));
      // The queue is closed first, so that a later `write_line` answers false; then the requests
      // already waiting are failed with the reason.
      lines.close();
      core->fail_pending(fmt::format("{} ({})", stdin_closed, ec.message()));
      co_return;
    }
  }
}

// Delivers a notification, minding the voice router. False when the owner
// dropped the incoming channel.
asio::awaitable<bool> deliver_notification(detail::JsonRpcCore& core, rt::Sender<JsonRpcIncoming>& incoming,
                                           JsonRpcNotification note) {
  {
    // The lock covers only `try_send`, which does not wait, and ends before the `co_await` below.
    // A full or closed router queue sets the overflow flag instead of stalling the read loop.
    std::lock_guard lock(core.router_mutex);
    if (core.router) {
      auto& router = *core.router;
      if (note.method == "account/updated") {
        if (router.wake) router.wake();
        // Sent as a copy: an account change goes to the router and, further down, to the owner as
        // well. Realtime notifications go to the router alone and return early.
        if (router.sender.try_send(note) != rt::TrySend::sent) *router.overflow = true;
      } else if (note.method.starts_with("thread/realtime/")) {
        if (router.sender.try_send(std::move(note)) != rt::TrySend::sent) {
          *router.overflow = true;
          if (router.wake) router.wake();
        }
        co_return true;
      }
    }
  }
  JsonRpcIncoming item = std::move(note);
  auto sent = co_await incoming.send(std::move(item));
  co_return sent.has_value();
}

asio::awaitable<void> read_loop(std::shared_ptr<detail::JsonRpcCore> core, rt::Sender<JsonRpcIncoming> incoming,
                                fs::UniqueFd pipe, std::function<void(std::string)> on_sign_in_link) {
  LossyLines lines(std::move(pipe));
  for (;;) {
    auto next = co_await lines.next_line();
    // The end of the stream and a read error both end the loop the same way.
    if (!next || !*next) break;
    auto line = text::trim(**next);
    if (line.empty()) continue;
    // The sign-in link arrives as plain text between the JSON lines, so it is picked out before
    // parsing; the callback gets what follows the prefix. A line with no link after the prefix
    // does not match, because trimming has removed the prefix's last space.
    if (line.starts_with(sign_in_prefix)) {
      if (on_sign_in_link) on_sign_in_link(std::string(line.substr(sign_in_prefix.size())));
      continue;
    }
    // The line reader has already made the text valid UTF-8.
    auto parsed = json::parse(line, json::Utf8::checked);
    if (!parsed) {
      LOG_DEBUG(log_target, "non-JSON stdout line (skipped)");
      continue;
    }
    if (!parsed->is_object()) continue;
    auto& message = parsed->as_object();
    // A missing version is accepted; one that is present must be the string "2.0", or the line is
    // skipped.
    if (const auto* version = message.find("jsonrpc"); version && !(version->is_string() && version->as_string() == "2.0"))
      continue;
    const auto* method_value = message.find("method");
    std::optional<std::string> method;
    if (method_value && method_value->is_string()) method = method_value->as_string();
    const auto* id = message.find("id");

    // Named locals, not temporaries inside co_await conditions: GCC 12
    // destroys those twice.
    if (method && id) {
      // Method and id together make a request from the child. The id is kept as the child wrote
      // it, since `respond` has to echo it unchanged.
      JsonRpcIncoming request = JsonRpcRequest{*method, *id, take_member(message, "params")};
      auto sent = co_await incoming.send(std::move(request));
      if (!sent) co_return;
    } else if (method) {
      JsonRpcNotification note{*method, take_member(message, "params")};
      bool delivered = co_await deliver_notification(*core, incoming, std::move(note));
      if (!delivered) co_return;
    } else if (id) {
      bool has_result = message.find("result") != nullptr;
      const auto* error = message.find("error");
      // A message of nothing but an id, with or without the version, counts as a reply with a null
      // result; without this its caller would go on waiting. If other members are there but
      // neither result nor error, the message is skipped.
      bool bare = std::all_of(message.entries.begin(), message.entries.end(),
                              [](const json::Member& m) { return m.key == "jsonrpc" || m.key == "id"; });
      if (!has_result && !error && !bare) continue;
      auto number = id_number(*id);
      if (!number) continue;
      rt::OneshotSender<Reply> waiter;
      {
        std::lock_guard lock(core->pending_mutex);
        auto it = core->pending.find(*number);
        // Nobody waits for this id: it was already answered, or was not one of ours.
        if (it == core->pending.end()) continue;
        waiter = std::move(it->second);
        core->pending.erase(it);
      }
      // An `error` member wins over a `result` in the same message. The false marks it as an
      // answer from a living child, not as a child that is gone.
      if (error) waiter.send(detail::JsonRpcFailure{rpc_error_text(*error), false});
      else waiter.send(take_member(message, "result"));
    }
  }
  // Callers are failed before the closing item is sent: that send may wait on a full channel, and
  // the callers must not depend on the owner draining it.
  core->fail_pending(std::nullopt);
  core->wake_router();
  JsonRpcIncoming closed = JsonRpcClosed{};
  (void)co_await incoming.send(std::move(closed));
}

}  // namespace

JsonRpcClient::Started JsonRpcClient::start(const rt::Executor& executor, fs::UniqueFd child_stdin,
                                            fs::UniqueFd child_stdout, std::function<void(std::string)> on_sign_in_link) {
  auto core = std::make_shared<detail::JsonRpcCore>();
  auto [line_sender, line_receiver] = rt::unbounded_channel<std::string>();
  auto [incoming_sender, incoming_receiver] = rt::channel<JsonRpcIncoming>(incoming_capacity);
  (void)rt::spawn(executor, write_loop(core, std::move(line_receiver), std::move(child_stdin)));
  (void)rt::spawn(executor, read_loop(core, std::move(incoming_sender), std::move(child_stdout),
                                      std::move(on_sign_in_link)));
  JsonRpcClient client;
  client.core_ = std::move(core);
  // Copies of the client share this one sender. When the last copy goes, the queue ends, the write
  // loop returns and the child's stdin is closed.
  client.writer_ = std::make_shared<detail::JsonRpcWriter>(detail::JsonRpcWriter{std::move(line_sender)});
  return Started{std::move(client), std::move(incoming_receiver)};
}

// True means queued, not written: a later pipe error reaches a request through `fail_pending`, but
// a notification or a response is then lost without notice.
bool JsonRpcClient::write_line(std::string line) const {
  return writer_->lines.try_send(std::move(line)) == rt::TrySend::sent;
}

JsonRpcClient::PendingReply JsonRpcClient::send_request(std::string method, json::Value params) const {
  PendingReply pending;
  pending.method_ = method;
  // The counter starts at 0, so the first request has id 1.
  auto id = static_cast<std::int64_t>(core_->next_id.fetch_add(1) + 1);
  auto [sender, receiver] = rt::oneshot<Reply>();
  {
    std::lock_guard lock(core_->pending_mutex);
    // Checked under the same lock that registers the waiter. Checked outside it, the reader could
    // empty the map in between, and the new request would wait for a reply that nobody delivers.
    if (core_->closed) {
      pending.failed_ = gone_error(method, exited_before_responding);
      return pending;
    }
    // Registered before the line is queued, as a quick reply could otherwise arrive before its
    // waiter and be dropped.
    core_->pending.emplace(id, std::move(sender));
  }
  json::Object request;
  request.set("jsonrpc", "2.0");
  request.set("id", id);
  request.set("method", method);
  request.set("params", std::move(params));
  if (!write_line(json::write(json::Value(std::move(request))))) {
    // The line did not go out, so no reply will come; the waiter is taken back to keep the map
    // from growing.
    std::lock_guard lock(core_->pending_mutex);
    core_->pending.erase(id);
    pending.failed_ = gone_error(method, stdin_closed);
    return pending;
  }
  pending.reply_ = std::move(receiver);
  return pending;
}

rt::Awaitable<Result<json::Value>> JsonRpcClient::PendingReply::get() {
  // A request that failed on sending reports it here, so callers handle errors in one place.
  if (failed_) co_return fail(*failed_);
  auto reply = co_await reply_.recv();
  // The sender was dropped without a value, which is how `fail_pending` without a text ends a
  // request.
  if (!reply) co_return fail(gone_error(method_, exited_before_responding));
  if (auto* failure = std::get_if<detail::JsonRpcFailure>(&*reply))
    co_return fail(failure->child_gone ? gone_error(method_, failure->text) : protocol_error(method_, failure->text));
  co_return std::get<json::Value>(std::move(*reply));
}

rt::Awaitable<Result<json::Value>> JsonRpcClient::request(std::string method, json::Value params) const {
  // `pending` has to be a named local: `get` reads its members across the wait, so it must live
  // until the reply is in.
  auto pending = send_request(std::move(method), std::move(params));
  co_return co_await pending.get();
}

void JsonRpcClient::notify(std::string method, std::optional<json::Value> params) const {
  json::Object message;
  message.set("jsonrpc", "2.0");
  message.set("method", std::move(method));
  // Without params the member is left out entirely, whereas `send_request` writes params even when
  // they are null.
  if (params) message.set("params", std::move(*params));
  write_line(json::write(json::Value(std::move(message))));
}

void JsonRpcClient::respond(const json::Value& id, json::Value result) const {
  json::Object message;
  message.set("jsonrpc", "2.0");
  message.set("id", id);
  message.set("result", std::move(result));
  write_line(json::write(json::Value(std::move(message))));
}

void JsonRpcClient::respond_error(const json::Value& id, std::int64_t code, std::string message_text) const {
  json::Object error;
  error.set("code", static_cast<long long>(code));
  error.set("message", std::move(message_text));
  json::Object message;
  message.set("jsonrpc", "2.0");
  message.set("id", id);
  message.set("error", std::move(error));
  write_line(json::write(json::Value(std::move(message))));
}

VoiceRouterGuard JsonRpcClient::set_voice_router(VoiceRouter router) const {
  VoiceRouterGuard guard;
  guard.core_ = core_;
  // The shared overflow flag doubles as the router's identity, and is copied before the router is
  // moved away. If a newer router replaces this one, the older guard sees a different flag and
  // leaves the newer one in place.
  guard.overflow_ = router.overflow;
  std::lock_guard lock(core_->router_mutex);
  core_->router = std::move(router);
  return guard;
}

VoiceRouterGuard& VoiceRouterGuard::operator=(VoiceRouterGuard&& other) noexcept {
  if (this != &other) {
    // Its own router is released before the other's is taken over. The moved-from guard has no
    // core left, so its destructor does nothing.
    release();
    core_ = std::move(other.core_);
    overflow_ = std::move(other.overflow_);
  }
  return *this;
}

VoiceRouterGuard::~VoiceRouterGuard() { release(); }

void VoiceRouterGuard::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->router_mutex);
    if (core_->router && core_->router->overflow == overflow_) core_->router.reset();
  }
  core_.reset();
  overflow_.reset();
}

bool is_app_server_gone(const Error& error) { return error.code() == child_gone_code(); }

// Example: message "bad", code -32600 and data "x" give "bad (code -32600): x". Data that is not a
// string is written as JSON; null or an empty string adds nothing. Without a message string, the
// whole error is given as JSON.
std::string rpc_error_text(const json::Value& error) {
  const auto* message = error.find("message");
  if (message == nullptr || !message->is_string()) return json::write(error);
  std::string text = message->as_string();
  if (const auto* code = error.find("code")) {
    // Only integers that fit an int64 are shown; a code of another kind, such as a string, is left
    // out of the text.
    if (code->kind() == json::Kind::Int) text += fmt::format(" (code {})", code->as_int());
    else if (code->kind() == json::Kind::UInt && code->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      text += fmt::format(" (code {})", code->as_uint());
  }
  if (const auto* data = error.find("data"); data != nullptr && !data->is_null()) {
    auto data_text = data->is_string() ? data->as_string() : json::write(*data);
    if (!data_text.empty()) text += ": " + data_text;
  }
  return text;
}

namespace acp {

std::optional<std::string> model_id_field(const json::Value& value) {
  const auto* member = value.find("modelId");
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

}  // namespace acp

}  // namespace tessarin::harness
