#include "base/runtime/detail/wait_site.hpp"
#include "base/runtime/inline_wakes.hpp"
#include "base/runtime/strand.hpp"

#include <atomic>
#include <cassert>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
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

struct PendingCompletion {
  std::unique_ptr<Waiter> waiter;
  boost::system::error_code ec;
};

// What the calling thread holds of site locks, and the waiters it completed
// under them; the InlineWakes scopes open on it, and the waiters they
// collected.
struct ThisThreadSites {
  std::size_t locks_held = 0;
  std::vector<PendingCompletion> pending;
  std::size_t inline_scopes = 0;
  std::vector<PendingCompletion> in_place;
  // An empty list with capacity, so that taking a batch out of `pending` or
  // `in_place` does not allocate on every wake.
  std::vector<PendingCompletion> spare;

  // Moves what `list` holds into a batch of its own and returns it.
  std::vector<PendingCompletion> take(std::vector<PendingCompletion>& list) {
    std::vector<PendingCompletion> batch = std::move(spare);
    batch.swap(list);
    return batch;
  }
  // Hands a handled batch's storage back for the next one.
  void give_back(std::vector<PendingCompletion>&& batch) {
    batch.clear();
    if (batch.capacity() > spare.capacity()) spare = std::move(batch);
  }
};

ThisThreadSites& this_thread_sites() {
  thread_local ThisThreadSites sites;
  return sites;
}

enum class HandOver { deferred, in_place };
void hand_over(std::unique_ptr<Waiter> w, boost::system::error_code ec, HandOver how = HandOver::deferred);

}  // namespace

void SiteMutex::lock() {
  mutex_.lock();
  ++this_thread_sites().locks_held;
}

bool SiteMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++this_thread_sites().locks_held;
  return true;
}

void SiteMutex::unlock() {
  auto& sites = this_thread_sites();
  mutex_.unlock();
  if (--sites.locks_held != 0) return;
  // Taken out batch by batch: handing a waiter over may run destructors that
  // lock sites and complete further waiters, which a nested unlock hands over.
  while (!sites.pending.empty()) {
    auto batch = sites.take(sites.pending);
    for (auto& p : batch) hand_over(std::move(p.waiter), p.ec);
    sites.give_back(std::move(batch));
  }
}

namespace {

// Parked waiters, in shards so that parking on different threads rarely
// meets on one lock. Lock order: a shard, then a site; which is why a wake
// takes a waiter off this list only after releasing the site's lock.
struct ParkedShard {
  std::mutex mutex;
  Waiter* head = nullptr;
  // Waiters of this shard taken off the list and not yet handed to their
  // executors: a context must not shut down under such a hand-over.
  // Counted up under the lock, down without it once the hand-over is done.
  std::atomic<std::size_t> handing_over{0};
};
constexpr std::size_t shard_count = 32;
ParkedShard& shard(std::size_t i) {
  static ParkedShard shards[shard_count];
  return shards[i];
}
std::size_t this_thread_shard() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next++ % shard_count;
  return mine;
}

void unlink_locked(ParkedShard& sh, Waiter* w) noexcept {
  if (w->parked_prev) w->parked_prev->parked_next = w->parked_next;
  else sh.head = w->parked_next;
  if (w->parked_next) w->parked_next->parked_prev = w->parked_prev;
  w->parked_prev = w->parked_next = nullptr;
  w->parked.store(false, std::memory_order_release);
}

}  // namespace

Waiter::~Waiter() { unlist_parked(this); }

void* Waiter::operator new(std::size_t size) {
  return boost::asio::recycling_allocator<unsigned char>().allocate(size);
}

void Waiter::operator delete(void* p, std::size_t size) noexcept {
  boost::asio::recycling_allocator<unsigned char>().deallocate(static_cast<unsigned char*>(p), size);
}

void list_parked(Waiter* w, const std::shared_ptr<WaitSite>& site) {
  w->context = &boost::asio::query(w->executor, boost::asio::execution::context);
  w->site = site;
  w->shard = this_thread_shard();
  auto& sh = shard(w->shard);
  std::lock_guard lock(sh.mutex);
  w->parked_next = sh.head;
  if (sh.head) sh.head->parked_prev = w;
  sh.head = w;
  w->parked.store(true, std::memory_order_relaxed);
}

void unlist_parked(Waiter* w) noexcept {
  // A woken waiter was taken off the list by its hand-over; nobody puts it
  // back, so once this reads false there is nothing to lock for.
  if (!w->parked.load(std::memory_order_acquire)) return;
  auto& sh = shard(w->shard);
  std::lock_guard lock(sh.mutex);
  if (w->parked) unlink_locked(sh, w);
}

void drop_parked(const void* context) {
  for (std::size_t i = 0; i < shard_count; ++i) {
    auto& sh = shard(i);
    for (;;) {
      std::unique_ptr<Waiter> victim;
      // Kept past the shard's lock: it may be the site's last owner, and the
      // site going takes the waiters still queued on it (and their frames)
      // with it.
      std::shared_ptr<WaitSite> site;
      bool settled = false;
      {
        std::lock_guard lock(sh.mutex);
        Waiter* w = sh.head;
        while (w && w->context != context) w = w->parked_next;
        if (!w) {
          settled = sh.handing_over.load(std::memory_order_acquire) == 0;
        } else if ((site = w->site.lock())) {
          std::lock_guard site_lock(site->mutex);
          if (w->queued) {
            site->waiters.remove(w);
            unlink_locked(sh, w);
            victim.reset(w);
          }
        }
      }
      if (victim) {
        // Destroyed outside the locks: the task's frame goes with it, and
        // its destructors may use other primitives, or this site.
        victim.reset();
        continue;
      }
      if (settled) break;
      // A listed waiter that is not queued was woken, and the waking thread
      // hands it over as soon as it releases its site locks (or its site is
      // going and takes it along); a hand-over may still be under way. Both
      // end shortly, and must end before the context shuts down.
      site.reset();
      std::this_thread::yield();
    }
  }
}

namespace {

// Services of a context shut down newest first, so this one, made after the
// strand service, drops the parked tasks while their strands still work.
class ParkedTasksService final : public boost::asio::execution_context::service {
public:
  static boost::asio::execution_context::id id;
  explicit ParkedTasksService(boost::asio::execution_context& context) : service(context) {}

private:
  void shutdown() override { drop_parked(&context()); }
};

boost::asio::execution_context::id ParkedTasksService::id;

}  // namespace

void drop_parked_on_shutdown(const boost::asio::any_io_executor& ex) {
  boost::asio::use_service<ParkedTasksService>(boost::asio::query(ex, boost::asio::execution::context));
}

void complete_waiter(std::unique_ptr<Waiter> w, boost::system::error_code ec) {
  auto& sites = this_thread_sites();
  if (sites.locks_held != 0) {
    sites.pending.push_back(PendingCompletion{std::move(w), ec});
    return;
  }
  hand_over(std::move(w), ec);
}

namespace {

auto resume_waiter(std::unique_ptr<Waiter> w, boost::system::error_code ec) {
  return [w = std::move(w), ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    w->resume(ec);
  };
}

void hand_over(std::unique_ptr<Waiter> w, boost::system::error_code ec, HandOver how) {
  if (how == HandOver::deferred) {
    // Kept for the end of the open scope; still listed as parked and not
    // queued, which a dropping context takes for a hand-over under way.
    if (auto& sites = this_thread_sites(); sites.inline_scopes != 0) {
      sites.in_place.push_back(PendingCompletion{std::move(w), ec});
      return;
    }
  }
  auto& sh = shard(w->shard);
  {
    std::lock_guard lock(sh.mutex);
    if (w->parked) unlink_locked(sh, w.get());
    ++sh.handing_over;
  }
  struct Done {
    ParkedShard& sh;
    ~Done() { sh.handing_over.fetch_sub(1, std::memory_order_release); }
  } done{sh};
  if (how == HandOver::in_place) {
    // A task's strand is dispatched to as itself, without the type-erased
    // executor's copies and queries on the way.
    if (const auto* strand = w->executor.target<Strand>()) {
      const Strand ex = *strand;
      ex.execute(resume_waiter(std::move(w), ec));
      return;
    }
    auto ex = w->executor;
    boost::asio::dispatch(ex, resume_waiter(std::move(w), ec));
    return;
  }
  auto ex = w->executor;
  auto resume = resume_waiter(std::move(w), ec);
  // Deferred rather than posted: when the wake comes from a task, the woken
  // task runs on the same thread right after it instead of waking a sleeping
  // worker. The cancellation slot is cleared on the waiter's own executor,
  // where cancellation is also emitted, so the two never race. An executor
  // that was shut down destroys the completion here and now.
  boost::asio::defer(ex, std::move(resume));
}

}  // namespace

}  // namespace tessarin::rt::detail

namespace tessarin::rt {

InlineWakes::InlineWakes() noexcept { ++detail::this_thread_sites().inline_scopes; }

InlineWakes::~InlineWakes() {
  auto& sites = detail::this_thread_sites();
  if (--sites.inline_scopes != 0) return;
  // A woken task runs inside the loop and may wake others: those are
  // deferred as usual, the scope being closed.
  assert(sites.locks_held == 0);
  while (!sites.in_place.empty()) {
    auto batch = sites.take(sites.in_place);
    for (auto& p : batch) {
      if (sites.locks_held != 0) sites.pending.push_back(std::move(p));
      else detail::hand_over(std::move(p.waiter), p.ec, detail::HandOver::in_place);
    }
    sites.give_back(std::move(batch));
  }
}

}  // namespace tessarin::rt

namespace tessarin::rt::detail {

void CancelWaiter::operator()(boost::asio::cancellation_type_t type) const {
  if (type == boost::asio::cancellation_type::none) return;
  std::lock_guard lock(site->mutex);
  if (waiter->queued) site->wake_locked(waiter, boost::asio::error::operation_aborted);
}

}  // namespace tessarin::rt::detail
