// What the dispatcher and the paired devices' door read of the services
// that know where chats, spaces and devices live: the account's registry replica (held by the workspace host)
// and the paired-hosts manager's mirror of paired computers. Both are
// optional in the dispatcher: an engine without them routes by
// `targetDeviceId` alone.
//
// Implementations are shared by all calls and do their own locking; each
// method is one short read that never waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/methods/call_envelope.hpp"
#include "api/methods/method_catalog.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "proto/status_words.hpp"
#include "rpc/client.hpp"
#include "rpc/error.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

struct DeviceSummary {
  std::string id;
  std::string name;
  std::vector<std::string> capabilities;
};

// A chat row of the registry: the device that hosts the chat, when the row
// names one.
struct ChatRowHost {
  std::optional<std::string> device_id;
};

// A space row of the registry that this device holds.
struct OwnSpace {
  std::string id;
  std::string path;
};

class RegistryView {
public:
  virtual ~RegistryView() = default;
  // The chat's row; none when there is no row or the read failed.
  virtual std::optional<ChatRowHost> chat_row(std::string_view chat_id) const = 0;
  // The account's device rows; empty when the read failed.
  virtual std::vector<DeviceSummary> devices() const = 0;
  virtual proto::MeshSettings mesh_settings() const = 0;
  // The spaces whose folders are on this device; empty when the read failed
  // (and for a registry that holds no spaces).
  virtual std::vector<OwnSpace> own_spaces() const { return {}; }
};

// The paired computers this device uses, with their chats and devices as
// they last reported them, and their direct links.
class RemotePeers {
public:
  virtual ~RemotePeers() = default;
  virtual std::optional<std::string> chat_host(std::string_view chat_id) const = 0;
  virtual std::vector<DeviceSummary> devices() const = 0;
  virtual bool is_paired_host(std::string_view device_id) const = 0;
  // The live direct link's client, if the link is up.
  virtual std::shared_ptr<rpc::Client> live_client(std::string_view device_id) = 0;
  // Why the host cannot be reached now (the transport error naming its
  // state, made by `unreachable`).
  virtual Error unreachable_error(std::string_view device_id) const = 0;
  // After the live link `cut` to the host closed: the client of the next
  // live link, once it is up; none when the host is not paired (or no
  // longer). It waits as long as its caller lets it.
  virtual rt::Awaitable<std::shared_ptr<rpc::Client>> relinked_client(std::string /*device_id*/,
                                                                      std::shared_ptr<rpc::Client> /*cut*/) {
    co_return nullptr;
  }
  // The stream of a watch whose row names peer rows (devices, spaces,
  // chats, sessions) with the paired hosts' rows of that kind merged in.
  virtual rpc::ReplyStreamPtr merged_watch(api::PeerRows /*rows*/, rpc::ReplyStreamPtr local) { return local; }
  // A Mutate call that belongs to a paired computer (its op's row says
  // which member finds it, api/mutate/mutate_ops.hpp), answered there (or
  // refused here; the failure is answered by dispatch); none when it runs
  // on this engine.
  virtual rt::Awaitable<std::optional<Result<rpc::RpcReply>>> route_mutate(
      const api::CallEnvelope& /*call*/, const RegistryView* /*registry*/, bool /*from_paired_device*/) {
    co_return std::nullopt;
  }
};

}  // namespace tessarin::engine::dispatch
