/*
 * Records when viewports gain focus and serves the method that reports focus changes, with one
 * mutex guarding the shared map.
 */
#include "engine/commands/command_methods.hpp"

#include "api/chats/chat_scoped_params.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::commands {

void ViewportFocus::set(const std::string& viewport_id, bool focused) {
  std::lock_guard lock(mu_);
  // Repeated focus replaces the time: set at 10 s and again at 14 s, the entry reads 14 s.
  if (focused) focused_.insert_or_assign(viewport_id, clock_.now());
  else focused_.erase(viewport_id);
}

std::map<std::string, rt::Instant> ViewportFocus::focused() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers read it without the lock.
  return focused_;
}

Result<void> register_command_methods(dispatch::MethodTableBuilder& table, CommandMethodServices services) {
  using dispatch::make_arm;
  auto s = std::make_shared<CommandMethodServices>(std::move(services));

  auto focus = make_arm<api::SetViewportFocusParams>([s](api::SetViewportFocusParams params) {
    // Without a viewport record the call still succeeds.
    if (s->viewports) s->viewports->set(params.viewport_id, params.focused);
    return json::Value(json::Object{});
  });
  return table.add(api::Method::SetViewportFocus, std::move(focus));
}

}  // namespace tessarin::engine::commands
