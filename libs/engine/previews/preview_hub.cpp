#include "engine/previews/preview_hub.hpp"

namespace tessarin::engine::previews {

Result<std::shared_ptr<PreviewHub>> PreviewHub::open(std::filesystem::path registry_path, std::string device_id,
                                                     std::string device_name, SignInCallbackPorts sign_ins) {
  auto catalog = PreviewCatalog::open(std::move(registry_path), std::move(device_id), std::move(device_name));
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return std::shared_ptr<PreviewHub>(new PreviewHub(std::move(*catalog), std::move(sign_ins)));
}

void PreviewHub::add_sign_in_listener(std::string login_id, rt::AbortHandle task, std::uint16_t port) {
  std::optional<SignInListener> replaced;
  {
    std::lock_guard lock(listeners_mutex_);
    auto it = listeners_.find(login_id);
    if (it != listeners_.end()) replaced = std::move(it->second);
    listeners_.insert_or_assign(std::move(login_id), SignInListener{std::move(task), port});
  }
  if (replaced) replaced->task.abort();
}

void PreviewHub::stop_sign_in_listener(const std::string& login_id) {
  std::optional<SignInListener> stopped;
  {
    std::lock_guard lock(listeners_mutex_);
    auto it = listeners_.find(login_id);
    if (it == listeners_.end()) return;
    stopped = std::move(it->second);
    listeners_.erase(it);
  }
  stopped->task.abort();
}

std::optional<std::uint16_t> PreviewHub::sign_in_listener_port(const std::string& login_id) const {
  std::lock_guard lock(listeners_mutex_);
  auto it = listeners_.find(login_id);
  if (it == listeners_.end()) return std::nullopt;
  return it->second.port;
}

rt::Awaitable<void> PreviewHub::stop() {
  shutdown_.cancel();
  std::map<std::string, SignInListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners.swap(listeners_);
  }
  for (auto& [id, listener] : listeners) listener.task.abort();
  catalog_->clear_peers();
  co_await tasks_.wait();
}

}  // namespace tessarin::engine::previews
