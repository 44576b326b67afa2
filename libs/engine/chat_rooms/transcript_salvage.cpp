// Transcript salvage: a chat that moved into its room without the messages
// it had before gets them copied from its older document, once, on the
// device that hosts it, and only while the room's document has none of its
// own. Chats whose salvage failed keep a "recovery" job, retried one chat
// every 30 seconds.
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

Result<std::shared_ptr<doc::ChatDoc>> load_with_outbox(sync::DocsStore& store, std::string_view chat_id,
                                                       std::span<const std::uint8_t> bytes) {
  auto doc = doc::ChatDoc::load(bytes);
  if (!doc) return std::unexpected(doc.error());
  auto rows = store.load_outbox(chat_id);
  if (!rows) return fail(Error::store(rows.error().text()));
  auto edit = (*doc)->lock();
  for (const auto& batch : *rows)
    if (auto imported = (*doc)->document().import(batch.bytes); !imported) return std::unexpected(imported.error());
  return doc;
}

// The chats this device has run (a journal that is not empty).
std::vector<std::string> journalled_chats(const std::filesystem::path& journals) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(journals, ec)) {
    const auto name = entry.path().filename().string();
    if (!name.ends_with(".jsonl") || entry.file_size(ec) == 0) continue;
    out.push_back(name.substr(0, name.size() - 6));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

rt::Awaitable<Result<void>> ChatRooms::salvage_transcript(std::string chat_id) {
  auto store = host_->docs();
  const bool synced = host_->edge().has_value();
  // What to copy: none when the room's document has messages already.
  auto find_source = [store, chat_id, synced]() -> Result<std::vector<doc::SessionMessageEntry>> {
    auto row = store->load_snapshot_with_cursor(chat_id);
    if (!row) return fail(Error::store(row.error().text()));
    if (*row && ((*row)->epoch >= 2 || !synced)) {
      auto current = load_with_outbox(*store, chat_id, (*row)->bytes);
      if (!current) return std::unexpected(current.error());
      auto messages = (*current)->read_messages();
      if (!messages) return std::unexpected(messages.error());
      if (!messages->empty()) return std::vector<doc::SessionMessageEntry>{};
    }
    auto kept = store->load_snapshot(chat_id + ".pre-chat2");
    if (!kept) return fail(Error::store(kept.error().text()));
    std::vector<std::uint8_t> source;
    if (*kept) source = std::move(**kept);
    else if (!*row || (*row)->epoch >= 2) return std::vector<doc::SessionMessageEntry>{};
    else source = (*row)->bytes;
    auto old = doc::ChatDoc::load(source);
    if (!old) return std::unexpected(old.error());
    auto rebuilt = (*old)->rebuild_at_parts_epoch();
    if (!rebuilt) return std::unexpected(rebuilt.error());
    auto messages = rebuilt->doc->read_messages();
    if (!messages) return std::unexpected(messages.error());
    if (!*kept && !messages->empty()) (void)store->save_snapshot(chat_id + ".pre-chat2", source);
    return std::move(*messages);
  };
  auto found = co_await rt::run_blocking(std::move(find_source));
  if (!found) co_return std::unexpected(found.error());
  if (found->empty()) co_return Result<void>{};
  auto chat = co_await host_->open(chat_id);
  if (!chat) co_return std::unexpected(chat.error());
  if (synced) {
    // The room may hold the chat's messages already: wait until this
    // device has caught up with it.
    const auto until = clock().now() + opts_.salvage_converge_wait;
    for (;;) {
      bool caught_up = false;
      {
        auto slot = (*chat)->lock_chat_client();
        caught_up = (*chat)->chat_client && (*chat)->chat_client->is_caught_up();
      }
      if (caught_up) break;
      if (clock().now() >= until) co_return fail("recovery deferred: remote history has not converged");
      co_await rt::sleep(clock(), std::chrono::milliseconds(50));
    }
  }
  auto doc = (*chat)->doc;
  auto messages = found.value();
  auto append = [doc, messages]() -> Result<std::size_t> {
    // The look and the appends under one hold of the lock: a row arriving
    // meanwhile comes after the older messages, or stops the salvage.
    auto appended = doc->append_messages_if_empty(messages);
    if (!appended) return std::unexpected(appended.error());
    if (!*appended) return fail("doc gained entries mid-salvage; aborted");
    return messages.size();
  };
  auto appended = co_await rt::run_blocking(std::move(append));
  if (!appended) co_return std::unexpected(appended.error());
  if (auto durable = co_await host_->durable(*chat); !durable) co_return std::unexpected(durable.error());
  LOG_INFO(log_target, "transcript salvaged into chat2 lineage", {"chat", chat_id}, {"entries", *appended});
  co_return Result<void>{};
}

rt::Awaitable<void> ChatRooms::run_salvage() {
  co_await rt::sleep(clock(), opts_.salvage_first_delay);
  if (!opts_.registry) co_return;
  auto store = host_->docs();
  auto journals = opts_.journals_dir;
  auto list = [journals] { return journalled_chats(journals); };
  auto chats = co_await rt::run_blocking(std::move(list));
  for (const auto& id : chats ? *chats : std::vector<std::string>{}) {
    auto row = opts_.registry->chat_row(id);
    if (!row || !*row || !(*row)->room_gen || *(*row)->room_gen < 2) continue;
    if ((*row)->device_id && *(*row)->device_id != host_->device_id()) continue;
    auto salvaged = co_await salvage_transcript(id);
    if (!salvaged) {
      auto schedule = [store, id] { (void)store->schedule_job(id, "recovery"); };
      (void)co_await rt::run_blocking(std::move(schedule));
      LOG_WARN(log_target, "transcript salvage failed", {"chat", id}, {"error", salvaged.error().message()});
    }
  }
  std::string cursor;
  for (;;) {
    co_await rt::sleep(clock(), opts_.salvage_retry);
    auto page = [store, cursor] { return store->sync_job_page_blocking("recovery", cursor, 1); };
    auto next = co_await rt::run_blocking(std::move(page));
    if (!next || !*next || (*next)->empty()) {
      cursor.clear();
      continue;
    }
    cursor = (*next)->front();
    auto id = cursor;
    auto read = [store, id] { return store->job_version(id, "recovery"); };
    auto version = co_await rt::run_blocking(std::move(read));
    auto salvaged = co_await salvage_transcript(id);
    if (salvaged && version && *version && **version) {
      auto finish = [store, id, v = ***version] { (void)store->finish_job(id, "recovery", v); };
      (void)co_await rt::run_blocking(std::move(finish));
    }
  }
}

}  // namespace tessarin::engine::chat_rooms
