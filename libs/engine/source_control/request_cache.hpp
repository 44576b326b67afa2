// The source-control request cache: recent GitHub answers under their
// request keys with freshness windows, the one running fetch per key that
// every caller of that key shares, and the pause of every fetch for 900
// seconds after GitHub reports a rate limit.
//
// Safe for concurrent use from any task. Its state sits behind one plain
// lock held only to look up or store, never across a fetch. Fetches run as
// tasks of the cache's tracker, independent of their callers, so a dropped
// caller still lets the answer reach the cache; `shutdown` aborts them. A
// fetch task that ends without a result (aborted, or an exception escaped)
// gives its waiters CommandFailed and removes its in-flight record, so the
// next request of its key starts anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

// The most entries kept, least recently used first out.
inline constexpr std::size_t request_cache_entries = 24;
// How long a rate limit pauses every fetch.
inline constexpr rt::Duration rate_limit_pause = std::chrono::seconds(900);

// An answer as its JSON text, shared read-only by every caller.
using TextResult = std::expected<std::shared_ptr<const std::string>, SourceControlError>;

class RequestCache {
public:
  using Fetch = std::function<rt::Awaitable<FetchResult>()>;

  RequestCache(rt::Executor executor, const rt::Clock& clock);
  ~RequestCache();
  RequestCache(const RequestCache&) = delete;
  RequestCache& operator=(const RequestCache&) = delete;

  // A fresh entry of `key`, else the running fetch of `key`, else a new one
  // started with `fetch`. During a rate-limit pause a key without a fresh
  // entry answers RateLimited without fetching.
  rt::Awaitable<FetchResult> fetch_shared(std::string key, bool refresh, Fetch fetch);

  // As fetch_shared, as JSON text: a stored answer is written once and its
  // text then shared by every later hit, which neither copies the answer's
  // tree nor writes it again (a pull request's detail runs to megabytes).
  rt::Awaitable<TextResult> fetch_shared_text(std::string key, bool refresh, Fetch fetch);

  // Removes every entry and in-flight record whose key starts with
  // `prefix`; running fetches still answer their waiters but store nothing.
  void invalidate_prefix(std::string_view prefix);

  // Aborts the running fetches and waits for them to end.
  rt::Awaitable<void> shutdown();

  struct State;

private:
  rt::Executor executor_;
  const rt::Clock& clock_;
  std::shared_ptr<State> state_;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::source_control
