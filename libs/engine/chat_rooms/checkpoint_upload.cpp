// The checkpoint upload: the document's snapshot, with its frontier, posted
// to the room; the outbox batches it covers leave the outbox.
#include "base/bytes/base64.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/chat_rooms/checkpoint_coverage.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "sync/http/describe_http_error.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

// Clears the chat's upload flag however the upload ends.
struct InFlight {
  std::weak_ptr<dochost::OpenChat> chat;
  ~InFlight() {
    if (auto c = chat.lock()) c->checkpoint_in_flight.store(false, std::memory_order_release);
  }
};

}  // namespace

// True means only that an upload task was started: post_checkpoint can still give up later without
// telling the caller. The task outlives this call, so the covered cursor is fixed here, before
// anything is exported.
bool ChatRooms::spawn_checkpoint_post(const std::shared_ptr<dochost::OpenChat>& chat, std::string reason) {
  if (stop_.is_cancelled() || host_->sync_stopped()) return false;
  CoveredCursor covered;
  {
    auto slot = chat->lock_chat_client();
    if (!chat->chat_client) return false;
    // A cursor not confirmed by a session caught up since the last hello
    // may count in a numbering the room lost: a checkpoint naming it would
    // stand for rows the room now numbers otherwise, and every device
    // resuming from it would skip them.
    if (!chat->chat_client->cursor_confirmed()) return false;
    // Read before the export: the snapshot then holds every row up to it.
    const auto status = chat->chat_client->status();
    // Cursor and reset count come from one status read under the slot lock, so they belong
    // together: cursor 120 after 2 resets is kept as {120, 2}, and post_checkpoint compares the 2
    // again before sending the 120.
    covered = {status.cursor, status.server_resets};
  }
  bool idle = false;
  if (!chat->checkpoint_in_flight.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
  auto flag = std::make_shared<InFlight>(InFlight{std::weak_ptr<dochost::OpenChat>(chat)});
  auto self = shared_from_this();
  // The task owns this ChatRooms through `self` but holds the chat only weakly, so a waiting
  // upload does not keep a closed chat in memory.
  auto work = [self, weak = std::weak_ptr<dochost::OpenChat>(chat), covered, reason = std::move(reason),
               flag]() mutable -> rt::Awaitable<void> {
    auto upload = self->post_checkpoint(std::move(weak), covered, std::move(reason));
    (void)co_await rt::with_cancel(self->stop_, std::move(upload));
  };
  (void)tasks_.spawn(host_->executor(), std::move(work));
  return true;
}

// Runs in a fixed order: export, token, admission, a second look at the room, POST, and only after
// a 2xx answer the outbox removal and the client's record. Leaving early at a step before that
// removes no outbox row, so the changes stay queued.
rt::Awaitable<void> ChatRooms::post_checkpoint(std::weak_ptr<dochost::OpenChat> weak, CoveredCursor covered,
                                               std::string reason) {
  const std::uint64_t seq_covered = covered.seq;
  std::shared_ptr<doc::ChatDoc> doc;
  std::string chat_id;
  {
    auto chat = weak.lock();
    if (!chat) co_return;
    // Only the document is held from here on; the chat itself may close during the waits below,
    // which is why each later use locks `weak` again.
    doc = chat->doc;
    chat_id = chat->chat_id;
  }
  auto store = host_->docs();
  auto prepare = [store, chat_id, doc] { return prepare_checkpoint(*store, chat_id, *doc); };
  auto prepared = co_await rt::run_blocking(std::move(prepare));
  if (!prepared || !*prepared) co_return;
  auto token = co_await opts_.tokens->access_token();
  if (!token) co_return;
  auto admission = co_await budget().admit(sync::Pool::http, true);
  if (!admission) co_return;

  {
    // The room may have been found to lose rows while the snapshot was
    // taken: the cursor read before it then counts in the old numbering.
    auto chat = weak.lock();
    if (!chat) co_return;
    // A confirmed cursor alone is not enough: after a reset the client may have caught up again
    // and be confirmed in the new numbering. With {120, 2} read earlier and 3 resets now, 3
    // differs from 2 and the checkpoint is dropped, so 120 is not sent as a position in the wrong
    // numbering.
    auto slot = chat->lock_chat_client();
    if (!chat->chat_client || !chat->chat_client->cursor_confirmed() ||
        chat->chat_client->status().server_resets != covered.resets) {
      LOG_INFO(log_target, "chat2 checkpoint dropped: the room reset meanwhile", {"chat", chat_id},
               {"reason", reason});
      co_return;
    }
  }
  auto& checkpoint = **prepared;
  http::Request request;
  request.method = "POST";
  request.url = std::string(sync::without_trailing_slashes(opts_.base_url)) + "/chat2/" + chat_id +
                "/checkpoint?seqCovered=" + std::to_string(seq_covered);
  request.bearer = std::move(*token);
  // The frontier is binary, so it travels as base64 to fit in a header line.
  request.headers.push_back(
      "x-chat2-frontier: " +
      bytes::base64_encode(std::string_view(reinterpret_cast<const char*>(checkpoint.frontier.data()), checkpoint.frontier.size())));
  request.headers.push_back("content-type: application/octet-stream");
  // Copied, not moved: the snapshot's size is still needed for record_checkpoint after the request
  // is gone.
  request.body = std::string(checkpoint.snapshot.begin(), checkpoint.snapshot.end());
  request.timeout = std::chrono::seconds(300);
  const std::string address = request.url;
  auto response = co_await opts_.http->request(std::move(request));
  if (!response) {
    LOG_WARN(log_target, "chat2 checkpoint POST failed", {"chat", chat_id},
             {"error", sync::describe_http_error(response.error(), std::string_view(address))});
    co_return;
  }
  if (response->status < 200 || response->status > 299) {
    LOG_WARN(log_target, "chat2 checkpoint rejected", {"chat", chat_id}, {"status", response->status});
    co_return;
  }
  checkpoints_posted_.fetch_add(1, std::memory_order_relaxed);
  LOG_INFO(log_target, "chat2 checkpoint posted", {"chat", chat_id}, {"seq_covered", seq_covered}, {"reason", reason});
  // Rows go only now that the room has accepted a snapshot containing them. Batches queued after
  // the export are not in `covered` and stay.
  if (!checkpoint.covered.empty()) {
    auto covered = checkpoint.covered;
    auto retire = [store, chat_id, covered] {
      for (const auto& id : covered) {
        if (auto removed = store->remove_outbox_batch(chat_id, id); !removed)
          LOG_WARN(log_target, "chat2: checkpoint obligation retirement failed; will retry",
                   {"err", removed.error().text()});
      }
    };
    co_await rt::run_blocking(std::move(retire));
  }
  if (auto chat = weak.lock()) {
    auto slot = chat->lock_chat_client();
    if (chat->chat_client) chat->chat_client->record_checkpoint(seq_covered, checkpoint.snapshot.size());
  }
}

// A best-effort upload: a failure at any stage ends it without a log line or a retry here. Unlike
// the checkpoint task, this one holds the chat itself, because build_tail_document reads it on the
// blocking pool and the URL needs its id afterwards.
void ChatRooms::spawn_tail_put(const std::shared_ptr<dochost::OpenChat>& chat) {
  if (stop_.is_cancelled() || host_->sync_stopped()) return;
  auto self = shared_from_this();
  auto work = [self, chat]() -> rt::Awaitable<void> {
    auto host = self->host_;
    auto build = [host, chat] { return host->build_tail_document(*chat); };
    auto tail = co_await rt::run_blocking(std::move(build));
    if (!tail) co_return;
    auto token = co_await self->opts_.tokens->access_token();
    if (!token) co_return;
    auto admission = co_await self->budget().admit(sync::Pool::http, true);
    if (!admission) co_return;
    http::Request request;
    request.method = "PUT";
    request.url = std::string(sync::without_trailing_slashes(self->opts_.base_url)) + "/chat2/" + chat->chat_id + "/tail";
    request.bearer = std::move(*token);
    request.headers.push_back("content-type: application/json");
    request.body = std::move(*tail);
    auto put = self->opts_.http->request(std::move(request));
    (void)co_await rt::with_cancel(self->stop_, std::move(put));
  };
  (void)tasks_.spawn(host_->executor(), std::move(work));
}

}  // namespace tessarin::engine::chat_rooms
