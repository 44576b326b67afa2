#include "engine/remote_peers/remote_peers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "engine/dispatch/passed_error.hpp"
#include "engine/remote_peers/host_connection.hpp"
#include "engine/remote_peers/peer_rows.hpp"
#include "remote/keys.hpp"
#include "remote/offer.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::string_view log_target = "tessarin_engine::remote_peers";

}  // namespace

std::string_view state_text(HostState state) {
  switch (state) {
    case HostState::Connecting: return "connecting";
    case HostState::Connected: return "connected";
    case HostState::Offline: return "offline";
    case HostState::Refused: return "refused";
    case HostState::Revoked: return "revoked";
  }
  return "offline";
}

std::shared_ptr<RemotePeers> RemotePeers::open(PeersConfig config) {
  auto peers = std::make_shared<RemotePeers>(std::move(config));
  std::lock_guard lock(peers->mutex_);
  peers->publish_locked();
  return peers;
}

RemotePeers::RemotePeers(PeersConfig config)
    : config_(std::move(config)), paired_(remote::PairedComputers::load(config_.data_dir)) {
  if (!config_.dial) {
    // The tasks of this object end in stop(), before it goes.
    config_.dial = [this](std::string address, remote::Identity me, remote::Key32 key) {
      return dial_known_host(std::move(address), me, key, config_.clock.get(), config_.executor, tasks_);
    };
  }
}

RemotePeers::~RemotePeers() { tasks_.abort_all(); }

void RemotePeers::start_paired_host_connections() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    if (auto hosts = paired_.ensure_readable())
      for (const auto& h : (*hosts)->hosts()) ids.push_back(h.id);
  }
  for (const auto& id : ids) start_host_connection(id);
  ensure_mdns_browse();
}

void RemotePeers::start_host_connection(const std::string& host_id) {
  std::lock_guard lock(mutex_);
  start_host_connection_locked(host_id);
}

void RemotePeers::start_host_connection_locked(const std::string& host_id) {
  if (!started_ || !config_.executor) return;
  auto [it, inserted] = entries_.try_emplace(host_id);
  HostEntry& entry = it->second;
  entry.task.abort();
  entry.task = {};
  entry.client.reset();
  auto self = shared_from_this();
  auto handle = tasks_.spawn(config_.executor, [self, host_id, wake = entry.wake]() -> rt::Awaitable<void> {
    co_await run_paired_host_connection(self, host_id, wake);
  });
  entry.task = handle.abort_handle();
}

rt::Awaitable<void> RemotePeers::stop() {
  std::unique_ptr<LanBrowse> browse;
  {
    std::lock_guard lock(mutex_);
    browse = std::move(browse_);
    started_ = false;
  }
  browse.reset();
  tasks_.abort_all();
  co_await tasks_.wait();
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) entry.client.reset();
}

std::optional<remote::KnownHost> RemotePeers::known_host(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto hosts = paired_.ensure_readable();
  if (!hosts) return std::nullopt;
  if (const auto* h = remote::KnownHosts::find((*hosts)->hosts(), id)) return *h;
  return std::nullopt;
}

Result<remote::KnownHosts*> RemotePeers::ensure_readable_locked() { return paired_.ensure_readable(); }

void RemotePeers::update_entry(std::string_view host_id, const std::function<void(HostEntry&)>& change) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(host_id); it != entries_.end()) change(it->second);
  publish_locked();
}

void RemotePeers::publish_locked() {
  const std::vector<remote::KnownHost>* list = nullptr;
  if (auto hosts = paired_.ensure_readable()) list = &(*hosts)->hosts();

  std::vector<api::PairedHostView> lines;
  PeerViews views;
  if (list) {
    for (const auto& h : *list) {
      api::PairedHostView v;
      v.id = h.id;
      v.name = h.name;
      v.fingerprint = remote::fingerprint(h.host_key.bytes);
      v.addresses = h.addrs;
      v.scopes = h.scopes;
      v.paired_at = h.paired_at;
      v.last_connected_at = h.last_connected_at;
      auto it = entries_.find(h.id);
      v.state = std::string(h.revoked ? "revoked" : it == entries_.end() ? "offline" : state_text(it->second.state));
      if (it != entries_.end()) {
        v.address = it->second.address;
        v.error = it->second.error;
        if (it->second.device) views.devices.push_back(*it->second.device);
        views.spaces.insert(views.spaces.end(), it->second.spaces.begin(), it->second.spaces.end());
        views.chats.insert(views.chats.end(), it->second.chats.begin(), it->second.chats.end());
        views.sessions.insert(views.sessions.end(), it->second.sessions.begin(), it->second.sessions.end());
      }
      lines.push_back(std::move(v));
    }
  }
  // Only a change wakes the readers.
  if (!(hosts_.get() == lines)) hosts_.send(std::move(lines));
  if (!(views_.get() == views)) views_.send(std::move(views));
  std::vector<api::NearbyHost> nearby = seen_;
  for (auto& n : nearby) n.paired = list && remote::KnownHosts::find(*list, n.id) != nullptr;
  if (!(nearby_.get() == nearby)) nearby_.send(std::move(nearby));
}

std::optional<std::string> RemotePeers::chat_host(std::string_view chat_id) const {
  auto views = views_.get();
  for (const auto& chat : views.chats) {
    const auto* id = chat.find("id");
    const auto* device = chat.find("deviceId");
    if (id && id->is_string() && id->as_string() == chat_id && device && device->is_string())
      return device->as_string();
  }
  return std::nullopt;
}

std::vector<dispatch::DeviceSummary> RemotePeers::devices() const {
  std::vector<dispatch::DeviceSummary> out;
  for (const auto& d : views_.get().devices) {
    dispatch::DeviceSummary s;
    if (const auto* v = d.find("id"); v && v->is_string()) s.id = v->as_string();
    if (const auto* v = d.find("name"); v && v->is_string()) s.name = v->as_string();
    if (const auto* caps = d.find("capabilities"); caps && caps->is_array())
      for (const auto& c : caps->as_array())
        if (c.is_string()) s.capabilities.push_back(c.as_string());
    out.push_back(std::move(s));
  }
  return out;
}

bool RemotePeers::is_paired_host(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto hosts = paired_.ensure_readable();
  return hosts && remote::KnownHosts::find((*hosts)->hosts(), device_id) != nullptr;
}

std::shared_ptr<rpc::Client> RemotePeers::live_client(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end() || it->second.state != HostState::Connected) return nullptr;
  return it->second.client;
}

rt::Awaitable<std::shared_ptr<rpc::Client>> RemotePeers::relinked_client(std::string device_id,
                                                                         std::shared_ptr<rpc::Client> cut) {
  // Subscribed before the first look, so that no change after it is missed.
  auto hosts = watch_hosts();
  bool woken = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(device_id);
      if (it == entries_.end() || it->second.state == HostState::Revoked) co_return nullptr;
      auto& entry = it->second;
      if (entry.state == HostState::Connected && entry.client && entry.client != cut && !entry.client->is_closed())
        co_return entry.client;
      // The cut link's task may not have seen its end yet: the wake is kept
      // for its next wait.
      if (!woken) {
        entry.wake->notify_one();
        woken = true;
      }
    }
    if (!co_await hosts.next()) co_return nullptr;
  }
}

Error RemotePeers::unreachable_error(std::string_view device_id) const {
  std::string name(device_id);
  std::string state = "offline";
  for (const auto& line : hosts_.get())
    if (line.id == device_id) {
      name = line.name;
      state = line.state;
    }
  if (state == "refused") return dispatch::unreachable(name + " refused the connection");
  if (state == "revoked") return dispatch::unreachable(name + " no longer accepts this computer");
  return dispatch::unreachable(name + " is offline (Direct Link)");
}

Result<bool> RemotePeers::remove_host(std::string_view host_id) {
  auto removed = remove_host_locked(host_id);
  if (removed && *removed) ensure_mdns_browse();
  return removed;
}

Result<bool> RemotePeers::remove_host_locked(std::string_view host_id) {
  std::lock_guard lock(mutex_);
  auto hosts = paired_.ensure_readable();
  if (!hosts) return fail(hosts.error().message());
  auto list = (*hosts)->hosts();
  const auto before = list.size();
  std::erase_if(list, [&](const remote::KnownHost& h) { return h.id == host_id; });
  if (list.size() == before) return false;
  if (auto saved = (*hosts)->save(std::move(list)); !saved)
    return fail(saved.error().text());
  // Its connection ends with it; the entry goes too.
  if (auto it = entries_.find(host_id); it != entries_.end()) {
    it->second.task.abort();
    entries_.erase(it);
  }
  publish_locked();
  return true;
}

Result<bool> RemotePeers::rename_host(std::string_view host_id, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto hosts = paired_.ensure_readable();
  if (!hosts) return fail(hosts.error().message());
  auto clean = remote::clean_text(name, 64);
  if (!clean) return false;
  auto list = (*hosts)->hosts();
  for (auto& h : list)
    if (h.id == host_id) h.name = *clean;
  if (auto saved = (*hosts)->save(std::move(list)); !saved)
    return fail(saved.error().text());
  publish_locked();
  return true;
}

namespace {

rt::Awaitable<void> watch_seen_hosts(std::weak_ptr<RemotePeers> weak, rt::WatchReceiver<std::vector<SeenHost>> seen) {
  for (;;) {
    auto list = co_await seen.next();
    if (!list) co_return;
    auto peers = weak.lock();
    if (!peers) co_return;
    peers->take_seen_hosts(std::move(*list));
  }
}

}  // namespace

void RemotePeers::ensure_mdns_browse() {
  std::unique_ptr<LanBrowse> stopping;
  {
    std::lock_guard lock(mutex_);
    bool unrevoked = false;
    if (auto hosts = paired_.ensure_readable())
      unrevoked = std::ranges::any_of((*hosts)->hosts(), [](const remote::KnownHost& h) { return !h.revoked; });
    const bool wanted = started_ && config_.browser && config_.executor && (nearby_watchers_ > 0 || unrevoked);
    if (!wanted && browse_) {
      stopping = std::move(browse_);
      browse_consumer_.abort();
      browse_consumer_ = {};
      wakes_ = {};
      seen_.clear();
      publish_locked();
    } else if (wanted && !browse_) {
      auto list = std::make_shared<rt::WatchSender<std::vector<SeenHost>>>(std::vector<SeenHost>{});
      auto receiver = list->subscribe();
      auto table = std::make_shared<SeenServices>();  // only the browse's thread touches it
      auto started = config_.browser->browse([list, table](BrowseEvent event) {
        if (table->apply(event)) list->send(table->hosts());
      });
      if (!started) {
        LOG_WARN(log_target, "remote: mDNS browse failed; hosts are dialed by address only",
                 {"error", started.error().message()});
      } else {
        browse_ = std::move(*started);
        std::weak_ptr<RemotePeers> weak = shared_from_this();
        browse_consumer_ = tasks_.spawn(config_.executor, watch_seen_hosts(weak, std::move(receiver))).abort_handle();
      }
    }
  }
  // Stopping waits for the browse's thread: never under the lock.
  stopping.reset();
}

void RemotePeers::count_nearby_watcher(int delta) {
  {
    std::lock_guard lock(mutex_);
    if (delta > 0) ++nearby_watchers_;
    else if (nearby_watchers_ > 0) --nearby_watchers_;
  }
  ensure_mdns_browse();
}

void RemotePeers::take_seen_hosts(std::vector<SeenHost> seen) {
  std::lock_guard lock(mutex_);
  if (!browse_) return;
  seen_ = std::move(seen);
  publish_locked();
  auto hosts = paired_.ensure_readable();
  if (!hosts) return;
  const auto now = config_.clock.get().now();
  for (const auto& h : (*hosts)->hosts()) {
    if (h.revoked) continue;
    auto advertised = advertised_addresses(seen_, h);
    auto it = entries_.find(h.id);
    const bool waitable =
        it != entries_.end() && (it->second.state == HostState::Connecting || it->second.state == HostState::Offline);
    if (!wakes_.should_wake(h.id, waitable, advertised, now)) continue;
    LOG_INFO(log_target, "remote: paired host seen on the local network", {"host", h.id},
             {"addrs", fmt::format("{}", fmt::join(advertised, ","))});
    it->second.wake->notify_one();
  }
}

}  // namespace tessarin::engine::remote_peers
