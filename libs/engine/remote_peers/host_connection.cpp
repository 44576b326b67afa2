#include "engine/remote_peers/host_connection.hpp"

#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "remote/device_link.hpp"
#include "remote/scoped.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::string_view log_target = "tessarin_engine::remote_peers";

bool is_transport_failure(const remote::RemoteError& e) {
  return e.kind == remote::RemoteErrorKind::Io || e.kind == remote::RemoteErrorKind::WebSocket ||
         e.kind == remote::RemoteErrorKind::Timeout;
}

}  // namespace

rt::Awaitable<void> sleep_or_wake(const rt::Clock& clock, rt::Duration delay, std::shared_ptr<rt::Notify> wake) {
  (void)co_await rt::with_timeout(clock, delay, wake->notified());
}

rt::Awaitable<remote::RemoteResult<DialedLink>> dial_known_host(std::string address, remote::Identity me,
                                                                remote::Key32 host_key, const rt::Clock& clock,
                                                                rt::Executor executor, rt::TaskTracker& tasks) {
  auto link = co_await remote::connect_link(address, me, remote::ResumeWith{host_key}, clock);
  if (!link) co_return remote::remote_fail(std::move(link.error()));
  // The client drives the link's socket itself: a call is sealed and
  // written as it is sent, and its reply completes it from the read.
  auto device = remote::start_device_link(std::move(*link), clock, executor, tasks);
  DialedLink out;
  out.client = rpc::Client::start_on_socket(executor, std::move(device.socket), "direct link to " + address);
  out.end = std::move(device.end);
  co_return out;
}

rt::Awaitable<remote::RemoteResult<DialedAddress>> dial_host_addresses(const Dialer& dial,
                                                                       std::vector<std::string> stored,
                                                                       std::vector<std::string> advertised,
                                                                       remote::Identity me, remote::Key32 host_key) {
  remote::RemoteError current = remote::RemoteError::websocket("no address to dial");
  for (auto& address : stored) {
    auto link = co_await dial(address, me, host_key);
    if (link) co_return DialedAddress{std::move(*link), std::move(address)};
    if (!is_transport_failure(link.error())) co_return remote::remote_fail(std::move(link.error()));
    current = std::move(link.error());
  }
  if (is_transport_failure(current)) {
    for (auto& address : advertised) {
      auto link = co_await dial(address, me, host_key);
      if (link) co_return DialedAddress{std::move(*link), std::move(address)};
      LOG_INFO(log_target, "remote: advertised address failed", {"addr", address}, {"error", link.error().text()});
    }
  }
  co_return remote::remote_fail(std::move(current));
}

rt::Awaitable<void> run_paired_host_connection(std::shared_ptr<RemotePeers> peers, std::string host_id,
                                               std::shared_ptr<rt::Notify> wake) {
  const rt::Clock& clock = peers->clock();
  Backoff backoff;
  auto set_state = [&](HostState state, std::optional<std::string> error, bool keep_error = false) {
    peers->update_entry(host_id, [&](HostEntry& e) {
      e.state = state;
      if (!keep_error) e.error = std::move(error);
    });
  };
  for (;;) {
    auto record = peers->known_host(host_id);
    if (!record) co_return;
    if (record->revoked) {
      set_state(HostState::Revoked, std::nullopt, true);
      co_return;
    }
    set_state(HostState::Connecting, std::nullopt, true);
    auto me = remote::Identity::load_or_create(peers->config().data_dir);
    if (!me) {
      set_state(HostState::Offline, me.error().text());
      backoff.identity_failed();
      co_await sleep_or_wake(clock, backoff.delay(), wake);
      continue;
    }
    std::vector<std::string> advertised;
    {
      std::lock_guard lock(peers->state_mutex());
      advertised = advertised_addresses(peers->seen_locked(), *record);
    }
    auto dialled =
        co_await dial_host_addresses(peers->config().dial, record->addrs, std::move(advertised), *me, record->host_key.bytes);
    if (!dialled) {
      if (dialled.error().kind == remote::RemoteErrorKind::Closed) {
        set_state(HostState::Refused, std::string(refused_text));
        backoff.refused();
      } else {
        set_state(HostState::Offline, dialled.error().text());
      }
    } else {
      backoff.dialled();
      {
        std::lock_guard lock(peers->state_mutex());
        if (auto hosts = peers->ensure_readable_locked()) {
          auto list = (*hosts)->hosts();
          for (auto& h : list)
            if (h.id == host_id) remote::note_reached(h, dialled->address, remote::unix_seconds(clock));
          if (auto saved = (*hosts)->save(std::move(list)); !saved)
            LOG_WARN(log_target, "remote: couldn't save the host's address", {"host", host_id},
                     {"error", saved.error().text()});
        }
      }
      auto end = co_await mirror_paired_host(peers, std::move(dialled->link), *record, dialled->address);
      LOG_INFO(log_target, "remote: link to paired host ended", {"host", host_id},
               {"end", remote::link_end_text(end)});
      if (std::holds_alternative<remote::LinkRevoked>(end)) {
        {
          std::lock_guard lock(peers->state_mutex());
          if (auto hosts = peers->ensure_readable_locked()) {
            auto list = (*hosts)->hosts();
            for (auto& h : list)
              if (h.id == host_id) h.revoked = true;
            (void)(*hosts)->save(std::move(list));
          }
        }
        set_state(HostState::Revoked, std::nullopt);
        peers->ensure_mdns_browse();
        co_return;
      }
    }
    co_await sleep_or_wake(clock, backoff.delay(), wake);
    backoff.waited();
  }
}

}  // namespace tessarin::engine::remote_peers
