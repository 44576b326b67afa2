// A stand-in for the running engine, for the MCP bridge's tests: the
// project's own RPC server on 127.0.0.1 with a scripted handler. It records
// every call (method and params, in arrival order), answers each method as
// told (a value, an error, a stream of items, a stream that stays silent, a
// reply held until the test releases it; or one answer after another, call by
// call), refuses a token it was not given,
// and can drop every connection and come back on the same port.
//
// Header-only. The server runs on a runtime of its own with worker threads;
// the methods are safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "rpc/handler.hpp"
#include "rpc/server.hpp"

namespace tessarin::test {

class FakeEngine {
public:
  struct Reply {
    json::Value value;
  };
  struct Refuse {
    rpc::RpcError error;
  };
  // A stream: these items, then done (or, with `stays_open`, silence).
  struct Items {
    std::vector<json::Value> items;
    bool stays_open = false;
  };
  // A stream that opens and never sends anything.
  struct Silent {};
  // A reply that waits for release_held().
  struct Hold {
    json::Value value;
  };
  using Answer = std::variant<Reply, Refuse, Items, Silent, Hold>;

  struct Call {
    std::string method;
    json::Value params;
  };

  explicit FakeEngine(std::string token = std::string(64, 'f')) : token_(std::move(token)) { start(); }
  ~FakeEngine() { stop(); }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }

  // How `method` is answered from now on; unscripted methods get "unknown method".
  void answer(std::string method, Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->sequences.erase(method);
    state_->answers.insert_or_assign(std::move(method), std::move(answer));
  }
  // The calls of `method` get these answers in turn; the last one stays.
  void answer_each(std::string method, std::vector<Answer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers.erase(method);
    state_->sequences.insert_or_assign(std::move(method), std::move(answers));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.method);
    return out;
  }
  // Held replies waiting now.
  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
  }
  void release_held() {
    std::vector<rt::OneshotSender<bool>> held;
    {
      std::lock_guard lock(state_->mutex);
      held.swap(state_->held);
    }
    for (auto& h : held) h.send(true);
  }
  // Connections past their upgrade, being served now.
  std::size_t connections() const { return counts_->connections.load(); }

  // Ends the server and every connection (held replies are never sent);
  // the port stays this fake's.
  void stop() {
    if (!running_) return;
    server_.abort();
    (void)rt::block_on(runtime_, server_.join());
    running_ = false;
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  // Serves again on the same port (the first start takes a free one),
  // optionally with another token.
  void start(std::optional<std::string> token = std::nullopt) { start_on(-1, std::move(token)); }
  // Serves again on the same port with no moment in between where a dial
  // is refused: the listening socket is kept, so a client that redials at
  // once waits in its backlog for the new server.
  void restart(std::optional<std::string> token = std::nullopt) {
    int kept = running_ ? ::dup(listen_fd_) : -1;
    stop();
    start_on(kept, std::move(token));
  }

private:
  void start_on(int kept, std::optional<std::string> token) {
    if (token) token_ = std::move(*token);
    int fd = kept;
    if (fd < 0) {
      // Bound here with SO_REUSEADDR, so that a later start gets the same
      // port while the old connections linger in TIME_WAIT.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "bind: errno " << errno;
      ASSERT_EQ(::listen(fd, 128), 0);
    }
    listen_fd_ = fd;
    auto listener = rpc::RpcListener::adopt_native(runtime_.executor(), fd);
    ASSERT_TRUE(listener) << listener.error().message();
    port_ = listener->port();
    counts_ = std::make_shared<rpc::RpcServerCounts>();
    server_ = rt::spawn(runtime_.executor(),
                        rpc::run_rpc_accept_loop(std::move(*listener), std::make_shared<const std::string>(token_),
                                                 std::make_shared<Handler>(state_), rt::system_clock(), counts_));
    running_ = true;
  }
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::map<std::string, std::vector<Answer>> sequences;
    std::vector<Call> calls;
    std::vector<rt::OneshotSender<bool>> held;
    std::vector<rt::OneshotSender<bool>> silent;  // never sent: keeps silent streams waiting
  };

  class ItemStream final : public rpc::ReplyStream {
  public:
    ItemStream(std::vector<json::Value> items, std::optional<rt::OneshotReceiver<bool>> never)
        : items_(std::move(items)), never_(std::move(never)) {}
    rt::Awaitable<rpc::StreamStep> next() override {
      if (next_ == items_.size()) {
        if (never_) (void)co_await never_->recv();
        co_return std::optional<json::Value>();
      }
      co_return std::optional<json::Value>(items_[next_++]);
    }

  private:
    std::vector<json::Value> items_;
    std::optional<rt::OneshotReceiver<bool>> never_;
    std::size_t next_ = 0;
  };

  class SilentStream final : public rpc::ReplyStream {
  public:
    explicit SilentStream(rt::OneshotReceiver<bool> never) : never_(std::move(never)) {}
    rt::Awaitable<rpc::StreamStep> next() override {
      (void)co_await never_.recv();
      co_return std::optional<json::Value>();
    }

  private:
    rt::OneshotReceiver<bool> never_;
  };

  class Handler final : public rpc::RpcHandler {
  public:
    explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
    rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override {
      std::optional<Answer> answer;
      std::optional<rt::OneshotReceiver<bool>> wait;
      {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back({method, params});
        if (auto it = state_->answers.find(method); it != state_->answers.end()) answer = it->second;
        if (auto it = state_->sequences.find(method); it != state_->sequences.end() && !it->second.empty()) {
          answer = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
        const auto* items = answer ? std::get_if<Items>(&*answer) : nullptr;
        if (answer && (std::holds_alternative<Hold>(*answer) || std::holds_alternative<Silent>(*answer) ||
                       (items && items->stays_open))) {
          auto gate = rt::oneshot<bool>();
          (std::holds_alternative<Hold>(*answer) ? state_->held : state_->silent).push_back(std::move(gate.sender));
          wait.emplace(std::move(gate.receiver));
        }
      }
      if (!answer) co_return rpc::rpc_fail(rpc::RpcError::unknown_method(method));
      if (auto* reply = std::get_if<Reply>(&*answer)) co_return rpc::RpcReply(std::move(reply->value));
      if (auto* refuse = std::get_if<Refuse>(&*answer)) co_return rpc::rpc_fail(std::move(refuse->error));
      if (auto* items = std::get_if<Items>(&*answer))
        co_return rpc::RpcReply(std::make_unique<ItemStream>(std::move(items->items), std::move(wait)));
      if (std::holds_alternative<Silent>(*answer))
        co_return rpc::RpcReply(std::make_unique<SilentStream>(std::move(*wait)));
      if (!co_await wait->recv()) {
        // Dropped by a stop, not released: the reply is never sent. Wait
        // until the connection's own abort ends this request.
        auto never = rt::oneshot<bool>();
        {
          std::lock_guard lock(state_->mutex);
          state_->silent.push_back(std::move(never.sender));
        }
        (void)co_await never.receiver.recv();
        co_return rpc::rpc_fail(rpc::RpcError::message("stopped"));
      }
      co_return rpc::RpcReply(std::move(std::get<Hold>(*answer).value));
    }

  private:
    std::shared_ptr<State> state_;
  };

  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::string token_;
  int listen_fd_ = -1;  // owned by the running server's listener
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<rpc::RpcServerCounts> counts_;
  std::uint16_t port_ = 0;
  rt::JoinHandle<void> server_;
  bool running_ = false;
};

}  // namespace tessarin::test
