// Mutate calls about what lives on a paired computer (its chats, its
// spaces, the computer itself) and the row watches with the paired
// computers' rows: RemotePeers' side of the dispatcher's view.
#include <fmt/format.h>

#include "api/mutate/mutate_ops.hpp"
#include "base/json/members.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/passed_error.hpp"
#include "engine/dispatch/relay.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/remote_peers/merged_watch.hpp"
#include "engine/remote_peers/remote_peers.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::chrono::seconds forward_deadline{30};

// The device of the first mirrored row whose `id` is `id`.
std::optional<std::string> mirrored_device(const json::Array& rows, std::string_view id) {
  for (const auto& row : rows) {
    const auto* rid = json::string_member(row, "id");
    const auto* device = json::string_member(row, "deviceId");
    if (rid && device && *rid == id) return *device;
  }
  return std::nullopt;
}

json::Value ok_reply() {
  json::Object o;
  o.set("ok", json::Value(true));
  return json::Value(std::move(o));
}

}  // namespace

rpc::ReplyStreamPtr RemotePeers::merged_watch(api::PeerRows rows, rpc::ReplyStreamPtr local) {
  auto kind = row_kind(rows);
  if (!kind) return local;
  return merge_with_peers(std::move(local), watch_views(), *kind);
}

rt::Awaitable<std::optional<Result<rpc::RpcReply>>> RemotePeers::route_mutate(
    const api::CallEnvelope& call, const dispatch::RegistryView* registry, bool from_paired_device) {
  using Answer = std::optional<Result<rpc::RpcReply>>;
  // Most engines pair with nothing: their calls need no look-up.
  if (hosts_.get().empty()) co_return std::nullopt;
  const auto& route = call.mutate_route();
  const auto& params = call.params;
  if (!route.op) co_return std::nullopt;
  const auto views = views_.get();
  const auto& row = api::mutate_op_row(*route.op);

  // The paired computer that `key`'s member names, if any.
  auto computer_of = [&](api::PeerKey key) -> std::optional<std::string> {
    const auto* id = route.text_of(key);
    if (!id) return std::nullopt;
    switch (key) {
      case api::PeerKey::DeviceId:
        if (is_paired_host(*id)) return *id;
        return std::nullopt;
      case api::PeerKey::SpaceId: return mirrored_device(views.spaces, *id);
      case api::PeerKey::ChatId:
      case api::PeerKey::ParentChatId:
        if (registry && registry->chat_row(*id)) return std::nullopt;
        return mirrored_device(views.chats, *id);
      case api::PeerKey::None: break;
    }
    return std::nullopt;
  };
  std::optional<std::string> target;
  for (auto key : row.keys) {
    if (key == api::PeerKey::None) break;
    if ((target = computer_of(key))) break;
  }
  if (!target) co_return std::nullopt;

  switch (row.on_peer) {
    case api::OnPeer::Forward: break;
    case api::OnPeer::Refuse:
      co_return Answer(std::unexpected(Error(
          fmt::format("{} isn't available for a session on a paired computer", api::mutate_op_name(*route.op)))));
    case api::OnPeer::RenameHost: {
      const auto* name = json::string_member(params, "name");
      auto renamed = rename_host(*target, name ? *name : std::string());
      if (!renamed) co_return Answer(std::unexpected(renamed.error()));
      // A name that cleans to nothing (or to more than 64 bytes) is not applied.
      if (!*renamed) co_return Answer(std::unexpected(Error::bad_params("a device name can't be empty")));
      co_return Answer(rpc::RpcReply(ok_reply()));
    }
    case api::OnPeer::RemoveHost: {
      auto removed = remove_host(*target);
      if (!removed) co_return Answer(std::unexpected(removed.error()));
      co_return Answer(rpc::RpcReply(ok_reply()));
    }
  }
  // A paired device's calls stay on this engine.
  if (from_paired_device)
    co_return Answer(std::unexpected(Error(std::string(dispatch::stays_here_refusal))));
  auto client = live_client(*target);
  if (!client) co_return Answer(std::unexpected(unreachable_error(*target)));
  // A link cut under the call: sent again, under the same key, over the
  // next link, which the host answers with the first call's outcome.
  dispatch::Relink relink = [self = shared_from_this(), host = *target](std::shared_ptr<rpc::Client> cut) {
    return self->relinked_client(host, std::move(cut));
  };
  bool cut = false;
  auto answer = co_await rt::with_timeout(
      clock(), forward_deadline,
      dispatch::call_with_resends(std::move(client), "Mutate", params, dispatch::new_resend_key(), std::move(relink), cut));
  const bool closed = answer && !*answer && answer->error().kind == rpc::RpcErrorKind::ConnectionClosed;
  if ((!answer && cut) || closed)
    co_return Answer(std::unexpected(dispatch::passed_through(dispatch::cut_call_error(*target, "Mutate"))));
  if (!answer)
    co_return Answer(std::unexpected(Error(ErrorKind::Unavailable, fmt::format("no reply from device {} for Mutate", *target))));
  // The paired computer's own refusal, as it gave it.
  if (!*answer) co_return Answer(std::unexpected(dispatch::passed_through(answer->error())));
  co_return Answer(rpc::RpcReply(std::move(**answer)));
}

}  // namespace tessarin::engine::remote_peers
