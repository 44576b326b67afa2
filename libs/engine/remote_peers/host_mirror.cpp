// The mirror of one live link to a paired host: who the host is
// (EngineInfo), its four row watches into the host's entry, the device
// row's last-seen time every 20 seconds, and "offline" when the link ends.
#include <array>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "doc/registry/registry_time.hpp"
#include "engine/remote_peers/host_connection.hpp"
#include "engine/remote_peers/peer_rows.hpp"

namespace tessarin::engine::remote_peers {

namespace {

constexpr std::string_view log_target = "tessarin_engine::remote_peers";
constexpr std::array<std::string_view, 4> watch_methods = {"WatchDevices", "WatchSpaces", "WatchChats",
                                                           "WatchSessions"};

// One thing the mirror's loop hears: an item or the end of watch `index`,
// or the link's end report.
struct MirrorEvent {
  std::size_t index = 0;  // 0 to 3: a watch; 4: the link's end
  std::optional<json::Value> item;
  std::optional<remote::LinkEnd> end;
};
constexpr std::size_t link_end_event = 4;

// The helper tasks of one mirror, cut short when it returns.
struct Helpers {
  std::vector<rt::AbortHandle> tasks;
  ~Helpers() {
    for (auto& t : tasks) t.abort();
  }
};

json::Value empty_params() { return json::Value(json::Object{}); }

std::int64_t now_ms(const rt::Clock& clock) { return clock.wall_ms(); }

void set_last_seen(HostEntry& e, std::int64_t ms) {
  if (!e.device) return;
  e.device->as_object().set("lastSeenAt", json::to_value(registry::registry_time(ms)));
}

}  // namespace

rt::Awaitable<remote::LinkEnd> mirror_paired_host(std::shared_ptr<RemotePeers> peers, DialedLink link,
                                                  remote::KnownHost host, std::string address) {
  const rt::Clock& clock = peers->clock();
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = link.client;

  auto answer = co_await client->call("EngineInfo", empty_params());
  std::optional<api::EngineInfo> info;
  if (answer) {
    info = read_engine_info(*answer);
  } else if (answer.error().kind == rpc::RpcErrorKind::ConnectionClosed) {
    auto end = co_await link.end.recv();
    co_return end.value_or(remote::LinkEnd(remote::LinkClosed{}));
  }
  if (info && info->device_id != host.id) {
    LOG_WARN(log_target, "remote: paired host answered with another device id", {"host", host.id});
    co_return remote::LinkEnd(remote::LinkClosed{});
  }

  std::vector<std::unique_ptr<rpc::CallStream>> streams;
  for (auto method : watch_methods) {
    auto stream = co_await client->stream(std::string(method), empty_params());
    if (!stream) co_return remote::LinkEnd(remote::LinkFailed{remote::RemoteError::websocket(stream.error().text())});
    streams.push_back(std::move(*stream));
  }

  auto [events_tx, events] = rt::unbounded_channel<MirrorEvent>();
  Helpers helpers;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto pump = [i, stream = std::move(streams[i]), tx = events_tx]() mutable -> rt::Awaitable<void> {
      for (;;) {
        auto step = co_await stream->next();
        if (!step || !*step) break;
        tx.try_send(MirrorEvent{i, std::move(**step), std::nullopt});
      }
      tx.try_send(MirrorEvent{i, std::nullopt, std::nullopt});
    };
    helpers.tasks.push_back(rt::spawn(ex, std::move(pump)).abort_handle());
  }
  helpers.tasks.push_back(rt::spawn(ex, [end = std::move(link.end), tx = events_tx]() mutable -> rt::Awaitable<void> {
                            auto got = co_await end.recv();
                            tx.try_send(MirrorEvent{link_end_event, std::nullopt,
                                                    got.value_or(remote::LinkEnd(remote::LinkClosed{}))});
                          }).abort_handle());
  events_tx = {};

  const std::string& id = host.id;
  peers->update_entry(id, [&](HostEntry& e) {
    e.state = HostState::Connected;
    e.address = address;
    e.error.reset();
    e.client = client;
    e.device = host_device_record(host, e.device, info, now_ms(clock));
  });

  std::optional<remote::LinkEnd> end;
  auto next_tick = clock.now() + mirror_refresh;
  while (!end) {
    auto now = clock.now();
    auto got = co_await rt::with_timeout(clock, next_tick > now ? next_tick - now : rt::Duration::zero(), events.recv());
    if (!got) {
      next_tick += mirror_refresh;
      peers->update_entry(id, [&](HostEntry& e) { set_last_seen(e, now_ms(clock)); });
      continue;
    }
    if (!*got) {
      end = remote::LinkEnd(remote::LinkClosed{});
      break;
    }
    MirrorEvent ev = std::move(**got);
    if (ev.index == link_end_event) {
      end = std::move(ev.end);
      break;
    }
    if (!ev.item) {
      // A watch ended while the link may still be up: its end report is
      // given a short while to say why.
      auto until = clock.now() + mirror_end_grace;
      while (!end) {
        auto left = until - clock.now();
        if (left <= rt::Duration::zero()) break;
        auto more = co_await rt::with_timeout(clock, left, events.recv());
        if (!more || !*more) break;
        if ((**more).index == link_end_event) end = std::move((**more).end);
      }
      if (!end) end = remote::LinkEnd(remote::LinkClosed{});
      break;
    }
    if (ev.index == 0) {
      auto device = read_host_device(*ev.item, id);
      if (!device) continue;
      peers->update_entry(id, [&](HostEntry& e) { e.device = host_device_record(host, *device, info, now_ms(clock)); });
      continue;
    }
    const RowKind kind = ev.index == 1 ? RowKind::Spaces : ev.index == 2 ? RowKind::Chats : RowKind::Sessions;
    auto rows = read_host_rows(kind, *ev.item, id);
    if (!rows) continue;
    peers->update_entry(id, [&](HostEntry& e) {
      (kind == RowKind::Spaces ? e.spaces : kind == RowKind::Chats ? e.chats : e.sessions) = std::move(*rows);
    });
  }

  peers->update_entry(id, [&](HostEntry& e) {
    e.state = HostState::Offline;
    e.address.reset();
    e.client.reset();
    set_last_seen(e, now_ms(clock));
    e.sessions.clear();
  });
  co_return std::move(*end);
}

}  // namespace tessarin::engine::remote_peers
