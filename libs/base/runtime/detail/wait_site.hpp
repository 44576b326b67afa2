// Where coroutines park while a runtime primitive is not ready.
//
// Every primitive of the toolkit (channels, watch, broadcast, notify, mutex,
// once cells, joins, simulated timers) keeps its state behind one SiteMutex
// in a WaitSite and parks waiting coroutines in the site's FIFO queue. A
// waiter is woken by completing its Asio handler through the handler's own
// executor, handed over once the waking thread holds no site lock any more
// (see SiteMutex). Waiting supports Asio per-operation cancellation: an
// abort or a lost race removes the waiter and completes it with
// operation_aborted. Cancellation signals must be emitted on the waiting
// coroutine's strand, which is what every task spawned by the toolkit has.
// Parked waiters are also listed process-wide, so that a runtime shutting
// down (or an io_context being destroyed) can drop the tasks parked here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tessarin::rt::detail {

class WaitSite;

struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();
  // Waiters come and go with every wait: they are kept in Asio's per-thread
  // cache of small blocks rather than taken from the heap each time.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
  // Resumes the parked coroutine; called once, on `executor`.
  virtual void resume(boost::system::error_code ec) = 0;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  // Meaning depends on the site: a deadline tick for timers, else unused.
  std::int64_t key = 0;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;

  // Membership of the process-wide list of parked waiters (guarded by the
  // list's own locks), through which a stopping runtime drops the tasks
  // parked in primitives.
  Waiter* parked_prev = nullptr;
  Waiter* parked_next = nullptr;
  // Written under the list's lock; read without it by a waiter going away,
  // which has nothing to take off the list once it reads false.
  std::atomic<bool> parked{false};
  std::size_t shard = 0;
  const void* context = nullptr;
  std::weak_ptr<WaitSite> site;
};

// Lists `w`, parked on `site`, under the execution context of its executor.
void list_parked(Waiter* w, const std::shared_ptr<WaitSite>& site);
// Takes `w` off the list (no effect when it is not on it).
void unlist_parked(Waiter* w) noexcept;
// Has the tasks parked by `ex`'s execution context dropped (as drop_parked
// does) when that context shuts down, say an io_context being destroyed:
// a waiter must never outlive its executor. Call it after the context's
// strand service exists, so that the drop comes before the strands go.
void drop_parked_on_shutdown(const boost::asio::any_io_executor& ex);
// Destroys every waiter still parked by a task of `context`, and with it
// the task's frame; returns once no wake of such a waiter is still being
// handed to the context. For a context nobody runs any more, before it
// shuts down (its executors must not take work while shutting down).
void drop_parked(const void* context);

// Intrusive FIFO list of waiters; callers hold the site's mutex.
class WaitQueue {
public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  Waiter* front() const noexcept { return head_; }
  void push_back(Waiter* w) noexcept;
  void remove(Waiter* w) noexcept;

private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The lock of a WaitSite: a std::mutex that also knows how many site locks
// the calling thread holds. Waiters completed under a site lock wait in a
// per-thread list and are handed to their executors when the thread releases
// its last site lock. Handing a waiter over can destroy it at once (its
// executor was shut down, say while a runtime stops), and with it the
// waiting task's frame, whose destructors may take this very lock; and the
// hand-over takes the parked list's lock, which ranks before site locks.
class SiteMutex {
public:
  SiteMutex() = default;
  SiteMutex(const SiteMutex&) = delete;
  SiteMutex& operator=(const SiteMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

private:
  std::mutex mutex_;
};

class WaitSite {
public:
  WaitSite() = default;
  WaitSite(const WaitSite&) = delete;
  WaitSite& operator=(const WaitSite&) = delete;
  virtual ~WaitSite();

  SiteMutex mutex;
  WaitQueue waiters;

  // Under `mutex`: removes `w` from the queue and completes it with `ec`.
  void wake_locked(Waiter* w, boost::system::error_code ec = {});
  // Under `mutex`: wakes the first waiter, if any. Returns whether one was woken.
  bool wake_one_locked();
  // Under `mutex`: wakes every waiter.
  void wake_all_locked();
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler&& h) : handler(std::move(h)) {}
  void resume(boost::system::error_code ec) override {
    Handler h = std::move(handler);
    std::move(h)(ec);
  }
  Handler handler;
};

// Completes a waiter that is no longer queued, on its own executor: at once
// when the calling thread holds no site lock, else when it releases its last.
void complete_waiter(std::unique_ptr<Waiter> w, boost::system::error_code ec);

struct CancelWaiter {
  std::shared_ptr<WaitSite> site;
  Waiter* waiter;
  void operator()(boost::asio::cancellation_type_t type) const;
};

// Queues a waiter for the calling coroutine on `site` unless `ready`, called
// under the site's mutex, is already true; completes with operation_aborted
// when cancelled, through `token` (use_awaitable throws it, as_tuple hands
// it back). `Cancel`, built from the site and the waiter, is what a
// cancellation signal runs: a primitive whose leaving waiter may hold up
// others (a writer queued ahead of readers) hands the site on there.
template <class Cancel, class Site, class Ready, class Token>
auto initiate_park(Token token, std::shared_ptr<Site> site, Ready ready, std::int64_t key) {
  auto initiate = [](auto handler, std::shared_ptr<Site> s, Ready is_ready, std::int64_t k) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Waiter> w = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
    w->key = k;
    w->executor = std::move(executor);
    w->slot = slot;
    list_parked(w.get(), s);  // before the site's lock: the list's lock is taken first
    std::unique_lock lock(s->mutex);
    if (is_ready()) {
      lock.unlock();
      w->slot = {};  // nothing was installed into it
      complete_waiter(std::move(w), {});
      return;
    }
    Waiter* raw = w.release();
    s->waiters.push_back(raw);
    if (raw->slot.is_connected()) raw->slot.template emplace<Cancel>(s, raw);
  };
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      initiate, token, std::move(site), std::move(ready), key);
}

// Parks the calling coroutine on `site` until a wake. `ready` is called under
// the site's mutex first: when it returns true the coroutine goes on at once,
// so a caller that checked its condition, released the lock and then parks
// cannot miss a wake in between. Throws operation_aborted when the wait is
// cancelled, like a cancelled Asio operation.
template <class Cancel = CancelWaiter, class Site, class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<Site> site, Ready ready, std::int64_t key = 0) {
  {
    // Most waits find the site ready: skip the trip through the scheduler.
    std::lock_guard lock(site->mutex);
    if (ready()) co_return;
  }
  co_await initiate_park<Cancel>(boost::asio::use_awaitable, std::move(site), std::move(ready), key);
}

// park() for waits that are cut short routinely (the losing sources of a
// select): false when cancelled, and nothing thrown, since an exception
// unwinding every frame of such a wait costs far more than the wait.
template <class Cancel = CancelWaiter, class Site, class Ready>
boost::asio::awaitable<bool> park_or_cancelled(std::shared_ptr<Site> site, Ready ready, std::int64_t key = 0) {
  {
    std::lock_guard lock(site->mutex);
    if (ready()) co_return true;
  }
  auto [ec] = co_await initiate_park<Cancel>(boost::asio::as_tuple(boost::asio::use_awaitable), std::move(site),
                                             std::move(ready), key);
  co_return !ec;
}

}  // namespace tessarin::rt::detail
