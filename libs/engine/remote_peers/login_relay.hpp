// The browser side of an agent sign-in that runs on another device: the
// sign-in's loopback callback port is opened on this device too (127.0.0.1
// and [::1]) and every browser connection to it is carried to the other
// device as a byte stream for the service "agent-login:" and the login id.
// One relay per login, for at most 900 seconds.
//
// The relay table has its own lock, never held while binding or
// connecting; the accept loops and the copies are tasks of the relay's
// tracker, ended by stop() (a login's own, its copies included) or the
// relay's lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task_tracker.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::remote_peers {

inline constexpr std::chrono::seconds login_relay_lifetime{900};
inline constexpr std::chrono::seconds relay_stream_deadline{30};
// Browser connections of one sign-in forwarded at once; one more is closed.
inline constexpr std::size_t forwards_per_sign_in = 8;
inline constexpr std::string_view unexpected_port_text = "The other device reported an unexpected sign-in port.";
inline constexpr std::string_view no_direct_streams_text =
    "Direct connections to other devices aren't available yet \u2014 try again in a moment.";
inline constexpr std::string_view no_direct_link_text =
    "Could not connect directly to this device. Check that both devices are online and their networks allow WebRTC.";

// A two-way byte stream to another device: chunks towards it, chunks from
// it; dropping `out` closes the sending side.
struct ByteStream {
  rt::Sender<std::string> out;
  rt::Receiver<std::string> in;
};

// The direct streams to the user's other devices, by service name.
class DeviceStreams {
public:
  virtual ~DeviceStreams() = default;
  virtual rt::Awaitable<Result<ByteStream>> open_stream(std::string device_id, std::string service) = 0;
  // Whether streams can be opened at all yet (the direct links are set up).
  virtual bool available() const { return true; }
};

// The callback port of a start or poll reply, once it checks out: 1024 or
// more, and the sign-in URL's "redirect_uri" is http on localhost,
// 127.0.0.1 or [::1] with exactly that port. None: the reply names no
// port. An error: the unexpected-port text.
Result<std::optional<std::uint16_t>> checked_callback_port(const json::Value& reply);

class SignInRelay {
public:
  SignInRelay(rt::Executor executor, std::shared_ptr<DeviceStreams> streams, const rt::Clock& clock);
  ~SignInRelay();
  SignInRelay(const SignInRelay&) = delete;
  SignInRelay& operator=(const SignInRelay&) = delete;

  // Listens on the port for the login; a login whose relay runs (or is
  // being started) succeeds at once. The error is the user's text.
  Result<void> start(const std::string& login_id, const std::string& target_device, std::uint16_t port);
  // Ends the login's listeners and every browser connection they carry.
  void stop(const std::string& login_id);
  bool running(const std::string& login_id) const;
  // Ends every relay and waits for their tasks.
  rt::Awaitable<void> stop_all();

private:
  struct Forwards;
  struct Relay;
  const rt::Executor executor_;
  const std::shared_ptr<DeviceStreams> streams_;
  const rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Relay>> relays_;  // under mutex_; by login id
  rt::TaskTracker tasks_;
};

// Sends one call to the sign-in's device (CancelAgentLogin, best effort).
using LoginForward =
    std::function<rt::Awaitable<rpc::RpcResult<json::Value>>(const api::MethodInfo& method, json::Value params)>;

// What follows a forwarded StartAgentLogin, PollAgentLogin,
// CancelAgentLogin or CompleteAgentLogin (`login_id`: the call's own
// "loginId"): a relay started for a start or a pending poll with a callback
// port (the sign-in cancelled on the device when the port does not check
// out or the relay cannot start), stopped when a poll is no longer pending
// or the login is cancelled or completed.
rt::Awaitable<rpc::RpcResult<json::Value>> after_login_forward(SignInRelay& relay, std::string_view method,
                                                               std::optional<std::string> login_id,
                                                               std::string target_device,
                                                               rpc::RpcResult<json::Value> result,
                                                               LoginForward forward);

}  // namespace tessarin::engine::remote_peers
