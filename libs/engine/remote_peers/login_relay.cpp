#include "engine/remote_peers/login_relay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "base/fs/descriptors.hpp"
#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/runtime/abort_on_exit.hpp"
#include "base/runtime/semaphore.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::string_view log_target = "tessarin_engine::remote_peers";
constexpr std::string_view forward_log_target = "tessarin_preview::login";
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string in_use_text(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is already in use on this device, so the sign-in can't finish here. Quit whatever is using it and try again.";
}

// The copy of one browser connection to the other device and back.
rt::Awaitable<void> carry(tcp::socket socket, ByteStream stream) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  auto back = rt::spawn(ex, [shared, in = std::move(stream.in)]() mutable -> rt::Awaitable<void> {
    while (auto chunk = co_await in.recv()) {
      boost::system::error_code ec;
      co_await asio::async_write(*shared, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    shared->shutdown(tcp::socket::shutdown_send, ignored);
  });
  // A forward cut short takes the way back, and with it the socket, along.
  const rt::AbortOnExit back_ends(back.abort_handle());
  std::string buf(16 * 1024, '\0');
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await shared->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (!co_await stream.out.send(buf.substr(0, n))) break;
  }
  stream.out = {};
  (void)co_await back.join();
}

}  // namespace

Result<std::optional<std::uint16_t>> checked_callback_port(const json::Value& reply) {
  const auto* port_v = reply.find("callbackPort");
  if (!port_v || port_v->is_null()) return std::optional<std::uint16_t>{};
  auto bad = [] { return fail(std::string(unexpected_port_text)); };
  if (port_v->kind() != json::Kind::UInt || port_v->as_uint() < 1024 || port_v->as_uint() > 65535) return bad();
  const auto port = static_cast<std::uint16_t>(port_v->as_uint());
  const auto* url_v = reply.find("url");
  if (!url_v || !url_v->is_string()) return bad();
  auto url = boost::urls::parse_uri(url_v->as_string());
  if (!url) return bad();
  for (auto param : url->params()) {
    if (param.key != "redirect_uri" || !param.has_value) continue;
    auto redirect = boost::urls::parse_uri(param.value);
    if (!redirect || redirect->scheme() != "http" || !redirect->has_port()) return bad();
    const std::string host(redirect->encoded_host().data(), redirect->encoded_host().size());
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]" && host != "::1") return bad();
    if (redirect->port_number() != port) return bad();
    return std::optional<std::uint16_t>(port);
  }
  return bad();
}

// The browser connections a sign-in is carrying; they end with it.
struct SignInRelay::Forwards {
  std::mutex mutex;
  bool ended = false;                   // under mutex
  std::vector<rt::AbortHandle> running;  // under mutex; finished ones pruned
  // Keeps `forward` unless the sign-in has ended, which ends it at once.
  void add(rt::AbortHandle forward) {
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        std::erase_if(running, [](const rt::AbortHandle& f) { return f.is_finished(); });
        running.push_back(std::move(forward));
        return;
      }
    }
    forward.abort();
  }
  void end() {
    std::vector<rt::AbortHandle> ending;
    {
      std::lock_guard lock(mutex);
      ended = true;
      ending.swap(running);
    }
    for (auto& f : ending) f.abort();
  }
};

struct SignInRelay::Relay {
  std::uint16_t port = 0;
  std::vector<rt::AbortHandle> loops;
  std::shared_ptr<Forwards> forwards = std::make_shared<Forwards>();
  bool ready = false;  // listening; before that the entry only reserves the login
  // Its listeners, then every forward they started.
  void end() {
    for (auto& l : loops) l.abort();
    forwards->end();
  }
};

SignInRelay::SignInRelay(rt::Executor executor, std::shared_ptr<DeviceStreams> streams, const rt::Clock& clock)
    : executor_(std::move(executor)), streams_(std::move(streams)), clock_(clock) {}

SignInRelay::~SignInRelay() { tasks_.abort_all(); }

Result<void> SignInRelay::start(const std::string& login_id, const std::string& target_device, std::uint16_t port) {
  auto relay = std::make_shared<Relay>();
  relay->port = port;
  {
    // The login's entry is taken before binding, so a second start for it
    // does not race the first for the port.
    std::lock_guard lock(mutex_);
    if (relays_.contains(login_id)) return {};
    if (!streams_ || !streams_->available()) return fail(std::string(no_direct_streams_text));
    relays_[login_id] = relay;
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    if (auto it = relays_.find(login_id); it != relays_.end() && it->second == relay) relays_.erase(it);
  };
  std::vector<tcp::acceptor> listeners;
  for (const char* host : {"127.0.0.1", "::1"}) {
    tcp::acceptor acceptor(executor_);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(host), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) (void)fs::set_close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      forget();
      return fail(in_use_text(port));
    }
    if (ec) {
      // Without IPv6 the relay runs on 127.0.0.1 alone.
      if (listeners.empty()) {
        forget();
        return fail("Could not listen on port " + std::to_string(port) + " for the sign-in: " + ec.message());
      }
      continue;
    }
    listeners.push_back(std::move(acceptor));
  }
  const auto service = "agent-login:" + login_id;
  // Shared by the sign-in's listeners: a connection beyond them is closed
  // at once rather than queued.
  auto permits = std::make_shared<rt::AsyncSemaphore>(forwards_per_sign_in);
  std::vector<rt::AbortHandle> loops;
  for (auto& listener : listeners) {
    auto loop = [this, listener = std::make_shared<tcp::acceptor>(std::move(listener)), target_device, service,
                 permits, forwards = relay->forwards]() -> rt::Awaitable<void> {
      for (;;) {
        auto socket = co_await listener->async_accept(asio::use_awaitable);
        auto permit = permits->try_acquire();
        if (!permit) continue;  // the socket closes here
        auto forward = tasks_.spawn(executor_, [this, socket = std::move(socket), target_device, service,
                                                permit = std::move(*permit)]() mutable -> rt::Awaitable<void> {
          auto stream = co_await rt::with_timeout(clock_, relay_stream_deadline,
                                                  streams_->open_stream(target_device, service));
          if (!stream) {
            LOG_DEBUG(forward_log_target, "sign-in callback forward refused", {"error", stream.error().chain_text()});
            co_return;  // the browser's connection closes with the socket
          }
          co_await carry(std::move(socket), std::move(*stream));
        });
        forwards->add(forward.abort_handle());
      }
    };
    auto lifetime = [this, loop = std::move(loop)]() mutable -> rt::Awaitable<void> {
      (void)co_await rt::with_timeout(clock_, login_relay_lifetime, loop());
    };
    loops.push_back(tasks_.spawn(executor_, std::move(lifetime)).abort_handle());
  }
  std::lock_guard lock(mutex_);
  relay->loops = std::move(loops);
  relay->ready = true;
  auto& slot = relays_[login_id];
  if (slot && slot != relay) slot->end();
  slot = relay;
  return {};
}

void SignInRelay::stop(const std::string& login_id) {
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(mutex_);
    auto it = relays_.find(login_id);
    if (it == relays_.end()) return;
    relay = std::move(it->second);
    relays_.erase(it);
  }
  relay->end();
}

bool SignInRelay::running(const std::string& login_id) const {
  std::lock_guard lock(mutex_);
  return relays_.contains(login_id);
}

rt::Awaitable<void> SignInRelay::stop_all() {
  {
    std::lock_guard lock(mutex_);
    relays_.clear();
  }
  tasks_.abort_all();
  co_await tasks_.wait();
}

namespace {

rt::Awaitable<void> cancel_remote_login(const LoginForward& forward, std::string login_id, std::string target) {
  json::Object p;
  p.set("loginId", json::Value(std::move(login_id)));
  p.set("targetDeviceId", json::Value(std::move(target)));
  auto done = co_await forward(api::method_info(api::Method::CancelAgentLogin), json::Value(std::move(p)));
  if (!done) LOG_DEBUG(log_target, "cancelling the remote login failed (best-effort)", {"error", done.error().text()});
}

// The relay for a reply that names a callback port; the reply itself, or
// the failure (the sign-in then cancelled on the device).
rt::Awaitable<rpc::RpcResult<json::Value>> relay_for(SignInRelay& relay, const std::string& login_id,
                                                     const std::string& target, rpc::RpcResult<json::Value> result,
                                                     const LoginForward& forward) {
  auto port = checked_callback_port(*result);
  std::optional<Error> refusal;
  if (!port) refusal = std::move(port.error());
  else if (!*port) co_return result;
  else if (auto started = relay.start(login_id, target, **port); !started) refusal = std::move(started.error());
  if (!refusal) co_return result;
  co_await cancel_remote_login(forward, login_id, target);
  co_return rpc::rpc_fail(dispatch::call_failure(*refusal));
}

}  // namespace

rt::Awaitable<rpc::RpcResult<json::Value>> after_login_forward(SignInRelay& relay, std::string_view method,
                                                               std::optional<std::string> login_id,
                                                               std::string target_device,
                                                               rpc::RpcResult<json::Value> result,
                                                               LoginForward forward) {
  if (method == "StartAgentLogin") {
    if (!result || !result->is_object()) co_return result;
    auto id = json::string_member_copy(*result, "loginId");
    if (!id) co_return result;
    co_return co_await relay_for(relay, *id, target_device, std::move(result), forward);
  }
  if (!login_id) co_return result;
  if (method == "PollAgentLogin") {
    const bool pending = result && result->is_object() && json::string_member_copy(*result, "status") == "pending";
    if (!pending) {
      relay.stop(*login_id);
      co_return result;
    }
    co_return co_await relay_for(relay, *login_id, target_device, std::move(result), forward);
  }
  if (method == "CancelAgentLogin" || method == "CompleteAgentLogin") relay.stop(*login_id);
  co_return result;
}

}  // namespace tessarin::engine::remote_peers
