// JSON-RPC 2.0 over an agent child's standard streams, one compact JSON
// object per line: numbered requests matched to their replies, the agent's
// own requests and notifications handed to the owner in order, and every
// waiting caller failed once the child is gone.
//
// JsonRpcClient is a cheap shared handle: copies are used from many tasks at
// once and every method is safe from any thread. A writer task and a reader
// task run on the runtime until their pipe ends; dropping the last handle
// ends the writer, which closes the child's standard input. The client never
// starts, signals or waits for the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::harness {

// A request from the child: its id exactly as received.
struct JsonRpcRequest {
  std::string method;
  json::Value id;
  json::Value params;
};
struct JsonRpcNotification {
  std::string method;
  json::Value params;
};
// The child's output ended; always the last item.
struct JsonRpcClosed {};
using JsonRpcIncoming = std::variant<JsonRpcRequest, JsonRpcNotification, JsonRpcClosed>;

// A subscriber for realtime voice traffic ("thread/realtime/…" and
// "account/updated" notifications).
struct VoiceRouter {
  rt::Sender<JsonRpcIncoming> sender;
  std::shared_ptr<std::atomic<bool>> overflow = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> wake;
};

class JsonRpcClient;

namespace detail {
struct JsonRpcCore;
struct JsonRpcWriter;
// A request that got no result: the server's error text, or the child gone.
struct JsonRpcFailure {
  std::string text;
  bool child_gone = false;
};
}  // namespace detail

// Removes its router when dropped, unless a newer one replaced it.
class VoiceRouterGuard {
public:
  VoiceRouterGuard() = default;
  VoiceRouterGuard(VoiceRouterGuard&&) noexcept = default;
  VoiceRouterGuard& operator=(VoiceRouterGuard&&) noexcept;
  VoiceRouterGuard(const VoiceRouterGuard&) = delete;
  VoiceRouterGuard& operator=(const VoiceRouterGuard&) = delete;
  ~VoiceRouterGuard();

private:
  friend class JsonRpcClient;
  std::shared_ptr<detail::JsonRpcCore> core_;
  std::shared_ptr<std::atomic<bool>> overflow_;
  void release();
};

class JsonRpcClient {
public:
  struct Started;

  // An empty handle; only handles from `start` (and their copies) work.
  JsonRpcClient() = default;

  // Starts the writer on `child_stdin` and the reader on `child_stdout`.
  // Lines announcing an ACP sign-in link go to `on_sign_in_link`.
  static Started start(const rt::Executor& executor, fs::UniqueFd child_stdin, fs::UniqueFd child_stdout,
                       std::function<void(std::string)> on_sign_in_link = {});

  // A request registered and written now; its reply is awaited later.
  class PendingReply {
  public:
    rt::Awaitable<Result<json::Value>> get();

  private:
    friend class JsonRpcClient;
    std::string method_;
    std::optional<Error> failed_;
    rt::OneshotReceiver<std::variant<json::Value, detail::JsonRpcFailure>> reply_;
  };

  PendingReply send_request(std::string method, json::Value params) const;
  // No time limit: waits for the reply or for the child to be gone.
  rt::Awaitable<Result<json::Value>> request(std::string method, json::Value params) const;
  // Fire and forget: dropped silently once the writer has ended.
  void notify(std::string method, std::optional<json::Value> params = std::nullopt) const;
  void respond(const json::Value& id, json::Value result) const;
  void respond_error(const json::Value& id, std::int64_t code, std::string message) const;

  [[nodiscard]] VoiceRouterGuard set_voice_router(VoiceRouter router) const;

private:
  // Whether the writer took the line.
  bool write_line(std::string line) const;

  std::shared_ptr<detail::JsonRpcCore> core_;
  // Held by handles only: the last handle gone closes the writer channel.
  std::shared_ptr<detail::JsonRpcWriter> writer_;
};

struct JsonRpcClient::Started {
  JsonRpcClient client;
  rt::Receiver<JsonRpcIncoming> incoming;
};

// Whether a failed request failed because the child is gone ("app-server
// exited before responding", "app-server stdin closed"): told by the error's
// code, so an error the server answered with never counts, whatever it says.
bool is_app_server_gone(const Error& error);

// The text of an "error" member of a response: "{message} (code {code}):
// {data}" from an error object, else the member's compact JSON.
std::string rpc_error_text(const json::Value& error);

namespace acp {

std::optional<std::string> model_id_field(const json::Value& value);

}  // namespace acp

}  // namespace tessarin::harness
