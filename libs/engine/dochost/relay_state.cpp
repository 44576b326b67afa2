// The host's side of relaying work to another hosting device: who hosts a
// chat, the remote-wake job, whether a chat's room already carries its
// commands, and the outcomes of relayed commands whose entries have not
// arrived yet.
#include "base/log/log.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

namespace {
constexpr std::string_view log_target = "tessarin_engine::doc_host";
}  // namespace

std::optional<std::string> DocHost::remote_host_of(std::string_view chat_id) const {
  if (opts_.standalone != 0 || !opts_.registry) return std::nullopt;
  auto row = opts_.registry->chat_row(chat_id);
  if (!row || !*row || !(*row)->device_id) return std::nullopt;
  if (*(*row)->device_id == opts_.device_id) return std::nullopt;
  return (*row)->device_id;
}

void DocHost::schedule_remote_wake(std::string_view chat_id) {
  if (!opts_.edge || !remote_host_of(chat_id)) return;
  if (auto r = opts_.docs->schedule_job(chat_id, sync::DocsStore::job_remote_wake); !r)
    LOG_WARN(log_target, "remote host wake persistence failed", {"chat", chat_id}, {"err", r.error().text()});
}

bool DocHost::chat_room_settled(std::string_view chat_id) const {
  std::shared_ptr<OpenChat> chat;
  {
    std::lock_guard lock(map_mu_);
    auto it = open_chats_.find(chat_id);
    if (it == open_chats_.end()) return false;
    chat = it->second;
  }
  auto status = chat->room_status();
  return status && status->connected && status->pending_pushes == 0;
}

std::shared_ptr<RelayPeers> DocHost::relay_peers() const {
  return opts_.relay_peers ? opts_.relay_peers->get() : nullptr;
}

void DocHost::remember_relayed_outcome(std::string_view command_id, CommandOutcome outcome) {
  std::lock_guard lock(work_mu_);
  relayed_outcomes_.insert_or_assign(std::string(command_id), std::move(outcome));
}

std::optional<CommandOutcome> DocHost::take_relayed_outcome(std::string_view command_id) {
  std::lock_guard lock(work_mu_);
  auto it = relayed_outcomes_.find(command_id);
  if (it == relayed_outcomes_.end()) return std::nullopt;
  auto outcome = std::move(it->second);
  relayed_outcomes_.erase(it);
  return outcome;
}

}  // namespace tessarin::engine::dochost
