// The frame loop of one connection and the task of one call.
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "rpc/frames.hpp"
#include "rpc/server.hpp"

namespace tessarin::rpc {

namespace {

constexpr const char* log_target = "tessarin_rpc::server";

// The one method whose stream opens with {"ok":{"stream":true}}.
constexpr std::string_view announced_stream_method = "WatchCheckoutChangeRequest";

// Serializes `frame` and queues it, waiting for room; ConnectionClosed when
// the connection is gone.
rt::Awaitable<RpcResult<void>> send_server_frame(rt::Sender<std::string>& outbound, const ServerFrame& frame) {
  std::string text = write_server_frame(frame);
  if (!co_await outbound.send(std::move(text))) co_return rpc_fail(RpcError::connection_closed());
  co_return RpcResult<void>{};
}

rt::Awaitable<void> run_request(std::shared_ptr<RpcHandler> handler, rt::Sender<std::string> outbound,
                                std::uint64_t id, std::string method, json::Value params) {
  auto reply = co_await handler->handle_request(method, std::move(params));
  if (!reply) {
    (void)co_await send_server_frame(outbound, ServerFrame::err_frame(id, reply.error().text()));
    co_return;
  }
  if (auto* value = std::get_if<json::Value>(&*reply)) {
    (void)co_await send_server_frame(outbound, ServerFrame::ok_frame(id, std::move(*value)));
    co_return;
  }
  auto stream = std::move(std::get<ReplyStreamPtr>(*reply));
  if (method == announced_stream_method) {
    json::Object announce;
    announce.set("stream", true);
    if (!co_await send_server_frame(outbound, ServerFrame::ok_frame(id, std::move(announce)))) co_return;
  }
  for (;;) {
    auto step = co_await stream->next();
    if (!step) {
      // A stream that failed ends with its error, not with a normal end.
      (void)co_await send_server_frame(outbound, ServerFrame::err_frame(id, step.error().text()));
      co_return;
    }
    if (!*step) {
      (void)co_await send_server_frame(outbound, ServerFrame::done_frame(id));
      co_return;
    }
    if (!co_await send_server_frame(outbound, ServerFrame::item_frame(id, std::move(**step)))) co_return;
  }
}

// The running calls of one connection. Destroying it stops them all, so no
// call outlives its connection's frame loop, however the loop ends.
class RequestTable {
public:
  RequestTable() = default;
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;
  ~RequestTable() {
    for (auto& [id, handle] : running_) handle.abort();
    for (auto& handle : displaced_) handle.abort();
  }

  void prune() {
    std::erase_if(running_, [](const auto& entry) { return entry.second.is_finished(); });
    std::erase_if(displaced_, [](const rt::AbortHandle& h) { return h.is_finished(); });
  }

  void cancel(std::uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    it->second.abort();
    running_.erase(it);
  }

  // A later call with a running call's id takes the id over; the earlier one
  // runs on but can no longer be cancelled by id.
  void insert(std::uint64_t id, rt::AbortHandle handle) {
    auto [it, inserted] = running_.try_emplace(id, handle);
    if (!inserted) {
      displaced_.push_back(std::move(it->second));
      it->second = std::move(handle);
    }
  }

private:
  std::unordered_map<std::uint64_t, rt::AbortHandle> running_;
  std::vector<rt::AbortHandle> displaced_;
};

}  // namespace

rt::Awaitable<void> serve_frames(std::shared_ptr<RpcHandler> handler, rt::Sender<std::string> outbound,
                                 rt::Receiver<std::string> inbound) {
  auto ex = co_await boost::asio::this_coro::executor;
  RequestTable requests;
  while (auto text = co_await inbound.recv()) {
    for_each_frame_text(*text, [&](std::string_view piece) {
      auto frame = read_client_frame(piece);
      if (!frame) {
        LOG_WARN(log_target, "rpc: dropping malformed client frame", {"error", frame.error().message()});
        return;
      }
      requests.prune();
      if (frame->cancel) {
        requests.cancel(frame->id);
        return;
      }
      if (!frame->method) {
        LOG_WARN(log_target, "rpc: frame has neither method nor cancel", {"id", frame->id});
        return;
      }
      auto task = rt::spawn(ex, run_request(handler, outbound, frame->id, std::move(*frame->method),
                                            std::move(frame->params)));
      requests.insert(frame->id, task.abort_handle());
    });
  }
}

}  // namespace tessarin::rpc
