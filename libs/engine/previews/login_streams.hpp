// The byte streams a relayed agent sign-in carries to the device the
// sign-in runs on: one preview stream per browser connection, for the
// service "agent-login:<login id>", found or negotiated over the device's
// direct peer link within the usual 30 seconds (the device is not
// forgotten when that passes, as the proxy would).
//
// Each stream's copy runs as a task of the hub, ended with it.
#pragma once

#include <memory>

#include "engine/previews/preview_hub.hpp"
#include "engine/previews/preview_peers.hpp"
#include "engine/remote_peers/login_relay.hpp"

namespace tessarin::engine::previews {

class PreviewLoginStreams final : public remote_peers::DeviceStreams {
public:
  // `peers`: the engine's peer layer; none without one.
  PreviewLoginStreams(std::weak_ptr<PreviewHub> hub, std::weak_ptr<PreviewPeers> peers, rt::Executor executor)
      : hub_(std::move(hub)), peers_(std::move(peers)), executor_(std::move(executor)) {}

  bool available() const override;
  rt::Awaitable<Result<remote_peers::ByteStream>> open_stream(std::string device_id, std::string service) override;

private:
  std::weak_ptr<PreviewHub> hub_;
  std::weak_ptr<PreviewPeers> peers_;
  rt::Executor executor_;
};

}  // namespace tessarin::engine::previews
