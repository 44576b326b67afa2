// The meeting point between handlers that need a page shown or rendered and
// the desktop windows that watch `WatchDesignRequests`. A request goes to
// every watching window at the moment it is sent (nothing is queued for a
// window that is not there: with no watcher it fails at once with
// `NoSurface`); `respond` hands a window's answer to the caller waiting for
// its id, which waits at most the reply timeout (20 s).
//
// Safe for concurrent use from any task: the pending table is behind its
// own lock, held only to insert, take or remove one entry, never across a
// wait. The request stream keeps the last 64 requests; a window that falls
// further behind skips the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/design/design_params.hpp"
#include "base/json/value.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "engine/design/design_error.hpp"
#include "engine/design/design_request.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::design {

class DesignBroker {
public:
  static constexpr std::size_t stream_room = 64;
  static constexpr auto default_reply_timeout = std::chrono::seconds(20);

  explicit DesignBroker(const rt::Clock& clock, rt::Duration reply_timeout = default_reply_timeout);
  DesignBroker(const DesignBroker&) = delete;
  DesignBroker& operator=(const DesignBroker&) = delete;

  // Sends and waits for the answer with the request's id: `NoSurface`
  // without a watcher, `Timeout` after the reply timeout. The pending entry
  // goes whatever the outcome, also when the caller is cancelled.
  rt::Awaitable<DesignResult<api::design::DesignResponse>> request(DesignRequest req);
  // Sends without waiting for an answer; `NoSurface` without a watcher.
  DesignResult<void> publish(const DesignRequest& req);
  // The first answer for an id wins; one nobody waits for is dropped.
  void respond(api::design::DesignResponse resp);
  // The requests sent from now on, as stream items, until the stream goes.
  rpc::ReplyStreamPtr watch();

  std::size_t pending_count() const;
  std::size_t watcher_count() const { return watchers_->load(); }

private:
  bool send(const DesignRequest& req);
  void forget(const std::string& id, std::uint64_t generation);

  struct Pending {
    std::uint64_t generation = 0;
    rt::OneshotSender<api::design::DesignResponse> reply;
  };

  const rt::Clock& clock_;
  rt::Duration reply_timeout_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Pending> pending_;
  std::uint64_t next_generation_ = 0;
  rt::BroadcastSender<std::shared_ptr<const json::Value>> requests_{stream_room};
  std::shared_ptr<std::atomic<std::size_t>> watchers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tessarin::engine::design
