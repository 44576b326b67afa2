// What a client handle, its streams and its connection share: the table of
// open requests by id, the way request texts leave, and the matching of
// server frames to the requests.
//
// ClientShared is safe from any thread: its lock is held for single table
// operations only, never across a wait. An Outbound is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/detail/id_table.hpp"
#include "rpc/error.hpp"

namespace tessarin::rpc::detail {

struct CallEntry {
  rt::OneshotSender<RpcResult<json::Value>> reply;
};
// Items sent to a stream and not yet taken by its reader (at least as many
// as its queue holds: counted up before a send, down after a receive). The
// connection is the queue's only sender, so below the queue's capacity a
// send cannot find it full.
using QueuedCount = std::shared_ptr<std::atomic<std::size_t>>;

struct StreamEntry {
  rt::Sender<RpcResult<json::Value>> items;
  // Acknowledged streams only, until the acknowledgement fired.
  std::optional<rt::OneshotSender<RpcResult<void>>> ack;
  QueuedCount queued;
};
using Entry = std::variant<CallEntry, StreamEntry>;
using EntryTable = IdTable<Entry>;

struct ClientShared {
  explicit ClientShared(rt::Executor ex) : executor(std::move(ex)) {}
  const rt::Executor executor;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mutex;
  EntryTable pending;

  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    pending.erase(it);
    return entry;
  }

  // Fails every open request with "connection closed" (the connection ended).
  void fail_all();
};

// Held by a connection task: however the task ends, every open request
// fails and the client reads as closed.
struct EndRequestsOnExit {
  ClientShared& shared;
  rt::WatchSender<bool> closed;
  ~EndRequestsOnExit() {
    shared.fail_all();
    closed.send(true);
  }
};

// Where request texts go: a queue towards a transport task, or the writer
// of a socket the client owns.
class Outbound {
public:
  virtual ~Outbound() = default;
  // Queues `text` when there is room now (the text is then used up); full
  // and closed leave it as it was.
  virtual rt::TrySend try_send(std::string& text) = 0;
  // Queues `text`, waiting for room; false when the connection is gone.
  virtual rt::Awaitable<bool> send(std::string text) = 0;
  // This outbound, for work that outlives the caller's reference.
  virtual std::shared_ptr<Outbound> share() = 0;
};

// Queues a cancel frame for `id` without waiting: at once when there is
// room, else from a small task; nothing when the connection is gone.
void send_cancel(const ClientShared& shared, Outbound& outgoing, std::uint64_t id);

// Matches the frames of one server message to their requests, waiting for a
// stream's reader when its queue is full.
rt::Awaitable<void> handle_text(ClientShared& shared, const std::shared_ptr<Outbound>& outgoing,
                                std::string_view text);

// The same without waiting: handles the frames of `text` up to the first
// one that may have to wait for a stream's reader, and returns the text
// from that frame on (nullopt when every frame was handled).
std::optional<std::string_view> handle_text_now(ClientShared& shared, Outbound& outgoing, std::string_view text);

}  // namespace tessarin::rpc::detail
