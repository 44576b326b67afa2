// The frame loop over a pair of queues, the table of running calls and the
// coroutine of one call.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json/redact.hpp"
#include "base/log/log.hpp"
#include "base/runtime/detail/race.hpp"
#include "base/runtime/panic.hpp"
#include "base/runtime/strand.hpp"
#include "rpc/detail/call_table.hpp"
#include "rpc/frames.hpp"
#include "rpc/server.hpp"

namespace tessarin::rpc {

namespace detail {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::server";
namespace asio = boost::asio;

// The refusal of a call beyond max_calls_in_flight.
constexpr std::string_view too_many_calls_text = "too many calls in flight on this connection";


// Queues a frame's text, waiting for room only when there is none (a
// reply that fits costs no coroutine of the sink's); false when the
// connection is gone.
rt::Awaitable<bool> send_text(ReplySink& replies, std::string text) {
  if (replies.try_send(text)) co_return true;
  co_return co_await replies.send(std::move(text));
}

// A stream's last frame: `done`, or `err` with the error it failed with (a
// stream that failed does not end normally).
rt::Awaitable<void> end_stream(ReplySink& replies, std::uint64_t id, const RpcError* error) {
  std::string text = error ? write_err_frame(id, error->text()) : write_server_frame(ServerFrame::done_frame(id));
  (void)co_await send_text(replies, std::move(text));
}

}  // namespace

rt::Awaitable<bool> ReplySink::send_prepared(std::uint64_t id, PreparedOk reply) {
  const std::size_t start = reply.finish_frame(id);
  auto& text = reply.text();
  text.erase(0, start);
  return send(std::move(text));
}

rt::Awaitable<bool> ReplySink::send_item(std::string text) { return send_text(*this, std::move(text)); }

rt::Awaitable<bool> ReplySink::send_prepared_item(std::uint64_t id, PreparedOk item) {
  return send_prepared(id, std::move(item));
}

namespace {

class QueueSink final : public ReplySink {
public:
  explicit QueueSink(rt::Sender<std::string> outbound) : outbound_(std::move(outbound)) {}
  rt::Awaitable<bool> send(std::string text) override {
    co_return static_cast<bool>(co_await outbound_.send(std::move(text)));
  }
  // As on the local socket: once queued, an item waits until it is the
  // next one out, so a room that takes its frames slowly holds about one
  // item of each stream (a terminal's batches, however long it prints)
  // rather than a queue full of them.
  rt::Awaitable<bool> send_item(std::string text) override {
    auto sent = co_await outbound_.send(std::move(text));
    if (!sent) co_return false;
    co_await outbound_.drained_to(1);
    co_return !outbound_.is_closed();
  }
  rt::Awaitable<bool> send_prepared_item(std::uint64_t id, PreparedOk item) override {
    const std::size_t start = item.finish_frame(id);
    std::string text = std::move(item.text());
    text.erase(0, start);
    return send_item(std::move(text));
  }

private:
  rt::Sender<std::string> outbound_;
};

// The handler's answer to a call, the resendable way when it has a key. Not
// a coroutine: it hands on the handler's own.
rt::Awaitable<RpcResult<RpcReply>> ask(RpcHandler& handler, std::string method, json::Value params,
                                       std::optional<std::string> resend_key) {
  if (resend_key) return handler.handle_resendable(std::move(*resend_key), std::move(method), std::move(params));
  return handler.handle_request(std::move(method), std::move(params));
}

// The frames of a stream reply, up to its end or the connection's. Each
// item is asked of the stream once the sink has taken the one before.
rt::Awaitable<void> run_stream(ReplySink& replies, std::uint64_t id, ReplyStreamPtr stream) {
  if (stream->opens_with_ok) {
    json::Object announce;
    announce.set("stream", true);
    if (!co_await send_text(replies, write_ok_frame(id, announce))) co_return;
  }
  for (;;) {
    if (stream->prepares_items) {
      auto step = co_await stream->next_prepared();
      if (!step || !*step) {
        co_await end_stream(replies, id, step ? nullptr : &step.error());
        co_return;
      }
      if (!co_await replies.send_prepared_item(id, std::move(**step))) co_return;
    } else {
      auto step = co_await stream->next();
      if (!step || !*step) {
        co_await end_stream(replies, id, step ? nullptr : &step.error());
        co_return;
      }
      if (!co_await replies.send_item(write_item_frame(id, **step))) co_return;
    }
  }
}

}  // namespace

bool running_on(const rt::Executor& strand) {
  const auto* s = strand.target<rt::Strand>();
  return s && s->running_in_this_thread();
}

std::shared_ptr<ReplySink> queue_sink(rt::Sender<std::string> outbound) {
  return std::make_shared<QueueSink>(std::move(outbound));
}

// What the table and a call's coroutine share; touched only on the strand.
struct CallControl {
  CallControl(std::uint64_t id, std::uint64_t serial) : id(id), serial(serial) {}
  asio::cancellation_signal signal;
  std::uint64_t id;
  std::uint64_t serial;
  // The table that lists the call, until it ends, is cancelled or the table
  // stops every call.
  CallTable* table = nullptr;
  bool displaced = false;
  bool stopping = false;
  bool finished = false;

  void end() {
    finished = true;
    if (auto* t = std::exchange(table, nullptr)) t->forget(*this);
  }
};

namespace {

// The bottom of a call's own thread of coroutines: what co_spawn's entry
// point does for a call, without its hops. co_spawn dispatches to the
// executor and takes two work guards (the runtime holds its own work, and a
// call is always started on its strand already), proxies the cancellation
// slot through a second signal, and completes through a dispatched handler;
// each costs strand copies and reference counts on every call.
// These are Asio's own detail classes, as Boost 1.81 (the pinned version)
// has them: a newer Boost is checked against them before it is taken.
using CallThread = asio::awaitable<asio::detail::awaitable_thread_entry_point, rt::Executor>;

// The call itself runs in this coroutine: one frame fewer per call.
CallThread run_call(std::shared_ptr<CallControl> call, std::shared_ptr<RpcHandler> handler,
                    std::shared_ptr<ReplySink> replies, std::string method, json::Value params,
                    std::optional<std::string> resend_key) {
  std::exception_ptr failure;
  try {
    const std::uint64_t id = call->id;
    RpcResult<RpcReply> reply = co_await ask(*handler, std::move(method), std::move(params), std::move(resend_key));
    // A reply that fits in the sink's queue is queued here, without the
    // frames of a send.
    if (!reply) {
      auto text = write_err_frame(id, reply.error().text());
      if (!replies->try_send(text)) (void)co_await replies->send(std::move(text));
    } else if (auto* value = std::get_if<json::Value>(&*reply)) {
      auto text = write_ok_frame(id, *value);
      if (!replies->try_send(text)) (void)co_await replies->send(std::move(text));
    } else if (auto* prepared = std::get_if<PreparedOk>(&*reply)) {
      (void)co_await replies->send_prepared(id, std::move(*prepared));
    } else {
      co_await run_stream(*replies, id, std::move(std::get<ReplyStreamPtr>(*reply)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  call->end();
  if (failure && !(call->stopping && rt::detail::is_operation_aborted(failure)))
    rt::report_panic(failure, std::source_location::current());
}

// Runs `entry` on the calling thread, which runs `strand`, up to its first
// wait; the thread then lives in whatever it waits on. `call`'s signal
// cancels it.
void launch_call(CallThread entry, const rt::Executor& strand, CallControl& call) {
  const auto slot = call.signal.slot();
  asio::detail::awaitable_thread<rt::Executor>(std::move(entry), strand, slot, asio::cancellation_state(slot))
      .launch();
}

}  // namespace

CallTable::CallTable(rt::Executor strand, bool start_inline)
    : strand_(std::move(strand)), start_inline_(start_inline) {}

CallTable::~CallTable() {
  // Normally on the strand (the loop ended or unwound); when a stopping
  // runtime drops the loop's frame elsewhere, the stops go through the strand
  // and are dropped with everything else queued there.
  stop_all();
}

void CallTable::start(std::uint64_t id, const std::shared_ptr<RpcHandler>& handler,
                      const std::shared_ptr<ReplySink>& replies, std::string method, json::Value params,
                      std::optional<std::string> resend_key) {
  auto call = std::allocate_shared<CallControl>(asio::recycling_allocator<CallControl>(), id, next_serial_++);
  call->table = this;
  auto [it, inserted] = running_.try_emplace(id, call);
  if (!inserted) {
    auto& earlier = it->second;
    earlier->displaced = true;
    displaced_.emplace(earlier->serial, std::move(earlier));
    it->second = call;
  }
  // The call's coroutine holds the control from here on (the table holds
  // its own reference): moved in, not copied.
  CallControl& control = *call;
  auto entry =
      run_call(std::move(call), handler, replies, std::move(method), std::move(params), std::move(resend_key));
  // Started on the strand, the call runs at once up to its first wait (and
  // may end, leaving the table, before start returns).
  if (start_inline_) return launch_call(std::move(entry), strand_, control);
  asio::defer(strand_, [strand = strand_, call = &control, entry = std::move(entry)]() mutable {
    // A call stopped before it started never runs; the coroutine, never
    // started, goes with this function, and with it the control.
    if (call->stopping) {
      call->end();
      return;
    }
    launch_call(std::move(entry), strand, *call);
  });
}

void CallTable::forget(CallControl& call) {
  if (call.displaced) {
    displaced_.erase(call.serial);
    return;
  }
  if (auto it = running_.find(call.id); it != running_.end() && it->second.get() == &call) running_.erase(it);
}

void CallTable::cancel(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  // Out of the table before the stop: a call may end inside it.
  auto call = std::move(it->second);
  running_.erase(it);
  call->table = nullptr;
  stop(call, true);
}

void CallTable::stop_all() {
  const bool on_strand = running_on(strand_);
  auto running = std::move(running_);
  auto displaced = std::move(displaced_);
  running_.clear();
  displaced_.clear();
  for (auto* calls : {&running, &displaced}) {
    for (auto& [key, call] : *calls) call->table = nullptr;
    for (auto& [key, call] : *calls) stop(call, on_strand);
  }
}

void CallTable::stop(const std::shared_ptr<CallControl>& call, bool on_strand) {
  if (call->finished || call->stopping) return;
  if (on_strand) {
    call->stopping = true;
    call->signal.emit(asio::cancellation_type::terminal);
    return;
  }
  asio::post(strand_, [call] {
    if (call->finished || call->stopping) return;
    call->stopping = true;
    call->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<std::string> serve_frame_text(std::string_view text, json::Utf8 text_utf8, CallTable& calls,
                                            const std::shared_ptr<RpcHandler>& handler,
                                            const std::shared_ptr<ReplySink>& replies) {
  auto frame = read_client_frame(text, text_utf8);
  if (!frame) {
    // Frames may carry secrets: the log keeps the error's shape, not the values it quotes.
    LOG_WARN(log_target, "rpc: dropping malformed client frame", {"error", json::redact_values(frame.error().message())});
    return std::nullopt;
  }
  if (frame->cancel) {
    calls.cancel(frame->id);
    return std::nullopt;
  }
  if (!frame->method) {
    LOG_WARN(log_target, "rpc: frame has neither method nor cancel", {"id", frame->id});
    return std::nullopt;
  }
  if (calls.in_flight() >= max_calls_in_flight)
    return write_err_frame(frame->id, too_many_calls_text);
  calls.start(frame->id, handler, replies, std::move(*frame->method), std::move(frame->params),
              std::move(frame->resend_key));
  return std::nullopt;
}

}  // namespace detail

rt::Awaitable<void> serve_frames(std::shared_ptr<RpcHandler> handler, rt::Sender<std::string> outbound,
                                 rt::Receiver<std::string> inbound) {
  detail::CallTable calls(co_await boost::asio::this_coro::executor, false);
  const auto replies = detail::queue_sink(std::move(outbound));
  while (auto text = co_await inbound.recv()) {
    std::string_view rest = *text;
    while (auto piece = next_frame_text(rest))
      // Waiting for room for a refusal holds back the reading of more frames.
      if (auto refusal = detail::serve_frame_text(*piece, json::Utf8::unchecked, calls, handler, replies))
        (void)co_await replies->send(std::move(*refusal));
  }
  calls.stop_all();
}

}  // namespace tessarin::rpc
