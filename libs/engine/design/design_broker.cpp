/*
 * Passes requests to watching windows over a broadcast and matches their answers to waiting
 * callers by request id. A caller that wants an answer first puts a one-time sender into the
 * pending table, then broadcasts, then waits; the answer takes that sender out and wakes it. The
 * number of live streams, shared between broker and streams, tells whether anyone is there to see
 * a request.
 */
#include "engine/design/design_broker.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"

namespace tessarin::engine::design {

namespace {

// One window's view of the broadcast, counted as a watcher for as long as it exists. The counter
// is held through a shared pointer, so a stream that outlives the broker still lowers a valid one.
class RequestStream final : public rpc::ReplyStream {
public:
  RequestStream(rt::BroadcastReceiver<std::shared_ptr<const json::Value>> requests,
                std::shared_ptr<std::atomic<std::size_t>> watchers)
      : requests_(std::move(requests)), watchers_(std::move(watchers)) {
    ++*watchers_;
  }
  ~RequestStream() override { --*watchers_; }

  rt::Awaitable<rpc::StreamStep> next() override {
    for (;;) {
      auto item = co_await requests_.recv();
      // The broadcast value is shared and const, so each window gets its own copy.
      if (auto* request = std::get_if<0>(&item)) co_return std::optional<json::Value>(**request);
      // A window that fell behind skips what it lost and goes on.
      if (std::holds_alternative<rt::Lagged>(item)) continue;
      // Neither a request nor a lag: the empty optional ends the stream.
      co_return std::optional<json::Value>();
    }
  }

private:
  rt::BroadcastReceiver<std::shared_ptr<const json::Value>> requests_;
  std::shared_ptr<std::atomic<std::size_t>> watchers_;
};

}  // namespace

std::string new_request_id() {
  // The generator changes its state on each call, so every thread has its own and no lock is
  // needed.
  static thread_local boost::uuids::random_generator generator;
  const auto uuid = generator();
  // The 16 bytes become 32 hex digits without dashes.
  return "design-" + bytes::lower_hex(std::span<const unsigned char>(uuid.data, uuid.size()));
}

DesignRequest new_request(std::string chat_id, DesignRequestKind kind) {
  DesignRequest req;
  req.request_id = new_request_id();
  req.chat_id = std::move(chat_id);
  req.kind = kind;
  return req;
}

DesignBroker::DesignBroker(const rt::Clock& clock, rt::Duration reply_timeout)
    : clock_(clock), reply_timeout_(reply_timeout) {}

bool DesignBroker::send(const DesignRequest& req) {
  if (watcher_count() == 0) return false;
  requests_.send(std::make_shared<const json::Value>(json::to_value(req)));
  return true;
}

DesignResult<void> DesignBroker::publish(const DesignRequest& req) {
  if (!send(req)) return std::unexpected(DesignError(error::NoSurface{}));
  return {};
}

void DesignBroker::forget(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  // An id used again replaces the older entry. If the first caller holds generation 1 and the
  // second 2, the first one's cleanup finds 2 and leaves the entry to its owner.
  if (it != pending_.end() && it->second.generation == generation) pending_.erase(it);
}

rt::Awaitable<DesignResult<api::design::DesignResponse>> DesignBroker::request(DesignRequest req) {
  if (watcher_count() == 0) co_return std::unexpected(DesignError(error::NoSurface{}));
  auto reply = rt::oneshot<api::design::DesignResponse>();
  std::uint64_t generation = 0;
  {
    // Entered before the request is sent: an answer arriving earlier would find no entry and be
    // dropped.
    std::lock_guard lock(mutex_);
    generation = ++next_generation_;
    pending_[req.request_id] = Pending{generation, std::move(reply.sender)};
  }
  // Removes the entry on every way out, a cancelled caller included.
  struct Forget {
    DesignBroker* broker;
    std::string id;
    std::uint64_t generation;
    ~Forget() { broker->forget(id, generation); }
  } forget{this, req.request_id, generation};
  // The last window may have left since the check at the top; `forget` then clears the entry just
  // made.
  if (!send(req)) co_return std::unexpected(DesignError(error::NoSurface{}));
  auto answer = co_await rt::with_timeout(clock_, reply_timeout_, reply.receiver.recv());
  // The outer value is missing when time ran out, the inner one when the sender went away unused,
  // for instance because the same id was requested again. Both read as a timeout.
  if (!answer || !*answer) co_return std::unexpected(DesignError(error::Timeout{}));
  co_return std::move(**answer);
}

void DesignBroker::respond(api::design::DesignResponse resp) {
  rt::OneshotSender<api::design::DesignResponse> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(resp.request_id);
    if (it == pending_.end()) return;
    // Taken out under the lock but used after it, because the woken caller's cleanup locks the
    // same mutex.
    reply = std::move(it->second.reply);
    pending_.erase(it);
  }
  reply.send(std::move(resp));
}

rpc::ReplyStreamPtr DesignBroker::watch() {
  // The subscription is made before the constructor raises the count, so `send` doesn't count a
  // window that can't receive yet.
  return std::make_unique<RequestStream>(requests_.subscribe(), watchers_);
}

std::size_t DesignBroker::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace tessarin::engine::design
