// The chats follow a workspace switch: the rooms of the organisation left
// end, its chats' agents stop, its open chats are saved into its store and
// closed, and the store moves to the new organisation's profile folder,
// where the runs a kill cut in its chats are taken up. Until it has moved,
// no admission cycle runs (the store then holds the other organisation's
// chats, and the registry the new one's rows).
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/delivery_pass.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
constexpr auto rooms_poll = std::chrono::milliseconds(20);

}  // namespace

bool ChatRooms::store_is_current_org() const {
  if (!opts_.store_folder_of || !opts_.current_org) return true;
  const auto current = opts_.current_org();
  const auto org = text::trim_ascii(current);
  if (org.empty()) return true;
  return host_->docs()->path().parent_path() == opts_.store_folder_of(org);
}

rt::Awaitable<Result<void>> ChatRooms::move_store_to(std::string org, StopSessions stop, ResumeRuns resume) {
  if (!opts_.store_folder_of) co_return Result<void>{};
  const auto folder = opts_.store_folder_of(text::trim_ascii(org));
  if (host_->docs()->path().parent_path() == folder) {
    // Back before the store moved (a switch there and back): what the
    // open chats' drains left waiting meanwhile goes on.
    dochost::start_delivery_pass(host_);
    co_return Result<void>{};
  }
  leave_every_room("chat2 organisation changed; leaving room");
  // Each teardown aborts its client after `teardown_wait`.
  const auto until = clock().now() + opts_.teardown_wait + std::chrono::seconds(1);
  for (;;) {
    {
      std::lock_guard lock(rooms_mu_);
      if (rooms_.empty() && tearing_down_.empty()) break;
    }
    if (clock().now() >= until) co_return fail("the chat rooms of the workspace left did not close");
    co_await rt::sleep(clock(), rooms_poll);
  }
  // A turn running in a chat of the organisation left would write on
  // into a document that is about to close: its agent stops first, and
  // what it wrote until then is saved with the chat.
  if (stop) {
    std::vector<std::string> open;
    for (const auto& chat : host_->open_chats()) open.push_back(chat->chat_id);
    if (!open.empty()) co_await stop(std::move(open));
  }
  auto move = [host = host_, retirer = retirer_, folder]() -> Result<void> {
    // Batches the rooms acknowledged leave the outbox they are in.
    retirer->flush();
    return host->move_store([&]() -> Result<void> {
      auto moved = host->docs()->move_to(folder);
      if (!moved) return fail(Error::store(moved.error().text()));
      return {};
    });
  };
  auto moved = co_await rt::run_blocking(std::move(move));
  if (!moved) {
    LOG_WARN(log_target, "chat store did not follow the workspace switch", {"org", org},
             {"error", moved.error().message()});
    co_return moved;
  }
  LOG_INFO(log_target, "chat store follows the workspace switch", {"org", org}, {"folder", folder.string()});
  // A kill may have cut runs in this organisation's chats while the engine
  // was in another one: they are taken up now, as a start would, before
  // their queues open.
  if (resume) co_await rt::run_blocking(resume);
  // The new organisation's chats noted as holding work for this device
  // open as they do at a start.
  dochost::open_chats_with_waiting_work(host_);
  co_return Result<void>{};
}

}  // namespace tessarin::engine::chat_rooms
