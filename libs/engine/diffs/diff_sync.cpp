/*
 * Turns changes of the chat rows into a set of followed checkouts, and changes of those checkouts
 * into published diffs and statuses. main_loop wakes on a new chat list, a requested pass or the
 * repair tick and runs sync_pass, which places chats through place_chat and then starts, updates
 * or lets go of watches. Each watch has a publisher_loop that gathers nudges into bursts and calls
 * publish, which captures the checkout and hands the results to put_status and put_diff. The
 * published tables are immutable vectors, replaced whole under tables_mu_. Where two locks nest,
 * watches_mu_ is taken before a watch's mu.
 */
#include "engine/diffs/diff_sync.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/select.hpp"
#include "base/time/clock.hpp"
#include "engine/diffs/discard.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/repos/find_checkout.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::string_view log_target = "tessarin_engine::diff_sync";

// The tables start as empty vectors and not as null pointers, because put_status, put_diff and
// prune_tables dereference the current table without a check.
template <class T>
std::shared_ptr<const std::vector<T>> empty_table() {
  return std::make_shared<const std::vector<T>>();
}

}  // namespace


// data_folder_ and clock_ are built from options_, so options_ has to stay declared before them:
// members are initialized in declaration order, not in the order written here.
DiffSync::DiffSync(DiffSyncOptions options)
    : options_(std::move(options)),
      data_folder_(repos::DataFolder::of(options_.data_dir)),
      clock_(&options_.clock.get()),
      diffs_(empty_table<PublishedDiff>()),
      statuses_(empty_table<api::GitStatusView>()) {}

DiffSync::~DiffSync() { tasks_.abort_all(); }

std::shared_ptr<DiffSync> DiffSync::start(DiffSyncOptions options) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr before any task starts, since the tasks and handles take weak references to it.
  std::shared_ptr<DiffSync> sync(new DiffSync(std::move(options)));
  if (!sync->options_.executor) return sync;
  auto dir = turn_snapshots_dir(sync->options_.data_dir);
  // Captures the folder by value, so the pruning needs nothing of the service while it runs on the
  // blocking pool.
  auto prune = [dir] { prune_turn_snapshots(dir); };
  auto ex = sync->options_.executor;
  (void)sync->tasks_.spawn(ex, [](auto job) -> rt::Awaitable<void> { (void)co_await rt::run_blocking(std::move(job)); }(prune));
  if (sync->options_.workspace) {
    auto chats = sync->options_.workspace->watch_chats();
    (void)chats.get();
    sync->tick_->notify_one();  // the first repair tick is due at once
    (void)sync->tasks_.spawn(ex, main_loop(sync, std::move(chats), sync->recheck_, sync->tick_));
    (void)sync->tasks_.spawn(ex, ticker(sync, sync->tick_));
  }
  return sync;
}

rt::Awaitable<void> DiffSync::shutdown() {
  // Set before the tasks are aborted: start_watch and on_turn_start test it and spawn nothing more
  // once it is true.
  stopped_ = true;
  tasks_.abort_all();
  co_await tasks_.wait();
  // The map is emptied under its lock and walked after the lock is released, so the live handles
  // are dropped without watches_mu_ being held.
  std::map<std::string, std::shared_ptr<Watch>, std::less<>> watches;
  {
    std::lock_guard lock(watches_mu_);
    watches.swap(watches_);
  }
  for (auto& [id, w] : watches) {
    std::lock_guard lock(w->mu);
    w->live.reset();
  }
}

// The place carries the address of data_folder_, so it must not be used after this service is
// gone.
SnapshotPlace DiffSync::snapshot_place() const {
  return SnapshotPlace{options_.data_dir, *clock_, options_.executor, options_.env, &data_folder_};
}

rt::Awaitable<void> DiffSync::ticker(std::weak_ptr<DiffSync> self, std::shared_ptr<rt::Notify> tick) {
  for (;;) {
    const rt::Clock* clock = nullptr;
    rt::Duration period{};
    {
      auto s = self.lock();
      if (!s) co_return;
      clock = s->clock_;
      period = s->options_.repair_period;
    }
    co_await rt::sleep(*clock, period);
    tick->notify_one();
  }
}

rt::Awaitable<void> DiffSync::main_loop(std::weak_ptr<DiffSync> self, rt::WatchReceiver<workspace::ChatList> chats,
                                        std::shared_ptr<rt::Notify> recheck, std::shared_ptr<rt::Notify> tick) {
  rt::Select select;
  // The point of the host's chat journal the last pass stood at: a pass
  // visits only the chats changed after it.
  std::optional<registry::RowWriteCursor> seen;
  for (;;) {
    // The index follows the argument order: 0 is the chat list, 1 a requested pass, 2 the repair
    // tick. One source is handled per turn of the loop.
    auto which = co_await select.ready(chats, *recheck, *tick);
    bool refresh = false;
    if (which == 0) {
      auto next = co_await chats.next();
      if (!next) co_return;
    } else if (which == 1) {
      // Takes the pending notification, as select only reports that it is ready.
      recheck->try_take();
    } else {
      tick->try_take();
      refresh = true;
    }
    auto s = self.lock();
    if (!s) co_return;
    auto changes = s->options_.workspace->chat_changes(seen);
    // The cursor moves on before the pass runs, so rows written during the pass count as changes
    // for the next one.
    seen = changes.at;
    co_await s->sync_pass(std::move(changes.list), refresh, std::move(changes.changed));
    // Done after the pass, so that watches it has just started are nudged too, and checkouts whose
    // changes went unheard get a fresh capture.
    if (refresh) {
      std::lock_guard lock(s->watches_mu_);
      for (auto& [id, w] : s->watches_) w->nudge.nudge();
    }
  }
}

void DiffSync::notify_all_watchers() {
  std::lock_guard lock(watches_mu_);
  for (auto& [id, w] : watches_) w->nudge.nudge();
}

rt::Awaitable<std::optional<rt::WriteGuard>> DiffSync::hold_checkout(std::filesystem::path root) {
  if (!options_.files) co_return std::nullopt;
  co_return co_await options_.files->hold_checkout(std::move(root));
}

rt::Awaitable<Result<git::GitCheckout>> DiffSync::chat_checkout(const std::string& cwd) {
  auto folder = repos::chat_folder_path(cwd, options_.repos->scratch_root(), repos::home_lookup(options_.repos->env));
  if (!folder) co_return fail(std::move(folder.error()));
  co_return co_await repos::git_root(*options_.repos, std::move(*folder));
}

rt::Awaitable<Result<git::GitCheckout>> DiffSync::identity(const std::string& cwd, bool refresh) {
  // A refresh passes over both memos, the known identities and the known failures, and asks git
  // again.
  if (!refresh) {
    std::lock_guard lock(memo_mu_);
    if (auto it = identity_memo_.find(cwd); it != identity_memo_.end()) co_return it->second;
    // A folder that was no checkout is asked again at the repair tick, not
    // at every change of the chat rows.
    if (not_checkouts_.contains(cwd)) co_return fail("not a checkout: " + cwd);
  }
  auto found = co_await chat_checkout(cwd);
  // Taken only now, because a std::mutex must not be held across the wait above. Another caller
  // may have filled the memo meanwhile; the later answer replaces it.
  std::lock_guard lock(memo_mu_);
  if (found) {
    not_checkouts_.erase(cwd);
    identity_memo_[cwd] = *found;
    co_return std::move(*found);
  }
  // A failure is read in three ways. A folder that is gone loses its memoized identity; one that
  // still exists keeps an identity known before, so a passing git failure does not unfollow its
  // chats; one never resolved is noted as no checkout.
  std::error_code ec;
  auto folder = repos::chat_folder_path(cwd, options_.repos->scratch_root(), repos::home_lookup(options_.repos->env));
  // The error_code form of exists returns false on an error, so a folder that cannot be examined
  // counts as gone.
  if (!folder || !std::filesystem::exists(*folder, ec)) {
    not_checkouts_.insert(cwd);
    identity_memo_.erase(cwd);
    LOG_DEBUG(log_target, "diff-sync: checkout gone", {"cwd", cwd}, {"error", found.error().message()});
  } else if (auto it = identity_memo_.find(cwd); it != identity_memo_.end()) {
    LOG_DEBUG(log_target, "diff-sync: identity resolve failed; keeping memoized identity", {"cwd", cwd},
              {"error", found.error().message()});
    co_return it->second;
  } else {
    not_checkouts_.insert(cwd);
    LOG_DEBUG(log_target, "diff-sync: not a checkout", {"cwd", cwd}, {"error", found.error().message()});
  }
  co_return fail(std::move(found.error()));
}

rt::Awaitable<void> DiffSync::place_chat(std::string id, const registry::Chat* chat,
                                         const std::set<std::string, std::less<>>& watched, bool refresh,
                                         Resolved& resolved, std::map<std::string, Moves>& moves) {
  // Starts as neither live nor skipped. A chat that is gone, belongs to another device or has no
  // folder stays that way, and its member entry is removed at the end.
  Member next;
  // Into `resolved`, which outlives the pass: the chats of one folder share
  // its checkout rather than each copying it.
  const git::GitCheckout* found = nullptr;
  if (chat && chat->device_id == options_.device_id) {
    if (chat->archived && !watched.contains(chat->id)) {
      next.skipped = true;
    } else if (chat->cwd) {
      // Live even if its folder turns out to be no checkout: such a chat stays a member with no
      // checkout and keeps its turn snapshot.
      next.live = true;
      auto it = resolved.find(*chat->cwd);
      if (it == resolved.end()) {
        auto got = co_await identity(*chat->cwd, refresh);
        // A failure is stored as an empty optional, so ten chats in one folder that is no checkout
        // cost one lookup in the pass, not ten.
        it = resolved.emplace(*chat->cwd, got ? std::optional(std::move(*got)) : std::nullopt).first;
      }
      // A pointer into a std::map node stays valid while other folders are added to the map.
      if (it->second) found = &*it->second;
      if (found) {
        // Written only when the id differs, so a pass over settled rows writes nothing.
        if (options_.workspace && chat->checkout_id != found->checkout_id)
          workspace::set_chat_checkout_id(*options_.workspace, chat->id, found->checkout_id);
        next.checkout = found->checkout_id;
      }
    }
  }
  auto member = members_.find(id);
  const auto before = member != members_.end() ? member->second.checkout : std::nullopt;
  // The groups and moves change only when the chat's checkout does. A chat going from A to B is
  // recorded as left in A and joined in B; one that stays put leaves no trace in moves.
  if (before != next.checkout) {
    if (before) {
      auto group = groups_.find(*before);
      if (group != groups_.end()) {
        group->second.chats.erase(id);
        // An empty group is removed at once, because sync_pass takes the mere presence of a group
        // as proof that live chats use the checkout.
        if (group->second.chats.empty()) groups_.erase(group);
      }
      moves[*before].left.push_back(id);
    }
    if (next.checkout) {
      // Rows come in id order: a hint at the end spares the search.
      auto& chats = groups_[*next.checkout].chats;
      chats.insert(chats.end(), id);
      moves[*next.checkout].joined.push_back(id);
    }
  }
  // The group exists by now: either the chat was already in it or the step above created it. Its
  // identity is brought up to date even when no chat moved.
  if (found) {
    if (auto& identity = groups_[found->checkout_id].identity; identity != *found) identity = *found;
  }
  // A skipped chat loses its turn snapshot as well, since skipped chats are not live.
  if (!next.live) {
    std::lock_guard lock(snapshots_mu_);
    turn_snapshots_.erase(id);
  }
  // A skipped chat keeps its entry, so that the pass can tell a checkout left by archiving from
  // one whose chats disappeared.
  if (!next.live && !next.skipped) {
    if (member != members_.end()) members_.erase(member);
  } else if (member != members_.end()) {
    member->second = std::move(next);
  } else {
    members_.emplace_hint(members_.end(), std::move(id), std::move(next));
  }
}

rt::Awaitable<void> DiffSync::sync_pass(workspace::ChatList chats, bool refresh_identities,
                                        std::optional<std::vector<std::string>> changed) {
  // Held to the end of the pass. members_, groups_ and last_watched_ are used across waits, where
  // another pass could otherwise interleave.
  auto guard = co_await pass_lock_.lock();
  const auto watched = watched_chats();
  static const workspace::RecordList<registry::Chat> no_rows;
  const auto& rows = chats ? *chats : no_rows;
  Resolved resolved;
  std::map<std::string, Moves> moves;
  // Without a list of changes nothing can be left out, so every row is placed and the members
  // missing from the rows are then treated as gone.
  if (refresh_identities || !changed) {
    std::set<std::string, std::less<>> listed;
    for (const auto& chat : rows) {
      listed.insert(listed.end(), chat.id);
      co_await place_chat(chat.id, &chat, watched, refresh_identities, resolved, moves);
    }
    // Collected first, because place_chat erases from members_ and would invalidate the iteration.
    std::vector<std::string> gone;
    for (const auto& [id, member] : members_)
      if (!listed.contains(id)) gone.push_back(id);
    for (auto& id : gone) co_await place_chat(std::move(id), nullptr, watched, false, resolved, moves);
    std::lock_guard lock(snapshots_mu_);
    // A turn snapshot may have been stored for a chat that is no live member, which place_chat
    // would not revisit; this sweep removes it.
    std::erase_if(turn_snapshots_, [&](const auto& kv) {
      auto m = members_.find(kv.first);
      return m == members_.end() || !m->second.live;
    });
  } else {
    // The chats that changed, and those a window began or stopped watching.
    std::set<std::string, std::less<>> ids(changed->begin(), changed->end());
    // With a and b watched now and b and c at the last pass, this adds a and c: one gained
    // interest, the other lost it. Both sets must be sorted the same way, as these are.
    std::ranges::set_symmetric_difference(watched, last_watched_, std::inserter(ids, ids.end()));
    for (const auto& id : ids) co_await place_chat(id, workspace::find_chat(rows, id), watched, false, resolved, moves);
  }
  last_watched_ = watched;

  // The checkouts to follow: those with live chats, and those followed
  // without any.
  std::map<std::string, git::GitCheckout, std::less<>> followed;
  {
    std::lock_guard lock(followers_mu_);
    for (const auto& [id, entry] : followers_) followed.emplace(id, entry.first);
  }
  auto present = [&](const std::string& id) { return groups_.contains(id) || followed.contains(id); };
  const auto skipped = [&](const std::string& chat) {
    auto m = members_.find(chat);
    return m != members_.end() && m->second.skipped;
  };
  const auto now = clock_->now();
  bool removed = false;
  std::vector<std::shared_ptr<void>> released;
  std::vector<std::pair<std::shared_ptr<Watch>, rt::NudgeReceiver>> started;
  {
    std::lock_guard lock(watches_mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      auto& w = it->second;
      bool erase = false;
      {
        std::lock_guard wl(w->mu);
        if (present(it->first)) {
          bool was_idle = w->idle_since.has_value();
          w->idle_since.reset();
          // A nudge that came while the checkout was idle was not published, only marked in dirty.
          // One nudge here makes up for however many were held back.
          if (was_idle && w->dirty.exchange(false)) w->nudge.nudge();
        } else {
          // The chats are left as they were, for the test below, and so stop matching the groups.
          // If the checkout comes back, its set is replaced whole instead of being adjusted by
          // moves.
          w->chats_current = false;
          if (!w->chats.empty() && std::ranges::all_of(w->chats, skipped)) {
            // Every chat in it was archived with no window watching: nobody
            // will look at this checkout's diff again.
            erase = true;
          } else if (!w->idle_since) {
            // Idle time is judged only when a pass runs. With passes at 10, 120 and 240 s and the
            // checkout first found unused at 10 s, it stays at 120 s (110 s idle) and goes at 240
            // s.
            w->idle_since = now;
          } else if (now - *w->idle_since >= idle_expiry) {
            erase = true;
          }
        }
      }
      if (erase) {
        std::lock_guard wl(w->mu);
        released.push_back(std::move(w->live));
        it = watches_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    static const std::set<std::string, std::less<>> no_chats;
    // Creates the watch of a checkout or updates its chats. Called with watches_mu_ held; new
    // watches are only collected here and started once the lock is released.
    auto follow_checkout = [&](const std::string& checkout_id, const git::GitCheckout& identity,
                               const std::set<std::string, std::less<>>& live) {
      if (auto it = watches_.find(checkout_id); it != watches_.end()) {
        auto& w = it->second;
        std::lock_guard wl(w->mu);
        bool newcomer = false;
        if (w->chats_current) {
          // Its chats are those of the last pass: only this pass's moves.
          if (auto m = moves.find(checkout_id); m != moves.end()) {
            for (const auto& c : m->second.left) w->chats.erase(c);
            // The insert stands before the or, so it runs for each joined chat even when an
            // earlier one was already new.
            for (const auto& c : m->second.joined) newcomer = w->chats.insert(c).second || newcomer;
          }
        } else {
          newcomer = std::ranges::any_of(live, [&](const std::string& c) { return !w->chats.contains(c); });
          w->chats = live;
          w->chats_current = true;
        }
        // Only an arriving chat asks for a capture; chats that merely left do not.
        if (newcomer) w->nudge.nudge();
        return;
      }
      auto [tx, rx] = rt::nudge_channel();
      auto w = std::make_shared<Watch>(identity, std::move(tx));
      w->chats = live;
      w->chats_current = true;
      watches_[checkout_id] = w;
      started.emplace_back(w, std::move(rx));
    };
    for (const auto& [checkout_id, group] : groups_) follow_checkout(checkout_id, group.identity, group.chats);
    for (const auto& [checkout_id, identity] : followed)
      if (!groups_.contains(checkout_id)) follow_checkout(checkout_id, identity, no_chats);
  }
  // Must come after watches_mu_ is released, since prune_tables takes it itself and a std::mutex
  // cannot be locked twice by one thread.
  if (removed) prune_tables();
  for (auto& [w, rx] : started) start_watch(w, std::move(rx));
  if (!released.empty()) {
    // Dropping a live watch may reconcile the file watcher inline.
    auto drop = [handles = std::move(released)]() mutable { handles.clear(); };
    (void)co_await rt::run_blocking(std::move(drop));
  }
}

// Counted per checkout id: two calls for the same checkout make one entry with a count of 2, and
// it goes when the second handle is dropped.
std::shared_ptr<void> DiffSync::follow(git::GitCheckout checkout) {
  auto id = checkout.checkout_id;
  {
    std::lock_guard lock(followers_mu_);
    auto& entry = followers_[id];
    entry.first = std::move(checkout);
    ++entry.second;
  }
  request_pass();
  std::weak_ptr<DiffSync> weak = weak_from_this();
  // A shared_ptr made from null with a deleter still counts its owners and runs the deleter when
  // the last one goes. The handle tests as false, so callers must not judge by that whether it is
  // in force.
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->followers_mu_);
    auto it = self->followers_.find(id);
    // No pass is asked for here. The next one no longer finds the follower and, if no live chat
    // uses the checkout, starts its idle time.
    if (it != self->followers_.end() && --it->second.second == 0) self->followers_.erase(it);
  });
}

std::shared_ptr<void> DiffSync::add_viewer(std::string_view chat_id) {
  std::string id(chat_id);
  bool newly_watched = false;
  {
    std::lock_guard lock(interest_mu_);
    auto& entry = interest_[id];
    // A chat whose last watcher left within the grace is still followed.
    const bool lapsed = !entry.released_at || clock_->now() - *entry.released_at >= interest_grace;
    newly_watched = entry.watchers == 0 && lapsed;
    ++entry.watchers;
    entry.released_at.reset();
  }
  // Other chats are followed whether watched or not, so interest in them changes nothing that a
  // pass would have to act on.
  if (newly_watched && archived_here(id)) request_pass();
  std::weak_ptr<DiffSync> weak = weak_from_this();
  return std::shared_ptr<void>(nullptr, [weak, id = std::move(id)](void*) {
    if (auto self = weak.lock()) self->release_viewer(id);
  });
}

void DiffSync::release_viewer(const std::string& chat_id) {
  std::lock_guard lock(interest_mu_);
  auto it = interest_.find(chat_id);
  if (it == interest_.end() || it->second.watchers == 0) return;
  // The entry stays with its release time, so the grace can be measured. watched_chats removes it
  // once the grace has run out.
  if (--it->second.watchers == 0) it->second.released_at = clock_->now();
}

bool DiffSync::archived_here(std::string_view chat_id) const {
  if (!options_.workspace) return false;
  auto chats = options_.workspace->watch_chats().get();
  if (!chats) return false;
  const auto* chat = workspace::find_chat(*chats, chat_id);
  return chat && chat->archived && chat->device_id == options_.device_id;
}

std::set<std::string, std::less<>> DiffSync::watched_chats() {
  const auto now = clock_->now();
  std::set<std::string, std::less<>> watched;
  std::lock_guard lock(interest_mu_);
  // Entries still within the grace remain and count as watched. Once one is dropped here, the pass
  // sees the difference from last_watched_ and places that chat again.
  std::erase_if(interest_, [&](const auto& kv) {
    const auto& i = kv.second;
    return i.watchers == 0 && (!i.released_at || now - *i.released_at >= interest_grace);
  });
  for (const auto& [id, interest] : interest_) watched.insert(id);
  return watched;
}

void DiffSync::start_watch(const std::shared_ptr<Watch>& watch, rt::NudgeReceiver nudges) {
  if (stopped_ || !options_.executor) return;
  if (options_.files) options_.files->checkout_used(watch->identity.checkout_id, watch->identity.root);
  (void)tasks_.spawn(options_.executor, publisher_loop(weak_from_this(), watch, std::move(nudges)));
  // The first capture is asked for at once and does not wait for the live watcher to be set up.
  watch->nudge.nudge();
  // The change callback holds the nudge sender, not the watch. The watch will own the handles, so
  // a strong reference from their callback would form a cycle and neither would be freed.
  std::weak_ptr<Watch> weak = watch;
  auto sender = watch->nudge;
  if (options_.tree_watch) {
    // The watcher's set-up walks folders: run it on the blocking pool.
    auto factory = options_.tree_watch;
    auto root = watch->identity.root;
    auto git_dir = watch->identity.git_dir;
    auto job = [factory, root, git_dir, weak, sender] {
      auto on_change = [sender] { sender.nudge(); };
      auto handles = factory(root, git_dir, on_change);
      auto w = weak.lock();
      // The watch was let go during the set-up. The handles are dropped as the job ends, which
      // ends the live watching.
      if (!w) return;
      std::lock_guard lock(w->mu);
      w->live = std::move(handles);
    };
    (void)tasks_.spawn(options_.executor,
                       [](auto j) -> rt::Awaitable<void> { (void)co_await rt::run_blocking(std::move(j)); }(std::move(job)));
    return;
  }
  // No live watcher: a refresh on the clock, while the watch lives.
  auto clock = clock_;
  auto interval = options_.poll_interval;
  (void)tasks_.spawn(options_.executor, [](std::weak_ptr<Watch> w, rt::NudgeSender tx, const rt::Clock* c,
                                           rt::Duration every) -> rt::Awaitable<void> {
    for (;;) {
      co_await rt::sleep(*c, every);
      // Tested after each sleep, so the polling stops within one interval of the watch being
      // freed.
      if (w.expired()) co_return;
      tx.nudge();
    }
  }(weak, sender, clock, interval));
}

rt::Awaitable<void> DiffSync::publisher_loop(std::weak_ptr<DiffSync> self, std::weak_ptr<Watch> weak,
                                             rt::NudgeReceiver nudges) {
  const rt::Clock* clock = nullptr;
  {
    auto s = self.lock();
    if (!s) co_return;
    clock = s->clock_;
  }
  for (;;) {
    if (!co_await nudges.wait()) co_return;
    // Quiet for 500 ms: a burst of changes is one publication. A checkout
    // that never goes quiet (a log written all the time) is still
    // published every 2 s.
    const auto burst_end = clock->now() + longest_burst;
    // Each further nudge starts the quiet time again. Nudges at 0, 300 and 600 ms lead to a
    // capture at about 1100 ms; nudges every 200 ms lead to one at about 2000 ms.
    for (;;) {
      const auto left = burst_end - clock->now();
      if (left <= rt::Duration::zero()) break;
      // The wait is capped by what is left of the burst: at 1800 ms it lasts at most 200 ms, not
      // the full 500.
      auto more = co_await rt::with_timeout(*clock, std::min<rt::Duration>(debounce, left), nudges.wait());
      // An empty result is the timeout, which means quiet. A result holding false means that no
      // more nudges will come, and the task ends.
      if (!more) break;
      if (!*more) co_return;
    }
    // The strong references live only to the end of this turn of the loop, so a publisher waiting
    // for nudges keeps neither the service nor the watch alive.
    auto s = self.lock();
    auto w = weak.lock();
    if (!s || !w) co_return;
    {
      // idle_since and dirty are handled under the same lock as in sync_pass. Either the pass sees
      // the mark and nudges again, or this task sees the checkout back in use and publishes.
      std::lock_guard lock(w->mu);
      if (w->idle_since) {
        w->dirty = true;
        continue;
      }
    }
    co_await s->publish(*w);
  }
}

// Skips the quiet time. A checkout that is not followed is passed over silently.
rt::Awaitable<void> DiffSync::publish_now(std::string checkout_id) {
  auto w = find_watch(checkout_id);
  if (w) co_await publish(*w);
}

std::shared_ptr<DiffSync::Watch> DiffSync::find_watch(const std::string& checkout_id) const {
  std::lock_guard lock(watches_mu_);
  auto it = watches_.find(checkout_id);
  return it == watches_.end() ? nullptr : it->second;
}

rt::Awaitable<void> DiffSync::publish(Watch& watch) {
  const auto& id = watch.identity;
  // Starts out as the refusal, so a checkout that the data folder fences off takes the failure
  // path below without being captured.
  Result<CheckoutDiff> captured = fail(std::string(repos::data_folder_refusal));
  if (!data_folder_.fences(id.root)) {
    // Pinned to the checkout followed: a `.git` swapped in since moves
    // nothing of what is published under its id.
    const auto env = git::pinned_env(options_.env, id.root, id.git_dir, id.common_dir);
    captured = co_await capture_checkout_diff(*clock_, env, id.root, std::nullopt, &data_folder_);
  }
  if (!captured) {
    LOG_DEBUG(log_target, "diff-sync: capture failed", {"checkout", id.root.string()},
              {"error", captured.error().message()});
    // A failed capture publishes an empty status marked incomplete. The diff table and
    // last_checksum are left as they were.
    api::GitStatusView empty{id.checkout_id, options_.device_id, status_hash({}, false), false, {}};
    put_status(std::move(empty));
    co_return;
  }
  api::GitStatusView status{id.checkout_id, options_.device_id,
                            status_hash(captured->status_entries, captured->status_complete),
                            captured->status_complete, captured->status_entries};
  // Sent before the checksum test, because the status can change while the diff stays the same.
  put_status(std::move(status));
  {
    std::lock_guard lock(watch.mu);
    if (watch.last_checksum == captured->checksum) co_return;
    watch.last_checksum = captured->checksum;
  }
  // The status has taken its copy of the entries, so the published diff does not carry them as
  // well.
  captured->status_output.clear();
  captured->status_entries.clear();
  PublishedDiff published{id.checkout_id, git::path_text(id.root), std::move(*captured),
                          proto::UtcTime{Timestamp(std::chrono::milliseconds(clock_->wall_ms()))},
                          api::DiskPlace{id.root, id.git_dir,
                                         id.common_dir.empty() ? std::nullopt : std::optional(id.common_dir)}};
  if (options_.sidecar) {
    std::vector<std::string> chats;
    {
      // Copied out so that the sidecar is called without the watch's lock.
      std::lock_guard lock(watch.mu);
      chats.assign(watch.chats.begin(), watch.chats.end());
    }
    // Must run before put_diff, which takes over the contents of published.
    options_.sidecar(published, chats);
  }
  put_diff(std::move(published));
}

void DiffSync::put_status(api::GitStatusView status) {
  // The checkout may have been let go while it was being captured; its row must not come back into
  // the table.
  if (!find_watch(status.checkout_id)) return;
  std::lock_guard lock(tables_mu_);
  auto table = statuses_.get();
  auto it = std::find_if(table->begin(), table->end(),
                         [&](const api::GitStatusView& s) { return s.checkout_id == status.checkout_id; });
  if (it != table->end() && *it == status) return;  // unchanged: nobody wakes
  // Readers may still hold the current table, so the change is made in a copy that replaces it.
  auto next = std::make_shared<std::vector<api::GitStatusView>>(*table);
  // The iterator belongs to the old table. Its offset finds the same row in the copy: the third
  // row is at offset 2 in both.
  auto at = next->begin() + (it - table->begin());
  if (it != table->end()) {
    *at = std::move(status);
  } else {
    next->push_back(std::move(status));
    std::sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.checkout_id < b.checkout_id; });
  }
  statuses_.send(std::move(next));
}

void DiffSync::put_diff(PublishedDiff published) {
  std::set<std::string, std::less<>> watched;
  {
    std::lock_guard lock(watches_mu_);
    for (const auto& [id, w] : watches_) watched.insert(id);
  }
  if (!watched.contains(published.checkout_id)) return;
  std::lock_guard lock(tables_mu_);
  auto table = diffs_.get();
  auto next = std::make_shared<std::vector<PublishedDiff>>();
  // Besides the row being replaced, this leaves out rows of checkouts that are no longer followed.
  for (const auto& d : *table)
    if (watched.contains(d.checkout_id) && d.checkout_id != published.checkout_id) next->push_back(d);
  next->push_back(std::move(published));
  std::sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.checkout_id < b.checkout_id; });
  diffs_.send(std::move(next));
}

void DiffSync::prune_tables() {
  // The ids are copied first, so that watches_mu_ and tables_mu_ are not held together.
  std::set<std::string, std::less<>> watched;
  {
    std::lock_guard lock(watches_mu_);
    for (const auto& [id, w] : watches_) watched.insert(id);
  }
  std::lock_guard lock(tables_mu_);
  auto diffs = diffs_.get();
  auto kept = std::make_shared<std::vector<PublishedDiff>>();
  for (const auto& d : *diffs)
    if (watched.contains(d.checkout_id)) kept->push_back(d);
  diffs_.send(std::move(kept));
  auto statuses = statuses_.get();
  auto kept_status = std::make_shared<std::vector<api::GitStatusView>>();
  for (const auto& s : *statuses)
    if (watched.contains(s.checkout_id)) kept_status->push_back(s);
  // Filtering can only remove rows, so equal sizes mean nothing changed and the readers need not
  // wake.
  if (kept_status->size() != statuses->size()) statuses_.send(std::move(kept_status));
}

// ---- Turn snapshots ----

void DiffSync::on_turn_start(std::string_view chat_id, std::string_view cwd) {
  if (stopped_ || !options_.executor) return;
  // The lambda's values come as parameters, not captures, because parameters are copied into the
  // coroutine while captures would be lost with the temporary lambda. The strings are owned
  // copies, as the views may end before the task runs.
  auto weak = weak_from_this();
  (void)tasks_.spawn(options_.executor, [](std::weak_ptr<DiffSync> owner, std::string chat, std::string folder)
                                            -> rt::Awaitable<void> {
    auto self = owner.lock();
    if (!self) co_return;
    co_await self->snapshot_turn(std::move(chat), std::move(folder));
  }(std::move(weak), std::string(chat_id), std::string(cwd)));
}

rt::Awaitable<void> DiffSync::snapshot_turn(std::string chat_id, std::string cwd) {
  auto root = co_await repos::find_checkout(*options_.repos, cwd);
  // The earlier snapshot is removed too: after a failed attempt the chat has no baseline, rather
  // than one from an older turn.
  if (!root || data_folder_.fences(root->root)) {
    std::lock_guard lock(snapshots_mu_);
    turn_snapshots_.erase(chat_id);
    co_return;
  }
  // Pinned to the checkout found, as every diff of it is.
  auto place = snapshot_place();
  place.env = git::pinned_env(options_.env, root->root, root->git_dir, root->common_dir);
  auto taken = co_await take_turn_snapshot_in_time(std::move(place), root->root);
  // Taken after the capture has finished, so lookups of other chats' snapshots do not wait for it.
  std::lock_guard lock(snapshots_mu_);
  if (!taken) {
    turn_snapshots_.erase(chat_id);
    LOG_DEBUG(log_target, "diff-sync: turn snapshot failed", {"chat", chat_id}, {"error", taken.error().message()});
    co_return;
  }
  turn_snapshots_[chat_id] = TurnBaseline{root->root, std::move(*taken)};
}

std::optional<TurnBaseline> DiffSync::find_turn_snapshot(std::string_view chat_id) const {
  std::lock_guard lock(snapshots_mu_);
  auto it = turn_snapshots_.find(chat_id);
  if (it == turn_snapshots_.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released and the entry is
  // replaced by a later turn.
  return it->second;
}

}  // namespace tessarin::engine::diffs
