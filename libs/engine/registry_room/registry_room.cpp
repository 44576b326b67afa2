#include "engine/registry_room/registry_room.hpp"

#include <algorithm>

#include "base/runtime/jitter.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "base/text/unicode.hpp"
#include "engine/registry_room/tripwire.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/views.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::engine::registry_room {

using namespace std::chrono_literals;
namespace rr = sync::registry_room;

namespace {

constexpr std::string_view target = "tessarin_engine::registry_room";
constexpr rt::Duration first_backoff = 500ms;
constexpr rt::Duration backoff_cap = 16s;

struct WatchSource {
  const rt::WatchReceiver<bool>& watch;
  bool ready_now() const { return watch.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return watch.wait_ready(); }
};
struct CredentialsSource {
  const rt::WatchReceiver<std::uint64_t>& watch;
  bool ready_now() const { return watch.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return watch.wait_ready(); }
};

// The host's revision, watched the same way.
using RevisionSource = CredentialsSource;

bool raised(rt::WatchReceiver<bool>& stop) {
  (void)stop.has_changed();
  return stop.get() || stop.is_closed();
}

// The client as the host's slot reaches it.
struct SlotHandle final : workspace::RegistryClientHandle {
  SlotHandle(std::shared_ptr<rr::RegistryClient> c, const rt::Clock& k) : client(std::move(c)), clock(k) {}
  void nudge() override { client->nudge(); }
  bool synced() const override { return client->synced(); }
  void queue_presence_beat(std::int64_t now_ms) override { client->queue_presence_beat(now_ms); }
  std::map<std::string, std::int64_t> recent_presence() const override { return client->presence().recent(clock.now()); }
  bool connected() const override { return client->status().connected.load(); }
  std::shared_ptr<rr::RegistryClient> client;
  const rt::Clock& clock;
};

}  // namespace

std::string registry_room_url(std::string_view base_url, std::string_view org) {
  std::string url(sync::without_trailing_slashes(base_url));
  if (url.starts_with("http")) url.replace(0, 4, "ws");
  return url + "/registry/" + sync::percent_encode(org) + "/ws";
}

RegistryRoom::RegistryRoom(RegistryRoomOptions options) : opts_(std::move(options)) {}

std::shared_ptr<RegistryRoom> RegistryRoom::create(RegistryRoomOptions options) {
  return std::make_shared<RegistryRoom>(std::move(options));
}

void RegistryRoom::start() {
  auto self = shared_from_this();
  task_ = rt::spawn(opts_.executor, [self]() -> rt::Awaitable<void> { co_await self->run(); });
}

rt::Awaitable<void> RegistryRoom::shutdown() {
  stop_.send(true);
  cancel_.cancel();
  if (task_) {
    (void)co_await task_.join();
    task_ = {};
  }
}

std::shared_ptr<rr::RegistryClient> RegistryRoom::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

rt::Awaitable<bool> RegistryRoom::credentials_removed() {
  if (!opts_.tokens) co_return false;
  auto token = co_await opts_.tokens->access_token();
  co_return !token && token.error().kind == rpc::AccessTokenErrorKind::SignedOut;
}

std::optional<RegistryRoom::JoinFailure> RegistryRoom::join_failure() const {
  std::lock_guard lock(client_mutex_);
  return join_failure_;
}

rt::Awaitable<void> RegistryRoom::run() {
  auto stop = stop_.subscribe();
  // Without a sign-in source the credentials never change.
  rt::WatchSender<std::uint64_t> no_credentials(0);
  rt::WatchReceiver<std::uint64_t> credentials = opts_.tokens ? opts_.tokens->subscribe() : no_credentials.subscribe();
  for (;;) {
    if (raised(stop)) co_return;
    const std::string org(text::trim_ascii(org_now()));
    if (org.empty()) {
      // Outside every room until the sign-in names an organisation again.
      outside_.store(true);
      rt::Select select;
      const auto which = co_await select.ready(CredentialsSource{credentials}, WatchSource{stop});
      if (which == 0) (void)credentials.get();
      outside_.store(false);
      continue;
    }
    const auto left = co_await join_and_stay(org, credentials);
    if (left == Left::stopped || left == Left::ended) co_return;
    if (left == Left::signed_out && !opts_.current_org) co_return;
  }
}

rt::Awaitable<RegistryRoom::Left> RegistryRoom::join_and_stay(const std::string& org,
                                                              rt::WatchReceiver<std::uint64_t>& credentials) {
  auto stop = stop_.subscribe();
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  const std::string room_url = registry_room_url(opts_.base_url, org);
  rt::Duration backoff = first_backoff;
  rt::Notify never;
  for (;;) {
    if (raised(stop)) co_return Left::stopped;
    auto host = opts_.host.lock();
    if (!host) co_return Left::stopped;
    // The room gets this organisation's own copy of the registry, never the
    // rows of the one the sign-in left.
    std::weak_ptr<workspace::WorkspaceHost> weak = host;
    Result<void> copy;
    if (text::trim_ascii(host->copy_org()) != org) {
      // Named first: GCC 12 frees a temporary lambda of an awaited call twice.
      auto open = [host, org] { return workspace::open_org_registry(*host, org); };
      copy = co_await rt::run_blocking(std::move(open));
    }
    host.reset();
    {
      std::lock_guard lock(client_mutex_);
      if (copy) copy_failure_.reset();
      else copy_failure_.emplace(org, copy.error().message());
    }
    if (auto h = weak.lock()) h->notify_watchers();
    if (raised(stop)) co_return Left::stopped;
    Result<std::shared_ptr<rr::RegistryClient>> joined = std::unexpected(Error(""));
    if (copy)
      joined = co_await join_room(weak, room_url);
    else
      joined = std::unexpected(copy.error());
    if (raised(stop) || cancel_.is_cancelled()) co_return Left::stopped;
    if (joined) {
      {
        std::lock_guard lock(client_mutex_);
        join_failure_.reset();
      }
      co_return co_await stay_joined(std::move(*joined), credentials, org);
    }
    const std::string error(joined.error().message());
    LOG_WARN(target, copy ? "registry room join failed; retrying" : "registry copy open failed; retrying",
             {"org", org}, {"error", error},
             {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()});
    while (reachable.try_recv()) {
    }
    const auto wait = backoff + rt::wall_jitter(clock(), std::chrono::milliseconds(500));
    const auto until = clock().now() + wait;
    {
      std::lock_guard lock(client_mutex_);
      join_failure_ = JoinFailure{error, clock().wall_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()};
    }
    rt::Select select;
    bool again = false;
    while (!again) {
      const auto which = co_await select.ready(rt::DeadlineSource{clock(), until, never}, wake, reachable,
                                               CredentialsSource{credentials}, WatchSource{stop});
      switch (which) {
        case 0:
          backoff = std::min(backoff * 2, backoff_cap);
          again = true;
          break;
        case 1:
          (void)wake.try_recv();
          backoff = first_backoff;
          again = true;
          break;
        case 2:
          (void)reachable.try_recv();
          backoff = first_backoff;
          again = true;
          break;
        case 3:
          (void)credentials.get();
          if (co_await credentials_removed()) co_return Left::signed_out;
          if (text::trim_ascii(org_now()) != org) co_return Left::moved;
          backoff = first_backoff;
          again = true;
          break;
        case 4:
          if (raised(stop)) co_return Left::stopped;
          break;
      }
    }
    // The next join is under way: no attempt waits any more.
    std::lock_guard lock(client_mutex_);
    if (join_failure_) join_failure_->retry_at_ms = 0;
  }
}

rt::Awaitable<Result<void>> RegistryRoom::moved_to(std::string org) {
  const std::string want(text::trim_ascii(org));
  auto stop = stop_.subscribe();
  std::optional<rt::WatchReceiver<std::uint64_t>> changes;
  if (auto host = opts_.host.lock()) changes = host->subscribe_revision();
  if (!changes) co_return Result<void>{};
  const auto until = clock().now() + switch_limit;
  rt::Notify never;
  rt::Select select;
  for (;;) {
    if (raised(stop)) co_return Result<void>{};
    {
      auto host = opts_.host.lock();
      if (!host || text::trim_ascii(host->copy_org()) == want) co_return Result<void>{};
    }
    {
      std::lock_guard lock(client_mutex_);
      if (copy_failure_ && copy_failure_->first == want) co_return fail(copy_failure_->second);
    }
    if (clock().now() >= until) co_return fail("the workspace's registry was not opened in time");
    const auto which = co_await select.ready(RevisionSource{*changes}, WatchSource{stop},
                                             rt::DeadlineSource{clock(), until, never});
    if (which == 0) (void)changes->get();
  }
}

rt::Awaitable<Result<std::shared_ptr<rr::RegistryClient>>> RegistryRoom::join_room(
    std::weak_ptr<workspace::WorkspaceHost> weak, const std::string& room_url) {
  auto dialer = std::make_shared<sync::RoomDialer>(sync::RoomDialer{room_url, opts_.device_id, std::nullopt, opts_.tokens});
  rr::RegistryClientOptions options{
      .device = opts_.device_id,
      .replica =
          [weak](const std::function<void(registry::RegistryDoc&)>& f) {
            if (auto h = weak.lock()) h->with_doc([&](registry::RegistryDoc& doc) { f(doc); });
          },
      .connect = [dialer, clock = &clock()]() -> rt::Awaitable<Result<sync::RoomConnection>> {
        sync::DialAddress address = [dialer]() { return dialer->dial_address(); };
        auto connected = co_await rr::connect_registry_socket(std::move(address), *clock);
        co_return connected;
      },
      .executor = opts_.executor,
      .clock = clock(),
      .times = {},
      .http = nullptr};
  // With a sign-in source the room is also reached by single requests
  // while its socket is down.
  if (opts_.tokens && opts_.http)
    options.http = std::make_shared<rr::RegistryHttpFallback>([dialer]() { return dialer->dial_address(); }, opts_.http);
  co_return co_await rt::with_cancel(cancel_, rr::RegistryClient::join(std::move(options)));
}

rt::Awaitable<RegistryRoom::Left> RegistryRoom::stay_joined(std::shared_ptr<rr::RegistryClient> client,
                                                            rt::WatchReceiver<std::uint64_t>& credentials,
                                                            const std::string& org) {
  auto stop = stop_.subscribe();
  client->queue_presence_beat(clock().wall_ms());
  auto events = client->subscribe_events();
  auto leave = [&]() -> rt::Awaitable<void> {
    if (auto host = opts_.host.lock()) host->detach_client();
    {
      std::lock_guard lock(client_mutex_);
      client_.reset();
    }
    co_await client->close();
  };
  if (co_await credentials_removed()) {
    co_await client->close();
    co_return Left::signed_out;
  }
  {
    auto host = opts_.host.lock();
    if (!host) {
      co_await client->close();
      co_return Left::stopped;
    }
    // Logged before the host takes the client: whoever sees it synced has
    // the line too.
    LOG_INFO(target, "registry room joined", {"org", org});
    host->attach_client(std::make_shared<SlotHandle>(client, clock()));
    {
      std::lock_guard lock(client_mutex_);
      client_ = client;
    }
    room_activity_ms_.store(clock().wall_ms());
    host->notify_watchers();
  }
  // The tripwire's passes: on every presence signal and every 15 s.
  Tripwire tripwire;
  auto presence_pass = [&] {
    const auto now = clock().wall_ms();
    const bool no_live = live_peers(client->presence().recent(clock().now()), opts_.device_id, now) == 0;
    switch (tripwire.step(now, no_live)) {
      case TripwireAction::probe: client->probe(); break;
      case TripwireAction::redial: client->redial(); break;
      case TripwireAction::none: break;
    }
  };
  rt::Notify never;
  auto next_pass = clock().now() + std::chrono::seconds(15);
  rt::Select select;
  for (;;) {
    const auto which = co_await select.ready(events, CredentialsSource{credentials}, WatchSource{stop},
                                             rt::DeadlineSource{clock(), next_pass, never});
    if (which == 3) {
      next_pass = clock().now() + std::chrono::seconds(15);
      presence_pass();
      continue;
    }
    if (which == 2) {
      if (raised(stop)) {
        co_await leave();
        co_return Left::stopped;
      }
      continue;
    }
    if (which == 1) {
      (void)credentials.get();
      if (co_await credentials_removed()) {
        LOG_INFO(target, "registry credentials removed; leaving room", {"org", org});
        co_await leave();
        co_return Left::signed_out;
      }
      if (const auto now = org_now(); text::trim_ascii(now) != org) {
        LOG_INFO(target, "registry organisation changed; leaving room", {"org", org}, {"next_org", now});
        co_await leave();
        co_return Left::moved;
      }
      continue;
    }
    auto item = events.try_recv();
    if (!item) continue;
    if (std::holds_alternative<rt::Closed>(*item)) {
      co_await leave();
      co_return Left::ended;
    }
    const auto* code = std::get_if<0>(&*item);
    if (!code) continue;  // lagged
    auto host = opts_.host.lock();
    if (!host) {
      co_await leave();
      co_return Left::stopped;
    }
    switch (*code) {
      case rr::event::connected:
        room_activity_ms_.store(clock().wall_ms());
        host->notify_watchers();
        break;
      case rr::event::replica_changed:
        host->notify_watchers();
        break;
      case rr::event::presence_changed:
        workspace::refresh_views(*host, false);
        presence_pass();
        break;
      default: break;
    }
  }
}

}  // namespace tessarin::engine::registry_room
