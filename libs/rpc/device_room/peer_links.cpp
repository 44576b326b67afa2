#include "rpc/device_room/peer_links.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "rpc/detail/first_of.hpp"
#include "rpc/device_room/client_link.hpp"
#include "rpc/device_room/frame.hpp"
#include "rpc/ws/socket.hpp"

namespace tessarin::rpc::device_room {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::device_room";
constexpr int dial_attempts = 3;
constexpr auto attempt_pause = std::chrono::milliseconds(1500);
constexpr auto connect_limit = std::chrono::seconds(15);
constexpr auto failures_forgotten_after = std::chrono::seconds(600);
constexpr std::size_t dial_locks_pruned_at = 65;
constexpr std::size_t link_queue_capacity = 256;

std::string fresh_conn_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

// ---- PeerLink ----

PeerLink::PeerLink(std::shared_ptr<Client> client, rt::WatchReceiver<std::optional<std::string>> closed,
                   rt::JoinHandle<void> task)
    : client_(std::move(client)), closed_(std::move(closed)), task_(std::move(task)) {}

PeerLink::~PeerLink() { task_.abort(); }

bool PeerLink::is_closed() const {
  auto receiver = closed_;
  return receiver.get().has_value() || receiver.is_closed();
}


// ---- PeerLinks ----

PeerLinks::PeerLinks(rt::Executor executor, PeerLinksOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

std::shared_ptr<PeerLinks> PeerLinks::create(rt::Executor executor, PeerLinksOptions options) {
  return std::shared_ptr<PeerLinks>(new PeerLinks(std::move(executor), std::move(options)));
}

std::shared_ptr<PeerLink> PeerLinks::cached_link(std::string_view device_id) {
  std::lock_guard lock(links_mutex_);
  auto it = links_.find(device_id);
  if (it == links_.end()) return nullptr;
  if (!it->second->is_closed()) return it->second;
  links_.erase(it);
  return nullptr;
}

void PeerLinks::evict(std::string_view device_id) {
  std::shared_ptr<PeerLink> dropped;  // released outside the lock
  std::lock_guard lock(links_mutex_);
  if (auto it = links_.find(device_id); it != links_.end()) {
    dropped = std::move(it->second);
    links_.erase(it);
  }
}

void PeerLinks::record_failure(std::string_view device_id) {
  const auto now = options_.clock.get().now();
  std::lock_guard lock(cooldowns_mutex_);
  auto it = cooldowns_.find(device_id);
  if (it == cooldowns_.end()) it = cooldowns_.emplace(std::string(device_id), DialCooldown{}).first;
  auto& entry = it->second;
  if (entry.last_failure && now - *entry.last_failure > failures_forgotten_after) entry.failures = 0;
  entry.last_failure = now;
  const auto n = std::min<std::uint32_t>(entry.failures, 16);
  entry.failures += 1;
  // base × 2^n, with n at most 16, cannot overflow a nanosecond count for
  // any sensible base; the cap bounds it anyway.
  const auto backoff = std::min<rt::Duration>(options_.cooldown_base * (std::int64_t{1} << n), options_.cooldown_cap);
  entry.retry_not_before = now + backoff;
}

std::optional<rt::Duration> PeerLinks::cooldown_remaining(std::string_view device_id) {
  const auto now = options_.clock.get().now();
  std::lock_guard lock(cooldowns_mutex_);
  auto it = cooldowns_.find(device_id);
  if (it == cooldowns_.end() || !it->second.retry_not_before || *it->second.retry_not_before <= now)
    return std::nullopt;
  return *it->second.retry_not_before - now;
}

void PeerLinks::clear_cooldown(std::string_view device_id) {
  bool removed = false;
  {
    std::lock_guard lock(cooldowns_mutex_);
    if (auto it = cooldowns_.find(device_id); it != cooldowns_.end()) {
      cooldowns_.erase(it);
      removed = true;
    }
  }
  if (removed) LOG_INFO(log_target, "peer: cooldown cleared (peer is alive)", {"device", device_id});
}

void PeerLinks::clear_links() {
  std::map<std::string, std::shared_ptr<PeerLink>, std::less<>> dropped;
  std::lock_guard lock(links_mutex_);
  dropped.swap(links_);
}

void PeerLinks::clear_cooldowns() {
  std::lock_guard lock(cooldowns_mutex_);
  cooldowns_.clear();
}

void PeerLinks::insert_link(const std::string& device_id, std::shared_ptr<PeerLink> link) {
  std::shared_ptr<PeerLink> replaced;
  std::lock_guard lock(links_mutex_);
  auto& slot = links_[device_id];
  replaced = std::exchange(slot, std::move(link));
}

rt::Awaitable<RpcResult<std::shared_ptr<PeerLink>>> PeerLinks::dial_attempt(const std::string& device_id) {
  auto token = co_await options_.tokens->access_token();
  if (!token) co_return rpc_fail(RpcError::transport(token.error().text()));
  const auto conn_id = fresh_conn_id();
  auto url = device_room_url(options_.relay_base, device_id, "client", conn_id, *token);
  LOG_INFO(log_target, "peer: dialing via device room", {"device", device_id});
  const rt::Clock& clock = options_.clock;
  auto dialled = co_await rt::with_timeout(clock, connect_limit, ws::dial(std::move(url), {.clock = clock}));
  if (!dialled) co_return rpc_fail(RpcError::transport(fmt::format("peer {}: connect timed out", device_id)));
  if (!*dialled) co_return rpc_fail(RpcError::transport("device room unreachable: " + dialled->error().text));

  auto [to_link_tx, to_link_rx] = rt::channel<std::string>(link_queue_capacity);
  auto [to_client_tx, to_client_rx] = rt::channel<std::string>(link_queue_capacity);
  ClosedSlot closed(std::nullopt);
  auto closed_rx = closed.subscribe();
  auto task = rt::spawn(executor_, run_client_link(std::move(**dialled), std::move(to_link_rx),
                                                   std::move(to_client_tx), std::move(closed), clock));
  auto client = Client::start(executor_, std::move(to_link_tx), std::move(to_client_rx));
  auto link = std::make_shared<PeerLink>(client, std::move(closed_rx), std::move(task));

  auto ready = co_await rt::with_timeout(clock, options_.readiness_limit,
                                         client->call(options_.readiness_method, options_.readiness_params));
  if (!ready) co_return rpc_fail(RpcError::transport(fmt::format("peer {}: readiness check timed out", device_id)));
  if (!*ready)
    co_return rpc_fail(RpcError::transport(
        fmt::format("peer {}: readiness check failed: {}", device_id, ready->error().text())));
  co_return link;
}

rt::Awaitable<RpcResult<std::shared_ptr<Client>>> PeerLinks::dial_via_device_room(std::string device_id) {
  auto self = shared_from_this();
  if (signed_out_) co_return rpc_fail(RpcError::transport("not signed in"));
  if (auto link = cached_link(device_id)) co_return link->client();
  if (options_.is_offline && options_.is_offline(device_id))
    co_return rpc_fail(RpcError::transport(fmt::format("peer {}: device is offline (no recent presence)", device_id)));

  std::shared_ptr<rt::AsyncMutex> device_lock;
  {
    std::lock_guard lock(dial_locks_mutex_);
    if (dial_locks_.size() >= dial_locks_pruned_at)
      std::erase_if(dial_locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto& slot = dial_locks_[device_id];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    device_lock = slot;
  }
  auto held = co_await device_lock->lock();

  if (auto link = cached_link(device_id)) co_return link->client();
  {
    std::lock_guard lock(cooldowns_mutex_);
    auto it = cooldowns_.find(device_id);
    const auto now = options_.clock.get().now();
    if (it != cooldowns_.end() && it->second.retry_not_before && *it->second.retry_not_before > now) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.retry_not_before - now);
      co_return rpc_fail(RpcError::transport(
          fmt::format("peer {}: unreachable (backing off after {} failed dials; retrying in ~{}s)", device_id,
                      it->second.failures, std::max<std::int64_t>(1, left.count()))));
    }
  }

  RpcError last_error = RpcError::transport("no dial attempt");
  for (int attempt = 0; attempt < dial_attempts; ++attempt) {
    if (attempt > 0) co_await rt::sleep(options_.clock, attempt * attempt_pause);
    auto link = co_await dial_attempt(device_id);
    if (!link) {
      LOG_DEBUG(log_target, "peer: dial attempt failed", {"device", device_id}, {"attempt", attempt},
                {"error", link.error().detail});
      last_error = std::move(link.error());
      continue;
    }
    {
      std::lock_guard lock(cooldowns_mutex_);
      cooldowns_.erase(device_id);
    }
    if (signed_out_) co_return rpc_fail(RpcError::transport("not signed in"));
    auto client = (*link)->client();
    insert_link(device_id, *link);
    (void)rt::spawn(executor_, evict_on_close(device_id, std::move(*link), weak_from_this()));
    LOG_INFO(log_target, "peer: connected via device room", {"device", device_id});
    co_return client;
  }
  record_failure(device_id);
  co_return rpc_fail(std::move(last_error));
}

rt::Awaitable<void> PeerLinks::evict_on_close(std::string device_id, std::shared_ptr<PeerLink> link,
                                              std::weak_ptr<PeerLinks> table) {
  // Only a weak view of the link while waiting: the table's reference is
  // what keeps it open.
  std::weak_ptr<PeerLink> watched = link;
  auto closed = link->closed_receiver();
  link.reset();
  while (!closed.get()) {
    if (!co_await closed.next()) break;  // the link task went away without a reason
  }
  auto self = table.lock();
  if (!self) co_return;
  std::shared_ptr<PeerLink> dropped;
  bool evicted = false;
  {
    std::lock_guard lock(self->links_mutex_);
    auto it = self->links_.find(device_id);
    if (it != self->links_.end() && !watched.owner_before(it->second) && !it->second.owner_before(watched)) {
      dropped = std::move(it->second);
      self->links_.erase(it);
      evicted = true;
    }
  }
  if (evicted) LOG_INFO(log_target, "peer: link dropped — evicting", {"device", device_id});
}

rt::Awaitable<void> PeerLinks::run_resets(std::weak_ptr<PeerLinks> table) {
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  std::optional<rt::WatchReceiver<std::uint64_t>> changes;
  if (auto self = table.lock()) changes = self->options_.tokens->subscribe();
  if (!changes) co_return;
  rt::Select select;
  for (;;) {
    const auto which = co_await select.ready(wake, reachable, *changes);
    if (which == 0) {
      auto item = wake.try_recv();
      if (!item || !std::holds_alternative<rt::ResumedFromSuspend>(*item)) co_return;
      auto self = table.lock();
      if (!self) co_return;
      self->clear_links();
      self->clear_cooldowns();
      LOG_INFO(log_target, "peer: links + cooldowns cleared after wake");
    } else if (which == 1) {
      auto item = reachable.try_recv();
      if (!item || !std::holds_alternative<rt::NetworkReachable>(*item)) co_return;
      auto self = table.lock();
      if (!self) co_return;
      self->clear_cooldowns();
    } else {
      if (!changes->has_changed()) co_return;  // the credentials can no longer change
      (void)changes->get();
      auto self = table.lock();
      if (!self) co_return;
      auto token = co_await self->options_.tokens->access_token();
      if (token) {
        self->signed_out_ = false;
        self->clear_cooldowns();
        LOG_INFO(log_target, "peer: dial cooldowns cleared after token refresh");
      } else if (token.error().kind == AccessTokenErrorKind::SignedOut) {
        self->signed_out_ = true;
        self->clear_links();
        self->clear_cooldowns();
        LOG_INFO(log_target, "peer: credentials removed; links closed");
      }
    }
  }
}

}  // namespace tessarin::rpc::device_room
