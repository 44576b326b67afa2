/*
 * Turns the registry's space list into one debounced stamping task per space of this device, and
 * deletes chats left without a space. The sweep calls `sync` to match the entries to the list;
 * triggers from `sync`, the periodic pass and the folder watches then meet in each entry's
 * channel, whose task runs the stamp. Entries are shared between the map and short-lived strong
 * references in tasks, so erasing one from the map lets its task finish.
 */
#include "engine/workspace/space_watchers.hpp"

#include <unordered_set>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "engine/workspace/deadline.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::workspace {

namespace {
constexpr std::string_view log_target = "tessarin_engine::spaces";
using Trigger = std::monostate;
}  // namespace

struct SpaceWatchers::SpaceWatch {
  std::filesystem::path path;
  rt::Sender<Trigger> trigger;
  std::mutex mutex;
  // Filled in from a blocking pool thread once the entry is already in the map, and empty until
  // then or when registration failed.
  std::shared_ptr<void> folder_watch;  // under mutex
};

namespace {

// Waits for a trigger, then for 500 ms without another; runs the stamp.
rt::Awaitable<void> run_space_git_task(std::weak_ptr<SpaceWatchers> service,
                                       std::weak_ptr<SpaceWatchers::SpaceWatch> entry, std::string space_id,
                                       rt::Receiver<Trigger> triggers, const rt::Clock* clock, SpaceStamp stamp) {
  for (;;) {
    if (!co_await triggers.recv()) co_return;
    for (;;) {
      // The outer result is empty on a timeout, the inner one when the channel has closed. Each
      // trigger restarts the wait: with triggers at 0, 300 and 700 ms the stamp runs at about 1200
      // ms.
      auto next = co_await rt::with_timeout(*clock, space_debounce, triggers.recv());
      if (!next) break;               // quiet for 500 ms
      if (!*next) co_return;          // the entry is gone
    }
    // Strong references are taken for one stamp only and released before the next wait; held
    // across it, the entry would keep its own sender alive and this task would not end. Triggers
    // that arrive during the stamp stay queued and start another round.
    auto held_service = service.lock();
    auto held_entry = entry.lock();
    if (!held_service || !held_entry) co_return;
    co_await stamp(space_id, held_entry->path);
  }
}

}  // namespace

// The service's sweep: follows the spaces list, re-triggers every space and
// sweeps orphaned chats every 120 seconds.
rt::Awaitable<void> run_spaces_sweep(std::weak_ptr<SpaceWatchers> weak, rt::WatchReceiver<SpaceList> spaces,
                                     rt::WatchReceiver<bool> stopped) {
  const rt::Clock* clock = nullptr;
  {
    // The inner scope lets go of the service before the loop, so that the waiting sweep does not
    // keep it alive.
    auto service = weak.lock();
    if (!service) co_return;
    clock = &service->options_.registry->clock();
    service->sync(*spaces.get());
  }
  Ticker ticker(*clock, space_sweep_period);
  ticker.take();  // the first tick is immediate
  rt::Select select;
  for (;;) {
    // `which` is the position in this argument list: 0 stop, 1 a new space list, 2 the ticker.
    const auto which = co_await select.ready(stopped, spaces, ticker);
    if (which == 0) co_return;
    auto service = weak.lock();
    if (!service) co_return;
    if (which == 1) {
      auto list = co_await spaces.next();
      if (!list) co_return;
      service->sync(**list);
    } else {
      ticker.take();
      // Syncing first means the triggers reach entries just added and skip those just dropped. A
      // new entry gets two triggers this way, which the debounce folds into one stamp.
      service->sync(*spaces.get());
      service->trigger_all();
      sweep_orphaned_chats(*service->options_.registry);
    }
  }
}

SpaceWatchers::SpaceWatchers(SpaceWatchersOptions options) : options_(std::move(options)) {}

SpaceWatchers::~SpaceWatchers() = default;

std::shared_ptr<SpaceWatchers> SpaceWatchers::start(SpaceWatchersOptions options) {
  auto service = std::make_shared<SpaceWatchers>(std::move(options));
  // Without an executor no sweep runs, and entries change only when `sync` is called directly.
  if (service->options_.executor)
    (void)rt::spawn(service->options_.executor, run_spaces_sweep(service, service->options_.registry->watch_spaces(),
                                                                 service->stopped_.subscribe()));
  return service;
}

// Entry tasks do not listen to this; they end once their entry or the service is released.
void SpaceWatchers::shutdown() { stopped_.send(true); }

void SpaceWatchers::trigger_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) (void)entry->trigger.try_send(Trigger{});
}

std::vector<std::string> SpaceWatchers::watched() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

void SpaceWatchers::sync(const std::vector<registry::Space>& spaces) {
  const auto& device = options_.registry->device_id();
  // Holds pointers into `spaces`, good for this call only; if an id occurs twice, the later row
  // wins.
  std::map<std::string, const registry::Space*> own;
  for (const auto& s : spaces)
    if (s.device_id == device) own.insert_or_assign(s.id, &s);

  // Declared before the lock guard because locals are destroyed in reverse order: the last
  // reference to an entry also ends its folder watch, and that must not happen under `mutex_`.
  std::vector<std::shared_ptr<SpaceWatch>> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (own.contains(it->first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  for (const auto& [id, space] : own) {
    // A known id keeps its entry as it is, so a changed path in its row is not picked up here.
    if (entries_.contains(id)) continue;
    auto channel = rt::unbounded_channel<Trigger>();
    auto entry = std::make_shared<SpaceWatch>();
    entry->path = space->path;
    entry->trigger = channel.sender;
    entries_.emplace(id, entry);
    if (!options_.executor) continue;
    (void)rt::spawn(options_.executor,
                    run_space_git_task(weak_from_this(), entry, id, std::move(channel.receiver),
                                       &options_.registry->clock(), options_.stamp));
    (void)entry->trigger.try_send(Trigger{});
    if (!options_.watch_folder) continue;
    (void)rt::spawn(options_.executor, [weak = std::weak_ptr<SpaceWatch>(entry),
                                        watch = options_.watch_folder]() -> rt::Awaitable<void> {
      // Resolving the path and registering the watch may block, hence the pool. The entry is
      // locked only when the job runs, so one dropped before that gets no watch.
      auto job = [weak, watch] {
        auto held = weak.lock();
        if (!held) return;
        std::error_code ec;
        auto folder = std::filesystem::canonical(held->path, ec);
        if (ec) folder = held->path;
        // The callback copies the sender rather than the entry: the entry owns the watch, and a
        // strong reference back would form a cycle that is never freed.
        auto registration = watch(folder, [trigger = held->trigger](const FolderEvent& event) {
          bool hit = event.rescan;
          // Only the last path component counts: "repo/.git" triggers a stamp, "repo/.git/HEAD"
          // does not.
          for (const auto& p : event.paths) hit = hit || p.filename() == ".git";
          if (hit) (void)trigger.try_send(Trigger{});
        });
        // A failed registration costs only promptness, as the periodic trigger still reaches this
        // space.
        if (!registration) {
          LOG_DEBUG(log_target, "spaces: folder watch not registered", {"error", registration.error().message()});
          return;
        }
        std::lock_guard hold(held->mutex);
        held->folder_watch = std::move(*registration);
      };
      (void)co_await rt::run_blocking(std::move(job));
    });
  }
}

std::vector<std::string> sweep_orphaned_chats(Registry& registry) {
  // Before the first sync a space's row may simply not have arrived, and its chats would be taken
  // for orphans.
  if (registry.options().edge && !registry.client_synced()) {
    LOG_DEBUG(log_target, "spaces: orphan sweep skipped (registry not yet synced this boot)");
    return {};
  }
  // Ids are copied out during the read and the rows deleted after it returns, so the registry is
  // not changed while its document is being walked.
  std::vector<std::pair<std::string, std::string>> orphans;
  registry.read([&](const registry::RegistryDoc& doc) {
    std::unordered_set<std::string> spaces;
    for (const auto& row : doc.table_rows("spaces")) spaces.insert(row.id);
    // Chats of other devices and chats that name no space are left alone.
    for (const auto& chat : registry::chat_rows(doc))
      if (chat.device_id == registry.device_id() && chat.space_id && !spaces.contains(*chat.space_id))
        orphans.emplace_back(chat.id, *chat.space_id);
  });
  std::vector<std::string> deleted;
  for (auto& [chat, space] : orphans) {
    LOG_INFO(log_target, "deleting orphaned chat (space gone)", {"chat", chat}, {"space", space});
    delete_chat_rows(registry, chat);
    deleted.push_back(std::move(chat));
  }
  return deleted;
}

}  // namespace tessarin::engine::workspace
