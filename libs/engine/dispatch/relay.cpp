/*
 * Picks a link to another device and runs one call over it. forward_to_device prefers the direct
 * link of a paired computer and otherwise goes through the device room; call_device_with_deadline
 * then opens a stream or runs call_with_resends under a deadline. The direct link gets a Relink
 * and no failure callback, while the room gets a callback that evicts the link and no Relink.
 */
#include "engine/dispatch/relay.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/runtime/errors.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

namespace {

rpc::RpcError offline(std::string_view device_id) {
  return rpc::RpcError::message(fmt::format("cannot reach device {}: remote routing unavailable (offline)", device_id));
}

bool is_account_device(const RegistryView* registry, std::string_view device_id) {
  // Without a registry no device counts as the account's, so a paired host with no live link is
  // then reported unreachable.
  if (!registry) return false;
  for (const auto& d : registry->devices())
    if (d.id == device_id) return true;
  return false;
}

template <class T>
rpc::RpcResult<T> note_link_failure(rpc::RpcResult<T> outcome, const std::function<void()>& on_link_failure) {
  // The callback is tested because the direct link passes an empty one, and calling an empty
  // std::function throws.
  if (!outcome && outcome.error().is_transport_failure() && on_link_failure) on_link_failure();
  return outcome;
}

}  // namespace

// The generator is made anew for each key, so concurrent calls share no state here.
std::string new_resend_key() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

rpc::RpcError cut_call_error(std::string_view device_id, std::string_view method) {
  return rpc::RpcError::transport(fmt::format(
      "link to device {} closed before it answered {}; the call may have been applied there", device_id, method));
}

rt::Awaitable<rpc::RpcResult<json::Value>> call_with_resends(std::shared_ptr<rpc::Client> client, std::string method,
                                                             json::Value params, std::string resend_key,
                                                             Relink relink, bool& cut) {
  for (int resends = 0;; ++resends) {
    // Method, params and key are passed without a move, since a later round sends the same three
    // again.
    auto reply = co_await client->call(method, params, resend_key);
    if (reply || reply.error().kind != rpc::RpcErrorKind::ConnectionClosed) co_return reply;
    // Set before the wait for a new link: if the deadline destroys this coroutine there, the
    // caller can still tell that a link was cut. The flag lives in the caller's frame and must
    // outlive this coroutine.
    cut = true;
    // With max_resends at 3, rounds 0, 1 and 2 may relink and round 3 returns its reply, so a call
    // goes out at most four times.
    if (!relink || resends == max_resends) co_return reply;
    auto next = co_await relink(client);
    if (!next) co_return reply;
    client = std::move(next);
  }
}

rt::Awaitable<CallResult> call_device_with_deadline(std::shared_ptr<rpc::Client> client, std::string device_id,
                                                    const api::MethodInfo& method, json::Value params,
                                                    std::function<void()> on_link_failure, const rt::Clock& clock,
                                                    Relink relink) {
  // Both stream kinds return from inside the switch, so the deadline and the resends below apply
  // to one-shot calls only.
  switch (api::relay_kind(method)) {
    case api::RelayKind::Stream: {
      auto stream =
          note_link_failure(co_await client->stream(std::string(method.name), std::move(params)), on_link_failure);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      co_return rpc::RpcReply(rpc::ReplyStreamPtr(std::move(*stream)));
    }
    case api::RelayKind::AcceptedStream: {
      auto stream = note_link_failure(co_await client->stream_accepted(std::string(method.name), std::move(params)),
                                      on_link_failure);
      if (!stream) co_return std::unexpected(std::move(stream.error()));
      co_return rpc::RpcReply(rpc::ReplyStreamPtr(std::move(*stream)));
    }
    case api::RelayKind::None:
    case api::RelayKind::Call:
      break;
  }
  const auto seconds = api::relay_deadline_s(method);
  bool cut = false;
  // One deadline covers every send and every wait for a new link; a resend does not start it
  // afresh.
  auto answer = co_await rt::with_timeout(clock, std::chrono::seconds(seconds),
                                          call_with_resends(std::move(client), std::string(method.name),
                                                            std::move(params), new_resend_key(), std::move(relink), cut));
  if (!answer) {
    // The deadline passed (the only failure with_timeout adds): the call is
    // abandoned and the link is suspect.
    if (on_link_failure) on_link_failure();
    // When the first link closed and the deadline ran out while waiting for the next, the caller
    // hears of the cut, because the call may already have taken effect there.
    if (cut) co_return rpc::rpc_fail(cut_call_error(device_id, method.name));
    co_return rpc::rpc_fail(rpc::RpcError::transport(
        fmt::format("no reply from device {} for {} within {}s", device_id, method.name, seconds)));
  }
  // The other device may have carried the call out before the link closed.
  if (!*answer && answer->error().kind == rpc::RpcErrorKind::ConnectionClosed) {
    if (on_link_failure) on_link_failure();
    co_return rpc::rpc_fail(cut_call_error(device_id, method.name));
  }
  auto reply = note_link_failure(std::move(*answer), on_link_failure);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return rpc::RpcReply(std::move(*reply));
}

rt::Awaitable<CallResult> forward_to_device(RelayLinks links, std::string device_id, const api::MethodInfo& method,
                                            json::Value params) {
  const rt::Clock& clock = links.clock;
  bool via_room = true;
  if (links.peers && links.peers->is_paired_host(device_id)) {
    if (auto client = links.peers->live_client(device_id)) {
      // Over the direct link a cut call is sent again: the paired host
      // remembers its key. The device room's hosts do not, so there a cut
      // call fails.
      auto* peers = links.peers;
      // Takes its own copy of device_id, as the original is moved into the call below. `peers` is
      // a raw pointer and must outlive the call.
      Relink relink = [peers, device_id](std::shared_ptr<rpc::Client> cut) {
        return peers->relinked_client(device_id, std::move(cut));
      };
      co_return co_await call_device_with_deadline(std::move(client), std::move(device_id), method, std::move(params),
                                                   {}, clock, std::move(relink));
    }
    // A paired computer that is also one of the account's devices can still
    // be reached through its device room.
    via_room = links.device_room && is_account_device(links.registry, device_id);
    // call_failure also logs this refusal, which the offline error below does not get here.
    if (!via_room) co_return rpc::rpc_fail(call_failure(links.peers->unreachable_error(device_id)));
  }
  // Reached without a room only for a device that is not a paired host; a paired one has returned
  // above.
  if (!links.device_room) co_return rpc::rpc_fail(offline(device_id));

  auto client = co_await links.device_room->dial_via_device_room(device_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The table outlives the call: it is one of the engine's services, and
  // the dispatcher holds it for the call's whole life.
  auto* room = links.device_room;
  // Copies device_id before the next statement moves it away, so the eviction still names the
  // right device.
  auto evict = [room, device_id] { room->evict(device_id); };
  co_return co_await call_device_with_deadline(std::move(*client), std::move(device_id), method, std::move(params),
                                               std::move(evict), clock);
}

}  // namespace tessarin::engine::dispatch
