// The join loop of one admitted chat and its checkpoint watchers.
#include <random>

#include "base/runtime/jitter.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/select.hpp"
#include "engine/chat_rooms/chat_doc_sink.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/chat_rooms/join_backoff.hpp"
#include "sync/http/checkpoint_fetch.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr auto max_backoff = std::chrono::seconds(16);

bool signed_out(const std::expected<std::string, rpc::AccessTokenError>& token) {
  return !token && token.error().kind == rpc::AccessTokenErrorKind::SignedOut;
}

}  // namespace

std::shared_ptr<sync::SyncCursor> ChatRooms::cursor_for(const std::shared_ptr<dochost::OpenChat>& chat,
                                                        std::uint64_t stored, bool stored_verified) {
  {
    auto slot = chat->lock_chat_client();
    if (chat->sync_cursor) return chat->sync_cursor;
  }
  // A stored cursor counts only when it was saved as verified; one of 0
  // cannot stand past the room's rows and needs no repair (which must not
  // lower what this session's acks raise).
  const bool verified = stored_verified || stored == 0;
  const std::uint64_t start = verified ? stored : 0;
  auto cursor = std::make_shared<sync::SyncCursor>(start, verified);
  // Every move reaches the snapshot writer, which stores it with the next
  // snapshot.
  std::weak_ptr<dochost::ChatPersistence> writer = chat->persistence;
  cursor->set_listener([writer](std::uint64_t value, sync::SyncCursor::Change change) {
    auto w = writer.lock();
    if (!w) return;
    if (change == sync::SyncCursor::Change::replaced) w->replace_cursor(value);
    else w->raise_cursor(value, change == sync::SyncCursor::Change::rows);
  });
  auto slot = chat->lock_chat_client();
  if (!chat->sync_cursor) chat->sync_cursor = cursor;
  return chat->sync_cursor;
}

rt::Awaitable<void> ChatRooms::run_join_loop(std::weak_ptr<dochost::OpenChat> weak, rt::CancellationToken token,
                                             bool durable_open) {
  auto first = weak.lock();
  if (!first) co_return;
  const std::string chat_id = first->chat_id;
  auto store = host_->docs();
  auto read_cursor = [store, chat_id] {
    auto value = store->snapshot_cursor(chat_id);
    auto verified = store->snapshot_cursor_verified(chat_id);
    return std::pair<std::uint64_t, bool>(value ? static_cast<std::uint64_t>(std::max<std::int64_t>(*value, 0)) : 0,
                                          verified && *verified);
  };
  auto stored = co_await rt::run_blocking(std::move(read_cursor));
  if (!stored) stored = std::pair<std::uint64_t, bool>(0, false);
  auto cursor = cursor_for(first, stored->first, stored->second);
  const std::uint64_t start_cursor = cursor->value();
  auto sink = std::make_shared<ChatDocSink>(chat_id, first, host_->docs(), cursor, retirer_);
  const bool heavy = durable_open;
  // The device the registry names as the chat's host, when it is another.
  const auto host_device = host_->remote_host_of(chat_id);
  first.reset();

  std::string room_url = std::string(sync::without_trailing_slashes(opts_.base_url));
  if (room_url.starts_with("http")) room_url.replace(0, 4, "ws");
  room_url += "/chat2/" + chat_id + "/ws";
  auto dialer = std::make_shared<sync::RoomDialer>(sync::RoomDialer{room_url, host_->device_id(), host_device, opts_.tokens});
  sync::CheckpointFetcher fetcher{opts_.base_url, chat_id, opts_.tokens, opts_.http, opts_.budget, heavy};
  auto backoff = rt::Duration(join_first_backoff);
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  // The registry's changes cut the back-off short too.
  std::optional<rt::WatchReceiver<std::uint64_t>> registry_changes;
  if (opts_.workspace) registry_changes = opts_.workspace->subscribe_revision();

  for (;;) {
    if (token.is_cancelled() || stop_.is_cancelled()) co_return;
    if (weak.expired()) co_return;
    sync::JoinOptions join{.device = host_->device_id(), .sink = sink, .client = sync::ChatClientOptions{
        .executor = host_->executor(),
        .clock = *opts_.clock,
        .start_cursor = start_cursor,
        .http = std::make_shared<sync::RoomHttpTransport>(sync::RoomHttpOptions{
            .base = opts_.base_url, .chat_id = chat_id, .device = host_->device_id(), .host_device = host_device,
            .tokens = opts_.tokens, .client = opts_.http, .budget = opts_.budget, .heavy = heavy}),
    }};
    sync::Budget* budget_ptr = &budget();
    const rt::Clock* clock_ptr = opts_.clock;
    join.connect = [dialer, budget_ptr, clock_ptr]() -> rt::Awaitable<Result<sync::RoomConnection>> {
      sync::DialAddress address = [dialer]() { return dialer->dial_address(); };
      auto connected = co_await sync::connect_room_socket(*budget_ptr, std::move(address), *clock_ptr);
      co_return connected;
    };
    join.fetch_checkpoint = [fetcher](std::uint64_t max,
                                      std::shared_ptr<sync::CheckpointIntake> into) -> rt::Awaitable<Result<void>> {
      auto fetched = co_await fetcher.fetch_into(max, std::move(into));
      co_return fetched;
    };
    join.times = opts_.times;
    auto joining = sync::join_chat_room(std::move(join));
    auto timed = rt::with_timeout(clock(), opts_.join_wait, std::move(joining));
    auto joined = co_await rt::with_cancel(token, std::move(timed));
    if (token.is_cancelled() || stop_.is_cancelled()) co_return;
    if (joined) {
      // Admitted: the client is installed unless the user signed out or
      // the chat's sync was stopped meanwhile.
      auto tokens = co_await opts_.tokens->access_token();
      if (signed_out(tokens)) co_return;
      auto chat = weak.lock();
      if (!chat) co_return;
      auto events = joined->client.subscribe_events();
      {
        auto slot = chat->lock_chat_client();
        if (token.is_cancelled() || stop_.is_cancelled()) co_return;
        // Batches whose outbox write failed go to the room as well; the
        // admission's retry stores them.
        for (auto& batch : chat->retained_batches())
          joined->client.push_update(batch.batch_id, std::string(batch.bytes.begin(), batch.bytes.end()));
        // Published while the room was being joined: queued after the
        // join read its replay, so the client has not seen them (a batch
        // it has is not queued twice).
        for (auto& batch : chat->take_detached_batches())
          joined->client.push_update(batch.batch_id, std::string(batch.bytes.begin(), batch.bytes.end()));
        chat->chat_client = joined->client;
      }
      {
        std::lock_guard lock(rooms_mu_);
        auto it = rooms_.find(chat_id);
        if (it == rooms_.end() || it->second->token.is_cancelled()) {
          auto slot = chat->lock_chat_client();
          chat->chat_client.reset();
          co_return;
        }
        it->second->joined.emplace(std::move(*joined));
      }
      LOG_INFO(log_target, "chat2 client admitted (catch-up pending)", {"chat", chat_id});
      (void)tasks_.spawn(host_->executor(), watch_durable_rejections(weak, token));
      (void)tasks_.spawn(host_->executor(), watch_bootstrap_checkpoint(weak, token));
      if (host_->hosts_chat(chat_id)) (void)tasks_.spawn(host_->executor(), watch_room_events(weak, std::move(events), token));
      co_return;
    }
    const auto backoff_ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
    if (rt::is_timeout(joined.error()))
      LOG_WARN(log_target, "chat2 join timed out; retrying", {"chat", chat_id}, {"backoff_ms", backoff_ms});
    else
      LOG_WARN(log_target, "chat2 join failed; retrying", {"chat", chat_id}, {"error", joined.error().message()},
               {"backoff_ms", backoff_ms});
    auto wait = join_backoff_wait(clock(), backoff, rt::wall_jitter(clock(), std::chrono::milliseconds(500)),
                                  {.wake = wake,
                                   .reachable = reachable,
                                   .change = registry_changes ? &*registry_changes : nullptr});
    auto next = co_await rt::with_cancel(token, std::move(wait));
    if (!next || stop_.is_cancelled()) co_return;
    backoff = *next;
  }
}

rt::Awaitable<void> ChatRooms::watch_durable_rejections(std::weak_ptr<dochost::OpenChat> weak,
                                                        rt::CancellationToken token) {
  for (;;) {
    auto slept = co_await rt::with_cancel(token, rt::sleep(clock(), std::chrono::seconds(10)));
    if (!slept || stop_.is_cancelled()) co_return;
    auto chat = weak.lock();
    if (!chat) co_return;
    auto status = chat->room_status();
    if (!status || !status->state_known) continue;
    auto store = host_->docs();
    auto chat_id = chat->chat_id;
    auto list = [store, chat_id] { return store->load_outbox_for_checkpoint(chat_id); };
    auto flagged = co_await rt::run_blocking(std::move(list));
    if (flagged && *flagged && !(*flagged)->empty()) spawn_checkpoint_post(chat, "durable-rejection");
  }
}

rt::Awaitable<void> ChatRooms::watch_bootstrap_checkpoint(std::weak_ptr<dochost::OpenChat> weak,
                                                          rt::CancellationToken token) {
  for (int poll = 0; poll < 40; ++poll) {
    auto slept = co_await rt::with_cancel(token, rt::sleep(clock(), std::chrono::seconds(3)));
    if (!slept || stop_.is_cancelled()) co_return;
    auto chat = weak.lock();
    if (!chat) co_return;
    auto status = chat->room_status();
    if (status && status->state_known) break;
  }
  // Posted until the room has a checkpoint: an upload the service refused
  // (a 503 while it restarts) is tried again after the client's back-off,
  // 250 ms doubling to 16 s, rather than on the next join.
  auto backoff = rt::Duration(std::chrono::milliseconds(250));
  for (bool logged = false;;) {
    {
      auto chat = weak.lock();
      if (!chat) co_return;
      auto status = chat->room_status();
      if (!status || !status->state_known || status->checkpoint_size != 0) co_return;
      auto messages = chat->doc->read_messages();
      if (!messages || messages->empty()) co_return;
      if (!std::exchange(logged, true))
        LOG_INFO(log_target, "chat2 room has rows but no checkpoint; posting bootstrap checkpoint",
                 {"chat", chat->chat_id});
      spawn_checkpoint_post(chat, "bootstrap");
    }
    const auto jitter = rt::wall_jitter(clock(), std::chrono::duration_cast<std::chrono::milliseconds>(backoff / 4));
    auto slept = co_await rt::with_cancel(token, rt::sleep(clock(), backoff + jitter));
    if (!slept || stop_.is_cancelled()) co_return;
    backoff = std::min<rt::Duration>(backoff * 2, max_backoff);
  }
}

rt::Awaitable<void> ChatRooms::watch_room_events(std::weak_ptr<dochost::OpenChat> weak,
                                                 rt::BroadcastReceiver<sync::ChatClientEvent> events,
                                                 rt::CancellationToken token) {
  // The upload an event asked for that could not start yet.
  std::string owed;
  for (;;) {
    auto item = co_await rt::with_cancel(token, events.recv());
    if (!item) co_return;
    if (std::holds_alternative<rt::Closed>(*item)) co_return;
    auto* event = std::get_if<sync::ChatClientEvent>(&*item);
    if (!event) continue;
    auto chat = weak.lock();
    if (!chat) co_return;
    if (event->kind == sync::chat_event::server_lost_state) {
      LOG_WARN(log_target, "chat2 room reset; posting seed checkpoint", {"chat", chat->chat_id});
      owed = "server-reset";
    } else if (event->kind == sync::chat_event::batch_rejected) {
      LOG_WARN(log_target, "chat2 push rejected; compensating via checkpoint", {"chat", chat->chat_id});
      if (owed.empty()) owed = "push-rejected";
    } else if (owed.empty()) {
      continue;
    }
    // Posted once the client caught up in the room's present numbering
    // (right away when it is; otherwise tried again on its next events);
    // until then the cursor may count in the old.
    if (spawn_checkpoint_post(chat, owed)) owed.clear();
  }
}

}  // namespace tessarin::engine::chat_rooms
