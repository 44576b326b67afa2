// The running calls of one frame loop, and the dispatch of client-frame
// texts into them; shared by the local socket's connection loop and by
// serve_frames over a pair of queues.
//
// Every call is its own coroutine, started on the frame loop's strand, so
// its reply reaches the writer of the same strand without a trip to another
// thread. A call still runs concurrently with the connection's
// other calls at every wait, but a call that computes for a long time
// without waiting holds up its connection; such work belongs on the
// blocking pool. A CallTable belongs to its frame loop: every method is
// called on the loop's strand. Destroying it stops every call it started.
// A call leaves the table by itself when it ends, so the table holds only
// running calls and every look-up is by id, never a scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "rpc/detail/id_table.hpp"
#include "rpc/handler.hpp"

namespace tessarin::rpc::detail {

struct CallControl;

// Where a call's server-frame texts go: a queue towards another task, or
// the writer of the local socket. Used on the frame loop's strand only.
class ReplySink {
public:
  virtual ~ReplySink() = default;
  // Queues one text, waiting for room; false when the connection is gone.
  virtual rt::Awaitable<bool> send(std::string text) = 0;
  // Queues `text` when that needs no wait (there is room), taking it; false
  // (and `text` left as it was) when only send can. By default, never.
  virtual bool try_send(std::string& text) {
    (void)text;
    return false;
  }
  // The same for the `ok` frame of call `id` with a prepared value; by
  // default the frame is cut out of the prepared buffer and sent as text.
  virtual rt::Awaitable<bool> send_prepared(std::uint64_t id, PreparedOk reply);
  // Queues a stream's item like send and returns once no frame waits ahead
  // of it (it is being written): a stream takes its next item from its
  // source only then, so a reader slower than the items makes a
  // latest-value source skip the values it had no time for instead of
  // piling them up here (a source of deltas buffers them itself), while the
  // next item is made as the one before it goes out. By default, as send;
  // the queue sink waits until the item is the next out of its queue.
  virtual rt::Awaitable<bool> send_item(std::string text);
  // The same for an item with a prepared value.
  virtual rt::Awaitable<bool> send_prepared_item(std::uint64_t id, PreparedOk item);
};

// A sink over a text queue (serve_frames).
std::shared_ptr<ReplySink> queue_sink(rt::Sender<std::string> outbound);

class CallTable {
public:
  // `strand` is the frame loop's own executor (the strand of its task).
  // With `start_inline`, a call runs at once up to its first wait; only for
  // a loop driven by completion handlers: started from inside a running
  // coroutine, a call is started through the strand's queue instead.
  CallTable(rt::Executor strand, bool start_inline);
  ~CallTable();
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  // Starts the call `id`; a later call with a running call's id takes the id
  // over, and the earlier one runs on but can no longer be cancelled by id.
  // A call with a resend key goes to RpcHandler::handle_resendable.
  void start(std::uint64_t id, const std::shared_ptr<RpcHandler>& handler, const std::shared_ptr<ReplySink>& replies,
             std::string method, json::Value params, std::optional<std::string> resend_key = std::nullopt);
  // Stops the call `id` at the wait it is in; nothing more is written for
  // it. No effect when no call runs under that id.
  void cancel(std::uint64_t id);
  // Stops every call (the connection ended). Called elsewhere than on the
  // strand (a stopping runtime dropping the loop), the stops go through the
  // strand's queue.
  void stop_all();
  // Calls started and not ended yet, displaced ones included.
  std::size_t in_flight() const { return running_.size() + displaced_.size(); }

private:
  friend struct CallControl;
  void forget(CallControl& call);
  void stop(const std::shared_ptr<CallControl>& call, bool on_strand);

  rt::Executor strand_;
  bool start_inline_;
  IdTable<std::shared_ptr<CallControl>> running_;
  // Calls whose id a later call took over, by their serial number.
  IdTable<std::shared_ptr<CallControl>> displaced_;
  std::uint64_t next_serial_ = 0;
};

// Whether the calling thread is running `strand` now.
bool running_on(const rt::Executor& strand);

// Serves one frame text of a transport message (see next_frame_text): a
// cancel stops its call, a call frame starts one; malformed frames are
// logged and skipped. A call beyond max_calls_in_flight (server.hpp) is
// not started: the text of its err frame is returned, for the caller to
// queue (waiting for room, which holds back the reading of further frames).
std::optional<std::string> serve_frame_text(std::string_view text, json::Utf8 text_utf8, CallTable& calls,
                                            const std::shared_ptr<RpcHandler>& handler,
                                            const std::shared_ptr<ReplySink>& replies);

}  // namespace tessarin::rpc::detail
