// What a host remembers of the calls its paired devices sent with a resend
// key (rpc::ClientFrame::resend_key): a device whose link was cut before
// the answer came sends the call again under the same key over its next
// link, and gets the first call's outcome instead of a second run.
//
// The first call runs in a task of the host's own (its connection
// tracker), not in the link's, so a cut link does not stop it half way; a
// resend that comes while it runs waits for it. Each device's keys are its
// own. The memory is bounded: an outcome is kept for `keep` after the call
// ended, and at most `capacity` calls are held (the oldest ended ones go
// first; when every held call is still running, a new one runs without
// being remembered). Times come from the injected clock.
//
// Safe from any thread: one mutex guards the table, never held across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/clock.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/handler.hpp"

namespace tessarin::remote {

inline constexpr std::size_t resend_memory_capacity = 1024;
inline constexpr std::chrono::minutes resend_memory_keep{10};

class ResendMemory {
public:
  using Work = std::function<rt::Awaitable<rpc::RpcResult<rpc::RpcReply>>()>;

  // `tasks` runs the calls and must outlive the memory's use.
  ResendMemory(const rt::Clock& clock, rt::TaskTracker& tasks, std::size_t capacity = resend_memory_capacity,
               rt::Duration keep = resend_memory_keep);
  ResendMemory(const ResendMemory&) = delete;
  ResendMemory& operator=(const ResendMemory&) = delete;

  // The outcome of the call `key` of `device_id`: the first time, `work`
  // runs (on the caller's executor, in the tracker's task); a resend gets a
  // copy of the first outcome, waiting for it while it runs. A reply that
  // is a stream is handed to the first caller alone and not remembered.
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> run(std::string device_id, std::string key, Work work);

  // Calls held now, running and ended.
  std::size_t size() const;

  struct Outcome {
    std::optional<rpc::RpcError> error;
    std::variant<json::Value, rpc::PreparedOk> value;
  };

private:
  struct Entry {
    std::shared_ptr<rt::WatchSender<std::optional<Outcome>>> done =
        std::make_shared<rt::WatchSender<std::optional<Outcome>>>(std::nullopt);
    std::optional<rt::Instant> ended_at;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;  // by device id, "\n", key
  };

  // With the lock held: drops the outcomes whose time has passed.
  void forget_expired_locked(rt::Instant now);
  // With the lock held: when full, drops the oldest ended call; false when
  // every held call still runs.
  bool make_room_locked();

  const rt::Clock& clock_;
  rt::TaskTracker& tasks_;
  const std::size_t capacity_;
  const rt::Duration keep_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessarin::remote
