#include "engine/previews/remote_previews.hpp"

#include <sstream>

#include "engine/graph/cloud_link.hpp"

namespace tessarin::engine::previews {

namespace {

// Hands out one fixed bearer token.
class FixedToken final : public rpc::device_room::AccessTokenSource {
public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  rt::Awaitable<std::expected<std::string, rpc::AccessTokenError>> access_token() override { co_return token_; }
  rt::WatchReceiver<std::uint64_t> subscribe() override { return changes_.subscribe(); }

private:
  std::string token_;
  rt::WatchSender<std::uint64_t> changes_{0};
};

}  // namespace

std::optional<CoordinatorSettings> development_coordinator_settings(const env::Environment& env,
                                                                    std::string edge_url, std::string org_id) {
  auto token = graph::edge_token_from(env);
  if (!graph::edge_token_usable(token) || org_id.empty() || edge_url.empty()) return std::nullopt;
  return CoordinatorSettings{std::move(edge_url), std::move(org_id), std::make_shared<FixedToken>(*token)};
}

std::vector<IceServer> ice_servers_from(const env::Environment& env) {
  auto listed = env.text("TESSARIN_PREVIEW_ICE_SERVERS");
  if (!listed) return default_ice_servers();
  std::istringstream words(*listed);
  IceServer server;
  for (std::string url; words >> url;)
    if (url != "none") server.urls.push_back(url);
  if (server.urls.empty()) return {};
  return {server};
}

std::shared_ptr<PreviewPeers> start_remote_previews(PreviewHub& hub, const rt::Executor& ex,
                                                    std::shared_ptr<WebRtcStack> stack,
                                                    std::vector<IceServer> ice_servers,
                                                    std::optional<CoordinatorSettings> settings,
                                                    const rt::Clock& clock) {
  auto queue = rt::channel<QueuedSignal>(signal_queue_len);
  auto peers = std::make_shared<PreviewPeers>(PreviewPeersOptions{.device_id = hub.catalog()->device_id(),
                                                                  .ice_servers = std::move(ice_servers),
                                                                  .services = hub.local_services(),
                                                                  .signals = std::move(queue.sender),
                                                                  .shutdown = hub.shutdown_token().child(),
                                                                  .stack = std::move(stack),
                                                                  .executor = ex,
                                                                  .clock = clock,
                                                                  .tasks = &hub.tasks()});
  if (!settings) return peers;  // the receiver goes: the queue is closed
  hub.tasks().spawn(ex, run_preview_signaling(CoordinatorLink{.settings = std::move(*settings),
                                                              .catalog = hub.catalog(),
                                                              .peers = peers,
                                                              .signals = std::move(queue.receiver),
                                                              .shutdown = hub.shutdown_token().child(),
                                                              .clock = clock}));
  return peers;
}

}  // namespace tessarin::engine::previews
