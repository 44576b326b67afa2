// What the chat command handler reads of a chat's live runtime.
#include "engine/sessions/sessions.hpp"

namespace tessarin::engine::sessions {

// The view is a copy taken under the table lock. Any nonzero busy value reads as busy, and a
// closed runtime no longer accepts turns even while its entry still stands.
std::optional<Sessions::RuntimeView> Sessions::runtime_view(std::string_view chat_id) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  if (it == runtimes_.end()) return std::nullopt;
  const auto& runtime = it->second;
  return RuntimeView{runtime.kind, runtime.shared->busy.load() != 0,
                     runtime.accepts_turns && !runtime.shared->closed.load()};
}

// A chat without a runtime has nothing to replace, so its start answers false.
bool Sessions::would_replace(std::string_view chat_id, doc::HarnessKind kind, const SessionStart& request) const {
  std::lock_guard lock(runtimes_mu_);
  auto it = runtimes_.find(chat_id);
  if (it == runtimes_.end()) return false;
  return it->second.compare_start(kind, request) == StartVerdict::Restart;
}

}  // namespace tessarin::engine::sessions
