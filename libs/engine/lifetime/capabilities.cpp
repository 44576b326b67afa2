/*
 * Builds the announced list afresh on every call, from a fixed set of names and one atomic
 * process-wide flag that any thread may flip.
 */
#include "engine/lifetime/capabilities.hpp"

#include <atomic>

namespace tessarin::engine {

namespace {
std::atomic<bool> desktop_notifications{false};
}

std::vector<std::string> engine_capabilities() {
  return {"composer-references-v1",
          "message-queue-v1",
          "message-queue-actions-v1",
          "message-queue-attachments-v1",
          "message-queue-clean-attachment-text-v1",
          "message-queue-edit-lease-v1",
          "harness-updates-v1",
          "projectless-scratch-v1",
          "sidebar-section-order-v1",
          "provider-switch-v1",
          "voice-client-media-v1"};
}

void set_desktop_notifications_enabled(bool on) noexcept { desktop_notifications.store(on); }
bool desktop_notifications_enabled() noexcept { return desktop_notifications.load(); }

// The flag is read once per call: the list has twelve names with it off and thirteen with it on,
// and a list already handed out does not follow later changes.
std::vector<std::string> announced_capabilities() {
  auto caps = engine_capabilities();
  if (desktop_notifications_enabled()) caps.emplace_back("desktop-notifications-v1");
  caps.emplace_back("remote-link-v1");
  return caps;
}

}  // namespace tessarin::engine
