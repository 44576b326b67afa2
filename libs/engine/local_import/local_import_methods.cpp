/*
 * Connects the import to the two RPC methods. The status arm waits for its result on the blocking
 * pool, while the import arm starts a separate job and returns a stream at once. run_import's
 * progress items go through a channel from the pool thread to that stream, so an import that fails
 * reports it as a closing summary item and not as an error of the call.
 */
#include "engine/local_import/local_import_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/arms.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::local_import {

constexpr std::string_view log_target = "tessarin_engine::local_import";

namespace {

using Items = rt::Sender<rpc::RpcResult<json::Value>>;

// The import on the blocking pool; the stream ends when `items` goes.
rt::Awaitable<void> import_job(std::shared_ptr<const LocalImportContext> context, Items items) {
  // The closure owns a share of the context and the sender itself, so both stay alive on the pool
  // thread. It is mutable because the sender is reset at the end.
  auto work = [context, items = std::move(items)]() mutable {
    // A reader that went away drops the items.
    auto send = [&](const api::LocalImportProgress& item) { (void)items.try_send(json::to_value(item)); };
    if (auto done = run_import(*context, send); !done) {
      LOG_ERROR(log_target, "local import failed", {"error", done.error().message()});
      send(failure_summary(done.error().message()));
    }
    // Dropping the sender here closes the channel as soon as the last item is queued, without
    // waiting for the closure to be destroyed.
    items.reset();
  };
  // Covers a failure of the pool call itself; an error returned by run_import was handled inside
  // the closure.
  if (auto ran = co_await rt::run_blocking(std::move(work)); !ran)
    LOG_ERROR(log_target, "local import failed", {"error", ran.error().chain_text()});
}

}  // namespace

Result<void> register_local_import_methods(dispatch::MethodTableBuilder& table,
                                           std::shared_ptr<const LocalImportContext> context) {
  auto status_arm = [context]() -> rt::Awaitable<Result<api::LocalImportState>> {
    // Named: a lambda made inside the co_await expression would be destroyed twice.
    auto work = [context] { return status(*context); };
    co_return co_await rt::run_blocking(std::move(work));
  };
  if (auto r = table.add(api::Method::LocalImportStatus, dispatch::make_arm(status_arm)); !r) return r;
  auto import_arm = [context]() -> rt::Awaitable<rpc::ReplyStreamPtr> {
    // Unbounded, so a slow reader does not hold up the pool thread that runs the import.
    auto [sender, receiver] = rt::unbounded_channel<rpc::RpcResult<json::Value>>();
    auto executor = co_await boost::asio::this_coro::executor;
    // Not tied to the stream: the import finishes whatever the caller does.
    [[maybe_unused]] auto job = rt::spawn(executor, import_job(context, std::move(sender)));
    co_return std::make_unique<rpc::ChannelStream>(std::move(receiver));
  };
  return table.add(api::Method::ImportLocalWorkspace, dispatch::make_arm(import_arm));
}

// Registers both methods with the same fixed error, so a caller gets a reason in words. The import
// is refused as a failed call, before any stream exists.
Result<void> register_local_import_refusals(dispatch::MethodTableBuilder& table) {
  auto refused = [] { return fail(std::string(local_import_unavailable)); };
  auto status_arm = [refused]() -> Result<json::Value> { return refused(); };
  if (auto r = table.add(api::Method::LocalImportStatus, dispatch::make_arm(status_arm)); !r) return r;
  auto import_arm = [refused]() -> Result<rpc::ReplyStreamPtr> { return refused(); };
  return table.add(api::Method::ImportLocalWorkspace, dispatch::make_arm(import_arm));
}

}  // namespace tessarin::engine::local_import
