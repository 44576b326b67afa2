#include "engine/workspace/workspace_host.hpp"

#include <algorithm>
#include <iterator>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "engine/workspace/views.hpp"
#include "sync/store/local_updates.hpp"

namespace tessarin::engine::workspace {

namespace {
constexpr std::string_view log_target = "tessarin_engine::workspace_host";
}  // namespace

WorkspaceHost::WorkspaceHost(WorkspaceHostOptions options, std::shared_ptr<SnapshotStore> snapshots,
                             registry::RegistryDoc doc)
    : options_(std::move(options)),
      snapshots_(std::move(snapshots)),
      doc_(std::move(doc)),
      copy_org_(options_.org_id),
      view_caches_(std::make_unique<ViewCaches>()),
      chats_(std::make_shared<const RecordList<registry::Chat>>()),
      devices_(empty_list<registry::Device>()),
      sessions_(empty_list<registry::Session>()),
      spaces_(empty_list<registry::Space>()),
      mesh_(registry::MeshSettings{}),
      prefs_(api::SidebarPreferences{}),
      no_live_sessions_(empty_list<registry::Session>()) {}

// The flusher waits on the requests; woken here it finds the host gone.
WorkspaceHost::~WorkspaceHost() { flush_requests_->notify_one(); }

void WorkspaceHost::notify_watchers() {
  revision_.modify([](std::uint64_t& r) { ++r; });
  nudge_client();
}

void WorkspaceHost::attach_client(std::shared_ptr<RegistryClientHandle> client) {
  std::lock_guard lock(client_mutex_);
  client_ = std::move(client);
  client_since_ms_.store(now_ms());
}

void WorkspaceHost::detach_client() {
  std::shared_ptr<RegistryClientHandle> dropped;
  std::lock_guard lock(client_mutex_);
  dropped = std::move(client_);
}

void WorkspaceHost::nudge_client() {
  std::lock_guard lock(client_mutex_);
  if (client_) client_->nudge();
}

bool WorkspaceHost::client_synced() const {
  std::lock_guard lock(client_mutex_);
  return client_ && client_->synced();
}

bool WorkspaceHost::queue_presence_beat(std::int64_t now_ms) {
  std::lock_guard lock(client_mutex_);
  if (!client_) return false;
  client_->queue_presence_beat(now_ms);
  return true;
}

registry::WriteRecord*& WorkspaceHost::thread_record() noexcept {
  thread_local registry::WriteRecord* record = nullptr;
  return record;
}

WorkspaceHost::Recording::Recording(registry::RegistryDoc& d) : doc(d) { doc.record_writes(thread_record()); }
WorkspaceHost::Recording::~Recording() { doc.record_writes(nullptr); }

WorkspaceHost::RecordedChanges::RecordedChanges(registry::WriteRecord& record)
    : outer_(std::exchange(thread_record(), &record)) {}
WorkspaceHost::RecordedChanges::~RecordedChanges() { thread_record() = outer_; }

rt::Awaitable<Result<void>> WorkspaceHost::keep(registry::WriteRecord record) {
  auto reply = rt::oneshot<Result<void>>();
  auto receiver = std::move(reply.receiver);
  std::optional<Result<void>> answer;
  std::optional<rt::Instant> until;
  bool stored = false;
  {
    std::lock_guard lock(doc_mutex_);
    if (record.saw_unsettled && *record.saw_unsettled != doc_.taken_back_count()) {
      // What the call read may have been a change refused since (a
      // createChat asked again finds the chat the first one wrote): it is
      // refused as well.
      doc_.take_back(record);
      answer = refusal_;
    } else if (record.empty() && !doc_.has_unsettled()) {
      // Nothing written, and nothing read that is not on the disk; what it
      // read may be a stored change its views pass has yet to show.
      stored = !awaiting_views_.empty();
      if (stored) awaiting_views_.push_back(KeptChange{std::move(record), std::move(reply.sender), {}});
      else answer = Result<void>{};
    } else {
      // Answered with the flush that keeps what it wrote or read, or
      // refused by its deadline while the store is held.
      until = sync::call_store_deadline();
      awaiting_save_.push_back(KeptChange{std::move(record), std::move(reply.sender), *until});
    }
  }
  if (answer) {
    if (!*answer) notify_watchers();
    co_return std::move(*answer);
  }
  // A stored one is answered by the pass that answers those before it.
  if (!stored && flusher_running_.load(std::memory_order_acquire)) {
    flush_requests_->notify_one();
  } else if (!stored) {
    auto self = shared_from_this();
    auto save = [self] { (void)self->flush_kept_changes(); };
    (void)co_await rt::run_blocking(std::move(save));
  }
  std::optional<Result<void>> outcome;
  if (until) {
    // The flush that takes the change answers it; one that comes late (the
    // flusher still in an earlier save, the blocking pool's threads all
    // waiting on the store for other calls) leaves it to its own deadline,
    // which refuses it here if no flush has taken it by then. One a flush
    // took is answered by that flush, whose store waits end by its first
    // change's deadline.
    auto timed = co_await rt::with_deadline(rt::system_clock(), *until, receiver.recv());
    if (timed) {
      outcome = std::move(*timed);
    } else {
      refuse_overdue();
      outcome = co_await receiver.recv();
    }
  } else {
    outcome = co_await receiver.recv();
  }
  if (!outcome) co_return fail("registry snapshot save failed: the registry closed before the save");
  co_return std::move(*outcome);
}

Result<void> WorkspaceHost::save_registry_snapshot() {
  std::lock_guard saving(save_mutex_);
  auto saved = save_locked(false);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<bool> WorkspaceHost::save_snapshot_unless_writing() {
  std::lock_guard saving(save_mutex_);
  return save_locked(true);
}

Result<bool> WorkspaceHost::save_locked(bool unless_writing) {
  std::string text;
  std::vector<KeptChange> covered;
  {
    std::lock_guard lock(doc_mutex_);
    if (unless_writing && doc_.has_unsettled()) {
      // While the change log refuses records, each write waiting in keep
      // is answered by its own record's refusal: a snapshot taken now
      // would answer it ok past the log.
      if (log_refusing_) return false;
      // Every unsettled stamp belongs to a write recorded and not yet
      // settled: those waiting in keep are covered by this save, the rest
      // are writes still on their way to keep.
      std::size_t waiting = 0;
      for (const auto& change : awaiting_save_) waiting += change.record.stamps.size();
      if (doc_.unsettled_stamps() > waiting) return false;
    }
    // The text is the copy: written from the rows under the replica's lock,
    // it costs less than a copy of the rows would, and holds less.
    text = doc_.snapshot_text(last_snapshot_size_ + last_snapshot_size_ / 8);
    last_snapshot_size_ = text.size();
    covered = std::move(awaiting_save_);
    awaiting_save_.clear();
  }
  // Stored with the replica's lock released: readers and writers go on
  // meanwhile, and the save lock keeps a later copy from being overwritten.
  // A save that answers calls waits for the store only until the first of
  // their deadlines.
  std::optional<sync::LockWait::Until> bounded;
  if (const auto until = first_deadline(covered)) bounded.emplace(*until);
  Result<void> outcome;
  if (auto saved = snapshots_->save(text); !saved)
    outcome = fail("registry snapshot save failed: " + saved.error().message());
  settle_kept(std::move(covered), outcome);
  if (!outcome) return std::unexpected(outcome.error());
  return true;
}

std::optional<rt::Instant> WorkspaceHost::first_deadline(const std::vector<KeptChange>& changes) {
  std::optional<rt::Instant> first;
  for (const auto& change : changes)
    if (!first || change.until < *first) first = change.until;
  return first;
}

void WorkspaceHost::refuse_overdue() {
  std::vector<KeptChange> group;
  {
    std::lock_guard lock(doc_mutex_);
    const auto now = rt::system_clock().now();
    if (std::ranges::none_of(awaiting_save_, [&](const KeptChange& change) { return change.until <= now; })) return;
    // Those after it may rest on it: refused with it, as a flush refuses.
    group = std::move(awaiting_save_);
    awaiting_save_.clear();
  }
  settle_kept(std::move(group), fail("registry snapshot save failed: " + sync::held_store_error().text()));
}

Result<void> WorkspaceHost::flush_kept_changes() {
  // A save beside it may be waiting on a held store: the changes waiting
  // are refused by the first of their deadlines rather than wait for it.
  std::optional<rt::Instant> until;
  {
    std::lock_guard lock(doc_mutex_);
    until = first_deadline(awaiting_save_);
  }
  std::unique_lock saving(save_mutex_, std::defer_lock);
  if (!until) {
    saving.lock();
  } else if (!saving.try_lock_until(*until)) {
    std::vector<KeptChange> group;
    {
      std::lock_guard lock(doc_mutex_);
      group = std::move(awaiting_save_);
      awaiting_save_.clear();
    }
    const Result<void> refused = fail("registry snapshot save failed: " + sync::held_store_error().text());
    settle_kept(std::move(group), refused);
    return refused;
  }
  if (!snapshots_->keeps_changes()) {
    auto saved = save_locked(false);
    if (!saved) return std::unexpected(saved.error());
    return {};
  }
  std::vector<KeptChange> group;
  std::string record;
  {
    std::lock_guard lock(doc_mutex_);
    group = std::move(awaiting_save_);
    awaiting_save_.clear();
    if (group.empty()) return {};
    // One record for the whole group: it is stored or refused as one.
    registry::KeptWrites writes;
    for (const auto& change : group) {
      auto part = doc_.kept_writes(change.record);
      std::ranges::move(part.stored, std::back_inserter(writes.stored));
      std::ranges::move(part.queued, std::back_inserter(writes.queued));
    }
    if (!writes.empty()) record = registry::encode_kept_writes(writes);
  }
  Result<void> outcome;
  if (!record.empty()) {
    sync::LockWait::Until bounded(*first_deadline(group));
    if (auto added = snapshots_->append_change(record); !added)
      outcome = fail("registry snapshot save failed: " + added.error().message());
    log_refusing_ = !outcome;
  }
  settle_kept(std::move(group), outcome);
  return outcome;
}

std::string WorkspaceHost::copy_org() const {
  std::lock_guard lock(doc_mutex_);
  return copy_org_;
}

Result<void> WorkspaceHost::replace_copy(std::string org, std::shared_ptr<SnapshotStore> snapshots,
                                         registry::RegistryDoc doc) {
  std::lock_guard saving(save_mutex_);
  std::vector<KeptChange> covered;
  Result<void> outcome;
  {
    std::lock_guard lock(doc_mutex_);
    {
      std::lock_guard slot(client_mutex_);
      if (client_) return fail("the registry room is still joined");
    }
    covered = std::move(awaiting_save_);
    awaiting_save_.clear();
    // Written with the replica held: a write made after this copy would
    // otherwise land in the other organisation's replica.
    if (auto saved = snapshots_->save(doc_.snapshot_text(last_snapshot_size_ + last_snapshot_size_ / 8)); !saved)
      outcome = fail("registry snapshot save failed: " + saved.error().message());
    if (outcome) {
      for (const auto& change : covered) doc_.settle(change.record);
      doc_ = std::move(doc);
      snapshots_ = std::move(snapshots);
      log_refusing_ = false;  // that was the other store's log
      copy_org_ = std::move(org);
      view_caches_->chats.forget_history();
      view_caches_->spaces.forget_history();
      view_caches_->sessions.forget_history();
      device_last_seen_.clear();
    } else {
      for (auto it = covered.rbegin(); it != covered.rend(); ++it) doc_.take_back(it->record);
      refusal_ = outcome;
    }
  }
  for (auto& change : covered) change.done.send(outcome);
  notify_watchers();
  return outcome;
}

void WorkspaceHost::settle_kept(std::vector<KeptChange> changes, const Result<void>& outcome) {
  if (changes.empty()) return;
  // Kept writes are answered by the views pass that shows them (a pass
  // since held their rows back, or none has run since), and so is what
  // waits behind them.
  bool views_owed = false;
  {
    std::lock_guard lock(doc_mutex_);
    if (outcome) {
      for (const auto& change : changes) {
        doc_.settle(change.record);
        views_owed = views_owed || !change.record.stamps.empty();
      }
      views_owed = views_owed || !awaiting_views_.empty();
      if (views_owed) {
        std::ranges::move(changes, std::back_inserter(awaiting_views_));
        changes.clear();
      }
    } else {
      // The changes made while the refused ones stood may rest on them (a
      // rename of the chat a refused createChat made): they are refused
      // with them, the newest taken back first.
      std::ranges::move(awaiting_save_, std::back_inserter(changes));
      awaiting_save_.clear();
      for (auto it = changes.rbegin(); it != changes.rend(); ++it) doc_.take_back(it->record);
      refusal_ = outcome;
    }
  }
  // Taken back, the rows changed; kept, the batches the changes held back
  // may go to the room (take_unsent_batches keeps unsettled writes), and
  // the flush's own pass hands the lists that show the kept rows to the
  // watchers' streams and then answers the callers, so that what they
  // answer ok is in them. The streams space what they send (one list per
  // watcher per spacing, the newest), so no answer waits for a watcher.
  if (!outcome) {
    notify_watchers();
  } else {
    nudge_client();
    if (views_owed) refresh_views(*this, false);
  }
  for (auto& change : changes) change.done.send(outcome);
}

void save_registry_snapshot(WorkspaceHost& host) {
  if (auto saved = host.save_registry_snapshot(); !saved)
    LOG_WARN(log_target, "registry snapshot save failed", {"error", saved.error().message()});
}

rt::WatchReceiver<SessionList> WorkspaceHost::live_sessions() const {
  if (options_.live_sessions) return *options_.live_sessions;
  return no_live_sessions_.subscribe();
}

WorkspaceHost::ChatChanges WorkspaceHost::chat_changes(std::optional<registry::RowWriteCursor> since) const {
  std::lock_guard lock(doc_mutex_);
  ChatChanges out{.list = chats_.get(), .at = chat_journal_.cursor(), .changed = std::nullopt};
  if (!since) return out;
  if (auto ids = chat_journal_.since(*since, "chats")) out.changed.emplace(ids->begin(), ids->end());
  return out;
}

const registry::Chat* find_chat(const RecordList<registry::Chat>& list, std::string_view id) {
  auto it = std::ranges::lower_bound(list, id, std::less<>{}, [](const registry::Chat& c) -> std::string_view { return c.id; });
  return it != list.end() && it->id == id ? &*it : nullptr;
}

std::optional<dispatch::ChatRowHost> WorkspaceHost::chat_row(std::string_view chat_id) const {
  auto chat = read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
  if (!chat) return std::nullopt;
  return dispatch::ChatRowHost{.device_id = chat->device_id};
}

std::vector<dispatch::DeviceSummary> WorkspaceHost::devices() const {
  auto rows = read([](const registry::RegistryDoc& doc) { return registry::device_rows(doc); });
  std::vector<dispatch::DeviceSummary> out;
  out.reserve(rows.size());
  for (auto& d : rows)
    out.push_back({.id = std::move(d.id), .name = std::move(d.name), .capabilities = std::move(d.capabilities)});
  return out;
}

proto::MeshSettings WorkspaceHost::mesh_settings() const {
  auto mesh = read([](const registry::RegistryDoc& doc) { return registry::mesh_settings(doc); });
  return proto::MeshSettings{.agents = mesh.agents, .refusing = std::move(mesh.refusing)};
}

std::vector<dispatch::OwnSpace> WorkspaceHost::own_spaces() const {
  auto rows = read([](const registry::RegistryDoc& doc) { return registry::space_rows(doc); });
  std::vector<dispatch::OwnSpace> out;
  for (auto& s : rows)
    if (s.device_id == device_id()) out.push_back({.id = std::move(s.id), .path = std::move(s.path)});
  return out;
}

}  // namespace tessarin::engine::workspace
