// The checkout diff of every chat that works in a checkout, posted to the
// sync service ("POST {base}/diff/{chat}") whenever the diff changes. What
// each chat last received is recorded only once its post succeeded: a
// failed or refused post is tried again at the next repair (120 s), unless
// a newer diff replaced it meanwhile.
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "sync/http/describe_http_error.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::diff_sync";

// Returns `text` as a quoted, escaped JSON string, so that a patch holding quotes or newlines
// cannot break the body assembled around it.
std::string json_text(std::string_view text) { return json::write(json::Value(std::string(text))); }

}  // namespace

// `branch` and `headSha` are left out when there is no value, rather than sent empty or null. The
// result of files_json is spliced in unquoted, since it is already JSON.
std::string diff_sidecar_body(const diffs::PublishedDiff& d, std::string_view chat_id, std::string_view device_id,
                              std::int64_t published_at_ms) {
  const auto& c = d.diff;
  std::string body = "{\"chatId\":" + json_text(chat_id) + ",\"deviceId\":" + json_text(device_id) +
                     ",\"checkoutPath\":" + json_text(d.cwd);
  if (!c.branch.empty()) body += ",\"branch\":" + json_text(c.branch);
  if (c.head_sha) body += ",\"headSha\":" + json_text(*c.head_sha);
  body += ",\"patch\":" + json_text(c.patch) + ",\"files\":" + diffs::files_json(c.files) +
          ",\"additions\":" + std::to_string(c.additions) + ",\"deletions\":" + std::to_string(c.deletions) +
          ",\"truncated\":" + (c.truncated ? "true" : "false") + ",\"publishedAt\":" + std::to_string(published_at_ms) +
          "}";
  return body;
}

// The checksum is stored as each chat's latest before the task starts, so a task still retrying an
// older diff finds the mismatch on its next check and drops that chat. The diff is copied to the
// heap because the task outlives the caller's reference.
void ChatRooms::publish_diff(const diffs::PublishedDiff& diff, const std::vector<std::string>& chats) {
  if (stop_.is_cancelled() || chats.empty()) return;
  {
    std::lock_guard lock(rooms_mu_);
    for (const auto& chat : chats) latest_diff_[chat] = diff.diff.checksum;
  }
  (void)tasks_.spawn(host_->executor(), post_diffs(std::make_shared<diffs::PublishedDiff>(diff), chats));
}

// Works in rounds: chats that fail are collected and, after the retry wait, become the next
// round's whole list. With chats a and b, a 200 for a and a 503 for b records a's checksum and
// leaves only b for the next round; the task ends once a round has no failures.
rt::Awaitable<void> ChatRooms::post_diffs(std::shared_ptr<const diffs::PublishedDiff> diff,
                                          std::vector<std::string> chats) {
  const auto& checksum = diff->diff.checksum;
  for (;;) {
    std::vector<std::string> failed;
    for (const auto& chat : chats) {
      {
        // Already delivered, or replaced by a newer diff: nothing to send.
        std::lock_guard lock(rooms_mu_);
        // rooms_mu_ is released at the end of this block, before the first co_await, so no other
        // user of these maps waits on the network.
        if (posted_diff_[chat] == checksum || latest_diff_[chat] != checksum) continue;
      }
      auto token = co_await opts_.tokens->access_token();
      if (!token) {
        LOG_DEBUG(log_target, "diff-sync: sidecar skipped (token unavailable)", {"chat", chat});
        failed.push_back(chat);
        continue;
      }
      http::Request request;
      request.method = "POST";
      request.url = std::string(sync::without_trailing_slashes(opts_.base_url)) + "/diff/" + chat;
      request.bearer = std::move(*token);
      request.headers.push_back("content-type: application/json");
      request.body = diff_sidecar_body(*diff, chat, host_->device_id(), clock().wall_ms());
      const std::string url = request.url;
      auto response = co_await opts_.http->request(std::move(request));
      if (response && response->status >= 200 && response->status <= 299) {
        std::lock_guard lock(rooms_mu_);
        posted_diff_[chat] = checksum;
        continue;
      }
      if (response)
        LOG_DEBUG(log_target, "diff-sync: sidecar publish rejected", {"chat", chat}, {"status", response->status});
      else
        LOG_DEBUG(log_target, "diff-sync: sidecar publish failed", {"chat", chat},
                  {"error", sync::describe_http_error(response.error(), std::string_view(url))});
      failed.push_back(chat);
    }
    if (failed.empty()) co_return;
    co_await rt::sleep(clock(), opts_.diff_retry);
    chats = std::move(failed);
  }
}

}  // namespace tessarin::engine::chat_rooms
