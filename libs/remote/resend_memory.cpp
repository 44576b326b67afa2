/*
 * Runs a keyed call once and shares its outcome with whoever asks under the same key. The first
 * caller adds a table entry and spawns a task for the work; later callers find the entry, and all
 * of them wait on its watch sender. Ended entries leave the table by age or to make room, while
 * running ones stay until their task ends. The lock is released before each wait.
 */
#include "remote/resend_memory.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"

namespace tessarin::remote {

namespace {

constexpr std::string_view log_target = "tessarin_remote::resend";

using Outcome = ResendMemory::Outcome;

// Reduces a reply to a form that can be kept and copied for several callers; a stream becomes an
// error, as it can be read only once.
Outcome outcome_of(rpc::RpcResult<rpc::RpcReply> reply) {
  if (!reply) return Outcome{std::move(reply.error()), json::Value(nullptr)};
  if (auto* value = std::get_if<json::Value>(&*reply)) return Outcome{std::nullopt, std::move(*value)};
  if (auto* prepared = std::get_if<rpc::PreparedOk>(&*reply)) return Outcome{std::nullopt, std::move(*prepared)};
  // Only one-shot calls are sent with a key; a stream cannot be given twice.
  return Outcome{rpc::RpcError::message("a call sent with a resend key answered with a stream"), json::Value(nullptr)};
}

rpc::RpcResult<rpc::RpcReply> reply_of(const Outcome& outcome) {
  if (outcome.error) return rpc::rpc_fail(*outcome.error);
  return std::visit([](const auto& value) { return rpc::RpcResult<rpc::RpcReply>(rpc::RpcReply(value)); },
                    outcome.value);
}

}  // namespace

ResendMemory::ResendMemory(const rt::Clock& clock, rt::TaskTracker& tasks, std::size_t capacity, rt::Duration keep)
    : clock_(clock), tasks_(tasks), capacity_(capacity), keep_(keep) {}

std::size_t ResendMemory::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

void ResendMemory::forget_expired_locked(rt::Instant now) {
  // A running call has no end time and so never expires. With a keep of 10 minutes, a call that
  // ended at 12:00 is dropped by the first run at 12:10 or later.
  std::erase_if(state_->entries,
                [&](const auto& item) { return item.second.ended_at && *item.second.ended_at + keep_ <= now; });
}

bool ResendMemory::make_room_locked() {
  auto& entries = state_->entries;
  if (entries.size() < capacity_) return true;
  auto oldest = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->second.ended_at && (oldest == entries.end() || *it->second.ended_at < *oldest->second.ended_at)) oldest = it;
  // Also reached with a capacity of 0, where the table stays empty and no call is remembered.
  if (oldest == entries.end()) return false;
  entries.erase(oldest);
  return true;
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ResendMemory::run(std::string device_id, std::string key, Work work) {
  std::string id = device_id + "\n" + key;
  std::shared_ptr<rt::WatchSender<std::optional<Outcome>>> done;
  bool first = false;
  {
    std::lock_guard lock(state_->mutex);
    // Expired entries go before the lookup, so a key whose outcome is too old counts as new and
    // runs again.
    forget_expired_locked(clock_.now());
    if (auto it = state_->entries.find(id); it != state_->entries.end()) {
      done = it->second.done;
    } else if (make_room_locked()) {
      // Lookup and insertion share one lock, so of two calls arriving together with the same key
      // only one becomes first.
      done = state_->entries[id].done;
      first = true;
    }
  }
  if (!done) {
    LOG_WARN(log_target, "remote: too many resendable calls running; this one is not remembered",
             {"device", device_id});
    co_return co_await work();
  }

  if (first) {
    // The task shares ownership of the table state and does not capture this object, but it holds
    // the clock by plain pointer, so the clock must outlive it.
    auto ex = co_await boost::asio::this_coro::executor;
    (void)tasks_.spawn(ex, [state = state_, id, done, work = std::move(work), clock = &clock_]() -> rt::Awaitable<void> {
      // Stopped before it ended (the host stops): whoever waits is told, and
      // nothing is remembered of it.
      struct Unsettled {
        State& state;
        const std::string& id;
        rt::WatchSender<std::optional<Outcome>>& done;
        bool settled = false;
        ~Unsettled() {
          if (settled) return;
          {
            // The entry goes before the waiters are told, so one that retries at once starts a new
            // run. This path is also taken when the work throws.
            std::lock_guard lock(state.mutex);
            state.entries.erase(id);
          }
          done.send(Outcome{rpc::RpcError::transport("the call stopped with the host before it ended"),
                            json::Value(nullptr)});
        }
      } unsettled{*state, id, *done};
      auto outcome = outcome_of(co_await work());
      {
        std::lock_guard lock(state->mutex);
        if (auto it = state->entries.find(id); it != state->entries.end() && it->second.done == done)
          it->second.ended_at = clock->now();
      }
      // Keeps the destructor from erasing the entry and sending a second outcome.
      unsettled.settled = true;
      done->send(std::move(outcome));
    });
  } else {
    LOG_INFO(log_target, "remote: a resent call is answered with its first outcome", {"device", device_id},
             {"key", key});
  }

  auto seen = done->subscribe();
  for (;;) {
    // The current value is checked before waiting, so an outcome sent before this subscription is
    // still seen.
    if (auto outcome = seen.get()) co_return reply_of(*outcome);
    if (!co_await seen.next()) co_return rpc::rpc_fail(rpc::RpcError::connection_closed());
  }
}

}  // namespace tessarin::remote
