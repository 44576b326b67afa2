// The paired computers this device uses (the hosts of paired-hosts.json):
// one connection task per host, each host's entry (its state, the live
// link's RPC client, what it mirrors of the host), the three published
// values (the host lines the window shows, the peer rows merged into this
// engine's watches, the computers seen nearby) and the pairing tasks.
//
// One shared object per engine. A plain mutex guards the paired-host list,
// the host entries and the flags; every change publishes while it is held,
// and no task holds it across a wait (store files are written under it).
// Tasks run on the engine's runtime and end with stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/remote/remote_hosts.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/dispatch/views.hpp"
#include "engine/remote_peers/lan_discovery.hpp"
#include "remote/identity.hpp"
#include "remote/link.hpp"
#include "remote/paired_hosts.hpp"
#include "rpc/client.hpp"

namespace tessarin::engine::remote_peers {

enum class HostState : std::uint8_t { Connecting, Connected, Offline, Refused, Revoked };
std::string_view state_text(HostState state);

// The rows of every paired host together, in paired-host order.
struct PeerViews {
  json::Array devices;
  json::Array spaces;
  json::Array chats;
  json::Array sessions;
  friend bool operator==(const PeerViews&, const PeerViews&) = default;
};

struct HostEntry {
  HostState state = HostState::Connecting;
  std::optional<std::string> address;  // of the live link
  std::optional<std::string> error;    // the last failure's text
  std::optional<json::Value> device;   // the row that stands for the host
  json::Array spaces;
  json::Array chats;
  json::Array sessions;
  std::shared_ptr<rpc::Client> client;  // while "connected"
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  rt::AbortHandle task;
};

// A dialled link to a host: the RPC client over it and its one end report.
struct DialedLink {
  std::shared_ptr<rpc::Client> client;
  rt::OneshotReceiver<remote::LinkEnd> end;
};
using Dialer = std::function<rt::Awaitable<remote::RemoteResult<DialedLink>>(std::string address, remote::Identity me,
                                                                              remote::Key32 host_key)>;

struct PeersConfig {
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name;
  std::string platform;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // How a host is dialled; none: the known-host dial over the network.
  Dialer dial;
  // Where paired hosts are looked for on the local network; none: nowhere.
  std::shared_ptr<LanBrowser> browser;
};

class RemotePeers final : public dispatch::RemotePeers, public std::enable_shared_from_this<RemotePeers> {
public:
  // Loads <data>/remote/paired-hosts.json (an unreadable file is kept as
  // its failure's text, logged once, and never written over).
  static std::shared_ptr<RemotePeers> open(PeersConfig config);
  explicit RemotePeers(PeersConfig config);
  ~RemotePeers() override;
  RemotePeers(const RemotePeers&) = delete;
  RemotePeers& operator=(const RemotePeers&) = delete;

  // Start-up: one connection task per stored host, revoked ones included
  // (they end at once as "revoked"). Only the first call does anything.
  void start_paired_host_connections();
  // Starts the host's connection task, replacing a running one; nothing
  // before start_paired_host_connections.
  void start_host_connection(const std::string& host_id);
  // Ends every connection and pairing task.
  rt::Awaitable<void> stop();

  // A copy of the host's record; none when it is not stored (or the list
  // is unreadable).
  std::optional<remote::KnownHost> known_host(std::string_view id);
  // The held list, or "the paired-computer list can't be read, so it
  // won't be changed: " and the reason. Callers hold the lock.
  Result<remote::KnownHosts*> ensure_readable_locked();

  // dispatch::RemotePeers
  std::optional<std::string> chat_host(std::string_view chat_id) const override;
  std::vector<dispatch::DeviceSummary> devices() const override;
  bool is_paired_host(std::string_view device_id) const override;
  std::shared_ptr<rpc::Client> live_client(std::string_view device_id) override;
  Error unreachable_error(std::string_view device_id) const override;
  // Wakes the host's connection task (which would wait a second after a
  // link's end) and waits for its next live link.
  rt::Awaitable<std::shared_ptr<rpc::Client>> relinked_client(std::string device_id,
                                                              std::shared_ptr<rpc::Client> cut) override;
  rpc::ReplyStreamPtr merged_watch(api::PeerRows rows, rpc::ReplyStreamPtr local) override;
  rt::Awaitable<std::optional<Result<rpc::RpcReply>>> route_mutate(
      const api::CallEnvelope& call, const dispatch::RegistryView* registry, bool from_paired_device) override;

  // The published values.
  rt::WatchReceiver<std::vector<api::PairedHostView>> watch_hosts() const { return hosts_.subscribe(); }
  rt::WatchReceiver<PeerViews> watch_views() const { return views_.subscribe(); }
  rt::WatchReceiver<std::vector<api::NearbyHost>> watch_nearby() const { return nearby_.subscribe(); }
  std::vector<api::PairedHostView> host_entries_snapshot() const { return hosts_.get(); }
  std::vector<api::NearbyHost> nearby_snapshot() const { return nearby_.get(); }

  // The host's entry under the lock; the change is published. A missing
  // entry skips the change, the publication still runs.
  void update_entry(std::string_view host_id, const std::function<void(HostEntry&)>& change);
  // With the lock held: recompute and replace what changed.
  void publish_locked();

  // Browses the local network while someone needs it (a nearby-computer
  // watch, or an unrevoked paired host) and stops when nobody does.
  void ensure_mdns_browse();
  // A nearby-computer watch opens (+1) or ends (-1).
  void count_nearby_watcher(int delta);
  // The seen hosts' new list: published, and the paired hosts it shows
  // at new addresses woken.
  void take_seen_hosts(std::vector<SeenHost> seen);
  const std::vector<SeenHost>& seen_locked() const { return seen_; }

  // Removes a stored host (RemoveRemoteHost, removeDevice): false when no
  // host has that id.
  Result<bool> remove_host(std::string_view host_id);
  // Renames a stored host (renameDevice); false when the cleaned name is
  // empty or longer than 64 bytes, and nothing changed.
  Result<bool> rename_host(std::string_view host_id, std::string_view name);

  const PeersConfig& config() const { return config_; }
  const rt::Clock& clock() const { return config_.clock; }
  std::mutex& state_mutex() { return mutex_; }
  std::map<std::string, HostEntry, std::less<>>& entries_locked() { return entries_; }
  rt::TaskTracker& tasks() { return tasks_; }

private:
  void start_host_connection_locked(const std::string& host_id);
  Result<bool> remove_host_locked(std::string_view host_id);

  PeersConfig config_;
  mutable std::mutex mutex_;
  mutable remote::PairedComputers paired_;        // under mutex_
  std::map<std::string, HostEntry, std::less<>> entries_;  // under mutex_
  std::vector<api::NearbyHost> seen_;             // under mutex_
  bool started_ = false;                          // under mutex_
  std::size_t nearby_watchers_ = 0;               // under mutex_
  std::unique_ptr<LanBrowse> browse_;             // under mutex_
  rt::AbortHandle browse_consumer_;               // under mutex_
  WakeMemory wakes_;                              // under mutex_
  rt::WatchSender<std::vector<api::PairedHostView>> hosts_{{}};
  rt::WatchSender<PeerViews> views_{{}};
  rt::WatchSender<std::vector<api::NearbyHost>> nearby_{{}};
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::remote_peers
