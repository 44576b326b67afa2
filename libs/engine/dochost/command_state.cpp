// The host's share of carrying commands out: the linked session table,
// the drain guard, the commands in flight and the chats that wait for
// upload bytes.
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

// Null when no session table is linked; a drain then ends before it takes a command.
std::shared_ptr<ChatSessions> DocHost::sessions() const {
  return opts_.sessions ? opts_.sessions->commands() : nullptr;
}

std::optional<DocHost::DrainGuard> DocHost::begin_drain() {
  if (drains_refused_.load()) return std::nullopt;
  drains_->fetch_add(1);
  return DrainGuard(drains_);
}

void DocHost::set_store_check(std::function<bool()> check) {
  std::lock_guard lock(work_mu_);
  store_check_ = std::move(check);
}

// With no check set, the store counts as current. The check is copied under the lock and called
// outside it, so it may call back into methods that take `work_mu_` without deadlock.
bool DocHost::store_is_current() const {
  std::function<bool()> check;
  {
    std::lock_guard lock(work_mu_);
    check = store_check_;
  }
  return !check || check();
}

// The insertion result decides the owner: of two drains claiming one id, the first gets true and
// the second false, until the id is released.
bool DocHost::claim_command(std::string_view command_id) {
  std::lock_guard lock(work_mu_);
  return in_flight_commands_.emplace(command_id).second;
}

// Releasing an id that is not claimed does nothing.
void DocHost::release_command(std::string_view command_id) {
  std::lock_guard lock(work_mu_);
  if (auto it = in_flight_commands_.find(command_id); it != in_flight_commands_.end()) in_flight_commands_.erase(it);
}

bool DocHost::command_in_flight(std::string_view command_id) const {
  std::lock_guard lock(work_mu_);
  return in_flight_commands_.contains(command_id);
}

// True only for the call that adds the chat, which keeps it to one wait task.
bool DocHost::add_attachment_waiter(std::string_view chat_id) {
  std::lock_guard lock(work_mu_);
  return attachment_waiters_.emplace(chat_id).second;
}

void DocHost::remove_attachment_waiter(std::string_view chat_id) {
  std::lock_guard lock(work_mu_);
  if (auto it = attachment_waiters_.find(chat_id); it != attachment_waiters_.end()) attachment_waiters_.erase(it);
}

}  // namespace tessarin::engine::dochost
