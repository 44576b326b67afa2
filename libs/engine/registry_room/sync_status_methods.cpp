#include "engine/registry_room/sync_status_methods.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/open_chat.hpp"
#include "engine/dochost/resource_status.hpp"
#include "engine/registry_room/connectivity.hpp"
#include "engine/registry_room/registry_room.hpp"

namespace tessarin::engine::registry_room {

namespace {

json::Value room_json(const sync::ChatSyncStatus& s) {
  json::Object o;
  auto put = [&](std::string key, json::Value v) { o.entries.push_back(json::Member{std::move(key), std::move(v)}); };
  put("connected", s.connected);
  put("cursor", s.cursor);
  put("headSeq", s.head_seq);
  put("seqFloor", s.seq_floor);
  put("checkpointSeq", s.checkpoint_seq);
  put("checkpointSize", s.checkpoint_size);
  put("rowCount", s.row_count);
  put("rowBytes", s.row_bytes);
  put("pendingPushes", s.pending_pushes);
  put("rejoins", s.rejoins);
  put("disconnects", s.disconnects);
  put("rejected", s.rejected);
  put("serverResets", s.server_resets);
  return json::Value(std::move(o));
}

}  // namespace

api::SyncStatusReply sync_status(const std::string& device_id, std::int64_t now_ms, const RegistryRoom* room,
                                 const dochost::DocHost* docs) {
  api::SyncStatusReply reply;
  reply.device_id = device_id;
  reply.now_ms = now_ms;
  reply.workspace = json::Value(nullptr);
  if (auto client = room ? room->client() : nullptr) {
    const auto s = client->stats();
    reply.workspace = json::to_value(api::RegistryRoomStatus{.connected = s.connected,
                                                             .synced = s.synced,
                                                             .last_pushed_ms = s.last_pushed_ms,
                                                             .last_ack_ms = s.last_ack_ms,
                                                             .rejoins = s.rejoins,
                                                             .probes = s.probes,
                                                             .full_resyncs = s.full_resyncs,
                                                             .disconnects = s.disconnects,
                                                             .rejected = s.rejected});
  }
  if (docs) {
    const bool synced = docs->edge().has_value();
    for (const auto& chat : docs->open_chats()) {
      auto status = chat->room_status();
      api::ChatSyncEntry entry{.chat_id = chat->chat_id, .room = json::Value(nullptr),
                               .state = chat_sync_state(synced, status)};
      if (status) entry.room = room_json(*status);
      reply.chats.push_back(std::move(entry));
    }
    std::sort(reply.chats.begin(), reply.chats.end(),
              [](const api::ChatSyncEntry& a, const api::ChatSyncEntry& b) { return a.chat_id < b.chat_id; });
  }
  reply.resources = json::Value(nullptr);
  return reply;
}

Result<void> register_sync_status_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<RegistryRoom> room,
                                          std::shared_ptr<dochost::DocHost> docs,
                                          std::shared_ptr<ConnectivityView> view,
                                          std::shared_ptr<dispatch::AccountSignIn> sign_in, std::string device_id,
                                          const rt::Clock& clock) {
  using api::Method;
  if (auto r = table.add(Method::SyncStatus,
                         dispatch::make_arm([room, docs, device_id, &clock]() -> rt::Awaitable<api::SyncStatusReply> {
                           auto reply = sync_status(device_id, clock.wall_ms(), room.get(), docs.get());
                           if (docs) {
                             auto resources = co_await dochost::resource_status(docs);
                             reply.resources = json::to_value(resources);
                           }
                           co_return reply;
                         }));
      !r)
    return r;
  // One view for every watch; its forwarder starts with the first.
  if (auto r = table.add(Method::WatchConnectivity, dispatch::make_arm([view]() -> Result<rpc::ReplyStreamPtr> {
                           return dispatch::make_watch_stream(view->subscribe(),
                                                              [](const Connectivity& c) { return json::to_value(c); });
                         }));
      !r)
    return r;
  // In order: the refresh reset (with "retry": true), the registry client,
  // every open chat's room client, the health probe; answers at once.
  return table.add(Method::ProbeSync, dispatch::make_arm<json::Value>([room, docs, sign_in](json::Value params) {
                     if (sign_in && api::probe_sync_retry(params)) sign_in->reset_refresh();
                     if (auto client = room ? room->client() : nullptr) {
                       client->probe();
                       client->nudge();
                     }
                     if (docs) {
                       for (const auto& chat : docs->open_chats()) {
                         auto slot = chat->lock_chat_client();
                         if (chat->chat_client) chat->chat_client->poke();
                       }
                       docs->start_health_probe();
                     }
                     return json::Value(json::Object{});
                   }));
}

}  // namespace tessarin::engine::registry_room
