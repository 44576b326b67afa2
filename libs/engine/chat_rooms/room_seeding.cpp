// Moving a chat of the older generation into its own room: once its
// document is quiet, the chat is rebuilt in the chat2 form, uploaded as the
// room's first checkpoint, stored as the chat's snapshot and flipped to
// roomGen 2 in the registry. Anything that suggests the chat changed or
// came into use meanwhile aborts before the flip.
#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/chat_rooms/commands_processed.hpp"
#include "sync/http/describe_http_error.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr std::string_view pre_chat2_suffix = ".pre-chat2";
constexpr auto quiet_sample = std::chrono::milliseconds(500);
constexpr int quiet_samples = 4;

std::vector<std::uint8_t> version_bytes(doc::ChatDoc& doc) {
  auto edit = doc.lock();
  return doc.document().version().encode();
}

}  // namespace

bool ChatRooms::arm_seed(const std::shared_ptr<dochost::OpenChat>& chat) {
  {
    std::lock_guard lock(rooms_mu_);
    if (!armed_.insert(chat->chat_id).second) return false;
  }
  (void)tasks_.spawn(host_->executor(), await_quiet_then_seed(chat));
  return true;
}

rt::Awaitable<void> ChatRooms::await_quiet_then_seed(std::weak_ptr<dochost::OpenChat> weak) {
  std::string chat_id;
  if (auto chat = weak.lock()) chat_id = chat->chat_id;
  std::optional<std::vector<std::uint8_t>> last;
  int unchanged = 0;
  bool start = false;
  for (;;) {
    co_await rt::sleep(clock(), quiet_sample);
    auto chat = weak.lock();
    if (!chat || chat->stale.load()) break;
    auto now = version_bytes(*chat->doc);
    if (!last || *last != now) {
      last = std::move(now);
      unchanged = 0;
      continue;
    }
    if (++unchanged < quiet_samples) continue;
    std::lock_guard lock(rooms_mu_);
    start = seeding_.insert(chat_id).second;
    break;
  }
  {
    std::lock_guard lock(rooms_mu_);
    armed_.erase(chat_id);
  }
  if (!start) co_return;
  auto chat = weak.lock();
  std::optional<std::string> failed;
  if (chat) {
    auto outcome = co_await seed_room(chat);
    if (!outcome) failed = outcome.error().message();
  } else {
    failed = "chat closed before its seed";
  }
  {
    std::lock_guard lock(rooms_mu_);
    seeding_.erase(chat_id);
  }
  if (failed) {
    LOG_WARN(log_target, "chat2 seed failed; chat stays on s2 (retries next open)", {"chat", chat_id},
             {"error", *failed});
    // Tried again when the chat is next opened, not at every cycle.
    if (chat) {
      chat->sync_wanted.store(false);
      chat->sync_active.store(false);
    }
    co_return;
  }
  seeds_done_.fetch_add(1, std::memory_order_relaxed);
  LOG_INFO(log_target, "chat2 seeded; registry flipped to roomGen 2", {"chat", chat_id});
  // The next open loads the chat2 snapshot; reopen it now so the chat joins
  // its room.
  chat->sync_active.store(false);
  auto host = host_;
  auto reopen = [host, chat_id] { return host->load_chat(chat_id); };
  auto reopened = co_await rt::run_blocking(std::move(reopen));
  if (reopened) (*reopened)->sync_wanted.store(true);
}

rt::Awaitable<Result<void>> ChatRooms::seed_room(std::shared_ptr<dochost::OpenChat> chat) {
  const std::string chat_id = chat->chat_id;
  // Who holds the document now; one more holder after the upload means the
  // chat came into use.
  const auto holders = chat->doc.use_count();
  auto start_frontier = version_bytes(*chat->doc);
  auto old_doc = chat->doc;
  struct Built {
    std::vector<std::uint8_t> snapshot;
    std::vector<std::uint8_t> frontier;
    std::vector<doc::ToolBlob> blobs;
  };
  auto rebuild = [old_doc]() -> Result<Built> {
    auto rebuilt = old_doc->rebuild_at_parts_epoch();
    if (!rebuilt) return std::unexpected(rebuilt.error());
    auto bytes = rebuilt->doc->export_snapshot();
    if (!bytes) return std::unexpected(bytes.error());
    return Built{std::move(*bytes), version_bytes(*rebuilt->doc), std::move(rebuilt->blobs)};
  };
  auto built = co_await rt::run_blocking(std::move(rebuild));
  old_doc.reset();
  if (!built) co_return std::unexpected(built.error());
  auto snapshot = std::move(built->snapshot);
  auto frontier = std::move(built->frontier);
  // The tool outputs and diffs the rebuild took out of the parts travel as
  // sidecars, under the references the parts now name.
  if (!built->blobs.empty())
    LOG_INFO(log_target, "chat2 seed: tool payloads travel as sidecars", {"chat", chat_id},
             {"payloads", built->blobs.size()});
  // The seed replaces the transcript, so a payload the service did not
  // store would be gone: the seed stops before anything is replaced.
  const auto sidecar_client = sidecars();
  for (auto& blob : built->blobs) {
    if (blob.output) {
      std::string ns = chat_id;
      std::string name = blob.part_id;
      std::string type = "text/plain; charset=utf-8";
      auto stored = co_await sidecar_client.store(std::move(ns), std::move(name), std::move(*blob.output), std::move(type));
      if (!stored) co_return fail("tool sidecar not stored; aborted before flip: " + stored.error().message());
    }
    if (blob.diff) {
      std::string ns = chat_id;
      std::string name = blob.part_id + ".diff";
      std::string body = json::write(*blob.diff);
      std::string type = "application/json";
      auto stored = co_await sidecar_client.store(std::move(ns), std::move(name), std::move(body), std::move(type));
      if (!stored) co_return fail("tool sidecar not stored; aborted before flip: " + stored.error().message());
    }
  }

  auto token = co_await opts_.tokens->access_token();
  if (!token) co_return fail(token.error().text());
  auto admission = co_await budget().admit(sync::Pool::http, true);
  if (!admission) co_return std::unexpected(admission.error());
  http::Request request;
  request.method = "POST";
  request.url = std::string(sync::without_trailing_slashes(opts_.base_url)) + "/chat2/" + chat_id +
                "/checkpoint?seqCovered=0";
  request.bearer = std::move(*token);
  request.headers.push_back("x-chat2-frontier: " +
                            bytes::base64_encode(std::string_view(reinterpret_cast<const char*>(frontier.data()), frontier.size())));
  request.body = std::string(snapshot.begin(), snapshot.end());
  request.timeout = std::chrono::seconds(300);
  const std::string address = request.url;
  auto response = co_await opts_.http->request(std::move(request));
  if (!response) co_return fail("seed checkpoint POST: " + sync::describe_http_error(response.error(), std::string_view(address)));
  if (response->status < 200 || response->status > 299)
    co_return fail("seed checkpoint HTTP " + std::to_string(response->status));

  // The chat must have stayed quiet and unused while the upload ran.
  if (chat->doc.use_count() > holders || chat->writer_count.load() > 0)
    co_return fail("chat became active mid-seed; aborted before flip");
  if (version_bytes(*chat->doc) != start_frontier) co_return fail("doc advanced mid-seed; aborted before flip");
  auto store = host_->docs();
  auto doc = chat->doc;
  auto pending = [store, doc]() -> bool { return !commands_all_processed(*doc, *store); };
  auto busy = co_await rt::run_blocking(std::move(pending));
  if (!busy || *busy) co_return fail("chat became active mid-seed; aborted before flip");

  // Keep the older snapshot once, then store the chat2 one.
  auto commit = [store, chat_id, snapshot = std::move(snapshot)]() -> Result<void> {
    const std::string copy = chat_id + std::string(pre_chat2_suffix);
    if (auto has = store->has_snapshot(copy); has && !*has) {
      if (auto old = store->load_snapshot(chat_id); old && *old) (void)store->save_snapshot(copy, **old);
    }
    if (auto saved = store->save_snapshot_at(chat_id, snapshot, 0, 2); !saved) return fail(Error::store(saved.error().text()));
    return {};
  };
  auto committed = co_await rt::run_blocking(std::move(commit));
  if (!committed) co_return std::unexpected(committed.error());
  if (!opts_.registry) co_return fail("no workspace host");
  if (!opts_.registry->flip_chat_to_chat2(chat_id)) co_return fail("chat row vanished during seed");
  chat->stale.store(true);
  LOG_INFO(log_target, "chat2 seed complete", {"chat", chat_id});
  co_return Result<void>{};
}

}  // namespace tessarin::engine::chat_rooms
