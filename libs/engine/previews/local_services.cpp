#include "engine/previews/local_services.hpp"

#include "base/runtime/blocking.hpp"
#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

rt::Awaitable<Result<Socket>> LocalPreviewServices::connect_from(std::optional<std::string> peer,
                                                                 std::string service_id) {
  // A browser callback that another device caught for a sign-in running
  // here goes to the sign-in's own loopback listener, and only for the
  // device that asked for the sign-in.
  if (service_id.starts_with(agent_login_prefix)) {
    if (!sign_ins_) co_return fail("no sign-in is waiting for this callback");
    auto port = sign_ins_(peer.value_or(""), service_id);
    if (!port) co_return std::unexpected(std::move(port.error()));
    // The program may listen on either loopback address (ChatGPT's sign-in
    // falls back to [::1]); the second failure is the one reported.
    if (*port) {
      auto v4 = co_await connect_tcp(Endpoint(boost::asio::ip::address_v4::loopback(), **port));
      if (v4) co_return v4;
      co_return co_await connect_tcp(Endpoint(boost::asio::ip::address_v6::loopback(), **port));
    }
  }
  auto entry = catalog_->local_service(service_id);
  if (!entry) co_return fail("preview service stopped");
  const auto pid = entry->process.pid;
  const auto started = entry->process.started_at_ms;
  auto same = co_await rt::run_blocking([pid, started] { return process_still_same(pid, started); });
  if (!same) co_return std::unexpected(same.error());
  if (!*same) co_return fail("preview process changed; waiting for rediscovery");
  co_return co_await connect_tcp(entry->process.addr);
}

}  // namespace tessarin::engine::previews
