#include "base/runtime/detail/wait_site.hpp"

#include <atomic>

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

namespace tessarin::rt::detail {

void WaitQueue::push_back(Waiter* w) noexcept {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_) tail_->next = w;
  else head_ = w;
  tail_ = w;
  w->queued = true;
}

void WaitQueue::remove(Waiter* w) noexcept {
  if (w->prev) w->prev->next = w->next;
  else head_ = w->next;
  if (w->next) w->next->prev = w->prev;
  else tail_ = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
}

WaitSite::~WaitSite() {
  // Waiters still parked here belong to coroutines that can no longer be
  // woken; destroying their handlers destroys those coroutine frames.
  while (Waiter* w = waiters.front()) {
    waiters.remove(w);
    delete w;
  }
}

void WaitSite::wake_locked(Waiter* w, boost::system::error_code ec) {
  waiters.remove(w);
  complete_waiter(std::unique_ptr<Waiter>(w), ec);
}

bool WaitSite::wake_one_locked() {
  Waiter* w = waiters.front();
  if (!w) return false;
  wake_locked(w, {});
  return true;
}

void WaitSite::wake_all_locked() {
  while (Waiter* w = waiters.front()) wake_locked(w, {});
}

namespace {

// Parked waiters, in shards so that parking on different threads rarely
// meets on one lock. Lock order: a shard, then a site.
struct ParkedShard {
  std::mutex mutex;
  Waiter* head = nullptr;
};
constexpr std::size_t kShards = 32;
ParkedShard& shard(std::size_t i) {
  static ParkedShard shards[kShards];
  return shards[i];
}
std::size_t this_thread_shard() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next++ % kShards;
  return mine;
}

void unlink_locked(ParkedShard& sh, Waiter* w) noexcept {
  if (w->parked_prev) w->parked_prev->parked_next = w->parked_next;
  else sh.head = w->parked_next;
  if (w->parked_next) w->parked_next->parked_prev = w->parked_prev;
  w->parked_prev = w->parked_next = nullptr;
  w->parked = false;
}

}  // namespace

Waiter::~Waiter() { unlist_parked(this); }

void list_parked(Waiter* w, const std::shared_ptr<WaitSite>& site) {
  w->context = &boost::asio::query(w->executor, boost::asio::execution::context);
  w->site = site;
  w->shard = this_thread_shard();
  auto& sh = shard(w->shard);
  std::lock_guard lock(sh.mutex);
  w->parked_next = sh.head;
  if (sh.head) sh.head->parked_prev = w;
  sh.head = w;
  w->parked = true;
}

void unlist_parked(Waiter* w) noexcept {
  auto& sh = shard(w->shard);
  std::lock_guard lock(sh.mutex);
  if (w->parked) unlink_locked(sh, w);
}

void drop_parked(const void* context) {
  for (std::size_t i = 0; i < kShards; ++i) {
    auto& sh = shard(i);
    for (;;) {
      std::unique_ptr<Waiter> victim;
      {
        std::lock_guard lock(sh.mutex);
        Waiter* w = sh.head;
        while (w && w->context != context) w = w->parked_next;
        if (!w) break;
        unlink_locked(sh, w);
        // A waiter no longer queued has its completion on the way, and
        // whoever holds that completion owns the waiter.
        if (auto site = w->site.lock()) {
          std::lock_guard site_lock(site->mutex);
          if (w->queued) {
            site->waiters.remove(w);
            victim.reset(w);
          }
        }
      }
      // Destroyed outside the locks: the task's frame goes with it, and its
      // destructors may use other primitives.
      victim.reset();
    }
  }
}

void complete_waiter(std::unique_ptr<Waiter> w, boost::system::error_code ec) {
  unlist_parked(w.get());
  auto ex = w->executor;
  // Deferred rather than posted: when the wake comes from a task, the woken
  // task runs on the same thread right after it instead of waking a sleeping
  // worker. The cancellation slot is cleared on the waiter's own executor,
  // where cancellation is also emitted, so the two never race.
  boost::asio::defer(ex, [w = std::move(w), ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    w->resume(ec);
  });
}

void CancelWaiter::operator()(boost::asio::cancellation_type_t type) const {
  if (type == boost::asio::cancellation_type::none) return;
  std::lock_guard lock(site->mutex);
  if (waiter->queued) site->wake_locked(waiter, boost::asio::error::operation_aborted);
}

}  // namespace tessarin::rt::detail
