// The engine's one HTTP client: asynchronous requests over libcurl's multi
// interface, driven by the runtime. libcurl brings redirects (at most
// Request::max_redirects), proxies from the environment, TLS verification
// (always on), HTTP/2 when the server offers it and decompression; the
// client adds limits on the injectable clock, cancellation with the
// awaiting task, and the address rules of address_rules.hpp.
//
// A service: one libcurl multi handle per client, owned, and touched only
// on the client's own strand; request() may be awaited from any task, any
// number at once. Cancelling the awaiting task (abort, or with_cancel on a
// token) ends its transfer. shutdown(), which the destructor also runs,
// ends every transfer in flight with "cancelled" (is_cancelled), closes the
// connections and refuses later requests the same way. The client must not
// outlive its runtime, and shuts down before it.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/http/request.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::http {

struct ClientOptions {
  // Runs the request limits; must outlive the client.
  std::reference_wrapper<const rt::Clock> clock;
  // For tests against fakes: plain http, to loopback addresses only.
  bool allow_loopback_http = false;
};

class Client {
public:
  explicit Client(rt::Executor executor, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The response whatever its status (unless Request::fail_on_error_status);
  // an error when the address is refused, a limit passes, a callback fails,
  // the client shuts down, or libcurl fails (its text).
  rt::Awaitable<Result<Response>> request(Request request);

  // Idempotent; returns at once, the transfers end on the client's strand.
  void shutdown();

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::http
