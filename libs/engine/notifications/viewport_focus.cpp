/*
 * Records when each focused viewport last reported, and registers the method that feeds those
 * records.
 */
#include "engine/notifications/viewport_focus.hpp"

#include "api/chats/chat_scoped_params.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::notifications {

// A repeated report renews the time, so a viewport that falls silent ages out of
// `viewport_focused_recently` without reporting its loss of focus.
void ViewportFocus::set(const std::string& viewport_id, bool focused) {
  std::lock_guard lock(mu_);
  if (focused) focused_.insert_or_assign(viewport_id, clock_.now());
  else focused_.erase(viewport_id);
}

// Returns a copy, so the caller compares times without holding the lock.
std::map<std::string, rt::Instant> ViewportFocus::focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}

Result<void> register_focus_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<ViewportFocus> viewports) {
  auto focus = dispatch::make_arm<api::SetViewportFocusParams>([viewports](api::SetViewportFocusParams params) {
    if (viewports) viewports->set(params.viewport_id, params.focused);
    return json::Value(json::Object{});
  });
  return table.add(api::Method::SetViewportFocus, std::move(focus));
}

}  // namespace tessarin::engine::notifications
