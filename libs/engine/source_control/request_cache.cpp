/*
 * Answers a request from a stored result, from a fetch already running for its key, or by starting
 * a new fetch. A new fetch runs as a task that first stores its result and then sends it over a
 * watch channel to the callers waiting on it. Entries, in-flight records and the rate-limit time
 * share one mutex, and each fetch task co-owns that state. A generation number ties a fetch to its
 * own record, so one whose record was invalidated can still answer its waiters but no longer
 * store.
 */
#include "engine/source_control/request_cache.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/json/text.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::engine::source_control {

namespace {

using Slot = std::optional<FetchResult>;

// Failures are stored as well as successes, so a failing request is not repeated by every caller.
struct CachedResult {
  std::string key;
  rt::Instant fetched_at;
  FetchResult result;
  std::shared_ptr<const std::string> text;  // a successful result's, once asked for
};

// After an invalidation a newer fetch may run under the same key; the generation keeps the older
// one from removing the newer one's record.
struct InFlightFetch {
  rt::WatchReceiver<Slot> shared;
  std::uint64_t generation = 0;
};

// The freshness window of a stored result.
rt::Duration window_of(const FetchResult& result, bool refresh) {
  using std::chrono::seconds;
  // A success 40 seconds old is fresh for a plain request (40 < 300) but not for a refresh (40 >=
  // 15).
  if (result) return refresh ? seconds(15) : seconds(300);
  if (result.error().kind == SourceControlErrorKind::RateLimited) return rate_limit_pause;
  // With a window of 0 even an entry 0 seconds old is stale, as 0 < 0 is false, so a refresh
  // retries such a failure.
  return refresh ? seconds(0) : seconds(60);
}

// Whole seconds elapsed since `then` are fewer than `window`'s.
bool within(rt::Instant now, rt::Instant then, rt::Duration window) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) <
         std::chrono::duration_cast<std::chrono::seconds>(window);
}

FetchResult command_failed() { return std::unexpected(SourceControlError{SourceControlErrorKind::CommandFailed}); }

}  // namespace

struct RequestCache::State {
  std::mutex mutex;
  std::vector<CachedResult> entries;  // least recently used first
  std::optional<rt::Instant> rate_limited_at;
  std::unordered_map<std::string, InFlightFetch> in_flight;
  std::uint64_t next_generation = 0;

  // The record of `key` when it still carries `generation`, removed.
  bool take_own_record(const std::string& key, std::uint64_t generation) {
    // Callers hold the mutex.
    auto it = in_flight.find(key);
    if (it == in_flight.end() || it->second.generation != generation) return false;
    in_flight.erase(it);
    return true;
  }

  // The entry of `key` when it is fresh, made the most recently used; a
  // lookup is a use, fresh or not. Under the lock.
  CachedResult* fresh_entry_locked(const std::string& key, bool refresh, rt::Instant now) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const CachedResult& e) { return e.key == key; });
    if (it == entries.end()) return nullptr;
    // Moves the entry to the back and keeps the order of the others: a use of A in [A, B, C] gives
    // [B, C, A]. The returned pointer holds only under the lock, since a store may shift or drop
    // entries.
    std::rotate(it, it + 1, entries.end());
    auto& entry = entries.back();
    return within(now, entry.fetched_at, window_of(entry.result, refresh)) ? &entry : nullptr;
  }

  void store(const std::string& key, std::uint64_t generation, rt::Instant now, const FetchResult& result) {
    std::lock_guard lock(mutex);
    // Noted before the ownership check, so a rate limit met by an invalidated fetch still starts
    // the pause.
    if (!result && result.error().kind == SourceControlErrorKind::RateLimited) rate_limited_at = now;
    if (!take_own_record(key, generation)) return;
    // The old entry of the key goes first, so replacing one in a full cache of 24 evicts no other
    // key.
    std::erase_if(entries, [&](const CachedResult& e) { return e.key == key; });
    if (entries.size() >= request_cache_entries) entries.erase(entries.begin());
    entries.push_back(CachedResult{key, now, result});
  }
};

namespace {

// Removes a dead fetch's record: the task's frame went away before it
// stored its result.
struct DeadFetchGuard {
  std::shared_ptr<RequestCache::State> state;
  std::string key;
  std::uint64_t generation = 0;
  bool stored = false;
  ~DeadFetchGuard() {
    if (stored) return;
    std::lock_guard lock(state->mutex);
    state->take_own_record(key, generation);
  }
};

rt::Awaitable<void> run_fetch(std::shared_ptr<RequestCache::State> state, const rt::Clock& clock, std::string key,
                              std::uint64_t generation, RequestCache::Fetch fetch, rt::WatchSender<Slot> sender) {
  // Set up before the fetch is awaited, so the record also goes when `fetch` throws or the task is
  // aborted there.
  DeadFetchGuard guard{state, key, generation};
  auto result = co_await fetch();
  // Stored before it is sent: a caller woken by the result that asks again finds the entry, not a
  // finished fetch's record.
  state->store(key, generation, clock.now(), result);
  guard.stored = true;
  sender.send(std::move(result));
}

rt::Awaitable<FetchResult> await_shared(rt::WatchReceiver<Slot> shared) {
  // The fetch may have finished before this waiter first looks; its result is then already in the
  // slot.
  if (auto now = shared.get()) co_return std::move(*now);
  auto next = co_await shared.next();
  // No value comes when the sender went away with its task before sending.
  if (!next || !*next) co_return command_failed();
  co_return std::move(**next);
}

}  // namespace

RequestCache::RequestCache(rt::Executor executor, const rt::Clock& clock)
    : executor_(std::move(executor)), clock_(clock), state_(std::make_shared<State>()) {}

RequestCache::~RequestCache() { tasks_.abort_all(); }

rt::Awaitable<FetchResult> RequestCache::fetch_shared(std::string key, bool refresh, Fetch fetch) {
  std::optional<rt::WatchReceiver<Slot>> shared;
  {
    std::lock_guard lock(state_->mutex);
    auto now = clock_.now();
    // Looked up before the pause is checked, so fresh entries are still served while fetching is
    // paused.
    if (auto* entry = state_->fresh_entry_locked(key, refresh, now)) co_return entry->result;
    if (state_->rate_limited_at && within(now, *state_->rate_limited_at, rate_limit_pause))
      co_return std::unexpected(SourceControlError{SourceControlErrorKind::RateLimited});
    // A refresh joins a running fetch too; the joining caller's own `fetch` is then never called.
    if (auto running = state_->in_flight.find(key); running != state_->in_flight.end()) {
      shared = running->second.shared;
    } else {
      auto generation = state_->next_generation++;
      rt::WatchSender<Slot> sender{Slot{}};
      shared = sender.subscribe();
      // Recorded before the task starts, under the same lock as the lookup, so two callers cannot
      // both start a fetch and the task finds its record when it stores.
      state_->in_flight.insert_or_assign(key, InFlightFetch{*shared, generation});
      // Handles of ended tasks are not needed: the tracker holds the running.
      (void)tasks_.spawn(executor_, run_fetch(state_, clock_, key, generation, std::move(fetch), std::move(sender)));
    }
  }
  co_return co_await await_shared(std::move(*shared));
}

rt::Awaitable<TextResult> RequestCache::fetch_shared_text(std::string key, bool refresh, Fetch fetch) {
  {
    std::lock_guard lock(state_->mutex);
    if (auto* entry = state_->fresh_entry_locked(key, refresh, clock_.now())) {
      if (!entry->result) co_return std::unexpected(entry->result.error());
      // Written under the lock, once per stored answer: every later hit
      // shares it.
      if (!entry->text) entry->text = std::make_shared<const std::string>(json::write(*entry->result));
      co_return entry->text;
    }
  }
  auto result = co_await fetch_shared(key, refresh, std::move(fetch));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto text = std::make_shared<const std::string>(json::write(*result));
  // The stored answer shares this text, so that no later hit writes it again.
  std::lock_guard lock(state_->mutex);
  // The lock was free in between, so the entry may hold a newer answer by now; the comparison
  // keeps this text from being attached to a different result.
  for (auto& entry : state_->entries)
    if (entry.key == key && entry.result && !entry.text && *entry.result == *result) entry.text = text;
  co_return text;
}

void RequestCache::invalidate_prefix(std::string_view prefix) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->entries, [&](const CachedResult& e) { return e.key.starts_with(prefix); });
  // With the record gone, the next request starts a new fetch and does not join one begun before
  // the invalidation.
  std::erase_if(state_->in_flight, [&](const auto& record) { return record.first.starts_with(prefix); });
}

rt::Awaitable<void> RequestCache::shutdown() {
  tasks_.abort_all();
  co_await tasks_.wait();
}

}  // namespace tessarin::engine::source_control
