// The peer layer: at most one WebRTC connection per other device of the
// user, each with one data channel labelled "tessarin-preview-v1" that
// carries a PreviewMux. Session descriptions travel as signals through the
// coordinator link (the signal queue); nothing else goes through it.
//
// Of two devices the one with the smaller id (bytewise, a proper prefix
// being smaller) creates the channel and offers; the other asks for an
// offer with "connect". open_remote_stream finds a device's usable peer or
// has one negotiated, retrying at most every 10 s, and opens the stream on
// its multiplexer.
//
// Shared by the coordinator link, the negotiation tasks and the proxy; all
// operations are safe from any task. The peers lock serialises the
// creation and replacement of peers; the attempts lock is never held with
// it, and neither is held across a wait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/previews/coordinator_link.hpp"
#include "engine/previews/preview_mux.hpp"
#include "engine/previews/webrtc_stack.hpp"

namespace tessarin::engine::previews {

inline constexpr std::string_view preview_channel_label = "tessarin-preview-v1";
inline constexpr std::size_t max_channel_message = 8197;
inline constexpr std::size_t max_preview_peers = 16;
inline constexpr std::size_t max_session_len = 128;
inline constexpr std::chrono::seconds gather_timeout{3};
inline constexpr std::chrono::seconds remote_open_timeout{30};
inline constexpr std::chrono::seconds connect_retry_interval{10};
inline constexpr std::chrono::milliseconds peer_poll_interval{100};
inline constexpr std::string_view remote_open_timed_out =
    "Could not connect directly to this device. Check that both devices are online and their networks allow WebRTC.";

// The two public STUN servers every peer connection asks by default.
std::vector<IceServer> default_ice_servers();

// One remote device's connection; never changed after creation.
struct PreviewPeer {
  std::string session;
  std::shared_ptr<PeerConnection> connection;
  rt::WatchReceiver<std::optional<PreviewMux>> mux;  // read through a copy
  rt::WatchReceiver<bool> gathered;
  rt::CancellationToken token;

  bool is_live() const { return !token.is_cancelled(); }
  bool is_stale() const;
  std::optional<PreviewMux> current_mux() const;
  // Cancels the token and waits for the stack to close the connection.
  rt::Awaitable<void> close() const;
};

struct PreviewPeersOptions {
  std::string device_id;
  std::vector<IceServer> ice_servers = default_ice_servers();
  std::shared_ptr<PreviewServices> services;
  rt::Sender<QueuedSignal> signals;
  rt::CancellationToken shutdown;  // a child of the previews' token
  std::shared_ptr<WebRtcStack> stack;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  rt::TaskTracker* tasks = nullptr;  // outlives every peer's tasks
};

class PreviewPeers final : public CoordinatorPeers, public std::enable_shared_from_this<PreviewPeers> {
public:
  explicit PreviewPeers(PreviewPeersOptions options);

  rt::Awaitable<void> handle_signal(std::string from, Signal signal) override;
  // handle_signal's work, its failure returned instead of logged.
  rt::Awaitable<Result<void>> negotiate(std::string from, Signal signal);
  rt::Awaitable<void> forget_device(std::string device) override;
  rt::Awaitable<void> close_all() override;

  // Offers to `device` unless it has a live peer (kept when `replace` is
  // false or the live peer has this session).
  rt::Awaitable<Result<void>> start_offer(std::string session, std::string device, bool replace);
  rt::Awaitable<Result<void>> send_signal(std::string to, Signal signal);
  // Callers bound it with remote_open_timeout (see open_remote_stream_within).
  rt::Awaitable<Result<PreviewStream>> open_remote_stream(std::string device, std::string service_id, bool upgrade);
  // open_remote_stream under its 30 s deadline; on the deadline, forgets the
  // device first when `forget_on_timeout` (the proxy does, sign-ins do not).
  rt::Awaitable<Result<PreviewStream>> open_remote_stream_within(std::string device, std::string service_id,
                                                                 bool upgrade, bool forget_on_timeout);

  // The peer for a device, if any (tests and diagnostics).
  rt::Awaitable<std::shared_ptr<const PreviewPeer>> peer(std::string device);
  rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return changed_.subscribe(); }
  const std::string& device_id() const noexcept { return options_.device_id; }

private:
  Result<std::shared_ptr<const PreviewPeer>> create_peer(const std::string& session, const std::string& device,
                                                          bool initiator);
  rt::Awaitable<Result<SessionDescription>> local_description(const PreviewPeer& peer, bool offer);
  void wake();

  PreviewPeersOptions options_;
  rt::WatchSender<std::uint64_t> changed_{0};
  rt::AsyncMutex peers_mutex_;
  std::map<std::string, std::shared_ptr<const PreviewPeer>> peers_;  // under peers_mutex_
  rt::AsyncMutex attempts_mutex_;
  std::map<std::string, rt::Instant> attempts_;  // under attempts_mutex_
};

// Bytewise, a proper prefix being the smaller: the smaller device offers.
bool device_id_less(std::string_view a, std::string_view b);

}  // namespace tessarin::engine::previews
