#include "engine/previews/preview_peers.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <atomic>

#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/data_channel_transport.hpp"

namespace tessarin::engine::previews {

namespace {

constexpr std::string_view peer_target = "tessarin_preview::peer";
constexpr std::string_view signaling_target = "tessarin_preview::signaling";

std::string new_session_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// What one peer connection calls with its events, from the stack's threads.
class PeerEvents final : public PeerConnectionEvents, public std::enable_shared_from_this<PeerEvents> {
public:
  struct Context {
    std::shared_ptr<PeerServices> services;
    rt::CancellationToken token;
    rt::WatchSender<std::uint64_t> changed;
    bool initiator = false;
    rt::Executor executor;
    std::reference_wrapper<const rt::Clock> clock;
    rt::TaskTracker* tasks = nullptr;
  };
  explicit PeerEvents(Context context) : context_(std::move(context)) {}

  rt::WatchReceiver<std::optional<PreviewMux>> mux_receiver() const { return mux_.subscribe(); }
  rt::WatchReceiver<bool> gathered_receiver() const { return gathered_.subscribe(); }

  void on_gathering_complete() override { gathered_.send(true); }
  void on_connection_state(PeerConnectionState state) override {
    if (state != PeerConnectionState::Disconnected && state != PeerConnectionState::Failed &&
        state != PeerConnectionState::Closed)
      return;
    context_.token.cancel();
    mux_.send(std::nullopt);
    wake();
  }
  void on_data_channel(std::shared_ptr<DataChannel> channel) override { attach_channel(std::move(channel)); }

  // The first channel carries the peer's multiplexer; any later one is closed.
  void attach_channel(std::shared_ptr<DataChannel> channel) {
    if (attached_.exchange(true)) {
      channel->close();
      return;
    }
    context_.tasks->spawn(context_.executor, channel_task(shared_from_this(), std::move(channel)));
  }

private:
  void wake() {
    context_.changed.modify([](std::uint64_t& n) { ++n; });
  }

  static bool fits(const DataChannel& channel) {
    return channel.label() == preview_channel_label && channel.ordered() && !channel.max_retransmits() &&
           !channel.max_packet_lifetime();
  }

  static rt::Awaitable<void> channel_task(std::shared_ptr<PeerEvents> self, std::shared_ptr<DataChannel> channel) {
    if (!fits(*channel)) {
      channel->close();
      co_return;
    }
    for (;;) {
      auto event = co_await rt::with_cancel(self->context_.token, channel->next_event());
      if (!event || !*event || std::holds_alternative<ChannelClosed>(**event)) co_return;
      if (!std::holds_alternative<ChannelOpened>(**event)) continue;
      if (self->mux_.get()) {
        channel->close();
        co_return;
      }
      const auto& c = self->context_;
      PreviewMux mux = PreviewMux::start(c.executor, {.transport = std::make_shared<DataChannelTransport>(channel),
                                                      .services = c.services,
                                                      .odd_ids = c.initiator,
                                                      .token = c.token.child(),
                                                      .clock = c.clock,
                                                      .tasks = c.tasks,
                                                      .first_stream_id = std::nullopt});
      self->mux_.send(std::move(mux));
      self->wake();
      co_return;
    }
  }

  Context context_;
  rt::WatchSender<std::optional<PreviewMux>> mux_{std::nullopt};
  rt::WatchSender<bool> gathered_{false};
  std::atomic<bool> attached_{false};
};

}  // namespace

bool device_id_less(std::string_view a, std::string_view b) { return a < b; }

std::vector<IceServer> default_ice_servers() {
  return {IceServer{{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"}, "", ""}};
}

std::optional<PreviewMux> PreviewPeer::current_mux() const {
  auto copy = mux;
  return copy.get();
}

bool PreviewPeer::is_stale() const {
  if (token.is_cancelled()) return true;
  auto current = current_mux();
  return current && current->is_closed();
}

rt::Awaitable<void> PreviewPeer::close() const {
  token.cancel();
  co_await connection->close();
}

PreviewPeers::PreviewPeers(PreviewPeersOptions options) : options_(std::move(options)) {}

void PreviewPeers::wake() {
  changed_.modify([](std::uint64_t& n) { ++n; });
}

Result<std::shared_ptr<const PreviewPeer>> PreviewPeers::create_peer(const std::string& session,
                                                                     const std::string& device, bool initiator) {
  LOG_DEBUG(peer_target, "creating preview peer", {"initiator", initiator ? "true" : "false"});
  auto token = options_.shutdown.child();
  auto events = std::make_shared<PeerEvents>(PeerEvents::Context{
      .services = std::make_shared<PeerServices>(device, options_.services),
      .token = token,
      .changed = changed_,
      .initiator = initiator,
      .executor = options_.executor,
      .clock = options_.clock,
      .tasks = options_.tasks,
  });
  auto mux = events->mux_receiver();
  auto gathered = events->gathered_receiver();
  auto connection = options_.stack->create_peer_connection(options_.ice_servers, events);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (initiator) {
    auto channel = (*connection)->create_data_channel(std::string(preview_channel_label));
    if (!channel) return std::unexpected(std::move(channel.error()));
    events->attach_channel(std::move(*channel));
  }
  LOG_DEBUG(peer_target, "created preview peer", {"initiator", initiator ? "true" : "false"});
  return std::make_shared<const PreviewPeer>(
      PreviewPeer{session, std::move(*connection), std::move(mux), std::move(gathered), std::move(token)});
}

rt::Awaitable<Result<SessionDescription>> PreviewPeers::local_description(const PreviewPeer& peer, bool offer) {
  const char* offer_text = offer ? "true" : "false";
  LOG_DEBUG(peer_target, "creating preview description", {"offer", offer_text});
  Result<SessionDescription> made = fail("missing local preview SDP");
  if (offer) made = co_await peer.connection->create_offer();
  else made = co_await peer.connection->create_answer();
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (auto set = co_await peer.connection->set_local_description(std::move(*made)); !set)
    co_return std::unexpected(std::move(set.error()));
  LOG_DEBUG(peer_target, "gathering preview candidates", {"offer", offer_text});
  auto gathered = peer.gathered;
  const rt::Instant until = options_.clock.get().now() + gather_timeout;
  bool done = gathered.get();
  while (!done) {
    const auto left = until - options_.clock.get().now();
    if (left <= rt::Instant::duration::zero()) break;
    auto next = co_await rt::with_timeout(options_.clock.get(), left, gathered.next());
    if (!next) break;
    if (!*next) co_return fail("preview candidate gathering stopped");
    done = **next;
  }
  if (!done) LOG_WARN(peer_target, "preview STUN discovery incomplete; trying available ICE candidates");
  auto description = peer.connection->local_description();
  if (!description) co_return fail("missing local preview SDP");
  LOG_DEBUG(peer_target, "sending preview description", {"offer", offer_text});
  if (description->sdp.find("a=candidate:") == std::string::npos)
    co_return fail("No local preview connection candidates are available");
  co_return std::move(*description);
}

rt::Awaitable<Result<void>> PreviewPeers::send_signal(std::string to, Signal signal) {
  if (options_.shutdown.is_cancelled()) co_return fail("preview networking stopped");
  QueuedSignal item{std::move(to), std::move(signal)};
  auto sent = co_await rt::with_cancel(options_.shutdown, options_.signals.send(std::move(item)));
  if (options_.shutdown.is_cancelled()) co_return fail("preview networking stopped");
  co_return sent;
}

rt::Awaitable<Result<void>> PreviewPeers::start_offer(std::string session, std::string device, bool replace) {
  std::shared_ptr<const PreviewPeer> created;
  {
    auto guard = co_await peers_mutex_.lock();
    auto it = peers_.find(device);
    if (it != peers_.end() && it->second->is_live() && (!replace || it->second->session == session)) co_return Result<void>{};
    if (it == peers_.end() && peers_.size() >= max_preview_peers) co_return fail("too many preview peers");
    auto peer = create_peer(session, device, true);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    created = *peer;
    auto old = std::exchange(peers_[device], created);
    if (old) co_await old->close();
  }
  auto description = co_await local_description(*created, true);
  Result<void> sent = std::unexpected(Error("missing local preview SDP"));
  if (!description) {
    sent = std::unexpected(std::move(description.error()));
  } else {
    Signal offer{"offer", created->session, std::move(*description)};
    sent = co_await send_signal(device, std::move(offer));
  }
  if (!sent) co_await created->close();
  co_return sent;
}

rt::Awaitable<Result<void>> PreviewPeers::negotiate(std::string from, Signal signal) {
  const std::string& self = options_.device_id;
  if (from == self || signal.session.empty() || signal.session.size() > max_session_len)
    co_return fail("invalid preview pairing");
  if (signal.kind == "offer") {
    if (!device_id_less(from, self)) co_return fail("invalid preview offer sender");
    std::shared_ptr<const PreviewPeer> created;
    {
      auto guard = co_await peers_mutex_.lock();
      if (peers_.size() >= max_preview_peers && !peers_.contains(from)) co_return fail("too many preview peers");
      auto peer = create_peer(signal.session, from, false);
      if (!peer) co_return std::unexpected(std::move(peer.error()));
      created = *peer;
      auto old = std::exchange(peers_[from], created);
      if (old) co_await old->close();
    }
    auto answered = [&]() -> rt::Awaitable<Result<void>> {
      if (!signal.sdp) co_return fail("missing offer");
      if (auto set = co_await created->connection->set_remote_description(*signal.sdp); !set) co_return set;
      auto description = co_await local_description(*created, false);
      if (!description) co_return std::unexpected(std::move(description.error()));
      Signal answer{"answer", created->session, std::move(*description)};
      auto sent = co_await send_signal(from, std::move(answer));
      co_return sent;
    };
    auto outcome = co_await answered();
    if (!outcome) co_await created->close();
    co_return outcome;
  }
  if (signal.kind == "answer") {
    if (!device_id_less(self, from)) co_return fail("invalid preview answer sender");
    std::shared_ptr<const PreviewPeer> peer;
    {
      auto guard = co_await peers_mutex_.lock();
      if (auto it = peers_.find(from); it != peers_.end()) peer = it->second;
    }
    if (!peer) co_return fail("unexpected preview answer");
    if (peer->session != signal.session) co_return fail("stale preview answer");
    if (!signal.sdp) co_return fail("missing answer");
    auto set = co_await peer->connection->set_remote_description(*signal.sdp);
    co_return set;
  }
  if (signal.kind == "connect") {
    if (!device_id_less(self, from) || signal.sdp) co_return fail("invalid preview initiator");
    auto started = co_await start_offer(signal.session, from, true);
    co_return started;
  }
  co_return fail("unknown preview signaling message");
}

rt::Awaitable<void> PreviewPeers::handle_signal(std::string from, Signal signal) {
  auto outcome = co_await negotiate(std::move(from), std::move(signal));
  if (outcome) wake();
  else LOG_DEBUG(signaling_target, "preview negotiation failed", {"error", outcome.error().message()});
}

rt::Awaitable<void> PreviewPeers::forget_device(std::string device) {
  {
    auto guard = co_await attempts_mutex_.lock();
    attempts_.erase(device);
  }
  {
    auto guard = co_await peers_mutex_.lock();
    if (auto node = peers_.extract(device)) co_await node.mapped()->close();
  }
  wake();
}

rt::Awaitable<void> PreviewPeers::close_all() {
  {
    auto guard = co_await attempts_mutex_.lock();
    attempts_.clear();
  }
  std::map<std::string, std::shared_ptr<const PreviewPeer>> taken;
  {
    auto guard = co_await peers_mutex_.lock();
    taken.swap(peers_);
  }
  for (auto& [device, peer] : taken) co_await peer->close();
  wake();
}

rt::Awaitable<std::shared_ptr<const PreviewPeer>> PreviewPeers::peer(std::string device) {
  auto guard = co_await peers_mutex_.lock();
  auto it = peers_.find(device);
  co_return it == peers_.end() ? nullptr : it->second;
}

rt::Awaitable<Result<PreviewStream>> PreviewPeers::open_remote_stream(std::string device, std::string service_id,
                                                                      bool upgrade) {
  if (auto found = co_await peer(device); found && found->is_stale()) co_await found->close();
  for (;;) {
    auto changes = changed_.subscribe();  // armed before looking
    std::optional<PreviewMux> mux;
    if (auto found = co_await peer(device)) mux = found->current_mux();
    if (mux && !mux->is_closed()) {
      auto stream = co_await mux->open_stream(service_id, upgrade);
      co_return stream;
    }
    bool attempt = false;
    {
      auto guard = co_await attempts_mutex_.lock();
      const auto now = options_.clock.get().now();
      auto it = attempts_.find(device);
      if (it == attempts_.end() || (now >= it->second && now - it->second >= connect_retry_interval)) {
        attempts_[device] = now;
        attempt = true;
      }
    }
    if (attempt) {
      std::string session = new_session_id();
      Result<void> started;
      if (device_id_less(options_.device_id, device)) {
        started = co_await start_offer(std::move(session), device, false);
      } else {
        Signal connect{"connect", std::move(session), std::nullopt};
        started = co_await send_signal(device, std::move(connect));
      }
      if (!started) co_return std::unexpected(std::move(started.error()));
    }
    (void)co_await rt::with_cancel(options_.shutdown,
                                   rt::with_timeout(options_.clock.get(), peer_poll_interval, changes.wait_ready()));
    if (options_.shutdown.is_cancelled()) co_return fail("preview networking stopped");
  }
}

rt::Awaitable<Result<PreviewStream>> PreviewPeers::open_remote_stream_within(std::string device,
                                                                             std::string service_id, bool upgrade,
                                                                             bool forget_on_timeout) {
  const auto started = options_.clock.get().now();
  auto stream = co_await rt::with_timeout(options_.clock.get(), remote_open_timeout,
                                          open_remote_stream(device, std::move(service_id), upgrade));
  if (stream || options_.clock.get().now() - started < remote_open_timeout) co_return stream;
  if (forget_on_timeout) co_await forget_device(device);
  co_return fail(std::string(remote_open_timed_out));
}

}  // namespace tessarin::engine::previews
