#include "engine/previews/local_services.hpp"

#include "base/runtime/blocking.hpp"
#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

rt::Awaitable<Result<Socket>> LocalPreviewServices::connect_from(std::optional<std::string>, std::string service_id) {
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
