// The workspace host's side of the registry room: one long-lived task that
// joins the account's registry room (retrying a failed join after 0.5 s
// doubling to 16 s plus up to 0.5 s of jitter, cut short by the wake and
// reachable notices and by a credentials change), puts the joined client
// in the host's client slot, answers the client's events (a full state or
// a replica change bumps the host's revision, a presence signal refreshes
// its views), and leaves the room when the sign-in is gone or the client
// task ended. The room's path carries the organisation id: when the
// sign-in moves to another organisation the task leaves the room and joins
// that one's; signed out, it waits outside every room until an
// organisation is back.
//
// Shared by std::shared_ptr; every member is safe from any thread. The
// task holds the host weakly and ends with shutdown().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/device_room/access_token.hpp"
#include "sync/registry/client.hpp"
#include "sync/registry/http_fallback.hpp"

namespace tessarin::engine::workspace {
class WorkspaceHost;
}

namespace tessarin::engine::registry_room {

struct RegistryRoomOptions {
  std::weak_ptr<workspace::WorkspaceHost> host;
  std::string device_id;
  std::string org;
  // The organisation as the sign-in has it now; when set, it replaces `org`
  // and the room follows it: another organisation leaves this room for
  // that one's, none (signed out) waits outside every room.
  std::function<std::string()> current_org{};
  std::string base_url;  // the sync service (http or https)
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  // The HTTP fallback's client; none: no fallback.
  http::Client* http = nullptr;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
};

// "{base as ws/wss}/registry/{org, percent-encoded}/ws".
std::string registry_room_url(std::string_view base_url, std::string_view org);

class RegistryRoom : public std::enable_shared_from_this<RegistryRoom> {
public:
  static std::shared_ptr<RegistryRoom> create(RegistryRoomOptions options);
  void start();
  rt::Awaitable<void> shutdown();

  // The joined client, while the task is in the room.
  std::shared_ptr<sync::registry_room::RegistryClient> client() const;
  // The last failed join's text, cleared by a join, and the wall time of
  // the next attempt while the task waits for it (0 once that attempt is
  // under way).
  struct JoinFailure {
    std::string error;
    std::int64_t retry_at_ms = 0;
  };
  std::optional<JoinFailure> join_failure() const;
  // True while the sign-in names no organisation and the task waits
  // outside every room.
  bool outside_rooms() const noexcept { return outside_.load(); }
  // Completes once the replica is `org`'s own copy (a switch of the
  // sign-in moves it as the task leaves the room it was in), or with the
  // reason when that copy cannot be opened or is not in place within
  // `switch_limit`; at once when the room or its host has stopped.
  rt::Awaitable<Result<void>> moved_to(std::string org);
  static constexpr rt::Duration switch_limit = std::chrono::seconds(30);
  // Milliseconds since the epoch of the last join or full state; 0: none.
  std::int64_t room_activity_ms() const { return room_activity_ms_.load(); }

  explicit RegistryRoom(RegistryRoomOptions options);

private:
  // Why the task left a room it had joined.
  enum class Left { stopped, ended, signed_out, moved };
  rt::Awaitable<void> run();
  // Joins the organisation's room, retrying; returns once it left it.
  rt::Awaitable<Left> join_and_stay(const std::string& org, rt::WatchReceiver<std::uint64_t>& credentials);
  // One join of the room at `room_url` for the host's replica.
  rt::Awaitable<Result<std::shared_ptr<sync::registry_room::RegistryClient>>> join_room(
      std::weak_ptr<workspace::WorkspaceHost> host, const std::string& room_url);
  rt::Awaitable<Left> stay_joined(std::shared_ptr<sync::registry_room::RegistryClient> client,
                                  rt::WatchReceiver<std::uint64_t>& credentials, const std::string& org);
  rt::Awaitable<bool> credentials_removed();
  std::string org_now() const { return opts_.current_org ? opts_.current_org() : opts_.org; }
  const rt::Clock& clock() const { return opts_.clock; }

  RegistryRoomOptions opts_;
  rt::WatchSender<bool> stop_{false};
  rt::CancellationToken cancel_;
  rt::JoinHandle<void> task_;
  mutable std::mutex client_mutex_;
  std::shared_ptr<sync::registry_room::RegistryClient> client_;  // under client_mutex_
  std::optional<JoinFailure> join_failure_;                       // under client_mutex_
  // The organisation whose copy could not be opened at the last attempt,
  // and why; cleared once a copy opens.
  std::optional<std::pair<std::string, std::string>> copy_failure_;  // under client_mutex_
  std::atomic<std::int64_t> room_activity_ms_{0};
  std::atomic<bool> outside_{false};
};

}  // namespace tessarin::engine::registry_room
