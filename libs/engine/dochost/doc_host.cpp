// Opening a chat: the lookup, the load from the docs store with the room
// generation's decisions (adoption into chat2, an interrupted flip
// completed, the older form kept while no sync service is configured), the
// outbox replay and seeding, and the open bookkeeping.
#include "engine/dochost/doc_host.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/change_loop.hpp"
#include "engine/dochost/transcript_reads.hpp"
#include "sync/store/outbox_replay.hpp"

namespace tessarin::engine::dochost {

constexpr std::string_view workspace_host_log_target = "tessarin_engine::workspace_host";

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
// A chat2 outbox row holds at most this many bytes (a single change is
// never split, whatever its size).
constexpr std::size_t outbox_row_cap = 1'044'480;
// Where the older generation's document of an adopted chat is kept.
constexpr std::string_view rollback_suffix = ".pre-chat2";

// The library's own text of a document-layer failure.
std::string library_text(const Error& e) { return e.causes().empty() ? e.message() : e.causes().front(); }

Result<std::shared_ptr<doc::ChatDoc>> import_snapshot(std::span<const std::uint8_t> bytes) {
  auto doc = doc::ChatDoc::load(bytes);
  if (!doc) return fail("snapshot import failed: " + library_text(doc.error()));
  return doc;
}

// One peer's changes [from, to) as update blobs of at most the row cap,
// halving a range until it fits or holds a single change.
void export_peer(crdt::Document& doc, crdt::PeerId peer, crdt::Counter from, crdt::Counter to,
                 std::vector<std::vector<std::uint8_t>>& out) {
  auto blob = doc.export_range(peer, from, to);
  if (blob.size() > outbox_row_cap && to - from >= 2) {
    auto mid = from + (to - from) / 2;
    export_peer(doc, peer, from, mid, out);
    export_peer(doc, peer, mid, to, out);
    return;
  }
  out.push_back(std::move(blob));
}

// An open chat that must be loaded again: the registry moved it to the
// newer room generation, or it was marked stale.
bool outdated(const OpenChat& open, std::uint32_t registry_gen) {
  return (registry_gen > 1 && open.room_gen < 2) || open.stale.load(std::memory_order_acquire);
}

}  // namespace

struct DocHost::Loaded {
  std::shared_ptr<doc::ChatDoc> doc;
  std::uint32_t room_gen = 2;
  std::uint64_t stored_bytes = 0;
  std::uint64_t cursor = 0;
  // A chat2 chat still in its older form: it waits for a sync service to
  // be adopted, and its snapshot is written by the host.
  bool deferred = false;
  bool adopted = false;
  std::vector<doc::SessionCommandEntry> kept_commands;
  // The last outbox batch the load imported (empty when none).
  std::string replayed_through;
  // A new document whose first snapshot was not stored.
  bool unsaved = false;
  // Outbox rows past `replayed_through` the document cannot take yet.
  bool held_back = false;
};

std::shared_ptr<DocHost> DocHost::create(DocHostOptions options) {
  return std::shared_ptr<DocHost>(new DocHost(std::move(options)));
}

DocHost::DocHost(DocHostOptions options) : opts_(std::move(options)) {}

DocHost::~DocHost() {
  shutdown_.cancel();
  tasks_.abort_all();
}

std::uint32_t DocHost::registry_generation(std::string_view chat_id) const {
  if (opts_.standalone != 0 || !opts_.registry) return 2;
  auto row = opts_.registry->chat_row(chat_id);
  if (!row || !*row) return 2;  // unreadable or missing: a chat2 chat
  return (*row)->room_gen.value_or(1);
}

bool DocHost::hosts_chat(std::string_view chat_id) const {
  if (opts_.standalone != 0 || !opts_.registry) return true;
  auto row = opts_.registry->chat_row(chat_id);
  if (!row) {
    LOG_WARN(workspace_host_log_target, "registry chat read failed", {"chat", chat_id},
             {"error", row.error().message()});
    return true;
  }
  if (!*row || !(*row)->device_id) return true;
  return *(*row)->device_id == opts_.device_id;
}

Result<std::shared_ptr<OpenChat>> DocHost::open_chat(std::string_view chat_id) {
  auto chat = load_chat(chat_id);
  if (chat) mark_opened(**chat);
  return chat;
}

rt::Awaitable<Result<std::shared_ptr<OpenChat>>> DocHost::open(std::string chat_id, std::optional<rt::Instant> until) {
  // A chat open and current is found here, without a trip to the blocking
  // pool: every call of a chat and every turn opens it, and only a load
  // reads the store.
  {
    const auto registry_gen = registry_generation(chat_id);
    std::shared_ptr<OpenChat> found;
    {
      std::lock_guard map(map_mu_);
      if (auto it = open_chats_.find(chat_id); it != open_chats_.end() && !outdated(*it->second, registry_gen)) {
        found = it->second;
        found->last_used_ms.store(now_ms(), std::memory_order_release);
      }
    }
    if (found) {
      mark_opened(*found);
      co_return found;
    }
  }
  // Named, not built inside the awaited expression: GCC 12 destroys such
  // a temporary twice.
  auto load = [self = shared_from_this(), chat_id = std::move(chat_id), until] {
    std::optional<sync::LockWait::Until> bounded;
    if (until) bounded.emplace(*until);
    return self->open_chat(chat_id);
  };
  co_return co_await rt::run_blocking(std::move(load));
}

void DocHost::mark_opened(OpenChat& chat) {
  chat.room_parked.store(false, std::memory_order_release);
  chat.durable_open.store(false, std::memory_order_release);
  if (!chat.sync_active.load(std::memory_order_acquire)) {
    std::int64_t unset = 0;
    chat.first_used_ms.compare_exchange_strong(unset, now_ms(), std::memory_order_acq_rel);
  }
  if (opts_.edge && !sync_stopped()) chat.sync_wanted.store(true, std::memory_order_release);
}

Result<void> DocHost::focus_chat(std::string_view chat_id) {
  auto chat = load_chat(chat_id);
  if (!chat) return std::unexpected(chat.error());
  auto target = focus_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto seq = (*chat)->focus_seq.load(std::memory_order_acquire);
  while (seq < target && !(*chat)->focus_seq.compare_exchange_weak(seq, target, std::memory_order_acq_rel)) {
  }
  mark_opened(**chat);
  return {};
}

Result<std::shared_ptr<OpenChat>> DocHost::load_chat(std::string_view chat_id) {
  const auto registry_gen = registry_generation(chat_id);
  {
    std::lock_guard map(map_mu_);
    if (auto it = open_chats_.find(chat_id); it != open_chats_.end()) {
      auto& open = it->second;
      if (!outdated(*open, registry_gen) || is_busy_locked(open)) {
        // A busy document is re-adopted on a later open, once it is idle.
        open->last_used_ms.store(now_ms(), std::memory_order_release);
        return open;
      }
      open->stale.store(true, std::memory_order_release);
      open_chats_.erase(it);
    }
  }
  std::unique_lock load(load_lock_, std::defer_lock);
  if (const auto until = sync::LockWait::thread_deadline()) {
    // Another chat's load may be waiting on a held store.
    if (!load.try_lock_until(*until)) return fail(Error::store(sync::held_store_error().text()));
  } else {
    load.lock();
  }
  {
    std::lock_guard map(map_mu_);
    if (auto it = open_chats_.find(chat_id); it != open_chats_.end()) {
      it->second->last_used_ms.store(now_ms(), std::memory_order_release);
      return it->second;
    }
  }
  auto chat = load_locked(chat_id, registry_gen);
  load.unlock();
  if (!chat) return chat;
  start_change_loop(*chat);
  evict_lru();
  return chat;
}

Result<std::shared_ptr<OpenChat>> DocHost::load_locked(std::string_view chat_id, std::uint32_t registry_gen) {
  document_loads_.fetch_add(1, std::memory_order_relaxed);
  auto loaded = load_document(chat_id, registry_gen);
  if (!loaded) return std::unexpected(loaded.error());
  auto chat = std::make_shared<OpenChat>(std::string(chat_id), loaded->doc, loaded->room_gen, now_ms(),
                                         loaded->stored_bytes);
  chat->set_self(chat);
  const bool chat2 = loaded->room_gen > 1;
  // Without a sync service nothing takes a chat2 chat's outbox batches:
  // they keep its changes durable until a snapshot covers them.
  chat->local_journal.store(chat2 && !opts_.edge, std::memory_order_release);
  if (chat2 && !loaded->deferred)
    chat->persistence = ChatPersistence::open(chat->doc, opts_.docs, chat->chat_id, loaded->cursor,
                                              {opts_.executor, &opts_.clock.get(), &tasks_}, chat);
  chat->watch_document();
  if (auto noted = opts_.docs->job_version(chat_id, sync::DocsStore::job_deliver); noted && *noted) {
    chat->work_note = **noted;
    chat->work_noted.store(true, std::memory_order_release);
  }
  // Edit leases of queued entries are timed out by the queue's own tasks.
  if (chat2) {
    if (opts_.edge) {
      if (auto seeded = initialise_outbox(*chat); !seeded) return std::unexpected(seeded.error());
    }
    chat->publish_local_updates(opts_.docs, loaded->replayed_through);
  }
  // Rows a snapshot of this document would not hold stay, whatever it
  // is saved with.
  chat->outbox_held_back.store(loaded->held_back, std::memory_order_release);
  // The first snapshot goes with the first change stored (the store owes
  // it); its writer tries it meanwhile too.
  if (loaded->unsaved && chat->persistence) chat->persistence->note_change(false);
  if (chat->local_journal.load(std::memory_order_acquire)) {
    if (!loaded->replayed_through.empty()) {
      // What a crash left in the outbox goes into the snapshot now, and
      // the save drops it; a failed save leaves it there for the next one.
      if (chat->persistence) chat->persistence->count_change();
      save_settled(*chat);
    }
  }
  if (loaded->adopted) {
    for (const auto& command : loaded->kept_commands) (void)chat->doc->append_command(command);
    // The fresh document replaces the older one in the store, so the next
    // load finds the chat adopted.
    if (chat->persistence) chat->persistence->note_change(false);
  }
  std::lock_guard map(map_mu_);
  open_chats_.insert_or_assign(chat->chat_id, chat);
  return chat;
}

Result<DocHost::Loaded> DocHost::load_document(std::string_view chat_id, std::uint32_t registry_gen) {
  auto stored = opts_.docs->load_snapshot_with_cursor(chat_id);
  if (!stored) return fail(Error::store(stored.error().text()));
  Loaded out;
  if (*stored) {
    out.stored_bytes = (*stored)->bytes.size();
    out.cursor = static_cast<std::uint64_t>(std::max<std::int64_t>((*stored)->cursor, 0));
  }
  if (*stored && (*stored)->epoch >= 2) {
    // The room was seeded but the registry never heard of it.
    if (registry_gen < 2 && opts_.standalone == 0 && opts_.registry) {
      (void)opts_.registry->flip_chat_to_chat2(chat_id);
      LOG_INFO(log_target, "completed interrupted chat2 flip (local epoch 2, registry said s2)", {"chat", chat_id});
    }
    out.room_gen = 2;
    auto doc = import_snapshot((*stored)->bytes);
    if (!doc) return std::unexpected(doc.error());
    out.doc = std::move(*doc);
  } else if (registry_gen > 1 && !*stored) {
    auto doc = doc::ChatDoc::init_meta(chat_id);
    if (!doc) return fail(Error::doc(doc.error().message()));
    auto bytes = (*doc)->export_snapshot();
    out.unsaved = !bytes || !opts_.docs->save_snapshot_at(chat_id, *bytes, 0, 2);
    // Every change of the chat builds on this document: stored with the
    // first of them, if not before.
    if (out.unsaved && bytes) opts_.docs->owe_first_snapshot(chat_id, std::move(*bytes), 2);
    out.room_gen = registry_gen;
    out.doc = std::move(*doc);
  } else if (registry_gen > 1 && !opts_.edge) {
    LOG_INFO(log_target, "chat2 adopt deferred (no edge configured)", {"chat", chat_id},
             {"old_epoch", (*stored)->epoch});
    auto doc = import_snapshot((*stored)->bytes);
    if (!doc) return std::unexpected(doc.error());
    out.room_gen = registry_gen;
    out.doc = std::move(*doc);
    out.deferred = true;
  } else if (registry_gen > 1) {
    LOG_INFO(log_target, "chat2 adopt: discarding pre-chat2 local doc (rollback copy kept)", {"chat", chat_id},
             {"old_epoch", (*stored)->epoch});
    if (auto folded = fold_local_journal(chat_id, **stored); !folded) return std::unexpected(folded.error());
    const auto& old_bytes = (*stored)->bytes;
    auto rollback = std::string(chat_id) + std::string(rollback_suffix);
    // An existing rollback copy is never replaced.
    if (auto has = opts_.docs->has_snapshot(rollback); has && !*has)
      (void)opts_.docs->save_snapshot(rollback, old_bytes);
    // This device's commands that never ran go over to the fresh document.
    if (auto old = doc::ChatDoc::load(old_bytes)) {
      if (auto commands = (*old)->read_commands()) {
        for (auto& command : *commands)
          if (command.status == doc::CommandStatus::Pending && command.issued_by == opts_.device_id)
            out.kept_commands.push_back(std::move(command));
      }
    }
    auto doc = doc::ChatDoc::init_meta(chat_id);
    if (!doc) return fail(Error::doc(doc.error().message()));
    out.room_gen = registry_gen;
    out.doc = std::move(*doc);
    out.adopted = true;
  } else {
    // The older generation: kept as it is, saved by the host.
    out.room_gen = registry_gen;
    if (*stored) {
      auto doc = import_snapshot((*stored)->bytes);
      if (!doc) return std::unexpected(doc.error());
      out.doc = std::move(*doc);
    } else {
      auto doc = doc::ChatDoc::init_meta(chat_id);
      if (!doc) return fail(Error::doc(doc.error().message()));
      out.doc = std::move(*doc);
    }
  }
  if (out.room_gen > 1) {
    // The outbox holds this device's changes the snapshot may lack; a batch
    // that no longer imports is set aside (the chat then owes its room a
    // checkpoint) rather than keeping the chat from opening.
    auto edits = out.doc->lock();
    auto replayed = sync::replay_outbox(*opts_.docs, chat_id, out.doc->document());
    if (!replayed) return fail(Error::store(replayed.error().text()));
    out.replayed_through = std::move(replayed->last_imported);
    out.held_back = replayed->held_back;
  }
  return out;
}

Result<void> DocHost::fold_local_journal(std::string_view chat_id, sync::StoredSnapshot& stored) {
  auto initialised = opts_.docs->is_outbox_initialized(chat_id);
  if (!initialised) return fail(Error::store(initialised.error().text()));
  // A seeded outbox holds an earlier adoption's changes, for its room.
  if (*initialised) return {};
  // The rows are changes made to the older document while no sync service
  // was configured. An older snapshot that does not import has nothing to
  // take them: the adoption then goes on without its content anyway.
  auto old = doc::ChatDoc::load(stored.bytes);
  if (!old) return {};
  auto edits = (*old)->lock();
  auto replayed = sync::replay_outbox(*opts_.docs, chat_id, (*old)->document());
  if (!replayed) return fail(Error::store(replayed.error().text()));
  if (replayed->last_imported.empty()) return {};
  auto bytes = (*old)->export_snapshot();
  if (!bytes) return fail(Error::doc(bytes.error().message()));
  // The plain save keeps the row's older epoch: only the adoption's own
  // document replaces it.
  if (auto saved = opts_.docs->save_snapshot(chat_id, *bytes, {replayed->last_imported}); !saved)
    return fail(Error::store(saved.error().text()));
  stored.bytes = std::move(*bytes);
  return {};
}

rt::Awaitable<Result<void>> DocHost::durable(std::shared_ptr<OpenChat> chat) {
  auto kept = [self = shared_from_this(), chat] { return self->make_durable(*chat); };
  co_return co_await rt::run_blocking(std::move(kept));
}

Result<void> DocHost::make_durable(OpenChat& chat) {
  if (chat.closed.load(std::memory_order_acquire)) {
    if (unchanged_since_close(chat)) return {};
    return fail(Error::store("the chat's workspace was left; its change was not saved"));
  }
  if (chat.publishes_local_updates()) {
    auto flushed = opts_.docs->flush_outbox();
    if (!flushed) return fail(Error::store(flushed.error().text()));
    if (!chat.storage_failed.load(std::memory_order_acquire)) {
      note_waiting_work(chat);
      return {};
    }
  }
  // No outbox behind the chat, or a batch of it was not stored: a snapshot
  // saved now holds every change committed so far.
  if (!persist_snapshot(chat)) return fail(Error::store("the chat's changes could not be saved"));
  note_waiting_work(chat);
  return {};
}

Result<void> DocHost::initialise_outbox(const OpenChat& chat) {
  auto initialised = opts_.docs->is_outbox_initialized(chat.chat_id);
  if (!initialised) return fail(Error::store(initialised.error().text()));
  if (*initialised) return {};
  // Everything the document holds, peer by peer in ascending id order.
  auto& document = chat.doc->document();
  std::vector<std::vector<std::uint8_t>> updates;
  const auto version = document.version();
  for (const auto& [peer, end] : version.entries()) export_peer(document, peer, 0, end, updates);
  auto seeded = opts_.docs->seed_outbox(chat.chat_id, updates);
  if (!seeded) return fail(Error::store(seeded.error().text()));
  return {};
}

void DocHost::start_change_loop(const std::shared_ptr<OpenChat>& chat) {
  if (!opts_.executor) return;
  std::weak_ptr<DocHost> host = weak_from_this();
  std::weak_ptr<OpenChat> open = chat->weak();
  auto changes = chat->changes.subscribe();
  (void)tasks_.spawn(opts_.executor, chat_change_loop(host, open, std::move(changes)));
}

ViewSubscription<TranscriptView> DocHost::subscribe_transcript(OpenChat& chat) {
  chat.last_used_ms.store(now_ms(), std::memory_order_release);
  return chat.transcript.subscribe(*chat.doc, chat.chat_id);
}

ViewSubscription<std::vector<doc::QueuedMessageEntry>> DocHost::subscribe_queue(OpenChat& chat) {
  chat.last_used_ms.store(now_ms(), std::memory_order_release);
  return chat.queue.subscribe();
}

void DocHost::publish_queue(OpenChat& chat) { chat.queue.publish(*chat.doc); }

Result<json::Value> DocHost::read_opening_tail(std::string_view chat_id) {
  auto chat = open_chat(chat_id);
  if (!chat) return std::unexpected(chat.error());
  return build_opening_tail(*(*chat)->doc);
}

Result<std::string> DocHost::build_tail_document(OpenChat& chat) {
  return dochost::build_tail_document(*chat.doc, now_ms());
}

std::vector<std::shared_ptr<OpenChat>> DocHost::open_chats() const {
  std::lock_guard map(map_mu_);
  std::vector<std::shared_ptr<OpenChat>> out;
  out.reserve(open_chats_.size());
  for (const auto& [id, chat] : open_chats_) out.push_back(chat);
  return out;
}

std::size_t DocHost::open_count() const {
  std::lock_guard map(map_mu_);
  return open_chats_.size();
}

std::uint64_t DocHost::estimated_bytes() const {
  std::lock_guard map(map_mu_);
  std::uint64_t sum = 0;
  for (const auto& [id, chat] : open_chats_) sum += chat->estimated_bytes();
  return sum;
}

}  // namespace tessarin::engine::dochost
