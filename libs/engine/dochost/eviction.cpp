// Saving open documents, the least-recently-used eviction, forgetting a
// deleted chat, and the host's shutdown.
#include <algorithm>
#include <tuple>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/http/client.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

namespace {
constexpr std::string_view log_target = "tessarin_engine::doc_host";
}  // namespace

bool DocHost::has_unprocessed_command(const OpenChat& chat) const {
  auto commands = chat.doc->read_pending_commands();
  if (!commands) return true;
  for (const auto& command : *commands) {
    if (command.status != doc::CommandStatus::Pending) continue;
    auto processed = opts_.docs->is_command_processed(command.id);
    if (!processed || !*processed) return true;
  }
  return false;
}

bool DocHost::is_busy_locked(const std::shared_ptr<OpenChat>& chat) const {
  if (chat->sync_active.load(std::memory_order_acquire)) return true;
  if (chat->storage_failed.load(std::memory_order_acquire)) return true;
  if (chat->transcript.subscribers() > 0) return true;
  if (chat->queue.subscribers() > 0) return true;
  if (chat->doc.use_count() > 1) return true;  // someone still holds the document
  // A command this device still has to carry out keeps the chat open.
  return hosts_chat(chat->chat_id) && has_unprocessed_command(*chat);
}

bool DocHost::persist_snapshot(OpenChat& chat) {
  if (chat.closed.load(std::memory_order_acquire)) return unchanged_since_close(chat);
  return save_now(chat);
}

bool DocHost::unchanged_since_close(const OpenChat& chat) {
  return chat.changes.get() == chat.closed_at_change.load(std::memory_order_acquire);
}

bool DocHost::save_now(OpenChat& chat) {
  // A call answering for a change of the chat finishes first (its own
  // save passes: the hold is recursive).
  std::lock_guard hold(chat.change_hold);
  if (chat.stale.load(std::memory_order_acquire)) {
    // A document replaced by its chat2 adoption never overwrites it.
    auto stored = opts_.docs->load_snapshot_with_cursor(chat.chat_id);
    if (stored && *stored && (*stored)->epoch > 1) return true;
  }
  if (chat.persistence) return chat.persistence->persist_now();
  std::lock_guard saving(chat.host_save_mu);
  // Taken before the export, so the snapshot holds everything it covers.
  const auto cover = chat.capture_cover();
  auto bytes = [&] {
    auto edits = chat.doc->lock();
    return chat.doc->export_snapshot();
  }();
  if (!bytes) {
    LOG_WARN(log_target, "snapshot export failed", {"chat", chat.chat_id}, {"error", bytes.error().message()});
    return false;
  }
  chat.snapshot_bytes.store(bytes->size(), std::memory_order_relaxed);
  if (auto saved = opts_.docs->save_snapshot(chat.chat_id, *bytes, {cover.through_batch}); !saved) {
    LOG_WARN(log_target, "snapshot save failed", {"chat", chat.chat_id}, {"error", saved.error().text()});
    return false;
  }
  chat.covered(cover);
  return true;
}

void DocHost::save_settled(OpenChat& chat) {
  if (persist_snapshot(chat) || !chat.persistence || chat.closed.load(std::memory_order_acquire)) return;
  // The snapshot writer tries again every second while the chat is open.
  chat.persistence->note_change(false);
}

void DocHost::evict_lru() {
  std::lock_guard load(load_lock_);
  std::vector<std::tuple<std::int64_t, std::string>> candidates;
  {
    std::lock_guard map(map_mu_);
    candidates.reserve(open_chats_.size());
    for (const auto& [id, chat] : open_chats_)
      candidates.emplace_back(chat->last_used_ms.load(std::memory_order_acquire), id);
  }
  // Oldest first; equal times by chat id, byte by byte.
  std::ranges::sort(candidates);
  for (const auto& [used, id] : candidates) {
    std::shared_ptr<OpenChat> victim;
    {
      std::lock_guard map(map_mu_);
      std::uint64_t estimate = 0;
      for (const auto& [other, chat] : open_chats_) estimate += chat->estimated_bytes();
      if (open_chats_.size() <= max_open_documents && estimate <= memory_budget_bytes) return;
      auto it = open_chats_.find(id);
      // Skipped: closed meanwhile, busy, or held by anyone besides the map.
      if (it == open_chats_.end() || it->second.use_count() != 1 || is_busy_locked(it->second)) continue;
      victim = std::move(it->second);
      open_chats_.erase(it);
    }
    if (!persist_snapshot(*victim)) {
      // Closing it now would lose its unsaved changes: it stays open and
      // the next pass tries again.
      LOG_WARN(log_target, "doc kept open: snapshot save failed", {"chat", id});
      std::lock_guard map(map_mu_);
      open_chats_.emplace(id, std::move(victim));
      continue;
    }
    LOG_DEBUG(log_target, "doc evicted (LRU)", {"chat", id});
  }
}

void DocHost::forget_chat(std::string_view chat_id) {
  std::shared_ptr<OpenChat> dropped;
  {
    std::lock_guard map(map_mu_);
    if (auto it = open_chats_.find(chat_id); it != open_chats_.end()) {
      dropped = std::move(it->second);
      open_chats_.erase(it);
    }
  }
  // A holder's copy must not write the deleted chat back.
  if (dropped && dropped->persistence) dropped->persistence->retire();
  if (auto deleted = opts_.docs->delete_doc(chat_id); !deleted)
    LOG_WARN(log_target, "snapshot delete failed", {"chat", chat_id}, {"error", deleted.error().text()});
}

Result<void> DocHost::move_store(const std::function<Result<void>()>& move) {
  // No chat loads meanwhile: a load now would read the store being left.
  std::lock_guard load(load_lock_);
  std::map<std::string, std::shared_ptr<OpenChat>, std::less<>> closing;
  {
    std::lock_guard map(map_mu_);
    closing.swap(open_chats_);
  }
  // Everything each chat holds goes to the store it came from; one that
  // cannot be saved keeps every chat open where it was, and nothing moves.
  for (const auto& [id, chat] : closing) {
    if (save_now(*chat)) continue;
    std::lock_guard map(map_mu_);
    for (auto& [kept_id, kept] : closing) open_chats_.emplace(kept_id, std::move(kept));
    return fail(Error::store("the chat " + id + " could not be saved before leaving its store"));
  }
  for (const auto& [id, chat] : closing) {
    const auto saved_at = chat->changes.get();
    {
      auto edits = chat->doc->lock();
      chat->closed_at_change.store(chat->changes.get(), std::memory_order_release);
      chat->closed.store(true, std::memory_order_release);
      chat->stop_publishing();
    }
    // A change committed between the save and the close.
    if (chat->closed_at_change.load(std::memory_order_acquire) != saved_at && !save_now(*chat))
      LOG_WARN(log_target, "doc closed with a late change unsaved", {"chat", id});
    if (chat->persistence) chat->persistence->retire();
    LOG_DEBUG(log_target, "doc closed: its store is left", {"chat", id});
  }
  return move();
}

rt::Awaitable<void> DocHost::shutdown() {
  set_sync_stopped();
  shutdown_.cancel();
  tasks_.abort_all();
  co_await tasks_.wait();
  if (opts_.health_http) opts_.health_http->shutdown();
  auto flush = [self = shared_from_this()] {
    for (const auto& chat : self->open_chats()) (void)self->persist_snapshot(*chat);
  };
  auto flushed = co_await rt::run_blocking(std::move(flush));
  if (!flushed) LOG_ERROR(log_target, "shutdown snapshot flush failed", {"error", flushed.error().message()});
  std::map<std::string, std::shared_ptr<OpenChat>, std::less<>> closed;
  {
    std::lock_guard map(map_mu_);
    closed.swap(open_chats_);
  }
}

}  // namespace tessarin::engine::dochost
