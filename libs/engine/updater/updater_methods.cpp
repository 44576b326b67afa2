/*
 * Adds two arms to a method table: one hands out a watch stream of statuses turned into JSON, the
 * other awaits an apply and answers with the version it activated. Both capture the shared pointer
 * and test it on each call, so registering a null updater succeeds and the calls fail instead. A
 * failed first registration returns before the second arm is added.
 */
#include "engine/updater/updater_methods.hpp"

#include "base/json/codec.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::updater {

namespace {
constexpr std::string_view unavailable = "updates unavailable";
}

Result<void> register_updater_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Updater> updater) {
  if (auto r = table.add(api::Method::UpdateStatus, dispatch::make_arm([updater]() -> Result<rpc::ReplyStreamPtr> {
        if (!updater) return fail(std::string(unavailable));
        return dispatch::make_watch_stream(updater->watch_status(),
                                           [](const api::UpdateStatus& s) { return json::to_value(s); });
      }));
      !r)
    return r;
  return table.add(api::Method::ApplyUpdate,
                   dispatch::make_arm([updater]() -> rt::Awaitable<Result<json::Value>> {
                     if (!updater) co_return fail(std::string(unavailable));
                     auto outcome = co_await updater->apply_update(false);
                     // The caller sees the whole chain: "downloading …: HTTP 404 Not Found".
                     if (!outcome) co_return fail(Error(outcome.error().chain_text(": ")));
                     // A successful outcome can still hold something other than Applied; that case
                     // falls through to the error below.
                     if (auto* applied = std::get_if<Applied>(&*outcome)) co_return json::Value(applied->version);
                     co_return fail("update became busy before apply");
                   }));
}

}  // namespace tessarin::engine::updater
