// The sync admission: which chats hold a room connection now, and the
// teardown of those that no longer should.
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/panic.hpp"
#include "base/text/unicode.hpp"
#include "engine/chat_rooms/admission_order.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/chat_rooms/commands_processed.hpp"
#include "engine/chat_rooms/reconcile_sweep.hpp"
#include "engine/workspace/snapshot_store.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr std::int64_t durable_page = 4;
constexpr std::int64_t tail_settle_ms = 1'000;

bool watched(const dochost::OpenChat& chat) {
  return chat.transcript.subscribers() > 0 || chat.queue.subscribers() > 0;
}

}  // namespace

// What the admission keeps per chat beyond the open record.
struct ChatStamps {
  std::uint64_t focus_served = 0;
  std::int64_t waiting_since_ms = 0;
  std::int64_t admitted_at_ms = 0;
  std::int64_t protected_until_ms = 0;
  // The wake job the running sync was last asked to serve (0: none).
  std::int64_t wake_version_seen = 0;
  // The change count the chat's last tail was put at, and when the count
  // was last seen moving.
  std::uint64_t tail_changes = 0;
  std::uint64_t seen_changes = 0;
  std::int64_t changed_at_ms = 0;
};

// Whether a document id of the store can name a chat: not the registry's
// own document, nor a chat's kept older snapshot.
bool is_chat_id(std::string_view id) {
  return id != workspace::DocsSnapshotStore::doc_id && !id.ends_with(".pre-chat2") && id != "*";
}

struct ChatRooms::AdmissionState {
  std::optional<std::string> preferred;
  bool preferred_protected = false;
  std::int64_t blocked_since_ms = 0;
  std::uint64_t attempts = 0;
  std::string durable_cursor;
  std::map<std::string, ChatStamps, std::less<>> stamps;
};

std::shared_ptr<ChatRooms> ChatRooms::create(std::shared_ptr<dochost::DocHost> host, ChatRoomsOptions options) {
  return std::shared_ptr<ChatRooms>(new ChatRooms(std::move(host), std::move(options)));
}

ChatRooms::ChatRooms(std::shared_ptr<dochost::DocHost> host, ChatRoomsOptions options)
    : host_(std::move(host)), opts_(std::move(options)), retirer_(std::make_shared<OutboxRetirer>(host_->docs())) {
  if (!opts_.clock) opts_.clock = &host_->clock();
}

ChatRooms::~ChatRooms() {
  stop_.cancel();
  tasks_.abort_all();
  if (admission_) admission_.abort();
}

void ChatRooms::start() {
  auto self = shared_from_this();
  admission_ = rt::spawn(host_->executor(), [self]() -> rt::Awaitable<void> {
    auto run = self->run_admission();
    (void)co_await rt::with_cancel(self->stop_, std::move(run));
  });
  if (opts_.workspace && opts_.registry) {
    auto cutover = [self]() -> rt::Awaitable<void> {
      auto run = self->run_cutover_watch();
      (void)co_await rt::with_cancel(self->stop_, std::move(run));
    };
    (void)tasks_.spawn(host_->executor(), std::move(cutover));
    auto sweep = [self]() -> rt::Awaitable<void> {
      auto run = self->run_migration_sweep();
      (void)co_await rt::with_cancel(self->stop_, std::move(run));
    };
    (void)tasks_.spawn(host_->executor(), std::move(sweep));
  }
  if (opts_.tokens) {
    auto follow = [self]() -> rt::Awaitable<void> {
      auto run = self->run_sign_in_watch();
      (void)co_await rt::with_cancel(self->stop_, std::move(run));
    };
    (void)tasks_.spawn(host_->executor(), std::move(follow));
  }
  if (!opts_.journals_dir.empty()) {
    auto salvage = [self]() -> rt::Awaitable<void> {
      auto run = self->run_salvage();
      (void)co_await rt::with_cancel(self->stop_, std::move(run));
    };
    (void)tasks_.spawn(host_->executor(), std::move(salvage));
  }
}

rt::Awaitable<void> ChatRooms::shutdown() {
  stop_.cancel();
  if (admission_) {
    admission_.abort();
    (void)co_await admission_.join();
    admission_ = {};
  }
  std::map<std::string, std::shared_ptr<Room>, std::less<>> rooms;
  {
    std::lock_guard lock(rooms_mu_);
    rooms.swap(rooms_);
  }
  for (auto& [id, room] : rooms) {
    room->token.cancel();
    if (!room->joined) continue;
    auto closed = co_await rt::with_timeout(clock(), opts_.teardown_wait, room->joined->close());
    if (!closed) room->joined->abort();
  }
  for (const auto& chat : host_->open_chats()) {
    auto slot = chat->lock_chat_client();
    chat->chat_client.reset();
    chat->sync_active.store(false, std::memory_order_release);
  }
  tasks_.abort_all();
  co_await tasks_.wait();
  auto retirer = retirer_;
  auto flush = [retirer] { retirer->flush(); };
  (void)co_await rt::run_blocking(std::move(flush));
}

std::size_t ChatRooms::admitted_count() const {
  std::size_t n = 0;
  for (const auto& chat : host_->open_chats())
    if (chat->sync_active.load(std::memory_order_acquire)) ++n;
  return n;
}

std::size_t ChatRooms::tearing_down_count() const {
  std::lock_guard lock(rooms_mu_);
  return tearing_down_.size();
}

bool ChatRooms::is_tearing_down(std::string_view chat_id) const {
  std::lock_guard lock(rooms_mu_);
  return tearing_down_.contains(chat_id);
}

rt::Awaitable<void> ChatRooms::run_admission() {
  AdmissionState state;
  for (;;) {
    co_await rt::sleep(clock(), opts_.cycle_period);
    if (stop_.is_cancelled()) co_return;
    co_await run_cycle(state);
  }
}

void ChatRooms::start_admitted(const std::shared_ptr<dochost::OpenChat>& chat, bool durable_open) {
  auto room = std::make_shared<Room>();
  {
    std::lock_guard lock(rooms_mu_);
    rooms_[chat->chat_id] = room;
  }
  (void)tasks_.spawn(host_->executor(), run_join_loop(chat, room->token, durable_open));
  // Payloads an earlier run kept and could not store (offline, or the
  // engine stopped between the upload and the swap) are taken up again.
  bool scan = false;
  {
    std::lock_guard lock(rooms_mu_);
    scan = payloads_scanned_.insert(chat->chat_id).second;
  }
  if (scan) move_tool_payloads(chat, std::nullopt);
}

rt::Awaitable<void> ChatRooms::teardown(std::shared_ptr<dochost::OpenChat> chat) {
  auto id = chat->chat_id;
  std::exception_ptr failed;
  try {
    co_await close_room(id, std::move(chat));
  } catch (...) {
    // The shutdown's abort ends it like every other task.
    if (stop_.is_cancelled()) throw;
    failed = std::current_exception();
  }
  if (!failed) co_return;
  LOG_ERROR(log_target, "chat sync teardown failed", {"chat", id}, {"error", rt::exception_text(failed)});
  // The chat still counts as admitted: a later cycle tears it down again,
  // and preemptions go on meanwhile.
  std::lock_guard lock(rooms_mu_);
  tearing_down_.erase(id);
}

rt::Awaitable<void> ChatRooms::close_room(std::string chat_id, std::shared_ptr<dochost::OpenChat> chat) {
  std::shared_ptr<Room> room;
  {
    std::lock_guard lock(rooms_mu_);
    if (auto it = rooms_.find(chat_id); it != rooms_.end()) {
      room = it->second;
      rooms_.erase(it);
    }
  }
  if (room) room->token.cancel();
  if (chat) {
    auto slot = chat->lock_chat_client();
    chat->chat_client.reset();
  }
  if (room && room->joined) {
    // One stuck client must not hold every later preemption: the wait is
    // bounded, then the client task is aborted.
    auto closed = co_await rt::with_timeout(clock(), opts_.teardown_wait, room->joined->close());
    if (!closed) {
      LOG_WARN(log_target, "chat sync teardown timed out; client aborted", {"chat", chat_id});
      room->joined->abort();
    }
  }
  if (chat) chat->sync_active.store(false, std::memory_order_release);
  std::lock_guard lock(rooms_mu_);
  tearing_down_.erase(chat_id);
}

// What one admission cycle reads at its start and its stages share.
struct ChatRooms::Cycle {
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<sync::DocsStore> store;
  std::int64_t now = 0;
  std::vector<std::shared_ptr<dochost::OpenChat>> open{};
  std::map<std::string, std::shared_ptr<dochost::OpenChat>, std::less<>> by_id{};
  std::vector<Candidate> candidates{};
  std::vector<Running> running{};
  std::uint64_t most_recent_focus = 0;
};

// The slots the cycle counts with.
struct ChatRooms::Capacity {
  std::size_t active = 0;
  std::size_t free = 0;
  bool at_capacity = false;
  bool saturated = false;
};

rt::Awaitable<void> ChatRooms::run_cycle(AdmissionState& state) {
  Cycle cycle{.host = host_, .store = host_->docs()};
  auto evict = [host = cycle.host] { host->evict_lru(); };
  (void)co_await rt::run_blocking(evict);
  if (cycle.host->sync_stopped() || stop_.is_cancelled()) co_return;
  if (signed_out_.load() || !store_is_current_org()) co_return;
  cycle.now = clock().wall_ms();
  co_await sweep_account(cycle);
  cycle.open = cycle.host->open_chats();
  const bool retained_left = co_await store_retained_batches(cycle);
  auto page = co_await next_durable_page(state, cycle, retained_left);
  for (const auto& chat : cycle.open) cycle.by_id.emplace(chat->chat_id, chat);
  close_orphaned_rooms(cycle);
  auto ids = candidate_ids(state, cycle, page);
  co_await gather_candidates(state, cycle, ids);
  co_await serve_running(state, cycle);
  const auto capacity = count_capacity(state, cycle);
  if (retained_left || !store_is_current_org()) co_return;
  co_await preempt_one(state, cycle, capacity);
  co_await admit_candidates(state, cycle, capacity);
  (void)co_await rt::run_blocking(evict);
}

// The account-wide sweep, once the registry replica has the room's full
// state (before that its chat rows may lack this device's chats).
rt::Awaitable<void> ChatRooms::sweep_account(Cycle& cycle) {
  auto workspace = opts_.workspace;
  if (!workspace || !workspace->client_synced()) co_return;
  auto chats = workspace->watch_chats().get();
  auto step = [store = cycle.store, chats, device = cycle.host->device_id()] {
    return reconcile_step(*store, chats, device);
  };
  (void)co_await rt::run_blocking(std::move(step));
}

// Batches whose outbox write failed are stored again first; true while
// some are still not stored (or the retry could not run).
rt::Awaitable<bool> ChatRooms::store_retained_batches(Cycle& cycle) {
  std::vector<std::shared_ptr<dochost::OpenChat>> retrying;
  for (const auto& chat : cycle.open)
    if (chat->retained_batch_count() > 0) retrying.push_back(chat);
  if (retrying.empty()) co_return false;
  auto retry = [store = cycle.store, retrying] {
    bool left = false;
    for (const auto& chat : retrying) {
      // Not while a call keeps its change: it stores these with it.
      std::lock_guard hold(chat->change_hold);
      auto slot = chat->lock_chat_client();
      // All in one write, in the order they failed: each builds on the one
      // before.
      auto batches = chat->retained_batches();
      if (store->add_outbox_batches(chat->chat_id, batches)) chat->retained_batches_stored(batches.size());
      else left = true;
    }
    return left;
  };
  auto left = co_await rt::run_blocking(std::move(retry));
  co_return !left || *left;
}

// The chats with durable sync work, a page per cycle (none while retained
// batches are left).
rt::Awaitable<std::vector<std::string>> ChatRooms::next_durable_page(AdmissionState& state, Cycle& cycle,
                                                                      bool retained_left) {
  std::vector<std::string> page;
  if (retained_left) co_return page;
  auto cursor = state.durable_cursor;
  auto list = [store = cycle.store, cursor] { return store->durable_work_page(cursor, durable_page); };
  auto listed = co_await rt::run_blocking(std::move(list));
  if (listed && *listed) page = std::move(**listed);
  if (page.empty()) state.durable_cursor.clear();
  co_return page;
}

// A room whose chat left the host (deleted, replaced) closes too.
void ChatRooms::close_orphaned_rooms(const Cycle& cycle) {
  std::vector<std::string> orphaned;
  {
    std::lock_guard lock(rooms_mu_);
    for (const auto& [id, room] : rooms_)
      if (!cycle.by_id.contains(id) && !tearing_down_.contains(id)) orphaned.push_back(id);
    for (const auto& id : orphaned) tearing_down_.insert(id);
  }
  for (auto& id : orphaned) (void)tasks_.spawn(host_->executor(), close_room(std::move(id), nullptr));
}

// Candidates: wanted open chats, the durable page, the preferred chat.
std::vector<std::string> ChatRooms::candidate_ids(AdmissionState& state, const Cycle& cycle,
                                                  const std::vector<std::string>& page) {
  std::vector<std::string> ids;
  auto listed = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  for (const auto& chat : cycle.open)
    if (chat->sync_wanted.load() && !chat->sync_active.load() && !is_tearing_down(chat->chat_id))
      ids.push_back(chat->chat_id);
  for (const auto& id : page) {
    state.durable_cursor = id;
    // The store's other documents keep outbox rows too; loading one as a
    // chat would replace it with an empty chat document.
    if (!is_chat_id(id)) continue;
    if (listed(id) || is_tearing_down(id)) continue;
    if (auto it = cycle.by_id.find(id); it != cycle.by_id.end() && it->second->sync_active.load()) continue;
    ids.push_back(id);
  }
  if (state.preferred && !listed(*state.preferred)) ids.push_back(*state.preferred);
  return ids;
}

// Eligibility: a chat2 document joins its room; a chat of the older
// generation is seeded into it from the device that hosts it only.
rt::Awaitable<void> ChatRooms::gather_candidates(AdmissionState& state, Cycle& cycle,
                                                 const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // A chat of the organisation the sign-in left (or of one whose copy is
    // not in place yet) is never joined, nor sent, under this session.
    if (!of_current_organisation(id)) continue;
    auto read = [store = cycle.store, id] { return store->job_version(id, "wake"); };
    auto wake = co_await rt::run_blocking(std::move(read));
    if (!wake || !*wake) {
      LOG_WARN(log_target, "sync admission deferred: wake read failed", {"chat", id},
               {"error", !wake ? wake.error().message() : (*wake).error().text()});
      continue;
    }
    const auto wake_version = **wake;
    auto it = cycle.by_id.find(id);
    const bool open = it != cycle.by_id.end();
    std::shared_ptr<dochost::OpenChat> chat = open ? it->second : nullptr;
    auto check = [this, host = cycle.host, store = cycle.store, chat, id, wake_version]() -> Result<bool> {
      if (chat) return syncs_here(*host, *store, *chat, wake_version);
      auto epoch = store->snapshot_epoch(id);
      if (!epoch) return std::unexpected(Error(epoch.error().text()));
      if (*epoch >= 2) return true;
      auto place = older_place(*host, id);
      if (!place) return std::unexpected(place.error());
      if (*place != OlderChatPlace::Elsewhere) return true;
      auto finished = finish_foreign_wake(*store, id, wake_version);
      if (!finished) return std::unexpected(finished.error());
      return false;
    };
    auto checked = co_await rt::run_blocking(std::move(check));
    if (!checked) {
      LOG_WARN(log_target, "sync admission eligibility deferred", {"chat", id}, {"error", checked.error().message()});
      continue;
    }
    if (!*checked) continue;
    Candidate c;
    c.chat_id = id;
    c.has_wake_job = wake_version.has_value();
    c.wake_version = wake_version.value_or(0);
    if (open) {
      auto& stamps = state.stamps[id];
      c.open = true;
      c.watched = watched(*it->second);
      c.focus_seq = it->second->focus_seq.load();
      c.focus_served = stamps.focus_served;
      c.admitted_at_ms = stamps.admitted_at_ms;
      c.waiting_since_ms = stamps.waiting_since_ms;
    }
    cycle.candidates.push_back(std::move(c));
  }
  if (state.preferred && std::none_of(cycle.candidates.begin(), cycle.candidates.end(),
                                      [&](const Candidate& c) { return c.chat_id == *state.preferred; }))
    state.preferred.reset();
}

Result<OlderChatPlace> ChatRooms::older_place(const dochost::DocHost& host, std::string_view chat_id) {
  const auto* registry = host.registry();
  if (host.standalone() != 0 || !registry) return OlderChatPlace::Here;
  auto row = registry->chat_row(chat_id);
  if (!row) return std::unexpected(row.error());
  return older_chat_place(*row ? &**row : nullptr, host.device_id());
}

// The device that hosts the chat serves its wake job; here it is done.
Result<void> ChatRooms::finish_foreign_wake(sync::DocsStore& store, std::string_view chat_id,
                                            std::optional<std::int64_t> wake_version) {
  if (!wake_version) return {};
  auto finished = store.finish_job(chat_id, "wake", *wake_version);
  if (!finished) return std::unexpected(Error(finished.error().text()));
  return {};
}

Result<bool> ChatRooms::syncs_here(const dochost::DocHost& host, sync::DocsStore& store, dochost::OpenChat& chat,
                                   std::optional<std::int64_t> wake_version) {
  if (chat.room_gen >= 2) return true;
  auto place = older_place(host, chat.chat_id);
  if (!place) return std::unexpected(place.error());
  if (*place == OlderChatPlace::Elsewhere) {
    auto finished = finish_foreign_wake(store, chat.chat_id, wake_version);
    if (!finished) return std::unexpected(finished.error());
  }
  // Without the registry nothing flips a seeded chat: it is not seeded.
  // A chat the registry already has in chat2 is opened anew as such.
  if (*place == OlderChatPlace::Here && opts_.registry) return true;
  chat.sync_wanted.store(false);
  return false;
}

bool ChatRooms::of_current_organisation(std::string_view chat_id) const {
  if (!opts_.workspace || !opts_.current_org) return true;
  const auto& registry = *opts_.workspace;
  if (text::trim_ascii(registry.copy_org()) != text::trim_ascii(opts_.current_org())) return false;
  return registry.read([&](const registry::RegistryDoc& doc) { return doc.row_exists("chats", chat_id); });
}

// The running chats: focus served, threshold checkpoints, idle teardowns.
rt::Awaitable<void> ChatRooms::serve_running(AdmissionState& state, Cycle& cycle) {
  for (const auto& chat : cycle.open)
    cycle.most_recent_focus = std::max(cycle.most_recent_focus, chat->focus_seq.load());
  for (const auto& chat : cycle.open) {
    if (!chat->sync_active.load() || is_tearing_down(chat->chat_id)) continue;
    co_await serve_running_chat(state, cycle, chat);
  }
}

// One running chat: listed among the running, or torn down when it is
// caught up, unwatched, idle and has nothing in its outbox.
rt::Awaitable<void> ChatRooms::serve_running_chat(AdmissionState& state, Cycle& cycle,
                                                  std::shared_ptr<dochost::OpenChat> chat) {
  const auto now = cycle.now;
  auto& stamps = state.stamps[chat->chat_id];
  stamps.focus_served = std::max(stamps.focus_served, chat->focus_seq.load());
  std::optional<sync::ChatSyncStatus> status;
  bool caught_up = false;
  {
    auto slot = chat->lock_chat_client();
    if (chat->chat_client) {
      status = chat->chat_client->status();
      caught_up = chat->chat_client->is_caught_up();
    }
  }
  if (caught_up) move_tool_payloads_after_catch_up(chat);
  if (status && status->state_known &&
      (status->row_count >= checkpoint_row_threshold || status->row_bytes >= checkpoint_bytes_threshold))
    spawn_checkpoint_post(chat, "threshold");
  // The tail goes up once a burst of changes has settled for a second.
  if (status) {
    const auto changes = chat->changes.get();
    if (changes != stamps.seen_changes) {
      stamps.seen_changes = changes;
      stamps.changed_at_ms = now;
    } else if (changes != stamps.tail_changes && now - stamps.changed_at_ms >= tail_settle_ms) {
      stamps.tail_changes = changes;
      spawn_tail_put(chat);
    }
  }
  if (status) caught_up = co_await follow_wake_job(cycle, chat, stamps, caught_up);
  auto has = [store = cycle.store, id = chat->chat_id] { return store->has_outbox_blocking(id); };
  auto outbox = co_await rt::run_blocking(std::move(has));
  const bool has_outbox = !outbox || !*outbox || **outbox;
  const bool idle = now - chat->last_used_ms.load() >= idle_teardown_ms || chat->durable_open.load();
  if (caught_up && !watched(*chat) && idle && !has_outbox) {
    chat->sync_wanted.store(false);
    {
      std::lock_guard lock(rooms_mu_);
      tearing_down_.insert(chat->chat_id);
    }
    state.stamps.erase(chat->chat_id);
    (void)tasks_.spawn(host_->executor(), teardown(chat));
    co_return;
  }
  cycle.running.push_back(Running{.chat_id = chat->chat_id,
                                  .watched = watched(*chat),
                                  .third_channel = chat->queue.subscribers() > 0,
                                  .caught_up = caught_up,
                                  .has_outbox = has_outbox,
                                  .focus_seq = chat->focus_seq.load(),
                                  .admitted_at_ms = stamps.admitted_at_ms,
                                  .protected_until_ms = stamps.protected_until_ms});
}

// A new wake job asks the client to catch up once; the job is finished
// once it has, and the chat's commands and snapshot are in. Whether the
// chat still counts as caught up.
rt::Awaitable<bool> ChatRooms::follow_wake_job(Cycle& cycle, std::shared_ptr<dochost::OpenChat> chat,
                                               ChatStamps& stamps, bool caught_up) {
  auto host = cycle.host;
  auto store = cycle.store;
  auto id = chat->chat_id;
  auto read = [store, id] { return store->job_version(id, "wake"); };
  auto wake = co_await rt::run_blocking(std::move(read));
  if (wake && *wake && **wake && ***wake != stamps.wake_version_seen) {
    auto slot = chat->lock_chat_client();
    if (chat->chat_client) {
      chat->chat_client->raise_catch_up_target();
      stamps.wake_version_seen = ***wake;
      caught_up = false;
    }
  } else if (stamps.wake_version_seen != 0 && caught_up && chat->retained_batch_count() == 0) {
    auto doc = chat->doc;
    const auto version = stamps.wake_version_seen;
    auto serve = [host, store, chat, doc, id, version]() -> bool {
      // The device that hosts the chat carries out its commands.
      if (host->hosts_chat(id) && !commands_all_processed(*doc, *store)) return false;
      if (!host->persist_snapshot(*chat)) return false;
      (void)store->finish_job(id, "wake", version);
      return true;
    };
    auto served = co_await rt::run_blocking(std::move(serve));
    if (served && *served) stamps.wake_version_seen = 0;
  }
  co_return caught_up;
}

// Counting: tearing-down chats still hold their slot. Stamps when the
// candidates began to wait.
ChatRooms::Capacity ChatRooms::count_capacity(AdmissionState& state, const Cycle& cycle) {
  const auto now = cycle.now;
  const auto& candidates = cycle.candidates;
  Capacity out;
  for (const auto& chat : cycle.open)
    if (chat->sync_active.load() || is_tearing_down(chat->chat_id)) ++out.active;
  out.free = out.active >= admission_cap ? 0 : admission_cap - out.active;
  out.at_capacity = out.active >= admission_cap && !candidates.empty();
  const auto budget_stats = budget().stats();
  out.saturated = !budget_stats.resource_paused && budget_stats.sockets >= budget_stats.socket_limit &&
                  budget_stats.socket_waiting > 0;
  if (candidates.empty() && out.active < admission_cap) state.blocked_since_ms = 0;
  if (!candidates.empty()) {
    if (state.blocked_since_ms == 0) state.blocked_since_ms = now;
    for (auto& c : candidates)
      if (c.open && state.stamps[c.chat_id].waiting_since_ms == 0) state.stamps[c.chat_id].waiting_since_ms = now;
  }
  return out;
}

// One preemption per cycle, for the focused or the starving candidate.
rt::Awaitable<void> ChatRooms::preempt_one(AdmissionState& state, Cycle& cycle, Capacity capacity) {
  const auto now = cycle.now;
  const auto& candidates = cycle.candidates;
  const auto& running = cycle.running;
  if (!(capacity.at_capacity || capacity.saturated) || state.preferred || tearing_down_count() != 0 ||
      candidates.empty())
    co_return;
  auto beneficiary = choose_beneficiary(candidates, state.attempts, now, state.blocked_since_ms);
  PreemptionInput in;
  in.running = running;
  in.at_capacity = capacity.at_capacity;
  in.now_ms = now;
  for (const auto& c : candidates)
    if (c.open && c.focus_served < c.focus_seq && (!in.focused_candidate_seq || c.focus_seq > *in.focused_candidate_seq))
      in.focused_candidate_seq = c.focus_seq;
  in.beneficiary_starving = beneficiary && beneficiary->starving;
  in.most_recent_focus = cycle.most_recent_focus;
  in.active = capacity.active;
  auto victim = choose_victim(in);
  if (!victim) co_return;
  const auto& v = running[*victim];
  auto chat = cycle.by_id.at(v.chat_id);
  chat->sync_wanted.store(true);
  if (!v.watched && v.caught_up && !v.has_outbox) {
    auto id = v.chat_id;
    auto read = [store = cycle.store, id] { return store->job_version(id, "wake"); };
    auto wake = co_await rt::run_blocking(std::move(read));
    chat->sync_wanted.store(!wake || !*wake || (**wake).has_value());
  }
  state.stamps[v.chat_id].waiting_since_ms = now;
  if (beneficiary) {
    state.preferred = candidates[beneficiary->index].chat_id;
    state.preferred_protected = beneficiary->starving;
  }
  {
    std::lock_guard lock(rooms_mu_);
    tearing_down_.insert(v.chat_id);
  }
  (void)tasks_.spawn(host_->executor(), teardown(chat));
}

// Admission: at most four, never beyond the cap.
rt::Awaitable<void> ChatRooms::admit_candidates(AdmissionState& state, Cycle& cycle, Capacity capacity) {
  const auto now = cycle.now;
  auto& host = cycle.host;
  auto& store = cycle.store;
  auto& candidates = cycle.candidates;
  std::size_t admitted = 0;
  const std::size_t limit = std::min(capacity.free, admissions_per_cycle);
  while (!candidates.empty() && admitted < limit) {
    ++state.attempts;
    sort_candidates(candidates, state.attempts, state.preferred ? &*state.preferred : nullptr);
    auto c = candidates.front();
    candidates.erase(candidates.begin());
    std::shared_ptr<dochost::OpenChat> chat;
    if (auto it = cycle.by_id.find(c.chat_id); it != cycle.by_id.end()) {
      chat = it->second;
    } else {
      auto id = c.chat_id;
      auto load = [host, id] { return host->load_chat(id); };
      auto loaded = co_await rt::run_blocking(std::move(load));
      if (!loaded) {
        LOG_WARN(log_target, "durable sync work deferred", {"chat", c.chat_id}, {"error", loaded.error().message()});
        continue;
      }
      chat = *loaded;
      chat->durable_open.store(true);
      chat->sync_wanted.store(true);
    }
    auto recheck = [this, host, store, chat, version = c.has_wake_job ? std::optional(c.wake_version) : std::nullopt] {
      return syncs_here(*host, *store, *chat, version);
    };
    auto rechecked = co_await rt::run_blocking(std::move(recheck));
    if (!rechecked) {
      LOG_WARN(log_target, "sync admission recheck failed", {"chat", c.chat_id}, {"error", rechecked.error().message()});
      continue;
    }
    if (!*rechecked) continue;
    if (chat->sync_active.exchange(true)) continue;
    auto& stamps = state.stamps[c.chat_id];
    if (state.preferred && *state.preferred == c.chat_id) {
      stamps.protected_until_ms = state.preferred_protected ? now + starving_protection_ms : 0;
      state.preferred.reset();
    } else {
      stamps.protected_until_ms = 0;
    }
    stamps.waiting_since_ms = 0;
    stamps.focus_served = std::max(stamps.focus_served, chat->focus_seq.load());
    stamps.admitted_at_ms = now;
    // A wake job waiting at admission is served by this sync's catch-up.
    stamps.wake_version_seen = c.wake_version;
    if (chat->room_gen < 2) {
      if (!arm_seed(chat)) chat->sync_active.store(false);
    } else {
      start_admitted(chat, chat->durable_open.load());
    }
    ++admitted;
  }
}

}  // namespace tessarin::engine::chat_rooms
