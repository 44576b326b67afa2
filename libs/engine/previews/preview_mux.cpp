#include "engine/previews/preview_mux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::previews {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t copy_buffer_len = 8192;
// Each direction of a stream's socket pair buffers about this much.
constexpr int pipe_buffer_len = 65536;

bool is_data(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(FrameKind::Data) || kind == static_cast<std::uint8_t>(FrameKind::DataUpgrade);
}
bool is_end(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(FrameKind::End) || kind == static_cast<std::uint8_t>(FrameKind::EndUpgrade);
}
std::uint8_t kind_of(FrameKind plain, bool upgrade) {
  return static_cast<std::uint8_t>(plain) + (upgrade ? 4 : 0);
}

// Takes a Data payload off a receive window shared with the pump.
Result<void> take_window(std::atomic<std::uint32_t>& window, std::size_t len) {
  std::uint32_t current = window.load();
  for (;;) {
    std::uint32_t next = current;
    if (auto taken = take_receive_window(next, len); !taken) return taken;
    if (window.compare_exchange_weak(current, next)) return {};
  }
}

}  // namespace

struct StreamEntry {
  explicit StreamEntry(rt::Sender<MuxFrame> queue, rt::CancellationToken stream_token,
                       rt::OneshotSender<bool> open_reply)
      : inbound(std::move(queue)), token(std::move(stream_token)), reply(std::move(open_reply)) {}

  rt::Sender<MuxFrame> inbound;
  SendWindow send_window{stream_window};
  rt::CancellationToken token;
  std::atomic<std::uint32_t> receive_window{stream_window};

  void answer(bool accepted) {
    std::optional<rt::OneshotSender<bool>> taken;
    {
      std::lock_guard lock(reply_mutex);
      taken.swap(reply);
    }
    if (taken) taken->send(accepted);
  }

private:
  std::mutex reply_mutex;
  std::optional<rt::OneshotSender<bool>> reply;
};

struct PreviewMux::State {
  explicit State(const rt::Executor& executor) : ex(executor), io(rt::io_executor_of(executor)) {}
  rt::Executor ex;
  rt::IoExecutor io;
  std::shared_ptr<PreviewServices> services;
  bool odd_ids = true;
  rt::CancellationToken token;
  const rt::Clock* clock = nullptr;
  rt::TaskTracker* tasks = nullptr;
  rt::Sender<MuxFrame> outbound;
  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex table_mutex;
  std::map<std::uint32_t, std::shared_ptr<StreamEntry>> table;
};

namespace {

using State = PreviewMux::State;

rt::Awaitable<Result<void>> send_frame(const std::shared_ptr<State>& s, MuxFrame frame) {
  if (s->token.is_cancelled()) co_return fail("preview connection closed");
  Result<void> sent = co_await rt::with_cancel(s->token, s->outbound.send(std::move(frame)));
  if (!sent && s->token.is_cancelled()) co_return fail("preview connection closed");
  co_return sent;
}

// One direction of a stream. The first to fail cancels the stream, which
// cuts the other short; a direction cut short ends with an error instead of
// unwinding, so that both outcomes are collected.
rt::Awaitable<Result<void>> settled(rt::Awaitable<Result<void>> direction, rt::CancellationToken token) {
  Result<void> done = fail("preview stream cancelled");
  try {
    done = co_await std::move(direction);
  } catch (const boost::system::system_error&) {
  }
  if (!done) token.cancel();
  co_return done;
}

void remove_entry(const std::shared_ptr<State>& s, std::uint32_t id, const std::shared_ptr<StreamEntry>& entry) {
  std::lock_guard lock(s->table_mutex);
  auto at = s->table.find(id);
  if (at != s->table.end() && at->second == entry) s->table.erase(at);
}

std::shared_ptr<StreamEntry> find_entry(const std::shared_ptr<State>& s, std::uint32_t id) {
  std::lock_guard lock(s->table_mutex);
  auto at = s->table.find(id);
  return at == s->table.end() ? nullptr : at->second;
}

// Local bytes to the other side: one read, one Data frame, its length taken
// from the send window first; End once the user's side has no more.
rt::Awaitable<Result<void>> pump_outbound(std::shared_ptr<State> s, std::shared_ptr<StreamEntry> entry,
                                          PipeSocket& end, std::uint32_t id, bool upgrade) {
  std::vector<std::uint8_t> buffer(max_frame_payload);
  for (;;) {
    auto [ec, got] = co_await end.async_read_some(asio::buffer(buffer), use_tuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) {
      // A stream dropped unfinished cancels before it closes its end: the
      // close is no end of its bytes, and the stream is reset instead.
      if (entry->token.is_cancelled()) co_return fail("preview stream dropped");
      MuxFrame last{.kind = kind_of(FrameKind::End, upgrade), .stream_id = id, .payload = {}};
      Result<void> sent = co_await send_frame(s, std::move(last));
      co_return sent;
    }
    if (ec) co_return std::unexpected(Error(ec.message(), ec));
    co_await entry->send_window.take(static_cast<std::uint32_t>(got));
    MuxFrame data{.kind = kind_of(FrameKind::Data, upgrade),
                  .stream_id = id,
                  .payload = std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(got))};
    Result<void> sent = co_await send_frame(s, std::move(data));
    if (!sent) co_return sent;
  }
}

// The other side's frames to the local user; a Credit for every Data once
// all of it is in the pipe.
rt::Awaitable<Result<void>> pump_inbound(std::shared_ptr<State> s, std::shared_ptr<StreamEntry> entry,
                                         PipeSocket& end, rt::Receiver<MuxFrame>& inbound, std::uint32_t id) {
  for (;;) {
    std::optional<MuxFrame> frame = co_await inbound.recv();
    if (!frame) co_return fail("preview stream closed");
    if (is_end(frame->kind)) {
      boost::system::error_code ignored;
      end.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return Result<void>{};
    }
    const auto len = static_cast<std::uint32_t>(frame->payload.size());
    auto [ec, put] = co_await asio::async_write(end, asio::buffer(frame->payload), use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(Error(ec.message(), ec));
    entry->receive_window.fetch_add(len);
    Result<void> sent = co_await send_frame(s, credit_frame(id, len));
    if (!sent) co_return sent;
  }
}

rt::Awaitable<void> pump_stream(std::shared_ptr<State> s, std::shared_ptr<StreamEntry> entry, PipeSocket end,
                                rt::Receiver<MuxFrame> inbound, std::uint32_t id, bool upgrade) {
  const rt::CancellationToken token = entry->token;
  auto both = [&]() -> rt::Awaitable<bool> {
    auto [out, in] = co_await (settled(pump_outbound(s, entry, end, id, upgrade), token) &&
                               settled(pump_inbound(s, entry, end, inbound, id), token));
    co_return out.has_value() && in.has_value();
  };
  Result<bool> finished = co_await rt::with_cancel(token, both());
  remove_entry(s, id, entry);
  if (!(finished && *finished)) {
    MuxFrame reset{.kind = static_cast<std::uint8_t>(FrameKind::Reset), .stream_id = id, .payload = {}};
    (void)co_await send_frame(s, std::move(reset));
  }
  boost::system::error_code ignored;
  end.close(ignored);
}

struct Registered {
  PreviewStream stream;
  rt::OneshotReceiver<bool> reply;
};

Result<Registered> register_stream(const std::shared_ptr<State>& s, std::uint32_t id, bool upgrade) {
  std::lock_guard lock(s->table_mutex);
  if (s->table.size() >= max_mux_streams || s->table.contains(id)) return fail("preview stream limit reached");
  PipeSocket user_end(s->io);
  PipeSocket pump_end(s->io);
  boost::system::error_code ec;
  asio::local::connect_pair(user_end, pump_end, ec);
  if (ec) return std::unexpected(Error(ec.message(), ec));
  for (PipeSocket* end : {&user_end, &pump_end}) {
    end->set_option(asio::socket_base::send_buffer_size(pipe_buffer_len / 2), ec);
    end->set_option(asio::socket_base::receive_buffer_size(pipe_buffer_len / 2), ec);
  }
  auto queue = rt::channel<MuxFrame>(stream_queue_len);
  auto reply = rt::oneshot<bool>();
  auto entry = std::make_shared<StreamEntry>(std::move(queue.sender), s->token.child(), std::move(reply.sender));
  s->table.emplace(id, entry);
  PreviewStream stream(std::move(user_end), entry->token);
  (void)s->tasks->spawn(s->ex, pump_stream(s, entry, std::move(pump_end), std::move(queue.receiver), id, upgrade));
  return Registered{.stream = std::move(stream), .reply = std::move(reply.receiver)};
}

// Copies one way until `from` ends, then shuts down `to`'s writing side.
rt::Awaitable<Result<void>> copy_to_service(PreviewStream& from, Socket& to) {
  std::vector<std::uint8_t> buffer(copy_buffer_len);
  for (;;) {
    Result<std::size_t> got = co_await from.read_some(buffer);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    auto [ec, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), *got), use_tuple);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(Error(ec.message(), ec));
  }
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return Result<void>{};
}

rt::Awaitable<Result<void>> copy_from_service(Socket& from, PreviewStream& to) {
  std::vector<std::uint8_t> buffer(copy_buffer_len);
  for (;;) {
    auto [ec, got] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    throw_if_aborted(ec);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(Error(ec.message(), ec));
    Result<void> put = co_await to.write(std::span<const std::uint8_t>(buffer.data(), got));
    if (!put) co_return put;
  }
  to.shutdown();
  co_return Result<void>{};
}

// A stream the other side opened: the service connected within 5 s, then
// Accept, then bytes both ways. Any failure drops the stream, which resets
// it.
rt::Awaitable<void> serve_stream(std::shared_ptr<State> s, PreviewStream stream, std::string service_id,
                                 std::uint32_t id) {
  const rt::CancellationToken token = stream.token();
  auto work = [&]() -> rt::Awaitable<void> {
    Result<Socket> service =
        co_await rt::with_timeout(*s->clock, service_connect_timeout, s->services->connect(service_id));
    if (!service) co_return;
    MuxFrame accept{.kind = static_cast<std::uint8_t>(FrameKind::Accept), .stream_id = id, .payload = {}};
    Result<void> accepted = co_await send_frame(s, std::move(accept));
    if (!accepted) co_return;
    (void)co_await (settled(copy_to_service(stream, *service), token) &&
                    settled(copy_from_service(*service, stream), token));
  };
  (void)co_await rt::with_cancel(token, work());
}

void teardown(const std::shared_ptr<State>& s) {
  s->token.cancel();
  std::map<std::uint32_t, std::shared_ptr<StreamEntry>> entries;
  {
    std::lock_guard lock(s->table_mutex);
    entries.swap(s->table);
  }
  for (auto& [id, entry] : entries) entry->token.cancel();
}

// One frame from the other side; an error ends the connection.
rt::Awaitable<Result<void>> dispatch(const std::shared_ptr<State>& s, MuxFrame frame) {
  const std::uint8_t kind = frame.kind;
  if (kind == static_cast<std::uint8_t>(FrameKind::Open) || kind == static_cast<std::uint8_t>(FrameKind::OpenUpgrade)) {
    Result<std::string> service_id = check_open(frame, s->odd_ids);
    if (!service_id) co_return std::unexpected(service_id.error());
    const bool upgrade = kind == static_cast<std::uint8_t>(FrameKind::OpenUpgrade);
    Result<Registered> registered = register_stream(s, frame.stream_id, upgrade);
    if (!registered) {
      MuxFrame refusal{.kind = static_cast<std::uint8_t>(FrameKind::Reset), .stream_id = frame.stream_id, .payload = {}};
      Result<void> sent = co_await send_frame(s, std::move(refusal));
      co_return sent;
    }
    PreviewStream stream = std::move(registered->stream);
    (void)s->tasks->spawn(s->ex, serve_stream(s, std::move(stream), std::move(*service_id), frame.stream_id));
    co_return Result<void>{};
  }
  std::shared_ptr<StreamEntry> entry = find_entry(s, frame.stream_id);
  if (!entry) co_return Result<void>{};  // frames for a stream that just ended are normal
  if (is_data(kind) || is_end(kind)) {
    if (is_data(kind)) {
      if (auto taken = take_window(entry->receive_window, frame.payload.size()); !taken) co_return taken;
    } else {
      frame.payload.clear();
    }
    if (entry->inbound.try_send(std::move(frame)) != rt::TrySend::sent) entry->token.cancel();
    co_return Result<void>{};
  }
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Reset:
      entry->token.cancel();
      entry->answer(false);
      co_return Result<void>{};
    case FrameKind::Credit:
      co_return entry->send_window.credit(frame);
    case FrameKind::Accept:
      entry->answer(true);
      co_return Result<void>{};
    default:
      co_return fail("unknown preview frame");
  }
}

// The writer and the reader hold the carrier; it goes, and the other side
// sees the end, once both have stopped.
rt::Awaitable<void> run_writer(std::shared_ptr<State> s, std::shared_ptr<MuxTransport> transport,
                               rt::Receiver<MuxFrame> queue) {
  for (;;) {
    Result<std::optional<MuxFrame>> next = co_await rt::with_cancel(s->token, queue.recv());
    if (!next || !*next) break;
    Result<void> sent = co_await rt::with_cancel(s->token, transport->send(encode_frame(**next)));
    if (!sent) break;
  }
  s->token.cancel();
}

rt::Awaitable<void> run_reader(std::shared_ptr<State> s, std::shared_ptr<MuxTransport> transport) {
  for (;;) {
    Result<std::vector<std::uint8_t>> bytes = co_await rt::with_cancel(s->token, transport->recv());
    if (!bytes) break;
    Result<MuxFrame> frame = decode_frame(*bytes);
    if (!frame) break;
    Result<void> handled = co_await dispatch(s, std::move(*frame));
    if (!handled) break;
  }
  teardown(s);
}

}  // namespace

PreviewMux PreviewMux::start(const rt::Executor& ex, MuxOptions options) {
  auto s = std::make_shared<State>(ex);
  s->services = std::move(options.services);
  s->odd_ids = options.odd_ids;
  s->token = std::move(options.token);
  s->clock = &options.clock.get();
  s->tasks = options.tasks;
  s->next_id = options.first_stream_id.value_or(options.odd_ids ? 1 : 2);
  auto queue = rt::channel<MuxFrame>(outbound_queue_len);
  s->outbound = std::move(queue.sender);
  (void)s->tasks->spawn(ex, run_writer(s, options.transport, std::move(queue.receiver)));
  (void)s->tasks->spawn(ex, run_reader(s, std::move(options.transport)));
  return PreviewMux(std::move(s));
}

rt::Awaitable<Result<PreviewStream>> PreviewMux::open_stream(std::string service_id, bool upgrade) const {
  const std::shared_ptr<State> s = state_;
  if (service_id.empty() || service_id.size() > max_service_id_len) co_return fail("invalid preview service id");
  const std::uint64_t id = s->next_id.fetch_add(2);
  if (id > last_stream_id) co_return fail("preview stream ids exhausted");
  const auto stream_id = static_cast<std::uint32_t>(id);
  Result<Registered> registered = register_stream(s, stream_id, upgrade);
  if (!registered) co_return std::unexpected(registered.error());
  PreviewStream stream = std::move(registered->stream);
  rt::OneshotReceiver<bool> reply = std::move(registered->reply);
  MuxFrame open{.kind = kind_of(FrameKind::Open, upgrade),
                .stream_id = stream_id,
                .payload = std::vector<std::uint8_t>(service_id.begin(), service_id.end())};
  Result<void> sent = co_await send_frame(s, std::move(open));
  if (!sent) co_return std::unexpected(sent.error());
  Result<std::optional<bool>> answer = co_await rt::with_timeout(*s->clock, open_reply_timeout, reply.recv());
  if (!answer) co_return fail("deadline has elapsed");
  if (!*answer) co_return fail("channel closed");
  if (!**answer) co_return fail("preview service unavailable");
  co_return std::move(stream);
}

bool PreviewMux::is_closed() const { return state_->token.is_cancelled(); }

std::size_t PreviewMux::live_streams() const {
  std::lock_guard lock(state_->table_mutex);
  return state_->table.size();
}

Result<PreviewMux> start_loopback_pair(const rt::Executor& ex, std::shared_ptr<PreviewServices> services,
                                       const rt::CancellationToken& parent, const rt::Clock& clock,
                                       rt::TaskTracker& tasks) {
  PipeSocket first(rt::io_executor_of(ex));
  PipeSocket second(rt::io_executor_of(ex));
  boost::system::error_code ec;
  asio::local::connect_pair(first, second, ec);
  if (ec) return std::unexpected(Error(ec.message(), ec));
  PreviewMux opener = PreviewMux::start(ex, {.transport = std::make_shared<PipeTransport<PipeSocket>>(std::move(first)),
                                             .services = services,
                                             .odd_ids = true,
                                             .token = parent.child(),
                                             .clock = clock,
                                             .tasks = &tasks,
                                             .first_stream_id = std::nullopt});
  (void)PreviewMux::start(ex, {.transport = std::make_shared<PipeTransport<PipeSocket>>(std::move(second)),
                               .services = std::move(services),
                               .odd_ids = false,
                               .token = parent.child(),
                               .clock = clock,
                               .tasks = &tasks,
                               .first_stream_id = std::nullopt});
  return opener;
}

}  // namespace tessarin::engine::previews
