#include "engine/remote_peers/remote_hosts_methods.hpp"

#include <charconv>

#include "api/engine/engine_replies.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/version.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/remote_peers/pairing_client.hpp"
#include "remote/keys.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::uint16_t direct_link_port = 28655;

// A pairing target the params name wrongly: bad params, like a value that
// does not read.
std::unexpected<rpc::RpcError> bad(std::string text) {
  return rpc::rpc_fail(dispatch::call_failure(Error::bad_params(std::move(text))));
}
std::unexpected<rpc::RpcError> refused(const Error& error) { return rpc::rpc_fail(dispatch::call_failure(error)); }

bool valid_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

json::Value hosts_item(const std::vector<api::PairedHostView>& hosts) {
  return json::to_value(api::PairedHostsReply{hosts});
}
json::Value nearby_item(const std::vector<api::NearbyHost>& hosts) { return json::to_value(api::NearbyHostsReply{hosts}); }

// The pairing's reports; dropping the stream ends the pairing.
class PairingProgress final : public rpc::ReplyStream {
public:
  PairingProgress(rt::Receiver<json::Value> reports, rt::AbortHandle task)
      : reports_(std::move(reports)), task_(std::move(task)) {}
  ~PairingProgress() override { task_.abort(); }
  rt::Awaitable<rpc::StreamStep> next() override {
    auto v = co_await reports_.recv();
    co_return std::optional<json::Value>(std::move(v));
  }

private:
  rt::Receiver<json::Value> reports_;
  rt::AbortHandle task_;
};

// A nearby-computer watch: while it lives the local network is browsed.
class NearbyWatch final : public rpc::ReplyStream {
public:
  NearbyWatch(rpc::ReplyStreamPtr inner, const std::shared_ptr<RemotePeers>& peers)
      : inner_(std::move(inner)), peers_(peers) {}
  ~NearbyWatch() override {
    if (auto peers = peers_.lock()) peers->count_nearby_watcher(-1);
  }
  NearbyWatch(const NearbyWatch&) = delete;
  NearbyWatch& operator=(const NearbyWatch&) = delete;
  rt::Awaitable<rpc::StreamStep> next() override { return inner_->next(); }

private:
  rpc::ReplyStreamPtr inner_;
  std::weak_ptr<RemotePeers> peers_;
};

rpc::RpcResult<rpc::ReplyStreamPtr> add_remote_host(std::shared_ptr<RemotePeers> peers, api::AddRemoteHostParams p) {
  if (p.link.has_value() == p.code.has_value()) return bad("pass either a link, or a code and an address");
  PairTarget target;
  std::vector<std::string> addresses;
  if (p.code) {
    auto value = remote::parse_code(*p.code);
    if (!value) return bad(value.error().text());
    auto address = trimmed(p.address);
    if (!address) return bad("a typed code needs the computer's address");
    target = CodeTarget{*value};
    addresses.push_back(complete_host_address(*address));
  } else {
    auto offer = remote::PairOffer::parse(text::trim(*p.link));
    if (!offer) return bad(offer.error().text());
    if (offer->device_id == peers->config().device_id) return refused(Error("That link is for this computer."));
    if (auto extra = trimmed(p.address)) addresses.push_back(*extra);
    addresses.insert(addresses.end(), offer->addresses.begin(), offer->addresses.end());
    const auto fp = remote::fingerprint(offer->host_key);
    {
      std::lock_guard lock(peers->state_mutex());
      for (const auto& seen : peers->nearby_snapshot())
        if (seen.id == offer->device_id && seen.fingerprint == fp)
          for (const auto& a : seen.addresses)
            if (std::ranges::find(addresses, a) == addresses.end()) addresses.push_back(a);
    }
    target = std::move(*offer);
  }
  {
    std::lock_guard lock(peers->state_mutex());
    if (auto hosts = peers->ensure_readable_locked(); !hosts) return refused(hosts.error());
  }
  auto me = remote::Identity::load_or_create(peers->config().data_dir);
  if (!me) return refused(me.error().to_error());
  remote::PairRequest request{peers->config().device_name, peers->config().platform, std::string(version),
                              std::vector<api::RemoteScope>{api::RemoteScope::Observe, api::RemoteScope::Drive,
                                                            api::RemoteScope::Review, api::RemoteScope::Workspace}};
  auto [tx, rx] = rt::channel<json::Value>(4);
  auto task = peers->tasks().spawn(
      peers->config().executor,
      [peers, addresses = std::move(addresses), request = std::move(request), target = std::move(target),
       tx = std::move(tx), me = *me]() mutable -> rt::Awaitable<void> {
        co_await run_pairing_client(peers, std::move(addresses), std::move(request), std::move(target), std::move(tx), me);
      });
  return std::make_unique<PairingProgress>(std::move(rx), task.abort_handle());
}

rpc::RpcResult<api::OkReply> remove_remote_host(RemotePeers& peers, const api::RemoveRemoteHostParams& p) {
  auto removed = peers.remove_host(p.host_id);
  if (!removed) return refused(removed.error());
  if (!*removed) return refused(Error("no such paired computer"));
  return api::OkReply{};
}

}  // namespace

std::string complete_host_address(std::string_view text) {
  const std::string t(text);
  const std::string port = ":" + std::to_string(direct_link_port);
  if (t.starts_with("[")) {
    auto close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':' && valid_port(t.substr(close + 2)))
      return t;
    return (close == std::string::npos ? t + "]" : t.substr(0, close + 1)) + port;
  }
  const auto colons = std::ranges::count(t, ':');
  if (colons > 1) return "[" + t + "]" + port;
  if (colons == 1) {
    auto at = t.find(':');
    if (valid_port(t.substr(at + 1))) return t;
    return t.substr(0, at) + port;
  }
  return t + port;
}

Result<void> register_remote_hosts_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RemotePeers> peers) {
  using api::Method;
  using dispatch::make_arm;
  std::pair<Method, dispatch::Arm> arms[] = {
      // The pairing's reports ("waiting", then the outcome) stream back.
      {Method::AddRemoteHost, make_arm<api::AddRemoteHostParams>([peers](api::AddRemoteHostParams p) {
         return add_remote_host(peers, std::move(p));
       })},
      {Method::ListRemoteHosts, make_arm([peers] { return api::PairedHostsReply{peers->host_entries_snapshot()}; })},
      {Method::WatchRemoteHosts,
       make_arm([peers] { return dispatch::make_watch_stream(peers->watch_hosts(), hosts_item); })},
      {Method::ListNearbyHosts, make_arm([peers] { return api::NearbyHostsReply{peers->nearby_snapshot()}; })},
      {Method::WatchNearbyHosts, make_arm([peers]() -> rpc::ReplyStreamPtr {
         peers->count_nearby_watcher(+1);
         auto inner = dispatch::make_watch_stream(peers->watch_nearby(), nearby_item);
         return std::make_unique<NearbyWatch>(std::move(inner), peers);
       })},
      {Method::RemoveRemoteHost, make_arm<api::RemoveRemoteHostParams>(
                                     [peers](api::RemoveRemoteHostParams p) { return remove_remote_host(*peers, p); })},
  };
  for (auto& [method, arm] : arms)
    if (auto added = table.add(method, std::move(arm)); !added) return added;
  return {};
}

}  // namespace tessarin::engine::remote_peers
