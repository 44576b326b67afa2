/*
 * Runs the sync health probe as one of the host's tasks, under the cancellation that `shutdown()`
 * raises before it aborts and awaits them.
 */
#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/dochost/doc_host.hpp"
#include "sync/http/describe_http_error.hpp"

namespace tessarin::engine::dochost {

void DocHost::start_health_probe() {
  // Lacking any of the three, the host runs without a probe and the caller gets no sign of it.
  if (!opts_.edge || !opts_.health_http || !opts_.executor) return;
  // The task holds the client; the host's shutdown ends it first.
  auto probe = [](std::shared_ptr<http::Client> client, std::string url) -> rt::Awaitable<void> {
    // Client and URL come as by-value parameters, kept in the coroutine's frame; a capture would
    // die with the lambda when `start_health_probe` returns.
    co_await sync::run_health_probe(*client, std::move(url));
  };
  (void)tasks_.spawn(opts_.executor, rt::with_cancel(shutdown_, probe(opts_.health_http,
                                                                      sync::health_probe_url(opts_.edge->base_url))));
}

}  // namespace tessarin::engine::dochost
