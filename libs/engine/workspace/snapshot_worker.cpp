#include "engine/workspace/snapshot_worker.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "engine/workspace/deadline.hpp"
#include "engine/workspace/views.hpp"

namespace tessarin::engine::workspace {

constexpr std::string_view log_target = "tessarin_engine::workspace_host";

namespace {

// One snapshot save on the blocking pool; `done` then hears whether a write
// on its way to its keep held the save back.
rt::Awaitable<void> save_beside(std::shared_ptr<WorkspaceHost> host, rt::Sender<bool> done) {
  // A named job: GCC 12 destroys a lambda built inside the awaited
  // expression twice, and with it the host reference it holds.
  auto job = [host] {
    auto saved = host->save_snapshot_unless_writing();
    if (!saved) LOG_WARN(log_target, "registry snapshot save failed", {"error", saved.error().message()});
    return saved.value_or(true);
  };
  auto saved = co_await rt::run_blocking(std::move(job));
  if (!saved) LOG_WARN(log_target, "registry snapshot worker failed", {"error", saved.error().message()});
  (void)done.try_send(saved && !*saved);
}

}  // namespace

rt::Awaitable<void> run_registry_snapshot_worker(std::weak_ptr<WorkspaceHost> weak,
                                                 rt::WatchReceiver<std::uint64_t> changes, bool save_owed) {
  // (No variable declared in an `if` condition here: GCC 12 destroys such a
  // variable twice in a coroutine that returns from the `else` branch.)
  const rt::Clock* clock = nullptr;
  {
    auto host = weak.lock();
    if (!host) co_return;
    clock = &host->clock();
  }

  Ticker ticker(*clock, presence_tick);
  ticker.take();  // the first tick is immediate and only starts the period
  Deadline save(*clock);
  if (save_owed) save.set(clock->now() + snapshot_delay);
  Deadline refresh(*clock);  // a refresh put off to keep them `view_spacing` apart
  std::optional<rt::Instant> refreshed;
  // The spacing runs from a refresh's start: the pass's own time is not
  // added to the wait of the changes after it. Only a pass that published
  // counts: one that showed nothing new (the rows of a write on its way to
  // its store are held back) sent no watcher anything, and the pass that
  // shows the write once stored need not wait for it.
  auto refresh_now = [&](WorkspaceHost& host, bool force_devices) {
    refresh.clear();
    const auto started = clock->now();
    if (refresh_views(host, force_devices)) refreshed = started;
  };
  // A change comes: a pass at once, or once the spacing from the last one
  // is over (then one pass shows every change come meanwhile).
  auto refresh_soon = [&](WorkspaceHost& host) {
    if (!refreshed || clock->now() >= *refreshed + view_spacing) refresh_now(host, false);
    else if (!refresh.is_set()) refresh.set(*refreshed + view_spacing);
  };
  // The save runs beside the loop, which goes on refreshing the views while
  // the store writes: a save takes tens of milliseconds with a thousand
  // chats, and changes kept coming meanwhile without their views.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto saves = rt::channel<bool>(1);
  bool saving = false;
  bool save_after = false;  // the save deadline came while a save ran
  rt::Select select;
  for (;;) {
    const auto which = co_await select.ready(changes, save, ticker, refresh, saves.receiver);
    if (which == 0) {
      if (!co_await changes.next()) co_return;
      auto host = weak.lock();
      if (!host) co_return;
      refresh_soon(*host);
      if (!save.is_set()) save.set(clock->now() + snapshot_delay);
    } else if (which == 3) {
      auto host = weak.lock();
      if (!host) co_return;
      refresh_now(*host, false);
    } else if (which == 1) {
      save.clear();
      if (saving) {
        save_after = true;
        continue;
      }
      auto host = weak.lock();
      if (!host) co_return;
      saving = true;
      (void)rt::spawn(executor, save_beside(std::move(host), saves.sender));
    } else if (which == 4) {
      const auto held_back = saves.receiver.try_recv();
      saving = false;
      // A write on its way to its keep held the save back: once it is kept
      // or refused, the snapshot is worth taking.
      if (held_back && *held_back && !save.is_set()) save.set(clock->now() + snapshot_delay);
      if (std::exchange(save_after, false) && !save.is_set()) save.set(clock->now());
    } else {
      ticker.take();
      auto host = weak.lock();
      if (!host) co_return;
      host->queue_presence_beat(clock->wall_ms());
      refresh_now(*host, true);
    }
  }
}

rt::Awaitable<void> run_registry_flusher(std::weak_ptr<WorkspaceHost> weak, std::shared_ptr<rt::Notify> requests) {
  for (;;) {
    co_await requests->notified();
    auto host = weak.lock();
    if (!host) co_return;
    auto job = [host] {
      if (auto flushed = host->flush_kept_changes(); !flushed)
        LOG_WARN(log_target, "registry snapshot save failed", {"error", flushed.error().message()});
    };
    auto saved = co_await rt::run_blocking(std::move(job));
    if (!saved) LOG_WARN(log_target, "registry snapshot worker failed", {"error", saved.error().message()});
  }
}

}  // namespace tessarin::engine::workspace
