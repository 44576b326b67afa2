#include "mcp/bridge/run_bridge.hpp"

#include "mcp/proxy/mcp_proxy.hpp"

#include <string>

#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/text/utf8.hpp"
#include "mcp/bridge/line.hpp"
#include "mcp/bridge/stdio.hpp"
#include "mcp/jsonrpc/dispatch.hpp"

namespace tessarin::mcp {

constexpr std::string_view log_target = "tessarin_mcp::jsonrpc";

namespace {

// The writer: one line and "\n" per reply, in the order sent; ends when every
// sender is gone, or at once when a write fails (later replies are lost).
rt::Awaitable<void> write_replies(rt::Receiver<std::string> replies, std::shared_ptr<bridge::StdioEnd> output) {
  for (;;) {
    std::optional<std::string> line = co_await replies.recv();
    if (!line) co_return;
    std::string text = std::move(*line);
    text.push_back('\n');
    if (!co_await output->write_all(text)) co_return;
  }
}

rt::Awaitable<void> serve_request(std::shared_ptr<McpTools> tools, bridge::RequestLine request,
                                  rt::Sender<std::string> replies) {
  auto response = co_await jsonrpc::dispatch(std::move(tools), std::move(request.method), std::move(request.id),
                                             std::move(request.params));
  (void)co_await replies.send(json::write(response));
}

}  // namespace

rt::Awaitable<void> run_mcp_bridge(BridgeSettings settings, env::Environment env, BridgeStreams streams,
                                   const rt::Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto link = std::make_shared<EngineLink>(std::move(settings), env, clock);
  auto tools = std::make_shared<McpTools>(std::move(link), std::move(env));
  rt::TaskTracker warm_up;
  if (automation_run_from_env(tools->env) && tools->link->chat_id()) {
    // The servers start while the agent is still initializing.
    tools->proxy =
        std::make_shared<McpProxy>(tools->link, tools->env.raw("TESSARIN_AUTOMATION_RUN").value_or(""), tools->env);
    (void)warm_up.spawn(ex, [proxy = tools->proxy]() -> rt::Awaitable<void> { (void)co_await proxy->start(); });
  }

  auto channel = rt::channel<std::string>(reply_channel_capacity);
  std::optional<rt::Sender<std::string>> replies(std::move(channel.sender));
  auto output = std::make_shared<bridge::StdioEnd>(ex, streams.output_fd);
  bridge::StdioEnd input(ex, streams.input_fd);
  auto writer = rt::spawn(ex, write_replies(std::move(channel.receiver), output));
  rt::TaskTracker requests;

  // Lines are split here rather than by a buffered reader so that a line has
  // no length limit and the last one may lack its "\n".
  std::string buffer;
  bool input_open = true;
  while (input_open) {
    auto chunk = co_await input.read_some();
    if (chunk) buffer += *chunk;
    else input_open = false;
    std::size_t start = 0;
    bool stop = false;
    while (!stop) {
      auto end = buffer.find('\n', start);
      bool last = false;
      if (end == std::string::npos) {
        if (input_open || start == buffer.size()) break;
        end = buffer.size();  // the last line may end without "\n"
        last = true;
      }
      std::string_view line(buffer.data() + start, end - start);
      start = last ? end : end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line that is not UTF-8 ends the input like a failed read.
      if (!text::is_valid_utf8(line)) {
        stop = true;
        break;
      }
      auto action = bridge::classify_line(line);
      if (auto* request = std::get_if<bridge::RequestLine>(&action)) {
        (void)requests.spawn(ex, serve_request(tools, std::move(*request), *replies));
      } else if (auto* reply = std::get_if<bridge::ReplyLine>(&action)) {
        (void)co_await replies->send(std::move(reply->text));
      } else if (auto* note = std::get_if<bridge::NotificationLine>(&action)) {
        LOG_DEBUG(log_target, "mcp: notification", {"method", note->method});
      }
    }
    buffer.erase(0, start);
    if (stop) break;
  }

  // Draining: the writer ends once every request task has sent its reply
  // and let go of its sender.
  replies.reset();
  (void)co_await writer.join();
  co_await requests.wait();
}

}  // namespace tessarin::mcp
